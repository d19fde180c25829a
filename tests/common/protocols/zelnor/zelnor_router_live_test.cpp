// The Zelnor router protocol running in a protocol manager on an in-memory
// port: start-up, polls and the attached device, refresh on a new connection
// and periodic refresh, and the take path in both modes with the route table
// following the router's reports. Also its three objects in the pool.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "common/protocols/protocol_table.h"
#include "common/routing/device_manager.h"
#include "common/routing/protocol_manager.h"
#include "config/sc_config.h"
#include "tests/common/protocols/zelnor/zelnor_test_router.h"
#include "tests/support/memory_port.h"

namespace {

using routing_test::CTestProtocol;
using routing_test::Keep;
using routing_test::kQuietMs;
using routing_test::kWaitMs;
using zr_test::CRecordingRouter;

const int kDevice = 5;

size_t Occurrences(const std::string& hay, const std::string& needle)
{
    size_t n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1))
        ++n;
    return n;
}

// A router protocol (its map-less port options set by each test) and one
// plain requester, on a fresh manager.
struct LiveRig {
    CScConfig config;
    CDeviceManager devices;
    CProtocolManager pm{BuiltInProtocolTable()};
    sc_test::MemoryPort port;
    CRecordingRouter* zr;
    CTestProtocol* req;

    explicit LiveRig(ePortInterfaceType type = PORT_TYPE_TCP_CLIENT) : port(type, 1)
    {
        zr = Keep(new CRecordingRouter);
        zr->passOn = true;
        req = Keep(new CTestProtocol(PROTOCOL_ZELNOR, "REQ"));
        pm.RegisterTestProtocol(zr);
        pm.RegisterTestProtocol(req);
        devices.Init();
        pm.Init(&config, &devices, nullptr);
    }

    void Build(eSystemMode mode, const std::function<void(CZelnorRouterProtocol*)>& options)
    {
        pm.SetRouteTableMode(mode);
        CProtocol* p = pm.AllocateProtocol(PROTOCOL_ZELNOR_ROUTER);
        ASSERT_EQ(zr, p);
        zr->Init(&port, &pm);
        zr->SetControllingProtocol(true, 0xFFFF);
        zr->AttachDevice(kDevice);
        options(zr);
        devices.SetDeviceValid(kDevice);
        pm.AddProtocol(zr, &port);
        CProtocol* q = pm.AllocateProtocol(PROTOCOL_ZELNOR);
        ASSERT_EQ(req, q);
        req->Init(&pm);
        pm.AddProtocol(req, nullptr);
        pm.SetUseLocalLockSupport(true);
        pm.Start();
        // The protocol thread says it is there before anything else.
        ASSERT_TRUE(port.WaitSent(".P\r", kWaitMs));
    }
};

class Live : public ::testing::Test {
protected:
    void SetUp() override { routing_test::OpenStore(&root); }
    sc_test::CardRoot root;
};

TEST_F(Live, PollsFollowTheRoutersAcknowledges)
{
    LiveRig* r = Keep(new LiveRig);
    r->Build(RT_MODE_BRIDGE, [](CZelnorRouterProtocol* p) { p->SetPeriodicPoll(true, 40); });
    EXPECT_EQ(0u, r->port.Sent().find(".P\r"));
    ASSERT_TRUE(r->port.WaitSent(".#01\r", kWaitMs));
    // Polls go unanswered: the device is off line.
    EXPECT_TRUE(sc_test::Eventually([&] { return Occurrences(r->port.Sent(), ".#01\r") >= 3; }, kWaitMs));
    EXPECT_EQ(DEVICESTAT_OFFLINE, r->devices.GetDeviceStatus(kDevice));
    // A router that acknowledges brings it on line, and is owned by us.
    EXPECT_TRUE(sc_test::Eventually(
        [&] {
            r->port.Feed(".A\r");
            return r->devices.GetDeviceStatus(kDevice) == DEVICESTAT_ONLINE;
        },
        kWaitMs));
    EXPECT_EQ(r->zr, r->devices.GetOwnerProtocol(kDevice));
    // Falling silent takes it off line again.
    EXPECT_TRUE(sc_test::Eventually([&] { return r->devices.GetDeviceStatus(kDevice) == DEVICESTAT_OFFLINE; },
                                    kWaitMs));
    r->pm.Shutdown();
}

