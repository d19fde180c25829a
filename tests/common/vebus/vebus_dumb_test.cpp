// The hosted-panel master on a recording link with scripted panels: the
// bring-up sequence, legends and colour packets, packet splitting, the NAK
// and time-out rules, poll intervals, tickets, control loss, panels that
// cannot come online, buddy groups across reconnects, lost packets and bad
// input.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/base/trace.h"
#include "common/system/config_provider.h"
#include "common/system/dumb_panel_manager.h"
#include "common/vebus/vebus_dumb_protocol.h"
#include "tests/common/vebus/panel_link.h"
#include "tests/common/vebus/slave_rig.h"
#include "tests/panel/panel_rig.h"
#include "tests/panel/test_model.h"

namespace {

using vebus_test::CPanelLink;
typedef std::vector<std::string> Frames;

// One process-wide rig (the protocol pool has one hosted-panel object);
// each test starts it afresh.
struct SShared {
    vebus_test::SRig rig{0x01};
    CDumbPanelManager dpm;
    CConfigProvider cp;
    CVebusDumbProtocol* p = nullptr;
    SShared()
    {
        rig.pm.SetRouteTableMode(RT_MODE_SC);
        p = static_cast<CVebusDumbProtocol*>(rig.pm.AllocateProtocol(PROTOCOL_VEBUS_DUMB));
    }
};

SShared& Shared()
{
    static SShared* s = new SShared;
    return *s;
}

const char* kTwoKeys = "object KnownMenus() { obj Menu(1) {\n"
                       " obj Button(1) { bT = \"Destination\" bV = 1 }\n"
                       " obj Button(2) { bT = \"Source\" bV = 2 } } }\n"
                       "object KnownSubpanels() { obj Subpanel(1) { defDest = 1 defLvl = 1 } }\n"
                       "object KnownColours() { obj Clr(19) { } }\n";

class HostedPanels : public ::testing::Test {
protected:
    void SetUp() override
    {
        CPlatformServices::SetCardMaster(true);
        s.cp.Init();
        s.cp.SetWorkingDirectory(files.Dir().c_str());
        s.dpm.Init(&s.cp);
        s.rig.names.Init();
        CNameTable* names = s.rig.names.GetSystemLongNameTable();
        names->Init();
        names->SetMaxSources(32);
        names->SetMaxDests(4);
        names->SetMaxLevels(1);
        names->SetName(NAME_DESTINATION, 0, "CAM 1");
        for (int i = 0; i < 32; ++i)
            names->SetName(NAME_SOURCE, i, ("SRC " + std::to_string(i + 1)).c_str());
        names->SetName(NAME_SOURCE, 1, "VTR 2");
        for (TSrcDest d = 0; d < 64; ++d)
            s.rig.pm.SetXPT(d, SRCDEST_IDLE, 0xFFFF, nullptr);
        p->Init(nullptr, &s.rig.pm, &s.dpm);
        p->SetLink(&link);
        p->SetValidRange(0, 0, 0xFFFF);
    }
    void TearDown() override
    {
        p->ClearDevices();
        EXPECT_EQ(0u, s.dpm.InUse()) << "panel pool not full";
        EXPECT_EQ(0u, s.rig.names.InUse()) << "name-table pool not full";
        p->SetLink(nullptr);
    }

    // A panel of the model at addr with the file text (or a file name that
    // is not written, when text is null).
    void Add(int addr, int model, const char* text, const std::string& name = "")
    {
        std::string file = name.empty() ? "p" + std::to_string(addr) : name;
        if (text != nullptr)
            file = files.Write(text, panel_test::FORM_PLAIN, file);
        void* h = s.cp.AddDeviceConfig(addr, DEVTYPE_PANEL, model, file.c_str(), "");
        ASSERT_TRUE(p->AddDevice(h, addr));
        link.Panel(addr);
    }
    // Off-polls until addr has had its turn.
    void OffPollTurn() { p->SendOffPoll(); Pump(); }
    // Hands every reply waiting on the link to the protocol.
    void Pump()
    {
        while (p->ProcessDataTimeout(0)) {
        }
    }
    void BringOnline(int addr)
    {
        for (int i = 0; i < 64 && !p->IsDeviceOnline(addr); ++i)
            OffPollTurn();
        ASSERT_TRUE(p->IsDeviceOnline(addr));
    }
    static std::string LegendEntry(int id, int colour, const std::string& text)
    {
        std::vector<int> b{id, colour};
        std::string t = (text + "          ").substr(0, 10);
        for (char c : t)
            b.push_back(static_cast<unsigned char>(c));
        return vebus_test::Hex(b);
    }

