#include <gtest/gtest.h>

#include "common/zire/data_layer.h"
#include "tests/common/zire/zire_fixtures.h"
#include "tests/support/harness.h"

using namespace zire_test;

namespace {

class RecordingLayer : public CDataLayer {
public:
    bool Receive(unsigned char* ip, unsigned char* data, int length) override
    {
        delivered.push_back(Bytes(data, data + length));
        if (length > 0 && data[0] == 'y')  // as the server does for a plain answer
            LetAckWait(ip);
        return true;
    }
    std::vector<Bytes> delivered;
};

// One data layer for the whole binary: its timer thread is never destroyed.
RecordingLayer& Layer()
{
    static RecordingLayer* s = new RecordingLayer();
    return *s;
}

unsigned char kPeer[4] = {127, 0, 0, 2};
unsigned char kOther[4] = {127, 0, 0, 9};

class DataLayer : public ::testing::Test {
protected:
    void SetUp() override
    {
        L.Init(&port);
        L.SetResendTiming(320, 10);
        L.SetAckDelay(0);
        L.delivered.clear();
        ASSERT_TRUE(L.AddClient(kPeer));
        EXPECT_FALSE(L.AddClient(kPeer));  // once per address
    }
    void TearDown() override
    {
        L.RemoveAllClients();  // asserts every channel and item is back
        EXPECT_EQ(L.TransmitItemsInUse(), 0);
        EXPECT_TRUE(Eventually0Timers());
        EXPECT_EQ(L.GetBlockManager()->BlocksInUse(), 0);
    }
    bool Eventually0Timers()
    {
        return sc_test::Eventually([&] { return L.GetTimer()->InUse() == 0; }, 1000);
    }
    void From(const unsigned char* ip, const Bytes& b)
    {
        Bytes copy = b;
        L.HandleDatagram(ip, copy.data(), static_cast<int>(copy.size()));
    }
    void Send(const char* text)
    {
        ASSERT_TRUE(L.Send(true, kPeer, reinterpret_cast<unsigned char*>(const_cast<char*>(text)),
                           static_cast<int>(strlen(text)), nullptr));
    }
    std::vector<Datagram> Sent() { return port.Take(); }