TEST_F(Live, FirstPollAndRefreshFallDueOnePeriodAfterTheStart)
{
    LiveRig* r = Keep(new LiveRig);
    r->Build(RT_MODE_BRIDGE, [](CZelnorRouterProtocol* p) {
        p->SetPeriodicPoll(true, 600);
        p->SetPeriodicRefresh(true, 600);
        p->SetValidRange(1, 1, 0x0001);
    });
    EXPECT_FALSE(r->port.WaitSent(".#01\r", kQuietMs));
    EXPECT_FALSE(r->port.WaitSent(".I", 1));
    EXPECT_TRUE(r->port.WaitSent(".#01\r", kWaitMs));
    EXPECT_TRUE(r->port.WaitSent(".IV001\r", kWaitMs));
    r->pm.Shutdown();
}

TEST_F(Live, NewConnectionRefreshesTheValidRangeLevelByLevel)
{
    LiveRig* r = Keep(new LiveRig);
    r->Build(RT_MODE_BRIDGE, [](CZelnorRouterProtocol* p) {
        p->SetRefreshOnNewConnection(true);
        p->SetValidRange(5, 8, 0x0003);
    });
    EXPECT_FALSE(r->port.WaitSent(".I", kQuietMs));  // no connection yet
    r->port.Connect();
    ASSERT_TRUE(r->port.WaitSent(".IA008\r", kWaitMs));
    EXPECT_EQ(".P\r.IV005\r.IA005\r.IV006\r.IA006\r.IV007\r.IA007\r.IV008\r.IA008\r", r->port.TakeSent());

    // The replies are the router's crosspoints: the table follows them.
    r->port.Feed(".AV005,003\r.AA005,004\r");
    EXPECT_TRUE(sc_test::Eventually([&] { return r->pm.GetXPT(4, 0) == 2 && r->pm.GetXPT(4, 1) == 3; }, kWaitMs));
    // Only the next connection refreshes again.
    EXPECT_FALSE(r->port.WaitSent(".I", kQuietMs));
    r->port.Connect();
    EXPECT_TRUE(r->port.WaitSent(".IA008\r", kWaitMs));
    r->pm.Shutdown();
}

TEST_F(Live, ANewConnectionStartsWithAnEmptyLine)
{
    LiveRig* r = Keep(new LiveRig);
    r->Build(RT_MODE_BRIDGE, [](CZelnorRouterProtocol* p) { p->SetValidRange(0, 63, 0x0001); });
    // The router left with half an update; the new one's first line is its own.
    r->port.Feed(".UV005,00");
    ASSERT_TRUE(r->port.WaitDrained(kWaitMs));
    // The next receive call comes once the last byte has been handled.
    const int calls = r->port.ReceiveCalls();
    ASSERT_TRUE(sc_test::Eventually([&] { return r->port.ReceiveCalls() > calls; }, kWaitMs));
    r->port.Disconnect();
    r->port.Connect();
    r->port.Feed(".UV006,002\r");
    EXPECT_TRUE(sc_test::Eventually([&] { return r->pm.GetXPT(5, 0) == 1; }, kWaitMs));
    EXPECT_EQ(65535, r->pm.GetXPT(4, 0));
    r->pm.Shutdown();
}

