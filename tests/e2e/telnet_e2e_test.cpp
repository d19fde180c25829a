// The maintenance console of a running switchctl, driven over telnet on
// 127.0.0.1:2005 by a scripted client, with a test account in the card
// root's account database.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "tests/menus/account.h"
#include "tests/support/harness.h"

namespace {

const char kUser[] = "engineer";
const char kPassword[] = "Op3n-Sesame";
const int kWaitMs = 10000;
const int kQuietMs = 400;

const std::string kNegotiation("\xff\xfd\x03\xff\xfb\x01\xff\xfb\x03", 9);
const char kMainHeading[] = "---- HLX41M 1.00 build 88 Main Menu ----";
const char kMainEntries[] =
    "(01) Monitoring\r\n(02) Engineering\r\n(03) Logging - Engineering Only\r\n\r\n(X) Exit\r\n> ";

class Console : public ::testing::Test {
protected:
    void SetUp() override
    {
        menus_test::WriteAccount(root, kUser, kPassword);
        Prepare();
        std::vector<std::string> args = {"--root", root.Path()};
        for (const std::string& a : ExtraArgs())
            args.push_back(a);
        ASSERT_TRUE(sc.Start(sc_test::BinPath("switchctl"), args));
        ASSERT_TRUE(sc.WaitFor("STARTUP: ConfigManager.Configure", kWaitMs)) << sc.Output();
        ASSERT_TRUE(sc.WaitFor("Main started, waiting on configuration", kWaitMs)) << sc.Output();
    }
    void TearDown() override
    {
        // Nothing of any password typed may ever reach the program's output.
        EXPECT_EQ(std::string::npos, sc.Output().find("Op3n")) << sc.Output();
        EXPECT_EQ(std::string::npos, sc.Output().find("Wr0ng"));
        sc.Stop();
    }

    virtual void Prepare() {}
    virtual std::vector<std::string> ExtraArgs() { return {}; }

    // Opens a connection and reads the negotiation and the prompt; answers
    // the options the way a telnet client does.
    bool Open(sc_test::TcpClient& c, const char* from = nullptr)
    {
        if (!c.ConnectWithin("127.0.0.1", 2005, kWaitMs, from))
            return false;
        std::string first;
        if (!c.ReadBytes(kNegotiation.size(), kWaitMs, &first) || first != kNegotiation)
            return false;
        if (!c.WaitFor("login: ", kWaitMs))
            return false;
        return c.Send(std::string("\xff\xfb\x03\xff\xfd\x01\xff\xfd\x03", 9));
    }
    // A line as a telnet client ends it.
    static bool Line(sc_test::TcpClient& c, const std::string& text) { return c.Send(text + "\r\n"); }

    bool LogIn(sc_test::TcpClient& c, const char* password = kPassword)
    {
        return Line(c, kUser) && c.WaitFor("Password: ", kWaitMs) && Line(c, password) &&
               c.WaitFor(kMainHeading, kWaitMs) && c.WaitFor(kMainEntries, kWaitMs);
    }

    std::string Since(const sc_test::TcpClient& c, size_t from) { return c.Received().substr(from); }

    // Asks for the route table of a level from the Monitoring menu.
    bool ShowLevel(sc_test::TcpClient& c, const char* level)
    {
        return Line(c, "1") && c.WaitFor("  Enter level [1-16] >  ", kWaitMs) && Line(c, level) &&
               c.WaitFor("Output 1   2   3   4   5   6   7   8   9  10  11  12  13  14  15  16\t\r\n", kWaitMs);
    }