    RecordingLayer& L = Layer();
    FakeDatagramPort port;
};

TEST_F(DataLayer, NumbersStartAtZeroOneInFlightThenNext)
{
    Send("AB");
    Send("CD");
    auto s = Sent();
    ASSERT_EQ(s.size(), 1u);  // the second waits for the first
    EXPECT_EQ(ToHex(s[0].Data), ToHex(Hex("01 00 00 00 00 41 42")));
    From(kPeer, Hex("01 00 00 00 00"));  // acknowledges 0
    s = Sent();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(ToHex(s[0].Data), ToHex(Hex("01 01 00 00 00 43 44")));
    From(kPeer, Hex("01 00 01 00 00"));
    EXPECT_EQ(L.QueuedTo(kPeer), 0);
}

TEST(DataGuaranteeNumbers, AfterTwoFiftyFiveComesOne)
{
    CDataGuarantee g;
    g.m_nextSequenceNum = 254;
    EXPECT_EQ(g.GetNextSequenceNumber(), 254);
    EXPECT_EQ(g.GetNextSequenceNumber(), 255);
    EXPECT_EQ(g.GetNextSequenceNumber(), 1);
    EXPECT_EQ(g.GetNextSequenceNumber(), 2);
}

// Only the head is ever in flight: an acknowledgement completes it when it
// names its number. One naming a later number comes from a stale or forged
// datagram (that number was never sent) and must not drop the head, which the
// peer may never have had.
TEST_F(DataLayer, AcknowledgementCompletesOnlyTheNumberInFlight)
{
    struct Case {
        int number;  // of the head in flight
        int ack;
        bool done;
    } cases[] = {{5, 5, true}, {1, 5, false}, {250, 5, false}, {6, 5, false}, {100, 5, false}, {0, 0, true},
                 {255, 255, true}, {255, 1, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.number);
        L.RemoveAllClients();
        ASSERT_TRUE(L.AddClient(kPeer));
        // Walk the channel's numbering up to the case's number.
        for (int n = 0; n < c.number; ++n) {
            Send("x");
            char ack[32];
            snprintf(ack, sizeof ack, "01 00 %02X 00 00", n);
            From(kPeer, Hex(ack));
        }
        ASSERT_EQ(L.QueuedTo(kPeer), 0);
        Sent();
        Send("x");
        auto s = Sent();
        ASSERT_EQ(s.size(), 1u);
        ASSERT_EQ(s[0].Data[1], c.number);
        char ack[32];
        snprintf(ack, sizeof ack, "01 00 %02X 00 00", c.ack);
        From(kPeer, Hex(ack));
        EXPECT_EQ(L.QueuedTo(kPeer), c.done ? 0 : 1);
        // Not done: still resent, as its time-out comes.
        EXPECT_TRUE(Sent().empty());
    }
}

// A peer keeps the number it last took from us until we restart, and a
// new 0 is a repeat to a peer holding 0. However a run ends (answered,
// refused, silent, given up), the first message of the next one reaches a
// peer that follows the numbering rules, whether it had the old run's last
// message or not, and whether its acknowledgement came before the channel
// was reset or after.
TEST_F(DataLayer, TheNextRunAlwaysReachesAPeerThatKeepsItsNumbering)
{
    enum Ack { ACK_BEFORE_RESET, ACK_AFTER_RESET, NONE };
    struct Case {
        const char* name;
        int sent;      // messages of each earlier run
        int peerTook;  // of them the peer took
        Ack ack;       // when the peer acknowledged each message it took
        int runs;      // earlier runs of this shape
    } cases[] = {
        {"only 0 sent and taken (the query, then a glitch)", 1, 1, ACK_BEFORE_RESET, 1},
        {"only 0 sent, taken, acknowledged once the device was offline", 1, 1, ACK_AFTER_RESET, 1},
        {"only 0 sent, never taken (a silent peer)", 1, 0, NONE, 1},
        {"0 and 1 sent and taken", 2, 2, ACK_BEFORE_RESET, 1},
        {"1 taken of 2", 2, 1, ACK_BEFORE_RESET, 1},
        {"a long run", 40, 40, ACK_BEFORE_RESET, 1},
        {"two glitched runs of one message", 1, 1, ACK_BEFORE_RESET, 2},
        {"three of them, answered late", 1, 1, ACK_AFTER_RESET, 3},
        {"a glitched run, then a silent one", 1, 1, ACK_BEFORE_RESET, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        L.RemoveAllClients();
        ASSERT_TRUE(L.AddClient(kPeer));
        RulePeer peer;
        auto acknowledge = [&] {
            char ack[32];
            snprintf(ack, sizeof ack, "01 00 %02X 00 00", peer.Ack());
            From(kPeer, Hex(ack));
        };
        const int runs = c.runs + (strstr(c.name, "then a silent") != nullptr ? 1 : 0);
        for (int run = 0; run < runs; ++run) {
            const bool silent = run >= c.runs;
            bool owed = false;
            for (int i = 0; i < c.sent; ++i) {
                Send("x");
                auto s = Sent();
                ASSERT_EQ(s.size(), 1u);
                if (silent || i >= c.peerTook)
                    continue;
                ASSERT_TRUE(peer.Take(s[0].Data[1])) << "message " << i << " of run " << run;
                if (c.ack == ACK_BEFORE_RESET)
                    acknowledge();
                owed = c.ack == ACK_AFTER_RESET;
            }
            ASSERT_TRUE(L.ResetDevice(kPeer));  // the device went offline
            if (owed)
                acknowledge();
            ASSERT_TRUE(L.ResetDevice(kPeer));  // a second reset with nothing sent between
        }
        Send("P");
        auto s = Sent();
        ASSERT_EQ(s.size(), 1u);
        EXPECT_TRUE(peer.Take(s[0].Data[1])) << "first number " << int(s[0].Data[1]) << ", peer holds "
                                             << int(peer.last);
        L.RemoveAllClients();
    }
}

// A newer message of a key replaces an unsent one of that key; numbers are
// given as messages leave, so the peer sees no gap.
TEST_F(DataLayer, ASupersededMessageLeavesNoGap)
{
    auto send = [&](const char* text, unsigned key) {
        ASSERT_TRUE(L.SendSuperseding(kPeer, reinterpret_cast<unsigned char*>(const_cast<char*>(text)), 1,
                                      nullptr, key));
    };
    send("A", 7);  // in flight: stays whatever comes
    send("B", 7);
    send("C", 8);
    send("D", 7);  // replaces B
    send("E", 0);
    send("F", 0);  // no key: never replaced
    EXPECT_EQ(L.QueuedTo(kPeer), 5);
    RulePeer peer;
    std::string got;
    for (int i = 0; i < 5; ++i) {
        auto s = Sent();
        ASSERT_EQ(s.size(), 1u) << i;
        ASSERT_TRUE(peer.Take(s[0].Data[1])) << i;
        got += static_cast<char>(s[0].Data[5]);
        char ack[32];
        snprintf(ack, sizeof ack, "01 00 %02X 00 00", peer.Ack());
        From(kPeer, Hex(ack));
    }
    EXPECT_EQ(got, "ACDEF");
    EXPECT_EQ(L.QueuedTo(kPeer), 0);
}

// A peer that never answers may fill only what no other channel may still
// claim: each keeps its share of 20 of the 2560 items.
TEST_F(DataLayer, ASilentPeerLeavesEveryOtherChannelItsShare)
{
    ASSERT_TRUE(L.AddClient(kOther));
    unsigned char x = 'x';
    int silent = 0;
    while (L.Send(true, kPeer, &x, 1, nullptr))
        ++silent;
    EXPECT_EQ(silent, ZIRE_TRANSMIT_ITEMS - ZIRE_ITEM_SHARE);
    EXPECT_TRUE(L.PeerKeepingUp(kPeer, 1000));  // its head was sent once, just now
    int other = 0;
    while (L.Send(true, kOther, &x, 1, nullptr))
        ++other;
    EXPECT_EQ(other, ZIRE_ITEM_SHARE);
    EXPECT_EQ(L.FreeTransmitItemCount(), 0);
    EXPECT_EQ(L.TransmitItemsMissed(), 0u);
    EXPECT_GE(L.ShareRefusals(), 2u);
    // Its head acknowledged, the silent one may queue one more.
    From(kPeer, Hex("01 00 00 00 00"));
    EXPECT_TRUE(L.Send(true, kPeer, &x, 1, nullptr));
    Sent();
}

// An acknowledgement the receiver lets wait rides on the next message to
// the peer, or goes out alone once it has waited its time, to the
// millisecond; one not let wait goes at once. On the test clock from 0 and
// from just before the wrap.
class DataLayerAckDelay : public DataLayer, public ::testing::WithParamInterface<PlatformTime> {
protected:
    void SetUp() override
    {
        DataLayer::SetUp();
        CPlatformServices::UseTestClock(GetParam());
        L.SetAckDelay(10);
        Send("A");  // number 0, acknowledged: the channel is under way
        From(kPeer, Hex("01 00 00 00 00"));
        Sent();
    }
    void TearDown() override
    {
        CPlatformServices::UseSystemClock();
        DataLayer::TearDown();
    }
};

TEST_P(DataLayerAckDelay, APlainAnswersAcknowledgementRidesOnTheNextMessageOrGoesAloneInTime)
{
    struct Case {
        const char* name;
        int sendAfterMs;  // a message of ours this long after the answer; -1 none
    } cases[] = {{"a message 5 ms later takes it", 5}, {"a message at 9 ms", 9}, {"nothing: alone at 10 ms", -1}};
    uint8_t seq = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++seq;
        Bytes y = Hex("01 00 00 00 00 79 00 00");
        y[1] = seq;
        From(kPeer, y);
        EXPECT_TRUE(Sent().empty());
        if (c.sendAfterMs >= 0) {
            CPlatformServices::AdvanceTestClock(static_cast<uint32_t>(c.sendAfterMs));
            EXPECT_TRUE(Sent().empty());
            Send("B");
            auto s = Sent();
            ASSERT_EQ(s.size(), 1u);
            EXPECT_EQ(s[0].Data[2], seq);  // the acknowledgement rode along
            Bytes ack = Hex("01 00 00 00 00");
            ack[2] = s[0].Data[1];
            From(kPeer, ack);
            CPlatformServices::AdvanceTestClock(20);
            EXPECT_EQ(L.SendDueAcks(), -1);
            EXPECT_TRUE(Sent().empty());  // no pure acknowledgement after it
        } else {
            CPlatformServices::AdvanceTestClock(9);
            EXPECT_EQ(L.SendDueAcks(), 1);
            EXPECT_TRUE(Sent().empty());
            CPlatformServices::AdvanceTestClock(1);
            EXPECT_EQ(L.SendDueAcks(), -1);
            auto s = Sent();
            ASSERT_EQ(s.size(), 1u);
            Bytes want = Hex("01 00 00 00 00");
            want[2] = seq;
            EXPECT_EQ(ToHex(s[0].Data), ToHex(want));
        }
    }
    // Anything else is acknowledged at once.
    ++seq;
    Bytes q = Hex("01 00 00 00 00 51 00 00");
    q[1] = seq;
    From(kPeer, q);
    auto s = Sent();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].Data[2], seq);
}

