// The crosspoint, lock, salvo and device-status paths through running
// protocol threads: scripted protocols record what the base tells them.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/protocols/protocol_table.h"
#include "tests/common/routing/rig.h"

namespace {

using namespace routing_test;

// Each test opens its own store under a fresh card root before any rig exists, because a rig's
// route table reads and writes that store. Rigs built in the same test share it, so the second
// starts with the routes the first left behind. The rigs themselves go through Keep and outlive
// the fixture together with their threads.
class Path : public ::testing::Test {
protected:
    void SetUp() override { OpenStore(&root); }
    sc_test::CardRoot root;
};

// True when at least one recorded event matches in all four fields; order and repetition are not
// looked at, so tests that need an exact number pair it with Count. The fields are reused by kind:
// for locks a holds the lock state, for salvos the salvo number, and the unused ones are 0.
bool Has(const std::vector<SEvent>& ev, const char* what, unsigned a, unsigned dest, unsigned levels)
{
    for (const SEvent& e : ev)
        if (e.what == what && e.a == a && e.dest == dest && e.levels == levels)
            return true;
    return false;
}

// Three controlled protocols (P0..P2) and one that controls the router (P3).
Rig* FourWay(eSystemMode mode, TLevel routerLevels = 0xFFFF, int shift = 0)
{
    // Pool order gives the indexes the tests use, so the router has to stay last. Its flags are
    // set before Build because Build starts the threads; the shift is only noted by SetShift and
    // applied inside Build, between Init and Start.
    Rig* r = Keep(new Rig({PROTOCOL_ZELNOR, PROTOCOL_ZELNOR, PROTOCOL_PROBEL_SWP02, PROTOCOL_ZELNOR_ROUTER}));
    r->prots[3]->controlling = true;
    r->prots[3]->controlledLevels = routerLevels;
    r->SetShift(r->prots[3], shift);
    r->Build(mode);
    return r;
}

// ------------------------------------------------------------ controller mode

TEST_F(Path, ControllerTakeReachesEveryUpdatePathAndIsNotEchoedAsTake)
{
    Rig* r = FourWay(RT_MODE_SC);
    CTestProtocol *a = r->prots[0], *router = r->prots[3];
    ASSERT_TRUE(a->ReceiveXptTake(3, 10, 0x0003));
    // In controller mode the table is changed inside the take call itself, so it can be read
    // without waiting. The sends happen on the update threads, which is why the event lists are
    // read only after AllSaw.
    EXPECT_EQ(3, r->pm.GetXPT(10, 0));
    EXPECT_EQ(3, r->pm.GetXPT(10, 1));
    EXPECT_EQ(a, r->pm.GetXPTLastRequester(10, 1));
    ASSERT_TRUE(r->AllSaw("OnRouteUpdate", 1));

    // The requester and every other controlled protocol get an update (the
    // requester's is its acknowledgement); the router is told to take.
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(Has(r->prots[i]->Events(), "SendXptUpdate", 3, 10, 0x0003)) << i;
        EXPECT_EQ(0u, r->prots[i]->Count("SendXptTake")) << i;
        EXPECT_EQ(0u, r->prots[i]->Count("OnRouteTake")) << i;
    }
    EXPECT_TRUE(Has(router->Events(), "SendXptTake", 3, 10, 0x0003));
    EXPECT_EQ(0u, router->Count("SendXptUpdate"));
}

TEST_F(Path, ControllerTakeKeepsOnlyThePortsValidLevels)
{
    Rig* r = Keep(new Rig({PROTOCOL_ZELNOR, PROTOCOL_ZELNOR, PROTOCOL_ZELNOR}));
    r->prots[0]->validLevels = 0x0001;
    r->prots[2]->validLevels = 0x0002;  // sees nothing of this take
    r->Build(RT_MODE_SC);
    ASSERT_TRUE(r->prots[0]->ReceiveXptTake(3, 10, 0x0003));
    // The request is cut to the port's levels, 0x0003 & 0x0001 = 0x0001, so level 1 stays
    // unrouted. The call still succeeds because one level is left, and P1, which has no such
    // limit, is told 0x0001 and not the mask first asked for.
    EXPECT_EQ(3, r->pm.GetXPT(10, 0));
    EXPECT_EQ(SRCDEST_NONE, r->pm.GetXPT(10, 1));
    ASSERT_TRUE(r->AllSaw("OnRouteUpdate", 1));
    EXPECT_TRUE(Has(r->prots[0]->Events(), "SendXptUpdate", 3, 10, 0x0001));
    EXPECT_TRUE(Has(r->prots[1]->Events(), "SendXptUpdate", 3, 10, 0x0001));
    // P2 handles the notification like the others, but 0x0001 & 0x0002 leaves no level to send.
    EXPECT_EQ(0u, r->prots[2]->Count("SendXptUpdate"));
    // A port without the level, or outside its range, changes nothing.
    r->prots[0]->validEnd = 5;
    // Each of the two calls breaks one condition only: destination 10 lies above the new end of 5
    // on a permitted level, then destination 2 is in range but 0x0002 & 0x0001 is empty.
    EXPECT_FALSE(r->prots[0]->ReceiveXptTake(4, 10, 0x0001));
    EXPECT_FALSE(r->prots[0]->ReceiveXptTake(4, 2, 0x0002));
}

TEST_F(Path, TakeArgumentsAreCheckedBeforeAnyTest)
{
    Rig* r = FourWay(RT_MODE_SC);
    CTestProtocol* a = r->prots[0];
    // Destination 64, source 64 and an empty level mask are each refused with the other arguments
    // acceptable. SRCDEST_IDLE is the special source that passes the check and is stored in the
    // table like a route.
    EXPECT_FALSE(a->ReceiveXptTake(1, 64, 0x0001));
    EXPECT_FALSE(a->ReceiveXptTake(64, 1, 0x0001));
    EXPECT_FALSE(a->ReceiveXptTake(65535, 1, 0x0001));
    EXPECT_FALSE(a->ReceiveXptTake(1, 1, 0));
    EXPECT_TRUE(a->ReceiveXptTake(SRCDEST_IDLE, 1, 0x0001));
    EXPECT_EQ(SRCDEST_IDLE, r->pm.GetXPT(1, 0));
}