    sc_test::CardRoot root;
    sc_test::Child sc;
};

// One row of the route table display: label, then the 16 cells.
std::string Row(const char* label, const std::string& cells)
{
    return std::string(label) + cells + "\r\n";
}

std::string Cells(int from, int to)
{
    std::string s;
    for (int i = from; i < to; ++i)
        s += "--- ";
    return s;
}

TEST_F(Console, ProcessConsoleShowsTheMainMenuWithoutLogin)
{
    // Drawn once after start-up: before the first build, or just after it
    // when the start-up request comes within the main loop's first 100 ms.
    ASSERT_TRUE(sc_test::Eventually([&] { return sc.Count(kMainEntries) > 0; }, kWaitMs)) << sc.Output();
    const std::string out = sc.Output();
    size_t heading = out.find(kMainHeading);
    ASSERT_NE(std::string::npos, heading) << out;
    EXPECT_NE(std::string::npos, out.find(kMainEntries, heading));
    EXPECT_EQ(1u, sc.Count(kMainHeading));
    EXPECT_EQ(std::string::npos, out.find("login: "));
}

TEST(ProcessConsole, TakesNoInput)
{
    sc_test::CardRoot root;
    sc_test::Child sc;
    sc_test::Child::Options opts;
    opts.pipeStdin = true;
    ASSERT_TRUE(sc.Start(sc_test::BinPath("switchctl"), {"--root", root.Path()}, opts));
    ASSERT_TRUE(sc.WaitFor(kMainEntries, kWaitMs)) << sc.Output();
    ASSERT_TRUE(sc.WriteStdin("1\r1\r1\r2\r"));
    EXPECT_TRUE(sc.QuietFor("---- HLX41M", kQuietMs));
    EXPECT_TRUE(sc.Running());
}

TEST_F(Console, NegotiationPromptAndLogin)
{
    sc_test::TcpClient c;
    ASSERT_TRUE(c.ConnectWithin("127.0.0.1", 2005, kWaitMs));
    std::string first;
    ASSERT_TRUE(c.ReadBytes(9 + 7, kWaitMs, &first));
    EXPECT_EQ(kNegotiation + "login: ", first);

    // The name is echoed, the password is not.
    ASSERT_TRUE(Line(c, kUser));
    ASSERT_TRUE(c.WaitFor(std::string(kUser) + "\r\nPassword: ", kWaitMs)) << c.Received();
    size_t mark = c.Received().size();
    ASSERT_TRUE(Line(c, kPassword));
    ASSERT_TRUE(c.WaitFor(kMainHeading, kWaitMs)) << c.Received();
    ASSERT_TRUE(c.WaitFor(kMainEntries, kWaitMs)) << c.Received();
    std::string after = Since(c, mark);
    EXPECT_EQ(0u, after.find("\r\n\r\n\r\n---- HLX41M")) << after;
    EXPECT_EQ(std::string::npos, c.Received().find("Op3n"));
    EXPECT_NE(std::string::npos,
              after.find("NOTE: In all menus, changes made will only take\r\n\r"
                         "effect if you select \"Save and Exit\"\r\n\r\n\r\n\r(01) Monitoring"));
    EXPECT_EQ(std::string::npos, after.find("(S) Save and Exit"));
}

// Clients such as PuTTY offer their own options as soon as they connect and
// answer a terminal-type request; the login must see only what is typed.
TEST_F(Console, ClientsThatNegotiateLogInAtTheFirstTry)
{
    sc_test::TcpClient c;
    ASSERT_TRUE(Open(c));
    ASSERT_TRUE(c.Send(std::string("\xff\xfb\x20\xff\xfb\x27\xff\xfb\x18\xff\xfa\x18\x00"
                                   "xterm\xff\xf0",
                                   20)));
    ASSERT_TRUE(c.Send("en\xff\xf1gineer\r\n"));  // a NOP inside the name
    ASSERT_TRUE(c.WaitFor("Password: ", kWaitMs)) << c.Received();
    ASSERT_TRUE(Line(c, kPassword));
    ASSERT_TRUE(c.WaitFor(kMainHeading, kWaitMs)) << c.Received();
    EXPECT_EQ(std::string::npos, c.Received().find("Login incorrect")) << c.Received();
}

TEST_F(Console, WrongPasswordsNeverLogInAndThreeCloseTheConnection)
{
    sc_test::TcpClient c;
    ASSERT_TRUE(Open(c));
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(Line(c, kUser));
        ASSERT_TRUE(c.WaitFor("Password: ", kWaitMs));
        ASSERT_TRUE(Line(c, "Wr0ng"));
        ASSERT_TRUE(c.WaitFor("Login incorrect\r\nlogin: ", kWaitMs)) << c.Received();
    }
    // Menu choices typed without a login are login names, nothing more.
    ASSERT_TRUE(Line(c, "2"));
    ASSERT_TRUE(c.WaitFor("2\r\nPassword: ", kWaitMs));
    ASSERT_TRUE(Line(c, ""));
    ASSERT_TRUE(c.WaitFor("Login incorrect\r\n", kWaitMs));
    EXPECT_TRUE(c.WaitClosed(kWaitMs)) << c.Received();
    EXPECT_EQ(std::string::npos, c.Received().find("---- HLX41M"));
    EXPECT_EQ(std::string::npos, c.Received().find("Wr0ng"));
    size_t failures = 0;
    for (size_t at = 0; (at = c.Received().find("Login incorrect", at)) != std::string::npos; ++at)
        ++failures;
    EXPECT_EQ(3u, failures);