// A serial line has no connection to notice: the router's presence
// message (and the start itself) asks for the full refresh instead.
TEST_F(Live, SerialRouterIsRefreshedAtStartAndOnItsPresence)
{
    LiveRig* r = Keep(new LiveRig(PORT_TYPE_SERIAL));
    r->Build(RT_MODE_BRIDGE, [](CZelnorRouterProtocol* p) {
        p->SetRefreshOnNewConnection(true);
        p->SetValidRange(3, 3, 0x0001);
    });
    ASSERT_TRUE(r->port.WaitSent(".IV003\r", kWaitMs));
    r->port.TakeSent();
    EXPECT_FALSE(r->port.WaitSent(".I", kQuietMs));
    r->port.Feed(".P\r");
    EXPECT_TRUE(r->port.WaitSent(".IV003\r", kWaitMs));
    EXPECT_EQ(".IV003\r", r->port.TakeSent());
    r->pm.Shutdown();
}

TEST_F(Live, FullRefreshAsksForEveryDestinationAndLevel)
{
    LiveRig* r = Keep(new LiveRig);
    r->Build(RT_MODE_BRIDGE, [](CZelnorRouterProtocol* p) { p->SetRefreshOnNewConnection(true); });
    r->port.Connect();
    ASSERT_TRUE(r->port.WaitSent(".IO064\r", kWaitMs));
    const std::string sent = r->port.Sent();
    EXPECT_EQ(64u * 16u, Occurrences(sent, ".I"));
    EXPECT_NE(std::string::npos, sent.find(".IV001\r.IA001\r"));
    r->pm.Shutdown();
}

TEST_F(Live, PeriodicRefreshCyclesThroughTheValidRange)
{
    LiveRig* r = Keep(new LiveRig);
    r->Build(RT_MODE_BRIDGE, [](CZelnorRouterProtocol* p) {
        p->SetPeriodicRefresh(true, 20);
        p->SetValidRange(1, 2, 0x0001);
    });
    EXPECT_TRUE(r->port.WaitSent(".IV001\r.IV002\r.IV001\r", kWaitMs));
    r->pm.Shutdown();
}

TEST_F(Live, BridgeTakeWaitsForTheRoutersUpdate)
{
    LiveRig* r = Keep(new LiveRig);
    r->Build(RT_MODE_BRIDGE, [](CZelnorRouterProtocol*) {});
    const TSrcDest before = r->pm.GetXPT(10, 0);
    ASSERT_NE(3, before);
    r->port.TakeSent();
    ASSERT_TRUE(r->req->ReceiveXptTake(3, 10, 0x0003));
    ASSERT_TRUE(r->port.WaitSent(".SVA011,004\r", kWaitMs));
    EXPECT_EQ(before, r->pm.GetXPT(10, 0));  // pending until the router confirms

    r->port.TakeSent();
    r->port.Feed(".UVA011,004\r");
    EXPECT_TRUE(sc_test::Eventually([&] { return r->pm.GetXPT(10, 0) == 3 && r->pm.GetXPT(10, 1) == 3; }, kWaitMs));
    EXPECT_EQ(r->zr, r->pm.GetXPTLastRequester(10, 1));
    // The requester hears of it; the router is not told its own change.
    EXPECT_TRUE(r->req->WaitCount("SendXptUpdate", 1, kWaitMs));
    EXPECT_FALSE(r->port.WaitSent(".", kQuietMs));
    r->pm.Shutdown();
}

TEST_F(Live, ControllerModeChangesAndLocksAreCarriedToTheRouter)
{
    LiveRig* r = Keep(new LiveRig);
    r->Build(RT_MODE_SC, [](CZelnorRouterProtocol*) {});
    r->port.TakeSent();
    ASSERT_TRUE(r->req->ReceiveXptTake(6, 20, 0x0001));
    EXPECT_EQ(6, r->pm.GetXPT(20, 0));
    EXPECT_TRUE(r->port.WaitSent(".SV021,007\r", kWaitMs));

    ASSERT_TRUE(r->req->ReceiveLockTake(20, LOCK_ENABLED));
    EXPECT_TRUE(r->port.WaitSent(".BL021\r", kWaitMs));
    // The router's lock acknowledge agrees and changes nothing.
    r->port.Feed(".BA021,255\r");
    ASSERT_TRUE(r->port.WaitDrained(kWaitMs));
    EXPECT_TRUE(r->req->GetLockStatus(20));
    r->pm.Shutdown();
}