TEST_F(Path, LockedDestinationRefusesTakes)
{
    for (eSystemMode mode : {RT_MODE_SC, RT_MODE_BRIDGE}) {
        Rig* r = FourWay(mode);
        CTestProtocol *a = r->prots[0], *b = r->prots[1];
        // The controller rig leaves source 3 on destination 10 in the shared store. Taking 3 again
        // in bridge mode would be a duplicate, answered at once without a SendXptTake, and the
        // wait on the router below would time out; source 4 makes it a real change.
        const TSrcDest src = mode == RT_MODE_SC ? 3 : 4;  // both rigs share the store
        const TSrcDest before = r->pm.GetXPT(10, 0);
        ASSERT_TRUE(b->ReceiveLockTake(10, LOCK_ENABLED));
        EXPECT_TRUE(a->GetLockStatus(10));
        // The lock was set through b and holds against a as well. The return value matters most in
        // bridge mode, where the table would stay as it was even after an accepted take until the
        // router reports.
        EXPECT_FALSE(a->ReceiveXptTake(src, 10, 0x0001)) << mode;
        EXPECT_EQ(before, r->pm.GetXPT(10, 0));
        ASSERT_TRUE(b->ReceiveLockTake(10, LOCK_DISABLED));
        EXPECT_TRUE(a->ReceiveXptTake(src, 10, 0x0001));
        if (mode == RT_MODE_SC) {
            EXPECT_EQ(src, r->pm.GetXPT(10, 0));
        } else {
            EXPECT_TRUE(r->prots[3]->WaitCount("SendXptTake", 1, kWaitMs));
        }
    }
}

TEST_F(Path, UpdatesFromPeersInControllerMode)
{
    Rig* r = FourWay(RT_MODE_SC);
    CTestProtocol *a = r->prots[0], *b = r->prots[1];
    ASSERT_TRUE(a->ReceiveXptTake(5, 20, 0x0003));
    ASSERT_TRUE(r->AllSaw("OnRouteUpdate", 1));

    // Repeating what is routed changes nothing; a differing update on a port
    // without updates-as-takes is ignored; with them it is a take.
    EXPECT_TRUE(b->ReceiveXptUpdate(5, 20, 0x0003));
    // True here means the update was well formed, not that it was used: level 0 still holds 5
    // afterwards.
    EXPECT_TRUE(b->ReceiveXptUpdate(6, 20, 0x0001));
    EXPECT_EQ(5, r->pm.GetXPT(20, 0));
    b->updatesAsTakes = true;
    EXPECT_TRUE(b->ReceiveXptUpdate(6, 20, 0x0001));
    EXPECT_EQ(6, r->pm.GetXPT(20, 0));
    EXPECT_EQ(b, r->pm.GetXPTLastRequester(20, 0));
    // An interrogate reply is treated the same way.
    EXPECT_TRUE(b->ReceiveXptAck(7, 20, 0x0002));
    EXPECT_EQ(7, r->pm.GetXPT(20, 1));
    // An empty level mask is refused even with updates-as-takes on.
    EXPECT_FALSE(b->ReceiveXptUpdate(6, 20, 0));
}

TEST_F(Path, InterrogateGroupsLevelsBySourceAndSkipsIdle)
{
    Rig* r = FourWay(RT_MODE_SC);
    CTestProtocol* a = r->prots[0];
    ASSERT_TRUE(a->ReceiveXptTake(SRCDEST_IDLE, 30, 0xFFFF));
    // Idle levels are left out of the reply, and with all sixteen idle there is nothing to send,
    // so the result is false just as for a destination that was never routed.
    EXPECT_FALSE(a->ReceiveXptInterrogate(30, 0xFFFF));
    EXPECT_FALSE(a->ReceiveXptInterrogate(31, 0xFFFF));  // nothing routed at all
    EXPECT_FALSE(a->ReceiveXptInterrogate(64, 0xFFFF));
    ASSERT_TRUE(a->ReceiveXptTake(8, 30, 0x0005));
    ASSERT_TRUE(a->ReceiveXptTake(9, 30, 0x0002));
    a->validLevels = 0x0007;
    // Destination 30 now has source 8 on levels 0 and 2, source 9 on level 1 and idle on the rest.
    // That gives one acknowledgement per source, 8 with 0x0005 and 9 with 0x0002. They are sent
    // before the call returns, so no wait is needed.
    EXPECT_TRUE(a->ReceiveXptInterrogate(30, 0xFFFF));
    std::vector<SEvent> acks = a->Events("SendXptAcknowledge");
    ASSERT_EQ(2u, acks.size());
    EXPECT_TRUE(Has(acks, "SendXptAcknowledge", 8, 30, 0x0005));
    EXPECT_TRUE(Has(acks, "SendXptAcknowledge", 9, 30, 0x0002));
    TLevel lv[16];
    TSrcDest sr[16];
    // This overload sends nothing to the caller's device but fills two parallel arrays and returns
    // the number of groups. The asked mask 0x0003 cuts source 8's group from 0x0005 to 0x0001.
    // Sixteen entries cover the worst case of a different source on each level.
    EXPECT_EQ(2, a->ReceiveXptInterrogate(30, 0x0003, lv, sr));
    EXPECT_EQ(8, sr[0]);
    EXPECT_EQ(0x0001, lv[0]);
    // Without a levels array there is nowhere to put the groups, so the count is 0.
    EXPECT_EQ(0, a->ReceiveXptInterrogate(30, 0x0003, nullptr, sr));
}

// ------------------------------------------------------------ bridge mode