    SShared& s = Shared();
    CVebusDumbProtocol* p = Shared().p;
    CPanelLink link;
    panel_test::CPanelFiles files;
};

TEST_F(HostedPanels, BringUpInOrderThenOnPolls)
{
    Add(5, 30, kTwoKeys);
    p->SendOffPoll();
    EXPECT_EQ((Frames{"FA 06 05 0B"}), link.Take());
    Pump();
    ASSERT_TRUE(p->IsDeviceOnline(5));
    Frames f = link.Take();
    ASSERT_GE(f.size(), 3u);
    EXPECT_EQ("FD 04 20 05 08 31", f[0]);
    EXPECT_EQ("FA 36 05 3B", f[1]);
    for (size_t i = 2; i < f.size(); ++i)
        EXPECT_EQ(0u, f[i].rfind("FD ", 0)) << "update packets only before the first on-poll: " << f[i];
    EXPECT_NE(std::string::npos, f.back().find(" 30 05 ")) << "last packet closes the update";
    p->SendOnPoll();
    EXPECT_EQ((Frames{"FA 07 05 0C"}), link.Take());
}

TEST(HostedSetupCode, ModelsAnnounceTheirCode)
{
    const int cases[][2] = {{29, 6}, {30, 8}, {31, 16}, {24, 24}, {26, 26}, {32, 32}, {36, 36}};
    for (const auto& c : cases) {
        const SPanelModel* model = BuiltInPanelModels().Find(c[0]);
        ASSERT_NE(nullptr, model) << "model " << c[0];
        EXPECT_EQ(c[1], model->SetupCode) << "model " << c[0];
    }
}

// A model the card does not host comes online by its table line alone: a
// table that differs from the card's by that line gives it its set-up code,
// its keys, its position map and its fixed window; with the card's table
// the same panel stays offline.
TEST_F(HostedPanels, ATestModelComesOnlineByItsTableLineAlone)
{
    const char* file =
        "object KnownSources() { numSources = 4 }\n"
        "object KnownDestinations() { numDestinations = 4 }\n"
        "object KnownLevels() { numLevels = 1 }\n"
        "object KnownMenus() { obj Menu(1) {\n"
        " obj Button(3) { bT = \"Destination\" bV = 3 }\n"
        " obj Button(4) { bT = \"Source\" bV = 2 }\n"
        " obj Button(13) { bT = \"Source\" bV = 4 } } }\n"
        "object KnownSubpanels() { obj Subpanel(1) { defDest = 1 defLvl = 1 } }\n";
    Add(9, panel_test::kTestModel, file);
    OffPollTurn();
    EXPECT_FALSE(p->IsDeviceOnline(9)) << "the card's table has no line for the model";
    p->ClearDevices();
    link.Take();

    static const panel_test::STestModelTable* s_lines = new panel_test::STestModelTable;
    static const CPanelModelTable s_models = s_lines->Table();
    p->SetPanelModels(&s_models);
    Add(9, panel_test::kTestModel, file);
    p->SendOffPoll();
    Pump();
    const bool online = p->IsDeviceOnline(9);
    const Frames f = link.Take();
    CPanel* panel = p->PanelAt(9);
    p->SetPanelModels(nullptr);
    ASSERT_TRUE(online);
    ASSERT_NE(nullptr, panel);
    ASSERT_GE(f.size(), 4u) << ::testing::PrintToString(f);
    EXPECT_EQ("FD 04 20 09 47 74", f[1]) << "its own set-up code";
    EXPECT_NE(std::string::npos, f[3].find(LegendEntry(2, 0, "TEST MODEL"))) << f[3];
    EXPECT_EQ(PANEL_CLASS_XY, panel->GetPanelClass());
    EXPECT_EQ(12, panel->GetPanelKeys());

    link.Press(9, 4);   // acts as key 3: destination 3
    link.Press(9, 3);   // acts as key 4: source 2
    link.Press(9, 13);  // past its 12 keys: not source 4
    for (int i = 0; i < 3; ++i) {
        p->SendOnPoll();
        Pump();
    }
    EXPECT_EQ(2, panel->GetSubPanel(0).Dest);
    EXPECT_EQ(1u, s.rig.pm.GetXPT(2, 0)) << "source 2 on destination 3";
}

TEST_F(HostedPanels, LegendEntryAndColourPacketOfATake)
{
    Add(5, 24, kTwoKeys);
    p->SendOffPoll();
    link.Take();
    Pump();
    ASSERT_TRUE(p->IsDeviceOnline(5));
    Frames f = link.Take();
    ASSERT_EQ(3u, f.size()) << ::testing::PrintToString(f);
    EXPECT_NE(std::string::npos, f[2].find("FD 1C 30 05 " + LegendEntry(1, 5, "CAM 1"))) << f[2];
    EXPECT_NE(std::string::npos, f[2].find(LegendEntry(2, 4, "VTR 2"))) << f[2];

    link.Press(5, 2);
    p->SendOnPoll();
    Pump();
    EXPECT_EQ(1u, s.rig.pm.GetXPT(0, 0)) << "source 2 taken to destination 1 on V";
    ASSERT_TRUE(p->TakeRefreshRequest()) << "a key event asks for a refresh";
    link.Take();
    p->CheckForUpdates();
    EXPECT_EQ((Frames{"FD 07 30 05 02 08 FF 00 45"}), link.Take());
}

// The salvo key is lit for a second after it fired a salvo that is not
// held as made, and the refresh that puts it out falls due then, not at the
// next forced refresh; on the test clock, from 0 and across its wrap.
TEST_F(HostedPanels, SalvoLampGoesOutWhenItsSecondIsUp)
{
    const char* file = "object KnownMenus() { obj Menu(1) { obj Button(1) { bT = \"System Salvo\" bV = 1 } } }\n"
                       "object KnownColours() { obj Clr(15) { } }\n";
    TSalvo* salvo = s.rig.config.GetSalvo(0);
    salvo->Xpts[0] = TXpt{2, 3, 0x0001};
    salvo->NumberOfXpts = 1;
    s.rig.pm.SetLock(3, LOCK_ENABLED, nullptr);  // fired, never made
    for (PlatformTime base : {0u, 0xFFFFFFF0u}) {
        SCOPED_TRACE(base);
        panel_test::SetClock(base);
        p->ClearDevices();
        Add(5, 24, file);
        BringOnline(5);
        p->TakeRefreshRequest();
        link.Take();
        const PlatformTime refreshed = CPlatformServices::GetTimeNow();
        link.Press(5, 1);
        p->SendOnPoll();
        Pump();
        ASSERT_TRUE(p->TakeRefreshRequest());
        link.Take();
        p->CheckForUpdates();
        // salvo_on, entry 15 (204), is colour 6; salvo_off, entry 14 (3), colour 1.
        EXPECT_EQ((Frames{"FD 07 30 05 01 06 FF 00 42"}), link.Take());
        panel_test::SetClock(base + 999);
        EXPECT_FALSE(p->RefreshFallsDue(refreshed, refreshed));
        panel_test::SetClock(base + 1000);
        EXPECT_TRUE(p->RefreshFallsDue(refreshed, refreshed));
        p->CheckForUpdates();
        EXPECT_EQ((Frames{"FD 07 30 05 01 01 FF 00 3D"}), link.Take());
        EXPECT_FALSE(p->RefreshFallsDue(refreshed, refreshed)) << "out: nothing more falls due";
        EXPECT_TRUE(p->RefreshFallsDue(refreshed + CVebusDumbProtocol::kRefreshMs, refreshed));
    }
    CPlatformServices::UseSystemClock();
    s.rig.pm.SetLock(3, LOCK_DISABLED, nullptr);
    salvo->NumberOfXpts = 0;
}

// Item 3 shows what happens on the bus; its polls and their plain answers,
// many a second, only while item 6 is on too.
TEST_F(HostedPanels, PollLinesShowOnlyWithTheirOwnSwitch)
{
    Add(5, 24, kTwoKeys);
    BringOnline(5);
    link.Take();
    const uint32_t saved = __trace_enable_bitmap.load();
    const struct {
        const char* name;
        uint32_t mask;
        bool polls;
        bool events;
    } cases[] = {
        {"item 3 alone", 1u << TRACE_VEBUS_DUMB, false, true},
        {"items 3 and 6", (1u << TRACE_VEBUS_DUMB) | (1u << TRACE_VEBUS_POLLS), true, true},
        {"item 6 alone", 1u << TRACE_VEBUS_POLLS, false, false},
    };
    for (const auto& c : cases) {
        __trace_enable_bitmap = c.mask;
        testing::internal::CaptureStdout();
        p->SendOnPoll();
        Pump();
        link.Press(5, 2);
        p->SendOnPoll();
        Pump();
        const std::string out = testing::internal::GetCapturedStdout();
        __trace_enable_bitmap = saved;
        link.Take();
        EXPECT_EQ(c.polls, out.find("VEBUS(Hosted): ON POLL Device 5") != std::string::npos) << c.name << "\n" << out;
        EXPECT_EQ(c.polls, out.find("VEBUS(Hosted): - GENERAL_REPLY 5") != std::string::npos) << c.name;
        EXPECT_EQ(c.events, out.find("VEBUS(Hosted): - GENERAL_REPLY: Action 1 Window 2") != std::string::npos)
            << c.name << "\n"
            << out;
    }
    EXPECT_STREQ("Vebus Dumb polls (with item 3)", __trace_names[TRACE_VEBUS_POLLS]);
}

TEST_F(HostedPanels, OneKeyFileGivesOneLegendPacket)
{
    Add(5, 24,
        "object KnownMenus() { obj Menu(1) { obj Button(1) { bT = \"Destination\" bV = 1 } } }\n"
        "object KnownSubpanels() { obj Subpanel(1) { defDest = 1 defLvl = 1 } }\n"
        "object KnownColours() { obj Clr(19) { } }\n");
    p->SendOffPoll();
    link.Take();
    Pump();
    Frames f = link.Take();
    ASSERT_EQ(3u, f.size());
    EXPECT_EQ("FD 10 30 05 01 05 43 41 4D 20 31 20 20 20 20 20 00 0D", f[2]);
}

TEST_F(HostedPanels, TwentyLegendsGoAsTwoPackets)
{
    std::string keys;
    for (int k = 1; k <= 20; ++k)
        keys += panel_test::Key(k, "bT = \"Source\" bV = " + std::to_string(k));
    Add(5, 26, panel_test::MenuFile(keys).c_str());
    p->SendOffPoll();
    link.Take();
    Pump();
    Frames f = link.Take();
    ASSERT_EQ(4u, f.size());
    EXPECT_EQ(0u, f[2].rfind("FD DC 32 05 ", 0)) << f[2];
    EXPECT_EQ(3u * (4 + 18 * 12 + 1 + 1) - 1, f[2].size()) << "18 entries and the closing 00";
    EXPECT_EQ(0u, f[3].rfind("FD 1C 30 05 ", 0)) << f[3];
    EXPECT_EQ(3u * (4 + 2 * 12 + 1 + 1) - 1, f[3].size());
}

TEST_F(HostedPanels, SevenNaksTakeAPanelOfflineAndTheOffPollBringsItBack)
{
    Add(5, 30, "");
    BringOnline(5);
    link.Panel(5).naks = 7;
    for (int i = 0; i < 6; ++i) {
        p->SendOnPoll();
        Pump();
    }
    EXPECT_TRUE(p->IsDeviceOnline(5)) << "six NAKs keep it online";
    EXPECT_EQ(1u, s.dpm.InUse());
    p->SendOnPoll();
    Pump();
    EXPECT_FALSE(p->IsDeviceOnline(5));
    EXPECT_EQ(0u, s.dpm.InUse()) << "its panel went back";
    OffPollTurn();
    EXPECT_TRUE(p->IsDeviceOnline(5));
}

// What the menus say of a panel: its model, online or why offline, and how
// long since its last message.
TEST_F(HostedPanels, EachPanelSaysWhyItIsOffline)
{
    struct SCase {
        const char* name;
        int model;
        const char* file;  // null: no file written
        std::function<void()> act;
        std::string said;
    };
    const SCase cases[] = {
        {"never answered", 24, kTwoKeys,
         [this] {
             link.Remove(5);
             OffPollTurn();
         },
         "model 24, offline: never answered, no message yet"},
        {"file missing", 24, nullptr, [this] { OffPollTurn(); },
         "model 24, offline: configuration file missing or refused, last message 0.0 s ago"},
        {"model not hosted", 27, kTwoKeys, [this] { OffPollTurn(); },
         "model 27, offline: model not hosted, last message 0.0 s ago"},
        {"pool full", 24, kTwoKeys,
         [this] {
             std::vector<CPanel*> taken;
             for (int a = 40; CPanel* p = s.dpm.AllocateDumbPanel(a, PANEL_CLASS_LCD); ++a)
                 taken.push_back(p);
             OffPollTurn();
             for (size_t i = 0; i < taken.size(); ++i)
                 s.dpm.ReleaseDumbPanel(40 + static_cast<int>(i), taken[i]);
         },
         "model 24, offline: no panel object free (pool full), last message 0.0 s ago"},
        {"online", 24, kTwoKeys, [this] { BringOnline(5); }, "model 24, online, last message 0.0 s ago"},
        {"stopped answering", 24, kTwoKeys,
         [this] {
             BringOnline(5);
             link.Panel(5).muted = true;
             for (int i = 0; i < 12; ++i) {
                 p->SendOnPoll();
                 p->CheckDeviceTimeouts();
             }
         },
         "model 24, offline: stopped answering, last message 0.0 s ago"},
        {"NAKs", 24, kTwoKeys,
         [this] {
             BringOnline(5);
             link.Panel(5).naks = 7;
             for (int i = 0; i < 7; ++i) {
                 p->SendOnPoll();
                 Pump();
             }
         },
         "model 24, offline: seven NAKs in a row, last message 0.0 s ago"},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        p->ClearDevices();
        link.Remove(5);
        Add(5, c.model, c.file, c.file == nullptr ? "missing" : "");
        c.act();
        char said[120] = "";
        ASSERT_TRUE(p->DescribeDevice(5, said, sizeof said));
        EXPECT_EQ(c.said, said);
    }
    char said[120];
    EXPECT_FALSE(p->DescribeDevice(6, said, sizeof said)) << "no such device";
}

TEST_F(HostedPanels, MutedPanelGoesOfflineByTheTimeOutRules)
{
    Add(5, 30, "");
    BringOnline(5);
    link.Panel(5).muted = true;
    for (int i = 0; i < 10; ++i) {
        p->SendOnPoll();
        p->CheckDeviceTimeouts();
    }
    EXPECT_TRUE(p->IsDeviceOnline(5)) << "heard lately: ten unanswered on-polls are allowed";
    p->SendOnPoll();
    p->CheckDeviceTimeouts();
    EXPECT_FALSE(p->IsDeviceOnline(5));
}

TEST_F(HostedPanels, OnPollIntervalFollowsTheOnlineCount)
{
    for (int a = 1; a <= 8; ++a)
        Add(10 + a, 30, "");
    for (int a = 1; a <= 7; ++a)
        BringOnline(10 + a);
    EXPECT_EQ(20, p->OnlinePollTime());
    BringOnline(18);
    EXPECT_EQ(10, p->OnlinePollTime());
    link.Panel(18).naks = 7;
    for (int i = 0; i < 7 * 8; ++i) {
        p->SendOnPoll();
        Pump();
    }
    EXPECT_FALSE(p->IsDeviceOnline(18));
    EXPECT_EQ(20, p->OnlinePollTime());
}

TEST_F(HostedPanels, AStopEndsTheReceiveWaitAsARefreshRequestDoes)
{
    // With no panel online the thread sleeps until the next off-poll; the
    // stop must not wait that out.
    p->TakeRefreshRequest();
    const int wakes = link.wakes;
    p->ProcessShutdown();
    EXPECT_EQ(wakes + 1, link.wakes);
    EXPECT_TRUE(p->RefreshRequested());
}

TEST_F(HostedPanels, TenTicketsComeBackOnePerOffPoll)
{
    Add(5, 30, "");
    BringOnline(5);
    p->TakeRefreshRequest();
    const int wakes = link.wakes;
    for (int i = 0; i < 11; ++i)
        EXPECT_TRUE(p->SendXptUpdate(1, 0, 1));
    EXPECT_EQ(0, p->UpdateTickets());
    EXPECT_EQ(wakes + 10, link.wakes) << "each refresh a ticket bought wakes the protocol thread";
    EXPECT_TRUE(p->TakeRefreshRequest());
    EXPECT_TRUE(p->SendLockUpdate(0, LOCK_ENABLED));
    EXPECT_FALSE(p->RefreshRequested()) << "no ticket left: no refresh";
    EXPECT_TRUE(p->SendXptTake(1, 0, 1));
    EXPECT_FALSE(p->SendXptAcknowledge(1, 0, 1));
    EXPECT_FALSE(p->SendSalvoRequest(1));
}

// (After the test above: no ticket is left, so this one takes none from
// the tests that count them.)
TEST_F(HostedPanels, RouteAndLockUpdatesAreTakenWithoutARecord)
{
    // Straight from the thread that changed the table: no record queued,
    // the update thread not woken. Other notifications still queue.
    EXPECT_TRUE(p->NotifyRouteUpdate(3, 1));
    EXPECT_TRUE(p->NotifyLockUpdate(3));
    EXPECT_EQ(0, p->GetUpdateManager().QueuedCount());
    EXPECT_TRUE(p->NotifySalvoRequest(1));
    EXPECT_EQ(1, p->GetUpdateManager().QueuedCount());
}

// A change the port does not show (outside its range, or on a level it
// does not carry) spends no refresh ticket; one it shows spends one.
TEST_F(HostedPanels, OnlyChangesThePortShowsSpendATicket)
{
    p->SetValidRange(1, 2, 0x0001);
    p->RestoreTickets();
    const int full = p->UpdateTickets();
    EXPECT_TRUE(p->NotifyRouteUpdate(4, 0x0001));
    EXPECT_TRUE(p->NotifyRouteUpdate(0, 0x0002));
    EXPECT_TRUE(p->NotifyLockUpdate(4));
    EXPECT_EQ(full, p->UpdateTickets()) << "outside the range or its levels";
    EXPECT_TRUE(p->NotifyRouteUpdate(0, 0x0003));
    EXPECT_EQ(full - 1, p->UpdateTickets());
    EXPECT_TRUE(p->NotifyLockUpdate(1));
    EXPECT_EQ(full - 2, p->UpdateTickets());
    // Leaves none, as the tests before it do.
    while (p->UpdateTickets() > 0)
        p->SendXptUpdate(1, 0, 1);
}

TEST_F(HostedPanels, LosingControlTakesEveryPanelOfflineAndStopsPolling)
{
    Add(5, 30, "");
    Add(6, 24, kTwoKeys);
    BringOnline(5);
    BringOnline(6);
    CPlatformServices::SetCardMaster(false);
    p->CheckDeviceTimeouts();
    EXPECT_EQ(0, p->OnlineCount());
    EXPECT_EQ(0u, s.dpm.InUse());
    link.Take();
    p->SendOffPoll();
    p->SendOnPoll();
    p->CheckForUpdates();
    EXPECT_TRUE(link.Take().empty()) << "a card not in control is silent";
    CPlatformServices::SetCardMaster(true);
    BringOnline(5);
}

TEST_F(HostedPanels, PanelsThatCannotComeOnlineAreTriedEveryFifthTurn)
{
    struct SCase {
        const char* name;
        int model;
        const char* text;  // null: no file
        const char* file;
    } cases[] = {
        {"Missing", 30, nullptr, "nofile"},
        {"Corrupt", 30, nullptr, "corrupt"},
        {"PathOutside", 30, nullptr, "../x"},
        {"Model27", 27, "", "m27"},
    };
    files.WriteRaw("corrupt", std::string("\x01\x02garbage", 9));
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        p->ClearDevices();
        link.Take();
        void* h = nullptr;
        std::string file = c.file;
        if (c.text != nullptr)
            file = files.Write(c.text, panel_test::FORM_PLAIN, c.file);
        h = s.cp.AddDeviceConfig(5, DEVTYPE_PANEL, c.model, file.c_str(), "");
        ASSERT_TRUE(p->AddDevice(h, 5));
        link.Panel(5);
        int polls = 0;
        for (int turn = 0; turn < 15; ++turn) {
            OffPollTurn();
            for (const std::string& f : link.Take())
                polls += f == "FA 06 05 0B" ? 1 : 0;
        }
        EXPECT_FALSE(p->IsDeviceOnline(5));
        EXPECT_EQ(3, polls) << "polled at every fifth turn";
        EXPECT_EQ(0u, s.dpm.InUse());
        EXPECT_EQ(0u, s.rig.names.InUse());
    }
}

