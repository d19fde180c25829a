// The Vebus slave and KRT router protocols end to end: fpgasim under a card
// root, switchctl in controller mode on it without a router map, vebussim on
// the Vebus line (raw bytes, or KRT routers) and a Zelnor client on 2500.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/harness.h"

namespace {

const int kWaitMs = 10000;
const int kQuietMs = 300;

std::string Hex(const std::vector<int>& b)
{
    std::string s;
    char t[4];
    for (size_t i = 0; i < b.size(); ++i) {
        snprintf(t, sizeof t, i ? " %02X" : "%02X", b[i] & 0xFF);
        s += t;
    }
    return s;
}

// A data frame with its length byte and checksum: FD len type addr data sum.
std::vector<int> Stx4(int type, int addr, const std::vector<int>& data)
{
    std::vector<int> f = {0xFD, static_cast<int>(data.size()) + 3, type, addr};
    f.insert(f.end(), data.begin(), data.end());
    int sum = 0;
    for (size_t i = 1; i < f.size(); ++i)
        sum += f[i];
    f.push_back(sum & 0xFF);
    return f;
}

class VebusCard : public ::testing::Test {
protected:
    void TearDown() override
    {
        if (!ctl)
            return;
        const std::string out = ctl->Output();
        for (const char* fault : {"Sanitizer", "runtime error:", "FATAL"})
            EXPECT_EQ(std::string::npos, out.find(fault)) << out;
    }

    // Card at address addr with one port (and devices) on VEBUS1.
    // paced: the UARTs at line rate (a data frame is longer than the FPGA's
    // receive buffer, so it must not arrive all at once).
    ::testing::AssertionResult Start(int addr, const std::string& port, const std::string& devices,
                                     const std::vector<std::string>& role, bool paced = false)
    {
        const std::string live = root.LiveDir().substr(root.Path().size() + 1);
        root.WriteFile(live + "frame_config.txt", std::string("VEBUSADDR=") + static_cast<char>(addr));
        char name[32];
        snprintf(name, sizeof name, "system%02x.kesl", addr);
        root.WriteFile(live + name,
                       "object ConfigSettings() { configName = \"Vebus\" systemMode = sc }\n"
                       "object KnownPorts() { obj Port(1) { Interface = VEBUS1 " + port + " } }\n"
                       "object KnownDevices() { " + devices + " }\n");
        sim.reset(new sc_test::Child);
        std::vector<std::string> simArgs = {"--root", root.Path()};
        if (!paced)
            simArgs.push_back("--no-pacing");
        if (!sim->Start(sc_test::BinPath("fpgasim"), simArgs) ||
            !sim->WaitFor("fpgasim: ready", kWaitMs))
            return ::testing::AssertionFailure() << "fpgasim: " << sim->Output();
        bus.reset(new sc_test::Child);
        sc_test::Child::Options o;
        o.pipeStdin = true;
        std::vector<std::string> args = {"--root", root.Path()};
        if (!paced)
            args.push_back("--unpaced");
        args.insert(args.end(), role.begin(), role.end());
        if (!bus->Start(sc_test::BinPath("vebussim"), args, o) || !bus->WaitFor("vebussim: ready", kWaitMs))
            return ::testing::AssertionFailure() << "vebussim: " << bus->Output();
        ctl.reset(new sc_test::Child);
        if (!ctl->Start(sc_test::BinPath("switchctl"), {"--root", root.Path()}) ||
            !ctl->WaitFor("Protocol Manager - Start requested", kWaitMs))
            return ::testing::AssertionFailure() << "switchctl: " << (ctl ? ctl->Output() : "");
        tcp.reset(new sc_test::TcpClient);
        if (!tcp->ConnectWithin("127.0.0.1", 2500, kWaitMs))
            return ::testing::AssertionFailure() << "no 2500";
        return ::testing::AssertionSuccess();
    }
    ::testing::AssertionResult StartSlave(bool controlling, bool paced = false)
    {
        return Start(0x12,
                     std::string("Protocol = IVEBUS_SLAVE") +
                         (controlling ? " ControllingProtocol = 1 ControllingLevels = V" : ""),
                     "", {"raw"}, paced);
    }
    static std::string Tail(const std::string& s) { return s.size() > 1500 ? "..." + s.substr(s.size() - 1500) : s; }

