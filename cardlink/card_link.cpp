/*
 * Keeps one TCP connection to a card on a thread of its own, mirrors the card's routes, locks,
 * names and salvos in m_state, and carries requests from other threads to it. Requests the card
 * answers in order wait in m_pending; takes and locks, confirmed by a later status line, wait in
 * m_watches. m_mutex guards the state and both lists, m_sendMutex the socket and the order of what
 * is sent; where both are held, m_sendMutex is taken first. Completions are queued under m_mutex
 * and run, like the listeners, after it is released. A lost connection ends all waiting requests,
 * and the thread reconnects with a growing pause.
 */
#include "cardlink/card_link.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

namespace cardlink {

namespace {

const size_t kMaxLine = 512;  // longer lines from the card are cut, never grown

// Negative for a time still to come, which Run uses to get the milliseconds left until its next
// attempt.
template <typename T>
int MsSince(T t)
{
    return static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(T::clock::now() - t).count());
}

// Loops because send may take only part of the data. MSG_NOSIGNAL turns a closed peer into an
// error instead of a SIGPIPE that would end the process. After false, part of the data may already
// be on its way.
bool SendAll(int fd, const std::string& data)
{
    if (fd < 0)
        return false;
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// An empty level mask is refused here because its watch in OnRoute would have no level to wait
// for, and the first route line for that destination would complete it.
bool ValidTake(int dest, int source, uint16_t levels)
{
    return dest >= 1 && dest <= kDests && source >= 1 && source <= kSources && levels != 0;
}

// An unknown kind gets a maximum of 0, so no item number passes for it.
bool ValidNameItem(char kind, int item)
{
    const int max = kind == 'S' ? kSources : kind == 'D' ? kDests : kind == 'L' ? kLevels : 0;
    return item >= 1 && item <= max;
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
    case CardLink::kBadRequest:
        return "value out of range";
    }
    return "?";
}

CardState::CardState()
{
    Forget();
}

// Called when a new connection starts, not when the old one ends: between the two, Snapshot still
// returns the last known routes and names, with reachable and ready false.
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

CardLink::CardLink(const Options& opts) : m_opts(opts)
{
    // Non-blocking, so that neither a write to a full counter nor a read of an empty one can hold
    // a thread.
    m_wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

CardLink::~CardLink()
{
    // The thread must have ended before the descriptor it polls is closed.
    Stop();
    if (m_wakeFd >= 0)
        close(m_wakeFd);
}

// To be set before Start: the link's thread reads m_listener without a lock.
void CardLink::SetListener(std::function<void(const CardChange&)> listener)
{
    m_listener = std::move(listener);
}

// Called on the link's thread with true before the lines of one received block are handled and
// with false after them, so a listener can treat the block as a batch. Set it before Start too.
void CardLink::SetReadListener(std::function<void(bool)> listener)
{
    m_readListener = std::move(listener);
}

void CardLink::Start()
{
    m_stop = false;
    {
        // Set before the thread exists, so a request made right after Start has its completion
        // queued for the link's thread instead of run on the caller's.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_running = true;
    }
    m_thread = std::thread([this] { Run(); });
}

// Must not be called from a listener or from a completion on the link's thread, which would then
// join itself. Wake ends a poll in WaitEvents at once, but a name lookup or connection attempt in
// progress has to finish or time out first.
void CardLink::Stop()
{
    m_stop = true;
    Wake();
    if (m_thread.joinable())
        m_thread.join();
}

CardState CardLink::Snapshot() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_state;
}

bool CardLink::Reachable() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_state.reachable;
}

// ------------------------------------------------------------ the link's thread

void CardLink::Wake()
{
    const uint64_t one = 1;
    if (m_wakeFd >= 0 && write(m_wakeFd, &one, sizeof one) < 0) {
        // already signalled: the counter only needs to be non-zero
    }
}

