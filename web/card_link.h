// webpanel's one Zelnor connection to the card: connects (with a back-off
// while the card is not reachable), learns names, routes, locks and salvos
// on every connection, follows the card's updates and lock reports, and
// carries the takes, salvo requests and name changes of the web side.
#pragma once

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "web/zelnor_lines.h"

namespace webpanel {

const int kUnknown = -1;  // not (yet) reported by the card

struct Salvo {
    int number = 0;  // 1-based, as on the wire
    int count = 0;   // crosspoints
};

// What webpanel knows of the card. Routes hold 1-based sources, kIdle for
// the idle source and kUnknown where no answer told; locks 0, 1 or kUnknown.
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

// One change, as the link reports it to its listener.
struct CardChange {
    enum Kind { kStatus, kSnapshot, kRoute, kLock, kName } kind = kStatus;
    int dest = 0;         // kRoute, kLock, kName (the item)
    uint16_t levels = 0;  // kRoute
    int source = 0;       // kRoute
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
    };
    enum Result { kDone, kRefused, kNoAnswer, kNotReachable };

    explicit CardLink(const Options& opts);
    ~CardLink();
    CardLink(const CardLink&) = delete;
    CardLink& operator=(const CardLink&) = delete;

    // Called on the link's thread after each change, with no lock held.
    void SetListener(std::function<void(const CardChange&)> listener);
    void Start();
    void Stop();

    CardState Snapshot() const;
    // Number of connections the link has made (a test sees a reconnect).
    int Connections() const { return m_connections.load(); }

    // A take; kDone when the card's update for every requested level has
    // arrived within timeoutMs, kNoAnswer when it has not.
    Result Take(int dest, int source, uint16_t levels, int timeoutMs);
    // Salvo request: kDone on the card's acknowledge, kRefused on its NAK.
    Result FireSalvo(int salvo, int timeoutMs);
    // Name change; kind 'S', 'D' or 'L'. The card echoes the name it took.
    Result WriteName(char kind, int item, const std::string& name, int timeoutMs);

private:
    struct Pending {
        enum Kind { kPoll, kQueueList, kFire, kWriteName } kind;
        uint64_t id;
        char nameKind;  // kWriteName
        int item;       // kWriteName
        bool echoed;    // kWriteName: the card echoed the name; its ACK follows
    };

    void Run();
    bool Connect();
    void Serve();
    void Disconnect();
    bool SendLine(const std::string& line);
    void HandleLine(const std::string& line);
    uint64_t Expect(Pending::Kind kind, char nameKind = 0, int item = 0);  // m_mutex held
    void Resolve(Result r);                                               // m_mutex held, front entry
    Result WaitResult(uint64_t id, int timeoutMs);
    void Notify(const CardChange& c);
    bool SleepFor(int ms);  // false when stopping

    const Options m_opts;
    std::function<void(const CardChange&)> m_listener;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_connections{0};

    mutable std::mutex m_mutex;  // state, pending replies, results
    std::condition_variable m_cond;
    CardState m_state;
    uint64_t m_updates[kDests][kLevels] = {};  // updates seen per crosspoint
    std::deque<Pending> m_pending;
    std::vector<std::pair<uint64_t, Result>> m_results;
    uint64_t m_nextId = 1;
    uint64_t m_readyBarrier = 0;  // id of the poll that ends the reading of the table
    std::vector<Salvo> m_learningSalvos;

    std::mutex m_sendMutex;
    int m_fd = -1;  // written under m_sendMutex, read by the link thread
};

const char* ResultText(CardLink::Result r);

}  // namespace webpanel
