// webpanel under the attacks of someone on the card's network, the program
// itself beside switchctl: heads that never end or never stop growing,
// bodies without a usable length, connections and event streams held open,
// login bursts and logins from other sites' pages. Each time the panel's
// memory stays bounded and a client from another address is still served.
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "tests/web/raw_http.h"
#include "tests/web/web_card.h"

namespace {

using web_test::Exchange;
using web_test::JsonPost;
using web_test::kWaitMs;
using web_test::Reply;
using web_test::Request;

const std::string kLogin =
    std::string(R"({"user":")") + web_test::kUser + R"(","password":")" + web_test::kPassword + R"("})";

long RssKb(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, 6, "VmRSS:") == 0)
            return atol(line.c_str() + 6);
    return -1;
}

class WebpanelAttacks : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(w.accountOk);
        ASSERT_TRUE(w.StartCard()) << w.card.Output();
        sc_test::Child::Options o;
        // Freed memory goes back at once, so that the figure is the panel's
        // own and not the sanitizer's quarantine.
        o.env = {"ASAN_OPTIONS=detect_leaks=0:abort_on_error=0:quarantine_size_mb=0"};
        ASSERT_TRUE(w.web.Start(sc_test::BinPath("webpanel"),
                                {"--root", w.root.Path(), "--host", "panel.example", "--name", "Studio A"}, o));
        ASSERT_TRUE(w.web.WaitFor("webpanel: listening", kWaitMs)) << w.web.Output();
        ASSERT_TRUE(sc_test::Eventually(
            [&] {
                Reply r;
                return Exchange(Request("GET", "/api/info", ""), nullptr, 1000, &r) && r.status == 200;
            },
            kWaitMs));
    }
    void TearDown() override { EXPECT_TRUE(web_test::Clean(w.web.Output())) << w.web.Output(); }

    // Logs in from an address; the cookie and token of the new session.
    bool LogIn(const char* from, std::string* pCookie, std::string* pToken, int timeoutMs = kWaitMs)
    {
        Reply r;
        return Exchange(JsonPost("/api/login", kLogin), from, timeoutMs, &r) &&
               web_test::LoggedIn(r, pCookie, pToken);
    }

    // Login, table and take from a new address, each answered within a second.
    void ExpectServed(const char* from)
    {
        const auto t0 = std::chrono::steady_clock::now();
        std::string cookie, token;
        ASSERT_TRUE(LogIn(from, &cookie, &token, 1000)) << from;
        Reply r;
        ASSERT_TRUE(Exchange(Request("GET", "/api/table", "Cookie: " + cookie + "\r\n"), from, 1000, &r));
        EXPECT_EQ(200, r.status);
        ASSERT_TRUE(Exchange(JsonPost("/api/take", R"({"dest":7,"source":9,"levels":"V"})",
                                      "Cookie: " + cookie + "\r\nX-Webpanel-Token: " + token + "\r\n"),
                             from, 1000, &r));
        EXPECT_EQ(200, r.status) << r.body;
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
    }

    web_test::WebCard w;
};

// Headers without end: a head past the connection's memory is refused with
// 431 and closed, and a gigabyte of them leaves the memory where it was.
TEST_F(WebpanelAttacks, HeadFloodIsRefusedAndLeavesMemoryBounded)
{
    const std::string pad = "X-Pad: " + std::string(8000, 'a') + "\r\n";
    {
        sc_test::TcpClient c;
        ASSERT_TRUE(c.Connect("127.0.0.1", 8080, kWaitMs));
        std::string head = "GET /api/info HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n";
        for (int i = 0; i < 6; ++i)
            head += pad;
        c.Send(head);
        Reply r;
        ASSERT_TRUE(web_test::ReadReply(c, kWaitMs, &r)) << c.Received().substr(0, 200);
        EXPECT_EQ(431, r.status);
        EXPECT_TRUE(c.WaitClosed(kWaitMs));
    }
    std::string burst;
    for (int i = 0; i < 64; ++i)
        burst += pad;
    // Four connections at a time, each streaming headers until the panel
    // closes it, until total bytes have gone.
    std::atomic<long long> sent{0};
    auto flood = [&](long long total) {
        sent = 0;
        std::vector<std::thread> floods;
        for (int t = 0; t < 4; ++t)
            floods.emplace_back([&] {
                while (sent.load() < total) {
                    sc_test::TcpClient c;
                    if (!c.Connect("127.0.0.1", 8080, kWaitMs))
                        continue;
                    c.Send("GET / HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n");
                    while (sent.load() < total && c.Send(burst))
                        sent += static_cast<long long>(burst.size());
                }
            });
        for (std::thread& t : floods)
            t.join();
    };
    // The first connections at once bring the allocator to its working size.
    flood(64LL << 20);
    const long before = RssKb(w.web.Pid());
    ASSERT_GT(before, 0);
    flood(1LL << 30);
    const long after = RssKb(w.web.Pid());
    printf("webpanel's memory: %ld kB before, %ld kB after %lld MiB of headers\n", before, after, sent.load() >> 20);
    EXPECT_LE(after - before, 2048) << before << " kB before, " << after << " kB after";
    ExpectServed("127.0.0.2");
}

