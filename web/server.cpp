/*
 * Serves a browser panel through libmicrohttpd: built-in files, JSON requests and a stream of
 * server-sent events that follows the card. The daemon's polling thread gathers a request and
 * dispatches it to a handler, which either fills in the answer or suspends the connection until a
 * check thread or the card link supplies one and resumes it. Changes from the link's listener go
 * into a bounded, numbered event list and wake the waiting streams. A watch thread cuts slow
 * requests, pings streams and has sessions checked again. Connections, streams with their events,
 * and queued password checks each have their own mutex.
 */
#include "web/server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "web/accounts.h"
#include "web/static_files.h"

namespace webpanel {

namespace {

using Clock = std::chrono::steady_clock;

const size_t kKeptEvents = 4096;
const char kTokenHeader[] = "X-Webpanel-Token";

// A missing header and an empty one both come back as "", and callers treat them alike.
std::string Header(MHD_Connection* c, const char* name)
{
    const char* v = MHD_lookup_connection_value(c, MHD_HEADER_KIND, name);
    return v != nullptr ? v : "";
}

// This is the other end of the TCP connection, so clients behind one proxy share an address, both
// in the log and in what m_auth is given.
std::string PeerAddress(MHD_Connection* c)
{
    const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    char text[INET6_ADDRSTRLEN] = "?";
    if (info == nullptr || info->client_addr == nullptr)
        return text;
    const sockaddr* a = info->client_addr;
    if (a->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a)->sin_addr, text, sizeof text);
    else if (a->sa_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr, text, sizeof text);
    return text;
}

std::string Lower(std::string s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::string Trim(const std::string& s)
{
    const size_t a = s.find_first_not_of(" \t");
    if (a == std::string::npos)
        return "";
    // For " a b\t" the first kept index is 1 and the last is 3, so 3 characters are taken: "a b".
    // Text that is all blanks has returned above, as substr would throw on npos.
    return s.substr(a, s.find_last_not_of(" \t") - a + 1);
}

// The host of "scheme://host[:port][/...]" or of a Host header's "host[:port]".
std::string HostPart(std::string s)
{
    const size_t scheme = s.find("://");
    if (scheme != std::string::npos)
        s = s.substr(scheme + 3);
    s = s.substr(0, s.find('/'));
    if (!s.empty() && s[0] == '[')
        return Lower(s.substr(1, s.find(']') - 1));
    return Lower(s.substr(0, s.find(':')));
}

// A user name as a log line may show it.
std::string Printable(const std::string& s)
{
    // The cut bounds the log line, and replacing control characters keeps a newline in a user name
    // from starting a line of its own.
    std::string out = s.substr(0, 32);
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 32 || static_cast<unsigned char>(c) > 126)
            c = '?';
    return out;
}

}  // namespace

// One connection, from accept to close: whether a request (head and body)
// is still coming in, and since when.
struct WebServer::Conn {
    int fd = -1;
    // Set on accept and again when a request completes, so a kept-open connection that sends
    // nothing more also runs into the deadline. Guarded by m_connMutex, like requestIn and cut.
    Clock::time_point since;
    bool requestIn = false;  // the request is whole: no deadline while it is served
    bool cut = false;        // shut down for a slow request
};

// One request, from its head to its answer.
struct WebServer::Request {
    // The request is allocated in the first OnAccess call and freed in Mhd::Completed; in between
    // it hangs on the daemon's per-request pointer.
    MHD_Connection* c = nullptr;
    std::string method, url, address, body;
    bool dispatched = false;
    bool ready = false;      // an answer waits to be queued
    bool suspended = false;  // waiting for the card or a password check
    bool close = false;      // close after answering (a body left unread)
    int status = 0;
    std::string answer;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string session, user, token;  // the caller, once known
    LoginRequest login;
};

// One event stream: the events after its cursor, written as the connection
// can take them; suspended while there is nothing to write.
struct WebServer::Stream {
    WebServer* server = nullptr;
    MHD_Connection* c = nullptr;
    std::string session;
    // The running number of the next event to send, not an index: m_firstEvent is subtracted to
    // find its place in m_events.
    uint64_t cursor = 0;
    bool first = true;
    bool suspended = false;
    bool ping = false;
    std::string out;  // written next
};

