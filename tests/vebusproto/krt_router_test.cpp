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
#include "tests/vebusproto/slave_rig.h"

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

// A link that keeps the wait of the last receive begun.
class CTimedLink : public vebus_test::CFakeLink {
public:
    const BYTE* Receive(int timeoutMs, int& length) override
    {
        last = timeoutMs;
        return CFakeLink::Receive(timeoutMs, length);
    }
    std::atomic<int> last{0};
};

// The protocol's own thread with router 5 online, on the test clock.
struct KrtThread : KrtRig {
    CTimedLink timed;
    KrtThread()
    {
        CPlatformServices::UseTestClock();
        k->AddDevice(5);
        BringOnline(5);
        k->SetLink(&timed);
        Start(k);
    }
    ~KrtThread() { CPlatformServices::UseSystemClock(); }
    // The frames sent, once count of them came (bounded), and nothing more
    // within a short quiet window.
    Frames Exactly(size_t count)
    {
        Frames got;
        auto more = [&] {
            for (const std::string& f : timed.Take())
                got.push_back(f);
            return got.size() > count;
        };
        sc_test::Eventually([&] { return more() || got.size() == count; }, 2000);
        if (got.size() == count)
            sc_test::Eventually(more, 50);
        return got;
    }
};

const char* const kOnPoll = "FA 07 05 0C";

TEST(KrtRouter, ATakeBeforeASlotGoesOutInThatSlotOnTheTestClock)
{
    KrtThread& r = *new KrtThread();
    // The pump to the card's own address, then the first tick at once (an
    // on-poll); the next tick, 10 ms on, is a broadcast slot.
    EXPECT_EQ((Frames{"FA 06 01 07", kOnPoll}), r.Exactly(2));
    CPlatformServices::AdvanceTestClock(3);
    ASSERT_TRUE(r.pm.SetXPT(43, 4, 3, nullptr));  // a take elsewhere: the route table tells every protocol
    ASSERT_TRUE(sc_test::Eventually([&] { return r.k->RingFigures().InUse == 1; }, 2000));
    CPlatformServices::AdvanceTestClock(6);
    EXPECT_EQ(Frames{}, r.Exactly(0)) << "9 ms after the tick";
    CPlatformServices::AdvanceTestClock(1);
    EXPECT_EQ(Frames{"FB 01 EF 00 03 2B 04 22"}, r.Exactly(1)) << "the slot carries it";

    // Queued just after a slot: the on-poll tick passes it by, the next slot takes it.
    ASSERT_TRUE(r.pm.SetXPT(44, 5, 3, nullptr));
    ASSERT_TRUE(sc_test::Eventually([&] { return r.k->RingFigures().InUse == 1; }, 2000));
    CPlatformServices::AdvanceTestClock(10);
    EXPECT_EQ(Frames{kOnPoll}, r.Exactly(1));
    CPlatformServices::AdvanceTestClock(10);
    EXPECT_EQ(Frames{"FB 01 EF 00 03 2C 05 24"}, r.Exactly(1));
    EXPECT_EQ(2u, r.k->RingFigures().Broadcasts);
}

TEST(KrtRouter, AReceiveNeverWaitsPastTheNextTick)
{
    KrtThread& r = *new KrtThread();
    ASSERT_EQ(2u, r.Exactly(2).size());
    auto waits = [&](int ms) { return sc_test::Eventually([&] { return r.timed.last.load() == ms; }, 2000); };
    EXPECT_TRUE(waits(5)) << "right after a tick";
    r.k->SendXptUpdate(5, 44, 3);  // for the next tick, a slot, to show
    CPlatformServices::AdvanceTestClock(7);
    EXPECT_TRUE(waits(3));
    CPlatformServices::AdvanceTestClock(2);
    EXPECT_TRUE(waits(1));
    CPlatformServices::AdvanceTestClock(1);
    EXPECT_EQ(1u, r.Exactly(1).size());
    EXPECT_TRUE(waits(5));
}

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