    // The next connection starts afresh: two failures do not close it. (From
    // another address, which the waits after the failures above do not hold.)
    sc_test::TcpClient d;
    ASSERT_TRUE(Open(d, "127.0.0.2"));
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(Line(d, kUser));
        ASSERT_TRUE(d.WaitFor("Password: ", kWaitMs));
        ASSERT_TRUE(Line(d, "Wr0ng"));
        ASSERT_TRUE(d.WaitFor("Login incorrect\r\nlogin: ", kWaitMs));
    }
    EXPECT_TRUE(LogIn(d)) << d.Received();
    EXPECT_TRUE(sc.Running());
}

TEST_F(Console, DroppedConnectionLeavesNothingForTheNextVisitor)
{
    // A visitor logs in, walks into Engineering, opens the reconfigure prompt
    // and leaves.
    {
        sc_test::TcpClient a;
        ASSERT_TRUE(Open(a));
        ASSERT_TRUE(LogIn(a));
        ASSERT_TRUE(Line(a, "2"));
        ASSERT_TRUE(a.WaitFor("---- HLX41M 1.00 build 88 Engineering ----", kWaitMs));
        ASSERT_TRUE(a.WaitFor("(05) Show CPU processes\r\n\r\n(X) Exit\r\n> ", kWaitMs));
        ASSERT_TRUE(Line(a, "2"));
        ASSERT_TRUE(a.WaitFor("  Reconfigure Card? [y/n] >  ", kWaitMs));
        ASSERT_TRUE(a.Send(std::string(kUser).substr(0, 3)));  // and a half line
        ASSERT_TRUE(a.WaitFor("eng", kWaitMs));
        a.Close();
    }
    // The next one is asked for a login; its "y" is a login name, neither an
    // answer to the old prompt nor a command.
    sc_test::TcpClient b;
    ASSERT_TRUE(Open(b));
    ASSERT_TRUE(Line(b, "y"));
    ASSERT_TRUE(b.WaitFor("y\r\nPassword: ", kWaitMs)) << b.Received();
    ASSERT_TRUE(Line(b, "Wr0ng"));
    ASSERT_TRUE(b.WaitFor("Login incorrect\r\nlogin: ", kWaitMs));
    EXPECT_TRUE(sc.QuietFor("STARTUP: ConfigManager.Configure", kQuietMs));

    // After logging in, the console is still in the Engineering menu.
    ASSERT_TRUE(Line(b, kUser));
    ASSERT_TRUE(b.WaitFor("Password: ", kWaitMs));
    ASSERT_TRUE(Line(b, kPassword));
    ASSERT_TRUE(b.WaitFor("---- HLX41M 1.00 build 88 Engineering ----", kWaitMs)) << b.Received();
    ASSERT_TRUE(b.WaitFor("> ", kWaitMs));
    EXPECT_TRUE(sc.QuietFor("STARTUP: ConfigManager.Configure", kQuietMs));
}