// A Level key pressed on one buddy changes the other's face at its next
// refresh, whichever of the two is pressed, for an LCD panel with an XY or
// an LCD buddy, through twenty disconnects and reconnects.
TEST_F(HostedPanels, BuddiesShareOneGroupAcrossReconnects)
{
    struct SCase {
        const char* name;
        int modelOf6;
    } cases[] = {{"LcdWithXy", 30}, {"LcdWithLcd", 24}};
    const std::string levelKeys = panel_test::MenuFile(panel_test::Key(1, "bT = \"Level\" bV = 1"),
                                                       "object KnownSubpanels() { obj Subpanel(1) { defDest = 1 defLvl = 1 } }\n"
                                                       "object KnownColours() { obj Clr(19) { } }\n");
    const std::string withBuddy =
        levelKeys + "object KnownBuddyPanels() { obj BuddyPanel(1) { vebusAddress = 6 } }\n";
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        p->ClearDevices();
        Add(5, 26, withBuddy.c_str());
        Add(6, c.modelOf6, levelKeys.c_str());
        for (int round = 0; round < 20; ++round) {
            SCOPED_TRACE(round);
            BringOnline(5);
            BringOnline(6);
            ASSERT_EQ(1, p->BuddyGroupsInUse());
            CPanel* a = p->PanelAt(5);
            CPanel* b = p->PanelAt(6);
            ASSERT_NE(nullptr, a->GetBuddyPanelData());
            EXPECT_EQ(a->GetBuddyPanelData(), b->GetBuddyPanelData());
            for (const int pressed : {5, 6}) {
                const int other = pressed == 5 ? 6 : 5;
                link.Take();
                p->TakeRefreshRequest();
                link.Press(pressed, 1);
                for (int i = 0; i < 2 && !p->RefreshRequested(); ++i) {
                    p->SendOnPoll();
                    Pump();
                }
                ASSERT_TRUE(p->TakeRefreshRequest());
                p->CheckForUpdates();
                char key1[8];
                snprintf(key1, sizeof key1, "%02X 01", other);
                bool otherChanged = false;
                const Frames sent = link.Take();
                for (const std::string& f : sent)
                    otherChanged = otherChanged || (f.rfind("FD ", 0) == 0 && f.compare(9, 5, key1) == 0);
                EXPECT_TRUE(otherChanged) << "pressed on " << pressed << ", the buddy's Level key follows: "
                                          << ::testing::PrintToString(sent);
                link.Panel(pressed).events.clear();
            }
            link.Panel(5).naks = 7;
            link.Panel(6).naks = 7;
            for (int i = 0; i < 14; ++i) {
                p->SendOnPoll();
                Pump();
            }
            ASSERT_EQ(0, p->OnlineCount());
            EXPECT_EQ(0, p->BuddyGroupsInUse()) << "a group with no member online is freed";
        }
    }
}

