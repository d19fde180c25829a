// webpanel's HTTP side, the program itself beside switchctl: logins and
// their limit, sessions and tokens, checked requests, the event stream.
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/web/web_card.h"

namespace {

using nlohmann::json;
using web_test::kWaitMs;

// Returns the raw Set-Cookie header so that callers can check its attributes. With no reply at
// all, *pStatus is -1, the result is empty and the other outputs keep their old values, so check
// the status before using them.
std::string Login(httplib::Client& c, const std::string& password, int* pStatus, std::string* pCookie = nullptr,
                  std::string* pToken = nullptr)
{
    auto r = c.Post("/api/login", json{{"user", web_test::kUser}, {"password", password}}.dump(), "application/json");
    *pStatus = r ? r->status : -1;
    if (!r)
        return "";
    if (pCookie != nullptr) {
        // A Cookie header sends back just the name=value pair, so everything from the first ';' on
        // is cut off. Without a ';' find gives npos and the header is taken whole.
        const std::string set = r->get_header_value("Set-Cookie");
        *pCookie = set.substr(0, set.find(';'));
    }
    // Only a 200 body is parsed; after a refused login *pToken stays as it was.
    if (pToken != nullptr && r->status == 200)
        *pToken = json::parse(r->body)["token"].get<std::string>();
    return r->get_header_value("Set-Cookie");
}

// Each test gets a fresh card root and fresh processes, but the ports are fixed, so two of these
// tests cannot run at once in one network namespace.
class WebpanelServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(w.accountOk);
        ASSERT_TRUE(w.StartCard()) << w.card.Output();
        // Started directly, not through WebCard::StartWeb: with no --card or --listen given, the
        // line waited for next also checks the default addresses.
        ASSERT_TRUE(w.web.Start(sc_test::BinPath("webpanel"), {"--root", w.root.Path()}));
        ASSERT_TRUE(w.web.WaitFor("webpanel: listening on http://127.0.0.1:8080/, card 127.0.0.1:3740", kWaitMs))
            << w.web.Output();
        // With these limits a hung server gives a null result after 5 s instead of blocking the
        // test.
        c.set_connection_timeout(5, 0);
        c.set_read_timeout(5, 0);
    }
    // Runs even when the test body stopped at a failed ASSERT, so a fault report in webpanel's
    // output is still noticed.
    void TearDown() override { EXPECT_TRUE(web_test::Clean(w.web.Output())) << w.web.Output(); }

    // An empty token leaves the header out altogether, which is what the "no token" case needs.
    httplib::Headers With(const std::string& cookie, const std::string& token = "")
    {
        httplib::Headers h{{"Cookie", cookie}};
        if (!token.empty())
            h.emplace("X-Webpanel-Token", token);
        return h;
    }

    web_test::WebCard w;
    httplib::Client c{"127.0.0.1", 8080};
};