TEST_F(Console, NewConnectionFromTheSameAddressReplacesALoggedInOne)
{
    sc_test::TcpClient a;
    ASSERT_TRUE(Open(a));
    ASSERT_TRUE(LogIn(a));
    // A second client from the same address takes the port over at once;
    // whatever it sends first must not count as a menu choice.
    sc_test::TcpClient b;
    ASSERT_TRUE(b.ConnectWithin("127.0.0.1", 2005, kWaitMs));
    ASSERT_TRUE(Line(b, "2"));
    ASSERT_TRUE(b.WaitFor("login: ", kWaitMs));
    EXPECT_TRUE(a.WaitClosed(kWaitMs));
    ASSERT_TRUE(Line(b, "3"));
    ASSERT_TRUE(b.WaitFor("Password: ", kWaitMs)) << b.Received();
    EXPECT_EQ(std::string::npos, b.Received().find("---- HLX41M"));
}

TEST_F(Console, RouteTableProtocolsAndDevices)
{
    sc_test::TcpClient c;
    ASSERT_TRUE(Open(c));
    ASSERT_TRUE(LogIn(c));
    ASSERT_TRUE(Line(c, "1"));
    ASSERT_TRUE(c.WaitFor("---- HLX41M 1.00 build 88 Monitoring ----\r\n\r\n"
                          "(01) Show route table\r\n(02) Show system protocols\r\n(03) Show managed devices\r\n"
                          "\r\n(X) Exit\r\n> ",
                          kWaitMs))
        << c.Received();

    ASSERT_TRUE(Line(c, "1"));
    ASSERT_TRUE(c.WaitFor("  Enter level [1-16] >  ", kWaitMs));
    ASSERT_TRUE(Line(c, "17"));
    ASSERT_TRUE(c.WaitFor("17\r\nError: Incorrect level number!\r\n\r", kWaitMs)) << c.Received();
    ASSERT_TRUE(c.WaitFor("---- HLX41M 1.00 build 88 Monitoring ----", kWaitMs));

    ASSERT_TRUE(Line(c, "1"));
    ASSERT_TRUE(c.WaitFor("  Enter level [1-16] >  ", kWaitMs));
    ASSERT_TRUE(Line(c, "1"));
    std::string rows;
    for (const char* label : {"0001: ", "0017: ", "0033: ", "0049: "}) {
        std::string row = label;
        for (int i = 0; i < 16; ++i)
            row += "--- ";
        rows += row + "\r\n";
    }
    ASSERT_TRUE(c.WaitFor("Output 1   2   3   4   5   6   7   8   9  10  11  12  13  14  15  16\t\r\n" + rows,
                          kWaitMs))
        << c.Received();

    ASSERT_TRUE(Line(c, "2"));
    ASSERT_TRUE(c.WaitFor("System Protocols:\r\nIDX   Protocol    Port\r\n", kWaitMs)) << c.Received();
    ASSERT_TRUE(c.WaitFor("---- HLX41M 1.00 build 88 Monitoring ----", kWaitMs));
    ASSERT_TRUE(Line(c, "3"));
    ASSERT_TRUE(c.WaitFor("Managed Devices:\r\nDesc\t   Protocol\t\t  Port\t\tState\r\n", kWaitMs));
    ASSERT_TRUE(c.WaitFor("---- HLX41M 1.00 build 88 Monitoring ----", kWaitMs));

    // Invalid choices and the way back.
    ASSERT_TRUE(Line(c, "4"));
    ASSERT_TRUE(c.WaitFor("\r\nInvalid entry!!\r\n\r\n", kWaitMs));
    ASSERT_TRUE(Line(c, "x"));
    ASSERT_TRUE(c.WaitFor(kMainHeading, kWaitMs));
    ASSERT_TRUE(c.WaitFor(kMainEntries, kWaitMs));
}