    void Cmd(const std::string& line) { ASSERT_TRUE(bus->WriteStdin(line + "\n")); }
    // Sends a frame on the line and waits for the answer (or shows none comes).
    ::testing::AssertionResult Exchange(const std::string& frame, const std::string& answer)
    {
        Cmd("send " + frame);
        if (!bus->WaitFor("tx " + frame, kWaitMs))
            return ::testing::AssertionFailure() << "not sent: " << frame;
        if (answer.empty()) {
            if (bus->QuietFor("rx ", kQuietMs))
                return ::testing::AssertionSuccess();
            return ::testing::AssertionFailure() << frame << " was answered: " << Tail(bus->Output());
        }
        if (bus->WaitFor("rx " + answer, kWaitMs))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << frame << " got no " << answer << ":\n" << Tail(bus->Output());
    }
    // Polls until the answer comes (a request the update thread is still
    // queueing is not there yet), at most a few times.
    ::testing::AssertionResult PollUntil(const std::string& answer)
    {
        for (int i = 0; i < 50; ++i) {
            Cmd("send FA 07 12 19");
            if (!bus->WaitFor("rx ", kWaitMs))
                break;
            if (bus->WaitFor(answer, 1))
                return ::testing::AssertionSuccess();
            bus->WaitFor("\n", kWaitMs);
        }
        return ::testing::AssertionFailure() << "no " << answer << ":\n" << Tail(bus->Output());
    }
    // No route update on 2500 within the window (the port's own polls may come).
    bool NoUpdateFor(int windowMs) { return !tcp->WaitFor(".U", windowMs); }
    ::testing::AssertionResult Tcp(const std::string& line)
    {
        if (tcp->WaitFor(line, kWaitMs))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "no " << line << " on 2500: " << Tail(tcp->Received());
    }

