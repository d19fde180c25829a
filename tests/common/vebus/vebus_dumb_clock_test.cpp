// The hosted-panel protocol's own thread on the test clock, from 0 and from
// just before the 32-bit millisecond count wraps: bring-up order, one poll
// per pass with the on-poll interval following the online count, the
// off-poll turn, the seven-NAK and time-out rules, panels tried every fifth
// turn, buddies across reconnects, tickets and the forced refresh, and the
// loss of control. Every rule is met to the millisecond.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/system/config_provider.h"
#include "common/system/dumb_panel_manager.h"
#include "common/vebus/vebus_dumb_protocol.h"
#include "tests/common/vebus/panel_link.h"
#include "tests/common/vebus/slave_rig.h"
#include "tests/panel/panel_rig.h"
#include "tests/support/test_clock.h"

namespace {

using vebus_test::CPanelLink;
typedef vebus_test::TimedFrame Timed;

// The rules' periods (written out: a test of the code's own constants would
// follow them anywhere).
const int kOffPollMs = 250;
const int kCheckMs = 50;
const int kRefreshMs = 2000;

const char* kTwoKeys =
    "object KnownMenus() { obj Menu(1) {\n"
    " obj Button(1) { bT = \"Destination\" bV = 1 }\n"
    " obj Button(2) { bT = \"Source\" bV = 2 } } }\n"
    "object KnownSubpanels() { obj Subpanel(1) { defDest = 1 defLvl = 1 } }\n"
    "object KnownColours() { obj Clr(19) { } }\n";

// Frames off the bus, at their ms since the clock's start.
struct SBus {
    std::vector<std::pair<int, std::string>> frames;

    // Times of the frames that begin with prefix.
    std::vector<int> At(const std::string& prefix) const
    {
        std::vector<int> t;
        for (const auto& f : frames)
            if (f.second.rfind(prefix, 0) == 0)
                t.push_back(f.first);
        return t;
    }
    std::vector<int> Polls() const
    {
        std::vector<int> t;
        for (const auto& f : frames)
            if (f.second.rfind("FA 06 ", 0) == 0 || f.second.rfind("FA 07 ", 0) == 0)
                t.push_back(f.first);
        return t;
    }
    void Append(const SBus& more) { frames.insert(frames.end(), more.frames.begin(), more.frames.end()); }
    std::string Print() const
    {
        std::string s;
        for (const auto& f : frames)
            s += std::to_string(f.first) + " " + f.second + "\n";
        return s;
    }
};

// An update packet to addr that carries an entry for key id.
bool UpdatesKey(const std::string& frame, int addr, int id)
{
    char want[16];
    snprintf(want, sizeof want, "30 %02X %02X ", addr, id);
    return frame.rfind("FD ", 0) == 0 && frame.compare(6, 9, want) == 0;
}

// The wire bytes of a legend's ten characters.
std::string LegendHex(const std::string& text)
{
    const std::string t = (text + "          ").substr(0, 10);
    return vebus_test::Hex(vebus_test::Bytes(t.begin(), t.end()));
}

std::vector<int> Gaps(const std::vector<int>& t)
{
    std::vector<int> g;
    for (size_t i = 1; i < t.size(); ++i)
        g.push_back(t[i] - t[i - 1]);
    return g;
}

// The short frames of the bus by type and address.
std::string Poll(int type, int addr)
{
    char f[16];
    snprintf(f, sizeof f, "FA %02X %02X %02X", type, addr, (type + addr) & 0xFF);
    return f;
}
std::string OffPoll(int addr)
{
    return Poll(VB_OFF_POLL, addr);
}
std::string OnPoll(int addr)
{
    return Poll(VB_ON_POLL, addr);
}

class HostedClock : public ::testing::TestWithParam<PlatformTime> {
protected:
    void SetUp() override
    {
        CPlatformServices::SetCardMaster(true);
        cp.Init();
        cp.SetWorkingDirectory(files.Dir().c_str());
        dpm.Init(&cp);
        rig.names.Init();
        CNameTable* names = rig.names.GetSystemLongNameTable();
        names->Init();
        names->SetMaxSources(32);
        names->SetMaxDests(4);
        names->SetMaxLevels(1);
        names->SetName(NAME_DESTINATION, 0, "CAM 1");
        for (int i = 0; i < 32; ++i)
            names->SetName(NAME_SOURCE, i, ("SRC " + std::to_string(i + 1)).c_str());
        rig.pm.SetRouteTableMode(RT_MODE_SC);
        p = static_cast<CVebusDumbProtocol*>(rig.pm.AllocateProtocol(PROTOCOL_VEBUS_DUMB));
        p->Init(nullptr, &rig.pm, &dpm);
        p->SetLink(&link);
        p->SetValidRange(0, 0, 0xFFFF);
    }
    void TearDown() override
    {
        // Back on the system's clock, a wait of the thread runs out on it.
        CPlatformServices::UseSystemClock();
        if (started)
            rig.pm.Shutdown();
        EXPECT_EQ(0u, dpm.InUse()) << "panel pool not full";
        EXPECT_EQ(0u, rig.names.InUse()) << "name-table pool not full";
    }

