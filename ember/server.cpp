/*
 * Serves Ember+ consumers over TCP from one poll loop. Run accepts connections into slots and
 * reads them; the bytes pass through the slot's S101 reader to the provider, whose answers come
 * back through SendToConsumer into the slot's output buffer and leave by Flush. Card events enter
 * by OnCardEvent under the same mutex. Of two bit masks, m_held marks output not yet offered to
 * the socket and m_dropped marks consumers to close. Open must succeed before Run.
 */
#include "ember/server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace ember {

// One consumer's place, reused from connection to connection; Fd below 0 means free. As the
// reader's sink it is called from inside Feed while Read holds m_mutex, so its methods must not
// lock it again.
struct CEmberServer::SSlot : IS101Sink {
    int Fd = -1;
    unsigned Index = 0;
    CEmberServer* Server = nullptr;
    uint8_t Frame[kFrameBytes];
    uint8_t Message[kMessageBytes];
    CS101Reader Reader{Frame, sizeof Frame, Message, sizeof Message};
    uint8_t Out[kSendBound];
    size_t OutHead = 0;          // first byte not yet sent
    size_t OutLen = 0;           // bytes queued, from OutHead

    void OnS101Message(const uint8_t* glow, size_t len) override
    {
        Server->m_provider->OnMessage(Index, glow, len, Server->NowMs());
    }
    void OnS101KeepAliveRequest() override
    {
        // Enough room: the 4-byte packet takes at most 2 + 2 * (4 + 2) = 14 bytes, with every byte
        // escaped.
        uint8_t b[16];
        const size_t n = S101WriteKeepAlive(kS101CommandKeepAliveResponse, b, sizeof b);
        Server->SendToConsumer(Index, b, n);
    }
};

CEmberServer::CEmberServer() = default;

CEmberServer::~CEmberServer()
{
    if (m_slot) {
        for (unsigned i = 0; i < kMaxConsumers; ++i)
            if (m_slot[i].Fd >= 0)
                close(m_slot[i].Fd);
    }
    if (m_listenFd >= 0)
        close(m_listenFd);
    if (m_wakeFd >= 0)
        close(m_wakeFd);
}

bool CEmberServer::Open(CEmberProvider* pProvider, const char* address, uint16_t port, char* why, size_t cap)
{
    m_provider = pProvider;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (inet_pton(AF_INET, address, &sa.sin_addr) != 1) {
        snprintf(why, cap, "--listen wants an IPv4 address, not \"%s\"", address);
        return false;
    }
    m_slot.reset(new SSlot[kMaxConsumers]);
    for (unsigned i = 0; i < kMaxConsumers; ++i) {
        m_slot[i].Index = i;
        m_slot[i].Server = this;
    }
    m_wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    m_listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int one = 1;
    if (m_wakeFd < 0 || m_listenFd < 0 || setsockopt(m_listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        bind(m_listenFd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(m_listenFd, 16) != 0) {
        snprintf(why, cap, "cannot listen on %s:%u: %s", address, static_cast<unsigned>(port), strerror(errno));
        return false;
    }
    socklen_t len = sizeof sa;
    getsockname(m_listenFd, reinterpret_cast<sockaddr*>(&sa), &len);
    m_port = ntohs(sa.sin_port);
    return true;
}

uint64_t CEmberServer::NowMs() const
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec / 1000000);
}

void CEmberServer::Wake()
{
    const uint64_t one = 1;
    if (write(m_wakeFd, &one, sizeof one) < 0) {
        // already signalled: the loop will look anyway
    }
}

void CEmberServer::Stop()
{
    m_stop = true;
    Wake();
}

SServerCounts CEmberServer::Counts() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_counts;
}

void CEmberServer::OnCardEvent(const SCardEvent& e)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_provider->OnCardEvent(e, NowMs());
    // During a card read the events' output gathers for fewer, larger sends; it leaves when a slot
    // reaches kCoalesceBytes, when the loop flushes, or at EndCardRead.
    if (!m_cardRead)
        FlushHeld();
    CloseDropped();
}