// Heads that trickle in and event streams held open from one address take
// what that address may have; a client from another address is served at
// once, and the slow heads are closed at their deadline.
TEST_F(WebpanelAttacks, SlowHeadsAndStreamsLeaveAnotherAddressServed)
{
    // A head and a body that each get a byte every half second: never idle,
    // never done.
    std::atomic<int> tricklesClosed{0};
    std::atomic<bool> stop{false};
    auto trickle = [&](const char* from, const std::string& start) {
        sc_test::TcpClient c;
        if (!c.Connect("127.0.0.1", 8080, kWaitMs, from))
            return;
        c.Send(start);
        const auto t0 = std::chrono::steady_clock::now();
        while (!stop && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(9)) {
            if (!c.Send("a") || c.WaitClosed(500)) {
                ++tricklesClosed;
                return;
            }
        }
    };
    std::thread slowHead(trickle, "127.0.0.4", "GET / HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nX-Slow: ");
    std::thread slowBody(trickle, "127.0.0.6",
                         "POST /api/take HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nContent-Length: 1000\r\n\r\n");

    // Event streams of logged-in pages, then heads that never end, all from
    // one address: it gets its share of connections and no more.
    std::vector<std::unique_ptr<sc_test::TcpClient>> slow, streams;
    int open = 0;
    for (int s = 0; s < 16; ++s) {
        std::string cookie, token;
        if (!LogIn(nullptr, &cookie, &token, 2000))
            continue;
        for (int i = 0; i < 4; ++i) {
            streams.emplace_back(new sc_test::TcpClient);
            if (streams.back()->Connect("127.0.0.1", 8080, kWaitMs) &&
                streams.back()->Send(Request("GET", "/api/events", "Cookie: " + cookie + "\r\n")) &&
                streams.back()->WaitFor("data: {", 1000))
                ++open;
        }
    }
    for (int i = 0; i < 200; ++i) {
        slow.emplace_back(new sc_test::TcpClient);
        if (slow.back()->Connect("127.0.0.1", 8080, kWaitMs))
            slow.back()->Send("GET / HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nX-Slow: a");
    }
    ExpectServed("127.0.0.2");

    // A session holds a few streams at most.
    std::string cookie, token;
    ASSERT_TRUE(LogIn("127.0.0.3", &cookie, &token));
    std::vector<std::unique_ptr<sc_test::TcpClient>> mine;
    for (int i = 0; i < 5; ++i) {
        mine.emplace_back(new sc_test::TcpClient);
        ASSERT_TRUE(mine.back()->Connect("127.0.0.1", 8080, kWaitMs, "127.0.0.3"));
        ASSERT_TRUE(mine.back()->Send(Request("GET", "/api/events", "Cookie: " + cookie + "\r\n")));
        ASSERT_TRUE(mine.back()->WaitFor(i < 4 ? "data: {\"type\":\"snapshot\"" : "HTTP/1.1 429", kWaitMs))
            << i << ": " << mine.back()->Received().substr(0, 300);
    }

    // The deadline ends every slow request, however busy it keeps.
    slowHead.join();
    slowBody.join();
    EXPECT_EQ(2, tricklesClosed.load());
    EXPECT_TRUE(slow.front()->WaitClosed(kWaitMs));
    for (auto& c : slow)
        EXPECT_TRUE(c->WaitClosed(1000));
    stop = true;
    EXPECT_GT(open, 0);
}