// Called with m_mutex held, so it only queues the completion for RunDue. Emptying done marks the
// request as finished: a later timeout, answer or disconnect finds nothing to call, and each
// completion runs once.
void CardLink::Finish(Done& done, Result r)
{
    if (done)
        m_due.emplace_back(std::move(done), r);
    done = nullptr;
}

void CardLink::RunDue()
{
    Due due;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The list is swapped out so that completions run without m_mutex and may make new
        // requests, which lock it. What those add to m_due waits for the next RunDue.
        due.swap(m_due);
    }
    for (auto& d : due)
        d.first(d.second);
}

void CardLink::Notify(const std::vector<CardChange>& changes)
{
    if (!m_listener)
        return;
    for (const CardChange& c : changes)
        m_listener(c);
}

void CardLink::EndTimedOut()
{
    const auto now = Clock::now();
    for (Pending& p : m_pending)
        if (p.done && now >= p.deadline)
            Finish(p.done, kNoAnswer);  // the entry stays: the card's answer is still owed
    // Watches are matched by content, not by position, so unlike the pending entries a timed-out
    // one can be dropped.
    for (auto it = m_watches.begin(); it != m_watches.end();) {
        if (now >= it->deadline) {
            Finish(it->done, kNoAnswer);
            it = m_watches.erase(it);
        } else {
            ++it;
        }
    }
}

// The link's thread sleeps only here while connected or between attempts. Returns -1 on stop or a
// failed poll, the socket's events if there are some, and 0 after a timeout, a wake or an
// interrupted poll. With fd -1 it still expires and completes requests.
int CardLink::WaitEvents(int fd, int timeoutMs)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto now = Clock::now();
        auto sooner = [&](Clock::time_point t) {
            // The cast cuts fractions off, so 1 is added: a deadline 30.4 ms away gives 31, not
            // 30, and the poll does not wake early and spin through the rest. A deadline already
            // past is clamped to 0.
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t - now).count() + 1;
            timeoutMs = static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(timeoutMs, ms)));
        };
        // An entry without a completion has timed out already or never had a caller; its deadline
        // must not shorten the wait.
        for (const Pending& p : m_pending)
            if (p.done)
                sooner(p.deadline);
        for (const Watch& w : m_watches)
            sooner(w.deadline);
    }
    pollfd p[2] = {{m_wakeFd, POLLIN, 0}, {fd, POLLIN, 0}};
    const int n = poll(p, fd >= 0 ? 2 : 1, timeoutMs);
    if (n < 0 && errno != EINTR)
        return -1;
    // Without this read the counter stays non-zero and every later poll returns at once.
    if (n > 0 && (p[0].revents & POLLIN)) {
        uint64_t count;
        if (read(m_wakeFd, &count, sizeof count) < 0) {
            // nothing to drain
        }
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        EndTimedOut();
    }
    // Also runs what Refuse queued from other threads, which is why it calls Wake.
    RunDue();
    if (m_stop)
        return -1;
    return n > 0 && fd >= 0 ? p[1].revents : 0;
}

// The pause doubles after each attempt up to the maximum: with 250 first and 2000 at most it goes
// 250, 500, 1000, 2000, 2000. Only a connection that became ready resets it, so a card that
// accepts and then drops the link early is not hammered.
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
            if (wasReady)
                backoff = m_opts.backoffFirstMs;
        }
        const auto until = Clock::now() + std::chrono::milliseconds(backoff);
        // Waiting in WaitEvents rather than sleeping lets Stop end the pause and lets refused
        // requests complete during it.
        while (!m_stop && Clock::now() < until)
            if (WaitEvents(-1, std::max(1, -MsSince(until))) < 0)
                break;
        backoff = std::min(backoff * 2, m_opts.backoffMaxMs);
    }
    Disconnect();
    {
        // Refuse tests m_running under the same lock: whatever it queued before this point is run
        // by the RunDue below, and later refusals run on the caller's thread. No completion is
        // left behind.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_running = false;
    }
    RunDue();
}

