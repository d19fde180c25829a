// webpanel's HTTP side on libmicrohttpd: the static page, the JSON interface
// and the live event stream (server-sent events) of the card's changes.
//
// Bounds: one polling thread (epoll) serves every connection; each
// connection holds at most a fixed memory pool (its request head must fit,
// else 431 and close), and its request must be in within a deadline; a
// peer address holds a bounded number of connections, a session a bounded
// number of event streams, all streams together fewer than the connections,
// so a new login always finds one. Bodies need a Content-Length within
// bounds. Password checks run on a small pool of their own and requests to
// the card on the card link's thread: no request holds the polling thread
// while it waits.
//
// Threads:  the daemon's polling thread runs every handler; the card link's
//           thread publishes changes and ends card requests; the check
//           threads run password checks; the watch thread ends slow requests,
//           keeps streams alive and ends the sessions of changed accounts.
// Locking:  m_connMutex guards the connection list; m_hubMutex the events
//           and the streams (a stream is suspended and resumed under it);
//           m_checkMutex the check queue.
#pragma once

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "web/api.h"
#include "web/auth.h"

struct MHD_Connection;
struct MHD_Daemon;

namespace webpanel {

class WebServer {
public:
    using Checker = std::function<bool(const std::string& user, const std::string& password)>;
    using Stamp = std::function<uint64_t(const std::string& user)>;
    struct Options {
        std::string listenHost = "127.0.0.1";
        uint16_t listenPort = 8080;
        std::vector<std::string> hosts;  // names besides the listen address and localhost that the page is reached by
        std::string name;                // the card's name as the page shows it
        bool secureCookie = false;       // a TLS proxy is in front
        int takeTimeoutMs = 1000;        // a take unanswered this long: "no answer from the card"
        int requestDeadlineMs = 5000;    // a request, head and body, in within this
        int idleTimeoutSec = 30;         // a connection with nothing to do
        size_t connectionMemory = 32 * 1024;  // per connection, the request head within it
        size_t maxBody = 16 * 1024;
        unsigned maxConnections = 256;
        unsigned perAddress = 32;        // connections of one peer address
        unsigned streamsPerSession = 4;
        unsigned maxStreams = 128;       // below maxConnections: logins always find room
        int checkThreads = 2;
        int pingSec = 15;                // an event stream's keep-alive comment
        Auth::Options auth;
    };

    WebServer(const Options& opts, CardLink* link, Checker checker, Stamp stamp, std::string cardAddress);
    ~WebServer();
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    // Binds; false (with a reason) when the address cannot be had.
    bool Bind(std::string* pWhy);
    void Run();  // serves until Stop()
    void Stop();
    uint16_t Port() const { return m_boundPort; }

    struct Request;
    struct Stream;
    struct Conn;

private:
    using Handler = void (WebServer::*)(Request* r);
    struct Route {
        const char* method;
        const char* path;
        Handler handler;
        bool session;  // needs a session
        bool token;    // and its token
    };
    static const Route kRoutes[];

    friend struct Mhd;  // libmicrohttpd's callbacks

    bool OnAccess(MHD_Connection* c, const char* url, const char* method, const char* upload, size_t* uploadSize,
                  void** ctx);
    bool Queue(Request* r);
    bool RefuseBody(Request* r);  // the head's answer to a body it will not read
    void Dispatch(Request* r);
    bool Static(Request* r);
    long StreamRead(Stream* s, char* buf, size_t max);

    // One per route.
    void Login(Request* r);
    void Session(Request* r);
    void Logout(Request* r);
    void Info(Request* r);
    void Table(Request* r);
    void Names(Request* r);
    void Take(Request* r);
    void Salvo(Request* r);
    void Name(Request* r);
    void Events(Request* r);

    bool OwnOrigin(Request* r) const;
    void Answer(Request* r, int status, const std::string& json);
    void Refuse(Request* r, int status, const std::string& why);
    void AnswerCard(Request* r, CardLink::Result result);
    void AskCard(Request* r, const std::function<void(CardLink::Done)>& request);
    void Suspend(Request* r);
    void Resume(Request* r);
    std::string CookieHeader(const std::string& value, bool clear) const;

    void OnChange(const CardChange& c);
    void Publish(const std::string& json);
    void CheckLoop();
    void WatchLoop();

    Options m_opts;
    CardLink* m_link;
    Checker m_checker;
    Stamp m_stamp;
    Auth m_auth;
    std::string m_cardAddress;
    MHD_Daemon* m_daemon = nullptr;
    int m_listenFd = -1;
    uint16_t m_boundPort = 0;
    std::atomic<bool> m_stopping{false};
    std::atomic<int> m_suspendedRequests{0};
    std::mutex m_runMutex;
    std::condition_variable m_runCond;
    bool m_stopped = false;

    std::mutex m_connMutex;
    std::list<Conn*> m_conns;

    std::mutex m_hubMutex;
    std::deque<std::string> m_events;  // kept so that a stream that falls behind starts again
    uint64_t m_firstEvent = 0;         // sequence number of m_events.front()
    std::list<Stream*> m_streams;

    std::mutex m_checkMutex;
    std::condition_variable m_checkCond;
    std::deque<Request*> m_checks;
    std::vector<std::thread> m_checkThreads;
    std::thread m_watchThread;
};

}  // namespace webpanel