TEST_F(Path, BridgeTakeGoesToTheRouterAndTheTableFollowsItsUpdate)
{
    Rig* r = FourWay(RT_MODE_BRIDGE, 0x0003);
    CTestProtocol *a = r->prots[0], *router = r->prots[3];
    ASSERT_TRUE(a->ReceiveXptTake(4, 12, 0x0007));
    EXPECT_EQ(SRCDEST_NONE, r->pm.GetXPT(12, 0));  // pending only
    // Waiting for all four threads first is what gives the zero counts below their meaning: each
    // protocol has already handled the take and chosen not to send.
    ASSERT_TRUE(r->AllSaw("OnRouteTake", 1));
    // Only the controlling protocol acts, and only on the levels it drives.
    EXPECT_TRUE(Has(router->Events(), "SendXptTake", 4, 12, 0x0003));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(0u, r->prots[i]->Count("SendXptTake") + r->prots[i]->Count("SendXptUpdate")) << i;

    // The router confirms: the table changes and everybody else is told.
    ASSERT_TRUE(router->ReceiveXptUpdate(4, 12, 0x0003));
    EXPECT_EQ(4, r->pm.GetXPT(12, 0));
    EXPECT_EQ(4, r->pm.GetXPT(12, 1));
    EXPECT_EQ(SRCDEST_NONE, r->pm.GetXPT(12, 2));
    ASSERT_TRUE(r->AllSaw("OnRouteUpdate", 1));
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(Has(r->prots[i]->Events(), "SendXptUpdate", 4, 12, 0x0003)) << i;
    EXPECT_EQ(0u, router->Count("SendXptUpdate"));  // its own report is not echoed
    EXPECT_EQ(1u, router->Count("SendXptTake"));
    // A repeated report is a duplicate: no second change.
    EXPECT_TRUE(router->ReceiveXptUpdate(4, 12, 0x0003));
    // Absence can only be shown by watching for a while, so this waits the full quiet window and
    // expects the condition to stay false.
    EXPECT_FALSE(sc_test::Eventually([&] { return a->Count("OnRouteUpdate") > 1; }, kQuietMs));
}

TEST_F(Path, BridgeDuplicateTakeIsAnsweredAtOnce)
{
    Rig* r = FourWay(RT_MODE_BRIDGE);
    CTestProtocol *a = r->prots[0], *router = r->prots[3];
    // The router's report puts source 6 on levels 0 and 1, so the takes below find them already
    // routed.
    ASSERT_TRUE(router->ReceiveXptUpdate(6, 2, 0x0003));
    ASSERT_TRUE(r->AllSaw("OnRouteUpdate", 1));
    // The report above has already sent a the very event checked next, SendXptUpdate 6, 2, 0x0003.
    // Without this Clear the check would pass on the old event.
    a->Clear();
    // Both levels already routed: an update straight back, no pending take.
    ASSERT_TRUE(a->ReceiveXptTake(6, 2, 0x0003));
    EXPECT_TRUE(Has(a->Events(), "SendXptUpdate", 6, 2, 0x0003));
    // One routed, one not: the routed one answered, the other pending.
    ASSERT_TRUE(a->ReceiveXptTake(6, 2, 0x0005));
    EXPECT_TRUE(Has(a->Events(), "SendXptUpdate", 6, 2, 0x0001));
    ASSERT_TRUE(router->WaitCount("OnRouteTake", 1, kWaitMs));
    EXPECT_TRUE(Has(router->Events(), "SendXptTake", 6, 2, 0x0004));
    // A second OnRouteTake would mean that the full duplicate had been queued as well.
    EXPECT_FALSE(sc_test::Eventually([&] { return router->Count("OnRouteTake") > 1; }, kQuietMs));
}

TEST_F(Path, HostedPanelsNeverSeeDuplicates)
{
    Rig* r = Keep(new Rig({PROTOCOL_VEBUS_DUMB, PROTOCOL_ZELNOR_ROUTER}));
    r->prots[1]->controlling = true;
    r->prots[1]->controlledLevels = 0xFFFF;
    r->Build(RT_MODE_BRIDGE);
    ASSERT_TRUE(r->prots[1]->ReceiveXptUpdate(6, 2, 0x0001));
    // Source 6 is already routed here, and the Zelnor port in the test above gets such a take
    // answered on the spot. For this protocol kind the take is passed on to the router all the
    // same.
    ASSERT_TRUE(r->prots[0]->ReceiveXptTake(6, 2, 0x0001));
    EXPECT_TRUE(r->prots[1]->WaitCount("OnRouteTake", 1, kWaitMs));
}

TEST_F(Path, BridgeTakeOnTheControllingPortsOwnLevelsIsDropped)
{
    Rig* r = FourWay(RT_MODE_BRIDGE, 0x0001);
    CTestProtocol* router = r->prots[3];
    // The router drives level 0 itself, so a take from it on that level has nothing left once its
    // own levels are removed.
    EXPECT_FALSE(router->ReceiveXptTake(1, 1, 0x0001));
    EXPECT_TRUE(router->ReceiveXptTake(1, 1, 0x0003));  // level 1 is not its own
    ASSERT_TRUE(r->AllSaw("OnRouteTake", 1));
    // From 0x0003 its own 0x0001 is removed, leaving 0x0002. Looking at the first event also shows
    // that the refused take before it was never queued.
    EXPECT_EQ(0x0002u, r->prots[0]->Events("OnRouteTake")[0].levels);
}

