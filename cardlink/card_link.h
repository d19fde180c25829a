// A program's one Zelnor connection to the card, shared by the programs
// beside it: connects (with a back-off while the card is not reachable),
// learns names, routes, locks and salvos on every connection, reads the
// names again every few seconds (the card reports a rename only to the port
// that made it), follows the card's updates and lock reports, and carries
// takes, locks, salvo requests and name changes with their answers.
//
// Threads:  the link's own thread reads the card, answers its polls, ends
//           requests whose time is up and calls the listener and every
//           completion; any other thread may make requests.
// Locking:  m_mutex guards the state, the requests waiting for an answer
//           and the completions due; m_sendMutex keeps a request's line and
//           its place among the answers in one order (taken before m_mutex).
//           No lock is held while the listener or a completion runs.
#pragma once

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cardlink/zelnor_lines.h"

namespace cardlink {

const int kUnknown = -1;  // not (yet) reported by the card

struct Salvo {
    int number = 0;  // 1-based, as on the wire
    int count = 0;   // crosspoints
};

// What the link knows of the card. Routes hold 1-based sources, kIdle for
// the idle source and kUnknown where no answer told; locks 0, 1 or kUnknown.
// Names are UTF-8 text (NameText), "" where the card has none.
struct CardState {
    bool reachable = false;  // connected and answering
    bool ready = false;      // the table has been read since the connection
    int route[kDests][kLevels];
    int lock[kDests];
    std::string sourceName[kSources];
    std::string destName[kDests];
    std::string levelName[kLevels];
    std::vector<Salvo> salvos;  // those with crosspoints, ascending
    CardState();
    void Forget();  // everything back to unknown
};

// One change, as the link reports it to its listener. kStatus: reachable or
// ready changed; kSnapshot: the table has been read afresh after a
// connection (a listener shows Snapshot() whole).
struct CardChange {
    enum Kind { kStatus, kSnapshot, kRoute, kLock, kName } kind = kStatus;
    int dest = 0;         // kRoute, kLock, kName (the item)
    uint16_t levels = 0;  // kRoute
    int source = 0;       // kRoute
    bool update = false;  // kRoute: the card's update (a change) rather than an interrogate's answer
    bool locked = false;  // kLock
    char nameKind = 0;    // kName: 'S', 'D' or 'L'
    std::string text;     // kName
};

class CardLink {
public:
    struct Options {
        std::string host = "127.0.0.1";
        uint16_t port = 3740;
        int connectTimeoutMs = 1000;
        int backoffFirstMs = 100;
        int backoffMaxMs = 2000;
        int answerTimeoutMs = 5000;  // a request the card leaves unanswered this long drops the link
        int keepAliveMs = 2000;      // a poll after this long without a line from the card
        int nameRefreshMs = 10000;   // names read again this often
    };
    // kBadRequest: a value out of range, refused here so that nothing but
    // one well-formed command ever reaches the line.
    enum Result { kDone, kRefused, kNoAnswer, kNotReachable, kBadRequest };
    using Done = std::function<void(Result)>;

    explicit CardLink(const Options& opts);
    ~CardLink();
    CardLink(const CardLink&) = delete;
    CardLink& operator=(const CardLink&) = delete;

    // Called on the link's thread after each change; set before Start().
    void SetListener(std::function<void(const CardChange&)> listener);
    // Called on the link's thread with true before the changes and
    // completions of one read from the card are reported and with false
    // after them, so that a listener may write what they made at once, once;
    // set before Start().
    void SetReadListener(std::function<void(bool begins)> listener);
    void Start();
    void Stop();

    CardState Snapshot() const;
    bool Reachable() const;
    // Number of connections the link has made (a test sees a reconnect).
    int Connections() const { return m_connections.load(); }

