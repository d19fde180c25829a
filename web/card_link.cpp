/*
 * Keeps one TCP connection to the card open from a thread of its own and mirrors what the card
 * reports into a state that other threads copy out under a lock. That thread loops through
 * connect, serve and disconnect; while serving it cuts the received bytes into lines, and a line
 * may change the state, settle the oldest waiting request, or both. Callers queue an expected
 * reply, write their line and sleep until a result is recorded. Replies are matched by position
 * alone, so the queue must keep the order of sending. Where both mutexes are held, m_sendMutex is
 * taken first.
 */
#include "web/card_link.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace webpanel {

namespace {

using Clock = std::chrono::steady_clock;

// The steady clock keeps a change of the system time from faking or hiding a time-out.
int MsSince(Clock::time_point t)
{
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// Names travel to browsers as JSON text: anything but printable ASCII is
// shown as '?'.
std::string Printable(const std::string& s)
{
    std::string out = s;
    // Replaces byte for byte, so the length stays the same: a two-byte UTF-8 letter such as 0xC3
    // 0xA9 becomes two question marks.
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 32 || static_cast<unsigned char>(c) > 126)
            c = '?';
    return out;
}

}  // namespace

const char* ResultText(CardLink::Result r)
{
    switch (r) {
    case CardLink::kDone:
        return "done";
    case CardLink::kRefused:
        return "refused by the card";
    case CardLink::kNoAnswer:
        return "no answer from the card";
    case CardLink::kNotReachable:
        return "card not reachable";
    }
    return "?";
}

CardState::CardState()
{
    // The class gives route and lock no initial values, so without this a first snapshot would
    // read indeterminate numbers.
    Forget();
}

// The link calls this when a new connection begins, not when the old one ends: after a loss the
// last known routes stay readable, with reachable false.
void CardState::Forget()
{
    reachable = false;
    ready = false;
    for (auto& d : route)
        for (int& s : d)
            s = kUnknown;
    for (int& l : lock)
        l = kUnknown;
    for (auto& n : sourceName)
        n.clear();
    for (auto& n : destName)
        n.clear();
    for (auto& n : levelName)
        n.clear();
    salvos.clear();
}

CardLink::CardLink(const Options& opts) : m_opts(opts) {}

CardLink::~CardLink()
{
    Stop();
}

// Stored without a lock and read by the link thread, so it has to be set before Start.
void CardLink::SetListener(std::function<void(const CardChange&)> listener)
{
    m_listener = std::move(listener);
}

// Must not be called while the thread runs: assigning to a joinable std::thread ends the program.
void CardLink::Start()
{
    m_stop = false;
    m_thread = std::thread([this] { Run(); });
}

// Not to be called from the listener, which runs on the link thread: the thread would then join
// itself.
void CardLink::Stop()
{
    {
        // The flag is atomic, yet it is set under the mutex: otherwise a waiter that had just
        // tested it and was about to sleep could miss the wake-up below.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_cond.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

CardState CardLink::Snapshot() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_state;
}

// Call it with m_mutex released. A listener may ask for Snapshot, which locks that same
// non-recursive mutex and would hang.
void CardLink::Notify(const CardChange& c)
{
    if (m_listener)
        m_listener(c);
}

bool CardLink::SleepFor(int ms)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // wait_for returns the predicate's value, so the negation gives true after a full sleep and
    // false as soon as a stop is asked for.
    return !m_cond.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_stop.load(); });
}

void CardLink::Run()
{
    int backoff = m_opts.backoffFirstMs;
    while (!m_stop) {
        if (Connect()) {
            ++m_connections;
            Serve();
            bool wasReady;
            {
                // Read before Disconnect, which clears the flag.
                std::lock_guard<std::mutex> lock(m_mutex);
                wasReady = m_state.ready;
            }
            Disconnect();
            // Just a connection that got through the whole reading of the table resets the delay.
            // A card that accepts and drops at once is still retried more and more slowly.
            if (wasReady)
                backoff = m_opts.backoffFirstMs;
        }
        if (!SleepFor(backoff))
            break;
        // With the default options, failures in a row sleep 100, 200, 400, 800, 1600 and then 2000
        // ms each time.
        backoff = std::min(backoff * 2, m_opts.backoffMaxMs);
    }
}

