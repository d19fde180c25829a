// A newcomer's first hour, scripted: the README's commands run as written,
// from a fresh copy of the sample card, and give what the README says. Each
// command below must appear word for word in its README, so the two cannot
// drift apart.
//
// The copy: a folder holding the sources' examples/, scripts/, snmp/ and
// Makefile and this build's programs as build/bin, so that `make run`'s
// script and every relative path of the README work in it.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/harness.h"

namespace {

const int kWaitMs = 15000;
const std::string kSource = SC_SOURCE_DIR;
const std::string kLive = "build/run-card/mnt/flash/home/kivet3g/config.d/live";
const std::string kWalk = "examples/README.md";  // the sample card by hand
const char* const kPidFile = "build/run.pid";      // of every sample's run

std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class Newcomer : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::string bin = sc_test::BinPath("switchctl");
        const std::string binDir = bin.substr(0, bin.rfind('/'));
        ASSERT_EQ(0, mkdir((Dir() + "/build").c_str(), 0755));
        for (const char* name : {"examples", "scripts", "snmp", "Makefile"})
            ASSERT_EQ(0, symlink((kSource + "/" + name).c_str(), (Dir() + "/" + name).c_str())) << name;
        ASSERT_EQ(0, symlink(binDir.c_str(), (Dir() + "/build/bin").c_str()));
    }
    void TearDown() override
    {
        if (run.Pid() > 0 && run.Running()) {
            run.Signal(SIGTERM);
            run.WaitExit(kWaitMs);
        }
    }
    std::string Dir() const { return copy.Path(); }

    // A README command, checked to be in that README, run with sh in the copy.
    std::string Sh(const std::string& readme, const std::string& command, int* pCode = nullptr)
    {
        EXPECT_NE(std::string::npos, ReadText(kSource + "/" + readme).find(command)) << readme << ": " << command;
        std::string out;
        int code = -1;
        EXPECT_TRUE(sc_test::RunProgram("/bin/sh", {"-c", "cd '" + Dir() + "' && " + command}, "", kWaitMs, &out,
                                        &code))
            << command;
        if (pCode != nullptr)
            *pCode = code;
        else
            EXPECT_EQ(0, code) << command << "\n" << out;
        return out;
    }

    // Runs a command until its answer is as expected (a reload or the
    // router's report may still be on its way).
    bool AnswerBecomes(const std::string& readme, const std::string& command, const std::string& answer)
    {
        std::string out;
        const bool ok = sc_test::Eventually(
            [&] {
                out = Sh(readme, command);
                return out.find(answer) != std::string::npos;
            },
            kWaitMs);
        EXPECT_TRUE(ok) << command << "\n" << out;
        return ok;
    }

    // What the card sent a serial line: od's hex, without its spacing.
    static std::string Packed(std::string hex)
    {
        hex.erase(std::remove_if(hex.begin(), hex.end(), [](char c) { return isspace(static_cast<unsigned char>(c)); }),
                  hex.end());
        return hex;
    }

    // `make run` past its build: the run script on the copy.
    void StartRun()
    {
        sc_test::Child::Options o;
        o.cwd = Dir();
        ASSERT_TRUE(run.Start("/bin/sh", {"scripts/run-card.sh", "build"}, o));
        ASSERT_TRUE(run.WaitFor("Protocol Manager - Start requested", kWaitMs)) << run.Output();
        // As a newcomer reading the banner: the ports answer by then.
        for (uint16_t port : {2500, 3737}) {
            sc_test::TcpClient c;
            ASSERT_TRUE(c.ConnectWithin("127.0.0.1", port, kWaitMs));
            ASSERT_TRUE(c.Send(".#01\r"));
            ASSERT_TRUE(c.WaitFor(".A\r", kWaitMs)) << port;
        }
    }

    sc_test::CardRoot copy;
    sc_test::Child run;
};