    sc_test::CardRoot root;
    std::unique_ptr<sc_test::Child> sim;
    std::unique_ptr<sc_test::Child> bus;
    std::unique_ptr<sc_test::Child> ctl;
    std::unique_ptr<sc_test::TcpClient> tcp;
};

const char* const kAck = "FA 04 12 16";
const char* const kGeneralReply = "FB 34 12 00 00 00 00 46";

TEST_F(VebusCard, SlaveAnswersPollsUpdatesAndFirmwareQueries)
{
    ASSERT_TRUE(StartSlave(false));
    EXPECT_EQ(1u, ctl->Count("Protocol - Vebus (Slave) on")) << ctl->Output();
    EXPECT_TRUE(Exchange("FA 06 12 18", kAck));
    EXPECT_TRUE(Exchange("FA 06 13 19", ""));
    EXPECT_TRUE(Exchange("FA 07 12 19", kAck));
    // The master's crosspoint broadcast is a take here; the change goes
    // back to the master as a request at the next poll.
    EXPECT_TRUE(Exchange("FB 01 EF 00 01 05 0A 00", ""));
    EXPECT_TRUE(Tcp(".UV006,011\r"));
    EXPECT_TRUE(Exchange("FA 07 12 19", "FB 08 12 00 01 05 0A 2A"));
    EXPECT_TRUE(Exchange("FA 07 12 19", kAck));
    EXPECT_TRUE(Exchange("FB EF 12 0D 01 00 00 0F", "FB EF 12 D1 00 00 00 D2"));
    EXPECT_TRUE(Exchange("FB EF 12 0D 81 07 00 96", "FB EF 12 D1 07 00 00 D9"));

    // Bad checksums, other addresses, short bodies: nothing changes.
    EXPECT_TRUE(Exchange("FA 07 12 18", ""));
    EXPECT_TRUE(Exchange("FB 01 EF 00 01 07 0C 05", ""));
    EXPECT_TRUE(Exchange("FB EF 13 0D 01 00 00 10", ""));
    EXPECT_TRUE(Exchange(Hex(Stx4(0xEF, 0x12, {0x0D, 0x81})), "FA 05 12 17"));
    EXPECT_TRUE(Exchange(Hex(Stx4(0x09, 0x12, {0x02, 0x00, 0x07})), "FA 05 12 17"));
    EXPECT_TRUE(Exchange("FA 07 12 19", kAck));
    EXPECT_TRUE(NoUpdateFor(kQuietMs)) << tcp->Received();

}

// The time-out itself is under test: the clock is what the slave watches.
TEST_F(VebusCard, SlaveGoesOfflineThreeSecondsAfterTheLastPoll)
{
    ASSERT_TRUE(StartSlave(false));
    EXPECT_TRUE(Exchange("FA 07 12 19", kAck));
    const auto polled = std::chrono::steady_clock::now();
    std::this_thread::sleep_until(polled + std::chrono::milliseconds(2500));
    ASSERT_TRUE(tcp->Send(".SV003,004\r"));
    EXPECT_TRUE(Tcp(".UV003,004\r"));
    std::this_thread::sleep_until(polled + std::chrono::milliseconds(3400));
    ASSERT_TRUE(tcp->Send(".SV005,006\r"));
    EXPECT_TRUE(Tcp(".UV005,006\r"));
    // Queued while online; the later change was refused (offline).
    EXPECT_TRUE(Exchange("FA 07 12 19", "FB 08 12 00 01 02 03 20"));
    EXPECT_TRUE(Exchange("FA 07 12 19", kAck));
}

TEST_F(VebusCard, SlaveAppliesADataFileWhenBlock0Arrives)
{
    ASSERT_TRUE(StartSlave(false, true));
    EXPECT_TRUE(Exchange("FA 07 12 19", kAck));
    // Every output of every level from router input 8 (source 9), block 0 last.
    for (int b = 15; b >= 0; --b) {
        std::vector<int> data = {0x02, b};
        data.resize(252, 0x08);
        EXPECT_TRUE(Exchange(Hex(Stx4(0x09, 0x12, data)), kAck)) << b;
        if (b == 1) {
            EXPECT_TRUE(NoUpdateFor(kQuietMs)) << "applied before block 0: " << tcp->Received();
        }
    }
    EXPECT_TRUE(Tcp(",009\r"));
    ASSERT_TRUE(tcp->Send(".IV064\r"));
    EXPECT_TRUE(Tcp(".AV064,009\r"));
}

TEST_F(VebusCard, ControllingSlaveSendsTakesOnePerPollInOrder)
{
    ASSERT_TRUE(StartSlave(true));
    EXPECT_TRUE(Exchange("FA 07 12 19", kAck));
    ASSERT_TRUE(tcp->Send(".SV011,021\r.SV012,022\r"));
    EXPECT_TRUE(PollUntil("FB 08 12 00 01 0A 14 39"));
    EXPECT_TRUE(Exchange("FA 07 12 19", "FB 08 12 00 01 0B 15 3B"));
    EXPECT_TRUE(Exchange("FA 07 12 19", kAck));
}

TEST_F(VebusCard, ScModeCombosCrosspointRequestsAndItsEnd)
{
    ASSERT_TRUE(StartSlave(false));
    EXPECT_TRUE(Exchange("FA 07 12 19", kAck));
    // A change before SC mode leaves a request queued.
    EXPECT_TRUE(Exchange("FB 01 EF 00 01 07 0C 04", ""));
    EXPECT_TRUE(Tcp(".UV008,013\r"));
    EXPECT_TRUE(Exchange("FD 08 21 12 00 40 40 3E 3F 38", kAck));
    EXPECT_TRUE(Exchange("FA 07 12 19", kGeneralReply));
    EXPECT_TRUE(Exchange("FD 06 31 12 05 0A 00 58", kGeneralReply));
    EXPECT_TRUE(Tcp(".UV006,011\r"));
    EXPECT_TRUE(Exchange("FD 06 31 12 05 0A 10 68", kGeneralReply));
    // The input monitor's output is never applied.
    EXPECT_TRUE(Exchange(Hex(Stx4(0x31, 0x12, {0x3F, 0x01, 0x00})), kGeneralReply));
    EXPECT_TRUE(NoUpdateFor(kQuietMs)) << tcp->Received();
    ASSERT_TRUE(tcp->Send(".SV001,005\r"));
    EXPECT_TRUE(Tcp(".UV001,005\r"));
    EXPECT_TRUE(Exchange("FD 07 46 12 00 00 01 00 60", "FD 04 46 12 04 60"));
    // 255 crosspoints of a small router: one frame of 252.
    Cmd("send " + Hex(Stx4(0x46, 0x12, {0x00, 0x00, 0xFF, 0x00})));
    EXPECT_TRUE(bus->WaitFor("rx FD FF 46 12 04", kWaitMs)) << bus->Output();
    EXPECT_TRUE(Exchange("FA 06 12 18", kAck));
    EXPECT_TRUE(Exchange("FA 07 12 19", "FB 08 12 00 01 07 0C 2E")) << "SC mode ended: the request goes out";
}

TEST_F(VebusCard, MasterThatStopsWithTheRingFullDoesNotStallTakes)
{
    ASSERT_TRUE(StartSlave(false));
    EXPECT_TRUE(Exchange("FA 07 12 19", kAck));
    // 2000 takes on 2500: the ring fills after 31, then the master is gone.
    std::string takes;
    for (int i = 0; i < 2000; ++i) {
        char t[32];
        snprintf(t, sizeof t, ".SV%03d,%03d\r", i % 64 + 1, (i / 64) % 64 + 1);
        takes += t;
    }
    ASSERT_TRUE(tcp->Send(takes));
    EXPECT_TRUE(Tcp(".UV016,032\r")) << "the last take was answered";
    // A reconfiguration stops the protocol at once, though its update thread
    // waits for room in the ring.
    ASSERT_TRUE(tcp->Send(".&RECONFIGURE\r"));
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_TRUE(ctl->WaitFor("Protocol Manager - Shutdown completed", kWaitMs)) << ctl->Output();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(2000));
    EXPECT_TRUE(ctl->WaitFor("Protocol Manager - Start requested", kWaitMs));
}