TEST_F(Path, BridgeInterrogateReplySetsDifferingControlledLevels)
{
    Rig* r = FourWay(RT_MODE_BRIDGE, 0x0003);
    CTestProtocol* router = r->prots[3];
    // The reply is written to the table directly, with no pending take, but only on controlled
    // levels: 0x0007 & 0x0003 = 0x0003, so level 2 stays unrouted.
    EXPECT_TRUE(router->ReceiveXptAck(9, 40, 0x0007));
    EXPECT_EQ(9, r->pm.GetXPT(40, 0));
    EXPECT_EQ(9, r->pm.GetXPT(40, 1));
    EXPECT_EQ(SRCDEST_NONE, r->pm.GetXPT(40, 2));
    // A reply on a port that controls nothing changes nothing.
    EXPECT_TRUE(r->prots[0]->ReceiveXptAck(10, 40, 0x0001));
    EXPECT_EQ(9, r->pm.GetXPT(40, 0));
    EXPECT_FALSE(router->ReceiveXptAck(9, 64, 0x0001));
}

// ------------------------------------------------------------ level shift and triggers

// Router levels 0..3 are system levels 4..7, every way a level crosses.
TEST_F(Path, LevelShiftAppliesOnEveryCrossingToTheRouter)
{
    {
        Rig* r = FourWay(RT_MODE_BRIDGE, 0x000F, 4);
        CTestProtocol *a = r->prots[0], *router = r->prots[3];
        ASSERT_TRUE(a->ReceiveXptTake(2, 3, 0x0020));  // system level 5
        ASSERT_TRUE(router->WaitCount("SendXptTake", 1, kWaitMs));
        EXPECT_TRUE(Has(router->Events(), "SendXptTake", 2, 3, 0x0002));  // router level 1
        // The way back adds the shift again: 0x0002 << 4 = 0x0020, system level 5. Checking that
        // level 1 is still unrouted catches a report stored without the shift.
        ASSERT_TRUE(router->ReceiveXptUpdate(2, 3, 0x0002));
        EXPECT_EQ(2, r->pm.GetXPT(3, 5));
        EXPECT_EQ(SRCDEST_NONE, r->pm.GetXPT(3, 1));
        ASSERT_TRUE(router->ReceiveXptAck(7, 3, 0x0001));  // interrogate reply, router level 0
        EXPECT_EQ(7, r->pm.GetXPT(3, 4));
        EXPECT_EQ(SRCDEST_NONE, r->pm.GetXPT(3, 0));
        // System level 1 has no router level (1 - 4 < 0): nothing is sent.
        ASSERT_TRUE(a->ReceiveXptTake(2, 3, 0x0002));
        // Once the router's thread has handled the second take, the unchanged SendXptTake count is
        // conclusive and no quiet window is needed.
        ASSERT_TRUE(router->WaitCount("OnRouteTake", 2, kWaitMs));
        EXPECT_EQ(1u, router->Count("SendXptTake"));
    }
    {
        Rig* r = FourWay(RT_MODE_SC, 0x000F, 4);
        CTestProtocol *a = r->prots[0], *router = r->prots[3];
        ASSERT_TRUE(a->ReceiveXptTake(2, 3, 0x0030));  // system levels 4 and 5
        ASSERT_TRUE(router->WaitCount("SendXptTake", 1, kWaitMs));
        EXPECT_TRUE(Has(router->Events(), "SendXptTake", 2, 3, 0x0003));
        // A router update used as a take lands on the shifted level.
        router->updatesAsTakes = true;
        // The shift applies before the update becomes a take: 0x0004 << 4 = 0x0040, system level
        // 6, while level 2 must stay untouched.
        ASSERT_TRUE(router->ReceiveXptUpdate(9, 3, 0x0004));  // router level 2
        EXPECT_EQ(9, r->pm.GetXPT(3, 6));
        EXPECT_EQ(SRCDEST_NONE, r->pm.GetXPT(3, 2));
    }
}

TEST_F(Path, NegativeShiftStaysInsideTheSixteenLevels)
{
    Rig* r = FourWay(RT_MODE_BRIDGE, 0xFFFF, -4);  // system level n is router level n + 4
    CTestProtocol *a = r->prots[0], *router = r->prots[3];
    // System level 0 becomes router level 4, which is 0x0010. Levels 12 to 15 would become 16 to
    // 19, past the sixteen-bit mask, and are dropped.
    ASSERT_TRUE(a->ReceiveXptTake(2, 3, 0xF001));
    ASSERT_TRUE(router->WaitCount("SendXptTake", 1, kWaitMs));
    EXPECT_TRUE(Has(router->Events(), "SendXptTake", 2, 3, 0x0010));  // levels 12..15 have no router level
    ASSERT_TRUE(router->ReceiveXptUpdate(2, 3, 0x000F | 0x0010));     // router 0..3 have no system level
    EXPECT_EQ(2, r->pm.GetXPT(3, 0));
    // Checking the other fifteen levels catches a bit that wrapped round or was left unshifted,
    // such as router level 3 turning up as system level 3 or 15.
    for (unsigned l = 1; l < 16; ++l)
        EXPECT_EQ(SRCDEST_NONE, r->pm.GetXPT(3, l)) << l;
}

TEST_F(Path, TakeTriggerTableWidensTheRoutersTake)
{
    Rig* r = Keep(new Rig({PROTOCOL_ZELNOR, PROTOCOL_ZELNOR_ROUTER}));
    r->prots[1]->controlling = true;
    r->prots[1]->controlledLevels = 0xFFFF;
    // The table index counts levels from 0, so entry 1 belongs to mask 0x0002, while the remark
    // beside it counts from 1. The take of 0x0002 therefore leaves for the router as 0x0007.
    r->config.triggerLevelOnIn[1] = 0x0007;  // a take on level 2 acts on levels 1..3
    r->Build(RT_MODE_BRIDGE);
    ASSERT_TRUE(r->prots[0]->ReceiveXptTake(5, 9, 0x0002));
    ASSERT_TRUE(r->prots[1]->WaitCount("SendXptTake", 1, kWaitMs));
    EXPECT_TRUE(Has(r->prots[1]->Events(), "SendXptTake", 5, 9, 0x0007));
}

