// The telnet login dialogue over an in-memory port, against a real account
// database in a temporary card root.
#include <gtest/gtest.h>

#include "platform_linux/card_root.h"
#include "tests/menus/account.h"
#include "tests/menus/menu_fixture.h"

namespace {

using menus_test::MenuFixture;

const char kUser[] = "engineer";
const char kPassword[] = "Tr1cky-Pass";

class Login : public ::testing::Test, public MenuFixture {
protected:
    void SetUp() override
    {
        menus_test::WriteAccount(root, kUser, kPassword);
        CardRootSet(root.Path().c_str());
    }
    void TearDown() override { CardRootSet(nullptr); }

    // Feeds one line and runs the dialogue until it handles it.
    int Line(const std::string& text)
    {
        tel.Feed(text + "\r");
        for (int i = 0; i < 10; ++i) {
            int r = menu_authenticate(1);
            if (r != 0)
                return r;
        }
        return 0;
    }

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
        menu_new_session(1);
        tel.TakeSent();
        ASSERT_EQ(1, Line(c.user));
        EXPECT_EQ(1, Line(c.password));
        EXPECT_FALSE(menuAuthenticate);
        std::string out = tel.TakeSent();
        EXPECT_NE(std::string::npos, out.find("Login incorrect\r\nlogin: ")) << out;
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

    menu_new_session(1);
    tel.TakeSent();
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

    menu_new_session(1);
    tel.TakeSent();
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

}  // namespace
