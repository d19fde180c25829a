// The telnet login dialogue over an in-memory port, against a real account
// database in a temporary card root.
#include <gtest/gtest.h>

#include "menus/login_delays.h"
#include "platform_linux/card_root.h"
#include "platform_linux/platform_services.h"
#include "tests/menus/account.h"
#include "tests/menus/menu_fixture.h"

namespace {

using menus_test::MenuFixture;

const char kUser[] = "engineer";
const char kPassword[] = "Tr1cky-Pass";

// On the test clock, so that the waits after failed logins and the
// time-outs pass when a test says so.
class Login : public ::testing::Test, public MenuFixture {
protected:
    void SetUp() override
    {
        menus_test::WriteAccount(root, kUser, kPassword);
        CardRootSet(root.Path().c_str());
        CPlatformServices::UseTestClock();
        menu_login_delays_clear();
        menu_set_minute_ms(MENU_MINUTE_MS);
        menu_new_session(1);
        menu_set_peer(1, kPeer);
    }
    void TearDown() override
    {
        menu_login_delays_clear();
        CPlatformServices::UseSystemClock();
        CardRootSet(nullptr);
    }

    // Feeds one line and runs the dialogue until it handles it, letting the
    // wait after an earlier failure pass first.
    int Line(const std::string& text)
    {
        CPlatformServices::AdvanceTestClock(menu_login_wait_ms(1));
        return LineNow(text);
    }
    // The same without moving the clock.
    int LineNow(const std::string& text)
    {
        tel.Feed(text + "\r");
        return Run();
    }
    int Run()
    {
        for (int i = 0; i < 10; ++i) {
            int r = menu_authenticate(1);
            if (r != 0)
                return r;
        }
        return 0;
    }
    // A new visitor from address.
    void NewVisitor(uint32_t address)
    {
        menu_new_session(1);
        menu_set_peer(1, address);
        tel.TakeSent();
    }

    static const uint32_t kPeer = 0x0A010203;  // 10.1.2.3
    sc_test::CardRoot root;
};

TEST_F(Login, NameIsEchoedPasswordIsNotAndTheRightOneLogsIn)
{
    EXPECT_EQ(1, Line(kUser));
    EXPECT_EQ(std::string(kUser) + "\r\nPassword: ", tel.TakeSent());
    EXPECT_EQ(1, menuLoginState);
    EXPECT_FALSE(menuAuthenticate);
    menu[1].title_displayed = true;
    EXPECT_EQ(1, Line(kPassword));
    EXPECT_EQ("\r\n", tel.TakeSent());
    EXPECT_TRUE(menuAuthenticate);
    EXPECT_EQ(0, menuLoginState);
    EXPECT_FALSE(menu[1].title_displayed);  // the main menu comes next
    EXPECT_EQ(0, menu_login_failures());
}

TEST_F(Login, WrongAnswersNeverLogIn)
{
    struct {
        std::string user, password;
    } const cases[] = {
        {kUser, "wrong"},
        {kUser, ""},
        {kUser, std::string(kPassword) + "x"},
        {kUser, std::string(kPassword, sizeof kPassword - 2)},
        {"Engineer", kPassword},
        {"root", ""},
        {"", kPassword},
        {"nobody", kPassword},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user + " / " + c.password);
        NewVisitor(kPeer);
        ASSERT_EQ(1, Line(c.user));
        EXPECT_EQ(1, Line(c.password));
        EXPECT_FALSE(menuAuthenticate);
        std::string out = tel.TakeSent();
        EXPECT_NE(std::string::npos, out.find("Login incorrect\r\n")) << out;
        // The next prompt once the wait is over.
        CPlatformServices::AdvanceTestClock(menu_login_wait_ms(1));
        EXPECT_EQ(0, Run());
        EXPECT_EQ("login: ", tel.TakeSent());
    }
}

TEST_F(Login, TwoFailuresThenSuccessAndThreeFailuresGiveUp)
{
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(1, Line(kUser));
        ASSERT_EQ(1, Line("bad"));
    }
    EXPECT_EQ(2, menu_login_failures());
    ASSERT_EQ(1, Line(kUser));
    ASSERT_EQ(1, Line(kPassword));
    EXPECT_TRUE(menuAuthenticate);
    EXPECT_EQ(0, menu_login_failures());

    NewVisitor(kPeer);
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(1, Line(kUser));
        ASSERT_EQ(1, Line("bad"));
    }
    ASSERT_EQ(1, Line(kUser));
    EXPECT_EQ(-1, Line("bad"));
    EXPECT_FALSE(menuAuthenticate);
    EXPECT_EQ(0, menu_login_failures());
    // The third failure asks for nothing more: the caller closes.
    std::string out = tel.TakeSent();
    const std::string tail = std::string(kUser) + "\r\nPassword: \r\nLogin incorrect\r\n";
    ASSERT_GE(out.size(), tail.size());
    EXPECT_EQ(tail, out.substr(out.size() - tail.size()));
}