INSTANTIATE_TEST_SUITE_P(Clock, DataLayerAckDelay, ::testing::Values(0u, CPlatformServices::kTestClockStart));

TEST_F(DataLayer, RepeatIsAcknowledgedAgainNotDelivered)
{
    From(kPeer, Hex("01 00 00 00 00 79 00 00"));
    From(kPeer, Hex("01 00 00 00 00 79 00 00"));
    EXPECT_EQ(L.delivered.size(), 1u);
    auto s = Sent();
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(ToHex(s[1].Data), ToHex(Hex("01 00 00 00 00")));
    // Out of order (3 after 0): dropped, acknowledged with the last in order.
    From(kPeer, Hex("01 03 00 00 00 79 00 00"));
    EXPECT_EQ(L.delivered.size(), 1u);
    s = Sent();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(ToHex(s[0].Data), ToHex(Hex("01 00 00 00 00")));
    From(kPeer, Hex("01 01 00 00 00 41"));
    EXPECT_EQ(L.delivered.size(), 2u);
}

TEST_F(DataLayer, OffsetPlacesThePayload)
{
    From(kPeer, Hex("00 00 00 03 00 EE EE EE 4E 00 00"));
    ASSERT_EQ(L.delivered.size(), 1u);
    EXPECT_EQ(ToHex(L.delivered[0]), ToHex(Hex("4E 00 00")));
}