// Tries the host's addresses in turn and keeps the first that connects. The socket is non-blocking
// only for the attempt, so that each address costs at most connectTimeoutMs.
bool CardLink::Connect()
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(m_opts.host.c_str(), std::to_string(m_opts.port).c_str(), &hints, &res) != 0)
        return false;
    int fd = -1;
    for (addrinfo* a = res; a != nullptr && fd < 0; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0)
            continue;
        if (connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            bool ok = false;
            if (errno == EINPROGRESS) {
                pollfd p{fd, POLLOUT, 0};
                int err = 0;
                socklen_t len = sizeof err;
                // A failed attempt makes the socket writable as well; only SO_ERROR tells the two
                // apart.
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
    // Blocking again, so that SendAll waits for buffer space instead of failing when the buffer is
    // full.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval tv{2, 0};  // a card that stops reading must not hold a sender for ever
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    // Other threads send through m_fd, so it is published under their lock.
    std::lock_guard<std::mutex> lock(m_sendMutex);
    m_fd = fd;
    return true;
}

// May be called again with nothing connected: it then closes nothing and reports no change.
void CardLink::Disconnect()
{
    {
        // Closed under the senders' lock, or a sender could write to a descriptor number that has
        // meanwhile been given to something else.
        std::lock_guard<std::mutex> lock(m_sendMutex);
        if (m_fd >= 0)
            close(m_fd);
        m_fd = -1;
    }
    std::vector<CardChange> changes;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_state.reachable || m_state.ready)
            changes.push_back(CardChange{});
        m_state.reachable = false;
        m_state.ready = false;
        // Entries that timed out earlier have no completion left, and Finish passes over them.
        for (Pending& p : m_pending)
            Finish(p.done, kNotReachable);
        m_pending.clear();
        for (Watch& w : m_watches)
            Finish(w.done, kNotReachable);
        m_watches.clear();
    }
    Notify(changes);
    RunDue();
}

// One connection, from the first poll until the card is gone or silent.
void CardLink::Serve()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_state.Forget();
        m_learningSalvos.clear();
        m_readyBarrier = 0;
    }
    // Half a line from the previous connection would otherwise become the start of this one's
    // first line.
    m_partial.clear();
    // The card's protocol thread may still be starting: what we send waits
    // in the socket until it reads.
    if (!SendExpected(PollLine(), Pending{Pending::kPoll, 0, 0, 0, nullptr, {}}))
        return;
    auto lastRx = Clock::now();
    auto frontSince = Clock::now();
    auto lastNames = Clock::now();
    uint64_t frontId = 0;
    bool learning = false;
    while (!m_stop) {
        // The cap of 100 ms sets how often the name refresh and KeepTime are checked when nothing
        // arrives.
        const int ev = WaitEvents(m_fd, 100);
        if (ev < 0)
            return;
        // A hang-up or socket error comes through here too; the read then fails and ends the
        // connection.
        if (ev != 0) {
            if (!ReadLines())
                return;
            lastRx = Clock::now();
        }
        bool reachable, ready;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            reachable = m_state.reachable;
            ready = m_state.ready;
        }
        // Once per connection, after the first acknowledgement has shown that the card's protocol
        // is running.
        if (!learning && reachable) {
            learning = true;
            if (!SendLearning())
                return;
            lastNames = Clock::now();
        }
        // The answers are not entered in m_pending; OnName accepts a name whenever it comes and
        // reports only those that changed.
        if (ready && MsSince(lastNames) >= m_opts.nameRefreshMs) {
            if (!SendLine(NameLines()))
                return;
            lastNames = Clock::now();
        }
        if (!KeepTime(&lastRx, &frontSince, &frontId))
            return;
    }
}

