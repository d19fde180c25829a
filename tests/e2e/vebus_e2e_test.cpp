// The Vebus slave, KRT router and hosted-panel protocols end to end:
// fpgasim under a card root, switchctl in controller mode on it without a
// router map, vebussim on the Vebus line (raw bytes, KRT routers or hosted
// panels) and a Zelnor client on 2500. These show the wiring: a device
// comes on line, shows a take, goes offline and back, with bounds of
// seconds; the schedules' rules (periods, counts, time-outs) are held by
// the in-process tests on the test clock (vebus_dumb_clock_test.cpp,
// krt_router_test.cpp, vebus_slave_test.cpp).
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/menus/account.h"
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
                       "object KnownPorts() { obj Port(1) { Interface = VEBUS1 " + port + " } " + extraPorts + " }\n"
                       "object KnownDevices() { " + devices + " }\n");
        menus_test::WriteAccount(root, kConsoleUser, kConsolePassword);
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

    // The console's "Show card details" up to the text given, and "Show
    // managed devices" (an account is written before the card starts); a
    // new session goes on where the last one was, so X first.
    ::testing::AssertionResult CardDetails(std::string* page, const std::string& until)
    {
        return menus_test::ConsolePage(
            kConsoleUser, kConsolePassword,
            {{"X", "Main Menu"}, {"2", "Show CPU processes\r\n\r\n(X) Exit\r\n> "}, {"3", until}, {"", "(X) Exit"}},
            page, kWaitMs);
    }
    ::testing::AssertionResult ManagedDevices(std::string* page)
    {
        return menus_test::ConsolePage(kConsoleUser, kConsolePassword,
                                       {{"X", "Main Menu"},
                                        {"1", "Show managed devices\r\n\r\n(X) Exit\r\n> "},
                                        {"3", "Managed Devices:"},
                                        {"", "(X) Exit"}},
                                       page, kWaitMs);
    }
    static constexpr const char* kConsoleUser = "engineer";
    static constexpr const char* kConsolePassword = "Census-0nly";

    sc_test::CardRoot root;
    std::string extraPorts;  // more ports of the system file, after Port(1)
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
    // The master's crosspoint broadcast is a take here; the master is not
    // asked back for what it reported itself.
    EXPECT_TRUE(Exchange("FB 01 EF 00 01 05 0A 00", ""));
    EXPECT_TRUE(Tcp(".UV006,011\r"));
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
    // The interrogate waits for the last change of the file: one answered
    // while destination 64 was still idle would get no answer at all.
    EXPECT_TRUE(Tcp(".UO064,009\r"));
    ASSERT_TRUE(tcp->Send(".IV064\r"));
    EXPECT_TRUE(Tcp(".AV064,009\r"));
}

// vebussim as the bus master, broadcasting each change it makes (as a
// router does): each take reaches it once and comes back once.
TEST_F(VebusCard, ConfirmingMasterHearsEachTakeOnce)
{
    ASSERT_TRUE(Start(0x12, "Protocol = IVEBUS_SLAVE", "", {"master", "12"}));
    ASSERT_TRUE(bus->WaitFor("rx " + std::string(kAck), kWaitMs)) << bus->Output();
    ASSERT_TRUE(tcp->Send(".SV011,021\r"));
    EXPECT_TRUE(bus->WaitFor("request code 0 level 01 D11 S21", kWaitMs)) << Tail(bus->Output());
    EXPECT_TRUE(bus->WaitFor("tx FB 01 EF 00 01 0A 14", kWaitMs)) << "the master's confirmation";
    EXPECT_TRUE(Tcp(".UV011,021\r"));
    // A dozen polls later: no second request, no second update.
    EXPECT_TRUE(bus->QuietFor("request code", 600)) << Tail(bus->Output());
    EXPECT_FALSE(tcp->WaitFor(".UV011,021\r", 1)) << tcp->Received();
    EXPECT_EQ(1u, bus->Count("request code")) << Tail(bus->Output());
}