TEST_F(Path, UpdateTriggerTableWidensTheFanOut)
{
    Rig* r = Keep(new Rig({PROTOCOL_ZELNOR, PROTOCOL_ZELNOR, PROTOCOL_ZELNOR_ROUTER}));
    r->prots[2]->controlling = true;
    r->prots[2]->controlledLevels = 0xFFFF;
    r->config.triggerLevelOnOut[0] = 0x0003;  // a change of level 1 also reports level 2
    r->Build(RT_MODE_SC);
    CTestProtocol *a = r->prots[0], *b = r->prots[1];
    // Level 1 gets source 4 first, so that the widened report after the next take has a route to
    // carry and a source that differs from the one just taken.
    ASSERT_TRUE(a->ReceiveXptTake(4, 1, 0x0002));
    ASSERT_TRUE(r->AllSaw("OnRouteUpdate", 1));
    ASSERT_TRUE(a->ReceiveXptTake(5, 1, 0x0001));
    ASSERT_TRUE(r->AllSaw("OnRouteUpdate", 2));
    EXPECT_TRUE(Has(b->Events(), "SendXptUpdate", 5, 1, 0x0001));
    EXPECT_TRUE(Has(b->Events(), "SendXptUpdate", 4, 1, 0x0002));  // the table's own source
    EXPECT_TRUE(Has(r->prots[2]->Events(), "SendXptTake", 4, 1, 0x0002));
    // A widened level with nothing routed is not reported.
    ASSERT_TRUE(a->ReceiveXptTake(5, 2, 0x0001));
    ASSERT_TRUE(r->AllSaw("OnRouteUpdate", 3));
    // Four is 1 + 2 + 1: one update for the first take, two for the second because levels 0 and 1
    // hold different sources, one for the third. The total is what proves the repeated report of
    // level 1, since the first take had already sent the same 4, 1, 0x0002 event.
    EXPECT_EQ(4u, b->Count("SendXptUpdate"));
    EXPECT_TRUE(Has(b->Events(), "SendXptUpdate", 5, 2, 0x0001));
}

// ------------------------------------------------------------ locks

TEST_F(Path, LockTakeIsConfirmedToItsAuthorAndTakenByTheRouter)
{
    Rig* r = FourWay(RT_MODE_SC);
    CTestProtocol *a = r->prots[0], *b = r->prots[1], *router = r->prots[3];
    // The raw value 3 is not passed on as it stands; the protocols are told LOCK_ENABLED.
    ASSERT_TRUE(a->ReceiveLockTake(8, static_cast<TDestLock>(3)));
    ASSERT_TRUE(r->AllSaw("OnLockUpdate", 1));
    EXPECT_TRUE(Has(a->Events(), "SendLockUpdate", LOCK_ENABLED, 8, 0));
    EXPECT_TRUE(Has(b->Events(), "SendLockUpdate", LOCK_ENABLED, 8, 0));
    EXPECT_TRUE(Has(router->Events(), "SendLockTake", LOCK_ENABLED, 8, 0));

    // Equal update: true, nothing sent. Differing update: not a take here.
    EXPECT_TRUE(b->ReceiveLockUpdate(8, LOCK_ENABLED));
    // This differs from crosspoints, where a differing update that is ignored still returns true.
    EXPECT_FALSE(b->ReceiveLockUpdate(8, LOCK_DISABLED));
    b->updatesAsTakes = true;
    EXPECT_TRUE(b->ReceiveLockUpdate(8, LOCK_DISABLED));
    EXPECT_FALSE(a->GetLockStatus(8));
    ASSERT_TRUE(r->AllSaw("OnLockUpdate", 2));
    // The router set nothing itself, so it is told to take again.
    EXPECT_TRUE(Has(router->Events(), "SendLockTake", LOCK_DISABLED, 8, 0));

    // The variable starts with the opposite state, so the check shows that the call really wrote
    // to it.
    TDestLock l = LOCK_ENABLED;
    EXPECT_TRUE(a->ReceiveLockInterrogate(8, l));
    EXPECT_EQ(LOCK_DISABLED, l);
    // Unlocking has already sent a this same update, so the list is emptied to make sure the event
    // found below is the interrogate's answer.
    a->Clear();
    EXPECT_TRUE(a->ReceiveLockInterrogate(8));
    EXPECT_TRUE(Has(a->Events(), "SendLockUpdate", LOCK_DISABLED, 8, 0));
}

TEST_F(Path, LockOutsideThePortsRangeChangesNothing)
{
    Rig* r = FourWay(RT_MODE_SC);
    CTestProtocol* a = r->prots[0];
    a->validStart = 10;
    a->validEnd = 20;
    // 9 and 21 sit just outside the range 10 to 20, and 64 is beyond the destinations of the whole
    // system.
    EXPECT_FALSE(a->ReceiveLockTake(9, LOCK_ENABLED));
    EXPECT_FALSE(a->ReceiveLockTake(64, LOCK_ENABLED));
    // The state is read through P1, whose range is not narrowed. Asking a would prove nothing,
    // since it reports false for destinations outside its own range.
    EXPECT_FALSE(r->prots[1]->GetLockStatus(9));
    EXPECT_FALSE(a->ReceiveLockInterrogate(21));
    EXPECT_FALSE(a->GetLockStatus(21));
    EXPECT_FALSE(sc_test::Eventually([&] { return r->prots[1]->Count("OnLockUpdate") > 0; }, kQuietMs));
}