TEST_F(Newcomer, FromMakeRunToAReloadABridgeTakeAndBack)
{
    StartRun();
    const std::string banner = run.Output();
    const std::string mark = "Password (shown once; make run-fresh makes a new one): ";
    const size_t at = banner.find(mark);
    ASSERT_NE(std::string::npos, at) << banner;
    const std::string password = banner.substr(at + mark.size(), banner.find('\n', at) - at - mark.size());
    EXPECT_NE(std::string::npos, banner.find("echo 'take 1 1 2' > build/run-card/routersim.in")) << banner;

    // Zelnor by hand. Just after start-up the card is still passing on the
    // router's refresh to every port, so the update may come after nc has
    // gone: the same take again gives it again.
    std::string out;
    EXPECT_TRUE(sc_test::Eventually(
        [&] {
            out = Sh("README.md", "printf '.SV001,002\\r.IV001\\r' | nc -q1 127.0.0.1 2500 | tr '\\r' '\\n'");
            return out.find(".UV001,002\n") != std::string::npos;
        },
        kWaitMs))
        << out;
    EXPECT_NE(std::string::npos, out.find(".AV001,002\n")) << out;

    // The serial lines: a Zelnor take on COM1 and a Probel connect on COM2,
    // each reading back what the card answered on its line.
    AnswerBecomes(kWalk,
                  "printf '.SV001,002\\r' > build/run-card/dev/fpga-uart-serial1; timeout 1 cat "
                  "build/run-card/dev/fpga-uart-serial1 | tr '\\r' '\\n'",
                  ".UV001,002\n");
    EXPECT_TRUE(sc_test::Eventually(
        [&] {
            out = Sh(kWalk, "printf '\\377\\002\\000\\002\\003\\171' > build/run-card/dev/fpga-uart-serial2; timeout 1 "
                            "cat build/run-card/dev/fpga-uart-serial2 | od -An -tx1");
            return Packed(out).find("ff0400020377") != std::string::npos;
        },
        kWaitMs))
        << out;

    // The login, with the password the banner gave.
    sc_test::TcpClient t;
    ASSERT_TRUE(t.ConnectWithin("127.0.0.1", 2005, kWaitMs));
    ASSERT_TRUE(t.WaitFor("login: ", kWaitMs));
    ASSERT_TRUE(t.Send("engineer\r\n"));
    ASSERT_TRUE(t.WaitFor("Password: ", kWaitMs));
    ASSERT_TRUE(t.Send(password + "\r\n"));
    ASSERT_TRUE(t.WaitFor("---- HLX41M 1.00 build 88 Main Menu ----", kWaitMs)) << t.Received();
    ASSERT_TRUE(t.Send("X\r\n"));
    EXPECT_TRUE(t.WaitFor("To end the session, close the", kWaitMs)) << t.Received();
    t.Close();

    // An edit, checked, then reloaded on a Zelnor port.
    const std::string system = Dir() + "/" + kLive + "/system01.kesl";
    std::string text = ReadText(system);
    const size_t name = text.find("\"Sample studio\"");
    ASSERT_NE(std::string::npos, name);
    text.replace(name, 15, "\"Edited studio\"");
    std::ofstream(system) << text;
    out = Sh(kWalk, "build/bin/keslcheck " + kLive);
    EXPECT_NE(std::string::npos, out.find("name \"Edited studio\", mode controller (sc)")) << out;
    const size_t builds = run.Count("STARTUP: ConfigManager.Configure");
    const std::string reconfigure = "printf '.$RECONFIGURE\\r' | nc -q1 127.0.0.1 3737 | tr '\\r' '\\n'";
    out = Sh(kWalk, reconfigure);
    EXPECT_NE(std::string::npos, out.find(".A\n")) << out;
    EXPECT_TRUE(sc_test::Eventually([&] { return run.Count("STARTUP: ConfigManager.Configure") > builds; }, kWaitMs));

    // Bridge mode: a take waits for the router's confirmation, which a
    // connection that stays open sees; then a take made at the router.
    Sh(kWalk, "sed -i 's/systemMode = sc/systemMode = bridge/' " + kLive + "/system01.kesl");
    out = Sh(kWalk, "build/bin/keslcheck " + kLive);
    EXPECT_NE(std::string::npos, out.find("mode bridge")) << out;
    Sh(kWalk, reconfigure);
    AnswerBecomes(kWalk, "printf '.SV001,004\\r' | timeout 2 nc 127.0.0.1 3737 | tr '\\r' '\\n'     # .UV001,004",
                  ".UV001,004\n");
    EXPECT_NE(std::string::npos, ReadText(Dir() + "/build/routersim.log").find(" O1 I4\n"))
        << ReadText(Dir() + "/build/routersim.log");
    Sh(kWalk, "echo 'take 1 1 3' > build/run-card/routersim.in");
    AnswerBecomes(kWalk, "printf '.IV001\\r' | nc -q1 127.0.0.1 3737 | tr '\\r' '\\n'      # .AV001,003", ".AV001,003\n");
    EXPECT_NE(std::string::npos, ReadText(Dir() + "/build/routersim.log").find("routersim: local take L0001 O1 I3"));

    // Stopping: everything the run started ends, and the run ends cleanly,
    // even with a stand-in that has already gone (zzsim told to quit: its
    // FIFO loses its reader).
    std::ofstream(Dir() + "/build/zzsim.fifo") << "quit\n";
    EXPECT_TRUE(sc_test::Eventually(
        [&] {
            const int fd = open((Dir() + "/build/zzsim.fifo").c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0)
                close(fd);
            return fd < 0;
        },
        kWaitMs));
    ASSERT_TRUE(copy.Exists(kPidFile));
    out = Sh("README.md", "make stop");
    EXPECT_NE(std::string::npos, out.find("Stopped the card")) << out;
    int status = -1;
    ASSERT_TRUE(run.WaitExit(kWaitMs, &status)) << run.Output();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(copy.Exists("build/run-card/routersim.in"));
    EXPECT_FALSE(copy.Exists(kPidFile));
    sc_test::TcpClient gone;
    EXPECT_FALSE(gone.Connect("127.0.0.1", 2003, 500));  // routersim has gone too
}