    void Add(int addr, int model, const char* text)
    {
        const std::string file = files.Write(text, panel_test::FORM_PLAIN, "p" + std::to_string(addr));
        void* h = cp.AddDeviceConfig(addr, DEVTYPE_PANEL, model, file.c_str(), "");
        ASSERT_TRUE(p->AddDevice(h, addr));
        rig.devices.SetDeviceValid(addr);
        link.Panel(addr);
    }
    void Start()
    {
        rig.pm.AddProtocol(p, nullptr);
        rig.pm.Start();
        started = true;
    }
    // Moves the clock on ms; the frames sent meanwhile.
    SBus Run(uint32_t ms)
    {
        EXPECT_TRUE(clock.Advance(ms));
        return Sent();
    }
    // Moves the clock on until pred holds (at most maxMs): the ms moved, or -1.
    int Until(const std::function<bool()>& pred, uint32_t maxMs = 10000) { return clock.AdvanceUntil(pred, maxMs); }
    SBus Sent()
    {
        SBus b;
        for (const Timed& t : link.TakeTimed())
            b.frames.push_back({static_cast<int>(t.first - clock.Start()), t.second});
        return b;
    }
    // A panel's state as the protocol reported it. (The protocol's own
    // accessors take its lock, which its thread holds while it waits.)
    bool On(int addr) { return rig.devices.GetDeviceStatus(addr) == DEVICESTAT_ONLINE; }
    int OnCount(int from, int to)
    {
        int n = 0;
        for (int a = from; a <= to; ++a)
            n += On(a) ? 1 : 0;
        return n;
    }
    // Brings the panels up one per off-poll turn.
    void Online(std::initializer_list<int> addrs)
    {
        for (int a : addrs)
            ASSERT_LE(0, Until([&] { return On(a); })) << a;
    }

