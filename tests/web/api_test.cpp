// Requests are checked before anything reaches the Zelnor line; logins,
// sessions and the limit on failed logins.
#include <gtest/gtest.h>

#include "web/api.h"
#include "web/auth.h"

namespace {

using namespace webpanel;

// Feeds literal JSON bodies to the request parsers and drives Auth through logins and sessions on
// a clock moved by hand, so nothing here opens a socket or really waits. Auth works in pairs:
// Begin decides whether a password check may run, and End reports how an admitted one came out.
// Each Auth test keeps one object throughout, so the state one step leaves is what the next
// asserts on, and the steps can't be reordered.
TEST(WebpanelRequests, TakesOnlyInRange)
{
    // dest, source and levels are compared only where ok is true; the zeros in the refused rows
    // are filler.
    struct Case {
        const char* body;
        bool ok;
        int dest, source;
        // One bit per level: "V" alone gives 0x0001, and all sixteen letters, V and A to O, give
        // 0xFFFF.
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
    // Some refused rows would pass if the number were merely converted: 1.5 cuts to 1, and
    // 4294967297 is 2^32 + 1, which wraps to 1 in 32 bits.
    for (const Case& c : cases) {
        TakeRequest t;
        std::string why;
        EXPECT_EQ(c.ok, ParseTake(c.body, &t, &why)) << c.body;
        if (c.ok) {
            EXPECT_EQ(c.dest, t.dest);
            EXPECT_EQ(c.source, t.source);
            EXPECT_EQ(c.levels, t.levels);
        } else {
            // A refused body must also come with a reason.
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
    // 250 is the highest salvo taken; 0 and 251 lie just outside the range.
    EXPECT_FALSE(ParseSalvo(R"({"salvo":0})", &s, &why));
    EXPECT_FALSE(ParseSalvo(R"({"salvo":251})", &s, &why));

    NameRequest n;
    // The kind is reduced to a letter, and it sets the bound on number: levels stop at 16, while
    // destinations reach 64.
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

// A clock the test moves.
struct TestClock {
    // Starting well past the clock's epoch keeps a zero time point far in the past instead of
    // equal to now.
    Auth::Clock::time_point t = Auth::Clock::time_point() + std::chrono::hours(1000);
    void Pass(int sec) { t += std::chrono::seconds(sec); }
};

Auth::Options On(TestClock* clock)
{
    Auth::Options o;
    // The lambda keeps the pointer, so the clock must outlive the Auth built from these options;
    // the tests declare it first.
    o.now = [clock] { return clock->t; };
    return o;
}

// Each check counts as a failure before it runs, so a burst gets no more
// checks than the free failures; then a delay that doubles, after which the
// right password still logs in; keyed on address and user.
TEST(WebpanelAuth, FailuresCountBeforeTheCheckAndDelayRatherThanLock)
{
    TestClock clock;
    Auth::Options o = On(&clock);
    // Five checks stay open at once below; without this raise the limit per address would answer
    // kBusy at the third.
    o.checksPerAddress = 100;
    Auth auth(o);
    int wait = 0, admitted = 0;
    // No End is called in this loop, so the five admitted checks are still open when the other 42
    // attempts are refused.
    for (int i = 0; i < 47; ++i)
        admitted += auth.Begin("10.0.0.1", "eng", &wait) == Auth::kCheck ? 1 : 0;
    EXPECT_EQ(5, admitted);
    EXPECT_EQ(1, wait);
    for (int i = 0; i < 5; ++i)
        auth.End("10.0.0.1", "eng", false);
    // Another address, or another user at this one, is not held up.
    EXPECT_EQ(Auth::kCheck, auth.Begin("10.0.0.2", "eng", &wait));
    auth.End("10.0.0.2", "eng", true);
    EXPECT_EQ(Auth::kCheck, auth.Begin("10.0.0.1", "other", &wait));
    auth.End("10.0.0.1", "other", true);

    // The delay doubles with each further failure, up to its cap.
    const int delays[] = {1, 2, 4, 8, 16, 32, 60, 60};
    // Each round is refused at once with the full delay, refused again one second before it is
    // over, and admitted exactly at its end. The failure reported then sets the next delay; the
    // second 60 shows the cap.
    for (int d : delays) {
        EXPECT_EQ(Auth::kTooSoon, auth.Begin("10.0.0.1", "eng", &wait)) << d;
        EXPECT_EQ(d, wait);
        clock.Pass(d - 1);
        EXPECT_EQ(Auth::kTooSoon, auth.Begin("10.0.0.1", "eng", &wait)) << d;
        clock.Pass(1);
        ASSERT_EQ(Auth::kCheck, auth.Begin("10.0.0.1", "eng", &wait)) << d;
        auth.End("10.0.0.1", "eng", false);
    }
    // The right password after the delay; then no delay at all.
    clock.Pass(60);
    ASSERT_EQ(Auth::kCheck, auth.Begin("10.0.0.1", "eng", &wait));
    // A success clears the count, so the next Begin is admitted with the clock unmoved.
    auth.End("10.0.0.1", "eng", true);
    ASSERT_EQ(Auth::kCheck, auth.Begin("10.0.0.1", "eng", &wait));
    // The first failure of a new count; the four in the loop below make five, and the sixth
    // attempt is held up.
    auth.End("10.0.0.1", "eng", false);
    // Failures are forgotten after a quiet while.
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(Auth::kCheck, auth.Begin("10.0.0.1", "eng", &wait));
        auth.End("10.0.0.1", "eng", false);
    }
    EXPECT_EQ(Auth::kTooSoon, auth.Begin("10.0.0.1", "eng", &wait));
    clock.Pass(o.forgetSec + 1);
    EXPECT_EQ(Auth::kCheck, auth.Begin("10.0.0.1", "eng", &wait));
}

TEST(WebpanelAuth, FewChecksRunAtOncePerAddress)
{
    TestClock clock;
    Auth auth(On(&clock));
    int wait = 0;
    EXPECT_EQ(Auth::kCheck, auth.Begin("10.0.0.1", "a", &wait));
    EXPECT_EQ(Auth::kCheck, auth.Begin("10.0.0.1", "b", &wait));
    // Neither a nor b has ended, so the address has two checks open and a third user gets kBusy
    // without any failure.
    EXPECT_EQ(Auth::kBusy, auth.Begin("10.0.0.1", "c", &wait));
    EXPECT_EQ(Auth::kCheck, auth.Begin("10.0.0.2", "c", &wait));
    // Ending one check frees its place, which c then takes.
    auth.End("10.0.0.1", "a", true);
    EXPECT_EQ(Auth::kCheck, auth.Begin("10.0.0.1", "c", &wait));
}

TEST(WebpanelAuth, SessionsEndAtLogoutIdleLifetimeAndAccountChange)
{
    TestClock clock;
    Auth auth(On(&clock));
    std::string session, token, user, t;
    auth.NewSession("eng", 7, &session, &token);
    EXPECT_EQ(64u, session.size());
    EXPECT_EQ(64u, token.size());
    EXPECT_NE(session, token);
    ASSERT_TRUE(auth.Lookup(session, &user, &t));
    EXPECT_EQ("eng", user);
    EXPECT_EQ(token, t);
    EXPECT_FALSE(auth.Lookup("", &user, &t));
    // The whole id must match; a valid one with a character added finds nothing.
    EXPECT_FALSE(auth.Lookup(session + "0", &user, &t));
    auth.Logout(session);
    EXPECT_FALSE(auth.Lookup(session, &user, &t));

    // Used every hour, a session still ends after its lifetime.
    auth.NewSession("eng", 7, &session, &token);
    // The hourly lookups keep the idle time from running out, so the end at 12 hours and one
    // second comes from the lifetime alone.
    for (int h = 1; h < 12; ++h) {
        clock.Pass(3600);
        ASSERT_TRUE(auth.Lookup(session, &user, &t)) << h;
    }
    clock.Pass(3601);
    EXPECT_FALSE(auth.Lookup(session, &user, &t));
    // Unused, it ends after the idle time.
    auth.NewSession("eng", 7, &session, &token);
    // Eight hours and a second is less than the eleven hours a used session survived above, so
    // here it is the idle time that ends it.
    clock.Pass(8 * 3600 + 1);
    EXPECT_FALSE(auth.Live(session));

    // A changed account entry ends its user's sessions, and only theirs.
    std::string other, otherToken;
    auth.NewSession("eng", 7, &session, &token);
    auth.NewSession("op", 9, &other, &otherToken);
    // The callback gives the same numbers the sessions were created with, 7 and 9, so both stay.
    auth.Revalidate([](const std::string& u) { return u == "eng" ? 7u : 9u; });
    EXPECT_TRUE(auth.Live(session));
    // Now eng's number is 8 against the stored 7, which ends that session; op's is still 9.
    auth.Revalidate([](const std::string& u) { return u == "eng" ? 8u : 9u; });
    EXPECT_FALSE(auth.Live(session));
    EXPECT_TRUE(auth.Live(other));
}

TEST(WebpanelAuth, SecretsAndCookies)
{
    EXPECT_TRUE(SameSecret("abc", "abc"));
    EXPECT_FALSE(SameSecret("abc", "abd"));
    // Two empty secrets count as different, so an empty value never matches an empty one.
    EXPECT_FALSE(SameSecret("", ""));
    EXPECT_EQ("v1", CookieValue("a=1; webpanel_session=v1; b=2", "webpanel_session"));
    // The cookie's name must match from its start; ending in the wanted name is not enough.
    EXPECT_EQ("", CookieValue("xwebpanel_session=v1", "webpanel_session"));
    EXPECT_EQ("", CookieValue("", "webpanel_session"));
}

}  // namespace