TEST_F(Path, LocksWithoutLocalSupportGoToTheRouter)
{
    Rig* r = FourWay(RT_MODE_BRIDGE);
    // This has to come after FourWay, because Build switches local lock support on.
    r->pm.SetUseLocalLockSupport(false);
    CTestProtocol *a = r->prots[0], *router = r->prots[3];
    ASSERT_TRUE(a->ReceiveLockTake(8, LOCK_ENABLED));
    ASSERT_TRUE(r->AllSaw("OnLockTake", 1));
    EXPECT_FALSE(a->GetLockStatus(8));  // nothing decided here
    EXPECT_TRUE(Has(router->Events(), "SendLockTake", LOCK_ENABLED, 8, 0));
    EXPECT_EQ(0u, a->Count("SendLockTake"));
    // The router's report sets it; the router is not told its own change.
    EXPECT_TRUE(a->ReceiveLockUpdate(8, LOCK_ENABLED));  // not controlling: ignored
    EXPECT_FALSE(a->GetLockStatus(8));
    // Only the controlling port's report decides the state, and it takes effect within the call;
    // the fan-out follows on the update threads.
    EXPECT_TRUE(router->ReceiveLockUpdate(8, LOCK_ENABLED));
    EXPECT_TRUE(a->GetLockStatus(8));
    ASSERT_TRUE(r->AllSaw("OnLockUpdate", 1));
    EXPECT_TRUE(Has(a->Events(), "SendLockUpdate", LOCK_ENABLED, 8, 0));
    EXPECT_EQ(0u, router->Count("SendLockUpdate"));
    EXPECT_TRUE(router->ReceiveLockAck(8, LOCK_ENABLED));  // equal: nothing
    EXPECT_TRUE(router->ReceiveLockAck(8, LOCK_DISABLED));
    EXPECT_FALSE(a->GetLockStatus(8));
}

// ------------------------------------------------------------ salvos

TSalvo* TwoXptSalvo(Rig* r, int n)
{
    // Fills the configuration directly with entries of source, destination and levels. The second
    // crosspoint spans two levels, so a salvo can be tested while only partly made.
    TSalvo* s = r->config.GetSalvo(n);
    s->NumberOfXpts = 2;
    s->Xpts[0] = TXpt{3, 5, 0x0001};
    s->Xpts[1] = TXpt{4, 6, 0x0003};
    return s;
}

TEST_F(Path, SalvoIsFiredThroughTheTakePathAndTested)
{
    Rig* r = FourWay(RT_MODE_SC);
    CTestProtocol* a = r->prots[0];
    TwoXptSalvo(r, 7);
    EXPECT_TRUE(a->IsValidSalvo(7));
    EXPECT_FALSE(a->IsValidSalvo(8));  // empty
    EXPECT_FALSE(a->IsSalvoMade(7));
    // Makes the second crosspoint on level 0 only, leaving level 1 for the salvo to do.
    ASSERT_TRUE(a->ReceiveXptTake(4, 6, 0x0001));
    ASSERT_TRUE(a->ReceiveXptTake(3, 5, 0x0001));
    EXPECT_FALSE(a->IsSalvoMade(7));  // second crosspoint differs on level 1

    ASSERT_TRUE(r->prots[1]->ReceiveLockTake(6, LOCK_ENABLED));
    // The request counts as accepted even though one crosspoint was refused, so a caller that
    // needs certainty has to ask IsSalvoMade.
    EXPECT_TRUE(a->ReceiveSalvoRequest(7));  // locked crosspoint refused, others made
    EXPECT_EQ(SRCDEST_NONE, r->pm.GetXPT(6, 1));
    ASSERT_TRUE(r->prots[1]->ReceiveLockTake(6, LOCK_DISABLED));
    EXPECT_TRUE(a->ReceiveSalvoRequest(7));
    EXPECT_TRUE(a->IsSalvoMade(7));
    // Crosspoints made by a salvo are credited to the port that asked for it, as with a direct
    // take.
    EXPECT_EQ(a, r->pm.GetXPTLastRequester(6, 1));
    EXPECT_FALSE(a->ReceiveSalvoRequest(8));
}

TEST_F(Path, SalvoIndexIsCheckedAtBothEnds)
{
    Rig* r = FourWay(RT_MODE_SC);
    CTestProtocol* a = r->prots[0];
    // The first and last slots are both filled, so a bad index that strayed onto either end would
    // find a valid salvo. They hold the same crosspoints, which is why firing 249 also makes salvo
    // 0.
    TwoXptSalvo(r, 0);
    TwoXptSalvo(r, 249);
    // The last value is the smallest int, written as a subtraction because 2147483648 does not fit
    // an int literal.
    for (int n : {-1, -250, 250, 1000, -2147483647 - 1}) {
        EXPECT_FALSE(a->IsValidSalvo(n)) << n;
        EXPECT_FALSE(a->IsSalvoMade(n)) << n;
        EXPECT_FALSE(a->ReceiveSalvoRequest(n)) << n;
    }
    EXPECT_TRUE(a->ReceiveSalvoRequest(249));
    EXPECT_TRUE(a->IsSalvoMade(0));
}

TEST_F(Path, ForwardedSalvoReachesEveryUpdateThread)
{
    Rig* r = FourWay(RT_MODE_SC);
    r->config.tolvServerTarget = true;
    CTestProtocol* a = r->prots[0];
    // With this option the number is not looked up in the configuration, so 250, refused in the
    // test above, is valid here.
    EXPECT_TRUE(a->IsValidSalvo(250));
    EXPECT_TRUE(a->ReceiveSalvoRequest(250));  // any number is passed on
    ASSERT_TRUE(r->AllSaw("OnSalvoRequest", 1));
    for (CTestProtocol* p : r->prots)
        EXPECT_EQ(250u, p->Events("OnSalvoRequest")[0].a);
    EXPECT_TRUE(Has(r->prots[3]->Events(), "SendSalvoRequest", 250, 0, 0));
    // Every protocol is notified, but a, which controls nothing, sends no request of its own.
    EXPECT_EQ(0u, a->Count("SendSalvoRequest"));
}

// ------------------------------------------------------------ device status