    sc_test::TestClock clock{GetParam()};
    vebus_test::SRig rig{0x01};
    CDumbPanelManager dpm;
    CConfigProvider cp;
    panel_test::CPanelFiles files;
    CPanelLink link;
    CVebusDumbProtocol* p = nullptr;
    bool started = false;
};

// The pump to the card's own address, the first receive, then the off-poll
// and in the same ms the panel's set-up, clear and keys; on-polls only
// after that, one every 20 ms pass, and an off-poll takes the pass once
// 250 ms have gone by since the last (a muted panel shows them).
TEST_P(HostedClock, BringUpInOrderThenOnePollEveryPass)
{
    Add(5, 30, kTwoKeys);
    Add(6, 30, kTwoKeys);
    link.Panel(6).muted = true;
    Start();
    const SBus b = Run(2000);
    ASSERT_GE(b.frames.size(), 6u) << b.Print();
    typedef std::pair<int, std::string> F;
    EXPECT_EQ(F(0, OffPoll(1)), b.frames[0]);
    EXPECT_EQ(F(20, OffPoll(5)), b.frames[1]);
    EXPECT_EQ(F(20, "FD 04 20 05 08 31"), b.frames[2]);
    EXPECT_EQ(F(20, "FA 36 05 3B"), b.frames[3]);
    EXPECT_EQ(F(20, "FD 07 30 05 01 01 FF 00 3D"), b.frames[4]) << "the keys, the last packet";
    EXPECT_EQ(F(20, OnPoll(5)), b.frames[5]);
    std::vector<int> polls = b.Polls();
    polls.erase(polls.begin(), polls.begin() + 2);  // the pump and the first off-poll
    EXPECT_EQ(std::vector<int>(polls.size() - 1, 20), Gaps(polls)) << b.Print();
    const std::vector<int> turns = b.At(OffPoll(6));
    ASSERT_EQ(7u, turns.size()) << b.Print();
    for (int gap : Gaps(turns)) {
        EXPECT_GE(gap, kOffPollMs);
        EXPECT_LT(gap, kOffPollMs + 20);
    }
}

// 20 ms passes with seven panels online, 10 ms with eight, 20 ms again when
// one goes; a muted panel keeps an off-poll in every turn.
TEST_P(HostedClock, OnPollIntervalFollowsTheOnlineCount)
{
    for (int a = 11; a <= 18; ++a)
        Add(a, 30, kTwoKeys);
    Add(30, 30, kTwoKeys);
    link.Panel(30).muted = true;
    link.Panel(18).muted = true;
    Start();
    Online({11, 12, 13, 14, 15, 16, 17});
    Sent();
    auto passes = [&](int ms) {
        const std::vector<int> polls = Run(600).Polls();
        EXPECT_EQ(std::vector<int>(polls.size() - 1, ms), Gaps(polls));
        EXPECT_EQ(ms < 20 ? 8 : 7, OnCount(11, 18));
    };
    passes(20);
    link.Panel(18).muted = false;
    Online({18});
    Sent();
    passes(10);
    link.Panel(18).naks = 7;
    ASSERT_LE(0, Until([&] { return !On(18); }));
    link.Panel(18).muted = true;
    Sent();
    passes(20);
}

// Six NAKs in a row keep a panel online; the seventh takes it offline at
// once, and its next off-poll turn brings it back.
TEST_P(HostedClock, SevenNaksTakeAPanelOfflineAndItsTurnBringsItBack)
{
    Add(5, 30, kTwoKeys);
    Start();
    Online({5});
    link.Panel(5).naks = 6;
    SBus b = Run(500);
    EXPECT_TRUE(On(5));
    EXPECT_GE(b.At(OnPoll(5)).size(), 20u);
    link.Panel(5).naks = 7;
    ASSERT_LE(0, Until([&] { return !On(5); }));
    b = Sent();
    EXPECT_EQ(7u, b.At(OnPoll(5)).size()) << b.Print();
    EXPECT_EQ(0u, dpm.InUse()) << "its panel went back";
    const int off = static_cast<int>(clock.Elapsed());
    EXPECT_EQ(off, b.At(OnPoll(5)).back()) << "offline at the seventh answer";
    const int back = Until([&] { return On(5); });
    EXPECT_GT(back, 0);
    EXPECT_LE(back, kOffPollMs + 20);
    EXPECT_EQ(std::vector<int>{off + back}, Sent().At(OffPoll(5)));
}

// A silent panel goes offline at the first check (every 50 ms) that finds
// more than 10 of its on-polls unanswered when it was heard within 3 s, or
// more than one when it was not: with 32 panels online each is polled
// about every 330 ms, so silence reaches 3 s before the eleventh poll.
TEST_P(HostedClock, ASilentPanelGoesOfflineByTheTimeOutRules)
{
    struct SCase {
        const char* name;
        int panels;
        bool byCount;
    } cases[] = {{"HeardLately", 1, true}, {"SilentForThreeSeconds", 32, false}};
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (!started) {
            for (int a = 1; a <= 32; ++a)
                Add(a + 10, 30, "");
            Start();
        }
        for (int a = 11; a <= 42; ++a)
            link.Panel(a).muted = a - 10 > c.panels;
        std::vector<int> want;
        for (int a = 11; a < 11 + c.panels; ++a)
            want.push_back(a);
        for (int a : want)
            ASSERT_LE(0, Until([&] { return On(a); }, 20000)) << a;
        const int muted = 11;
        const std::vector<int> answered = Run(1000).At(OnPoll(muted));
        link.Panel(muted).muted = true;
        ASSERT_FALSE(answered.empty());
        const int lastAnswer = answered.back();
        ASSERT_LE(0, Until([&] { return !On(muted); }, 5000));
        const int off = static_cast<int>(clock.Elapsed());
        const std::vector<int> unanswered = Sent().At(OnPoll(muted));
        if (c.byCount) {
            ASSERT_GE(unanswered.size(), 11u);
            EXPECT_LT(off - unanswered[10], kCheckMs) << "at the check after the eleventh";
            EXPECT_LT(off - lastAnswer, 3000);
        } else {
            EXPECT_GT(unanswered.size(), 1u);
            EXPECT_LT(unanswered.size(), 11u);
            EXPECT_GE(off - lastAnswer, 3000);
            EXPECT_LT(off - lastAnswer, 3000 + kCheckMs);
        }
        // Everybody offline for the next case.
        for (int a = 11; a <= 42; ++a)
            link.Panel(a).muted = true;
        ASSERT_LE(0, Until([&] { return OnCount(11, 42) == 0; }, 10000));
        Sent();
    }
}