// Static functions that turn the library's C callbacks into member calls. The cls pointer is the
// WebServer, except in the two stream functions, where it is the Stream.
struct Mhd {
    static MHD_Result Access(void* cls, MHD_Connection* c, const char* url, const char* method, const char*,
                             const char* upload, size_t* uploadSize, void** ctx)
    {
        return static_cast<WebServer*>(cls)->OnAccess(c, url, method, upload, uploadSize, ctx) ? MHD_YES : MHD_NO;
    }

    static void Completed(void* cls, MHD_Connection* c, void** ctx, MHD_RequestTerminationCode)
    {
        auto* server = static_cast<WebServer*>(cls);
        // The pointer may still be null if the request ended before OnAccess saw it; deleting null
        // does nothing.
        delete static_cast<WebServer::Request*>(*ctx);
        *ctx = nullptr;
        const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
        auto* conn = info != nullptr ? static_cast<WebServer::Conn*>(info->socket_context) : nullptr;
        if (conn == nullptr)
            return;
        std::lock_guard<std::mutex> lock(server->m_connMutex);
        conn->requestIn = false;  // the next request has its own deadline
        conn->since = Clock::now();
    }

    static void Connection(void* cls, MHD_Connection* c, void** socketCtx, MHD_ConnectionNotificationCode what)
    {
        auto* server = static_cast<WebServer*>(cls);
        std::lock_guard<std::mutex> lock(server->m_connMutex);
        if (what == MHD_CONNECTION_NOTIFY_STARTED) {
            const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
            auto* conn = new WebServer::Conn;
            conn->fd = info != nullptr ? info->connect_fd : -1;
            conn->since = Clock::now();
            server->m_conns.push_back(conn);
            *socketCtx = conn;
        } else {
            auto* conn = static_cast<WebServer::Conn*>(*socketCtx);
            // Taken off the list and deleted under the lock that WatchLoop holds while it walks
            // the list, so the watch cannot meet a freed entry.
            server->m_conns.remove(conn);
            delete conn;
            *socketCtx = nullptr;
        }
    }

    static ssize_t StreamRead(void* cls, uint64_t, char* buf, size_t max)
    {
        auto* s = static_cast<WebServer::Stream*>(cls);
        return s->server->StreamRead(s, buf, max);
    }

    // Runs when the last reference to the stream's response goes, and is called by hand in Events
    // if there is no response. It locks m_hubMutex, so the caller must not hold it. Once off the
    // list, the stream can no longer be resumed by Publish.
    static void StreamFree(void* cls)
    {
        auto* s = static_cast<WebServer::Stream*>(cls);
        {
            std::lock_guard<std::mutex> lock(s->server->m_hubMutex);
            s->server->m_streams.remove(s);
        }
        delete s;
    }
};

// The two flags ask for a session and for the request token. Dispatch looks at the second inside
// the test of the first, so a route with false, true would check neither.
const WebServer::Route WebServer::kRoutes[] = {
    {"POST", "/api/login", &WebServer::Login, false, false},
    {"GET", "/api/info", &WebServer::Info, false, false},
    {"GET", "/api/session", &WebServer::Session, true, false},
    {"POST", "/api/logout", &WebServer::Logout, true, true},
    {"GET", "/api/table", &WebServer::Table, true, false},
    {"GET", "/api/names", &WebServer::Names, true, false},
    {"POST", "/api/take", &WebServer::Take, true, true},
    {"POST", "/api/salvo", &WebServer::Salvo, true, true},
    {"POST", "/api/name", &WebServer::Name, true, true},
    {"GET", "/api/events", &WebServer::Events, true, false},
};

WebServer::WebServer(const Options& opts, CardLink* link, Checker checker, Stamp stamp, std::string cardAddress)
    : m_opts(opts),
      m_link(link),
      m_checker(std::move(checker)),
      m_stamp(std::move(stamp)),
      m_auth(opts.auth),
      m_cardAddress(std::move(cardAddress))
{
    // The listener keeps a bare this, so the link must be stopped before this object goes away.
    // Setting it here also means that the link must not have been started yet.
    m_link->SetListener([this](const CardChange& c) { OnChange(c); });
}

WebServer::~WebServer()
{
    Stop();
}

// ------------------------------------------------------------ start and stop