// A master that loads the whole crosspoint state is asked back for none of
// it, so a take made right after reaches it at once.
TEST_F(VebusCard, MasterThatLoadsADataFileGetsTheNextTakeAtOnce)
{
    ASSERT_TRUE(Start(0x12, "Protocol = IVEBUS_SLAVE", "", {"master", "12"}, true));
    ASSERT_TRUE(bus->WaitFor("rx " + std::string(kAck), kWaitMs)) << bus->Output();
    Cmd("datafile 9");
    EXPECT_TRUE(Tcp(".UO064,009\r")) << "the file's last change";
    const size_t polled = bus->Count("tx FA 07 12 19");
    ASSERT_TRUE(tcp->Send(".SV001,002\r"));
    EXPECT_TRUE(bus->WaitFor("request code 0 level 01 D1 S2", kWaitMs)) << Tail(bus->Output());
    // A poll or two for the update to reach the ring; 512 were queued ahead
    // of it when every change of the file went back.
    EXPECT_LE(bus->Count("tx FA 07 12 19") - polled, 10u) << Tail(bus->Output());
    EXPECT_EQ(1u, bus->Count("request code")) << Tail(bus->Output());
}

// "Show card details": whether the master polls, what came from it, and the
// bytes on the line that start no frame.
TEST_F(VebusCard, CardDetailsShowTheMasterPollingAndTheNoise)
{
    ASSERT_TRUE(StartSlave(false));
    EXPECT_TRUE(Exchange("FA 07 12 19", kAck));
    EXPECT_TRUE(Exchange("FB 01 EF 00 01 05 0A 00", ""));
    EXPECT_TRUE(Exchange("00 11 22", ""));
    EXPECT_TRUE(Exchange("FA 07 12 19", kAck));
    std::string page;
    ASSERT_TRUE(CardDetails(&page, "Card details:"));
    EXPECT_NE(std::string::npos, page.find("Vebus (Slave) on VEBUS 1: master polling (last sign ")) << page;
    EXPECT_NE(std::string::npos, page.find("), SC mode off; polls 2, NAKs 0, time-outs 0, broadcasts 1\r\n")) << page;
    unsigned outside = 0;
    const size_t at = page.find("UART VEBUS1: 38400 8N1, bytes in ");
    ASSERT_NE(std::string::npos, at) << page;
    ASSERT_EQ(1, sscanf(page.c_str() + page.find("outside frames ", at), "outside frames %u", &outside)) << page;
    EXPECT_GE(outside, 3u) << page;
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
    ASSERT_TRUE(tcp->Send(".SV008,013\r"));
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

// A router comes online, hears a take as a broadcast, its own take and
// interrogate reach the table and come back as broadcasts; silent it goes
// offline, answering again it comes back.
TEST_F(KrtCard, RouterOnlineSeesTakesAsksAndGoesOfflineAndBack)
{
    ASSERT_TRUE(StartKrt({"5"}, "obj Device(1) { deviceType = Krt deviceVebus = 5 }"));
    EXPECT_EQ(1u, ctl->Count("Protocol - KRT Vebus Router Protocol on")) << ctl->Output();
    EXPECT_TRUE(bus->WaitFor("rx FA 06 05 0B", kWaitMs)) << bus->Output();
    EXPECT_TRUE(bus->WaitFor("tx FA 04 05 09", kWaitMs));
    EXPECT_TRUE(StatusBecomes(".#45,05\r", ".A05,01\r"));

    ASSERT_TRUE(tcp->Send(".SVA045,006\r"));
    EXPECT_TRUE(bus->WaitFor("rx FB 01 EF 00 03 2C 05 24", kWaitMs)) << bus->Output();
    EXPECT_TRUE(bus->WaitFor("krt 05 xpt D45 S6 L03", kWaitMs));

    Cmd("take 5 6 11 1");
    EXPECT_TRUE(bus->WaitFor("tx FB 08 05 00 01 05 0A 1D", kWaitMs));
    EXPECT_TRUE(Tcp(".UV006,011\r"));
    EXPECT_TRUE(bus->WaitFor("rx FB 01 EF 00 01 05 0A 00", kWaitMs));
    Cmd("ask 5 6 1");
    EXPECT_TRUE(bus->WaitFor("tx FB 08 05 05 01 05 00 18", kWaitMs));
    EXPECT_TRUE(bus->WaitFor("rx FB 01 EF 00 01 05 0A 00", kWaitMs));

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

// ------------------------------------------------------------ hosted panels

class HostedCard : public KrtCard {
protected:
    struct SPanel {
        std::string id;       // ADDR:MODEL as vebussim plays it
        const char* text;     // the file's objects, or null for no file
        std::string file;     // the device's file name; empty: pADDR.kesl
        std::string model;    // the device's model; empty: the one played
    };
    // Panels at the given ADDR:MODEL with the file text each; the card at 0x01.
    ::testing::AssertionResult StartHosted(const std::vector<std::pair<std::string, std::string>>& panels)
    {
        std::vector<SPanel> list;
        for (const auto& p : panels)
            list.push_back({p.first, p.second.c_str(), "", ""});
        return StartPanels(list);
    }
    ::testing::AssertionResult StartPanels(const std::vector<SPanel>& panels)
    {
        std::vector<std::string> role = {"panel"};
        if (quietPolls)
            role.insert(role.begin(), "--quiet-polls");
        std::string devices;
        int n = 0;
        const std::string live = root.LiveDir().substr(root.Path().size() + 1);
        for (const SPanel& p : panels) {
            const std::string addr = p.id.substr(0, p.id.find(':'));
            const std::string model = p.model.empty() ? p.id.substr(p.id.find(':') + 1) : p.model;
            const std::string file = p.file.empty() ? "p" + addr + ".kesl" : p.file;
            if (p.text != nullptr)
                root.WriteFile(live + file, "#####\n" + std::string(p.text));
            devices += "obj Device(" + std::to_string(++n) + ") { deviceType = Panel deviceVebus = " +
                       std::to_string(strtoul(addr.c_str(), nullptr, 16)) + " deviceCode = " + model +
                       " deviceConfig = \"" + file + "\" } ";
            role.push_back(p.id);
        }
        const std::string names = "######\n"
                                  "object KnownSources() { numSources = 4 obj Source(2) { sN = \"VTR 2\" }"
                                  " obj Source(3) { sN = \"VTR 3\" } }\n"
                                  "object KnownDestinations() { numDestinations = 4 obj Destination(1) { dN = \"CAM 1\" } }\n"
                                  "object KnownLevels() { numLevels = 1 obj Level(1) { lN = VIDEO } }\n";
        root.WriteFile(live + "sysnames.kesl", names);
        root.WriteFile(live + "disnames.kesl", names);
        return Start(0x01, "Protocol = VEBUS_DUMB", devices, role);
    }
    // A Zelnor port on 3739 that reports device status, and a client on it.
    void WithStatusPort() { extraPorts = "obj Port(2) { Interface = TCP Protocol = ZELNOR TcpPort = 3739 ProtocolCustom = panelstatus }"; }
    ::testing::AssertionResult ConnectStatus()
    {
        status.reset(new sc_test::TcpClient);
        if (status->ConnectWithin("127.0.0.1", 3739, kWaitMs))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "no 3739: " << Tail(ctl->Output());
    }
    // The census of the card's pools, as the console's "Show card details"
    // prints it (an account written before the card starts).
    ::testing::AssertionResult Census(std::string* page) { return CardDetails(page, "Card details:"); }
    // In-use figure of a pool line of the census ("NAME  SIZE  IN USE ...").
    static int InUse(const std::string& page, const std::string& pool)
    {
        const size_t at = page.rfind(pool + " ");
        if (at == std::string::npos)
            return -1;
        unsigned size = 0, inUse = 0;
        if (sscanf(page.c_str() + at + pool.size(), "%u %u", &size, &inUse) != 2)
            return -1;
        return static_cast<int>(inUse);
    }
    bool quietPolls = false;  // vebussim leaves polls and their plain answers out

    std::unique_ptr<sc_test::TcpClient> status;
};

const char* const kTwoKeyFile = "object KnownMenus() { obj Menu(1) {\n"
                                " obj Button(1) { bT = \"Destination\" bV = 1 }\n"
                                " obj Button(2) { bT = \"Source\" bV = 2 } } }\n"
                                "object KnownSubpanels() { obj Subpanel(1) { defDest = 1 defLvl = 1 } }\n"
                                "object KnownColours() { obj Clr(19) { } }\n";

TEST_F(HostedCard, BringUpInOrderThenOnPolls)
{
    ASSERT_TRUE(StartHosted({{"5:30", kTwoKeyFile}}));
    EXPECT_EQ(1u, ctl->Count("Protocol - Vebus (Dumb) on")) << ctl->Output();
    EXPECT_EQ(1u, ctl->Count("Device - Device 5 attached to Vebus (Hosted Mode) protocol")) << ctl->Output();
    ASSERT_TRUE(bus->WaitFor("rx FA 07 05 0C", kWaitMs)) << Tail(bus->Output()) << Tail(ctl->Output());
    const std::string out = bus->Output();
    const size_t pump = out.find("rx FA 06 01 07");
    const size_t off = out.find("rx FA 06 05 0B");
    const size_t ack = out.find("tx FA 04 05 09");
    const size_t setup = out.find("rx FD 04 20 05 08 31");
    const size_t clear = out.find("rx FA 36 05 3B");
    const size_t update = out.find("rx FD ", setup + 1);
    const size_t onPoll = out.find("rx FA 07 05 0C");
    ASSERT_NE(std::string::npos, pump) << out;
    EXPECT_LT(pump, off);
    EXPECT_LT(off, ack);
    EXPECT_LT(ack, setup);
    EXPECT_LT(setup, clear);
    EXPECT_LT(clear, update);
    EXPECT_LT(update, onPoll) << out;
    EXPECT_NE(std::string::npos, out.find("tx FA 04 05 09", setup)) << "setup acknowledged";
}

TEST_F(HostedCard, PressTakesAndTheFaceShowsIt)
{
    ASSERT_TRUE(StartHosted({{"5:24", kTwoKeyFile}}));
    EXPECT_TRUE(bus->WaitFor("panel 05 key 1 \"CAM 1     \"", kWaitMs)) << Tail(bus->Output());
    ASSERT_TRUE(bus->WaitFor("rx FA 07 05 0C", kWaitMs));
    Cmd("press 5 2");
    EXPECT_TRUE(bus->WaitFor("tx FB 34 05 01 02 00 00 3C", kWaitMs)) << Tail(bus->Output());
    EXPECT_TRUE(Tcp(".UV001,002\r"));
    EXPECT_TRUE(bus->WaitFor("rx FD 07 30 05 02 08 FF 00 45", kWaitMs)) << Tail(bus->Output());
    Cmd("release 5 2");
    Cmd("show 5");
    EXPECT_TRUE(bus->WaitFor("panel 05 key 2 \"VTR 2     \" third \"0         \" graphic -1 colour 8", kWaitMs))
        << Tail(bus->Output());
    EXPECT_TRUE(bus->WaitFor("panel 05 end", kWaitMs));
}

// vebussim --quiet-polls: no poll and no answer that says nothing new, while
// the bring-up, packets, key events, joystick changes and NAKs still print.
TEST_F(HostedCard, QuietPollsLeaveOutOnlyThePollsAndTheirPlainAnswers)
{
    quietPolls = true;
    ASSERT_TRUE(StartHosted({{"5:24", kTwoKeyFile}}));
    EXPECT_TRUE(bus->WaitFor("rx FD 04 20 05 18 41", kWaitMs)) << Tail(bus->Output());  // DUMB_SETUP, model 24
    EXPECT_TRUE(bus->WaitFor("panel 05 key 1 \"CAM 1     \"", kWaitMs)) << Tail(bus->Output());
    Cmd("press 5 2");
    EXPECT_TRUE(bus->WaitFor("tx FB 34 05 01 02 00 00 3C", kWaitMs)) << Tail(bus->Output());
    EXPECT_TRUE(bus->WaitFor("rx FD 07 30 05 02 08 FF 00 45", kWaitMs)) << Tail(bus->Output());
    Cmd("joy 5 3");
    EXPECT_TRUE(bus->WaitFor("tx FB 34 05 00 00 03 00", kWaitMs)) << Tail(bus->Output());
    Cmd("nak 5 1");
    EXPECT_TRUE(bus->WaitFor("tx FA 05 05 0A", kWaitMs)) << Tail(bus->Output());
    // On-polls go on (vebussim counts them), unprinted.
    unsigned polls = 0;
    EXPECT_TRUE(sc_test::Eventually(
        [&] {
            Cmd("intervals 5");
            if (!bus->WaitFor("panel 05 on-poll interval median ", kWaitMs) || !bus->WaitFor(" ms over ", kWaitMs))
                return false;
            const std::string said = bus->Output();
            unsigned n = 0;
            if (sscanf(said.c_str() + said.rfind(" ms over ") + 9, "%u", &n) == 1)
                polls += n;
            return polls >= 20;
        },
        kWaitMs))
        << polls;
    const std::string out = bus->Output();
    for (const char* poll : {"FA 06 ", "FA 07 ", "FA 04 05 09"})
        EXPECT_EQ(std::string::npos, out.find(poll)) << poll << "\n" << Tail(out);
    // Replies without a key event: one to each packet, and the joystick's
    // change once; none to a poll.
    EXPECT_LE(bus->Count("tx FB 34 05 00 00 00 00") + bus->Count("tx FB 34 05 00 00 03 00"),
              bus->Count("rx FD ") + 1)
        << Tail(out);
}

// The status port hears a panel go offline when it falls silent and come
// back when it answers again; releasing control takes every panel offline
// and the bus falls quiet, taking it brings them back.
TEST_F(HostedCard, PanelsGoOfflineAndBackAsTheStatusPortHears)
{
    WithStatusPort();
    ASSERT_TRUE(StartHosted({{"5:30", kTwoKeyFile}, {"6:24", kTwoKeyFile}}));
    ASSERT_TRUE(ConnectStatus());
    ASSERT_TRUE(StatusBecomes(".#45,05\r", ".A05,01\r"));
    ASSERT_TRUE(StatusBecomes(".#45,06\r", ".A06,01\r"));
    size_t from = status->Received().size();
    // Every line reported on the status port since the last look.
    auto reported = [&](const std::vector<std::string>& lines) {
        const bool all = sc_test::Eventually(
            [&] {
                status->WaitFor("\r", 1);
                const std::string r = status->Received().substr(from);
                for (const std::string& l : lines)
                    if (r.find(l) == std::string::npos)
                        return false;
                return true;
            },
            kWaitMs);
        from = status->Received().size();
        return all ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << status->Received();
    };
    Cmd("mute 5");
    EXPECT_TRUE(reported({".&DEVICESTATUS,05,OFF\r"}));
    EXPECT_TRUE(Status(".#45,05\r", ".A05,02\r"));
    Cmd("unmute 5");
    EXPECT_TRUE(reported({".&DEVICESTATUS,05,ON\r"}));
    EXPECT_TRUE(Status(".#45,05\r", ".A05,01\r"));

    ASSERT_TRUE(tcp->Send(".$RELEASECONTROL\r"));
    EXPECT_TRUE(reported({".&DEVICESTATUS,05,OFF\r", ".&DEVICESTATUS,06,OFF\r"}));
    Cmd("stats");
    ASSERT_TRUE(bus->WaitFor("stats polls=", kWaitMs));
    EXPECT_TRUE(bus->QuietFor("rx ", kQuietMs)) << "the bus falls quiet: " << Tail(bus->Output());
    ASSERT_TRUE(tcp->Send(".$TAKECONTROL\r"));
    EXPECT_TRUE(reported({".&DEVICESTATUS,05,ON\r", ".&DEVICESTATUS,06,ON\r"}));
}

// Replies from unknown addresses or unasked, short replies, key 0 or past
// the model's keys, bad checksums and noise: no take, the panel stays
// online and 2500 keeps serving.
TEST_F(HostedCard, BadInputChangesNothing)
{
    ASSERT_TRUE(StartHosted({{"5:24", kTwoKeyFile}}));
    ASSERT_TRUE(StatusBecomes(".#45,05\r", ".A05,01\r"));
    for (const char* f : {"frame fb 34 09 01 02 00 00", "frame fb 34 ef 01 02 00 00", "frame fb 34 40 01 02 00 00",
                          "frame fd 34 05 01 02", "frame fb 34 05 01 00 00 00", "frame fb 34 05 01 51 00 00",
                          "send FB 34 05 01 02 00 00 00", "send 01 02 03 FF 00", "send FD 02 34"})
        Cmd(f);
    Cmd("stats");
    ASSERT_TRUE(bus->WaitFor("stats polls=", kWaitMs));
    EXPECT_TRUE(NoUpdateFor(kQuietMs)) << tcp->Received();
    ASSERT_TRUE(tcp->Send(".SV001,003\r"));
    EXPECT_TRUE(Tcp(".UV001,003\r"));
    EXPECT_TRUE(StatusBecomes(".#45,05\r", ".A05,01\r"));
}

TEST_F(HostedCard, TakeOnTwoFiveHundredSendsTheColourPacket)
{
    ASSERT_TRUE(StartHosted({{"5:24", kTwoKeyFile}}));
    ASSERT_TRUE(bus->WaitFor("rx FA 07 05 0C", kWaitMs)) << Tail(bus->Output());
    ASSERT_TRUE(tcp->Send(".SV001,002\r"));
    EXPECT_TRUE(Tcp(".UV001,002\r"));
    EXPECT_TRUE(bus->WaitFor("rx FD 07 30 05 02 08 FF 00 45", kWaitMs)) << Tail(bus->Output());
}

// Eleven route changes in one burst: the face ends equal to the route
// table (the refresh that runs anyway shows what the tickets left out).
TEST_F(HostedCard, ElevenTakesAndTheFaceFollows)
{
    std::string keys;
    for (int k = 1; k <= 4; ++k)
        keys += " obj Button(" + std::to_string(k) + ") { bT = \"Current Source Display\" bV = " + std::to_string(k) +
                " }\n";
    const std::string file = "object KnownMenus() { obj Menu(1) {\n" + keys +
                             " } }\n"
                             "object KnownSubpanels() { obj Subpanel(1) { defDest = 1 defLvl = 1 } }\n"
                             "object KnownColours() { obj Clr(19) { } }\n";
    ASSERT_TRUE(StartHosted({{"5:24", file}}));
    ASSERT_TRUE(bus->WaitFor("rx FA 07 05 0C", kWaitMs));
    // Round the four destinations, sources 3 and 2 in turn.
    std::string takes;
    int src[5] = {};
    for (int i = 0; i < 11; ++i) {
        const int d = i % 4 + 1;
        src[d] = (i / 4) % 2 == 0 ? 3 : 2;
        char t[16];
        snprintf(t, sizeof t, ".SV%03d,%03d\r", d, src[d]);
        takes += t;
    }
    ASSERT_TRUE(tcp->Send(takes));
    ASSERT_TRUE(Tcp(".UV003,003\r")) << "the last take";
    const bool same = sc_test::Eventually(
        [&] {
            Cmd("show 5");
            if (!bus->WaitFor("panel 05 model 24 face:", kWaitMs) || !bus->WaitFor("panel 05 end", kWaitMs))
                return false;
            const std::string out = bus->Output();
            const size_t face = out.rfind("panel 05 model 24 face:");
            for (int d = 1; d <= 4; ++d) {
                char want[48];
                snprintf(want, sizeof want, "panel 05 key %d \"VTR %d     \"", d, src[d]);
                if (out.find(want, face) == std::string::npos)
                    return false;
            }
            return true;
        },
        kWaitMs);
    EXPECT_TRUE(same) << "the face shows the route table: " << Tail(bus->Output());
}

// A panel whose file is missing, corrupt or named outside the folder, or
// whose model is no hosted model: it answers its off-poll but stays offline,
// lends nothing from the pools (the console's census says so), is never set
// up meanwhile, and the menus say why. (That it is tried at every fifth
// turn is held on the test clock: HostedClock.PanelsThatCannotComeOnline...)
struct SUnhappy {
    const char* name;
    const char* text;  // null: no file written
    const char* file;
    const char* model;
    const char* raw;   // written as it is (no header), when not null
    const char* said;  // what "Show managed devices" gives under its device line
};

const char* const kNoFile = "model 30, offline: configuration file missing or refused";

void PrintTo(const SUnhappy& c, std::ostream* os)
{
    *os << c.name;
}

class HostedUnhappy : public HostedCard, public ::testing::WithParamInterface<SUnhappy> {};

TEST_P(HostedUnhappy, StaysOfflineLendsNothingAndTheMenusSayWhy)
{
    const SUnhappy& c = GetParam();
    if (c.raw != nullptr)
        root.WriteFile(root.LiveDir().substr(root.Path().size() + 1) + c.file, c.raw);
    ASSERT_TRUE(StartPanels({{"5:30", c.text, c.file, c.model}}));
    ASSERT_TRUE(bus->WaitFor("rx FA 06 05 0B", kWaitMs)) << Tail(bus->Output()) << Tail(ctl->Output());
    ASSERT_TRUE(bus->WaitFor("tx FA 04 05 09", kWaitMs)) << "it answers";
    EXPECT_TRUE(Status(".#45,05\r", ".A05,02\r"));
    std::string page;
    ASSERT_TRUE(Census(&page));
    for (const char* pool : {"LCD panels", "XY panels", "name tables", "buddy groups"})
        EXPECT_EQ(0, InUse(page, pool)) << pool << ":\n" << page;
    // The menus say why: the device line as it was, and under it the
    // address, port, protocol, model and reason.
    ASSERT_TRUE(ManagedDevices(&page));
    EXPECT_NE(std::string::npos,
              page.find(std::string("Device 05 is [OFFLINE]\r\n    address 5 on VEBUS 1, Vebus (Hosted Panels): ") +
                        c.said + ", last message "))
        << page;
    const std::string out = bus->Output();
    EXPECT_EQ(std::string::npos, out.find("rx FD 04 20 05")) << "never set up";
    EXPECT_EQ(std::string::npos, out.find("rx FA 07 05")) << "never on-polled";
}

INSTANTIATE_TEST_SUITE_P(Panels, HostedUnhappy,
                         ::testing::Values(SUnhappy{"Missing", nullptr, "nofile.kesl", "", nullptr, kNoFile},
                                           SUnhappy{"Corrupt", nullptr, "corrupt.kesl", "", "\x01\x02garbage", kNoFile},
                                           // The name refused, no record of the device is kept.
                                           SUnhappy{"OutsideTheFolder", nullptr, "../x", "", nullptr,
                                                    "offline: configuration file missing or refused"},
                                           SUnhappy{"Model27", kTwoKeyFile, "", "27", nullptr,
                                                    "model 27, offline: model not hosted"}),
                         [](const ::testing::TestParamInfo<SUnhappy>& i) { return std::string(i.param.name); });
// Buddies: a Level key on either panel changes the other's face at its next
// refresh, and still does after the panel with the buddy list has dropped
// off the bus and come back.
TEST_F(HostedCard, BuddiesFollowEachOtherAcrossAReconnect)
{
    const std::string level = "object KnownMenus() { obj Menu(1) { obj Button(1) { bT = \"Level\" bV = 1 } } }\n"
                              "object KnownSubpanels() { obj Subpanel(1) { defDest = 1 defLvl = 1 } }\n"
                              "object KnownColours() { obj Clr(19) { } }\n";
    ASSERT_TRUE(StartHosted({{"5:26", level + "object KnownBuddyPanels() { obj BuddyPanel(1) { vebusAddress = 6 } }\n"},
                             {"6:24", level}}));
    ASSERT_TRUE(StatusBecomes(".#45,05\r", ".A05,01\r"));
    ASSERT_TRUE(StatusBecomes(".#45,06\r", ".A06,01\r"));
    // Presses key 1 on one panel; the other's key 1 is updated.
    auto follows = [&](const char* pressed, const char* other) {
        Cmd(std::string("press ") + pressed + " 1");
        Cmd(std::string("release ") + pressed + " 1");
        return bus->WaitFor(std::string("30 0") + other + " 01 ", kWaitMs);
    };
    EXPECT_TRUE(follows("5", "6")) << Tail(bus->Output());
    EXPECT_TRUE(follows("6", "5")) << Tail(bus->Output());
    Cmd("mute 5");
    ASSERT_TRUE(StatusBecomes(".#45,05\r", ".A05,02\r"));
    Cmd("unmute 5");
    ASSERT_TRUE(StatusBecomes(".#45,05\r", ".A05,01\r"));
    EXPECT_TRUE(follows("5", "6")) << Tail(bus->Output());
    EXPECT_TRUE(follows("6", "5")) << Tail(bus->Output());
}

}  // namespace