TEST_F(Console, TraceItemsAreSwitchedFromTheLoggingMenu)
{
    sc_test::TcpClient c;
    ASSERT_TRUE(Open(c));
    ASSERT_TRUE(LogIn(c));
    ASSERT_TRUE(Line(c, "3"));
    ASSERT_TRUE(c.WaitFor("---- HLX41M 1.00 build 88 Logging - Engineering Only ----", kWaitMs));
    ASSERT_TRUE(c.WaitFor(" Log Item 0 [Configuration] = 1\r\n Log Item 1 [TAKE] = 0\r\n", kWaitMs))
        << c.Received();
    ASSERT_TRUE(c.WaitFor(" Log Item 8 [] = 0\r\n", kWaitMs));

    struct {
        const char* choice;
        const char* value;
        const char* item0;
        const char* item1;
    } const steps[] = {
        {"2", "1", "= 1", "= 1"},   // enable TAKE
        {"2", "33", "= 1", "= 1"},  // 32 and more change nothing
        {"3", "0", "= 0", "= 1"},   // disable Configuration
        {"3", "40", "= 0", "= 1"},
        {"1", nullptr, "= 0", "= 0"},  // everything off
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(std::string(s.choice) + " " + (s.value ? s.value : ""));
        ASSERT_TRUE(Line(c, s.choice));
        if (s.value != nullptr) {
            ASSERT_TRUE(c.WaitFor("  Enter bit number 0 - 31 >  ", kWaitMs));
            ASSERT_TRUE(Line(c, s.value));
        }
        ASSERT_TRUE(c.WaitFor("Logged Items\r\n", kWaitMs));
        ASSERT_TRUE(c.WaitFor(std::string(" Log Item 0 [Configuration] ") + s.item0 + "\r\n Log Item 1 [TAKE] " +
                                  s.item1 + "\r\n",
                              kWaitMs))
            << c.Received();
        ASSERT_TRUE(c.WaitFor("(03) Disable Trace Item\r\n\r\n(X) Exit\r\n> ", kWaitMs));
    }
}

TEST_F(Console, ReconfigureGivesExactlyOneRebuild)
{
    sc_test::TcpClient c;
    ASSERT_TRUE(Open(c));
    ASSERT_TRUE(LogIn(c));
    ASSERT_TRUE(Line(c, "2"));
    ASSERT_TRUE(c.WaitFor("NOTE: This option should only be used under the\r\n\r"
                          "supervision of Halvek technical support staff.\r\n\r\n\r\n(01) Reboot Card\r\n"
                          "(02) Reconfigure\r\n(03) Show card details\r\n(04) Enable card buzzer\r\n"
                          "(05) Show CPU processes\r\n\r\n(X) Exit\r\n> ",
                          kWaitMs))
        << c.Received();

    // Anything but y or n is refused; n does nothing.
    ASSERT_TRUE(Line(c, "2"));
    ASSERT_TRUE(c.WaitFor("  Reconfigure Card? [y/n] >  ", kWaitMs));
    ASSERT_TRUE(Line(c, "maybe"));
    ASSERT_TRUE(c.WaitFor("Invalid entry, must be y/n\r\n", kWaitMs));
    ASSERT_TRUE(c.WaitFor("---- HLX41M 1.00 build 88 Engineering ----", kWaitMs));
    ASSERT_TRUE(Line(c, "2"));
    ASSERT_TRUE(c.WaitFor("  Reconfigure Card? [y/n] >  ", kWaitMs));
    ASSERT_TRUE(Line(c, "n"));
    ASSERT_TRUE(c.WaitFor("---- HLX41M 1.00 build 88 Engineering ----", kWaitMs));
    EXPECT_TRUE(sc.QuietFor("STARTUP: ConfigManager.Configure", kQuietMs));

    ASSERT_TRUE(Line(c, "2"));
    ASSERT_TRUE(c.WaitFor("  Reconfigure Card? [y/n] >  ", kWaitMs));
    ASSERT_TRUE(Line(c, "yes"));
    ASSERT_TRUE(sc.WaitFor("STARTUP: ConfigManager.Configure", kWaitMs)) << sc.Output();
    ASSERT_TRUE(sc.WaitFor("STARTUP: Main started, waiting on configuration", kWaitMs));
    EXPECT_TRUE(sc.QuietFor("STARTUP: ConfigManager.Configure", kQuietMs));
    EXPECT_EQ(2u, sc.Count("STARTUP: ConfigManager.Configure"));

    // The telnet connection survives the rebuild and the menu goes on.
    ASSERT_TRUE(c.WaitFor("---- HLX41M 1.00 build 88 Engineering ----", kWaitMs));
    ASSERT_TRUE(Line(c, "x"));
    ASSERT_TRUE(c.WaitFor(kMainHeading, kWaitMs));
}