TEST_F(Path, OnlyAcceptedDeviceStatusIsFannedOut)
{
    Rig* r = FourWay(RT_MODE_SC);
    CTestProtocol *a = r->prots[0], *b = r->prots[1];
    ASSERT_TRUE(a->SetDeviceStatus(7, true));
    ASSERT_TRUE(r->AllSaw("OnDeviceStatus", 1));
    // In this event a is the device number and dest its state, 1 for on-line and 0 for off-line.
    EXPECT_EQ(7u, b->Events("OnDeviceStatus")[0].a);
    EXPECT_EQ(1u, b->Events("OnDeviceStatus")[0].dest);

    // b does not own device 7: its off-line report is refused and not passed on.
    EXPECT_FALSE(b->SetDeviceStatus(7, false));
    EXPECT_FALSE(a->SetDeviceStatus(0, true));
    EXPECT_FALSE(sc_test::Eventually([&] { return b->Count("OnDeviceStatus") > 1; }, kQuietMs));
    EXPECT_EQ(DEVICESTAT_ONLINE, r->devices.GetDeviceStatus(7));

    // The refused report from b left the ownership with a, which can still take its device
    // off-line.
    ASSERT_TRUE(a->SetDeviceStatus(7, false));
    ASSERT_TRUE(r->AllSaw("OnDeviceStatus", 2));
    EXPECT_EQ(0u, b->Events("OnDeviceStatus")[1].dest);
    EXPECT_EQ(DEVICESTAT_OFFLINE, r->devices.GetDeviceStatus(7));
}

// ------------------------------------------------------------ queue and lifecycle

TEST_F(Path, FullUpdateQueueMakesTheNotifierWaitAndLosesNothing)
{
    Rig* r = FourWay(RT_MODE_SC);
    // Forwarded salvos suit this test because each request puts one numbered record in every
    // protocol's queue, so loss or reordering shows up in the numbers.
    r->config.tolvServerTarget = true;
    CTestProtocol *a = r->prots[0], *slow = r->prots[2];
    slow->CloseGate();
    const int kRequests = 1300;  // more than one queue holds
    std::atomic<int> sent{0};
    std::thread notifier([&] {
        for (int i = 0; i < kRequests; ++i) {
            a->ReceiveSalvoRequest(i);
            ++sent;
        }
    });
    // The slow protocol's update thread holds one record, its queue the next
    // 1200; then the notifier waits.
    ASSERT_TRUE(sc_test::Eventually([&] { return slow->GetUpdateManager().WriterWaits() > 0; }, kWaitMs));
    // Requests 0 to 1200 get through, one held by the thread and 1200 queued, which makes 1201
    // completed calls. The next call blocks before the counter is raised, so it must not go past
    // 1201.
    EXPECT_FALSE(sc_test::Eventually([&] { return sent.load() > 1201; }, kQuietMs));
    EXPECT_EQ(1200, slow->GetUpdateManager().QueuedCount());

    // The gate has to open before the join, since the notifier cannot finish while the queue stays
    // full.
    slow->OpenGate();
    notifier.join();
    ASSERT_TRUE(r->AllSaw("OnSalvoRequest", kRequests));
    for (CTestProtocol* p : r->prots) {
        std::vector<SEvent> ev = p->Events("OnSalvoRequest");
        ASSERT_EQ(static_cast<size_t>(kRequests), ev.size());
        // Matching position i to number i for all 1300 shows that nothing was lost, doubled or
        // reordered, in the slow protocol or the others.
        for (int i = 0; i < kRequests; ++i)
            ASSERT_EQ(static_cast<unsigned>(i), ev[static_cast<size_t>(i)].a);
    }
}

TEST_F(Path, ShutdownAndRestartOfAllProtocolThreads)
{
    Rig* r = Keep(new Rig({PROTOCOL_ZELNOR, PROTOCOL_ZELNOR, PROTOCOL_ZELNOR, PROTOCOL_PROBEL_SWP02,
                      PROTOCOL_ZELNOR_ROUTER}));
    for (int cycle = 1; cycle <= 3; ++cycle) {
        // Take the first two Zelnor objects and the router only.
        r->pm.SetRouteTableMode(RT_MODE_SC);
        std::vector<CProtocol*> used;
        for (eProtocols t : {PROTOCOL_ZELNOR, PROTOCOL_ZELNOR, PROTOCOL_ZELNOR_ROUTER}) {
            CProtocol* p = r->pm.AllocateProtocol(t);
            ASSERT_NE(nullptr, p);
            p->Init(&r->pm);
            // The object serves as its own interface key, which lets GetProtocolByInterface find
            // it below.
            r->pm.AddProtocol(p, p);
            used.push_back(p);
        }
        EXPECT_EQ(2, r->pm.FreeCount());
        // The previously active objects went to the end of the free list, so
        // the object unused last time is handed out first.
        if (cycle == 2) {
            // Cycle 1 uses P0, P1 and P4 and returns them behind P2 and P3, so cycle 2 starts with
            // P2 and then P0. Cycle 3 gets P1 and P2, which leaves P0 as the first free Zelnor for
            // the check after the loop.
            EXPECT_EQ(r->prots[2], used[0]);
        }
        // Objects are reused and their loop counters keep running, so the counts are noted before
        // Start and each must then rise by exactly one.
        std::vector<int> entered;
        for (CProtocol* p : used)
            entered.push_back(static_cast<CTestProtocol*>(p)->ProtocolLoopsEntered());
        r->pm.Start();
        EXPECT_EQ(used[1], r->pm.GetProtocolByType(1, PROTOCOL_ZELNOR));
        // Lookup by type covers active protocols only; the third Zelnor is still in the pool and
        // is not found.
        EXPECT_EQ(nullptr, r->pm.GetProtocolByType(2, PROTOCOL_ZELNOR));
        EXPECT_EQ(used[2], r->pm.GetProtocolByInterface(used[2]));
        EXPECT_EQ(used[0], r->pm.GetProtocolByIndex(0));
        EXPECT_EQ(nullptr, r->pm.GetProtocolByIndex(3));

        ASSERT_TRUE(used[0]->ReceiveXptTake(static_cast<TSrcDest>(cycle), 1, 0x0001));
        for (size_t k = 0; k < used.size(); ++k) {
            CTestProtocol* t = static_cast<CTestProtocol*>(used[k]);
            ASSERT_TRUE(t->WaitCount("OnRouteUpdate", 1, kWaitMs));
            EXPECT_TRUE(sc_test::Eventually([&] { return t->ProtocolLoopsEntered() == entered[k] + 1; }, kWaitMs));
        }
        r->pm.Shutdown();
        for (CProtocol* p : used) {
            CTestProtocol* t = static_cast<CTestProtocol*>(p);
            // Equal counts right after Shutdown show that it returns only once every protocol loop
            // has been left.
            EXPECT_EQ(t->ProtocolLoopsEntered(), t->ProtocolLoopsLeft());
            EXPECT_FALSE(t->IsStarted());
            // Old events would satisfy the wait for one OnRouteUpdate in the next cycle, so they
            // are removed here.
            t->Clear();
        }
        EXPECT_EQ(0, r->pm.ActiveCount());
        EXPECT_EQ(5, r->pm.FreeCount());
        EXPECT_EQ(nullptr, r->pm.GetProtocolByIndex(0));
    }
    EXPECT_EQ(r->prots[0], r->pm.AllocateProtocol(PROTOCOL_ZELNOR));
}