// Lines may be split or joined by the stream: "ab" in one block and "c\r" in the next make the one
// line "abc", held in m_partial between calls. Returns false when the card has closed the
// connection or the read failed.
bool CardLink::ReadLines()
{
    char buf[4096];
    const ssize_t n = recv(m_fd, buf, sizeof buf, 0);
    if (n <= 0)
        return false;
    if (m_readListener)
        m_readListener(true);
    for (ssize_t i = 0; i < n; ++i) {
        const char c = buf[i];
        if (c == '\r') {
            HandleLine(m_partial);
            m_partial.clear();
        } else if (c != '\n' && m_partial.size() < kMaxLine) {
            m_partial += c;
        }
    }
    if (m_readListener)
        m_readListener(false);
    return true;
}

std::string CardLink::NameLines()
{
    std::string batch;
    for (int l = 1; l <= kLevels; ++l)
        batch += ReadNameLine('L', l);
    for (int s = 1; s <= kSources; ++s)
        batch += ReadNameLine('S', s);
    for (int d = 1; d <= kDests; ++d)
        batch += ReadNameLine('D', d);
    return batch;
}

// Names, then routes and locks, then which salvos hold crosspoints; a last
// poll marks the end.
bool CardLink::SendLearning()
{
    std::string batch = NameLines();
    // One bit per level, so 0xFFFF asks for all 16.
    for (int d = 1; d <= kDests; ++d)
        batch += InterrogateLine(d, 0xFFFF);
    batch += LockInterrogateAllLine();
    // Held from the first Expect to the end of the send, so that no other thread's request gets
    // between the entries and the bytes they stand for.
    std::lock_guard<std::mutex> sendLock(m_sendMutex);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (int q = 1; q <= kSalvos; ++q) {
            batch += QueueListLine(q);
            Expect(Pending{Pending::kQueueList, 0, 0, 0, nullptr, {}});
        }
        batch += PollLine();
        // Answers come in order, so the acknowledgement of this poll means that everything asked
        // before it has been answered; OnAck then sets ready.
        m_readyBarrier = Expect(Pending{Pending::kPoll, 0, 0, 0, nullptr, {}});
    }
    return SendAll(m_fd, batch);
}

// Every request in m_pending gets exactly one answer, in order: one left
// unanswered too long means the card is gone. A quiet card is polled.
bool CardLink::KeepTime(Clock::time_point* pLastRx, Clock::time_point* pFrontSince, uint64_t* pFrontId)
{
    bool sendPoll = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The timeout counts from when an entry was first seen at the front, not from when it was
        // sent. With a limit of 2000 ms and three entries queued together, each gets its own 2000
        // ms. Returning false makes Serve end the connection.
        if (m_pending.empty()) {
            *pFrontId = 0;
            sendPoll = MsSince(*pLastRx) >= m_opts.keepAliveMs;
        } else if (m_pending.front().id != *pFrontId) {
            *pFrontId = m_pending.front().id;
            *pFrontSince = Clock::now();
        } else if (MsSince(*pFrontSince) >= m_opts.answerTimeoutMs) {
            return false;
        }
    }
    if (!sendPoll)
        return true;
    // The poll goes into m_pending itself, so a silent card is caught by the same timeout.
    if (!SendExpected(PollLine(), Pending{Pending::kPoll, 0, 0, 0, nullptr, {}}))
        return false;
    *pLastRx = Clock::now();
    return true;
}

// For lines with no entry in m_pending: their answers, if any, are recognised by content.
bool CardLink::SendLine(const std::string& line)
{
    std::lock_guard<std::mutex> lock(m_sendMutex);
    return SendAll(m_fd, line);
}

// The entry is queued before the line is sent, so the answer cannot overtake it, and both happen
// under m_sendMutex, so the entries stand in the order of the bytes.
bool CardLink::SendExpected(const std::string& line, Pending pending)
{
    std::lock_guard<std::mutex> sendLock(m_sendMutex);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        Expect(std::move(pending));
    }
    return SendAll(m_fd, line);
}

// Called with m_mutex held, and with m_sendMutex held through the send that follows. The id lets
// KeepTime see that the front entry has changed.
uint64_t CardLink::Expect(Pending p)
{
    p.id = m_nextId++;
    m_pending.push_back(std::move(p));
    return m_pending.back().id;
}

