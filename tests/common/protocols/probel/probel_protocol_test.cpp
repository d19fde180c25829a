// The SW-P-02 protocol running in a protocol manager on an in-memory port,
// beside a recording protocol that stands for every other port: takes and
// interrogates from a controller, connected messages for changes made
// elsewhere, the controlling role's takes and router reports, refreshes on
// TCP and the link logic of a serial port whose router may be absent.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "common/protocols/protocol_table.h"
#include "common/routing/device_manager.h"
#include "common/routing/protocol_manager.h"
#include "config/sc_config.h"
#include "platform_linux/card_root.h"
#include "platform_linux/platform_services.h"
#include "tests/common/protocols/probel/probel_probe.h"
#include "tests/common/routing/adv_test_protocol.h"
#include "tests/support/harness.h"
#include "tests/support/memory_port.h"

namespace {

using adv_test::CTestAdvanced;
using adv_test::SSent;
using probel_test::Bytes;
using probel_test::Hex;

const int kWaitMs = 5000;  // bound for what must happen
const int kQuietMs = 200;  // window for what must not

std::string Frame(int type, unsigned dest, unsigned src)
{
    unsigned char buf[CProbel2Protocol::kMaxFrame] = {};
    const int n = CProbel2Protocol::BuildFrame(type, dest, src, buf);
    return std::string(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
}
std::string Connected(unsigned dest, unsigned src) { return Frame(PROBEL_SWP02_SET_REPLY, dest, src); }
std::string Tally(unsigned dest, unsigned src) { return Frame(PROBEL_SWP02_GET_REPLY, dest, src); }
std::string Connect(unsigned dest, unsigned src) { return Frame(PROBEL_SWP02_SET_XPT, dest, src); }
std::string Interrogate(unsigned dest) { return Frame(PROBEL_SWP02_GET_XPT, dest, 0); }

// Splits a sent stream into frames; false if any byte is not part of a
// well-formed frame with a good checksum.
bool SplitFrames(const std::string& s, std::vector<std::string>* frames)
{
    size_t i = 0;
    while (i < s.size()) {
        if (static_cast<unsigned char>(s[i]) != 0xFF || i + 1 >= s.size())
            return false;
        const int len = CProbel2Protocol::GetMessageDataLength(static_cast<unsigned char>(s[i + 1]));
        if (len == 0 || i + 2 + static_cast<size_t>(len) > s.size())
            return false;
        const unsigned char* body = reinterpret_cast<const unsigned char*>(s.data()) + i + 1;
        if (body[len] != CProbel2Protocol::CalculateTwosComplementChecksum(body, len))
            return false;
        frames->push_back(s.substr(i, static_cast<size_t>(len) + 2));
        i += static_cast<size_t>(len) + 2;
    }
    return true;
}

// Protocol threads live for the whole process: a rig is never freed.
struct Rig {
    sc_test::CardRoot root;
    CScConfig config;
    CDeviceManager devices;
    CProtocolManager pm{BuiltInProtocolTable()};
    sc_test::MemoryPort port;
    CProbel2Protocol* probel = nullptr;
    CTestAdvanced* peer = nullptr;

    explicit Rig(ePortInterfaceType type = PORT_TYPE_TCP_SERVER) : port(type)
    {
        CardRootSet(root.Path().c_str());
        char path[CARD_PATH_MAX];
        CardPath(CARD_NV_STORE, path, sizeof path);
        platform_sramOpen(path);
        pm.RegisterTestProtocol(new CProbel2Protocol);
        pm.RegisterTestProtocol(new CTestAdvanced(PROTOCOL_ZELNOR, "PEER"));
        devices.Init();
        pm.Init(&config, &devices, nullptr);
    }

    // The Probel port gets its options as the configuration manager gives
    // them: common options first, then the port.
    void Build(eSystemMode mode, const std::function<void(CProbel2Protocol*)>& options)
    {
        pm.SetRouteTableMode(mode);
        probel = static_cast<CProbel2Protocol*>(pm.AllocateProtocol(PROTOCOL_PROBEL_SWP02));
        probel->CAdvancedProtocol::Init(&pm);
        options(probel);
        probel->Init(&port);
        pm.AddProtocol(probel, &port);
        peer = static_cast<CTestAdvanced*>(pm.AllocateProtocol(PROTOCOL_ZELNOR));
        peer->Init(&pm);
        pm.AddProtocol(peer, reinterpret_cast<void*>(1));
        pm.SetUseLocalLockSupport(true);
        pm.Start();
    }

    // True if nothing beyond n bytes is sent within the window.
    bool QuietAt(size_t n, int windowMs)
    {
        return !sc_test::Eventually([&] { return port.Sent().size() > n; }, windowMs);
    }
};

bool Has(const std::vector<SSent>& sent, const char* what, unsigned a, unsigned dest, unsigned levels)
{
    for (const SSent& s : sent)
        if (s == SSent{what, a, dest, levels})
            return true;
    return false;
}

// ------------------------------------------------------------ pool

TEST(Probel2Pool, TheManagerHoldsFourProbelObjects)
{
    // Never freed: the pool's threads live for the whole process.
    struct Own {
        sc_test::CardRoot root;
        CScConfig config;
        CDeviceManager devices;
        CProtocolManager pm{BuiltInProtocolTable()};
    }* own = new Own;
    CardRootSet(own->root.Path().c_str());
    char path[CARD_PATH_MAX];
    CardPath(CARD_NV_STORE, path, sizeof path);
    platform_sramOpen(path);
    own->devices.Init();
    CProtocolManager* pm = &own->pm;
    pm->Init(&own->config, &own->devices, nullptr);
    std::vector<CProtocol*> got;
    for (int i = 0; i < 4; ++i) {
        CProtocol* p = pm->AllocateProtocol(PROTOCOL_PROBEL_SWP02);
        ASSERT_NE(nullptr, p) << i;
        EXPECT_STREQ("PROBEL2", p->GetProtocolName());
        EXPECT_TRUE(p->CanOwnDevices());
        EXPECT_TRUE(p->IsInitd());
        got.push_back(p);
    }
    EXPECT_EQ(nullptr, pm->AllocateProtocol(PROTOCOL_PROBEL_SWP02));
    EXPECT_EQ(nullptr, pm->AllocateProtocol(PROTOCOL_PROBEL_SWP08));
    for (CProtocol* p : got)
        pm->ReleaseProtocol(p);
    EXPECT_EQ(got[0], pm->AllocateProtocol(PROTOCOL_PROBEL_SWP02));
}

// ------------------------------------------------------------ controlled role

TEST(Probel2Controlled, ConnectIsTakenAndConfirmedWithAConnectedMessage)
{
    Rig* r = new Rig;
    r->Build(RT_MODE_SC, [](CProbel2Protocol* p) { p->SetValidRange(0, 0, 0x0003); });
    ASSERT_FALSE(r->probel->IsControllingRole());
    // A take with a bad checksum first: it is dropped, the good one is made.
    r->port.Feed(Bytes({0xFF, 0x02, 0x00, 0x07, 0x03, 0x75}));
    r->port.Feed(Bytes({0xFF, 0x02, 0x00, 0x05, 0x03, 0x76}));
    ASSERT_TRUE(r->port.WaitSent(Bytes({0xFF, 0x04, 0x00, 0x05, 0x03, 0x74}), kWaitMs));
    EXPECT_EQ(3, r->pm.GetXPT(5, 0));
    EXPECT_EQ(3, r->pm.GetXPT(5, 1));
    EXPECT_EQ(65535, r->pm.GetXPT(5, 2));
    EXPECT_EQ(65535, r->pm.GetXPT(7, 0));
    ASSERT_TRUE(r->peer->WaitSent(1, kWaitMs));
    EXPECT_TRUE(Has(r->peer->Sent(), "SendXptUpdate", 3, 5, 0x0003));
    // One connected message for both levels of the same source.
    EXPECT_EQ(Hex(Connected(5, 3)), Hex(r->port.Sent()));

    // A take the system refuses (source 130 is no system source) changes
    // nothing and is not answered.
    r->port.TakeSent();
    r->port.Feed(Connect(6, 130));
    EXPECT_TRUE(r->QuietAt(0, kQuietMs));
    EXPECT_EQ(65535, r->pm.GetXPT(6, 0));
}

TEST(Probel2Controlled, ANewConnectionStartsWithAnEmptyFrame)
{
    Rig* r = new Rig;
    r->Build(RT_MODE_SC, [](CProbel2Protocol* p) { p->SetValidRange(0, 0, 0x0003); });
    // A departed peer's half take; the newcomer's first bytes would end it.
    r->port.Feed(Bytes({0xFF, 0x02, 0x00, 0x05}));
    ASSERT_TRUE(r->port.WaitDrained(kWaitMs));
    // The next receive call comes once the last byte has been handled.
    const int calls = r->port.ReceiveCalls();
    ASSERT_TRUE(sc_test::Eventually([&] { return r->port.ReceiveCalls() > calls; }, kWaitMs));
    r->port.Disconnect();
    r->port.Connect();
    r->port.Feed(Bytes({0x03, 0x76}));
    EXPECT_TRUE(r->QuietAt(0, kQuietMs));
    EXPECT_EQ(65535, r->pm.GetXPT(5, 0));
    // The newcomer's own frames are read.
    r->port.Feed(Bytes({0xFF, 0x02, 0x00, 0x05, 0x03, 0x76}));
    EXPECT_TRUE(r->port.WaitSent(Bytes({0xFF, 0x04, 0x00, 0x05, 0x03, 0x74}), kWaitMs));
}

TEST(Probel2Controlled, InterrogateIsAnsweredWithATallyPerSource)
{
    Rig* r = new Rig;
    r->Build(RT_MODE_SC, [](CProbel2Protocol* p) { p->SetValidRange(0, 0, 0x0003); });
    ASSERT_TRUE(r->pm.SetXPT(5, 3, 0x0003, nullptr));
    ASSERT_TRUE(r->pm.SetXPT(6, 3, 0x0001, nullptr));
    ASSERT_TRUE(r->pm.SetXPT(6, 4, 0x0002, nullptr));
    ASSERT_TRUE(r->port.WaitSent(Connected(6, 4), kWaitMs));
    r->port.TakeSent();

    r->port.Feed(Bytes({0xFF, 0x01, 0x00, 0x05, 0x7A}));
    ASSERT_TRUE(r->port.WaitSent(Bytes({0xFF, 0x03, 0x00, 0x05, 0x03, 0x75}), kWaitMs));
    r->port.Feed(Interrogate(6));
    ASSERT_TRUE(r->port.WaitSent(Tally(6, 4), kWaitMs));
    EXPECT_EQ(Hex(Tally(5, 3) + Tally(6, 3) + Tally(6, 4)), Hex(r->port.TakeSent()));

    // Nothing routed (and the idle source) is not reported.
    ASSERT_TRUE(r->pm.SetXPT(8, SRCDEST_IDLE, 0x0003, nullptr));
    r->port.Feed(Interrogate(7) + Interrogate(8));
    ASSERT_TRUE(r->port.WaitDrained(kWaitMs));
    EXPECT_TRUE(r->QuietAt(0, kQuietMs));
}

TEST(Probel2Controlled, ChangesMadeElsewhereAreSentAsConnectedMessages)
{
    Rig* r = new Rig;
    r->Build(RT_MODE_SC, [](CProbel2Protocol* p) { p->SetValidRange(1, 20, 0x0001); });
    ASSERT_TRUE(r->peer->ReceiveXptTake(9, 12, 0x0001));
    ASSERT_TRUE(r->port.WaitSent(Connected(12, 9), kWaitMs));
    EXPECT_EQ(Hex(Bytes({0xFF, 0x04, 0x00, 0x0C, 0x09, 0x67})), Hex(r->port.TakeSent()));
    // The peer's own update of destination 12 must be out before the next
    // change of 12 is queued, or that one supersedes it.
    ASSERT_TRUE(r->peer->WaitSent(1, kWaitMs));

    // Outside the port's range or levels: not sent.
    ASSERT_TRUE(r->peer->ReceiveXptTake(9, 30, 0x0001));
    ASSERT_TRUE(r->peer->ReceiveXptTake(9, 13, 0x0002));
    // The idle source cannot be carried: no frame at all rather than one
    // with a corrupted multiplier.
    ASSERT_TRUE(r->peer->ReceiveXptTake(SRCDEST_IDLE, 12, 0x0001));
    ASSERT_TRUE(r->peer->WaitSent(4, kWaitMs));
    EXPECT_TRUE(r->QuietAt(0, kQuietMs));
    // The next change still goes out as one clean frame.
    ASSERT_TRUE(r->peer->ReceiveXptTake(1, 12, 0x0001));
    ASSERT_TRUE(r->port.WaitSent(Connected(12, 1), kWaitMs));
    EXPECT_EQ(Hex(Connected(12, 1)), Hex(r->port.Sent()));
}

TEST(Probel2Controlled, FramesFromBothThreadsNeverInterleave)
{
    Rig* r = new Rig;
    r->Build(RT_MODE_SC, [](CProbel2Protocol* p) { p->SetValidRange(0, 0, 0x0001); });
    ASSERT_TRUE(r->pm.SetXPT(0, 1, 0x0001, nullptr));
    // The update thread sends connected messages while the protocol thread
    // answers interrogates.
    std::atomic<bool> stop(false);
    std::thread changer([&] {
        for (int i = 0; i < 300 && !stop; ++i)
            r->peer->ReceiveXptTake(static_cast<TSrcDest>(i % 60), static_cast<TSrcDest>(1 + i % 60), 0x0001);
    });
    std::string asks;
    for (int i = 0; i < 300; ++i)
        asks += Interrogate(0);
    r->port.Feed(asks);
    changer.join();
    ASSERT_TRUE(r->port.WaitDrained(kWaitMs));
    ASSERT_TRUE(r->port.WaitSent(Connected(60, 59), kWaitMs));
    std::vector<std::string> frames;
    int tallies = 0;
    EXPECT_TRUE(sc_test::Eventually(
        [&] {
            frames.clear();
            tallies = 0;
            if (!SplitFrames(r->port.Sent(), &frames))
                return false;
            for (const std::string& f : frames)
                tallies += f == Tally(0, 1);
            return tallies == 300;
        },
        kWaitMs));
}

// ------------------------------------------------------------ controlling role

TEST(Probel2Controlling, BridgeTakeGoesToTheRouterAndItsReportSetsTheTable)
{
    Rig* r = new Rig;
    r->Build(RT_MODE_BRIDGE, [](CProbel2Protocol* p) {
        p->SetControllingProtocol(true, 0x0001);
        p->SetValidRange(0, 0, 0x0001);
    });
    ASSERT_TRUE(r->probel->IsControllingRole());
    ASSERT_TRUE(r->peer->ReceiveXptTake(3, 5, 0x0001));
    ASSERT_TRUE(r->port.WaitSent(Bytes({0xFF, 0x02, 0x00, 0x05, 0x03, 0x76}), kWaitMs));
    EXPECT_EQ(65535, r->pm.GetXPT(5, 0));  // not until the router confirms
    r->port.TakeSent();

    r->port.Feed(Connected(5, 3));
    ASSERT_TRUE(sc_test::Eventually([&] { return r->pm.GetXPT(5, 0) == 3; }, kWaitMs));
    ASSERT_TRUE(r->peer->WaitSent(1, kWaitMs));
    EXPECT_TRUE(Has(r->peer->Sent(), "SendXptUpdate", 3, 5, 0x0001));
    // The router is not sent its own change back.
    EXPECT_TRUE(r->QuietAt(0, kQuietMs));

    // A tally reporting a differing route is taken as the router's state.
    r->port.Feed(Tally(6, 4));
    ASSERT_TRUE(sc_test::Eventually([&] { return r->pm.GetXPT(6, 0) == 4; }, kWaitMs));
    EXPECT_TRUE(r->probel->IsConnectionEstablished());
}

TEST(Probel2Controlling, ShiftedLevelsAreReportedOnTheSystemLevels)
{
    // Valid system levels 4-7 are the router's levels 0-3: a router report
    // sets system levels 4-7, not levels 0-3 (nor nothing).
    Rig* r = new Rig;
    r->Build(RT_MODE_BRIDGE, [](CProbel2Protocol* p) {
        p->SetControllingProtocol(true, 0x000F);
        p->SetValidRange(0, 0, 0x00F0);
        p->SetControllingLevelShift();
    });
    ASSERT_EQ(4, r->probel->GetLevelShift());
    ASSERT_TRUE(r->peer->ReceiveXptTake(3, 5, 0x0010));
    ASSERT_TRUE(r->port.WaitSent(Connect(5, 3), kWaitMs));
    r->port.Feed(Connected(5, 3));
    ASSERT_TRUE(sc_test::Eventually([&] { return r->pm.GetXPT(5, 7) == 3; }, kWaitMs));
    for (int level = 4; level < 8; ++level)
        EXPECT_EQ(3, r->pm.GetXPT(5, level)) << level;
    for (int level : {0, 1, 2, 3, 8})
        EXPECT_EQ(65535, r->pm.GetXPT(5, level)) << level;
}

TEST(Probel2Controlling, TakesAndReportsGoThroughTheRouterMap)
{
    Rig* r = new Rig;
    CRouterMap* map = new CRouterMap;
    map->Init();
    // Destination 5 is output 40 on level 0 and output 41 on level 1; source
    // 3 is input 20 and 21.
    map->SetRouterDestOutput(5, 0, 40, 0x0001);
    map->SetRouterDestOutput(5, 1, 41, 0x0002);
    map->SetRouterSrceInput(3, 0, 20, 0x0001);
    map->SetRouterSrceInput(3, 1, 21, 0x0002);
    r->Build(RT_MODE_BRIDGE, [&](CProbel2Protocol* p) {
        p->SetControllingProtocol(true, 0x0003);
        p->SetValidRange(0, 0, 0x0003);
        p->SetRouterMap(map);
    });
    ASSERT_TRUE(r->peer->ReceiveXptTake(3, 5, 0x0003));
    ASSERT_TRUE(r->port.WaitSent(Connect(40, 20), kWaitMs));
    // Two router routes: only the first goes out.
    EXPECT_TRUE(r->QuietAt(6, kQuietMs));
    EXPECT_EQ(Hex(Connect(40, 20)), Hex(r->port.TakeSent()));

    // The router's report of output 40 from input 20 is system level 0.
    r->port.Feed(Connected(40, 20));
    ASSERT_TRUE(sc_test::Eventually([&] { return r->pm.GetXPT(5, 0) == 3; }, kWaitMs));
    EXPECT_EQ(65535, r->pm.GetXPT(5, 1));
}

TEST(Probel2Controlling, NewTcpConnectionInterrogatesEveryValidDestination)
{
    Rig* r = new Rig;
    r->Build(RT_MODE_BRIDGE, [](CProbel2Protocol* p) {
        p->SetControllingProtocol(true, 0x0001);
        p->SetValidRange(1, 3, 0x0001);
        p->SetRefreshOnNewConnection(true);
    });
    EXPECT_TRUE(r->QuietAt(0, kQuietMs));
    r->port.Connect();
    const std::string all = Bytes({0xFF, 0x01, 0x00, 0x00, 0x7F, 0xFF, 0x01, 0x00, 0x01, 0x7E, 0xFF, 0x01, 0x00, 0x02, 0x7D});
    ASSERT_TRUE(r->port.WaitSent(all, kWaitMs));
    EXPECT_TRUE(r->QuietAt(all.size(), kQuietMs));
    EXPECT_EQ(Hex(all), Hex(r->port.Sent()));
}

TEST(Probel2Controlling, PeriodicTcpRefreshCyclesThroughTheValidRange)
{
    Rig* r = new Rig;
    r->Build(RT_MODE_BRIDGE, [](CProbel2Protocol* p) {
        p->SetControllingProtocol(true, 0x0001);
        p->SetValidRange(3, 4, 0x0001);  // destinations 2 and 3
        p->SetPeriodicRefresh(true, 50);
    });
    const std::string cycle = Interrogate(2) + Interrogate(3) + Interrogate(2);
    ASSERT_TRUE(r->port.WaitSent(cycle, kWaitMs));
    EXPECT_EQ(0u, r->port.Sent().find(cycle));
    // Without a peer nothing is sent.
    r->port.Disconnect();
    r->port.TakeSent();
    EXPECT_TRUE(r->QuietAt(0, kQuietMs));
}

TEST(Probel2Controlling, SerialLinkIsProbedUntilTheRouterAnswersAndLostWhenItStops)
{
    Rig* r = new Rig(PORT_TYPE_SERIAL);
    r->Build(RT_MODE_BRIDGE, [](CProbel2Protocol* p) {
        p->SetControllingProtocol(true, 0x0001);
        p->SetValidRange(1, 4, 0x0001);
        p->SetPeriodicRefresh(true, 300);
        p->SetRefreshOnNewConnection(true);
    });
    // No router: one interrogate of the next destination about every second.
    ASSERT_TRUE(r->port.WaitSent(Interrogate(0) + Interrogate(1), kWaitMs));
    EXPECT_FALSE(r->probel->IsConnectionEstablished());
    EXPECT_TRUE(r->probel->IsRefreshRequired());

    // The router answers: established, and the full refresh follows.
    r->port.TakeSent();
    r->port.Feed(Tally(1, 7));
    ASSERT_TRUE(sc_test::Eventually([&] { return r->probel->IsConnectionEstablished(); }, kWaitMs));
    ASSERT_TRUE(r->port.WaitSent(Interrogate(0) + Interrogate(1) + Interrogate(2) + Interrogate(3), kWaitMs));
    EXPECT_FALSE(r->probel->IsRefreshRequired());
    EXPECT_TRUE(sc_test::Eventually([&] { return r->pm.GetXPT(1, 0) == 7; }, kWaitMs));

    // Answered periodic interrogates keep the link.
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(sc_test::Eventually([&] { return r->probel->IsWaitingForAck(); }, kWaitMs)) << i;
        r->port.Feed(Tally(0, 7));
        ASSERT_TRUE(sc_test::Eventually([&] { return !r->probel->IsWaitingForAck(); }, kWaitMs)) << i;
        EXPECT_TRUE(r->probel->IsConnectionEstablished()) << i;
    }

    // Unanswered: lost again after two periods, and probing resumes.
    ASSERT_TRUE(sc_test::Eventually([&] { return !r->probel->IsConnectionEstablished(); }, kWaitMs));
    EXPECT_TRUE(r->probel->IsRefreshRequired());
    EXPECT_FALSE(r->probel->IsWaitingForAck());
    const size_t at = r->port.Sent().size();
    ASSERT_TRUE(sc_test::Eventually([&] { return r->port.Sent().size() > at; }, kWaitMs));
    std::vector<std::string> frames;
    EXPECT_TRUE(SplitFrames(r->port.Sent(), &frames));
}

TEST(Probel2Controlling, LocksAndSalvosSendNothing)
{
    Rig* r = new Rig;
    r->Build(RT_MODE_SC, [](CProbel2Protocol* p) { p->SetControllingProtocol(true, 0x0001); });
    ASSERT_TRUE(r->peer->ReceiveLockTake(5, LOCK_ENABLED));
    ASSERT_TRUE(r->peer->WaitSent(1, kWaitMs));
    EXPECT_TRUE(r->QuietAt(0, kQuietMs));
    TDestLock lock = LOCK_DISABLED;
    EXPECT_TRUE(r->pm.GetLock(5, &lock));
    EXPECT_EQ(LOCK_ENABLED, lock);
}

}  // namespace