bool WebServer::Bind(std::string* pWhy)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // With a null host, AI_PASSIVE yields the wildcard addresses, so an empty listenHost listens
    // on all interfaces.
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* res = nullptr;
    const std::string where = m_opts.listenHost + ":" + std::to_string(m_opts.listenPort);
    if (getaddrinfo(m_opts.listenHost.empty() ? nullptr : m_opts.listenHost.c_str(),
                    std::to_string(m_opts.listenPort).c_str(), &hints, &res) != 0) {
        *pWhy = "cannot listen on " + where + ": no such address";
        return false;
    }
    int fd = -1;
    // The first address that can be bound and listened on wins; there is one listening socket,
    // even if the name has several addresses.
    for (addrinfo* a = res; a != nullptr && fd < 0; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        int one = 1;
        if (fd >= 0 && (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
                        bind(fd, a->ai_addr, a->ai_addrlen) != 0 || listen(fd, 128) != 0)) {
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(res);
    if (fd < 0) {
        *pWhy = "cannot listen on " + where;
        return false;
    }
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    // Port 0 lets the system choose, so the real port is read back from the socket.
    getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
    m_boundPort = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                                    : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    m_listenFd = fd;
    // No thread pool is asked for, so one polling thread serves the connections and a handler that
    // blocked would hold them all up. MHD_ALLOW_SUSPEND_RESUME is what lets slow work leave that
    // thread.
    m_daemon = MHD_start_daemon(
        MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME, 0, nullptr, nullptr,
        &Mhd::Access, this, MHD_OPTION_LISTEN_SOCKET, fd, MHD_OPTION_CONNECTION_MEMORY_LIMIT,
        static_cast<size_t>(m_opts.connectionMemory), MHD_OPTION_CONNECTION_LIMIT,
        static_cast<unsigned>(m_opts.maxConnections), MHD_OPTION_PER_IP_CONNECTION_LIMIT,
        static_cast<unsigned>(m_opts.perAddress), MHD_OPTION_CONNECTION_TIMEOUT,
        static_cast<unsigned>(m_opts.idleTimeoutSec), MHD_OPTION_NOTIFY_COMPLETED, &Mhd::Completed, this,
        MHD_OPTION_NOTIFY_CONNECTION, &Mhd::Connection, this, MHD_OPTION_END);
    if (m_daemon == nullptr) {
        close(fd);
        m_listenFd = -1;
        *pWhy = "cannot start the HTTP server on " + where;
        return false;
    }
    // A login may come in before these threads run; it waits in m_checks, which they look at
    // before they sleep.
    for (int i = 0; i < m_opts.checkThreads; ++i)
        m_checkThreads.emplace_back([this] { CheckLoop(); });
    m_watchThread = std::thread([this] { WatchLoop(); });
    return true;
}

void WebServer::Run()
{
    std::unique_lock<std::mutex> lock(m_runMutex);
    // The predicate covers a Stop that has finished before Run is called: the wait then returns at
    // once.
    m_runCond.wait(lock, [this] { return m_stopped; });
}

void WebServer::Stop()
{
    // The first call does the work. A later one, such as the destructor's, returns at once, even
    // if the first is still busy.
    if (m_stopping.exchange(true))
        return;
    // Card requests end within their time-outs and checks are short: every
    // suspended request is resumed before the daemon may stop.
    const auto until = Clock::now() + std::chrono::seconds(5);
    // The check threads and the card link must still be running here, as they are what resumes
    // these requests; that is why the link is stopped after the server.
    while (m_suspendedRequests.load() > 0 && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    {
        std::lock_guard<std::mutex> lock(m_hubMutex);
        // A resumed stream is read again, finds m_stopping set and ends itself.
        for (Stream* s : m_streams)
            if (s->suspended) {
                s->suspended = false;
                MHD_resume_connection(s->c);
            }
    }
    m_checkCond.notify_all();
    // CheckLoop leaves when its queue is empty, so logins already queued are still checked before
    // the join returns.
    for (std::thread& t : m_checkThreads)
        t.join();
    m_checkThreads.clear();
    // The watch resumes connections and shuts down their descriptors, so it has to end before the
    // daemon that owns them.
    if (m_watchThread.joinable())
        m_watchThread.join();
    if (m_daemon != nullptr)
        MHD_stop_daemon(m_daemon);
    m_daemon = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_runMutex);
        m_stopped = true;
    }
    m_runCond.notify_all();
}

// ------------------------------------------------------------ requests