TEST_F(HostedPanels, LostPacketSendsItsKeysAgainAtTheNextRefresh)
{
    Add(5, 24, kTwoKeys);
    link.Panel(5).dropUpdates = true;
    p->SendOffPoll();
    link.Take();
    Pump();
    ASSERT_TRUE(p->IsDeviceOnline(5));
    Frames f = link.Take();
    ASSERT_EQ(5u, f.size()) << "setup, clear, the packet three times";
    link.Panel(5).dropUpdates = false;
    p->CheckForUpdates();
    f = link.Take();
    ASSERT_EQ(1u, f.size());
    EXPECT_NE(std::string::npos, f[0].find(LegendEntry(1, 5, "CAM 1"))) << f[0];
}

// A key's third row travels with its legend: once at bring-up, not again
// while nothing changes (reading the legend cleared its flag), again with
// every changed legend, and again after a lost packet.
TEST_F(HostedPanels, ThirdRowGoesWithEveryLegendAndOnlyThen)
{
    Add(5, 24,
        "object KnownMenus() { obj Menu(1) { obj Button(1) { bT = \"Dest Src Take\" bV = 1 } } }\n"
        "object KnownSubpanels() { obj Subpanel(1) { defDest = 1 defLvl = 1 } }\n"
        "object KnownColours() { obj Clr(19) { } }\n");
    BringOnline(5);
    const std::string third = LegendEntry(65, 5, "5    CAM 1");
    Frames f = link.Take();
    ASSERT_EQ(4u, f.size()) << "off-poll, setup, clear, one packet";
    EXPECT_NE(std::string::npos, f[3].find(LegendEntry(1, 5, " SRC  --- ") + " " + third)) << f[3];
    p->CheckForUpdates();
    EXPECT_TRUE(link.Take().empty()) << "nothing changed, nothing sent";

    s.rig.pm.SetXPT(0, 1, 1, nullptr);
    p->CheckForUpdates();
    f = link.Take();
    ASSERT_EQ(1u, f.size());
    EXPECT_NE(std::string::npos, f[0].find(LegendEntry(1, 5, "VTR 2") + " " + third)) << f[0];

    link.Panel(5).dropUpdates = true;
    s.rig.pm.SetXPT(0, 0, 1, nullptr);
    p->CheckForUpdates();
    EXPECT_EQ(3u, link.Take().size()) << "the packet three times";
    link.Panel(5).dropUpdates = false;
    p->CheckForUpdates();
    f = link.Take();
    ASSERT_EQ(1u, f.size());
    EXPECT_NE(std::string::npos, f[0].find(LegendEntry(1, 5, "SRC 1") + " " + third)) << f[0];
    p->CheckForUpdates();
    EXPECT_TRUE(link.Take().empty());
}