TEST_F(Login, NewSessionForgetsNameFailuresAndHalfTypedLine)
{
    ASSERT_EQ(1, Line(kUser));
    ASSERT_EQ(1, Line("bad"));
    ASSERT_EQ(1, Line(kUser));
    ASSERT_EQ(1, Line("bad"));
    ASSERT_EQ(1, Line(kUser));  // a password is now expected under that name
    tel.Feed("Tr1ck");          // and half typed
    EXPECT_EQ(0, menu_authenticate(1));

    NewVisitor(kPeer);
    EXPECT_EQ(0, menu_login_failures());
    EXPECT_EQ(0, menuLoginState);
    // The visitor's first line is a login name, not a password for the
    // previous name, and nothing of the old half line is in it.
    EXPECT_EQ(1, Line("y-Pass"));
    EXPECT_EQ("y-Pass\r\nPassword: ", tel.TakeSent());
    EXPECT_FALSE(menuAuthenticate);
    // Two failures of the new visitor do not end the connection.
    EXPECT_EQ(1, Line(kPassword));
    ASSERT_EQ(1, Line(kUser));
    EXPECT_EQ(1, Line("bad"));
}

TEST_F(Login, ThePasswordNeverAppearsInOutput)
{
    std::string all;
    for (int i = 0; i < 3; ++i) {
        Line(kUser);
        Line(i < 2 ? "Wr0ngSecret" : kPassword);
        all += tel.TakeSent();
    }
    EXPECT_TRUE(menuAuthenticate);
    EXPECT_EQ(std::string::npos, all.find("Wr0ng"));
    EXPECT_EQ(std::string::npos, all.find("Tr1"));
    EXPECT_EQ(std::string::npos, all.find("Pass\r"));
    // Nor does anything remain of it in the line buffer.
    EXPECT_EQ(0, menu[1].ucBufCount);
    EXPECT_EQ(std::string(sizeof menu[1].achBuf, '\0'), std::string(menu[1].achBuf, sizeof menu[1].achBuf));
}

TEST_F(Login, MissingAccountDatabaseLetsNobodyIn)
{
    sc_test::CardRoot empty;
    CardRootSet(empty.Path().c_str());
    ASSERT_EQ(1, Line(kUser));
    EXPECT_EQ(1, Line(kPassword));
    EXPECT_FALSE(menuAuthenticate);
}

// Each failure in a row from one address doubles the wait before its next
// check, across connections (three failures close one), up to 30 s; every
// failure is a log line with the address.
TEST_F(Login, FailuresInARowFromOneAddressWaitLongerEachTime)
{
    const uint32_t expected[] = {1000, 2000, 4000, 8000, 16000, 30000, 30000};
    testing::internal::CaptureStdout();
    for (size_t n = 0; n < sizeof expected / sizeof expected[0]; ++n) {
        if (n > 0 && n % 3 == 0)
            NewVisitor(kPeer);  // the next connection from the same address
        ASSERT_EQ(1, Line(kUser));
        EXPECT_EQ(n % 3 == 2 ? -1 : 1, Line("bad"));
        EXPECT_EQ(expected[n], menu_login_wait_ms(1)) << n + 1 << " failures";
    }
    const std::string log = testing::internal::GetCapturedStdout();
    for (size_t n = 0; n < sizeof expected / sizeof expected[0]; ++n) {
        const std::string line = "Console: failed login from 10.1.2.3 (" + std::to_string(n + 1) +
                                 " in a row); its next check in " + std::to_string(expected[n] / 1000) + " s\n";
        EXPECT_NE(std::string::npos, log.find(line)) << line << log;
    }
}

TEST_F(Login, NothingIsTakenDuringTheWaitAndTheRightPasswordWorksAfterIt)
{
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(1, Line(kUser));
        ASSERT_EQ(1, Line("bad"));
    }
    ASSERT_EQ(2000u, menu_login_wait_ms(1));
    tel.TakeSent();
    const std::string typed = std::string(kUser) + "\r" + kPassword + "\r";
    tel.Feed(typed);
    CPlatformServices::AdvanceTestClock(1999);
    EXPECT_EQ(0, Run());
    EXPECT_EQ("", tel.TakeSent());
    EXPECT_EQ(typed.size(), tel.Unread());

    CPlatformServices::AdvanceTestClock(1);
    for (int i = 0; i < 10 && !menuAuthenticate; ++i)
        menu_authenticate(1);
    EXPECT_TRUE(menuAuthenticate);
    EXPECT_EQ("login: " + std::string(kUser) + "\r\nPassword: \r\n", tel.TakeSent());
    // A success forgets the address's failures.
    NewVisitor(kPeer);
    ASSERT_EQ(1, LineNow(kUser));
    ASSERT_EQ(1, LineNow("bad"));
    EXPECT_EQ(1000u, menu_login_wait_ms(1));
}