void CEmberServer::BeginCardRead()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_cardRead = true;
}

void CEmberServer::EndCardRead()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_cardRead = false;
    FlushHeld();
    CloseDropped();
}

// Queues the whole block or none of it. Runs with m_mutex held.
void CEmberServer::SendToConsumer(unsigned consumer, const uint8_t* bytes, size_t len)
{
    SSlot& s = m_slot[consumer];
    if (s.Fd < 0 || (m_dropped & ConsumerBit(consumer)) != 0)
        return;
    // Only held bytes are worth another try: with the bit clear, what is queued was already
    // refused by the socket, and the loop waits for POLLOUT.
    if (len > kSendBound - s.OutLen && (m_held & ConsumerBit(consumer)) != 0) {
        Flush(consumer);  // the bound is on what the socket will not take, held or not
        if ((m_dropped & ConsumerBit(consumer)) != 0)
            return;
    }
    if (s.OutLen == 0)
        s.OutHead = 0;
    // The end of the buffer may be short of room while the whole has enough. With a bound of 100,
    // OutHead 60 and OutLen 30, a block of 20 does not fit the last 10 bytes, so the 30 move to
    // the front and it lands behind them.
    if (len > kSendBound - s.OutHead - s.OutLen) {
        if (len > kSendBound - s.OutLen) {
            // a consumer that stops reading: the others keep their updates
            ++m_counts.Dropped;
            printf("emberd: consumer %u let go: %zu bytes unread\n", consumer, s.OutLen);
            Drop(consumer);
            return;
        }
        memmove(s.Out, s.Out + s.OutHead, s.OutLen);
        s.OutHead = 0;
    }
    memcpy(s.Out + s.OutHead + s.OutLen, bytes, len);
    s.OutLen += len;
    m_held |= ConsumerBit(consumer);
    if (s.OutLen >= kCoalesceBytes)
        Flush(consumer);
}

void CEmberServer::FlushHeld()
{
    // Walks a copy, since Flush clears bits in m_held. Each step removes the lowest set bit, so
    // 0b10100 flushes consumer 2, then 4.
    for (uint32_t held = m_held; held != 0; held &= held - 1)
        Flush(static_cast<unsigned>(__builtin_ctz(held)));
}

// Only marks the consumer: closing at once would call ConsumerGone while the provider may still be
// in the middle of a send. CloseDropped does it once the caller is done.
void CEmberServer::Drop(unsigned i)
{
    m_dropped |= ConsumerBit(i);
    m_held &= ~ConsumerBit(i);
}

void CEmberServer::Flush(unsigned i)
{
    SSlot& s = m_slot[i];
    m_held &= ~ConsumerBit(i);
    if ((m_dropped & ConsumerBit(i)) != 0)
        return;
    while (s.OutLen > 0) {
        // m_mutex is held, so a blocking send would stall the other consumers and the card's
        // events; MSG_NOSIGNAL makes a closed peer an error return instead of a SIGPIPE.
        const ssize_t n = send(s.Fd, s.Out + s.OutHead, s.OutLen, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The loop may be asleep in poll with a set built before these bytes were queued;
            // waking it makes it build a new one with POLLOUT for this slot.
            Wake();  // the loop watches for room to write
            return;
        }
        if (n <= 0) {
            Drop(i);
            return;
        }
        s.OutHead += static_cast<size_t>(n);
        s.OutLen -= static_cast<size_t>(n);
    }
}

void CEmberServer::Close(unsigned i)
{
    SSlot& s = m_slot[i];
    close(s.Fd);
    s.Fd = -1;
    m_dropped &= ~ConsumerBit(i);
    m_held &= ~ConsumerBit(i);
    s.OutHead = 0;
    s.OutLen = 0;
    --m_counts.InUse;
    // Told last: with Fd at -1, anything the provider still sends to this consumer is ignored.
    m_provider->ConsumerGone(i);
}