// A body is taken only with a Content-Length within bounds; anything else
// is answered at once, not waited for.
TEST_F(WebpanelAttacks, BodiesWithoutAUsableLengthAreRefusedAtOnce)
{
    const std::string head = "POST /api/take HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nContent-Type: application/json\r\n";
    struct Case {
        const char* what;
        std::string request;
        int status;
    } cases[] = {
        {"no Content-Length", head + "\r\n{\"dest\":1,", 411},
        {"a Content-Length of -1", head + "Content-Length: -1\r\n\r\n{", 400},
        {"a huge Content-Length", head + "Content-Length: 1000000000000\r\n\r\n{", 413},
        {"a body past the bound", head + "Content-Length: 16385\r\n\r\n{", 413},
        {"gzip, chunked", head + "Transfer-Encoding: gzip, chunked\r\n\r\n5\r\n{\"a\":\r\n", 501},
        {"chunked", head + "Transfer-Encoding: chunked\r\n\r\n5\r\n{\"a\":\r\n", 411},
    };
    for (const Case& c : cases) {
        Reply r;
        EXPECT_TRUE(Exchange(c.request, "127.0.0.5", 1000, &r)) << c.what;
        EXPECT_EQ(c.status, r.status) << c.what << ": " << r.head;
    }
}

// 47 logins at once get no more password checks than the free failures;
// the right password logs in after the delay.
TEST_F(WebpanelAttacks, LoginBurstGetsFewChecksAndTheRightPasswordStillWorks)
{
    const std::string wrong = JsonPost("/api/login", std::string(R"({"user":")") + web_test::kUser +
                                                         R"(","password":"guess"})");
    std::vector<std::unique_ptr<sc_test::TcpClient>> burst;
    for (int i = 0; i < 47; ++i) {
        burst.emplace_back(new sc_test::TcpClient);
        burst.back()->Connect("127.0.0.1", 8080, kWaitMs);
    }
    for (auto& c : burst)
        c->Send(wrong);
    int checked = 0, refused = 0;
    for (auto& c : burst) {
        Reply r;
        if (!web_test::ReadReply(*c, kWaitMs, &r))
            continue;  // refused at accept: the address holds its share of connections
        checked += r.status == 401 ? 1 : 0;
        refused += r.status == 429 ? 1 : 0;
    }
    EXPECT_LE(checked, 5);
    EXPECT_GE(checked, 1);
    EXPECT_GT(refused, 0);
    EXPECT_LE(w.web.Count("webpanel: login failed for \"engineer\" from 127.0.0.1"), 5u);
    burst.clear();

    // The right password: refused with a Retry-After while the delay runs,
    // then logged in.
    std::string cookie, token;
    Reply r;
    // (The burst's connections may take a moment to be counted closed.)
    ASSERT_TRUE(sc_test::Eventually([&] { return Exchange(JsonPost("/api/login", kLogin), nullptr, 1000, &r); },
                                    kWaitMs));
    if (r.status == 429) {
        EXPECT_GE(atoi(r.Header("Retry-After").c_str()), 1);
    }
    EXPECT_TRUE(sc_test::Eventually([&] { return LogIn(nullptr, &cookie, &token); }, 20000));
}

// A page of another site may make a visitor's browser post to the panel: a
// login that is not JSON or whose Origin or Host is not the panel's is
// refused before any check, so it can neither guess nor lock anyone out.
TEST_F(WebpanelAttacks, LoginsFromOtherSitesAreRefused)
{
    struct Case {
        const char* what;
        std::string request;
        int status;
    } cases[] = {
        {"text/plain", Request("POST", "/api/login", "Content-Type: text/plain\r\n", kLogin), 415},
        {"a form", Request("POST", "/api/login", "Content-Type: application/x-www-form-urlencoded\r\n", kLogin), 415},
        {"another site's origin", JsonPost("/api/login", kLogin, "Origin: http://evil.example\r\n"), 403},
        {"an origin that only begins like ours",
         JsonPost("/api/login", kLogin, "Origin: http://localhost.evil.example\r\n"), 403},
        {"another site's host",
         "POST /api/login HTTP/1.1\r\nHost: evil.example\r\nContent-Type: application/json\r\nContent-Length: " +
             std::to_string(kLogin.size()) + "\r\n\r\n" + kLogin,
         403},
        {"our origin", JsonPost("/api/login", kLogin, "Origin: http://127.0.0.1:8080\r\n"), 200},
        {"localhost", JsonPost("/api/login", kLogin, "Origin: http://localhost:8080\r\n"), 200},
        {"the name it was given", JsonPost("/api/login", kLogin, "Origin: https://panel.example\r\n"), 200},
    };
    for (int round = 0; round < 3; ++round)
        for (const Case& c : cases) {
            Reply r;
            ASSERT_TRUE(Exchange(c.request, nullptr, kWaitMs, &r)) << c.what;
            EXPECT_EQ(c.status, r.status) << c.what << ": " << r.body;
        }
    EXPECT_EQ(0u, w.web.Count("login failed"));
}

}  // namespace