TEST_F(Login, OneAddressesFailuresDoNotHoldAnother)
{
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(1, Line(kUser));
        Line("bad");
    }
    ASSERT_EQ(4000u, menu_login_wait_ms(1));
    NewVisitor(kPeer + 1);
    EXPECT_EQ(0u, menu_login_wait_ms(1));
    EXPECT_EQ(1, LineNow(kUser));
    EXPECT_EQ(1, LineNow(kPassword));
    EXPECT_TRUE(menuAuthenticate);
    NewVisitor(kPeer);
    EXPECT_EQ(4000u, menu_login_wait_ms(1));
}

// One minute from the first prompt, whatever the visitor typed meanwhile;
// the development switch shortens the minute.
TEST_F(Login, AVisitorNotLoggedInAMinuteAfterThePromptIsShownOut)
{
    struct {
        uint32_t minuteMs;
        bool typesAName;
    } const cases[] = {{MENU_MINUTE_MS, false}, {MENU_MINUTE_MS, true}, {500, false}, {500, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.minuteMs) + (c.typesAName ? " typing" : " silent"));
        menu_set_minute_ms(c.minuteMs);
        NewVisitor(kPeer);
        if (c.typesAName) {
            CPlatformServices::AdvanceTestClock(c.minuteMs / 2);
            ASSERT_EQ(1, LineNow(kUser));
        }
        CPlatformServices::AdvanceTestClock(c.minuteMs - 1 - (c.typesAName ? c.minuteMs / 2 : 0));
        EXPECT_EQ(0, Run());
        CPlatformServices::AdvanceTestClock(1);
        EXPECT_EQ(-1, menu_authenticate(1));
        EXPECT_NE(std::string::npos, tel.TakeSent().find("\r\nNo login within a minute: the connection is closed.\r\n"));
        EXPECT_FALSE(menuAuthenticate);
        EXPECT_EQ(0, menu_authenticate(1));  // said once; the next visitor starts afresh
    }
}

TEST_F(Login, ALoggedInSessionWithoutInputForItsIdleTimeEnds)
{
    for (uint32_t minutes : {1u, 30u, 1440u}) {
        SCOPED_TRACE(minutes);
        NewVisitor(kPeer);
        ASSERT_EQ(1, LineNow(kUser));
        ASSERT_EQ(1, LineNow(kPassword));
        ASSERT_TRUE(menuAuthenticate);
        const uint32_t limit = minutes * MENU_MINUTE_MS;
        // Input half way starts the idle time again.
        CPlatformServices::AdvanceTestClock(limit / 2);
        EXPECT_FALSE(menu_idle_expired(1, minutes));
        tel.Feed("x");
        char buf[4];
        size_t len = sizeof buf;
        take_input(1, buf, &len);
        ASSERT_EQ(0u, tel.Unread());
        CPlatformServices::AdvanceTestClock(limit - 1);
        EXPECT_FALSE(menu_idle_expired(1, minutes));
        tel.TakeSent();
        CPlatformServices::AdvanceTestClock(1);
        EXPECT_TRUE(menu_idle_expired(1, minutes));
        EXPECT_FALSE(menuAuthenticate);
        EXPECT_EQ("\r\nNo input for " + std::to_string(minutes) + (minutes == 1 ? " minute" : " minutes") +
                      ": the session is closed.\r\n",
                  tel.TakeSent());
        EXPECT_FALSE(menu_idle_expired(1, minutes));
    }
}

TEST(LoginDelays, RememberThirtyTwoAddressesAndForgetTheStalestFirst)
{
    CLoginDelays d;
    PlatformTime now = 0xFFFFFF00u;  // across the wrap of the counter
    uint32_t wait = 0;
    for (uint32_t a = 1; a <= CLoginDelays::kEntries; ++a, now += 10)
        EXPECT_EQ(1u, d.Failed(a, now, &wait));
    EXPECT_EQ(2u, d.Failed(1, now, &wait));  // address 1 is now the freshest
    now += 10;
    EXPECT_EQ(1u, d.Failed(100, now, &wait));
    EXPECT_EQ(0u, d.RemainingMs(2, now)) << "the stalest went";
    EXPECT_GT(d.RemainingMs(1, now), 0u);
    EXPECT_GT(d.RemainingMs(3, now), 0u);
    EXPECT_EQ(1000u, d.RemainingMs(100, now));
    EXPECT_EQ(0u, d.RemainingMs(100, now + 1000));
    d.Succeeded(1);
    EXPECT_EQ(0u, d.RemainingMs(1, now));
}

}  // namespace