// A panel whose file is missing, corrupt or outside the folder, or whose
// model is not hosted, answers its off-polls but stays offline; it is
// off-polled at every fifth turn and lends nothing meanwhile.
TEST_P(HostedClock, PanelsThatCannotComeOnlineAreTriedEveryFifthTurn)
{
    struct SCase {
        const char* name;
        int addr;
        int model;
        const char* file;  // written when text is not null
        const char* text;
    } cases[] = {
        {"Missing", 5, 30, "nofile", nullptr},
        {"Corrupt", 6, 30, "corrupt", nullptr},
        {"OutsideTheFolder", 7, 30, "../x", nullptr},
        {"Model27", 8, 27, "m27", ""},
    };
    files.WriteRaw("corrupt", std::string("\x01\x02garbage", 9));
    for (const SCase& c : cases) {
        std::string file = c.file;
        if (c.text != nullptr)
            file = files.Write(c.text, panel_test::FORM_PLAIN, c.file);
        ASSERT_TRUE(p->AddDevice(cp.AddDeviceConfig(c.addr, DEVTYPE_PANEL, c.model, file.c_str(), ""), c.addr));
        rig.devices.SetDeviceValid(c.addr);
        link.Panel(c.addr);
    }
    Start();
    // Four panels in turn, each turn 250 ms: each is off-polled every 5 s.
    const SBus b = Run(12000);
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<int> polls = b.At(OffPoll(c.addr));
        ASSERT_EQ(3u, polls.size()) << b.Print();
        EXPECT_EQ((std::vector<int>{5 * 4 * kOffPollMs, 5 * 4 * kOffPollMs}), Gaps(polls));
        EXPECT_FALSE(On(c.addr));
    }
    EXPECT_TRUE(b.At("FD ").empty()) << "never set up";
    EXPECT_TRUE(b.At("FA 07 ").empty()) << "never on-polled";
    EXPECT_EQ(0u, dpm.InUse());
    EXPECT_EQ(0u, rig.names.InUse());
}

// A Level key pressed on either buddy reaches the other's face in the pass
// whose on-poll fetched the press, and still does after twenty reconnects:
// the panel with the buddy list alone, or both (their group freed and
// formed again; ten groups would have run out).
TEST_P(HostedClock, BuddiesFollowEachOtherThroughTwentyReconnects)
{
    const std::string level =
        panel_test::MenuFile(panel_test::Key(1, "bT = \"Level\" bV = 1"),
                             "object KnownSubpanels() { obj Subpanel(1) { defDest = 1 defLvl = 1 } }\n"
                             "object KnownColours() { obj Clr(19) { } }\n");
    Add(5, 26, (level + "object KnownBuddyPanels() { obj BuddyPanel(1) { vebusAddress = 6 } }\n").c_str());
    Add(6, 24, level.c_str());
    Start();
    Online({5, 6});
    auto follows = [&](int pressed, int other) {
        Sent();
        link.Press(pressed, 1);
        SBus b;
        const int ms = Until(
            [&] {
                b.Append(Sent());
                for (const auto& f : b.frames)
                    if (UpdatesKey(f.second, other, 1))
                        return true;
                return false;
            },
            1000);
        link.Release(pressed, 1);
        if (ms < 0)
            return ::testing::AssertionFailure() << "pressed on " << pressed << ": " << b.Print();
        int fetched = -1, shown = -1;
        for (const auto& f : b.frames) {
            if (f.second == OnPoll(pressed))
                fetched = f.first;
            if (UpdatesKey(f.second, other, 1)) {
                shown = f.first;
                break;
            }
        }
        if (fetched != shown)
            return ::testing::AssertionFailure() << "fetched at " << fetched << ", shown at " << shown;
        return ::testing::AssertionSuccess();
    };
    EXPECT_TRUE(follows(5, 6));
    EXPECT_TRUE(follows(6, 5));
    // Every other round both drop off, and their group is freed.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        const std::vector<int> drop = round % 2 == 0 ? std::vector<int>{5} : std::vector<int>{5, 6};
        for (int a : drop)
            link.Panel(a).naks = 7;
        ASSERT_LE(0, Until([&] { return OnCount(5, 6) == 2 - static_cast<int>(drop.size()); }, 1000));
        ASSERT_LE(0, Until([&] { return OnCount(5, 6) == 2; }, 1000));
        ASSERT_TRUE(follows(5, 6));
        ASSERT_TRUE(follows(6, 5));
    }
}