TEST_F(WebpanelServer, SessionAndTokenGuardEveryChange)
{
    int status = 0;
    std::string cookie, token;
    const std::string set = Login(c, web_test::kPassword, &status, &cookie, &token);
    ASSERT_EQ(200, status);
    EXPECT_NE(std::string::npos, set.find("HttpOnly"));
    EXPECT_NE(std::string::npos, set.find("SameSite=Strict"));

    auto page = c.Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(200, page->status);
    EXPECT_EQ("DENY", page->get_header_value("X-Frame-Options"));
    EXPECT_NE(std::string::npos, page->get_header_value("Content-Security-Policy").find("default-src 'self'"));
    EXPECT_EQ(401, c.Get("/api/table")->status);  // no session

    // A missing reply or another status just means "not yet"; the order of the && keeps
    // json::parse away from both.
    ASSERT_TRUE(sc_test::Eventually(
        [&] {
            auto t = c.Get("/api/table", With(cookie));
            return t && t->status == 200 && json::parse(t->body)["status"]["ready"].get<bool>();
        },
        kWaitMs));
    auto names = c.Get("/api/names", With(cookie));
    ASSERT_TRUE(names);
    EXPECT_EQ("CAM1", json::parse(names->body)["sources"][0]);

    // A second connection, on port 3737, sees what really reaches the card. The .#01 and .A
    // exchange proves that it works first; otherwise the silence expected below would prove
    // nothing.
    auto watcher = std::unique_ptr<sc_test::TcpClient>(new sc_test::TcpClient);
    ASSERT_TRUE(watcher->ConnectWithin("127.0.0.1", 3737, kWaitMs));
    ASSERT_TRUE(watcher->Send(".#01\r"));
    ASSERT_TRUE(watcher->WaitFor(".A\r", kWaitMs));

    // This body is valid: the first four cases send it unchanged, so only their credentials can
    // get them refused, and the same text succeeds further down.
    const std::string take = R"({"dest":1,"source":2,"levels":"V"})";
    // A missing or unknown session gives 401, a good session with a missing or wrong token 403,
    // and good credentials with a bad value 400. The wrong token keeps the right length: "abcd"
    // would become "bcd0".
    struct Case {
        const char* what;
        httplib::Headers headers;
        std::string body;
        int status;
    } refused[] = {
        {"no token", With(cookie), take, 403},
        {"wrong token", With(cookie, token.substr(1) + "0"), take, 403},
        {"bad session", With("webpanel_session=" + std::string(64, '0'), token), take, 401},
        {"no session", {{"X-Webpanel-Token", token}}, take, 401},
        {"CR in the levels", With(cookie, token), R"({"dest":1,"source":2,"levels":"V\r.SV001,003"})", 400},
        {"dest out of range", With(cookie, token), R"({"dest":65,"source":2,"levels":"V"})", 400},
    };
    for (const Case& k : refused) {
        auto r = c.Post("/api/take", k.headers, k.body, "application/json");
        ASSERT_TRUE(r) << k.what;
        EXPECT_EQ(k.status, r->status) << k.what << ": " << r->body;
    }
    // In the raw string \r is a JSON escape, so the server decodes a real carriage return. Passed
    // on as it is, it would end one card command and start another, .SV001,003.
    auto r = c.Post("/api/name", With(cookie, token), R"({"kind":"source","number":7,"name":"X\r.SV001,003"})",
                    "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(400, r->status);
    // One check covers all seven refused requests: an HTTP error alone would not show that nothing
    // was sent to the card.
    EXPECT_TRUE(watcher->QuietFor(500)) << watcher->Received();

    r = c.Post("/api/take", With(cookie, token), take, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(200, r->status) << r->body;
    // Destination 1 and source 2 come back as three-digit numbers.
    EXPECT_TRUE(watcher->WaitFor(".UV001,002\r", kWaitMs));

    // After logging out the session is gone.
    EXPECT_EQ(200, c.Post("/api/logout", With(cookie, token), "", "application/json")->status);
    // The client still sends the old cookie, so the 401 shows that the session ended on the
    // server, not just in the browser.
    EXPECT_EQ(401, c.Get("/api/table", With(cookie))->status);
}

TEST_F(WebpanelServer, FailedLoginsAreLimited)
{
    int status = 0;
    // This failure and the four in the loop (i = 1 to 4) make five. Only the first one's status is
    // checked.
    Login(c, "wrong", &status);
    EXPECT_EQ(401, status);
    for (int i = 1; i < 5; ++i)
        Login(c, "wrong", &status);
    // Right after them even the right password waits out a delay...
    auto r = c.Post("/api/login", json{{"user", web_test::kUser}, {"password", web_test::kPassword}}.dump(),
                    "application/json");
    // Posted without the Login helper, which would hide the Retry-After header.
    ASSERT_TRUE(r);
    EXPECT_EQ(429, r->status);
    EXPECT_EQ("1", r->get_header_value("Retry-After"));
    // A refusal must not hand out a session along with the 429.
    EXPECT_TRUE(r->get_header_value("Set-Cookie").empty());
    // ...and then logs in: a delay, not a lock.
    EXPECT_TRUE(sc_test::Eventually(
        [&] {
            // Tries refused during the delay are repeated until one gets 200, so they must not
            // keep extending the delay past the 5 s allowed.
            Login(c, web_test::kPassword, &status);
            return status == 200;
        },
        5000));
}

// A new password ends the user's sessions (as cardpasswd leaves the
// account database), and so their event streams.
TEST_F(WebpanelServer, PasswordChangeEndsTheSessions)
{
    int status = 0;
    std::string cookie, token;
    Login(c, web_test::kPassword, &status, &cookie, &token);
    ASSERT_EQ(200, status);
    EXPECT_EQ(200, c.Get("/api/table", With(cookie))->status);
    std::atomic<bool> ended{false};
    // The stream's Get blocks until the stream ends, so it has its own thread and client, leaving
    // c free for the requests below.
    std::thread reader([&] {
        httplib::Client sc("127.0.0.1", 8080);
        // A read timeout would also make Get return and set ended, hence 20 s here against the 10
        // s wait for it.
        sc.set_read_timeout(20, 0);
        // Returning true keeps the stream open from this side.
        sc.Get("/api/events", With(cookie), [&](const char*, size_t) { return true; });
        ended = true;
    });
    std::string out;
    int code = -1;
    // The password comes through standard input, which is no terminal, so cardpasswd reads it
    // once. It changes only files under the root; webpanel has to notice that by itself, hence the
    // repeated tries below.
    ASSERT_TRUE(sc_test::RunProgram(sc_test::BinPath("cardpasswd"), {w.root.Path(), web_test::kUser}, "Other-4712\n",
                                    kWaitMs, &out, &code));
    ASSERT_EQ(0, code) << out;
    EXPECT_TRUE(sc_test::Eventually([&] { return c.Get("/api/table", With(cookie))->status == 401; }, kWaitMs));
    EXPECT_TRUE(sc_test::Eventually([&] { return ended.load(); }, kWaitMs));
    reader.join();
    Login(c, web_test::kPassword, &status);
    EXPECT_EQ(401, status);
    // The single failure just before must not delay this login, unlike the five in
    // FailedLoginsAreLimited.
    Login(c, "Other-4712", &status);
    EXPECT_EQ(200, status);
}

// The page's files: the page and plain names revalidate by ETag, hashed
// names are kept for good; the card's name and address without a login.
TEST_F(WebpanelServer, PageFilesAreCachedAndTheCardIsNamed)
{
    auto page = c.Get("/");
    ASSERT_TRUE(page);
    ASSERT_EQ(200, page->status);
    EXPECT_EQ("no-cache", page->get_header_value("Cache-Control"));
    const std::string etag = page->get_header_value("ETag");
    ASSERT_FALSE(etag.empty());
    // Sending the ETag back asks whether the copy is still current; 304 with no body means that it
    // is.
    auto again = c.Get("/", httplib::Headers{{"If-None-Match", etag}});
    ASSERT_TRUE(again);
    EXPECT_EQ(304, again->status);
    EXPECT_TRUE(again->body.empty());
    for (const char* plain : {"/app.js", "/style.css", "/favicon.svg"}) {
        const std::string name(plain + 1);
        const size_t dot = name.rfind('.');
        // For "/app.js" the name is "app.js", dot is 3, the stem "/app." and the extension ".js".
        const std::string stem = "/" + name.substr(0, dot) + ".", ext = name.substr(dot);
        const size_t at = page->body.find(stem);
        ASSERT_NE(std::string::npos, at) << plain;
        // Cuts the link out of the page, from the stem to the end of the next extension.
        const std::string hashed = page->body.substr(at, page->body.find(ext, at) + ext.size() - at);
        // The hash has 16 characters, so the app.js link is 5 + 16 + 3 = 24 long.
        EXPECT_EQ(stem.size() + 16 + ext.size(), hashed.size()) << hashed;
        auto f = c.Get(hashed.c_str());
        ASSERT_TRUE(f) << hashed;
        EXPECT_EQ(200, f->status) << hashed;
        EXPECT_NE(std::string::npos, f->get_header_value("Cache-Control").find("immutable")) << hashed;
        // The hashed and the plain name must serve the same bytes.
        EXPECT_EQ(f->body, c.Get(plain)->body) << plain;
    }
    auto icon = c.Get("/favicon.ico");
    ASSERT_TRUE(icon);
    EXPECT_EQ(200, icon->status);
    auto info = c.Get("/api/info");
    ASSERT_TRUE(info);
    EXPECT_EQ("127.0.0.1:3740", json::parse(info->body)["card"]);
}

// The command line: usage on --help, a usage line and 2 for a wrong one, no
// start without a card root (a web login names its account database), and
// the Secure cookie behind a TLS proxy.
TEST(WebpanelProgram, CommandLineAndTheCardRoot)
{
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int code;
        const char* says;
    } cases[] = {
        {"help", {"--help"}, 0, "usage: webpanel --root DIR"},
        {"an unknown option", {"--root", "/tmp", "--bogus"}, 2, "usage: webpanel --root DIR"},
        {"a bad --listen", {"--root", "/tmp", "--listen", "nowhere"}, 2, "--listen wants ADDR:PORT"},
        {"no card root", {"--listen", "127.0.0.1:0"}, 2, "no card root"},
    };
    for (const Case& k : cases) {
        std::string out;
        int code = -1;
        // CARD_ROOT is passed empty so that a value in the tester's own environment cannot stand
        // in for the missing --root.
        ASSERT_TRUE(sc_test::RunProgram(sc_test::BinPath("webpanel"), k.args, "", kWaitMs, &out, &code,
                                        {"CARD_ROOT="}))
            << k.what;
        EXPECT_EQ(k.code, code) << k.what << ": " << out;
        EXPECT_NE(std::string::npos, out.find(k.says)) << k.what << ": " << out;
    }

    // StartCard is not called: the login needs only the account database under the root, not a
    // running card.
    web_test::WebCard w;
    ASSERT_TRUE(w.accountOk);
    ASSERT_TRUE(w.web.Start(sc_test::BinPath("webpanel"), {"--root", w.root.Path(), "--secure-cookie"}));
    ASSERT_TRUE(w.web.WaitFor("webpanel: listening", kWaitMs)) << w.web.Output();
    httplib::Client c("127.0.0.1", 8080);
    int status = 0;
    const std::string set = Login(c, web_test::kPassword, &status);
    EXPECT_EQ(200, status);
    EXPECT_NE(std::string::npos, set.find("; Secure")) << set;
}

TEST_F(WebpanelServer, EventStreamStartsWithTheTableAndCarriesUpdates)
{
    int status = 0;
    std::string cookie, token;
    Login(c, web_test::kPassword, &status, &cookie, &token);
    ASSERT_EQ(200, status);
    // Guards stream, which the reader thread appends to while the test searches it.
    std::mutex m;
    std::string stream;
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        httplib::Client sc("127.0.0.1", 8080);
        sc.set_read_timeout(10, 0);
        // Returning false makes httplib end the Get, but stop is looked at only when data arrives.
        sc.Get("/api/events", With(cookie), [&](const char* data, size_t n) {
            std::lock_guard<std::mutex> lock(m);
            stream.append(data, n);
            return !stop.load();
        });
    });
    // Searches everything received so far, so a text split over two chunks, or one that came
    // before the call, is found too.
    auto has = [&](const std::string& text) {
        return sc_test::Eventually(
            [&] {
                std::lock_guard<std::mutex> lock(m);
                return stream.find(text) != std::string::npos;
            },
            kWaitMs);
    };
    EXPECT_TRUE(has("data: {\"type\":\"snapshot\""));
    EXPECT_TRUE(has("\"ready\":true"));
    sc_test::TcpClient a;
    ASSERT_TRUE(a.ConnectWithin("127.0.0.1", 2500, kWaitMs));
    // Two commands in one send: source 33 to destination 9 on levels V and A, then the lock. The
    // events are compared as text, so their alphabetical key order matters.
    ASSERT_TRUE(a.Send(".SVA009,033\r.BL009\r"));
    EXPECT_TRUE(has("data: {\"dest\":9,\"levels\":\"VA\",\"source\":33,\"type\":\"route\"}"));
    EXPECT_TRUE(has("data: {\"dest\":9,\"locked\":true,\"type\":\"lock\"}"));
    // A take on the locked destination is refused with the reason.
    auto r = c.Post("/api/take", With(cookie, token), R"({"dest":9,"source":2,"levels":"V"})", "application/json");
    ASSERT_TRUE(r);
    // Session, token and body are all valid here, so the lock is what causes the 409.
    EXPECT_EQ(409, r->status);
    EXPECT_NE(std::string::npos, r->body.find("destination 9 is locked"));
    // Must be set before the send below: if the event came first, the reader would go back to
    // waiting and join would hang until more data or the 10 s timeout.
    stop = true;
    a.Send(".BU009\r");  // one more event lets the reader see the stop
    reader.join();
}

}  // namespace