// Ends the oldest request, the one this answer belongs to. An answer nobody asked for is ignored.
void CardLink::Resolve(Result r)
{
    if (m_pending.empty())
        return;
    Finish(m_pending.front().done, r);
    m_pending.pop_front();
}

// ------------------------------------------------------------ the card's lines

void CardLink::HandleLine(const std::string& text)
{
    const CardLine l = ParseCardLine(text);
    // Handled before m_mutex is taken: SendLine locks m_sendMutex, and taking the two in the
    // opposite order to SendExpected could deadlock.
    if (l.kind == CardLine::kPoll) {
        SendLine(AckLine());
        return;
    }
    std::vector<CardChange>& changes = m_changes;
    changes.clear();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        switch (l.kind) {
        case CardLine::kAck:
            OnAck(&changes);
            break;
        case CardLine::kNak:
            Resolve(kRefused);
            break;
        case CardLine::kQueueCount:
            OnQueueCount(l);
            break;
        case CardLine::kRoute:
            OnRoute(l, &changes);
            break;
        case CardLine::kLock:
            OnLock(l, &changes);
            break;
        case CardLine::kName:
            OnName(l, &changes);
            break;
        default:
            break;
        }
    }
    // Listeners hear of a change before the completion of the request that caused it runs.
    Notify(changes);
    RunDue();
}

void CardLink::OnAck(std::vector<CardChange>* pChanges)
{
    if (m_pending.empty())
        return;
    // Worked out before Resolve removes the front entry.
    const bool barrier = m_pending.front().id == m_readyBarrier && m_pending.front().kind == Pending::kPoll;
    if (!m_state.reachable) {
        m_state.reachable = true;
        pChanges->push_back(CardChange{});
    }
    Resolve(kDone);
    if (barrier) {
        m_state.ready = true;
        // The salvos found while learning are published in one step together with ready, so a
        // snapshot does not show half a list.
        m_state.salvos = m_learningSalvos;
        CardChange c;
        c.kind = CardChange::kSnapshot;
        pChanges->push_back(c);
    }
}

void CardLink::OnQueueCount(const CardLine& l)
{
    // A count that does not belong to the front entry is dropped, as resolving on it would shift
    // every later answer to the wrong request.
    if (m_pending.empty() || m_pending.front().kind != Pending::kQueueList)
        return;
    if (l.count > 0)
        m_learningSalvos.push_back(Salvo{l.queue, l.count});
    Resolve(kDone);
}

void CardLink::OnRoute(const CardLine& l, std::vector<CardChange>* pChanges)
{
    // Bit 0 is the first level: a mask of 0x0005 sets entries 0 and 2. Only updates are counted in
    // m_updates, so an answer to an interrogate changes the route shown but completes no take.
    for (int lv = 0; lv < kLevels; ++lv) {
        if ((l.levels & (1u << lv)) == 0)
            continue;
        m_state.route[l.dest - 1][lv] = l.source;
        if (l.update)
            ++m_updates[l.dest - 1][lv];
    }
    CardChange c;
    c.kind = CardChange::kRoute;
    c.dest = l.dest;
    c.levels = l.levels;
    c.source = l.source;
    c.update = l.update;
    pChanges->push_back(c);
    for (auto it = m_watches.begin(); it != m_watches.end();) {
        // A take is done when every level it asked for has had an update since it was made. For
        // levels 0x0003, an update for 0x0001 leaves the watch in place and one for 0x0002 then
        // completes it.
        bool seen = !it->isLock && it->dest == l.dest;
        for (int lv = 0; seen && lv < kLevels; ++lv)
            seen = (it->levels & (1u << lv)) == 0 || m_updates[l.dest - 1][lv] != it->before[lv];
        if (seen) {
            Finish(it->done, kDone);
            it = m_watches.erase(it);
        } else {
            ++it;
        }
    }
}