// ------------------------------------------------------------ KRT

class KrtCard : public VebusCard {
protected:
    ::testing::AssertionResult StartKrt(const std::vector<std::string>& routers, const std::string& devices)
    {
        std::vector<std::string> role = {"krt"};
        role.insert(role.end(), routers.begin(), routers.end());
        return Start(0x01, "Protocol = VEBUS_KRT_ROUTER", devices, role);
    }
    ::testing::AssertionResult Status(const char* query, const char* answer)
    {
        if (!tcp->Send(query))
            return ::testing::AssertionFailure();
        return Tcp(answer);
    }
    // Waits until the device's status on 2500 is the one given.
    ::testing::AssertionResult StatusBecomes(const char* query, const char* answer)
    {
        const bool ok = sc_test::Eventually(
            [&] {
                tcp->Send(query);
                return tcp->WaitFor(answer, 50);
            },
            kWaitMs);
        return ok ? ::testing::AssertionSuccess()
                  : ::testing::AssertionFailure() << answer << " never came: " << tcp->Received();
    }
};

TEST_F(KrtCard, RouterOnlineBroadcastsRequestsNaksAndSilence)
{
    ASSERT_TRUE(StartKrt({"5"}, "obj Device(1) { deviceType = Krt deviceVebus = 5 }"));
    EXPECT_EQ(1u, ctl->Count("Protocol - KRT Vebus Router Protocol on")) << ctl->Output();
    EXPECT_TRUE(bus->WaitFor("rx FA 06 05 0B", kWaitMs)) << bus->Output();
    EXPECT_TRUE(bus->WaitFor("tx FA 04 05 09", kWaitMs));
    EXPECT_TRUE(StatusBecomes(".#45,05\r", ".A05,01\r"));

    ASSERT_TRUE(tcp->Send(".SVA045,006\r"));
    EXPECT_TRUE(bus->WaitFor("rx FB 01 EF 00 03 2C 05 24", kWaitMs)) << bus->Output();
    EXPECT_TRUE(bus->WaitFor("krt 05 xpt D45 S6 L03", kWaitMs));
    ASSERT_TRUE(tcp->Send(".SH045,006\r.SV045,000\r"));
    EXPECT_TRUE(bus->QuietFor("rx FB 01", kQuietMs)) << bus->Output();

    Cmd("take 5 6 11 1");
    EXPECT_TRUE(bus->WaitFor("tx FB 08 05 00 01 05 0A 1D", kWaitMs));
    EXPECT_TRUE(Tcp(".UV006,011\r"));
    EXPECT_TRUE(bus->WaitFor("rx FB 01 EF 00 01 05 0A 00", kWaitMs));
    Cmd("ask 5 6 1");
    EXPECT_TRUE(bus->WaitFor("tx FB 08 05 05 01 05 00 18", kWaitMs));
    EXPECT_TRUE(bus->WaitFor("rx FB 01 EF 00 01 05 0A 00", kWaitMs));

    // Six NAKs keep it online; the seventh takes it off; the off-poll brings it back.
    Cmd("nak 5 6");
    for (int i = 0; i < 6; ++i)
        EXPECT_TRUE(bus->WaitFor("tx FA 05 05 0A", kWaitMs)) << i;
    EXPECT_TRUE(bus->WaitFor("tx FA 04 05 09", kWaitMs));
    EXPECT_TRUE(Status(".#45,05\r", ".A05,01\r"));
    // A NAK that misses the reply window (a loaded machine) answers the next
    // poll, and the run of seven is broken: then the run is tried again.
    bool offline = false;
    for (int attempt = 0; attempt < 5 && !offline; ++attempt) {
        Cmd("nak 5 7");
        for (int i = 0; i < 7; ++i)
            ASSERT_TRUE(bus->WaitFor("tx FA 05 05 0A", kWaitMs)) << i;
        offline = bus->WaitFor("rx FA 06 05 0B", 1500);
    }
    EXPECT_TRUE(offline) << "back to off-polls";
    EXPECT_TRUE(StatusBecomes(".#45,05\r", ".A05,01\r"));

    // Silent: offline after more than 10 unanswered on-polls.
    Cmd("mute 5");
    EXPECT_TRUE(StatusBecomes(".#45,05\r", ".A05,02\r"));
    Cmd("unmute 5");
    EXPECT_TRUE(StatusBecomes(".#45,05\r", ".A05,01\r"));
}