TEST_F(Console, RebootRestartsTheCardInPlace)
{
    sc_test::TcpClient c;
    ASSERT_TRUE(Open(c));
    ASSERT_TRUE(LogIn(c));
    ASSERT_TRUE(Line(c, "2"));
    ASSERT_TRUE(c.WaitFor("---- HLX41M 1.00 build 88 Engineering ----", kWaitMs));
    ASSERT_TRUE(c.WaitFor("(X) Exit\r\n> ", kWaitMs));
    ASSERT_TRUE(Line(c, "1"));
    ASSERT_TRUE(c.WaitFor("  Reboot Card? [y/n] >  ", kWaitMs));
    ASSERT_TRUE(Line(c, "q"));
    ASSERT_TRUE(c.WaitFor("Invalid entry, must be y/n\r\n", kWaitMs));
    ASSERT_TRUE(c.WaitFor("(X) Exit\r\n> ", kWaitMs));
    ASSERT_TRUE(Line(c, "1"));
    ASSERT_TRUE(c.WaitFor("  Reboot Card? [y/n] >  ", kWaitMs));
    ASSERT_TRUE(Line(c, "Yes"));
    ASSERT_TRUE(c.WaitFor("Rebooting...\r\n", kWaitMs)) << c.Received();
    EXPECT_TRUE(c.WaitClosed(kWaitMs));

    ASSERT_TRUE(sc.WaitFor("Reboot: restarting in place", kWaitMs)) << sc.Output();
    ASSERT_TRUE(sc.WaitFor("STARTUP: PlatformServices Init", kWaitMs)) << sc.Output();
    ASSERT_TRUE(sc.WaitFor("STARTUP: ConfigManager.Configure", kWaitMs)) << sc.Output();
    EXPECT_TRUE(sc.Running());

    // The restarted card serves the console again, with a login.
    sc_test::TcpClient d;
    ASSERT_TRUE(Open(d));
    EXPECT_TRUE(LogIn(d)) << d.Received();
}

// The crosspoint store as the route table keeps it: a valid header and
// every crosspoint 65535 except the ones a test sets.
class ConsoleWithRoutes : public Console {
protected:
    static void SetWord(std::string* f, unsigned w, uint16_t v) { memcpy(&(*f)[2 * w], &v, 2); }
    void Prepare() override
    {
        std::string f(0x40000 * 2, '\0');
        const char* h = "MX740T";
        for (unsigned i = 0; i < 6; ++i)
            SetWord(&f, i, static_cast<unsigned char>(h[i]));
        SetWord(&f, 6, 1);
        SetWord(&f, 9, 1);
        SetWord(&f, 32, 64);
        SetWord(&f, 33, 16);
        for (unsigned w = 34; w < 34 + 1024; ++w)
            SetWord(&f, w, 65535);
        // Source 5 to destination 18 and source 64 to destination 64 on
        // level 2; source 1 to destination 1 on level 16.
        SetWord(&f, 34 + 17 * 16 + 1, 4);
        SetWord(&f, 34 + 63 * 16 + 1, 63);
        SetWord(&f, 34 + 0 * 16 + 15, 0);
        root.WriteFile("var/lib/switchctl/nvram.bin", f);
    }

    void ExpectRoutes(sc_test::TcpClient& c)
    {
        ASSERT_TRUE(ShowLevel(c, "2")) << c.Received();
        ASSERT_TRUE(c.WaitFor(Row("0001: ", Cells(0, 16)) + Row("0017: ", "--- 005 " + Cells(2, 16)) +
                                  Row("0033: ", Cells(0, 16)) + Row("0049: ", Cells(0, 15) + "064 "),
                              kWaitMs))
            << c.Received();
        ASSERT_TRUE(ShowLevel(c, "16"));
        ASSERT_TRUE(c.WaitFor(Row("0001: ", "001 " + Cells(1, 16)) + Row("0017: ", Cells(0, 16)), kWaitMs))
            << c.Received();
    }
};

