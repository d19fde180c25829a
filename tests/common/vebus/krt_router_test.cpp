// The KRT router master on a fake link: the broadcast frame and what is
// never broadcast, the ring's cancel rule and its bound, and a router's way
// online, through NAKs and silence to offline and back; its thread on the
// test clock: ticks, slots, receives bounded by the next tick, and queueing
// that never waits for a receive.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/routing/route_table.h"
#include "common/vebus/krt_router_protocol.h"
#include "tests/common/vebus/panel_link.h"
#include "tests/common/vebus/slave_rig.h"
#include "tests/support/test_clock.h"

namespace {

using vebus_test::Body;
using vebus_test::SRig;
typedef std::vector<std::string> Frames;

struct KrtRig : SRig {
    CKRTRouterProtocol* k;
    KrtRig() : SRig(0x01) { k = Take<CKRTRouterProtocol>(PROTOCOL_VEBUS_KRT_ROUTER, RT_MODE_SC); }
    bool Reply(std::vector<BYTE> body) { return k->HandleReply(body.data(), static_cast<int>(body.size())); }
    // Off-polls until address id answers ACK: it is then online.
    void BringOnline(int id)
    {
        k->SendOffPoll();
        ASSERT_TRUE(Reply(Body({0x04, id})));
        ASSERT_TRUE(k->IsDeviceOnline(id));
        link.Take();
    }
    std::vector<UpdateQueue> Queue()
    {
        std::vector<UpdateQueue> q(CKRTRouterProtocol::kQueueEntries);
        q.resize(static_cast<size_t>(k->QueuedBroadcasts(q.data(), static_cast<int>(q.size()))));
        return q;
    }
};

TEST(KrtRouter, BroadcastFrameAndWhatIsNeverBroadcast)
{
    KrtRig& r = *new KrtRig();
    ASSERT_TRUE(r.k->AddDevice(5));
    r.k->SendRouteUpdate(5, 44, 3);
    EXPECT_TRUE(r.Queue().empty()) << "no router online: not queued";
    r.BringOnline(5);
    r.k->SendRouteUpdate(5, 44, 0x0100);
    r.k->SendRouteUpdate(SRCDEST_IDLE, 44, 1);
    r.k->SendRouteUpdate(SRCDEST_NONE, 44, 1);
    r.k->SendRouteUpdate(5, 1024, 1);
    EXPECT_TRUE(r.Queue().empty());
    EXPECT_TRUE(r.k->SendXptUpdate(5, 44, 3));
    EXPECT_FALSE(r.k->SendXptAcknowledge(0x1F0, 0x2C5, 3));
    EXPECT_TRUE(r.k->RouteUpdate());
    EXPECT_TRUE(r.k->RouteUpdate());
    EXPECT_FALSE(r.k->RouteUpdate());
    EXPECT_EQ((Frames{"FB 01 EF 00 03 2C 05 24", "FB 01 EF 60 03 C5 F0 08"}), r.link.Take());
    CPlatformServices::SetCardMaster(false);
    r.k->SendRouteUpdate(5, 44, 3);
    CPlatformServices::SetCardMaster(true);
    EXPECT_TRUE(r.Queue().empty()) << "not in control: not broadcast later either";
}

TEST(KrtRouter, NewChangeTakesItsLevelsOutOfQueuedEntries)
{
    KrtRig& r = *new KrtRig();
    r.k->AddDevice(5);
    r.BringOnline(5);
    r.k->SendRouteUpdate(1, 5, 0x03);
    r.k->SendRouteUpdate(7, 6, 0x01);
    r.k->SendRouteUpdate(2, 5, 0x01);
    std::vector<UpdateQueue> q = r.Queue();
    ASSERT_EQ(3u, q.size());
    EXPECT_EQ(1, q[0].srce);
    EXPECT_EQ(0x02, q[0].level);
    EXPECT_EQ(7, q[1].srce);
    EXPECT_EQ(2, q[2].srce);
    r.k->SendRouteUpdate(4, 5, 0x03);  // both levels of 5: its entries go
    q = r.Queue();
    ASSERT_EQ(2u, q.size());
    EXPECT_EQ(7, q[0].srce);
    EXPECT_EQ(4, q[1].srce);
    EXPECT_EQ(0x03, q[1].level);

    // Every destination and level changed again and again: one entry each.
    for (int round = 0; round < 5; ++round)
        for (int d = 0; d < 64; ++d)
            for (int l = 0; l < 8; ++l)
                r.k->SendRouteUpdate(round, d, 1 << l);
    EXPECT_EQ(512u, r.Queue().size());
    EXPECT_EQ(0u, r.k->RingFigures().Drops);
}

TEST(KrtRouter, FullRingDropsAndCountsTheChange)
{
    KrtRig& r = *new KrtRig();
    r.k->AddDevice(5);
    r.BringOnline(5);
    for (int d = 0; d < 1024; ++d)
        r.k->SendRouteUpdate(1, d, 1);
    SKrtRingFigures f = r.k->RingFigures();
    EXPECT_EQ(1023u, f.InUse);
    EXPECT_EQ(1023u, f.HighWater);
    EXPECT_EQ(1u, f.Drops);
    std::vector<UpdateQueue> q = r.Queue();
    EXPECT_EQ(0, q.front().dest);
    EXPECT_EQ(1022, q.back().dest) << "the head never passed the tail";
    EXPECT_TRUE(r.k->RouteUpdate());
    r.k->SendRouteUpdate(1, 1023, 1);
    EXPECT_EQ(1023u, r.k->RingFigures().InUse);
    EXPECT_EQ(1u, r.k->RingFigures().Drops);
}

TEST(KrtRouter, RouterOnlineThroughNaksAndSilence)
{
    KrtRig& r = *new KrtRig();
    ASSERT_TRUE(r.k->AddDevice(5));
    EXPECT_FALSE(r.k->AddDevice(5)) << "address in use";
    EXPECT_FALSE(r.k->AddDevice(64));
    EXPECT_FALSE(r.Reply(Body({0x04, 0x05}))) << "no poll outstanding: dropped";
    r.k->SendOffPoll();
    EXPECT_EQ(Frames{"FA 06 05 0B"}, r.link.Take());
    EXPECT_FALSE(r.Reply(Body({0x05, 0x05}))) << "only an ACK brings it online";
    EXPECT_FALSE(r.k->IsDeviceOnline(5));
    r.BringOnline(5);
    EXPECT_EQ(DEVICESTAT_ONLINE, r.devices.GetDeviceStatus(5));

    for (int i = 1; i <= 7; ++i) {
        r.k->SendOnPoll();
        ASSERT_EQ(Frames{"FA 07 05 0C"}, r.link.Take()) << i;
        r.Reply(Body({0x05, 0x05}));
        EXPECT_EQ(i < 7, r.k->IsDeviceOnline(5)) << "NAK " << i;
    }
    EXPECT_EQ(DEVICESTAT_OFFLINE, r.devices.GetDeviceStatus(5));

    // Back through the off-poll; a short DATA counts as an answer only.
    r.BringOnline(5);
    r.k->SendOnPoll();
    EXPECT_TRUE(r.Reply(Body({0x08, 0x05, 0x00, 0x01, 0x05})));
    EXPECT_NE(10, r.pm.GetXPT(5, 0));
    r.k->SendOnPoll();
    EXPECT_TRUE(r.Reply(Body({0x08, 0x05, 0x00, 0x01, 0x05, 0x0A})));
    EXPECT_EQ(10, r.pm.GetXPT(5, 0));

    // Silent: the eleventh unanswered on-poll takes it offline.
    for (int i = 1; i <= 11; ++i) {
        r.k->SendOnPoll();
        r.k->CheckDeviceTimeouts();
        EXPECT_EQ(i <= 10, r.k->IsDeviceOnline(5)) << "on-poll " << i;
    }
    EXPECT_EQ(DEVICESTAT_OFFLINE, r.devices.GetDeviceStatus(5));

    // What the menus show of it: three off-polls and twenty on-polls sent.
    char line[200];
    ASSERT_TRUE(r.k->DescribeDevice(5, line, sizeof line));
    EXPECT_STREQ("KRT router, offline: stopped answering, last message 0.0 s ago", line);
    ASSERT_TRUE(r.k->CardDetailLine(0, line, sizeof line));
    EXPECT_STREQ("routers online 0 of 1; polls 23, NAKs 7, time-outs 1, broadcasts 0", line);
}

TEST(KrtRouter, RepliesFromOtherAddressesAreIgnored)
{
    KrtRig& r = *new KrtRig();
    r.k->AddDevice(5);
    r.k->SendOffPoll();
    EXPECT_FALSE(r.Reply(Body({0x04, 0xEF})));
    EXPECT_FALSE(r.Reply(Body({0x04, 0x06})));
    EXPECT_FALSE(r.Reply(Body({0x04})));
    EXPECT_FALSE(r.k->IsDeviceOnline(5));
    EXPECT_TRUE(r.Reply(Body({0x04, 0x05})));
}

// The protocol's own thread on the test clock, from 0 and from just before
// the wrap: router 5 online and answering, router 6 silent (its off-polls
// show the off-poll ticks).
class KrtClock : public ::testing::TestWithParam<PlatformTime> {
protected:
    void SetUp() override
    {
        r.k->AddDevice(5);
        r.BringOnline(5);
        r.k->AddDevice(6);
        routers.Panel(5).ackPolls = true;
        routers.Panel(6).muted = true;
        r.k->SetLink(&routers);
    }
    void TearDown() override
    {
        // The thread stops before its link goes (on the system's clock, a
        // wait of it runs out).
        CPlatformServices::UseSystemClock();
        if (started)
            r.pm.Shutdown();
    }
    void Start()
    {
        r.Start(r.k);
        started = true;
    }
    // Frames sent since the last look, at their ms since the clock's start.
    std::vector<std::pair<int, std::string>> Sent()
    {
        std::vector<std::pair<int, std::string>> out;
        for (const vebus_test::TimedFrame& f : routers.TakeTimed())
            out.push_back({static_cast<int>(f.first - clock.Start()), f.second});
        return out;
    }
    std::vector<std::pair<int, std::string>> Run(uint32_t ms)
    {
        EXPECT_TRUE(clock.Advance(ms));
        return Sent();
    }