bool WebServer::OnAccess(MHD_Connection* c, const char* url, const char* method, const char* upload,
                         size_t* uploadSize, void** ctx)
{
    auto* r = static_cast<Request*>(*ctx);
    // The library calls this function several times for one request: first with the head, then
    // with pieces of the body, then with a size of zero. Returning true without a response asks it
    // to go on.
    if (r == nullptr) {  // the head is complete
        r = new Request;
        *ctx = r;
        r->c = c;
        r->method = method;
        r->url = url;
        r->address = PeerAddress(c);
        if (RefuseBody(r))
            return Queue(r);
        return true;
    }
    // A resumed connection comes back here, with the answer filled in by the other thread.
    if (r->ready)
        return Queue(r);
    if (r->dispatched)
        return true;
    if (*uploadSize != 0) {  // within the Content-Length the head allowed
        // With a maxBody of 100, 90 bytes held and 30 arriving, 10 are appended. The inner min
        // keeps the unsigned subtraction from wrapping. Setting the size to 0 below reports the
        // whole piece as consumed.
        r->body.append(upload, std::min(*uploadSize, m_opts.maxBody - std::min(r->body.size(), m_opts.maxBody)));
        *uploadSize = 0;
        return true;
    }
    // Later calls for the same request stop at the test above, so a handler runs once.
    r->dispatched = true;
    const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    if (info != nullptr && info->socket_context != nullptr) {
        std::lock_guard<std::mutex> lock(m_connMutex);
        static_cast<Conn*>(info->socket_context)->requestIn = true;
    }
    Dispatch(r);
    if (r->ready && !r->suspended)
        return Queue(r);
    return true;
}

// A body is taken only with a Content-Length within bounds; anything else is
// answered at once, and the connection closed, rather than read or waited for.
bool WebServer::RefuseBody(Request* r)
{
    const std::string encoding = Header(r->c, MHD_HTTP_HEADER_TRANSFER_ENCODING);
    const std::string length = Header(r->c, MHD_HTTP_HEADER_CONTENT_LENGTH);
    const bool post = r->method == "POST";
    int status = 0;
    std::string why;
    if (!encoding.empty() && Lower(Trim(encoding)) != "chunked") {
        status = 501;
        why = "no transfer coding but chunked is understood";
    } else if (!encoding.empty() || (post && length.empty())) {
        // Chunked coding ends up here as well: its total is not known from the head, so it could
        // not be held against maxBody in advance.
        status = 411;
        why = "a body needs a Content-Length";
    } else if (!length.empty()) {
        char* end = nullptr;
        errno = 0;
        const unsigned long long n = strtoull(length.c_str(), &end, 10);
        // strtoull alone would accept a sign or leading blanks, so "+5" and "-1" are caught by the
        // digit test; errno catches a number too large for the type. A length equal to maxBody
        // still passes.
        if (length.find_first_not_of("0123456789") != std::string::npos || errno != 0 || *end != '\0') {
            status = 400;
            why = "a bad Content-Length";
        } else if (n > m_opts.maxBody) {
            status = 413;
            why = "the body is too large";
        }
    }
    // Tested last, so a malformed request keeps its own status during a stop. Turning new requests
    // away lets the count that Stop waits for run down.
    if (status == 0 && m_stopping) {
        status = 503;
        why = "stopping";
    }
    if (status == 0)
        return false;
    r->close = true;
    Refuse(r, status, why);
    return true;
}

bool WebServer::Queue(Request* r)
{
    r->ready = false;
    // The response needs its own copy, because r->answer goes with the request and the response
    // may outlive it.
    MHD_Response* res = MHD_create_response_from_buffer(r->answer.size(), const_cast<char*>(r->answer.data()),
                                                        MHD_RESPMEM_MUST_COPY);
    if (res == nullptr)
        return false;
    for (const auto& h : r->headers)
        MHD_add_response_header(res, h.first.c_str(), h.second.c_str());
    // Every answer: no framing by other sites (a take is a click), no
    // sniffing, nothing loaded from anywhere but here.
    MHD_add_response_header(res, "X-Frame-Options", "DENY");
    MHD_add_response_header(res, "X-Content-Type-Options", "nosniff");
    MHD_add_response_header(res, "Content-Security-Policy",
                            "default-src 'self'; frame-ancestors 'none'; form-action 'self'; base-uri 'none'");
    MHD_add_response_header(res, "Referrer-Policy", "no-referrer");
    if (r->close)
        MHD_add_response_header(res, MHD_HTTP_HEADER_CONNECTION, "close");
    const MHD_Result ok = MHD_queue_response(r->c, static_cast<unsigned>(r->status), res);
    // Gives up this function's reference; a queued response is kept by the daemon until it has
    // been sent.
    MHD_destroy_response(res);
    return ok == MHD_YES;
}