// Eleven route changes 1 ms apart, just after an off-poll turn: the first
// ten each spend a ticket and are shown in their own ms; the eleventh finds
// none and is shown by the refresh that runs anyway, at the first check
// 2 s after the last refresh. A ticket comes back at the next turn.
TEST_P(HostedClock, TenTicketsThenTheForcedRefreshShowsTheEleventhChange)
{
    Add(5, 24,
        panel_test::MenuFile(panel_test::Key(1, "bT = \"Current Source Display\" bV = 1"),
                             "object KnownSubpanels() { obj Subpanel(1) { defDest = 1 defLvl = 1 } }\n"
                             "object KnownColours() { obj Clr(19) { } }\n")
            .c_str());
    Add(30, 24, kTwoKeys);
    link.Panel(30).muted = true;  // its off-polls show the turns
    Start();
    Online({5});
    ASSERT_LE(0, Until([&] { return !Sent().At(OffPoll(30)).empty(); }));
    const int burst = static_cast<int>(clock.Elapsed());
    for (int i = 0; i < 11; ++i) {
        ASSERT_TRUE(rig.pm.SetXPT(0, static_cast<TSrcDest>(i % 2 == 0 ? 2 : 3), 1, nullptr));
        ASSERT_TRUE(clock.Advance(1));
    }
    SBus b = Sent();
    std::vector<int> shown;
    for (const auto& f : b.frames)
        if (UpdatesKey(f.second, 5, 1))
            shown.push_back(f.first - burst);
    EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}), shown) << b.Print();
    const int last = burst + 9;
    const int forced = Until([&] {
        for (const auto& f : Sent().frames)
            if (UpdatesKey(f.second, 5, 1)) {
                EXPECT_NE(std::string::npos, f.second.find(LegendHex("SRC 3"))) << "the eleventh change: " << f.second;
                return true;
            }
        return false;
    });
    ASSERT_GT(forced, 0);
    const int at = static_cast<int>(clock.Elapsed());
    EXPECT_GE(at - last, kRefreshMs);
    EXPECT_LT(at - last, kRefreshMs + kCheckMs);
    // The turns since gave tickets back: the next change is shown at once.
    ASSERT_TRUE(rig.pm.SetXPT(0, 4, 1, nullptr));
    ASSERT_TRUE(clock.Settle());
    b = Sent();
    ASSERT_EQ(1u, b.frames.size()) << b.Print();
    EXPECT_TRUE(UpdatesKey(b.frames[0].second, 5, 1));
    EXPECT_EQ(at, b.frames[0].first);
}

// A card that loses control takes every panel offline at the next check
// (within 50 ms) and is silent; back in control, the panels come back at
// their off-poll turns.
TEST_P(HostedClock, LosingControlTakesEveryPanelOfflineWithinACheckAndSilencesTheBus)
{
    Add(5, 30, kTwoKeys);
    Add(6, 24, kTwoKeys);
    Start();
    Online({5, 6});
    Sent();
    CPlatformServices::SetCardMaster(false);
    const int off = Until([&] { return OnCount(5, 6) == 0; }, 1000);
    EXPECT_GE(off, 0);
    EXPECT_LE(off, kCheckMs);
    EXPECT_EQ(0u, dpm.InUse());
    Sent();
    const SBus quiet = Run(3000);
    EXPECT_TRUE(quiet.frames.empty()) << quiet.Print();
    CPlatformServices::SetCardMaster(true);
    Online({5, 6});
}

INSTANTIATE_TEST_SUITE_P(Start, HostedClock, ::testing::Values(0u, CPlatformServices::kTestClockStart));

}  // namespace
