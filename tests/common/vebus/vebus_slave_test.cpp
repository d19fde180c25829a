// The Vebus slave on a fake link: answers by message type and address, the
// request ring (order, a full ring, producers that must give up), tallies
// credited to the route that asked, the data file, SC mode, and bodies too
// short for their fixed fields.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/routing/route_table.h"
#include "common/vebus/vebus_slave_advanced_protocol.h"
#include "tests/common/vebus/slave_rig.h"
#include "tests/support/test_clock.h"

namespace {

using vebus_test::Body;
using vebus_test::SRig;
using vebus_test::WaitFor;
typedef std::vector<std::string> Frames;

const int kAddr = 0x12;
const int kWaitMs = 5000;

struct SlaveRig : SRig {
    CVebusSlaveAdvancedProtocol* s;
    SlaveRig(eSystemMode mode, bool controlling, bool start = true) : SRig(kAddr)
    {
        s = Take<CVebusSlaveAdvancedProtocol>(PROTOCOL_IVEBUS_SLAVE, mode);
        s->SetControllingProtocol(controlling, controlling ? 0xFFFF : 0);
        if (start)
            Start(s);
    }
    Frames Feed(std::vector<BYTE> body)
    {
        s->ProcessResponse(body.data(), static_cast<int>(body.size()));
        return link.Take();
    }
    Frames Poll() { return Feed(Body({0x07, kAddr})); }
};

// ------------------------------------------------------------ answers

struct SAnswerCase {
    const char* Name;
    std::vector<BYTE> In;
    Frames Out;
};

TEST(VebusSlave, AnswersByTypeAndAddress)
{
    const SAnswerCase cases[] = {
        {"OffPoll", Body({0x06, 0x12}), {"FA 04 12 16"}},
        {"OffPollOtherAddress", Body({0x06, 0x13}), {}},
        {"OnPollNothingQueued", Body({0x07, 0x12}), {"FA 04 12 16"}},
        {"FwVersion", Body({0xEF, 0x12, 0x0D, 0x01, 0x00, 0x00}), {"FB EF 12 D1 00 00 00 D2"}},
        {"FwLevel81", Body({0xEF, 0x12, 0x0D, 0x81, 0x07, 0x00}), {"FB EF 12 D1 07 00 00 D9"}},
        {"FwLevel82", Body({0xEF, 0x12, 0x0D, 0x82, 0x03, 0x00}), {"FB EF 12 D2 03 00 00 D6"}},
        {"FwOtherSelector", Body({0xEF, 0x12, 0x0D, 0x02, 0x00, 0x00}), {"FA 05 12 17"}},
        {"FwNot0D", Body({0xEF, 0x12, 0x0C, 0x01, 0x00, 0x00}), {"FA 05 12 17"}},
        {"FwShort", Body({0xEF, 0x12, 0x0D, 0x81}), {"FA 05 12 17"}},
        {"FwOtherAddress", Body({0xEF, 0x13, 0x0D, 0x01, 0x00, 0x00}), {}},
        {"Ignored35", Body({0x35, 0x12}), {}},
        {"OtherType", Body({0x77, 0x12}), {"FA 05 12 17"}},
        {"OtherTypeOtherAddress", Body({0x77, 0x13}), {}},
        {"ComboOutsideScMode", Body({0x31, 0x12, 0x05, 0x0A, 0x00}), {"FA 05 12 17"}},
        {"RequestXptsOutsideScMode", Body({0x46, 0x12, 0x00, 0x00, 0x01, 0x00}), {"FA 05 12 17"}},
        {"TimecodePacket", Body({0x39, 0x12}), {"FB 34 12 00 00 00 00 46"}},
        {"TimecodeBroadcast", Body({0x38, 0x12}), {}},
        {"DelayedCombo", Body({0x42, 0x12}), {"FA 05 12 17"}},
        {"DataFileShort", Body({0x09, 0x12, 0x02, 0x00, 0x05}), {"FA 05 12 17"}},
        {"OldSetupShort", Body({0x21, 0x12, 0x00, 0x40, 0x40, 0x3E}), {"FA 05 12 17"}},
        {"LargeSetupShort", Body({0x22, 0x12, 0x00, 0x00, 0x40, 0x00, 0x40, 0x00, 0x3E, 0x00}), {"FA 05 12 17"}},
        {"ConfigurableSetupShort", Body({0x4F, 0x12, 0x00, 0x01, 0x00, 0x40, 0x00, 0x40, 0x00, 0x3E, 0x00}),
         {"FA 05 12 17"}},
        {"TooShortForAnAddress", Body({0x07}), {}},
    };
    SlaveRig& r = *new SlaveRig(RT_MODE_SC, false, false);
    for (const SAnswerCase& c : cases) {
        EXPECT_EQ(c.Out, r.Feed(c.In)) << c.Name;
        EXPECT_FALSE(r.s->IsScMode()) << c.Name;
    }
}

// ------------------------------------------------------------ request ring

TEST(VebusSlave, TwoRequestsTakeTwoPollsInOrder)
{
    SlaveRig& r = *new SlaveRig(RT_MODE_SC, true, false);
    EXPECT_FALSE(r.s->SendXptTake(20, 10, 1)) << "offline: dropped";
    r.Poll();
    ASSERT_TRUE(r.s->IsSlaveOnline());
    EXPECT_TRUE(r.s->SendXptTake(20, 10, 1));
    EXPECT_TRUE(r.s->SendXptTake(4, 0, 2));
    EXPECT_FALSE(r.s->SendXptUpdate(20, 10, 1)) << "a controlling port sends takes only";
    EXPECT_EQ(Frames{"FB 08 12 00 01 0A 14 39"}, r.Poll());
    EXPECT_EQ(Frames{"FB 08 12 00 02 00 04 20"}, r.Poll());
    EXPECT_EQ(Frames{"FA 04 12 16"}, r.Poll());
    EXPECT_EQ(2u, r.s->RingFigures().Delivered);
}

TEST(VebusSlave, RequestsOnAPortThatIsNotControllingAreUpdatesLocksAndNeverAboveRouterLevel8)
{
    SlaveRig& r = *new SlaveRig(RT_MODE_SC, false, false);
    r.Poll();
    EXPECT_FALSE(r.s->SendXptTake(1, 2, 1));
    EXPECT_FALSE(r.s->SendXptInterrogate(2, 1)) << "interrogates only on a controlling port";
    EXPECT_TRUE(r.s->SendXptUpdate(1, 2, 0x0003));      // two levels: two requests
    EXPECT_FALSE(r.s->SendXptUpdate(1, 2, 0x0100)) << "router level 9 does not fit the level byte";
    EXPECT_FALSE(r.s->SendXptUpdate(64, 2, 1));
    EXPECT_FALSE(r.s->SendXptUpdate(SRCDEST_IDLE, 2, 1));
    EXPECT_TRUE(r.s->SendLockTake(33, LOCK_ENABLED));
    EXPECT_TRUE(r.s->SendLockTake(33, LOCK_DISABLED));
    EXPECT_EQ(4, r.s->QueuedRequests());
    EXPECT_EQ(Frames{"FB 08 12 00 01 02 01 1E"}, r.Poll());
    EXPECT_EQ(Frames{"FB 08 12 00 02 02 01 1F"}, r.Poll());
    EXPECT_EQ(Frames{"FB 08 12 83 00 21 00 BE"}, r.Poll());
    EXPECT_EQ(Frames{"FB 08 12 03 00 21 00 3E"}, r.Poll());
}

// Fills the ring with 31 requests (destinations 0..30 on level 1).
void FillRing(SlaveRig& r)
{
    for (TSrcDest d = 0; d < 31; ++d)
        ASSERT_TRUE(r.s->SendXptTake(1, d, 1));
    ASSERT_EQ(31, r.s->QueuedRequests());
}

TEST(VebusSlave, FullRingMakesTheProducerWaitAndLosesNothing)
{
    SlaveRig& r = *new SlaveRig(RT_MODE_SC, true, false);
    r.Poll();
    FillRing(r);
    std::atomic<int> result{-1};
    std::thread producer([&] { result = r.s->SendXptTake(1, 31, 1) ? 1 : 0; });
    // The producer waits for room, bounded.
    EXPECT_FALSE(WaitFor([&] { return result.load() != -1; }, 150));
    EXPECT_EQ(Frames{"FB 08 12 00 01 00 01 1C"}, r.Poll());
    ASSERT_TRUE(WaitFor([&] { return result.load() != -1; }, kWaitMs));
    producer.join();
    EXPECT_EQ(1, result.load());
    EXPECT_EQ(31, r.s->QueuedRequests()) << "the woken producer wrote into a freed slot";
    for (int d = 1; d <= 31; ++d) {
        char want[32];
        snprintf(want, sizeof want, "FB 08 12 00 01 %02X 01 %02X", d, (0x08 + 0x12 + 1 + d + 1) & 0xFF);
        EXPECT_EQ(Frames{want}, r.Poll()) << d;
    }
    EXPECT_EQ(Frames{"FA 04 12 16"}, r.Poll());
    EXPECT_EQ(31u, r.s->RingFigures().HighWater);
    EXPECT_EQ(0u, r.s->RingFigures().Misses);
}

// On the test clock: the producer looks for room every 100 ms, and gives up
// at its first look after the master has been silent for 3 s.
TEST(VebusSlave, ProducerOnAFullRingGivesUpWhenTheMasterStopsPolling)
{
    sc_test::TestClock clock(CPlatformServices::kTestClockStart, 2);  // the protocol thread and the producer
    SlaveRig& r = *new SlaveRig(RT_MODE_SC, true);
    r.Poll();
    FillRing(r);
    std::atomic<int> result{-1};
    std::thread producer([&] { result = r.s->SendXptTake(1, 31, 1) ? 1 : 0; });
    const int gaveUp = clock.AdvanceUntilDone([&] { return result.load() != -1; }, 5000);
    producer.join();
    EXPECT_GE(gaveUp, 3000);
    EXPECT_LE(gaveUp, 3000 + CVebusSlaveProtocol::kReceiveRoundMs + CVebusSlaveProtocol::kProducerWaitMs);
    EXPECT_EQ(0, result.load());
    EXPECT_FALSE(r.s->IsSlaveOnline());
    EXPECT_FALSE(r.s->SendXptTake(1, 40, 1)) << "offline: dropped at once";
    EXPECT_EQ(2u, r.s->RingFigures().Misses);
}

// The online time-out on the test clock, from 0 and from just before the
// wrap: an ON POLL brings the slave online and starts 3 s; the protocol
// thread's round (every 10 ms) that finds more than 2999 ms since the last
// takes it offline. A change of the table made online is requested at the
// next poll; one made offline is dropped.
class VebusSlaveClock : public ::testing::TestWithParam<PlatformTime> {
protected:
    sc_test::TestClock clock{GetParam()};
    SlaveRig& r = *new SlaveRig(RT_MODE_SC, false);  // its threads outlive the test
};

TEST_P(VebusSlaveClock, OfflineThreeSecondsAfterTheLastPoll)
{
    EXPECT_EQ(Frames{"FA 04 12 16"}, r.Poll());
    EXPECT_TRUE(r.s->IsSlaveOnline());
    ASSERT_TRUE(r.pm.SetXPT(2, 3, 1, nullptr));  // source 4 to destination 3, on the update thread
    ASSERT_TRUE(WaitFor([&] { return r.s->QueuedRequests() == 1; }, kWaitMs));
    ASSERT_TRUE(clock.Advance(2000));
    EXPECT_EQ(Frames{"FB 08 12 00 01 02 03 20"}, r.Poll()) << "queued while online";
    const int off = clock.AdvanceUntil([&] { return !r.s->IsSlaveOnline(); }, 5000);
    EXPECT_GE(off, 3000);
    EXPECT_LT(off, 3000 + CVebusSlaveProtocol::kReceiveRoundMs);
    ASSERT_TRUE(r.pm.SetXPT(4, 5, 1, nullptr));
    EXPECT_TRUE(WaitFor([&] { return r.s->RingFigures().Misses == 1; }, kWaitMs)) << "offline: dropped";
    EXPECT_EQ(Frames{"FA 04 12 16"}, r.Poll()) << "online again, nothing queued";
    EXPECT_TRUE(r.s->IsSlaveOnline());
}

INSTANTIATE_TEST_SUITE_P(Start, VebusSlaveClock, ::testing::Values(0u, CPlatformServices::kTestClockStart));

TEST(VebusSlave, ProducerOnAFullRingGivesUpWhenTheProtocolStops)
{
    SlaveRig& r = *new SlaveRig(RT_MODE_SC, true);
    r.Poll();
    FillRing(r);
    std::atomic<int> result{-1};
    std::thread producer([&] { result = r.s->SendXptTake(1, 31, 1) ? 1 : 0; });
    EXPECT_FALSE(WaitFor([&] { return result.load() != -1; }, 100));
    r.pm.Shutdown();
    ASSERT_TRUE(WaitFor([&] { return result.load() != -1; }, kWaitMs));
    producer.join();
    EXPECT_EQ(0, result.load());
}

// ------------------------------------------------------------ tallies

TEST(VebusSlave, ConfirmationGoesToTheRouteThatAskedThenThroughTheMap)
{
    SlaveRig& r = *new SlaveRig(RT_MODE_BRIDGE, true, false);
    // System destinations 3 and 7 both drive router output 5 on router
    // level 1; the reverse entry of output 5 is destination 3.
    CRouterMap map;
    map.Init();
    map.SetRouterDestOutput(3, 0, 5, 0x0001);
    map.SetRouterDestOutput(7, 0, 5, 0x0001);
    map.SetRouterSrceInput(2, 0, 9, 0x0001);
    r.s->SetRouterMap(&map);
    r.Start(r.s);
    r.Poll();
    ASSERT_TRUE(r.s->SendXptTake(2, 7, 1));
    EXPECT_EQ(Frames{"FB 08 12 00 01 05 09 29"}, r.Poll());

    const std::vector<BYTE> confirm = Body({0x01, 0xEF, 0x00, 0x01, 0x05, 0x09});
    r.Feed(confirm);
    EXPECT_EQ(2, r.pm.GetXPT(7, 0)) << "credited to destination 7, which asked";
    EXPECT_NE(2, r.pm.GetXPT(3, 0));
    r.Feed(confirm);
    EXPECT_EQ(2, r.pm.GetXPT(3, 0)) << "the entry was freed: the map's destination 3";
}

// ------------------------------------------------------------ master's updates

TEST(VebusSlave, UpdatesFromTheMasterAreTakesOnAPortThatIsNotControlling)
{
    SlaveRig& r = *new SlaveRig(RT_MODE_SC, false);
    r.Feed(Body({0x01, 0xEF, 0x00, 0x01, 0x05, 0x0A}));
    EXPECT_EQ(10, r.pm.GetXPT(5, 0));
    // Two entries, the second with the high bits: destination 0x105 is past
    // the system's and changes nothing; an 0xFF entry ends the list.
    r.Feed(Body({0x02, 0xEF, 0x00, 0x02, 0x06, 0x0B, 0x10, 0x01, 0x05, 0x0C, 0xFF, 0x01, 0x07, 0x0D}));
    EXPECT_EQ(11, r.pm.GetXPT(6, 1));
    EXPECT_EQ(10, r.pm.GetXPT(5, 0));
    EXPECT_NE(13, r.pm.GetXPT(7, 0));
    // Salvo 0 names none; short entries are ignored.
    const Frames none;
    const TSrcDest before = r.pm.GetXPT(8, 0);
    EXPECT_EQ(none, r.Feed(Body({0x01, 0xEF, 0x04, 0x00, 0x00, 0x00})));
    EXPECT_EQ(none, r.Feed(Body({0x01, 0xEF, 0x00, 0x01, 0x08})));
    EXPECT_EQ(before, r.pm.GetXPT(8, 0));
}

// A change made elsewhere, which the master must be told of: once it is
// queued, every update notified before it has been handled.
::testing::AssertionResult Marker(SlaveRig& r, TSrcDest dest, TSrcDest src)
{
    r.pm.SetXPT(dest, src, 0x0001, nullptr);
    if (WaitFor([&] { return r.s->QueuedRequests() >= 1; }, kWaitMs))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no request for D" << dest + 1 << " S" << src + 1;
}

std::string Request(int dest, int src)
{
    char f[32];
    snprintf(f, sizeof f, "FB 08 12 00 01 %02X %02X %02X", dest, src, (0x08 + kAddr + 1 + dest + src) & 0xFF);
    return f;
}

// A master that confirms each change by broadcasting it, or loads a data
// file, must not be asked back for what it reported itself (it would answer
// with the same broadcast, for ever).
TEST(VebusSlave, WhatTheMasterReportsIsNeverRequestedBack)
{
    SlaveRig& r = *new SlaveRig(RT_MODE_SC, false);
    r.Poll();
    const Frames ack = {"FA 04 12 16"};

    // A broadcast of a new route is a take here and goes back as nothing.
    r.Feed(Body({0x01, 0xEF, 0x00, 0x01, 0x05, 0x0A}));
    EXPECT_EQ(10, r.pm.GetXPT(5, 0));
    ASSERT_TRUE(Marker(r, 20, 3));
    EXPECT_EQ(Frames{Request(20, 3)}, r.Poll()) << "the broadcast was asked back first";
    EXPECT_EQ(ack, r.Poll());

    // The master's confirmation of the change it was asked for, and a
    // repeat of a held route, change nothing.
    r.Feed(Body({0x01, 0xEF, 0x00, 0x01, 0x14, 0x03}));
    r.Feed(Body({0x01, 0xEF, 0x00, 0x01, 0x05, 0x0A}));
    EXPECT_EQ(r.s, r.pm.GetXPTLastRequester(5, 0));
    EXPECT_EQ(nullptr, r.pm.GetXPTLastRequester(20, 0)) << "the confirmation was taken again";
    ASSERT_TRUE(Marker(r, 21, 4));
    EXPECT_EQ(Frames{Request(21, 4)}, r.Poll());
    EXPECT_EQ(ack, r.Poll());

    // A change made here after the master's report goes to the master.
    ASSERT_TRUE(Marker(r, 5, 11));
    EXPECT_EQ(Frames{Request(5, 11)}, r.Poll());
    // A request the master reports past before collecting it is withdrawn.
    ASSERT_TRUE(Marker(r, 7, 4));
    r.Feed(Body({0x01, 0xEF, 0x00, 0x01, 0x07, 0x09}));
    EXPECT_EQ(9, r.pm.GetXPT(7, 0));
    EXPECT_EQ(0, r.s->QueuedRequests());
    EXPECT_EQ(ack, r.Poll());

    // A data file: 1024 changes, none asked back, and a take made right
    // after is the next request.
    for (int b = 15; b >= 0; --b) {
        std::vector<BYTE> block = {0x09, kAddr, 0x02, static_cast<BYTE>(b)};
        block.resize(4 + CVebusSlaveProtocol::kDataBlock, 0x08);
        r.Feed(block);
    }
    EXPECT_EQ(8, r.pm.GetXPT(63, 15));
    ASSERT_TRUE(Marker(r, 1, 2));
    EXPECT_EQ(Frames{Request(1, 2)}, r.Poll());
    EXPECT_EQ(ack, r.Poll());
    EXPECT_EQ(0u, r.s->RingFigures().Misses);
}

// What "Show card details" says of the slave: whether the master polls
// (and since when), SC mode, and what came from the master.
TEST(VebusSlave, CardDetailsCountWhatCameFromTheMaster)
{
    SlaveRig& r = *new SlaveRig(RT_MODE_SC, false, false);
    char line[200];
    ASSERT_TRUE(r.s->CardDetailLine(0, line, sizeof line));
    EXPECT_STREQ("master not polling (never polled), SC mode off; polls 0, NAKs 0, time-outs 0, broadcasts 0", line);
    r.Poll();
    r.Poll();
    r.Feed(Body({0x01, 0xEF, 0x00, 0x01, 0x05, 0x0A}));
    r.Feed(Body({0x02, 0xEF, 0x00, 0x01, 0x06, 0x0B, 0xFF}));
    r.Feed(Body({0x77, kAddr}));  // an unknown type: NAK
    r.Feed(Body({0x21, kAddr, 0x00, 0x40, 0x40, 0x3E, 0x3F}));
    ASSERT_TRUE(r.s->CardDetailLine(0, line, sizeof line));
    EXPECT_STREQ("master polling (last sign 0.0 s ago), SC mode on; polls 2, NAKs 1, time-outs 0, broadcasts 2", line);
    EXPECT_FALSE(r.s->CardDetailLine(1, line, sizeof line));
}

// ------------------------------------------------------------ data file

std::vector<BYTE> Block(int block, BYTE fill)
{
    std::vector<BYTE> b = {0x09, kAddr, 0x02, static_cast<BYTE>(block)};
    b.resize(4 + CVebusSlaveProtocol::kDataBlock, fill);
    return b;
}

TEST(VebusSlave, DataFileAppliesWhenBlock0Arrives)
{
    SlaveRig& r = *new SlaveRig(RT_MODE_SC, false);
    // Blocks 15..1 change nothing yet. Outputs 0..63 of level 0 lie in
    // block 0, those of level 1 (bytes 256..319) in block 1.
    for (int b = 15; b >= 1; --b)
        EXPECT_EQ(Frames{"FA 04 12 16"}, r.Feed(Block(b, 7)));
    EXPECT_NE(7, r.pm.GetXPT(63, 1));
    EXPECT_EQ(Frames{"FA 04 12 16"}, r.Feed(Block(0, 9)));
    for (TSrcDest d = 0; d < 64; ++d) {
        EXPECT_EQ(9, r.pm.GetXPT(d, 0)) << d;
        EXPECT_EQ(7, r.pm.GetXPT(d, 1)) << d;
    }
    // A block without its 250 bytes is refused and changes nothing.
    std::vector<BYTE> shortBlock = Block(0, 3);
    shortBlock.pop_back();
    EXPECT_EQ(Frames{"FA 05 12 17"}, r.Feed(shortBlock));
    EXPECT_EQ(9, r.pm.GetXPT(0, 0));
}

// ------------------------------------------------------------ SC mode

TEST(VebusSlave, ScModeSetUpPollsAndEnd)
{
    SlaveRig& r = *new SlaveRig(RT_MODE_SC, true, false);
    r.Poll();
    ASSERT_TRUE(r.s->SendXptTake(1, 2, 1));
    EXPECT_EQ(Frames{"FA 04 12 16"}, r.Feed(Body({0x21, kAddr, 0x00, 0x40, 0x40, 0x3E, 0x3F})));
    EXPECT_TRUE(r.s->IsScMode());
    EXPECT_FALSE(r.s->IsScLargeRouter());
    EXPECT_EQ(62, r.s->ScMonitorOutput());
    EXPECT_EQ(63, r.s->ScMonitorInput());
    EXPECT_EQ(Frames{"FB 34 12 00 00 00 00 46"}, r.Poll()) << "no request delivered in SC mode";
    EXPECT_EQ(1, r.s->QueuedRequests());
    EXPECT_FALSE(r.s->SendXptTake(1, 3, 1));
    EXPECT_EQ(Frames{"FA 04 12 16"}, r.Feed(Body({0x06, kAddr})));
    EXPECT_FALSE(r.s->IsScMode());
    EXPECT_EQ(Frames{"FB 08 12 00 01 02 01 1E"}, r.Poll());

    // Large and configurable set-ups read 16-bit numbers, high byte first.
    EXPECT_EQ(Frames{"FA 04 12 16"},
              r.Feed(Body({0x22, kAddr, 0x00, 0x01, 0x00, 0x00, 0x80, 0x00, 0xFE, 0x00, 0xFF})));
    EXPECT_TRUE(r.s->IsScLargeRouter());
    EXPECT_EQ(256, r.s->ScOutputs());
    EXPECT_EQ(128, r.s->ScInputs());
    EXPECT_EQ(254, r.s->ScMonitorOutput());
    EXPECT_EQ(Frames{"FA 04 12 16"}, r.Feed(Body({0x4F, kAddr, 0x00, 0x02, 0x20, 0x10, 0x1E, 0x1F})));
    EXPECT_FALSE(r.s->IsScLargeRouter());
    EXPECT_EQ(32, r.s->ScOutputs());
    EXPECT_EQ(16, r.s->ScInputs());
}

TEST(VebusSlave, ComboEntriesOnMonitorsOrWithoutALevelAreNotApplied)
{
    SlaveRig& r = *new SlaveRig(RT_MODE_SC, false);
    r.Feed(Body({0x21, kAddr, 0x00, 0x40, 0x40, 0x3E, 0x3F}));
    // Output 5 from input 10 on level 0; output 63 (input monitor) and 62
    // (output monitor) are never applied; level byte 16 names no level.
    EXPECT_EQ(Frames{"FB 34 12 00 00 00 00 46"},
              r.Feed(Body({0x31, kAddr, 0x05, 0x0A, 0x00, 0x3F, 0x0B, 0x00, 0x3E, 0x0C, 0x00, 0x06, 0x0D, 0x10})));
    EXPECT_EQ(10, r.pm.GetXPT(5, 0));
    EXPECT_NE(11, r.pm.GetXPT(63, 0));
    EXPECT_NE(12, r.pm.GetXPT(62, 0));
    for (int l = 0; l < 16; ++l)
        EXPECT_NE(13, r.pm.GetXPT(6, l)) << l;
}

TEST(VebusSlave, CrosspointRequestsAreAnsweredInOneDataFrame)
{
    SlaveRig& r = *new SlaveRig(RT_MODE_SC, false, false);
    r.pm.SetXPT(0, 4, 0x0001, nullptr);
    r.Feed(Body({0x21, kAddr, 0x00, 0x40, 0x40, 0x3E, 0x3F}));
    EXPECT_EQ(Frames{"FD 04 46 12 04 60"}, r.Feed(Body({0x46, kAddr, 0x00, 0x00, 0x01, 0x00})));
    Frames three = r.Feed(Body({0x46, kAddr, 0x00, 0x00, 0x03, 0x00}));
    ASSERT_EQ(1u, three.size());
    EXPECT_EQ(0, three[0].find("FD 06 46 12 04 ")) << three[0];
    // 255 sources of a small router: cut to the 252 one frame holds;
    // destinations past the table report 65535's low byte.
    Frames many = r.Feed(Body({0x46, kAddr, 0x00, 0x00, 0xFF, 0x00}));
    ASSERT_EQ(1u, many.size());
    EXPECT_EQ((252u + 5) * 3 - 1, many[0].size());
    EXPECT_EQ(0, many[0].find("FD FF 46 12 04")) << many[0].substr(0, 20);
    // Large router: two bytes each, at most 126.
    r.Feed(Body({0x22, kAddr, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0xFE, 0x00, 0xFF}));
    Frames large = r.Feed(Body({0x46, kAddr, 0x00, 0x00, 0xC8, 0x00}));
    ASSERT_EQ(1u, large.size());
    EXPECT_EQ(0, large[0].find("FD FF 46 12 00 04")) << large[0].substr(0, 20);
    EXPECT_EQ(Frames{"FA 05 12 17"}, r.Feed(Body({0x46, kAddr, 0x00, 0x00, 0x01})));
}

}  // namespace