void WebServer::Dispatch(Request* r)
{
    // Built-in files come before the route table and need no session, or the login page could not
    // load.
    if (Static(r))
        return;
    for (const Route& route : kRoutes) {
        if (r->url != route.path)
            continue;
        // The path is matched first, so a known path with the wrong method gives 405 and an
        // unknown one 404.
        if (r->method != route.method) {
            Refuse(r, 405, "method not allowed");
            return;
        }
        if (route.session) {
            r->session = CookieValue(Header(r->c, MHD_HTTP_HEADER_COOKIE), Auth::CookieName());
            if (!m_auth.Lookup(r->session, &r->user, &r->token)) {
                Refuse(r, 401, "not logged in");
                return;
            }
            // The cookie alone is not enough for routes that change something: a browser attaches
            // it by itself, whereas this header has to be set by a script that knows the token.
            if (route.token && !SameSecret(Header(r->c, kTokenHeader), r->token)) {
                Refuse(r, 403, "missing or wrong request token");
                return;
            }
        }
        (this->*route.handler)(r);
        return;
    }
    Refuse(r, 404, "not found");
}

bool WebServer::Static(Request* r)
{
    if (r->method != "GET" && r->method != "HEAD")
        return false;
    // The path is compared with the names in the table and opens no file, so "/../x" simply
    // matches nothing.
    const std::string path = r->url == "/" ? "/index.html" : r->url == "/favicon.ico" ? "/favicon.svg" : r->url;
    for (size_t i = 0; i < kStaticFileCount; ++i) {
        const StaticFile& f = kStaticFiles[i];
        const bool hashed = f.hashedPath[0] != '\0' && path == f.hashedPath;
        if (!hashed && path != f.path)
            continue;
        r->headers.emplace_back("ETag", f.etag);
        // A hashed name never changes its content: browsers keep it for good.
        r->headers.emplace_back("Cache-Control", hashed ? "public, max-age=31536000, immutable" : "no-cache");
        // A plain comparison with one tag: a header that lists several does not match and gets the
        // full file with 200.
        if (Header(r->c, MHD_HTTP_HEADER_IF_NONE_MATCH) == f.etag) {
            r->status = 304;
        } else {
            r->status = 200;
            r->answer.assign(f.body, f.size);
            r->headers.emplace_back("Content-Type", f.type);
        }
        r->ready = true;
        return true;
    }
    return false;
}

// ------------------------------------------------------------ answers

void WebServer::Answer(Request* r, int status, const std::string& json)
{
    // Headers are added to those already there, so a handler puts Retry-After or Set-Cookie in
    // before it calls this.
    r->status = status;
    r->answer = json;
    r->headers.emplace_back("Content-Type", "application/json");
    r->headers.emplace_back("Cache-Control", "no-store");
    r->ready = true;
}

void WebServer::Refuse(Request* r, int status, const std::string& why)
{
    Answer(r, status, ErrorJson(why));
}

void WebServer::AnswerCard(Request* r, CardLink::Result result)
{
    if (result == CardLink::kDone) {
        Answer(r, 200, "{\"result\":\"done\"}");
        return;
    }
    // What is not named here, kNotReachable included, becomes 503.
    const int status = result == CardLink::kNoAnswer      ? 504
                       : result == CardLink::kRefused     ? 409
                       : result == CardLink::kBadRequest  ? 400
                                                          : 503;
    Refuse(r, status, cardlink::ResultText(result));
}

// Waits for the card or a check off the polling thread; Resume comes once.
void WebServer::Suspend(Request* r)
{
    r->suspended = true;
    // Stop waits for this count to reach zero, so each Suspend needs its Resume.
    ++m_suspendedRequests;
    MHD_suspend_connection(r->c);
}

void WebServer::Resume(Request* r)
{
    // Once the connection is resumed, the polling thread may answer and free r, so r is not
    // touched after that call. The count falls last, so that Stop does not move on before the
    // resume is made.
    r->suspended = false;
    MHD_resume_connection(r->c);
    --m_suspendedRequests;
}