bool CardLink::Connect()
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(m_opts.host.c_str(), std::to_string(m_opts.port).c_str(), &hints, &res) != 0)
        return false;
    int fd = -1;
    // Addresses are tried in the resolver's order until one connects. Each has its own time-out,
    // so a name with two dead addresses can take twice connectTimeoutMs.
    for (addrinfo* a = res; a != nullptr && fd < 0; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0)
            continue;
        if (connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            bool ok = false;
            // A non-blocking connect goes on in the background. Becoming writable tells that it
            // has ended, not that it succeeded; SO_ERROR holds the outcome.
            if (errno == EINPROGRESS) {
                pollfd p{fd, POLLOUT, 0};
                int err = 0;
                socklen_t len = sizeof err;
                ok = poll(&p, 1, m_opts.connectTimeoutMs) == 1 &&
                     getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
            }
            if (!ok) {
                close(fd);
                fd = -1;
            }
        }
    }
    freeaddrinfo(res);
    if (fd < 0)
        return false;
    // Back to blocking mode, so that a send waits for room, up to the limit set below, rather than
    // failing at once when the buffer is full.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval tv{2, 0};  // a card that stops reading must not hold a sender for ever
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    std::lock_guard<std::mutex> lock(m_sendMutex);
    m_fd = fd;
    return true;
}

void CardLink::Disconnect()
{
    {
        // Closing under the send mutex keeps another thread from writing to a descriptor number
        // that has been closed and perhaps given to something else.
        std::lock_guard<std::mutex> lock(m_sendMutex);
        if (m_fd >= 0)
            close(m_fd);
        m_fd = -1;
    }
    bool changed;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        changed = m_state.reachable || m_state.ready;
        m_state.reachable = false;
        m_state.ready = false;
        // Settles what is still open, so that callers in WaitResult return at once and do not sit
        // out their time-out.
        for (const Pending& p : m_pending)
            m_results.emplace_back(p.id, kNotReachable);
        m_pending.clear();
    }
    m_cond.notify_all();
    if (changed)
        Notify(CardChange{});
}

bool CardLink::SendLine(const std::string& line)
{
    std::lock_guard<std::mutex> lock(m_sendMutex);
    if (m_fd < 0)
        return false;
    size_t done = 0;
    // send may accept a part: if 20 of 30 bytes go out, the next turn starts at offset 20.
    // MSG_NOSIGNAL turns a broken connection into an error return where a SIGPIPE would otherwise
    // be raised.
    while (done < line.size()) {
        const ssize_t n = send(m_fd, line.data() + done, line.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Ids start at 1, which leaves 0 free to mean "none" in m_readyBarrier and in Serve's frontId.
uint64_t CardLink::Expect(Pending::Kind kind, char nameKind, int item)
{
    const uint64_t id = m_nextId++;
    m_pending.push_back(Pending{kind, id, nameKind, item, false});
    return id;
}

void CardLink::Resolve(Result r)
{
    // An answer with nothing waiting is dropped, so it cannot be credited to a request queued
    // later.
    if (m_pending.empty())
        return;
    m_results.emplace_back(m_pending.front().id, r);
    if (m_results.size() > 256)  // answers nobody waits for any more
        m_results.erase(m_results.begin());
    m_pending.pop_front();
    m_cond.notify_all();
}

CardLink::Result CardLink::WaitResult(uint64_t id, int timeoutMs)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    Result r = kNoAnswer;
    // The predicate also takes the result out of the list. On a time-out the entry in m_pending
    // stays, so that a late answer is still matched to it and not to the request behind it.
    m_cond.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        for (auto it = m_results.begin(); it != m_results.end(); ++it)
            if (it->first == id) {
                r = it->second;
                m_results.erase(it);
                return true;
            }
        return m_stop.load();
    });
    return r;
}