TEST_F(Path, ShutdownCompletesWhileProtocolThreadsLookUpProtocols)
{
    Rig* r = Keep(new Rig({PROTOCOL_ZELNOR, PROTOCOL_ZELNOR, PROTOCOL_ZELNOR_ROUTER}));
    for (CTestProtocol* p : r->prots)
        p->lookUpProtocols = true;
    r->Build(RT_MODE_SC);
    // Shutdown is started only when every loop is running, so that it really overlaps with the
    // lookups made by those threads.
    for (CTestProtocol* p : r->prots)
        ASSERT_TRUE(sc_test::Eventually([&] { return p->ProtocolLoopsEntered() == 1; }, kWaitMs));
    std::atomic<bool> done{false};
    // Shutdown runs on a thread of its own so that the test can limit the wait. If it never
    // returns, the thread must be detached, because destroying a joinable std::thread ends the
    // process.
    std::thread stopper([&] {
        r->pm.Shutdown();
        done = true;
    });
    const bool finished = sc_test::Eventually([&] { return done.load(); }, kWaitMs);
    if (!finished) {
        stopper.detach();  // deadlocked: report instead of hanging
        FAIL() << "shutdown did not complete";
    }
    stopper.join();
    EXPECT_EQ(3, r->pm.FreeCount());
}

TEST_F(Path, PoolHandsOutOnlyWhatItHas)
{
    std::vector<eProtocols> kinds(7, PROTOCOL_ZELNOR);
    Rig* r = Keep(new Rig(kinds));
    // Objects of one kind are handed out in the order they were registered.
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(r->prots[static_cast<size_t>(i)], r->pm.AllocateProtocol(PROTOCOL_ZELNOR));
    EXPECT_EQ(nullptr, r->pm.AllocateProtocol(PROTOCOL_ZELNOR));
    // Sweeps the whole range of protocol values, PROTOCOL_NONE included: a kind the pool does not
    // hold gives null, never an object of another kind.
    for (int t = PROTOCOL_NONE; t <= PROTOCOL_MAX; ++t)
        EXPECT_EQ(nullptr, r->pm.AllocateProtocol(static_cast<eProtocols>(t)));
    EXPECT_FALSE(r->pm.AddProtocol(nullptr, nullptr));
    r->pm.ReleaseProtocol(r->prots[0]);
    EXPECT_EQ(r->prots[0], r->pm.AllocateProtocol(PROTOCOL_ZELNOR));
}

TEST_F(Path, PoolHoldsEighteen)
{
    CProtocolManager* pm = Keep(new CProtocolManager(BuiltInProtocolTable()));
    for (int i = 0; i < 18; ++i)
        EXPECT_TRUE(pm->RegisterTestProtocol(Keep(new CTestProtocol)));
    // The nineteenth object and a null pointer are both refused, and the count stays at 18.
    EXPECT_FALSE(pm->RegisterTestProtocol(Keep(new CTestProtocol)));
    EXPECT_FALSE(pm->RegisterTestProtocol(nullptr));
    EXPECT_EQ(18, pm->PoolCount());
}

TEST_F(Path, ManagerLifecycleMisuseIsFatal)
{
    // EXPECT_DEATH runs its block in a child process and matches the text against what that
    // process prints to stderr, so each block builds its own rig and the test process carries on.
    // Here the second Start is the fatal step, as Build has already made the first.
    EXPECT_DEATH(
        {
            Rig* r = Keep(new Rig({PROTOCOL_ZELNOR}));
            r->Build(RT_MODE_SC);
            r->pm.Start();
        },
        "!_started");
    EXPECT_DEATH(
        {
            Rig* r = Keep(new Rig({PROTOCOL_ZELNOR}));
            r->Build(RT_MODE_SC);
            r->pm.AddProtocol(r->prots[0], nullptr);
        },
        "!_started");
    // Notifying after Shutdown is fatal, since the update threads that would deliver it have been
    // stopped.
    EXPECT_DEATH(
        {
            Rig* r = Keep(new Rig({PROTOCOL_ZELNOR}));
            r->Build(RT_MODE_SC);
            r->pm.Shutdown();
            r->pm.NotifyRouteUpdate(1, 1);
        },
        "!_shutdown");
    // The rig is constructed but Build is not called, so Shutdown meets a manager that was never
    // started.
    EXPECT_DEATH(
        {
            Rig* r = Keep(new Rig({PROTOCOL_ZELNOR}));
            r->pm.Shutdown();
        },
        "_started");
    EXPECT_DEATH({ CTestProtocol p; p.Init(nullptr); }, "Initd");
}

}  // namespace