TEST_F(Live, RouterTakesAreRefusedOnTheWire)
{
    LiveRig* r = Keep(new LiveRig);
    r->Build(RT_MODE_SC, [](CZelnorRouterProtocol*) {});
    const TSrcDest before = r->pm.GetXPT(30, 0);
    r->port.TakeSent();
    r->port.Feed(".SV031,002\r");
    EXPECT_TRUE(r->port.WaitSent(".E\r", kWaitMs));
    r->port.Feed(".#01\r");
    EXPECT_TRUE(r->port.WaitSent(".E\r.A\r", kWaitMs));
    EXPECT_EQ(before, r->pm.GetXPT(30, 0));
    r->pm.Shutdown();
}

TEST_F(Live, ReconfigurationCyclesReuseTheObject)
{
    LiveRig* r = Keep(new LiveRig);
    for (int cycle = 0; cycle < 3; ++cycle) {
        r->port.TakeSent();
        r->Build(RT_MODE_BRIDGE, [](CZelnorRouterProtocol* p) { p->SetPeriodicPoll(true, 20); });
        EXPECT_TRUE(r->port.WaitSent(".#01\r", kWaitMs)) << cycle;
        r->pm.Shutdown();
        EXPECT_EQ(2, r->pm.FreeCount()) << cycle;
    }
}

// ------------------------------------------------------------ the pool

TEST_F(Live, ThePoolHoldsThreeZelnorRouterObjects)
{
    CScConfig* config = Keep(new CScConfig);
    CDeviceManager* devices = Keep(new CDeviceManager);
    CProtocolManager* pm = Keep(new CProtocolManager(BuiltInProtocolTable()));
    devices->Init();
    ASSERT_TRUE(pm->Init(config, devices, nullptr));
    CProtocol* got[3];
    for (CProtocol*& p : got) {
        p = pm->AllocateProtocol(PROTOCOL_ZELNOR_ROUTER);
        ASSERT_NE(nullptr, p);
        EXPECT_NE(nullptr, dynamic_cast<CZelnorRouterProtocol*>(p));
        EXPECT_STREQ("ZELNOR_ROUTER", p->GetProtocolName());
        EXPECT_TRUE(p->CanOwnDevices());
        EXPECT_TRUE(p->IsInitd());
    }
    EXPECT_NE(got[0], got[1]);
    EXPECT_NE(got[1], got[2]);
    EXPECT_EQ(nullptr, pm->AllocateProtocol(PROTOCOL_ZELNOR_ROUTER));
    for (CProtocol* p : got)
        pm->ReleaseProtocol(p);
    EXPECT_EQ(got[0], pm->AllocateProtocol(PROTOCOL_ZELNOR_ROUTER));
}

TEST_F(Live, APoolOfTestProtocolsLeavesTheRouterObjectsOut)
{
    CScConfig* config = Keep(new CScConfig);
    CDeviceManager* devices = Keep(new CDeviceManager);
    CProtocolManager* pm = Keep(new CProtocolManager(BuiltInProtocolTable()));
    ASSERT_TRUE(pm->RegisterTestProtocol(Keep(new CTestProtocol(PROTOCOL_ZELNOR, "T"))));
    devices->Init();
    ASSERT_TRUE(pm->Init(config, devices, nullptr));
    EXPECT_EQ(1, pm->PoolCount());
    EXPECT_EQ(nullptr, pm->AllocateProtocol(PROTOCOL_ZELNOR_ROUTER));
}

}  // namespace
