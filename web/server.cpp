#include "web/server.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>

#include "web/api.h"
#include "web/static_files.h"

namespace webpanel {

namespace {

const size_t kKeptEvents = 4096;
const char kTokenHeader[] = "X-Webpanel-Token";

void Json(httplib::Response& res, int status, const std::string& body)
{
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    res.set_content(body, "application/json");
}

void Refuse(httplib::Response& res, int status, const std::string& why)
{
    Json(res, status, ErrorJson(why));
}

}  // namespace

void EventHub::Publish(const std::string& json)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.push_back(json);
        if (m_events.size() > kKeptEvents) {
            m_events.pop_front();
            ++m_first;
        }
    }
    m_cond.notify_all();
}

uint64_t EventHub::Head()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_first + m_events.size();
}

bool EventHub::Wait(uint64_t* pCursor, int timeoutMs, std::vector<std::string>* pOut)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_cond.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                    [&] { return m_closed || m_first + m_events.size() > *pCursor; });
    if (*pCursor < m_first) {
        *pCursor = m_first + m_events.size();
        return false;
    }
    for (uint64_t i = *pCursor; i < m_first + m_events.size(); ++i)
        pOut->push_back(m_events[static_cast<size_t>(i - m_first)]);
    *pCursor = m_first + m_events.size();
    return true;
}

bool EventHub::Closed()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_closed;
}

void EventHub::Close()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_closed = true;
    }
    m_cond.notify_all();
}

WebServer::WebServer(const Options& opts, CardLink* link, Auth::Checker checker, std::string cardAddress)
    : m_opts(opts),
      m_link(link),
      m_auth(opts.auth, std::move(checker)),
      m_cardAddress(std::move(cardAddress)),
      m_http(new httplib::Server)
{
    m_link->SetListener([this](const CardChange& c) { OnChange(c); });
    // Event streams hold a thread each for as long as a page is open.
    m_http->new_task_queue = [] { return new httplib::ThreadPool(48); };
    m_http->set_payload_max_length(16 * 1024);
    m_http->set_tcp_nodelay(true);  // an event is one small write: no waiting for an ACK
    m_http->set_read_timeout(10, 0);
    Routes();
}

WebServer::~WebServer()
{
    Stop();
}

void WebServer::OnChange(const CardChange& c)
{
    m_hub.Publish(ChangeJson(c, m_link->Snapshot(), m_cardAddress));
}

bool WebServer::Bind(std::string* pWhy)
{
    if (m_opts.listenPort == 0) {
        const int port = m_http->bind_to_any_port(m_opts.listenHost);
        if (port <= 0) {
            *pWhy = "cannot listen on " + m_opts.listenHost;
            return false;
        }
        m_boundPort = static_cast<uint16_t>(port);
        return true;
    }
    if (!m_http->bind_to_port(m_opts.listenHost, m_opts.listenPort)) {
        *pWhy = "cannot listen on " + m_opts.listenHost + ":" + std::to_string(m_opts.listenPort);
        return false;
    }
    m_boundPort = m_opts.listenPort;
    return true;
}

void WebServer::Run()
{
    m_http->listen_after_bind();
}

void WebServer::Stop()
{
    m_hub.Close();
    if (m_http)
        m_http->stop();
}

