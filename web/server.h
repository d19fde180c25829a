// webpanel's HTTP side: the static page, the JSON interface and the live
// event stream (server-sent events) of the card's changes.
#pragma once

#include <stdint.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "web/auth.h"
#include "web/api.h"

namespace httplib {
class Server;
}

namespace webpanel {

// Changes in order, kept for a while so that every open event stream sees
// each one; a stream that falls behind starts again from a snapshot.
class EventHub {
public:
    void Publish(const std::string& json);
    // Waits up to timeoutMs for events after *pCursor; false if the stream
    // fell behind what is kept.
    bool Wait(uint64_t* pCursor, int timeoutMs, std::vector<std::string>* pOut);
    uint64_t Head();
    void Close();
    bool Closed();

private:
    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::deque<std::string> m_events;
    uint64_t m_first = 0;  // sequence number of m_events.front()
    bool m_closed = false;
};

class WebServer {
public:
    struct Options {
        std::string listenHost = "127.0.0.1";
        uint16_t listenPort = 8080;
        int takeTimeoutMs = 1000;  // a take unanswered this long: "no answer from the card"
        Auth::Options auth;
    };

    WebServer(const Options& opts, CardLink* link, Auth::Checker checker, std::string cardAddress);
    ~WebServer();

    // Binds; false (with a reason) when the address cannot be had.
    bool Bind(std::string* pWhy);
    void Run();  // serves until Stop()
    void Stop();
    uint16_t Port() const { return m_boundPort; }

private:
    void Routes();
    void OnChange(const CardChange& c);

    Options m_opts;
    CardLink* m_link;
    Auth m_auth;
    std::string m_cardAddress;
    EventHub m_hub;
    std::unique_ptr<httplib::Server> m_http;
    uint16_t m_boundPort = 0;
};

}  // namespace webpanel