TEST_F(DataLayer, BadDatagramsAreDropped)
{
    struct Case {
        const char* name;
        const unsigned char* from;
        const char* hex;
    } cases[] = {
        {"unknown sender", kOther, "00 00 00 00 00 4E 00 00"},
        {"under 5 bytes", kPeer, "00 00 00 00"},
        {"offset past the end, plain", kPeer, "00 00 00 09 00 4E 00 00"},
        {"offset past the end, numbered", kPeer, "01 00 00 FF 00 4E"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        From(c.from, Hex(c.hex));
        EXPECT_TRUE(L.delivered.empty());
        EXPECT_TRUE(Sent().empty());
    }
    // An offset exactly at the end is an empty payload: nothing to deliver
    // for a numbered datagram, an empty message for a plain one.
    From(kPeer, Hex("01 00 00 03 00 AA AA AA"));
    EXPECT_TRUE(L.delivered.empty());
}

TEST_F(DataLayer, PeerRestartDropsQueueAndRestartsNumbering)
{
    From(kPeer, Hex("01 00 00 00 00 41"));  // the peer's first messages
    From(kPeer, Hex("01 01 00 00 00 41"));
    Send("AA");
    From(kPeer, Hex("01 00 00 00 00"));
    Send("BB");  // number 1 in flight
    Send("CC");  // number 2 queued
    Sent();
    EXPECT_EQ(L.QueuedTo(kPeer), 2);
    From(kPeer, Hex("01 00 00 00 00 42"));  // number 0 again: it restarted
    EXPECT_EQ(L.delivered.size(), 3u);
    EXPECT_EQ(L.QueuedTo(kPeer), 0);
    Send("DD");
    auto s = Sent();
    ASSERT_GE(s.size(), 1u);
    EXPECT_EQ(ToHex(s.back().Data), ToHex(Hex("01 00 00 00 00 44 44")));
}

TEST_F(DataLayer, SilentPeerGetsElevenSendsThenChannelResets)
{
    L.SetResendTiming(15, 10);
    Send("AB");
    PlatformSemaphoreHandle ev = L.GetTimeoutEventHandle();
    // The protocol thread's part: each time-out posts, the resend follows.
    ASSERT_TRUE(sc_test::Eventually([&] {
        while (CPlatformServices::SemaphorePend(ev, 0))
            L.HandleDeviceTimeout();
        return L.QueuedTo(kPeer) == 0;
    }, 3000));
    auto s = Sent();
    ASSERT_EQ(s.size(), 11u);
    for (auto& d : s)
        EXPECT_EQ(ToHex(d.Data), ToHex(Hex("01 00 00 00 00 41 42")));
    Send("CD");  // numbering restarted
    s = Sent();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].Data[1], 0);
}

