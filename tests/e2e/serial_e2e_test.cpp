// The serial ports end to end: fpgasim (its UARTs at line rate) under a card
// root, switchctl in controller mode on it, and the test as the far end of
// each UART line on its pseudo-terminal and as a Zelnor client on TCP.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <signal.h>
#include <stdio.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>

#include "common/protocols/probel/probel2_protocol.h"
#include "common/vebus/vebus_uart.h"
#include "platform_linux/card_root.h"
#include "platform_linux/serial_port.h"
#include "tests/common/vebus/vebus_frames.h"
#include "tests/e2e/pty_line.h"
#include "tests/menus/account.h"
#include "tests/support/harness.h"

namespace {

using Clock = std::chrono::steady_clock;
using serial_test::Line;

// SC_SOURCE_DIR has to be a string literal, since the path is joined to it at compile time. The
// closing slash matters too: ReadSample appends the file name directly.
const char* const kSampleLive = SC_SOURCE_DIR "/examples/card/mnt/flash/home/kivet3g/config.d/live/";
// These are copied unchanged from the sample card. The system file isn't among them, because
// WriteCard writes its own.
const char* const kSampleFiles[] = {"frame_config.txt", "sysnames.kesl", "disnames.kesl", "router01.kesl"};
const int kWaitMs = 10000;
// A quiet check that passes costs its whole window, while kWaitMs is spent in full only when
// something expected fails to come.
const int kQuietMs = 300;

// Controller mode; COM1 Zelnor 9600 8E1 RS-422, COM2 Probel 38400 8E1 on V.
const char* const kSystem =
    "object ConfigSettings() { configName = \"Serial\" systemMode = sc }\n"
    "object KnownPorts() {\n"
    "EXTRA"
    "  obj Port(3) { Interface = COM1 Protocol = ZELNOR Baudrate = 9600 DataBits = 8 Parity = Even\n"
    "                StopBits = 1 RS422Mode = 1 }\n"
    "  obj Port(4) { Interface = COM2 Protocol = PROBEL2 Baudrate = 38400 DataBits = 8 Parity = Even\n"
    "                StopBits = 1 ValidLevels = V }\n"
    "  obj Port(5) { Interface = VEBUS1 Protocol = ZELNOR }\n"
    "  obj Port(6) { Interface = TCP Protocol = ZELNOR TcpPort = 3737 }\n"
    "  obj Port(7) { Interface = TCP Protocol = ZELNOR TcpPort = 3738 }\n"
    "  obj Port(8) { Interface = TCP Protocol = ZELNOR TcpPort = 3739 }\n"
    "  obj Port(9) { Interface = TCP Protocol = ZELNOR TcpPort = 3740 }\n"
    "}\n";

// Binary mode keeps the line ends as they are in the sample. A file that can't be opened yields an
// empty string, not a failure, so a wrong path shows up only in how the card then behaves.
std::string ReadSample(const std::string& name)
{
    std::ifstream in(std::string(kSampleLive) + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Takes ints so that values above 0x7F need no cast at the call, and builds the string byte by
// byte so that a 0x00 inside a frame doesn't end it.
std::string Bytes(std::initializer_list<int> bytes)
{
    std::string s;
    for (int b : bytes)
        s.push_back(static_cast<char>(b));
    return s;
}

// Each test picks which parts it needs. StartSim comes first where a line is opened or hardware is
// expected, then OpenLine, then StartCard, so that the far end is already listening when the card
// starts. Leaving StartSim out gives a card without its FPGA.
class SerialCard : public ::testing::Test {
protected:
    // GoogleTest runs this even after a failed ASSERT, so a test that stops early still has the
    // card's output searched. Tests that never start switchctl leave ctl null and have nothing to
    // search.
    void TearDown() override
    {
        if (!ctl)
            return;
        const std::string out = ctl->Output();
        for (const char* fault : {"Sanitizer", "runtime error:", "FATAL"})
            EXPECT_EQ(std::string::npos, out.find(fault)) << out;
    }

    // The extra ports replace the EXTRA marker (5 characters) and so stand ahead of ports 3 to 9
    // in the file. With no extras the marker just disappears.
    void WriteCard(const std::string& extraPorts = "")
    {
        for (const char* f : kSampleFiles)
            root.WriteFile(LiveRel() + f, ReadSample(f));
        std::string system = kSystem;
        system.replace(system.find("EXTRA"), 5, extraPorts);
        root.WriteFile(LiveRel() + "system01.kesl", system);
    }
    // WriteFile is given paths relative to the root, so the root and the slash after it are cut
    // off: with root "/tmp/x", "/tmp/x/mnt/flash" becomes "mnt/flash".
    std::string LiveRel() const { return root.LiveDir().substr(root.Path().size() + 1); }

    ::testing::AssertionResult StartSim(bool pacing = true)
    {
        sim.reset(new sc_test::Child);
        std::vector<std::string> args = {"--root", root.Path()};
        if (!pacing)
            args.push_back("--no-pacing");
        // Returns only after the ready line, because the tests open the pseudo-terminals straight
        // afterwards with a single attempt.
        if (!sim->Start(sc_test::BinPath("fpgasim"), args) || !sim->WaitFor("fpgasim: ready", kWaitMs))
            return ::testing::AssertionFailure() << "fpgasim: " << sim->Output();
        return ::testing::AssertionSuccess();
    }
    ::testing::AssertionResult StartCard(const std::string& extraPorts = "")
    {
        WriteCard(extraPorts);
        ctl.reset(new sc_test::Child);
        if (!ctl->Start(sc_test::BinPath("switchctl"), {"--root", root.Path()}))
            return ::testing::AssertionFailure() << "switchctl did not start";
        // The tests count the port start lines as soon as this returns, so they rely on those
        // lines being printed before this one.
        if (!ctl->WaitFor("Protocol Manager - Start requested", kWaitMs))
            return ::testing::AssertionFailure() << ctl->Output();
        return ::testing::AssertionSuccess();
    }
    ::testing::AssertionResult OpenLine(Line* line, const char* name)
    {
        if (!line->Open(root.Path() + "/dev/fpga-uart-" + name))
            return ::testing::AssertionFailure() << "no line " << name;
        return ::testing::AssertionSuccess();
    }
    // The answered poll proves the port is being served, not merely accepting connections. It uses
    // EXPECT because ASSERT can't be used in a function that returns a value, so after a failure
    // the caller still gets a client, never null.
    std::unique_ptr<sc_test::TcpClient> Client(uint16_t port)
    {
        std::unique_ptr<sc_test::TcpClient> c(new sc_test::TcpClient);
        EXPECT_TRUE(c->ConnectWithin("127.0.0.1", port, kWaitMs)) << port;
        EXPECT_TRUE(c->Send(".#01\r"));
        EXPECT_TRUE(c->WaitFor(".A\r", kWaitMs)) << port << ": " << c->Received();
        return c;
    }
    // CPU time (user and system, all threads) of the controller so far, in ms.
    double CpuMs()
    {
        std::ifstream in("/proc/" + std::to_string(ctl->Pid()) + "/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The second field is the command name in parentheses, which may itself hold spaces or
        // parentheses, so the search is for the last one. Skipping two characters from there lands
        // on field 3, where the loop starts counting.
        size_t at = stat.rfind(')');
        if (at == std::string::npos)
            return 0;
        std::istringstream fields(stat.substr(at + 2));
        std::string f;
        double utime = 0, stime = 0;
        for (int i = 3; i <= 15 && fields >> f; ++i) {
            if (i == 14)
                utime = atof(f.c_str());
            if (i == 15)
                stime = atof(f.c_str());
        }
        // Both fields are in clock ticks. At 100 ticks a second, 25 user and 5 system ticks come
        // to 300 ms.
        return (utime + stime) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
    }

    // Members are destroyed in reverse order: the card first, then the simulator, and the folder
    // both work in last.
    sc_test::CardRoot root;
    std::unique_ptr<sc_test::Child> sim;
    std::unique_ptr<sc_test::Child> ctl;
};

// The length is passed on explicitly because a frame can contain zero bytes: destination 5 has
// 0x00 as its third byte.
std::string ProbelFrame(int type, unsigned dest, unsigned src)
{
    unsigned char buf[CProbel2Protocol::kMaxFrame] = {};
    const int n = CProbel2Protocol::BuildFrame(type, dest, src, buf);
    return std::string(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
}

}  // namespace

TEST_F(SerialCard, TakesOnBothLinesReachEveryPort)
{
    ASSERT_TRUE(StartSim());
    Line com1, com2;
    ASSERT_TRUE(OpenLine(&com1, "serial1"));
    ASSERT_TRUE(OpenLine(&com2, "serial2"));
    ASSERT_TRUE(StartCard());
    EXPECT_EQ(1u, ctl->Count("Protocol - Zelnor on COM1 started")) << ctl->Output();
    EXPECT_EQ(1u, ctl->Count("Protocol - Probel2 on COM2 started")) << ctl->Output();
    auto tcp = Client(2500);

    ASSERT_TRUE(com1.Write(".SV001,002\r"));
    EXPECT_TRUE(tcp->WaitFor(".UV001,002\r", kWaitMs)) << tcp->Received();
    EXPECT_TRUE(com1.WaitFor(".UV001,002\r", kWaitMs));

    // Probel: take destination 6 to source 4 (numbered from 0 on the wire).
    ASSERT_EQ(Bytes({0xFF, 0x02, 0x00, 0x05, 0x03, 0x76}), ProbelFrame(2, 5, 3));
    ASSERT_TRUE(com2.Write(ProbelFrame(2, 5, 3)));
    // The answer repeats the take with type 4 in place of 2, so the last byte falls by two as
    // well. In both frames the bytes after 0xFF add up to 0x80: 02+00+05+03+76 and 04+00+05+03+74.
    EXPECT_TRUE(com2.WaitFor(Bytes({0xFF, 0x04, 0x00, 0x05, 0x03, 0x74}), kWaitMs));
    EXPECT_TRUE(tcp->WaitFor(".UV006,004\r", kWaitMs)) << tcp->Received();
    EXPECT_TRUE(com1.WaitFor(".UV006,004\r", kWaitMs));

    // A take from TCP reaches both lines.
    ASSERT_TRUE(tcp->Send(".SV007,009\r"));
    EXPECT_TRUE(com1.WaitFor(".UV007,009\r", kWaitMs));
    // Type 4 again, with both numbers one lower than on the Zelnor side: 7 and 9 become 6 and 8.
    EXPECT_TRUE(com2.WaitFor(ProbelFrame(4, 6, 8), kWaitMs));
}

TEST_F(SerialCard, UpdatesLeaveCom1IntactInOrderAtLineRate)
{
    // Pacing must stay on here, since the test measures time on the wire.
    ASSERT_TRUE(StartSim());
    Line com1;
    ASSERT_TRUE(OpenLine(&com1, "serial1"));
    ASSERT_TRUE(StartCard());
    ASSERT_EQ(1u, ctl->Count("Protocol - Zelnor on COM1 started")) << ctl->Output();
    auto tcp = Client(2500);
    // The line's start-up traffic first.
    ASSERT_TRUE(com1.Write(".#01\r"));
    ASSERT_TRUE(com1.WaitFor(".A\r", kWaitMs));
    // The line has to be silent before the takes go out, or leftover bytes would be counted among
    // the 99 read below.
    ASSERT_TRUE(com1.Quiet(kQuietMs));

    std::string takes, expect;
    for (int d = 1; d <= 9; ++d) {
        char t[32];
        snprintf(t, sizeof t, ".SV%03d,%03d\r", d, 10 + d);
        takes += t;
        // An update differs from its take only in the second character, so .SV001,011 becomes
        // .UV001,011.
        t[1] = 'U';
        expect += t;
    }
    // Nine updates of 11 characters each, the CR included.
    ASSERT_EQ(99u, expect.size());
    auto start = Clock::now();
    // All nine takes go in one send, so updates arise faster than the line can carry them and have
    // to queue without loss or reordering.
    ASSERT_TRUE(tcp->Send(takes));
    std::string got = com1.ReadBytes(99, kWaitMs);
    EXPECT_EQ(expect, got);
    // 99 bytes of 11 bits at 9600 baud: 113.4 ms of wire. (Only the lower
    // bound holds under any load; how soon a reader sees them does not.)
    const double wireMs = 99 * 11 * 1000.0 / 9600;
    // The clock started before the send, so time spent in TCP and in the card can only lengthen
    // this and never break the lower bound. The 11 bits are start, eight data, parity and stop.
    const double totalMs = std::chrono::duration<double, std::milli>(com1.LastByteAt() - start).count();
    EXPECT_GE(totalMs, wireMs);
    EXPECT_TRUE(com1.Quiet(kQuietMs)) << "nothing more";
}

TEST_F(SerialCard, GarbageAndOverlongLinesOnCom1LoseNothing)
{
    ASSERT_TRUE(StartSim());
    Line com1;
    ASSERT_TRUE(OpenLine(&com1, "serial1"));
    menus_test::WriteAccount(root, "engineer", "Details-0nly");
    ASSERT_TRUE(StartCard());
    ASSERT_EQ(1u, ctl->Count("Protocol - Zelnor on COM1 started")) << ctl->Output();
    auto tcp = Client(2500);

    ASSERT_TRUE(com1.Write(".#01\r"));
    ASSERT_TRUE(com1.WaitFor(".A\r", kWaitMs));
    const size_t start = com1.Got().size();
    int refused = 0;
    // In turn: an unknown command, a destination of 999, a truncated command, a line of 302
    // characters where 256 fit, and binary bytes. The last has an explicit length of 11: three
    // bytes, seven letters and the CR.
    for (const std::string& bad : {std::string(".XYZ\r"), std::string(".SV999,001\r"), std::string(".S\r"),
                                   "." + std::string(300, 'S') + "\r", std::string("\x01\xFF\x80garbage\r", 11)}) {
        const size_t mark = com1.Got().size();
        ASSERT_TRUE(com1.Write(bad));
        ASSERT_TRUE(com1.Write(".#01\r"));
        // Each bad line is refused or dropped; the poll after it is answered.
        ASSERT_TRUE(com1.WaitFor(".A\r", kWaitMs)) << bad.size();
        // Everything since the mark is compared, so a second .E or a stray update before the
        // poll's answer fails the check.
        const std::string answer = com1.Got().substr(mark);
        EXPECT_TRUE(answer == ".A\r" || answer == ".E\r.A\r") << bad.size() << ": " << answer;
        refused += answer == ".E\r.A\r";
    }
    // A bad line may also be dropped silently, so only three of the five must have drawn an .E.
    EXPECT_GE(refused, 3) << com1.Got().substr(start);
    EXPECT_FALSE(tcp->WaitFor(".U", kQuietMs)) << "nothing was taken: " << tcp->Received();
    ASSERT_TRUE(com1.Write(".SV003,004\r"));
    EXPECT_TRUE(tcp->WaitFor(".UV003,004\r", kWaitMs)) << tcp->Received();
    EXPECT_TRUE(com1.WaitFor(".UV003,004\r", kWaitMs));
    // "Show card details": COM1's line format as set, and what the garbage
    // did (refused lines), where the UART itself counts nothing.
    std::string page;
    ASSERT_TRUE(menus_test::ConsolePage("engineer", "Details-0nly",
                                        {{"2", "Show CPU processes\r\n\r\n(X) Exit\r\n> "}, {"3", "Card details:"}},
                                        &page, kWaitMs));
    EXPECT_NE(std::string::npos, page.find("UART COM1  : 9600 8E1 RS-422, bytes in ")) << page;
    EXPECT_NE(std::string::npos, page.find("UART COM2  : 38400 8E1, bytes in ")) << page;
    unsigned lines = 0, answeredE = 0;
    const size_t at = page.find("Zelnor on COM 1: lines ");
    ASSERT_NE(std::string::npos, at) << page;
    ASSERT_EQ(2, sscanf(page.c_str() + at, "Zelnor on COM 1: lines %u, answered .E %u", &lines, &answeredE)) << page;
    // Twelve lines were sent: the first poll, five bad lines with a poll after each, and one take.
    // The bound of 8 leaves room for dropped ones.
    EXPECT_GE(lines, 8u) << page;
    EXPECT_GE(answeredE, 3u) << "the garbage lines were refused: " << page;
    EXPECT_NE(std::string::npos, page.find("Probel SWP02 on COM 2: messages ")) << page;
}

TEST_F(SerialCard, WithoutTheFpgaThePortsOpenAndTcpIsServed)
{
    ASSERT_TRUE(StartCard());
    EXPECT_EQ(1u, ctl->Count("ERROR: Could not open FPGA!")) << ctl->Output();
    EXPECT_EQ(1u, ctl->Count("Interface - Serial 1 initialised")) << ctl->Output();
    EXPECT_EQ(1u, ctl->Count("Interface - Vebus 1 initialised")) << ctl->Output();
    auto tcp = Client(2500);
    // Every update's send to COM1 returns at once (no FIFO to wait for).
    std::string batch;
    int answered = 0;
    for (int i = 0; i < 2000; ++i) {
        char t[32];
        // Destinations run through 1 to 64 and the source goes up by one after each full pass,
        // ending at 016,032. No take therefore repeats a route this loop has already made.
        snprintf(t, sizeof t, ".SV%03d,%03d\r", 1 + i % 64, 1 + (i / 64) % 64);
        ASSERT_TRUE(tcp->Send(t));
        t[1] = 'U';
        // Waiting for each update before the next take means that any delay in sending to COM1
        // would be felt on every one of the 2000 rounds.
        ASSERT_TRUE(tcp->WaitFor(t, kWaitMs)) << i;
        ++answered;
    }
    EXPECT_EQ(2000, answered);
}

TEST_F(SerialCard, WhenTheFpgaGoesAwayEveryTcpPortKeepsServing)
{
    ASSERT_TRUE(StartSim());
    Line com1;
    ASSERT_TRUE(OpenLine(&com1, "serial1"));
    ASSERT_TRUE(StartCard());
    ASSERT_EQ(1u, ctl->Count("Protocol - Zelnor on COM1 started")) << ctl->Output();
    auto tcp = Client(2500);
    ASSERT_TRUE(com1.Write(".SV001,002\r"));
    ASSERT_TRUE(tcp->WaitFor(".UV001,002\r", kWaitMs));

    ASSERT_TRUE(sim->Signal(SIGTERM));
    // The simulator must be gone before the new clients connect, so that they're served by a card
    // that has already lost its FPGA.
    ASSERT_TRUE(sim->WaitExit(kWaitMs));
    std::vector<std::unique_ptr<sc_test::TcpClient>> clients;
    for (uint16_t port : {2500, 3737, 3738, 3739, 3740})
        clients.push_back(Client(port));
    for (int round = 0; round < 3; ++round) {
        for (size_t i = 0; i < clients.size(); ++i) {
            char t[32];
            snprintf(t, sizeof t, ".SV%03d,%03d\r", static_cast<int>(10 + i), 20 + round);
            // Destinations 10 to 14 and sources 20 to 22 make fifteen different takes, so an
            // update from an earlier round can't satisfy a later wait.
            ASSERT_TRUE(clients[i]->Send(t));
            t[1] = 'U';
            for (auto& c : clients)
                EXPECT_TRUE(c->WaitFor(t, kWaitMs)) << t;
        }
    }
    // The interrupt file at its end is closed, not read in a loop: the card
    // stays nearly idle.
    const double before = CpuMs();
    auto t0 = Clock::now();
    EXPECT_TRUE(clients[0]->QuietFor(500));
    const double wall = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    // One spinning thread would use about as much CPU time as wall time, four times this limit:
    // around 500 ms against 125.
    EXPECT_LT(CpuMs() - before, wall / 4) << "a thread spins";
}

TEST_F(SerialCard, PortsWithoutHardwareFailToStart)
{
    ASSERT_TRUE(StartSim(false));
    // Listed first, so that a free port of their kind is there to be tried.
    ASSERT_TRUE(StartCard("  obj Port(1) { Interface = COM3 Protocol = ZELNOR Baudrate = 9600 }\n"
                          "  obj Port(2) { Interface = VEBUS2 Protocol = ZELNOR }\n"));
    EXPECT_EQ(1u, ctl->Count("ERROR: Serial 3 could not start")) << ctl->Output();
    EXPECT_EQ(1u, ctl->Count("ERROR: Vebus 2 could not start")) << ctl->Output();
    EXPECT_EQ(1u, ctl->Count("Interface - Serial 1 initialised")) << ctl->Output();
    auto tcp = Client(2500);
}

// A line that an earlier port has is no other port's: two protocols would
// share one UART's bytes.
TEST_F(SerialCard, ASecondPortOnALineIsSkippedWithALine)
{
    ASSERT_TRUE(StartSim(false));
    // Ports 10 and 11 stand first in the file, yet they are the ones skipped: the lower port
    // number keeps the line, whatever the order in the text.
    ASSERT_TRUE(StartCard("  obj Port(10) { Interface = COM1 Protocol = PROBEL2 }\n"
                          "  obj Port(11) { Interface = VEBUS1 Protocol = ZELNOR }\n"));
    EXPECT_EQ(1u, ctl->Count("WARNING: Port 10: COM1 is an earlier port's, skipped")) << ctl->Output();
    EXPECT_EQ(1u, ctl->Count("WARNING: Port 11: VEBUS1 is an earlier port's, skipped")) << ctl->Output();
    EXPECT_EQ(1u, ctl->Count("Protocol - Zelnor on COM1 started")) << ctl->Output();
    EXPECT_EQ(0u, ctl->Count("Protocol - Probel2 on COM1")) << ctl->Output();
    EXPECT_EQ(1u, ctl->Count("Protocol - Probel2 on COM2 started")) << ctl->Output();
    auto tcp = Client(2500);
}

// The frame layer on the real Vebus port: this process is the card side,
// through the register link to fpgasim; the test writes the far end.
TEST_F(SerialCard, VebusFramesCrossTheRealPortSplitAndAfterNoise)
{
    ASSERT_TRUE(StartSim());
    Line bus;
    ASSERT_TRUE(OpenLine(&bus, "vebus1"));
    // No switchctl is started in this test, so this process alone drives the registers. The root
    // must be set before the serial ports are initialised, as that's where the simulator is found.
    ASSERT_TRUE(CardRootSet(root.Path().c_str()));
    CSerialPort::InitSerialPorts();
    ASSERT_TRUE(CFpgaIO::Instance()->IsOpen());
    static CSerialPort port;
    port.InitResources();
    ASSERT_TRUE(port.Init(PORT_VEBUS1, 38400, 8, 'N', false));
    CVebusUart uart;
    uart.Init(&port, false);

    for (const vebus_test::SFrameCase& c : vebus_test::Frames()) {
        SCOPED_TRACE(c.Name);
        // Sending from a copy keeps c.Wire untouched for the comparison with what arrives.
        std::string frame = c.Wire;
        ASSERT_TRUE(uart.SendMessage(vebus_test::U(frame), static_cast<int>(frame.size()), 10));
        EXPECT_EQ(c.Wire, bus.ReadBytes(c.Wire.size(), kWaitMs));

        // Noise, then the frame in two writes.
        uart.ResetReceive();
        // The cut after three bytes makes the receiver find the start of the frame behind the
        // noise and then hold a partial frame until the second write.
        ASSERT_TRUE(bus.Write(Bytes({0xF0, 0xFF, 0x00}) + c.Wire.substr(0, 3)));
        ASSERT_TRUE(bus.Write(c.Wire.substr(3)));
        ASSERT_TRUE(uart.RecvMessageTimeout(kWaitMs));
        int length = 0;
        BYTE* body = uart.GetMessageIn(length);
        ASSERT_NE(nullptr, body);
        EXPECT_EQ(c.Body, std::string(reinterpret_cast<char*>(body), static_cast<size_t>(length)));
    }
    // A bad frame is dropped and the next one still arrives.
    uart.ResetReceive();
    // Both frames go in one write, so the receiver has to find the good one directly behind the
    // bad one. The 4 bytes checked below are the good frame's body.
    ASSERT_TRUE(bus.Write(Bytes({0xFA, 0x06, 0x12, 0x19}) + vebus_test::Frames()[2].Wire));
    ASSERT_TRUE(uart.RecvMessageTimeout(kWaitMs));
    int length = 0;
    ASSERT_NE(nullptr, uart.GetMessageIn(length));
    EXPECT_EQ(4, length);
    // Exactly one also shows that the noise and the split frames above weren't counted as checksum
    // errors. The counters are reached through the class, not this uart, so earlier use of the
    // link in the same process would add to them.
    EXPECT_EQ(1u, CVebusUart::LinkCounters(0).ChecksumErrors.load());
    // Its own frames were not heard: receiver suppression is on.
    EXPECT_FALSE(uart.RecvMessageTimeout(100));
    port.Shutdown();
}