TEST_F(KrtCard, ThreeThousandChangesLeaveTheRoutersEqualToTheTable)
{
    ASSERT_TRUE(StartKrt({"5", "6"}, "obj Device(1) { deviceType = Krt deviceVebus = 5 }\n"
                                     "obj Device(2) { deviceType = Krt deviceVebus = 6 }"));
    EXPECT_TRUE(StatusBecomes(".#45,05\r", ".A05,01\r"));
    EXPECT_TRUE(StatusBecomes(".#45,06\r", ".A06,01\r"));
    std::string takes;
    int src[64] = {};
    for (int i = 0; i < 3000; ++i) {
        const int d = (i * 7) % 64, s = (i * 13 + i / 64) % 64;
        src[d] = s;
        char t[32];
        snprintf(t, sizeof t, ".SV%03d,%03d\r", d + 1, s + 1);
        takes += t;
    }
    ASSERT_TRUE(tcp->Send(takes));
    char last[32];
    snprintf(last, sizeof last, "krt 06 xpt D%d S%d L01", (2999 * 7) % 64 + 1, src[(2999 * 7) % 64] + 1);
    EXPECT_TRUE(bus->WaitFor(last, 30000)) << "the last change reached the bus";
    // Whatever is still queued drains; then every router shows the table.
    EXPECT_TRUE(bus->QuietFor("rx FB 01", 500));
    for (const char* r : {"5", "6"}) {
        Cmd(std::string("dump ") + r);
        for (int d = 0; d < 64; ++d) {
            char want[48];
            snprintf(want, sizeof want, "krt %02X has D%d L0 S%d\n", r[0] - '0', d + 1, src[d] + 1);
            EXPECT_TRUE(bus->WaitFor(want, kWaitMs)) << want;
        }
    }
}

}  // namespace