void CEmberServer::CloseDropped()
{
    while (m_dropped != 0)
        Close(static_cast<unsigned>(__builtin_ctz(m_dropped)));
}

void CEmberServer::Accept()
{
    for (;;) {
        const int fd = accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            return;
        std::lock_guard<std::mutex> lock(m_mutex);
        unsigned i = 0;
        while (i < kMaxConsumers && m_slot[i].Fd >= 0)
            ++i;
        if (i == kMaxConsumers) {
            ++m_counts.Refused;
            close(fd);
            continue;
        }
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // a fixed kernel buffer, so that a consumer that stops reading fills
        // its slot's output and meets the send bound
        const int sendBuffer = 64 * 1024;
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
        SSlot& s = m_slot[i];
        s.Fd = fd;
        s.OutHead = 0;
        s.OutLen = 0;
        // The last consumer may have left the reader failed or halfway through a message.
        s.Reader.Reset();
        ++m_counts.Accepted;
        if (++m_counts.InUse > m_counts.HighWater)
            m_counts.HighWater = m_counts.InUse;
        m_provider->ConsumerConnected(i);
    }
}

void CEmberServer::Read(unsigned i)
{
    uint8_t buf[16 * 1024];
    SSlot& s = m_slot[i];
    std::lock_guard<std::mutex> lock(m_mutex);
    if (s.Fd < 0)
        return;
    // One read per turn: what is left past 16 KB makes poll report the socket again, so other
    // consumers get their turn in between.
    const ssize_t n = recv(s.Fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (n <= 0) {
        Drop(i);
    } else if (!s.Reader.Feed(buf, static_cast<size_t>(n), &s)) {
        ++m_counts.TooLarge;
        Drop(i);
        printf("emberd: consumer %u let go: a message past %zu bytes\n", i, kMessageBytes);
    }
    FlushHeld();
    CloseDropped();
}

void CEmberServer::Run()
{
    pollfd fds[kMaxConsumers + 2];
    unsigned slotOf[kMaxConsumers + 2];
    while (!m_stop) {
        nfds_t n = 0;
        fds[n++] = pollfd{m_listenFd, POLLIN, 0};
        fds[n++] = pollfd{m_wakeFd, POLLIN, 0};
        int timeout = -1;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (unsigned i = 0; i < kMaxConsumers; ++i) {
                if (m_slot[i].Fd < 0)
                    continue;
                slotOf[n] = i;
                fds[n++] = pollfd{m_slot[i].Fd, static_cast<short>(POLLIN | (m_slot[i].OutLen > 0 ? POLLOUT : 0)), 0};
            }
            uint64_t due = 0;
            // With nothing due, poll waits without limit. A due time 250 ms off gives 250 and a
            // past one 0; the cap of 60000 keeps the cast in range, and waking early only computes
            // it anew.
            if (m_provider->NextDue(&due)) {
                const uint64_t now = NowMs();
                timeout = due <= now ? 0 : static_cast<int>(due - now < 60000 ? due - now : 60000);
            }
        }
        if (poll(fds, n, timeout) < 0 && errno != EINTR)
            return;
        if (fds[1].revents != 0) {
            uint64_t v;
            // Reading sets the eventfd's counter back to 0; left alone, it would make each poll
            // return at once.
            if (read(m_wakeFd, &v, sizeof v) < 0) {
                // nothing to clear
            }
        }
        if (fds[0].revents != 0)
            Accept();
        for (nfds_t k = 2; k < n; ++k) {
            const unsigned i = slotOf[k];
            if ((fds[k].revents & POLLOUT) != 0) {
                std::lock_guard<std::mutex> lock(m_mutex);
                // The slot may have been closed and given to a new connection since poll returned;
                // the old result then says nothing about it.
                if (m_slot[i].Fd == fds[k].fd)
                    Flush(i);
            }
            if ((fds[k].revents & (POLLIN | POLLHUP | POLLERR)) != 0)
                Read(i);
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        m_provider->Tick(NowMs());
        FlushHeld();
        CloseDropped();
    }
}

}  // namespace ember