// The hosted panels as the banner and the sample's README show them: a key
// of the desk panel takes (its long names give it levels), and the vision
// panel lights the camera on its monitor in its own colours, its two
// monitors named apart on their keys.
TEST_F(Newcomer, TheSamplePanelsTakeAndLightAsTheBannerShows)
{
    StartRun();
    const std::string banner = run.Output();
    for (const char* line : {"echo 'press 10 1' > build/run-card/vebussim.ctl",
                             "printf '.SV005,001\\r' | nc -q1 127.0.0.1 2500 | tr '\\r' '\\n'; echo 'show 11' > build/run-card/vebussim.ctl"})
        EXPECT_NE(std::string::npos, banner.find(line)) << line << "\n" << banner;
    const std::string log = Dir() + "/build/vebussim.log";
    ASSERT_TRUE(sc_test::Eventually(
        [&] {
            const std::string text = ReadText(log);
            return text.find("panel 10 key 1 \"Camera 1") != std::string::npos &&
                   text.find("panel 11 key 1 \"CAM 1") != std::string::npos;
        },
        kWaitMs))
        << ReadText(log);

    Sh(kWalk, "printf '.SV001,002\\r' | nc -q1 127.0.0.1 2500 | tr '\\r' '\\n'; echo 'show 10' > build/run-card/vebussim.ctl");
    Sh(kWalk, "echo 'press 10 1' > build/run-card/vebussim.ctl; echo 'release 10 1' > build/run-card/vebussim.ctl");
    AnswerBecomes(kWalk, "printf '.IV001\\r' | nc -q1 127.0.0.1 2500 | tr '\\r' '\\n'      # .AV001,001", ".AV001,001\n");

    // The last face the log shows of panel 11: key 1 lit, keys 5 and 6
    // naming the two monitors apart.
    std::string face;
    const bool lit = sc_test::Eventually(
        [&] {
            Sh(kWalk, "printf '.SV005,001\\r' | nc -q1 127.0.0.1 2500 | tr '\\r' '\\n'; echo 'show 11' > "
                      "build/run-card/vebussim.ctl");
            const std::string text = ReadText(log);
            const size_t start = text.rfind("panel 11 model 24 face:");
            const size_t end = start != std::string::npos ? text.find("panel 11 end", start) : std::string::npos;
            if (end == std::string::npos)
                return false;
            face = text.substr(start, end - start);
            const size_t key1 = face.find("panel 11 key 1 \"CAM 1");
            return key1 != std::string::npos && face.find(" colour 0\n", key1) != face.find(" colour ", key1);
        },
        kWaitMs);
    EXPECT_TRUE(lit) << face;
    EXPECT_NE(std::string::npos, face.find("ST1GM\" graphic")) << face;
    EXPECT_NE(std::string::npos, face.find("ST1VW\" graphic")) << face;
}