// The card link answers on its own thread, which resumes the request.
void WebServer::AskCard(Request* r, const std::function<void(CardLink::Done)>& request)
{
    // Suspended before the request is handed over, because the answer may come from the other
    // thread at once. In the callback the answer is filled in before Resume for the same reason.
    Suspend(r);
    request([this, r](CardLink::Result res) {
        AnswerCard(r, res);
        Resume(r);
    });
}

std::string WebServer::CookieHeader(const std::string& value, bool clear) const
{
    std::string h = std::string(Auth::CookieName()) + "=" + value + "; Path=/; HttpOnly; SameSite=Strict";
    if (m_opts.secureCookie)
        h += "; Secure";
    // Max-Age=0 makes the browser drop the cookie. It does so for the same name and path, which
    // building both forms here ensures.
    if (clear)
        h += "; Max-Age=0";
    return h;
}

// The Origin (else the Host) names this panel: its listen address,
// localhost or a name it was given, so that no other site's page can log in
// through a visitor's browser.
bool WebServer::OwnOrigin(Request* r) const
{
    const std::string origin = Header(r->c, "Origin");
    const std::string host = HostPart(origin.empty() ? Header(r->c, MHD_HTTP_HEADER_HOST) : origin);
    // Needed for more than form: with an empty listenHost, an empty host would equal it below and
    // pass.
    if (host.empty())
        return false;
    if (host == "localhost" || host == Lower(m_opts.listenHost))
        return true;
    for (const std::string& h : m_opts.hosts)
        if (host == Lower(h))
            return true;
    return false;
}

// ------------------------------------------------------------ routes

void WebServer::Login(Request* r)
{
    const std::string type = Lower(Trim(Header(r->c, MHD_HTTP_HEADER_CONTENT_TYPE)));
    // Parameters such as "; charset=utf-8" are cut off before comparing. A plain HTML form cannot
    // send this type, and a script on another site must first ask by a preflight request.
    if (type.substr(0, type.find(';')) != "application/json") {
        Refuse(r, 415, "a login is sent as application/json");
        return;
    }
    if (!OwnOrigin(r)) {
        Refuse(r, 403, "a login comes from this panel's own page");
        return;
    }
    std::string why;
    if (!ParseLogin(r->body, &r->login, &why)) {
        Refuse(r, 400, why);
        return;
    }
    int wait = 0;
    // An admitted attempt is closed by m_auth.End in CheckLoop, whatever the outcome; one that is
    // turned away here never reaches the checker.
    const Auth::Admission a = m_auth.Begin(r->address, r->login.user, &wait);
    if (a != Auth::kCheck) {
        r->headers.emplace_back("Retry-After", std::to_string(wait));
        Refuse(r, 429, "too many failed logins; try again later");
        return;
    }
    Suspend(r);
    {
        std::lock_guard<std::mutex> lock(m_checkMutex);
        m_checks.push_back(r);
    }
    m_checkCond.notify_one();
}

void WebServer::CheckLoop()
{
    for (;;) {
        Request* r;
        {
            std::unique_lock<std::mutex> lock(m_checkMutex);
            // An entry in the queue wins over the stop flag, so the thread leaves only when
            // nothing is left to check.
            m_checkCond.wait(lock, [this] { return !m_checks.empty() || m_stopping; });
            if (m_checks.empty())
                return;
            r = m_checks.front();
            m_checks.pop_front();
        }
        const LoginRequest& l = r->login;
        const bool ok = m_checker(l.user, l.password);
        std::fill(r->login.password.begin(), r->login.password.end(), '\0');
        m_auth.End(r->address, l.user, ok);
        if (ok) {
            std::string session, token;
            // The account's stamp at login goes into the new session; WatchLoop passes the same
            // stamp function to Revalidate.
            m_auth.NewSession(l.user, m_stamp(l.user), &session, &token);
            r->headers.emplace_back("Set-Cookie", CookieHeader(session, false));
            Answer(r, 200, nlohmann::json{{"user", l.user}, {"token", token}}.dump());
        } else {
            printf("webpanel: login failed for \"%s\" from %s\n", Printable(l.user).c_str(), r->address.c_str());
            Refuse(r, 401, "login incorrect");
        }
        Resume(r);
    }
}