TEST_F(DataLayer, SharedBlockFreedByLastAcknowledgement)
{
    ASSERT_TRUE(L.AddClient(kOther));
    unsigned char* buf = nullptr;
    void* blk = L.AllocateDataBlock(&buf, 4);
    memcpy(buf, "QQQQ", 4);
    ASSERT_TRUE(L.Send(true, kPeer, buf, 4, blk));
    ASSERT_TRUE(L.Send(true, kOther, buf, 4, blk));
    EXPECT_FALSE(L.DeallocateDataBlock(blk));  // queued: the channels hold it
    From(kPeer, Hex("01 00 00 00 00"));
    EXPECT_EQ(L.GetBlockManager()->BlocksInUse(), 1);
    From(kOther, Hex("01 00 00 00 00"));
    EXPECT_EQ(L.GetBlockManager()->BlocksInUse(), 0);
}

TEST_F(DataLayer, ExhaustedItemsFailAndWaiterSeesFreedOne)
{
    std::vector<std::string> texts(ZIRE_TRANSMIT_ITEMS, "t");
    for (int i = 0; i < ZIRE_TRANSMIT_ITEMS; ++i)
        ASSERT_TRUE(L.Send(true, kPeer, reinterpret_cast<unsigned char*>(&texts[i][0]), 1, nullptr)) << i;
    unsigned char x = 'x';
    EXPECT_FALSE(L.Send(true, kPeer, &x, 1, nullptr));
    EXPECT_GT(L.ShareRefusals(), 0u);  // refused before it could find the pool empty
    EXPECT_FALSE(L.WaitForTransmitItem(30));
    std::thread acker([&] { From(kPeer, Hex("01 00 00 00 00")); });
    EXPECT_TRUE(L.WaitForTransmitItem(2000));
    acker.join();
    EXPECT_EQ(L.TransmitItemsHighWater(), ZIRE_TRANSMIT_ITEMS);
}

}  // namespace