// Only the card's build fetches its ARM sysroot: the everyday commands work
// offline once the packages are installed.
TEST_F(Newcomer, OnlyTheCardsBuildFetchesItsSysroot)
{
    const struct {
        const char* target;
        bool fetches;
    } cases[] = {{"run", false}, {"run-fresh", false}, {"test", false}, {"build", false},
                 {"cross", true},  {"cross-test", true}, {"cross-bench", true}};
    for (const auto& c : cases) {
        std::string out;
        int code = -1;
        ASSERT_TRUE(sc_test::RunProgram("/usr/bin/make", {"-n", "-C", Dir(), c.target}, "", kWaitMs, &out, &code));
        ASSERT_EQ(0, code) << c.target << "\n" << out;
        EXPECT_EQ(c.fetches, out.find("scripts/cross-sysroot.sh") != std::string::npos) << c.target << "\n" << out;
    }
}

TEST_F(Newcomer, CtrlCStopsTheCardAndTheStandIns)
{
    StartRun();
    // The terminal's Ctrl-C reaches the whole group: the script, and the
    // card and stand-ins in the background of it, some of which take SIGINT
    // themselves and may be gone before the script stops them.
    ASSERT_EQ(0, kill(-run.Pid(), SIGINT));
    int status = -1;
    ASSERT_TRUE(run.WaitExit(kWaitMs, &status)) << run.Output();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_FALSE(copy.Exists(kPidFile));
    sc_test::TcpClient gone;
    EXPECT_FALSE(gone.Connect("127.0.0.1", 2003, 500));
    EXPECT_FALSE(gone.Connect("127.0.0.1", 2500, 500));
}

// make run SAMPLE=slave|krt: each sample has every file it reads, holds the
// one pid file (a second run is refused and leaves it alone), and make stop
// ends it and its stand-ins.
TEST_F(Newcomer, TheVebusSamplesStartCleanAndStop)
{
    for (const char* kind : {"slave", "krt"}) {
        SCOPED_TRACE(kind);
        sc_test::Child sample;
        sc_test::Child::Options o;
        o.cwd = Dir();
        ASSERT_TRUE(sample.Start("/bin/sh", {"scripts/run-vebus.sh", "build", kind}, o));
        ASSERT_TRUE(sample.WaitFor("vebussim: ready", kWaitMs)) << sample.Output();
        ASSERT_TRUE(sample.WaitFor("Protocol Manager - Start requested", kWaitMs)) << sample.Output();
        EXPECT_EQ(0u, sample.Count("ERROR:")) << sample.Output();
        ASSERT_TRUE(copy.Exists(kPidFile));

        std::string out;
        int code = -1;
        ASSERT_TRUE(sc_test::RunProgram("/bin/sh", {"-c", "cd '" + Dir() + "' && sh scripts/run-card.sh build"}, "",
                                        kWaitMs, &out, &code));
        EXPECT_EQ(1, code) << out;
        EXPECT_NE(std::string::npos, out.find("A card is already running")) << out;
        EXPECT_TRUE(copy.Exists(kPidFile));
        EXPECT_TRUE(sample.Running());

        out = Sh("README.md", "make stop");
        EXPECT_NE(std::string::npos, out.find("Stopped the card")) << out;
        int status = -1;
        ASSERT_TRUE(sample.WaitExit(kWaitMs, &status)) << sample.Output();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_FALSE(copy.Exists(kPidFile));
        EXPECT_FALSE(copy.Exists(std::string("build/run-vebus-") + kind + "/vebussim.ctl")) << "vebussim has ended";
    }
}

// A pid file whose run has ended is removed, and the process that now has
// its number (or none) gets no signal.
TEST_F(Newcomer, MakeStopSignalsNoStrangerForAStalePidFile)
{
    sc_test::Child stranger, gone;
    ASSERT_TRUE(stranger.Start("/bin/sleep", {"30"}));
    ASSERT_TRUE(gone.Start("/bin/true", {}));
    ASSERT_TRUE(gone.WaitExit(kWaitMs));
    for (pid_t pid : {stranger.Pid(), gone.Pid()}) {
        SCOPED_TRACE(pid);
        std::ofstream(Dir() + "/" + kPidFile) << pid << "\n";
        const std::string out = Sh("README.md", "make stop");
        EXPECT_NE(std::string::npos, out.find("No card is running")) << out;
        EXPECT_EQ(std::string::npos, out.find("kill")) << out;
        EXPECT_FALSE(copy.Exists(kPidFile));
    }
    EXPECT_TRUE(stranger.Running());
    const std::string out = Sh("README.md", "make stop");
    EXPECT_NE(std::string::npos, out.find("No card is running.")) << out;
}