void WebServer::Info(Request* r)
{
    // The name comes from the command line and may hold bytes that are not UTF-8. dump would throw
    // on them by default; this handler puts a replacement character in their place.
    Answer(r, 200, nlohmann::json{{"name", m_opts.name}, {"card", m_cardAddress}}.dump(
                       -1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void WebServer::Session(Request* r)
{
    // A page that no longer holds the token can fetch it with the cookie alone and go on posting.
    Answer(r, 200, nlohmann::json{{"user", r->user}, {"token", r->token}}.dump());
}

void WebServer::Logout(Request* r)
{
    // Event streams still open for this session are not closed here; they end at their next read,
    // when StreamRead finds the session gone.
    m_auth.Logout(r->session);
    r->headers.emplace_back("Set-Cookie", CookieHeader("", true));
    Answer(r, 200, "{}");
}

void WebServer::Table(Request* r)
{
    Answer(r, 200, StateJson(m_link->Snapshot(), m_cardAddress));
}

void WebServer::Names(Request* r)
{
    Answer(r, 200, NamesJson(m_link->Snapshot()));
}

void WebServer::Take(Request* r)
{
    TakeRequest t;
    std::string why;
    if (!ParseTake(r->body, &t, &why)) {
        Refuse(r, 400, why);
        return;
    }
    // Checked ahead so that the refusal can name the destination. The index relies on ParseTake
    // letting through only 1 to kDests.
    if (m_link->Snapshot().lock[t.dest - 1] == 1) {
        Refuse(r, 409, "destination " + std::to_string(t.dest) + " is locked");
        return;
    }
    // The lambda refers to t on this stack, which holds because AskCard calls it before returning;
    // the completion callback keeps just this and r.
    AskCard(r, [&](CardLink::Done d) { m_link->Take(t.dest, t.source, t.levels, m_opts.takeTimeoutMs, std::move(d)); });
}

void WebServer::Salvo(Request* r)
{
    SalvoRequest v;
    std::string why;
    if (!ParseSalvo(r->body, &v, &why)) {
        Refuse(r, 400, why);
        return;
    }
    AskCard(r, [&](CardLink::Done d) { m_link->FireSalvo(v.salvo, m_opts.takeTimeoutMs, std::move(d)); });
}

void WebServer::Name(Request* r)
{
    NameRequest n;
    std::string why;
    if (!ParseName(r->body, &n, &why)) {
        Refuse(r, 400, why);
        return;
    }
    AskCard(r, [&](CardLink::Done d) {
        m_link->WriteName(n.kind, n.item, n.name, m_opts.takeTimeoutMs, std::move(d));
    });
}

// ------------------------------------------------------------ event streams

void WebServer::Events(Request* r)
{
    auto* s = new Stream;
    s->server = this;
    s->c = r->c;
    s->session = r->session;
    {
        std::lock_guard<std::mutex> lock(m_hubMutex);
        unsigned mine = 0;
        for (const Stream* o : m_streams)
            mine += o->session == r->session ? 1 : 0;
        // Counting and adding happen under one lock, so the limits hold for the list as it stands.
        if (mine >= m_opts.streamsPerSession || m_streams.size() >= m_opts.maxStreams) {
            delete s;
            r->headers.emplace_back("Retry-After", "5");
            Refuse(r, 429, "too many event streams");
            return;
        }
        s->cursor = m_firstEvent + m_events.size();
        m_streams.push_back(s);
    }
    MHD_Response* res = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 16 * 1024, &Mhd::StreamRead, s,
                                                          &Mhd::StreamFree);
    if (res == nullptr) {
        // Without a response the daemon has nothing to free, so the stream is taken off the list
        // and deleted by hand.
        Mhd::StreamFree(s);
        Refuse(r, 500, "no stream");
        return;
    }
    MHD_add_response_header(res, "Content-Type", "text/event-stream");
    MHD_add_response_header(res, "Cache-Control", "no-store");
    MHD_add_response_header(res, "X-Content-Type-Options", "nosniff");
    // The response is queued here and r->ready stays false, so OnAccess does not queue a second
    // one. After the reference is dropped below, the daemon decides when StreamFree runs.
    MHD_queue_response(r->c, 200, res);
    MHD_destroy_response(res);
}

// Runs on the polling thread: the stream opens with the whole state, then
// carries the changes in order; with nothing to write it is suspended until
// a change, a keep-alive or the end comes.
long WebServer::StreamRead(Stream* s, char* buf, size_t max)
{
    std::lock_guard<std::mutex> lock(m_hubMutex);
    // Looked at on each read, so a stream whose session has ended closes the next time it is
    // woken.
    if (m_stopping || !m_auth.Live(s->session))
        return MHD_CONTENT_READER_END_OF_STREAM;
    if (s->out.empty()) {
        // The head is taken before the snapshot. A change that is in the state but not yet
        // published may then be sent twice, but it is not lost.
        const uint64_t head = m_firstEvent + m_events.size();
        // With m_firstEvent at 904 and 4096 events held, the head is 5000. A cursor of 4998 gets
        // two events; one of 900 has missed four that were dropped, so it gets a whole snapshot.
        if (s->first || s->cursor < m_firstEvent) {
            s->out = "data: {\"type\":\"snapshot\",\"state\":" + StateJson(m_link->Snapshot(), m_cardAddress) + "}\n\n";
        } else {
            for (uint64_t i = s->cursor; i < head; ++i)
                s->out += "data: " + m_events[static_cast<size_t>(i - m_firstEvent)] + "\n\n";
        }
        s->first = false;
        s->cursor = head;
        // Real data shows a lost reader just as well, so the ping is written only when nothing
        // else is. Browsers ignore a line that starts with a colon.
        if (s->out.empty() && s->ping)
            s->out = ": idle\n\n";  // shows a stream whose reader has gone
        s->ping = false;
    }
    if (s->out.empty()) {
        // Flag and suspension change under m_hubMutex, so Publish cannot slip in between and leave
        // the stream asleep with an event waiting. Returning 0 without suspending would have the
        // daemon ask again and again.
        s->suspended = true;
        MHD_suspend_connection(s->c);
        return 0;
    }
    // With 20000 bytes waiting and room for 16384, the first call writes 16384 and the next 3616.
    // New events are collected after the rest has gone, so messages are not mixed.
    const size_t n = std::min(max, s->out.size());
    memcpy(buf, s->out.data(), n);
    s->out.erase(0, n);
    return static_cast<long>(n);
}

void WebServer::OnChange(const CardChange& c)
{
    Publish(ChangeJson(c, m_link->Snapshot(), m_cardAddress));
}

// On the card link's thread: the streams that wait are resumed, and the
// polling thread writes each at once.
void WebServer::Publish(const std::string& json)
{
    std::lock_guard<std::mutex> lock(m_hubMutex);
    m_events.push_back(json);
    if (m_events.size() > kKeptEvents) {
        // Dropping the oldest event and raising m_firstEvent go together; the numbers of the
        // events that remain stay the same.
        m_events.pop_front();
        ++m_firstEvent;
    }
    // The flag is cleared with the resume, so a second change before the stream runs does not
    // resume it twice.
    for (Stream* s : m_streams)
        if (s->suspended) {
            s->suspended = false;
            MHD_resume_connection(s->c);
        }
}

// Ends requests (head and body) that take too long to come in, keeps streams alive (a comment now
// and then shows one whose reader has gone), and ends the sessions of
// accounts whose entries changed.
void WebServer::WatchLoop()
{
    AccountWatch accounts;
    auto lastPing = Clock::now();
    while (!m_stopping) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const auto now = Clock::now();
        {
            const auto deadline = std::chrono::milliseconds(m_opts.requestDeadlineMs);
            std::lock_guard<std::mutex> lock(m_connMutex);
            for (Conn* c : m_conns)
                if (!c->requestIn && !c->cut && c->fd >= 0 && now - c->since > deadline) {
                    // The descriptor belongs to the daemon, so it is shut down and not closed: a
                    // number closed here could be reused while the daemon still works with it.
                    shutdown(c->fd, SHUT_RDWR);  // the daemon sees the end and closes it
                    c->cut = true;
                }
        }
        // After a change to the accounts every waiting stream is woken below. Those whose session
        // has ended close; the others find nothing to write and are suspended again.
        const bool accountsChanged = accounts.Changed();
        if (accountsChanged)
            m_auth.Revalidate(m_stamp);
        const bool ping = now - lastPing >= std::chrono::seconds(m_opts.pingSec);
        if (ping)
            lastPing = now;
        if (!ping && !accountsChanged)
            continue;
        std::lock_guard<std::mutex> lock(m_hubMutex);
        for (Stream* s : m_streams) {
            // A ping not yet written is kept when this round was started by an account change
            // alone.
            s->ping = s->ping || ping;
            if (s->suspended) {
                s->suspended = false;
                MHD_resume_connection(s->c);
            }
        }
    }
}

}  // namespace webpanel