void WebServer::Routes()
{
    httplib::Server& h = *m_http;

    // Every answer: no framing by other sites (a take is a click), no sniffing,
    // nothing loaded from anywhere but here.
    h.set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
        res.set_header("X-Frame-Options", "DENY");
        res.set_header("X-Content-Type-Options", "nosniff");
        res.set_header("Content-Security-Policy",
                       "default-src 'self'; frame-ancestors 'none'; form-action 'self'; base-uri 'none'");
        res.set_header("Referrer-Policy", "no-referrer");
    });

    for (size_t i = 0; i < kStaticFileCount; ++i) {
        const StaticFile* f = &kStaticFiles[i];
        auto serve = [f](const httplib::Request&, httplib::Response& res) {
            res.set_header("Cache-Control", "no-cache");
            res.set_content(f->body, f->size, f->type);
        };
        h.Get(f->path, serve);
        if (std::string(f->path) == "/index.html")
            h.Get("/", serve);
    }

    // Who asks: the session's user and token, or false (and the answer made).
    struct Caller {
        std::string session, user, token;
    };
    auto caller = [this](const httplib::Request& req, httplib::Response& res, bool changes, Caller* c) {
        c->session = CookieValue(req.get_header_value("Cookie"), Auth::CookieName());
        if (!m_auth.Lookup(c->session, &c->user, &c->token)) {
            Refuse(res, 401, "not logged in");
            return false;
        }
        if (changes && !SameSecret(req.get_header_value(kTokenHeader), c->token)) {
            Refuse(res, 403, "missing or wrong request token");
            return false;
        }
        return true;
    };

    h.Post("/api/login", [this](const httplib::Request& req, httplib::Response& res) {
        LoginRequest l;
        std::string why, session, token;
        const int wait = m_auth.RetryAfter(req.remote_addr);
        if (wait > 0) {
            res.set_header("Retry-After", std::to_string(wait));
            Refuse(res, 429, "too many failed logins; try again later");
            return;
        }
        if (!ParseLogin(req.body, &l, &why)) {
            Refuse(res, 400, why);
            return;
        }
        switch (m_auth.Login(req.remote_addr, l.user, l.password, &session, &token)) {
        case Auth::kLoggedIn:
            res.set_header("Set-Cookie", std::string(Auth::CookieName()) + "=" + session +
                                             "; Path=/; HttpOnly; SameSite=Strict");
            Json(res, 200, nlohmann::json{{"user", l.user}, {"token", token}}.dump());
            return;
        case Auth::kTooMany:
            res.set_header("Retry-After", std::to_string(m_auth.RetryAfter(req.remote_addr)));
            Refuse(res, 429, "too many failed logins; try again later");
            return;
        case Auth::kWrong:
            Refuse(res, 401, "login incorrect");
            return;
        }
    });

    h.Get("/api/session", [=](const httplib::Request& req, httplib::Response& res) {
        Caller c;
        if (caller(req, res, false, &c))
            Json(res, 200, nlohmann::json{{"user", c.user}, {"token", c.token}}.dump());
    });

    h.Post("/api/logout", [=](const httplib::Request& req, httplib::Response& res) {
        Caller c;
        if (!caller(req, res, true, &c))
            return;
        m_auth.Logout(c.session);
        res.set_header("Set-Cookie", std::string(Auth::CookieName()) + "=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
        Json(res, 200, "{}");
    });

    h.Get("/api/table", [=](const httplib::Request& req, httplib::Response& res) {
        Caller c;
        if (caller(req, res, false, &c))
            Json(res, 200, StateJson(m_link->Snapshot(), m_cardAddress));
    });

    h.Get("/api/names", [=](const httplib::Request& req, httplib::Response& res) {
        Caller c;
        if (caller(req, res, false, &c))
            Json(res, 200, NamesJson(m_link->Snapshot()));
    });

    auto answer = [](httplib::Response& res, CardLink::Result r) {
        if (r == CardLink::kDone)
            Json(res, 200, "{\"result\":\"done\"}");
        else
            Refuse(res, r == CardLink::kNoAnswer ? 504 : r == CardLink::kRefused ? 409 : 503, cardlink::ResultText(r));
    };

    h.Post("/api/take", [=](const httplib::Request& req, httplib::Response& res) {
        Caller c;
        TakeRequest t;
        std::string why;
        if (!caller(req, res, true, &c))
            return;
        if (!ParseTake(req.body, &t, &why)) {
            Refuse(res, 400, why);
            return;
        }
        const CardState s = m_link->Snapshot();
        if (s.lock[t.dest - 1] == 1) {
            Refuse(res, 409, "destination " + std::to_string(t.dest) + " is locked");
            return;
        }
        answer(res, m_link->Take(t.dest, t.source, t.levels, m_opts.takeTimeoutMs));
    });

    h.Post("/api/salvo", [=](const httplib::Request& req, httplib::Response& res) {
        Caller c;
        SalvoRequest v;
        std::string why;
        if (!caller(req, res, true, &c))
            return;
        if (!ParseSalvo(req.body, &v, &why)) {
            Refuse(res, 400, why);
            return;
        }
        answer(res, m_link->FireSalvo(v.salvo, m_opts.takeTimeoutMs));
    });

    h.Post("/api/name", [=](const httplib::Request& req, httplib::Response& res) {
        Caller c;
        NameRequest n;
        std::string why;
        if (!caller(req, res, true, &c))
            return;
        if (!ParseName(req.body, &n, &why)) {
            Refuse(res, 400, why);
            return;
        }
        answer(res, m_link->WriteName(n.kind, n.item, n.name, m_opts.takeTimeoutMs));
    });

    h.Get("/api/events", [=](const httplib::Request& req, httplib::Response& res) {
        Caller c;
        if (!caller(req, res, false, &c))
            return;
        res.set_header("Cache-Control", "no-store");
        // The stream opens with the whole state; changes follow in order.
        auto cursor = std::make_shared<uint64_t>(m_hub.Head());
        auto first = std::make_shared<bool>(true);
        auto idle = std::make_shared<int>(0);
        res.set_chunked_content_provider("text/event-stream", [this, cursor, first, idle](size_t, httplib::DataSink& sink) {
            std::vector<std::string> events;
            if (m_hub.Closed())
                return false;
            bool whole = *first;
            *first = false;
            if (!whole)
                whole = !m_hub.Wait(cursor.get(), 500, &events);
            if (whole) {
                events.clear();
                events.push_back("{\"type\":\"snapshot\",\"state\":" +
                                 StateJson(m_link->Snapshot(), m_cardAddress) + "}");
            }
            std::string out;
            for (const std::string& e : events)
                out += "data: " + e + "\n\n";
            // A comment now and then shows a stream its reader has closed.
            *idle = out.empty() ? *idle + 1 : 0;
            if (*idle >= 20) {
                out = ": idle\n\n";
                *idle = 0;
            }
            if (out.empty())
                return true;
            if (!sink.is_writable() || !sink.write(out.data(), out.size()))
                return false;
            return true;
        });
    });
}

}  // namespace webpanel
