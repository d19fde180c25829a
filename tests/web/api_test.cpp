// Requests are checked before anything reaches the Zelnor line; logins,
// sessions and the limit on failed logins.
#include <gtest/gtest.h>

#include "web/api.h"
#include "web/auth.h"

namespace {

using namespace webpanel;

TEST(WebpanelRequests, TakesOnlyInRange)
{
    struct Case {
        const char* body;
        bool ok;
        int dest, source;
        uint16_t levels;
    } cases[] = {
        {R"({"dest":1,"source":64,"levels":"V"})", true, 1, 64, 0x0001},
        {R"({"dest":64,"source":1,"levels":"VABCDEFGHIJKLMNO"})", true, 64, 1, 0xFFFF},
        {R"({"dest":0,"source":1,"levels":"V"})", false, 0, 0, 0},
        {R"({"dest":65,"source":1,"levels":"V"})", false, 0, 0, 0},
        {R"({"dest":1,"source":0,"levels":"V"})", false, 0, 0, 0},
        {R"({"dest":1,"source":65,"levels":"V"})", false, 0, 0, 0},
        {R"({"dest":1.5,"source":1,"levels":"V"})", false, 0, 0, 0},
        {R"({"dest":"1","source":1,"levels":"V"})", false, 0, 0, 0},
        {R"({"dest":true,"source":1,"levels":"V"})", false, 0, 0, 0},
        {R"({"dest":4294967297,"source":1,"levels":"V"})", false, 0, 0, 0},
        {R"({"dest":1,"source":1,"levels":"V\r.SV001,002"})", false, 0, 0, 0},
        {R"({"dest":1,"source":1,"levels":""})", false, 0, 0, 0},
        {R"({"dest":1,"source":1,"levels":"Z"})", false, 0, 0, 0},
        {R"({"dest":1,"source":1})", false, 0, 0, 0},
        {R"([1,2,3])", false, 0, 0, 0},
        {R"({"dest":1,)", false, 0, 0, 0},
        {"", false, 0, 0, 0},
    };
    for (const Case& c : cases) {
        TakeRequest t;
        std::string why;
        EXPECT_EQ(c.ok, ParseTake(c.body, &t, &why)) << c.body;
        if (c.ok) {
            EXPECT_EQ(c.dest, t.dest);
            EXPECT_EQ(c.source, t.source);
            EXPECT_EQ(c.levels, t.levels);
        } else {
            EXPECT_FALSE(why.empty()) << c.body;
        }
    }
}

TEST(WebpanelRequests, SalvosNamesAndLogins)
{
    SalvoRequest s;
    std::string why;
    EXPECT_TRUE(ParseSalvo(R"({"salvo":250})", &s, &why));
    EXPECT_EQ(250, s.salvo);
    EXPECT_FALSE(ParseSalvo(R"({"salvo":0})", &s, &why));
    EXPECT_FALSE(ParseSalvo(R"({"salvo":251})", &s, &why));

    NameRequest n;
    EXPECT_TRUE(ParseName(R"({"kind":"level","number":16,"name":"TC"})", &n, &why));
    EXPECT_EQ('L', n.kind);
    EXPECT_EQ(16, n.item);
    EXPECT_TRUE(ParseName(R"({"kind":"dest","number":64,"name":"0123456789"})", &n, &why));
    const char* badNames[] = {
        R"({"kind":"level","number":17,"name":"X"})",
        R"({"kind":"source","number":7,"name":"X\r.SV001,002"})",
        R"({"kind":"source","number":7,"name":"X\n"})",
        R"({"kind":"source","number":7,"name":"01234567890"})",
        R"({"kind":"source","number":7,"name":""})",
        R"({"kind":"source","number":7,"name":"caf\u00e9"})",
        R"({"kind":"panel","number":7,"name":"X"})",
    };
    for (const char* b : badNames)
        EXPECT_FALSE(ParseName(b, &n, &why)) << b;

    LoginRequest l;
    EXPECT_TRUE(ParseLogin(R"({"user":"engineer","password":"x y"})", &l, &why));
    EXPECT_FALSE(ParseLogin(R"({"user":"","password":"x"})", &l, &why));
    EXPECT_FALSE(ParseLogin(R"({"user":"a:b","password":"x"})", &l, &why));
    EXPECT_FALSE(ParseLogin(R"({"user":"engineer"})", &l, &why));
}

TEST(WebpanelAuth, SessionsTokensAndTheLimitOnFailedLogins)
{
    Auth::Options o;
    o.failuresAllowed = 3;
    int checks = 0;
    Auth auth(o, [&](const std::string& u, const std::string& p) {
        ++checks;
        return u == "eng" && p == "right";
    });
    std::string session, token, user, t;
    ASSERT_EQ(Auth::kLoggedIn, auth.Login("10.0.0.1", "eng", "right", &session, &token));
    EXPECT_EQ(64u, session.size());
    EXPECT_EQ(64u, token.size());
    EXPECT_NE(session, token);
    ASSERT_TRUE(auth.Lookup(session, &user, &t));
    EXPECT_EQ("eng", user);
    EXPECT_EQ(token, t);
    EXPECT_FALSE(auth.Lookup("", &user, &t));
    EXPECT_FALSE(auth.Lookup(session + "0", &user, &t));

    // Three failures from one address: that address is refused without a
    // check, even with the right password; another address is not.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(Auth::kWrong, auth.Login("10.0.0.2", "eng", "wrong", &session, &token));
    const int before = checks;
    EXPECT_EQ(Auth::kTooMany, auth.Login("10.0.0.2", "eng", "right", &session, &token));
    EXPECT_EQ(before, checks);
    EXPECT_GT(auth.RetryAfter("10.0.0.2"), 0);
    EXPECT_EQ(Auth::kLoggedIn, auth.Login("10.0.0.3", "eng", "right", &session, &token));

    auth.Logout(session);
    EXPECT_FALSE(auth.Lookup(session, &user, &t));

    EXPECT_TRUE(SameSecret("abc", "abc"));
    EXPECT_FALSE(SameSecret("abc", "abd"));
    EXPECT_FALSE(SameSecret("", ""));
    EXPECT_EQ("v1", CookieValue("a=1; webpanel_session=v1; b=2", "webpanel_session"));
    EXPECT_EQ("", CookieValue("xwebpanel_session=v1", "webpanel_session"));
    EXPECT_EQ("", CookieValue("", "webpanel_session"));
}

}  // namespace