TEST_F(HostedPanels, BadInputChangesNothing)
{
    Add(5, 24, kTwoKeys);
    BringOnline(5);
    link.Take();
    p->TakeRefreshRequest();
    const std::vector<std::vector<BYTE>> bodies = {
        {VB_GENERAL_REPLY, 9, 1, 2, 0, 0},      // unknown address
        {VB_GENERAL_REPLY, 0xEF, 1, 2, 0, 0},   // broadcast address
        {VB_GENERAL_REPLY, 70, 1, 2, 0, 0},     // past 63
        {VB_GENERAL_REPLY, 5, 1, 2, 0, 0},      // no poll outstanding
        {VB_GENERAL_REPLY},
        {},
    };
    for (const auto& b : bodies)
        EXPECT_FALSE(p->HandleReply(b.data(), static_cast<int>(b.size())));
    const std::vector<std::vector<BYTE>> polled = {
        {VB_GENERAL_REPLY, 5, 1, 2, 0},        // shorter than 6
        {VB_GENERAL_REPLY, 5, 1, 0, 0, 0},     // key 0
        {VB_GENERAL_REPLY, 5, 1, 81, 0, 0},    // past the model's keys
        {VB_GENERAL_REPLY, 5, 7, 2, 0, 0},     // unknown action
    };
    for (const auto& b : polled) {
        p->SendOnPoll();
        link.Take();
        while (p->ProcessDataTimeout(0)) {
        }
        p->HandleReply(b.data(), static_cast<int>(b.size()));
    }
    EXPECT_EQ(SRCDEST_IDLE, s.rig.pm.GetXPT(0, 0)) << "no take came of it";
    EXPECT_TRUE(p->IsDeviceOnline(5));
}

}  // namespace