    sc_test::TestClock clock{GetParam()};
    KrtRig& r = *new KrtRig();  // its threads outlive the test
    vebus_test::CPanelLink routers;
    bool started = false;
};

const char* const kOnPoll = "FA 07 05 0C";
const char* const kOffPoll6 = "FA 06 06 0C";
typedef std::pair<int, std::string> F;

// A tick every 10 ms from the first, at once; of each 27 one off-polls, 13
// on-poll and 13 are broadcast slots, each carrying one queued change.
TEST_P(KrtClock, TwentySevenTicksAreAnOffPollThirteenOnPollsAndThirteenSlots)
{
    for (int d = 0; d < 40; ++d)
        r.k->SendRouteUpdate(1, d, 1);
    Start();
    const std::vector<F> sent = Run(539);
    ASSERT_EQ(55u, sent.size());
    EXPECT_EQ(F(0, "FA 06 01 07"), sent[0]) << "the pump";
    for (int cycle = 0; cycle < 2; ++cycle) {
        SCOPED_TRACE(cycle);
        int off = 0, on = 0, slots = 0;
        for (int t = 0; t < 27; ++t) {
            const F& f = sent[1 + 27 * cycle + t];
            EXPECT_EQ(10 * (27 * cycle + t), f.first) << f.second;
            off += f.second == kOffPoll6 ? 1 : 0;
            on += f.second == kOnPoll ? 1 : 0;
            slots += f.second.rfind("FB 01 EF ", 0) == 0 ? 1 : 0;
        }
        EXPECT_EQ(1, off);
        EXPECT_EQ(13, on);
        EXPECT_EQ(13, slots);
    }
    EXPECT_EQ(40u - 26u, r.k->RingFigures().InUse);
}

TEST_P(KrtClock, ATakeBeforeASlotGoesOutInThatSlot)
{
    Start();
    // The pump, then the first tick at once (an on-poll); the next tick,
    // 10 ms on, is a broadcast slot.
    EXPECT_EQ((std::vector<F>{F(0, "FA 06 01 07"), F(0, kOnPoll)}), Run(3));
    ASSERT_TRUE(r.pm.SetXPT(43, 4, 3, nullptr));  // a take elsewhere: the route table tells every protocol
    ASSERT_TRUE(sc_test::Eventually([&] { return r.k->RingFigures().InUse == 1; }, 2000));
    EXPECT_EQ(std::vector<F>{}, Run(6)) << "9 ms after the tick";
    EXPECT_EQ((std::vector<F>{F(10, "FB 01 EF 00 03 2B 04 22")}), Run(1)) << "the slot carries it";

    // Queued just after a slot: the on-poll tick passes it by, the next slot takes it.
    ASSERT_TRUE(r.pm.SetXPT(44, 5, 3, nullptr));
    ASSERT_TRUE(sc_test::Eventually([&] { return r.k->RingFigures().InUse == 1; }, 2000));
    EXPECT_EQ((std::vector<F>{F(20, kOnPoll), F(30, "FB 01 EF 00 03 2C 05 24")}), Run(20));
    EXPECT_EQ(2u, r.k->RingFigures().Broadcasts);
}

// A receive waits at most 5 ms, and one begun after a reply came never
// past the next tick.
TEST_P(KrtClock, AReceiveNeverWaitsPastTheNextTick)
{
    Start();
    ASSERT_TRUE(clock.Settle());
    EXPECT_EQ(5, routers.lastWaitMs.load()) << "right after a tick";
    ASSERT_TRUE(clock.Advance(7));
    EXPECT_EQ(5, routers.lastWaitMs.load()) << "the second of the tick";
    for (const int left : {3, 1}) {
        routers.Inject(Body({VB_ACK, 5}));  // a reply ends the receive
        ASSERT_TRUE(clock.Settle());
        EXPECT_EQ(left, routers.lastWaitMs.load());
        ASSERT_TRUE(clock.Advance(2));
    }
    EXPECT_EQ((std::vector<F>{F(0, "FA 06 01 07"), F(0, kOnPoll)}), Sent()) << "the slot at 10 had nothing";
    EXPECT_EQ(5, routers.lastWaitMs.load());
}

// Due times step by a tick, so a late wake-up does not stretch the cycle;
// a tick missed altogether is not made up for, the count starts again.
TEST_P(KrtClock, ALateTickKeepsTheCycleAMissedOneIsNotMadeUp)
{
    for (int d = 0; d < 10; ++d)
        r.k->SendRouteUpdate(1, d, 1);  // every tick sends: the slots a broadcast
    Start();
    ASSERT_EQ(2u, Run(0).size());
    auto jump = [&](uint32_t ms) {
        CPlatformServices::AdvanceTestClock(ms);
        EXPECT_TRUE(clock.Settle());
        std::vector<int> at;
        for (const F& f : Sent())
            at.push_back(f.first);
        return at;
    };
    EXPECT_EQ(std::vector<int>{15}, jump(15)) << "5 ms late";
    EXPECT_EQ(std::vector<int>{}, jump(4));
    EXPECT_EQ(std::vector<int>{20}, jump(1)) << "due 10 ms after the last was due";
    EXPECT_EQ(std::vector<int>{45}, jump(25)) << "the one due at 30 is not made up for";
    EXPECT_EQ(std::vector<int>{}, jump(9));
    EXPECT_EQ(std::vector<int>{55}, jump(1));
}

// A silent router goes offline at the tick of its eleventh unanswered
// on-poll (the check follows each on-poll) and comes back at the next
// off-poll tick, every 27th.
TEST_P(KrtClock, ASilentRouterGoesOfflineAtItsEleventhPollAndComesBackAtAnOffPollTick)
{
    Start();
    ASSERT_TRUE(clock.Advance(100));
    Sent();
    routers.Panel(5).muted = true;
    const int off = clock.AdvanceUntil([&] { return r.devices.GetDeviceStatus(5) == DEVICESTAT_OFFLINE; }, 1000);
    ASSERT_GT(off, 0);
    std::vector<int> polls;
    for (const F& f : Sent())
        if (f.second == kOnPoll)
            polls.push_back(f.first);
    ASSERT_EQ(11u, polls.size());
    EXPECT_EQ(static_cast<int>(clock.Elapsed()), polls.back());
    routers.Panel(5).muted = false;
    routers.Panel(6).muted = true;
    const int back = clock.AdvanceUntil([&] { return r.devices.GetDeviceStatus(5) == DEVICESTAT_ONLINE; }, 1000);
    ASSERT_GT(back, 0);
    EXPECT_LE(back, 2 * 27 * 10) << "one of the next two off-poll ticks (6 is polled in turn)";
    const std::vector<F> sent = Sent();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(F(static_cast<int>(clock.Elapsed()), "FA 06 05 0B"), sent.back());
}

INSTANTIATE_TEST_SUITE_P(Start, KrtClock, ::testing::Values(0u, CPlatformServices::kTestClockStart));

// A link whose receive holds the protocol's lock until the test lets it go.
class CHeldLink : public vebus_test::CFakeLink {
public:
    const BYTE* Receive(int, int& length) override
    {
        length = 0;
        std::unique_lock<std::mutex> l(m);
        inReceive = true;
        c.notify_all();
        c.wait_for(l, std::chrono::seconds(5), [&] { return released; });
        inReceive = false;
        return nullptr;
    }
    void Release()
    {
        std::lock_guard<std::mutex> l(m);
        released = true;
        c.notify_all();
    }
    bool InReceive()
    {
        std::lock_guard<std::mutex> l(m);
        return inReceive;
    }
    std::mutex m;
    std::condition_variable c;
    bool inReceive = false;
    bool released = false;
};

TEST(KrtRouter, ABroadcastIsQueuedWhileAReceiveWaits)
{
    KrtRig& r = *new KrtRig();
    r.k->AddDevice(5);
    r.BringOnline(5);
    CHeldLink held;
    r.k->SetLink(&held);
    std::thread receiver([&] { r.k->ProcessDataTimeout(5); });
    ASSERT_TRUE(sc_test::Eventually([&] { return held.InReceive(); }, 2000));
    EXPECT_TRUE(r.k->SendXptUpdate(5, 44, 3));
    EXPECT_TRUE(held.InReceive()) << "the update waited for the receive";
    EXPECT_EQ(1u, r.Queue().size());
    held.Release();
    receiver.join();
    r.k->SetLink(&r.link);
}

TEST(KrtRouter, CursorsKeepTheirPlaceWhenADeviceMoves)
{
    CVebusDeviceTable t;
    for (int id : {1, 2, 3}) {
        CVebusDevice* d = t.Device(id);
        d->VebusId = id;
        d->Valid = true;
        ASSERT_TRUE(t.SetPanelState(VPANEL_OFFLINE, d, 0));
    }
    EXPECT_EQ(1, t.NextOffline()->VebusId);
    EXPECT_EQ(2, t.NextOffline()->VebusId);
    // The device under the cursor leaves: the round robin goes on with 3.
    ASSERT_TRUE(t.SetPanelState(VPANEL_ONLINE, t.Device(2), 0));
    EXPECT_EQ(3, t.NextOffline()->VebusId);
    EXPECT_EQ(1, t.NextOffline()->VebusId);
    EXPECT_EQ(2, t.NextOnline()->VebusId);
    EXPECT_EQ(2, t.NextOnline()->VebusId);
    EXPECT_FALSE(t.SetPanelState(VPANEL_STATE_END, t.Device(1), 0));
    EXPECT_FALSE(t.SetPanelState(VPANEL_ONLINE, nullptr, 0));
    t.ClearDevices();
    EXPECT_EQ(0, t.OfflineCount());
    EXPECT_EQ(0, t.OnlineCount());
    EXPECT_EQ(nullptr, t.NextOffline());
}

}  // namespace