void CardLink::OnLock(const CardLine& l, std::vector<CardChange>* pChanges)
{
    const int state = l.locked ? 1 : 0;
    // Only a real change is reported, but the watches below are checked either way: locking a
    // destination that is locked already must complete too.
    if (m_state.lock[l.dest - 1] != state) {
        m_state.lock[l.dest - 1] = state;
        CardChange c;
        c.kind = CardChange::kLock;
        c.dest = l.dest;
        c.locked = l.locked;
        pChanges->push_back(c);
    }
    for (auto it = m_watches.begin(); it != m_watches.end();) {
        if (it->isLock && it->dest == l.dest && it->lock == l.locked) {
            Finish(it->done, kDone);
            it = m_watches.erase(it);
        } else {
            ++it;
        }
    }
}

void CardLink::OnName(const CardLine& l, std::vector<CardChange>* pChanges)
{
    if (l.nameKind != 'S' && l.nameKind != 'D' && l.nameKind != 'L')
        return;
    // An "Invalid" is taken as a refusal only if the front request wrote this very name. Other
    // name lines leave that request waiting for its acknowledgement.
    const Pending* front = m_pending.empty() ? nullptr : &m_pending.front();
    const bool written = front != nullptr && front->kind == Pending::kWriteName && front->nameKind == l.nameKind &&
                         front->item == l.item;
    if (written && l.text == "Invalid") {
        Resolve(kRefused);
        return;
    }
    // The card's text for an unnamed item is stored as an empty string.
    const std::string name = l.text == "No Name" ? std::string() : NameText(l.text);
    std::string* slot = l.nameKind == 'S'   ? &m_state.sourceName[l.item - 1]
                        : l.nameKind == 'D' ? &m_state.destName[l.item - 1]
                                            : &m_state.levelName[l.item - 1];
    if (*slot == name)
        return;
    *slot = name;
    CardChange c;
    c.kind = CardChange::kName;
    c.nameKind = l.nameKind;
    // For names, dest carries the item number, whether it is a source, a destination or a level.
    c.dest = l.item;
    c.text = name;
    pChanges->push_back(c);
}

// ------------------------------------------------------------ requests

// A request ended before it reached the line: its completion runs on the
// link's thread like every other, or at once when the link does not run.
void CardLink::Refuse(Done done, Result r)
{
    {
        // Takes m_mutex itself, so callers must have released it. Finish empties done, and the
        // test below uses that to tell a queued completion from one still to be run here.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_running)
            Finish(done, r);
    }
    if (done)
        done(r);
    else
        Wake();
}

void CardLink::Take(int dest, int source, uint16_t levels, int timeoutMs, Done done)
{
    if (!ValidTake(dest, source, levels)) {
        Refuse(std::move(done), kBadRequest);
        return;
    }
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // kDone stands for no objection here. A destination known to be locked is refused without
        // asking the card.
        const Result refusal = !m_running || !m_state.reachable ? kNotReachable
                               : m_state.lock[dest - 1] == 1    ? kRefused
                                                                : kDone;
        if (refusal != kDone) {
            lock.unlock();
            Refuse(std::move(done), refusal);
            return;
        }
        Watch w{false, dest, levels, {}, false, std::move(done), Clock::now() + std::chrono::milliseconds(timeoutMs)};
        // Copied under the lock that adds the watch and before the line is sent: an earlier update
        // cannot count for this take, and its own cannot be missed.
        for (int l = 0; l < kLevels; ++l)
            w.before[l] = m_updates[dest - 1][l];
        m_watches.push_back(std::move(w));
    }
    SendLine(TakeLine(dest, source, levels));  // a lost line ends as no answer
    // The link's thread may be asleep with a timeout worked out before this deadline existed.
    Wake();
}