void CardLink::Serve()
{
    uint64_t firstPoll;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_state.Forget();
        m_pending.clear();
        m_learningSalvos.clear();
        m_readyBarrier = 0;
        firstPoll = Expect(Pending::kPoll);
    }
    // The card's protocol thread may still be starting: what we send waits
    // in the socket until it reads.
    if (!SendLine(PollLine()))
        return;
    auto lastRx = Clock::now();
    auto frontSince = Clock::now();
    uint64_t frontId = firstPoll;
    bool learning = false;
    std::string line;
    char buf[4096];
    while (!m_stop) {
        pollfd p{m_fd, POLLIN, 0};
        // The 100 ms limit lets the loop notice a stop, an idle link or an overdue answer even
        // when the card sends nothing.
        const int pr = poll(&p, 1, 100);
        if (pr < 0 && errno != EINTR)
            return;
        if (pr > 0) {
            const ssize_t n = recv(m_fd, buf, sizeof buf, 0);
            if (n <= 0)
                return;
            lastRx = Clock::now();
            // A carriage return ends a line and line feeds are skipped, so "AB\r\nCD\r" gives "AB"
            // and "CD". An unfinished line is kept for the next recv; characters past 512 are
            // dropped.
            for (ssize_t i = 0; i < n; ++i) {
                const char c = buf[i];
                if (c == '\r') {
                    HandleLine(line);
                    line.clear();
                } else if (c != '\n' && line.size() < 512) {
                    line += c;
                }
            }
        }
        bool startLearning = false, sendPoll = false, overdue = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!learning && m_state.reachable) {
                learning = true;
                startLearning = true;
            }
            // Every request in m_pending gets exactly one answer, in order: one
            // left unanswered too long means the card is gone.
            if (m_pending.empty()) {
                frontId = 0;
                // The poll joins the queue itself, so a silent card ends up in the overdue case:
                // with the defaults, after 2000 ms of silence and 5000 ms more without an answer.
                sendPoll = MsSince(lastRx) >= m_opts.keepAliveMs;
            } else if (m_pending.front().id != frontId) {
                // Time counts from when an entry is seen at the front, not from when it was sent,
                // so the long batch below does not become overdue as a whole.
                frontId = m_pending.front().id;
                frontSince = Clock::now();
            } else {
                overdue = MsSince(frontSince) >= m_opts.answerTimeoutMs;
            }
        }
        if (overdue)
            return;
        if (startLearning) {
            // Names, then routes and locks, then which salvos hold
            // crosspoints; a last poll marks the end.
            std::string batch;
            // Name, route and lock requests get no entry in m_pending; their reports are applied
            // whenever they arrive.
            for (int l = 1; l <= kLevels; ++l)
                batch += ReadNameLine('L', l);
            for (int s = 1; s <= kSources; ++s)
                batch += ReadNameLine('S', s);
            for (int d = 1; d <= kDests; ++d)
                batch += ReadNameLine('D', d);
            for (int d = 1; d <= kDests; ++d)
                batch += InterrogateLine(d, 0xFFFF);
            batch += LockInterrogateAllLine();
            std::lock_guard<std::mutex> sendLock(m_sendMutex);
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                for (int q = 1; q <= kSalvos; ++q) {
                    batch += QueueListLine(q);
                    Expect(Pending::kQueueList);
                }
                batch += PollLine();
                // Answers come in order, so the acknowledge of this poll shows that the queue
                // lists before it have been answered.
                m_readyBarrier = Expect(Pending::kPoll);
            }
            if (m_fd < 0 || send(m_fd, batch.data(), batch.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(batch.size()))
                return;
        }
        if (sendPoll) {
            {
                std::lock_guard<std::mutex> sendLock(m_sendMutex);
                std::lock_guard<std::mutex> lock(m_mutex);
                Expect(Pending::kPoll);
            }
            if (!SendLine(PollLine()))
                return;
            lastRx = Clock::now();
        }
    }
}

