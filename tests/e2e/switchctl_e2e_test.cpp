// switchctl as a program: started on a fresh card root, watched through its
// standard output and the files it leaves under the root.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "tests/support/harness.h"

namespace {

// Runs the built program as a child process and checks its start-up output, its choice of card
// root and its exit code on bad arguments. The tests that start it normally wait for an output
// line, then look for nvram.bin, whose place shows which root was used. The waiting line is listed
// twice because it is printed again after the first build.
const char* const kStartupLines[] = {
    "STARTUP: PlatformServices Init\n\r",
    "STARTUP: LED Init\n\r",
    "STARTUP: SerialPort Global Init\n\r",
    "STARTUP: Device Status Manager Init\n\r",
    "STARTUP: Nametable Manager Init\n\r",
    "STARTUP: Protocol Manager Init\n\r",
    "STARTUP: Port Manager Init\n\r",
    "STARTUP: Configuration Manager Init\n\r",
    "STARTUP: Menu Init\n\r",
    "STARTUP: Starting main loop\n\r",
    "STARTUP: Main started, waiting on configuration\n\r",
    // The notifier's start-up pass asks for the first build.
    "STARTUP: ConfigManager.Configure\n\r",
    "STARTUP: Main started, waiting on configuration\n\r",
};

TEST(SwitchctlStartup, PrintsTheStartUpLinesInOrderAndBuildsOnce)
{
    sc_test::CardRoot root;
    sc_test::Child sc;
    ASSERT_TRUE(sc.Start(sc_test::BinPath("switchctl"), {"--root", root.Path()}));
    // ASSERT ends the test at the first line that does not appear within its own 10 s, so the
    // message names the earliest gap.
    for (const char* line : kStartupLines)
        ASSERT_TRUE(sc.WaitFor(line, 10000)) << "missing: " << line << "\noutput:\n" << sc.Output();
    // The build line has already been matched once, so another within 400 ms would mean a second
    // build.
    EXPECT_TRUE(sc.QuietFor("ConfigManager.Configure", 400));
    EXPECT_TRUE(sc.Running());
    EXPECT_TRUE(root.Exists("var/lib/switchctl/nvram.bin"));
}

TEST(SwitchctlStartup, RootOptionWinsOverTheEnvironment)
{
    sc_test::CardRoot fromEnv, fromOption;
    sc_test::Child sc;
    sc_test::Child::Options opts;
    opts.env = {"CARD_ROOT=" + fromEnv.Path()};
    ASSERT_TRUE(sc.Start(sc_test::BinPath("switchctl"), {"--root", fromOption.Path()}, opts));
    ASSERT_TRUE(sc.WaitFor("Main started, waiting on configuration", 10000)) << sc.Output();
    EXPECT_TRUE(fromOption.Exists("var/lib/switchctl/nvram.bin"));
    // The file found under the other root shows that start-up got as far as creating the store,
    // which gives its absence here a meaning.
    EXPECT_FALSE(fromEnv.Exists("var/lib/switchctl/nvram.bin"));
}

TEST(SwitchctlStartup, CardRootFromTheEnvironment)
{
    sc_test::CardRoot root;
    sc_test::Child sc;
    sc_test::Child::Options opts;
    opts.env = {"CARD_ROOT=" + root.Path()};
    ASSERT_TRUE(sc.Start(sc_test::BinPath("switchctl"), {}, opts));
    ASSERT_TRUE(sc.WaitFor("Main started, waiting on configuration", 10000)) << sc.Output();
    EXPECT_TRUE(root.Exists("var/lib/switchctl/nvram.bin"));
}

TEST(SwitchctlStartup, BadCommandLinesFailWithoutUsageText)
{
    // One unknown option, and one root path of 601 characters.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--bogus"}, std::vector<std::string>{"--root", "/" + std::string(600, 'r')}}) {
        std::string out;
        int code = -1;
        ASSERT_TRUE(sc_test::RunProgram(sc_test::BinPath("switchctl"), args, "", 5000, &out, &code));
        EXPECT_EQ(2, code);
        EXPECT_EQ("", out);
    }
}

}  // namespace