TEST_F(ConsoleWithRoutes, RouteTableShowsTheRoutesAndRebootKeepsThem)
{
    sc_test::TcpClient c;
    ASSERT_TRUE(Open(c));
    ASSERT_TRUE(LogIn(c));
    ASSERT_TRUE(Line(c, "1"));
    ASSERT_TRUE(c.WaitFor("---- HLX41M 1.00 build 88 Monitoring ----", kWaitMs));
    ExpectRoutes(c);
    if (HasFatalFailure())
        return;

    ASSERT_TRUE(Line(c, "x"));
    ASSERT_TRUE(c.WaitFor(kMainEntries, kWaitMs));
    ASSERT_TRUE(Line(c, "2"));
    ASSERT_TRUE(c.WaitFor("(X) Exit\r\n> ", kWaitMs));
    ASSERT_TRUE(Line(c, "1"));
    ASSERT_TRUE(c.WaitFor("  Reboot Card? [y/n] >  ", kWaitMs));
    ASSERT_TRUE(Line(c, "y"));
    ASSERT_TRUE(c.WaitFor("Rebooting...\r\n", kWaitMs));
    EXPECT_TRUE(c.WaitClosed(kWaitMs));
    ASSERT_TRUE(sc.WaitFor("Reboot: restarting in place", kWaitMs)) << sc.Output();
    ASSERT_TRUE(sc.WaitFor("STARTUP: ConfigManager.Configure", kWaitMs)) << sc.Output();

    // The restarted card shows the same crosspoints; the console comes back
    // in the main menu (the process started afresh).
    sc_test::TcpClient d;
    ASSERT_TRUE(Open(d));
    ASSERT_TRUE(LogIn(d)) << d.Received();
    ASSERT_TRUE(Line(d, "1"));
    ASSERT_TRUE(d.WaitFor("---- HLX41M 1.00 build 88 Monitoring ----", kWaitMs));
    ExpectRoutes(d);
}

// A card whose live folder configures a Zelnor port besides the fixed 2500:
// takes made there show in the route table, and the protocol list names them.
class ConsoleWithZelnor : public Console {
protected:
    void Prepare() override
    {
        root.WriteFile("mnt/flash/home/kivet3g/config.d/live/system00.kesl",
                       "object ConfigSettings() { systemMode = sc }\n"
                       "object KnownPorts() { obj Port(1) { Interface = TCP Protocol = ZELNOR TcpPort = 3737 } }\n");
    }
};

TEST_F(ConsoleWithZelnor, TakesOnPort2500ShowInTheRouteTableAndTheProtocolList)
{
    EXPECT_EQ(1u, sc.Count("Protocol Manager - Start requested"));  // SetUp saw the build end
    sc_test::TcpClient z;
    ASSERT_TRUE(z.ConnectWithin("127.0.0.1", 2500, kWaitMs, "127.0.0.2"));
    ASSERT_TRUE(z.Send(".SVA018,005\r.SP064,064\r"));
    ASSERT_TRUE(z.WaitFor(".UVA018,005\r", kWaitMs)) << z.Received();

    sc_test::TcpClient c;
    ASSERT_TRUE(Open(c));
    ASSERT_TRUE(LogIn(c));
    ASSERT_TRUE(Line(c, "1"));
    ASSERT_TRUE(c.WaitFor("---- HLX41M 1.00 build 88 Monitoring ----", kWaitMs));
    for (const char* level : {"1", "2"}) {
        ASSERT_TRUE(ShowLevel(c, level)) << c.Received();
        ASSERT_TRUE(c.WaitFor(Row("0001: ", Cells(0, 16)) + Row("0017: ", "--- 005 " + Cells(2, 16)), kWaitMs))
            << level << c.Received();
    }
    ASSERT_TRUE(ShowLevel(c, "3"));
    ASSERT_TRUE(c.WaitFor(Row("0017: ", Cells(0, 16)), kWaitMs)) << c.Received();

    const size_t from = c.Received().size();
    ASSERT_TRUE(Line(c, "2"));
    ASSERT_TRUE(c.WaitFor("System Protocols:\r\nIDX   Protocol    Port\r\n", kWaitMs));
    ASSERT_TRUE(c.WaitFor("---- HLX41M 1.00 build 88 Monitoring ----", kWaitMs));
    const std::string list = Since(c, from);
    EXPECT_NE(std::string::npos, list.find("01:   Zelnor on TCP Server Port 2500\r\n")) << list;  // the fixed port
    EXPECT_NE(std::string::npos, list.find("02:   Zelnor on TCP Server Port 3737\r\n")) << list;
}