void CardLink::HandleLine(const std::string& text)
{
    const CardLine l = ParseCardLine(text);
    if (l.kind == CardLine::kPoll) {
        // Sent before m_mutex is taken: SendLine locks m_sendMutex, and the reverse order could
        // deadlock with a caller in FireSalvo.
        SendLine(AckLine());
        return;
    }
    std::vector<CardChange> changes;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const Pending* front = m_pending.empty() ? nullptr : &m_pending.front();
        switch (l.kind) {
        case CardLine::kAck:
            if (front != nullptr) {
                // Worked out before Resolve, which pops the front entry and leaves the pointer
                // dangling.
                const bool barrier = front->id == m_readyBarrier && front->kind == Pending::kPoll;
                if (!m_state.reachable) {
                    m_state.reachable = true;
                    changes.push_back(CardChange{});
                }
                Resolve(kDone);
                if (barrier) {
                    m_state.ready = true;
                    // Salvos are gathered aside and put in place in one step, so a snapshot does
                    // not show a half-read list.
                    m_state.salvos = m_learningSalvos;
                    CardChange c;
                    c.kind = CardChange::kSnapshot;
                    changes.push_back(c);
                }
            }
            break;
        case CardLine::kNak:
            Resolve(kRefused);
            break;
        case CardLine::kQueueCount:
            if (front != nullptr && front->kind == Pending::kQueueList) {
                if (l.count > 0)
                    m_learningSalvos.push_back(Salvo{l.queue, l.count});
                Resolve(kDone);
            }
            break;
        case CardLine::kRoute: {
            // Bit 0 stands for the first level: a mask of 0x0005 changes indexes 0 and 2 and
            // leaves the others alone.
            for (int lv = 0; lv < kLevels; ++lv) {
                if ((l.levels & (1u << lv)) == 0)
                    continue;
                m_state.route[l.dest - 1][lv] = l.source;
                // Answers to an interrogation are not counted; if they were, one could pass for
                // the confirmation of a Take.
                if (l.update)
                    ++m_updates[l.dest - 1][lv];
            }
            CardChange c;
            c.kind = CardChange::kRoute;
            c.dest = l.dest;
            c.levels = l.levels;
            c.source = l.source;
            changes.push_back(c);
            m_cond.notify_all();
            break;
        }
        case CardLine::kLock: {
            m_state.lock[l.dest - 1] = l.locked ? 1 : 0;
            CardChange c;
            c.kind = CardChange::kLock;
            c.dest = l.dest;
            c.locked = l.locked;
            changes.push_back(c);
            break;
        }
        case CardLine::kName: {
            if (l.nameKind != 'S' && l.nameKind != 'D' && l.nameKind != 'L')
                break;
            // A name report counts as the answer to a write only if the request at the front names
            // the same kind and item; others just update the table.
            const bool written = front != nullptr && front->kind == Pending::kWriteName &&
                                 front->nameKind == l.nameKind && front->item == l.item;
            if (written && l.text == "Invalid") {
                Resolve(kRefused);
                break;
            }
            if (written)
                m_pending.front().echoed = true;
            const std::string name = l.text == "No Name" ? std::string() : Printable(l.text);
            std::string* slot = l.nameKind == 'S'   ? &m_state.sourceName[l.item - 1]
                                : l.nameKind == 'D' ? &m_state.destName[l.item - 1]
                                                    : &m_state.levelName[l.item - 1];
            *slot = name;
            CardChange c;
            c.kind = CardChange::kName;
            c.nameKind = l.nameKind;
            c.dest = l.item;
            c.text = name;
            changes.push_back(c);
            break;
        }
        default:
            break;
        }
    }
    for (const CardChange& c : changes)
        Notify(c);
}

// dest counts from 1 and is used as an index unchecked, so the caller must keep it within 1 to
// kDests.
CardLink::Result CardLink::Take(int dest, int source, uint16_t levels, int timeoutMs)
{
    // Counters are compared, not routes, so taking the source that is already there can be
    // confirmed too. They are read before sending, or a quick update would be missed. With levels
    // 0x0003 and counts 4 and 7, both must have moved on.
    uint64_t before[kLevels];
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_state.reachable)
            return kNotReachable;
        if (m_state.lock[dest - 1] == 1)
            return kRefused;
        for (int l = 0; l < kLevels; ++l)
            before[l] = m_updates[dest - 1][l];
    }
    if (!SendLine(TakeLine(dest, source, levels)))
        return kNotReachable;
    std::unique_lock<std::mutex> lock(m_mutex);
    const bool seen = m_cond.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        if (m_stop)
            return true;
        for (int l = 0; l < kLevels; ++l)
            if ((levels & (1u << l)) && m_updates[dest - 1][l] == before[l])
                return false;
        return true;
    });
    return seen && !m_stop ? kDone : kNoAnswer;
}

CardLink::Result CardLink::FireSalvo(int salvo, int timeoutMs)
{
    uint64_t id;
    {
        std::lock_guard<std::mutex> sendLock(m_sendMutex);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_state.reachable || m_fd < 0)
                return kNotReachable;
            // Queued before the line is written, since the answer may reach the link thread before
            // this one runs again.
            id = Expect(Pending::kFire);
        }
        const std::string line = FireSalvoLine(salvo);
        if (send(m_fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
            return kNotReachable;  // the link thread sees the broken connection and settles the entry
    }
    return WaitResult(id, timeoutMs);
}

CardLink::Result CardLink::WriteName(char kind, int item, const std::string& name, int timeoutMs)
{
    uint64_t id;
    {
        std::lock_guard<std::mutex> sendLock(m_sendMutex);
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_state.reachable || m_fd < 0)
                return kNotReachable;
            id = Expect(Pending::kWriteName, kind, item);
        }
        const std::string line = WriteNameLine(kind, item, name);
        if (send(m_fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
            return kNotReachable;
    }
    // Waits with both mutexes released, because the link thread needs them to read and settle the
    // answer.
    return WaitResult(id, timeoutMs);
}

}  // namespace webpanel