void CardLink::Lock(int dest, bool lock, int timeoutMs, Done done)
{
    if (dest < 1 || dest > kDests) {
        Refuse(std::move(done), kBadRequest);
        return;
    }
    {
        std::unique_lock<std::mutex> guard(m_mutex);
        if (!m_running || !m_state.reachable) {
            guard.unlock();
            Refuse(std::move(done), kNotReachable);
            return;
        }
        m_watches.push_back(
            Watch{true, dest, 0, {}, lock, std::move(done), Clock::now() + std::chrono::milliseconds(timeoutMs)});
    }
    // The interrogate after it is answered whatever the lock was before.
    SendLine(LockLine(dest, lock) + LockInterrogateLine(dest));
    Wake();
}

void CardLink::Ask(const std::string& line, Pending p, int timeoutMs)
{
    p.deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    {
        std::lock_guard<std::mutex> sendLock(m_sendMutex);
        std::unique_lock<std::mutex> lock(m_mutex);
        // Disconnect closes the socket before it clears reachable, so in between only m_fd tells
        // that the connection is gone.
        if (!m_running || !m_state.reachable || m_fd < 0) {
            lock.unlock();
            Refuse(std::move(p.done), kNotReachable);
            return;
        }
        Expect(std::move(p));
        // Released before the send, which may block for up to the send timeout; m_sendMutex alone
        // keeps the order.
        lock.unlock();
        SendAll(m_fd, line);  // a lost line ends the connection, and with it the request
    }
    Wake();
}

void CardLink::FireSalvo(int salvo, int timeoutMs, Done done)
{
    if (salvo < 1 || salvo > kSalvos) {
        Refuse(std::move(done), kBadRequest);
        return;
    }
    Ask(FireSalvoLine(salvo), Pending{Pending::kFire, 0, 0, 0, std::move(done), {}}, timeoutMs);
}

void CardLink::WriteName(char kind, int item, const std::string& name, int timeoutMs, Done done)
{
    if (!ValidNameItem(kind, item) || !ValidName(name)) {
        Refuse(std::move(done), kBadRequest);
        return;
    }
    // Kind and item are kept in the entry for OnName to match against.
    Ask(WriteNameLine(kind, item, name), Pending{Pending::kWriteName, 0, kind, item, std::move(done), {}}, timeoutMs);
}

// Blocks until the completion has run, with no time limit of its own: it relies on every request
// ending by answer, deadline, disconnect or refusal. Calling it on the link's thread, from a
// listener or a completion, would wait for work only that thread can do.
CardLink::Result CardLink::Wait(const std::function<void(Done)>& request)
{
    struct Box {
        std::mutex m;
        std::condition_variable c;
        bool done = false;
        Result r = kNoAnswer;
    };
    // Shared with the completion, which may still be unlocking the mutex when the waiter returns.
    auto box = std::make_shared<Box>();
    request([box](Result r) {
        std::lock_guard<std::mutex> lock(box->m);
        box->r = r;
        box->done = true;
        box->c.notify_all();
    });
    std::unique_lock<std::mutex> lock(box->m);
    box->c.wait(lock, [&] { return box->done; });
    return box->r;
}

CardLink::Result CardLink::Take(int dest, int source, uint16_t levels, int timeoutMs)
{
    // The extra argument selects the overload with a completion, not this one again; the three
    // below work alike.
    return Wait([&](Done d) { Take(dest, source, levels, timeoutMs, std::move(d)); });
}

CardLink::Result CardLink::Lock(int dest, bool lock, int timeoutMs)
{
    return Wait([&](Done d) { Lock(dest, lock, timeoutMs, std::move(d)); });
}

CardLink::Result CardLink::FireSalvo(int salvo, int timeoutMs)
{
    return Wait([&](Done d) { FireSalvo(salvo, timeoutMs, std::move(d)); });
}

CardLink::Result CardLink::WriteName(char kind, int item, const std::string& name, int timeoutMs)
{
    return Wait([&](Done d) { WriteName(kind, item, name, timeoutMs, std::move(d)); });
}

}  // namespace cardlink