    // Requests. Each calls done exactly once, on the link's thread, at the
    // latest timeoutMs after the call; without done they wait for the
    // result (never call those on the link's thread, from a listener or a
    // completion).
    //
    // A take: kDone once the card's update for every requested level has
    // arrived, kRefused at once for a destination the card reports locked,
    // kNoAnswer when the card stayed silent (it refuses some takes so).
    void Take(int dest, int source, uint16_t levels, int timeoutMs, Done done);
    Result Take(int dest, int source, uint16_t levels, int timeoutMs);
    // Lock or unlock: kDone once the card reports the destination so.
    void Lock(int dest, bool lock, int timeoutMs, Done done);
    Result Lock(int dest, bool lock, int timeoutMs);
    // Salvo request: kDone on the card's acknowledge, kRefused on its NAK
    // (which an empty salvo gets).
    void FireSalvo(int salvo, int timeoutMs, Done done);
    Result FireSalvo(int salvo, int timeoutMs);
    // Name change; kind 'S', 'D' or 'L', name ValidName. kDone once the
    // card echoed and acknowledged it, kRefused when it answered "Invalid".
    void WriteName(char kind, int item, const std::string& name, int timeoutMs, Done done);
    Result WriteName(char kind, int item, const std::string& name, int timeoutMs);

private:
    using Clock = std::chrono::steady_clock;

    // A request the card answers in order (".A", ".E", ".QL", a name echo).
    struct Pending {
        enum Kind { kPoll, kQueueList, kFire, kWriteName } kind;
        uint64_t id;
        char nameKind;  // kWriteName
        int item;       // kWriteName
        Done done;      // emptied once called
        Clock::time_point deadline;
    };
    // A take or lock, done when the card's report comes.
    struct Watch {
        bool isLock;
        int dest;
        uint16_t levels;            // take
        uint64_t before[kLevels];   // take: updates seen per level when sent
        bool lock;                  // lock: the state asked for
        Done done;
        Clock::time_point deadline;
    };
    using Due = std::vector<std::pair<Done, Result>>;

    void Run();
    bool Connect();
    void Serve();
    void Disconnect();
    int WaitEvents(int fd, int timeoutMs);  // fd's events, -1 when stopping; runs what is due
    bool ReadLines();                       // false when the connection ended
    bool SendLearning();
    static std::string NameLines();
    bool KeepTime(Clock::time_point* pLastRx, Clock::time_point* pFrontSince, uint64_t* pFrontId);
    bool SendLine(const std::string& line);
    bool SendExpected(const std::string& line, Pending pending);

    void HandleLine(const std::string& line);
    // One per kind of line; m_mutex held, changes to report and completions
    // due added to the lists.
    void OnAck(std::vector<CardChange>* pChanges);
    void OnQueueCount(const CardLine& l);
    void OnRoute(const CardLine& l, std::vector<CardChange>* pChanges);
    void OnLock(const CardLine& l, std::vector<CardChange>* pChanges);
    void OnName(const CardLine& l, std::vector<CardChange>* pChanges);

    uint64_t Expect(Pending p);  // m_mutex held
    void Resolve(Result r);      // m_mutex held, front entry
    void Finish(Done& done, Result r);  // m_mutex held: runs on the link's thread soon
    void EndTimedOut();          // m_mutex held
    void Wake();
    void RunDue();
    void Notify(const std::vector<CardChange>& changes);
    void Ask(const std::string& line, Pending p, int timeoutMs);
    void Refuse(Done done, Result r);
    static Result Wait(const std::function<void(Done)>& request);

    const Options m_opts;
    std::function<void(const CardChange&)> m_listener;
    std::function<void(bool)> m_readListener;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_running{false};
    std::atomic<int> m_connections{0};
    int m_wakeFd = -1;  // eventfd: a request or a stop for the link's thread

    mutable std::mutex m_mutex;
    CardState m_state;
    uint64_t m_updates[kDests][kLevels] = {};  // updates seen per crosspoint
    std::deque<Pending> m_pending;
    std::list<Watch> m_watches;
    Due m_due;
    uint64_t m_nextId = 1;
    uint64_t m_readyBarrier = 0;  // id of the poll that ends the reading of the table
    std::vector<Salvo> m_learningSalvos;

    std::mutex m_sendMutex;
    int m_fd = -1;  // written under m_sendMutex by the link's thread, which alone reads it
    std::string m_partial;  // the line being assembled (link's thread)
    std::vector<CardChange> m_changes;  // one line's, reported after it (link's thread)
};

const char* ResultText(CardLink::Result r);

}  // namespace cardlink
