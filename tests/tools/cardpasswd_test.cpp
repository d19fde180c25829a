// cardpasswd writes a login that the controller's own check accepts.
#include <gtest/gtest.h>

#include "platform_linux/card_root.h"
#include "platform_linux/platform_services.h"
#include "tests/support/harness.h"

namespace {

int RunCardPasswd(const std::vector<std::string>& args, const std::string& input)
{
    int code = -1;
    std::string out;
    EXPECT_TRUE(sc_test::RunProgram(sc_test::BinPath("cardpasswd"), args, input, 10000, &out, &code));
    EXPECT_EQ("", out);
    return code;
}

TEST(CardPasswd, AddsAndReplacesALoginTheCardAccepts)
{
    sc_test::CardRoot root;
    root.WriteFile("etc/passwd", "operator:x:1001:1001::/:/bin/false\n");
    root.WriteFile("etc/shadow", "operator:!:20000:0:99999:7:::\n");
    ASSERT_EQ(0, RunCardPasswd({root.Path(), "engineer"}, "first secret\n"));
    CardRootSet(root.Path().c_str());
    EXPECT_TRUE(CPlatformServices::AuthenticateUser("engineer", "first secret"));
    EXPECT_FALSE(CPlatformServices::AuthenticateUser("engineer", "first"));
    ASSERT_EQ(0, RunCardPasswd({root.Path(), "engineer"}, "second\n"));
    EXPECT_FALSE(CPlatformServices::AuthenticateUser("engineer", "first secret"));
    EXPECT_TRUE(CPlatformServices::AuthenticateUser("engineer", "second"));
    std::string shadow;
    ASSERT_TRUE(root.ReadFile("etc/shadow", &shadow));
    EXPECT_NE(std::string::npos, shadow.find("operator:!:"));  // others kept
    EXPECT_EQ(std::string::npos, shadow.find("second"));       // never in the clear
    CardRootSet(nullptr);
}

TEST(CardPasswd, RefusesBadInput)
{
    sc_test::CardRoot root;
    EXPECT_EQ(2, RunCardPasswd({root.Path()}, "x\n"));
    EXPECT_EQ(2, RunCardPasswd({root.Path(), "bad:name"}, "x\n"));
    EXPECT_EQ(1, RunCardPasswd({root.Path(), "engineer"}, "\n"));  // empty password
    EXPECT_FALSE(root.Exists("etc/shadow"));
}

// The console keeps 24 characters of a typed line: a longer name or password
// could never log in.
TEST(CardPasswd, RefusesWhatTheConsoleCannotTake)
{
    sc_test::CardRoot root;
    std::string out;
    int code = -1;
    ASSERT_TRUE(sc_test::RunProgram(sc_test::BinPath("cardpasswd"), {root.Path(), "engineer"},
                                    std::string(25, 'p') + "\n", 10000, &out, &code));
    EXPECT_EQ(1, code);
    EXPECT_EQ("cardpasswd: a password longer than 24 characters cannot be typed at the console\n", out);
    ASSERT_TRUE(sc_test::RunProgram(sc_test::BinPath("cardpasswd"), {root.Path(), std::string(25, 'n')}, "x\n",
                                    10000, &out, &code));
    EXPECT_EQ(2, code);
    EXPECT_EQ("cardpasswd: a login name longer than 24 characters cannot be typed at the console\n", out);
    EXPECT_FALSE(root.Exists("etc/shadow"));
    // 24 of each is what the console takes, and logs in.
    const std::string name(24, 'n'), password(24, 'p');
    ASSERT_EQ(0, RunCardPasswd({root.Path(), name}, password + "\n"));
    CardRootSet(root.Path().c_str());
    EXPECT_TRUE(CPlatformServices::AuthenticateUser(name.c_str(), password.c_str()));
    CardRootSet(nullptr);
}

}  // namespace