// The console's bounds over a real connection, with a console minute of
// 3 s (the development switch) and an idle time of one minute.
class ConsoleBounds : public Console {
protected:
    void Prepare() override
    {
        root.WriteFile("mnt/flash/home/kivet3g/config.d/live/system00.kesl",
                       "object ConfigSettings() { ConsoleIdleMinutes = 1 }\n");
    }
    std::vector<std::string> ExtraArgs() override { return {"--console-minute-ms", "3000"}; }
};

TEST_F(ConsoleBounds, AVisitorWhoDoesNotLogInIsShownOutAndTheConsoleIsFreeAgain)
{
    sc_test::TcpClient idle;
    ASSERT_TRUE(Open(idle));
    ASSERT_TRUE(Line(idle, kUser));
    ASSERT_TRUE(idle.WaitFor("Password: ", kWaitMs));
    // Meanwhile nobody else gets in.
    sc_test::TcpClient other;
    ASSERT_TRUE(other.ConnectWithin("127.0.0.1", 2005, kWaitMs, "127.0.0.2"));
    EXPECT_TRUE(other.WaitClosed(kWaitMs));
    ASSERT_TRUE(sc.WaitFor("Port 2005: connection from 127.0.0.2 closed: the port serves 127.0.0.1", kWaitMs))
        << sc.Output();

    ASSERT_TRUE(idle.WaitFor("\r\nNo login within a minute: the connection is closed.\r\n", kWaitMs))
        << idle.Received();
    EXPECT_TRUE(idle.WaitClosed(kWaitMs));
    sc_test::TcpClient next;
    ASSERT_TRUE(Open(next, "127.0.0.2"));
    EXPECT_TRUE(LogIn(next)) << next.Received();
}

TEST_F(ConsoleBounds, AFailureWaitsIsLoggedThenTheRightPasswordWorksAndAnIdleSessionEnds)
{
    sc_test::TcpClient c;
    ASSERT_TRUE(Open(c));
    ASSERT_TRUE(Line(c, kUser));
    ASSERT_TRUE(c.WaitFor("Password: ", kWaitMs));
    ASSERT_TRUE(Line(c, "Wr0ng"));
    ASSERT_TRUE(c.WaitFor("Login incorrect\r\n", kWaitMs)) << c.Received();
    ASSERT_TRUE(sc.WaitFor("Console: failed login from 127.0.0.1 (1 in a row); its next check in 1 s", kWaitMs))
        << sc.Output();
    // The next prompt only once the second has passed; what is typed
    // meanwhile waits for it.
    ASSERT_TRUE(Line(c, kUser));
    EXPECT_TRUE(c.QuietFor(300)) << c.Received();
    ASSERT_TRUE(c.WaitFor("login: " + std::string(kUser) + "\r\nPassword: ", kWaitMs)) << c.Received();
    ASSERT_TRUE(Line(c, kPassword));
    ASSERT_TRUE(c.WaitFor(kMainHeading, kWaitMs)) << c.Received();
    ASSERT_TRUE(c.WaitFor(kMainEntries, kWaitMs));

    // Without input for the idle time (one console minute), the session ends.
    ASSERT_TRUE(c.WaitFor("\r\nNo input for 1 minute: the session is closed.\r\n", kWaitMs)) << c.Received();
    EXPECT_TRUE(c.WaitClosed(kWaitMs));
}

}  // namespace