TEST_F(Newcomer, TheSnmpExample)
{
    if (access("/usr/bin/snmpget", X_OK) != 0)
        GTEST_SKIP() << "Debian's snmp package is not installed";
    const std::string readme = ReadText(kSource + "/snmp/README.md");
    for (const char* line : {"build/bin/snmpsub --table snmp/example-table.txt &", "build/bin/netmibd --interface lo &"})
        EXPECT_NE(std::string::npos, readme.find(line)) << line;
    sc_test::Child sub, agent;
    sc_test::Child::Options o;
    o.cwd = Dir();
    ASSERT_TRUE(sub.Start(Dir() + "/build/bin/snmpsub", {"--table", "snmp/example-table.txt"}, o));
    ASSERT_TRUE(sub.WaitFor("listening", kWaitMs)) << sub.Output();
    ASSERT_TRUE(agent.Start(Dir() + "/build/bin/netmibd", {"--interface", "lo"}, o));
    ASSERT_TRUE(sub.WaitFor("ADDCOLUMN answer 0", kWaitMs)) << sub.Output() << agent.Output();
    ASSERT_TRUE(sub.WaitFor("ADDCOLUMN answer 0", kWaitMs)) << sub.Output();
    std::string out = Sh("snmp/README.md", "snmpget -v1 -c public -On 127.0.0.1 1.3.6.1.2.1.1.5.0");
    EXPECT_NE(std::string::npos, out.find(".1.3.6.1.2.1.1.5.0 = STRING: \"card-a\"")) << out;
    // The whole system group, in order: a variable the table left out
    // would end the walk there.
    out = Sh("snmp/README.md", "snmpwalk -v1 -c public -On 127.0.0.1 1.3.6.1.2.1.1");
    size_t at = 0;
    for (const char* line : {".1.3.6.1.2.1.1.1.0 = STRING: \"Sample controller\"", ".1.3.6.1.2.1.1.2.0 = OID: ",
                             ".1.3.6.1.2.1.1.3.0 = Timeticks: ", ".1.3.6.1.2.1.1.4.0 = STRING: \"engineer@studio-a\"",
                             ".1.3.6.1.2.1.1.5.0 = STRING: \"card-a\"", ".1.3.6.1.2.1.1.6.0 = STRING: \"Studio A rack 2\""}) {
        at = out.find(line, at);
        EXPECT_NE(std::string::npos, at) << line << "\n" << out;
        if (at == std::string::npos)
            break;
    }
    out = Sh("snmp/README.md", "snmpwalk -v1 -c public -On 127.0.0.1 1.3.6.1.4.1.90417.50.24.9");
    EXPECT_NE(std::string::npos, out.find(".1.3.6.1.4.1.90417.50.24.9.1.1 = INTEGER: 1")) << out;
    EXPECT_NE(std::string::npos, out.find(".1.3.6.1.4.1.90417.50.24.9.2.1 = STRING: \"input one\"")) << out;
    EXPECT_NE(std::string::npos, out.find(".1.3.6.1.4.1.90417.50.24.9.2.3 = STRING: \"input three\"")) << out;
    EXPECT_TRUE(sub.WaitFor("GET object=100 instance=0", kWaitMs)) << sub.Output();
}

TEST_F(Newcomer, TheEnvdumpExample)
{
    Sh("env/README.md",
       "perl -MCompress::Zlib -e '$d=pack(\"a131048\",\"bootcmd=run boot\\0ipaddr=10.0.0.5\\0\");$h=pack(\"V5\",0,0,"
       "length $d,crc32($d),24);print $h,pack(\"V\",crc32($h)),$d' > env.bin");
    const std::string out = Sh("env/README.md", "build/bin/envdump ipaddr= < env.bin");
    EXPECT_EQ("\n nn<7>\n A10.0.0.5\n", out);
}

}  // namespace
