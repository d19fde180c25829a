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

std::string Login(httplib::Client& c, const std::string& password, int* pStatus, std::string* pCookie = nullptr,
                  std::string* pToken = nullptr)
{
    auto r = c.Post("/api/login", json{{"user", web_test::kUser}, {"password", password}}.dump(), "application/json");
    *pStatus = r ? r->status : -1;
    if (!r)
        return "";
    if (pCookie != nullptr) {
        const std::string set = r->get_header_value("Set-Cookie");
        *pCookie = set.substr(0, set.find(';'));
    }
    if (pToken != nullptr && r->status == 200)
        *pToken = json::parse(r->body)["token"].get<std::string>();
    return r->get_header_value("Set-Cookie");
}

class WebpanelServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(w.accountOk);
        ASSERT_TRUE(w.StartCard()) << w.card.Output();
        ASSERT_TRUE(w.web.Start(sc_test::BinPath("webpanel"), {"--root", w.root.Path()}));
        ASSERT_TRUE(w.web.WaitFor("webpanel: listening on http://127.0.0.1:8080/, card 127.0.0.1:3740", kWaitMs))
            << w.web.Output();
        c.set_connection_timeout(5, 0);
        c.set_read_timeout(5, 0);
    }
    void TearDown() override { EXPECT_TRUE(web_test::Clean(w.web.Output())) << w.web.Output(); }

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

    ASSERT_TRUE(sc_test::Eventually(
        [&] {
            auto t = c.Get("/api/table", With(cookie));
            return t && t->status == 200 && json::parse(t->body)["status"]["ready"].get<bool>();
        },
        kWaitMs));
    auto names = c.Get("/api/names", With(cookie));
    ASSERT_TRUE(names);
    EXPECT_EQ("CAM1", json::parse(names->body)["sources"][0]);

    auto watcher = std::unique_ptr<sc_test::TcpClient>(new sc_test::TcpClient);
    ASSERT_TRUE(watcher->ConnectWithin("127.0.0.1", 3737, kWaitMs));
    ASSERT_TRUE(watcher->Send(".#01\r"));
    ASSERT_TRUE(watcher->WaitFor(".A\r", kWaitMs));

    const std::string take = R"({"dest":1,"source":2,"levels":"V"})";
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
    auto r = c.Post("/api/name", With(cookie, token), R"({"kind":"source","number":7,"name":"X\r.SV001,003"})",
                    "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(400, r->status);
    EXPECT_TRUE(watcher->QuietFor(500)) << watcher->Received();

    r = c.Post("/api/take", With(cookie, token), take, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(200, r->status) << r->body;
    EXPECT_TRUE(watcher->WaitFor(".UV001,002\r", kWaitMs));

    // After logging out the session is gone.
    EXPECT_EQ(200, c.Post("/api/logout", With(cookie, token), "", "application/json")->status);
    EXPECT_EQ(401, c.Get("/api/table", With(cookie))->status);
}

TEST_F(WebpanelServer, FailedLoginsAreLimited)
{
    int status = 0;
    Login(c, "wrong", &status);
    EXPECT_EQ(401, status);
    for (int i = 1; i < 5; ++i)
        Login(c, "wrong", &status);
    // The limit holds even for the right password now.
    auto r = c.Post("/api/login", json{{"user", web_test::kUser}, {"password", web_test::kPassword}}.dump(),
                    "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(429, r->status);
    EXPECT_FALSE(r->get_header_value("Retry-After").empty());
    EXPECT_TRUE(r->get_header_value("Set-Cookie").empty());
}

TEST_F(WebpanelServer, EventStreamStartsWithTheTableAndCarriesUpdates)
{
    int status = 0;
    std::string cookie, token;
    Login(c, web_test::kPassword, &status, &cookie, &token);
    ASSERT_EQ(200, status);
    std::mutex m;
    std::string stream;
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        httplib::Client sc("127.0.0.1", 8080);
        sc.set_read_timeout(10, 0);
        sc.Get("/api/events", With(cookie), [&](const char* data, size_t n) {
            std::lock_guard<std::mutex> lock(m);
            stream.append(data, n);
            return !stop.load();
        });
    });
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
    ASSERT_TRUE(a.Send(".SVA009,033\r.BL009\r"));
    EXPECT_TRUE(has("data: {\"dest\":9,\"levels\":\"VA\",\"source\":33,\"type\":\"route\"}"));
    EXPECT_TRUE(has("data: {\"dest\":9,\"locked\":true,\"type\":\"lock\"}"));
    // A take on the locked destination is refused with the reason.
    auto r = c.Post("/api/take", With(cookie, token), R"({"dest":9,"source":2,"levels":"V"})", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(409, r->status);
    EXPECT_NE(std::string::npos, r->body.find("destination 9 is locked"));
    stop = true;
    a.Send(".BU009\r");  // one more event lets the reader see the stop
    reader.join();
}

}  // namespace
