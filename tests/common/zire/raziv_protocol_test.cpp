#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/base/sc_types.h"
#include "common/system/config_provider.h"
#include "common/zire/raziv_protocol.h"
#include "tests/common/zire/zire_fixtures.h"
#include "tests/support/harness.h"
#include "tests/support/test_clock.h"

using namespace zire_test;

namespace {

// One server for the whole binary: its threads are never destroyed.
CRazivProtocol& Server()
{
    static CRazivProtocol* s = [] {
        CRazivProtocol* p = new CRazivProtocol();
        p->InitResources();
        return p;
    }();
    return *s;
}

unsigned char kDev[4] = {127, 0, 0, 2};

std::string FileOf(int n)
{
    std::string s(static_cast<size_t>(n), '\0');
    for (int i = 0; i < n; ++i)
        s[static_cast<size_t>(i)] = static_cast<char>('a' + i % 26);
    return s;
}

Bytes Part(const std::string& s, size_t from, size_t n)
{
    return Bytes(s.begin() + static_cast<long>(from), s.begin() + static_cast<long>(from + n));
}

class RazivServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        CPlatformServices::SetCardMaster(true);
        provider.Init();
        provider.SetWorkingDirectory(root.LiveDir().c_str());
    }
    void TearDown() override
    {
        S.Reset();
        EXPECT_EQ(S.DevicesInUse(), 0);
        S.RemoveAllClients();
        EXPECT_EQ(S.TransmitItemsInUse(), 0);
        EXPECT_EQ(S.GetBlockManager()->BlocksInUse(), 0);
        EXPECT_EQ(S.GetBlockManager()->UsersInUse(), 0);
    }
    // A device whose file has the given content (none: no file at all).
    void Start(const std::string* content)
    {
        if (content != nullptr)
            root.WriteFile("mnt/flash/home/kivet3g/config.d/live/zz02.bin", *content);
        void* h = provider.AddDeviceConfig(0x21, DEVTYPE_PANEL, 1, "zz02.bin", "");
        ASSERT_NE(h, nullptr);
        S.Init(&port, nullptr, &provider);
        ASSERT_TRUE(S.AddDevice(0x21, h, kDev));
        port.Take();
    }
    void From(const Bytes& b)
    {
        Bytes copy = b;
        S.HandleDatagram(kDev, copy.data(), static_cast<int>(copy.size()));
    }
    // Exactly one datagram went out since the last look; its bytes.
    Bytes One()
    {
        auto s = port.Take();
        EXPECT_EQ(s.size(), 1u);
        return s.empty() ? Bytes() : s[0].Data;
    }
    void ToQuerying()
    {
        S.SendOffPoll();
        EXPECT_EQ(ToHex(One()), ToHex(Hex("00 00 00 00 00 4E 00 00")));
        From(Hex("00 00 00 00 00 79 00 00"));
        EXPECT_EQ(ToHex(One()), ToHex(Hex("01 00 00 00 00 50 00 00")));
    }

    CRazivProtocol& S = Server();
    FakeDatagramPort port;
    CConfigProvider provider;
    sc_test::CardRoot root;
};

TEST_F(RazivServer, DownloadsTwelveHundredBytesInThreeBlocksThenOnline)
{
    const std::string file = FileOf(1200);
    Start(&file);
    ToQuerying();
    EXPECT_EQ(S.GetDeviceState(kDev), PANEL_QUERYING);
    From(Hex("01 00 00 00 00 52 00 03 37 00 01"));
    EXPECT_EQ(ToHex(One(), 20), ToHex(Concat(Hex("01 01 00 00 00 42 01 FA 01 00 02 00 00 80"), Part(file, 0, 500)), 20));
    From(Hex("01 01 01 00 00 79 00 00"));
    const Bytes b2 = One();
    EXPECT_EQ(b2, Concat(Hex("01 02 01 00 00 42 01 FA 01 00 02 00 00 01"), Part(file, 500, 500)));
    From(Hex("01 02 02 00 00 79 00 00"));
    const Bytes b3 = One();
    EXPECT_EQ(b3, Concat(Hex("01 03 02 00 00 42 00 CE 01 00 02 00 00 42"), Part(file, 1000, 200)));
    EXPECT_EQ(S.GetDeviceState(kDev), PANEL_DOWNLOADING);
    From(Hex("01 03 03 00 00 79 00 00"));
    EXPECT_EQ(ToHex(One()), ToHex(Hex("01 00 03 00 00")));
    EXPECT_EQ(S.GetDeviceState(kDev), PANEL_ONLINE);
    S.SendOnPoll();
    EXPECT_EQ(ToHex(One()), ToHex(Hex("01 04 03 00 00 4F 00 00")));
    From(Hex("01 04 04 00 00 79 00 00"));
    EXPECT_EQ(S.GetDeviceState(kDev), PANEL_ONLINE);
}

TEST_F(RazivServer, FirstBlockAlsoEndsAShortFile)
{
    const std::string file = FileOf(300);
    Start(&file);
    ToQuerying();
    From(Hex("01 00 00 00 00 52 00 03 37 00 01"));
    EXPECT_EQ(One(), Concat(Hex("01 01 00 00 00 42 01 32 01 00 02 00 00 80"), Part(file, 0, 300)));
    From(Hex("01 01 01 00 00 79 00 00"));
    EXPECT_EQ(S.GetDeviceState(kDev), PANEL_ONLINE);
}

TEST_F(RazivServer, EmptyOrMissingFileNeverComesOnline)
{
    const std::string empty;
    for (const std::string* content : {&empty, static_cast<const std::string*>(nullptr)}) {
        SCOPED_TRACE(content != nullptr ? "empty" : "missing");
        provider.Init();
        provider.SetWorkingDirectory(root.LiveDir().c_str());
        Start(content);
        ToQuerying();
        From(Hex("01 00 00 00 00 52 00 03 37 00 01"));
        EXPECT_EQ(S.GetDeviceState(kDev), PANEL_OFFLINE);
        auto s = port.Take();
        for (auto& d : s)
            EXPECT_NE(d.Data.size() > 5 ? d.Data[5] : 0, 'B');
    }
}

TEST_F(RazivServer, FileShrinkingMidDownloadEndsIt)
{
    const std::string file = FileOf(1200);
    Start(&file);
    ToQuerying();
    From(Hex("01 00 00 00 00 52 00 03 37 00 01"));
    One();
    root.WriteFile("mnt/flash/home/kivet3g/config.d/live/zz02.bin", FileOf(700));
    From(Hex("01 01 01 00 00 79 00 00"));
    EXPECT_EQ(S.GetDeviceState(kDev), PANEL_OFFLINE);
    // No empty block went out: only the acknowledgement, if anything.
    for (auto& d : port.Take())
        EXPECT_LE(d.Data.size(), 5u);
}

TEST_F(RazivServer, RefusalsAndWrongAnswersTakeTheDeviceOffline)
{
    struct Case {
        const char* name;
        const char* answer;  // to the query
    } cases[] = {
        {"refused query", "01 00 00 00 00 6E 00 00"},
        {"acknowledged query", "01 00 00 00 00 79 00 00"},
        {"short query response", "01 00 00 00 00 52 00 02 37 00"},
        {"other message", "01 00 00 00 00 58 00 03 37 00 01"},
    };
    const std::string file = FileOf(10);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Start(&file);
        ToQuerying();
        From(Hex(c.answer));
        EXPECT_EQ(S.GetDeviceState(kDev), PANEL_OFFLINE);
        S.Reset();
        provider.Init();
        provider.SetWorkingDirectory(root.LiveDir().c_str());
    }
}

TEST_F(RazivServer, MessagesInWrongStatesAndFromOthersChangeNothing)
{
    const std::string file = FileOf(10);
    Start(&file);
    // A query response or a command while offline, a "y" nobody asked for.
    From(Hex("00 00 00 00 00 52 00 03 37 00 01"));
    From(Hex("00 00 00 00 00 51 00 07 2E 49 56 30 30 36 0D"));
    From(Hex("00 00 00 00 00 79 00 00"));
    EXPECT_EQ(S.GetDeviceState(kDev), PANEL_OFFLINE);
    unsigned char other[4] = {127, 0, 0, 3};
    Bytes poll = Hex("00 00 00 00 00 79 00 00");
    S.HandleDatagram(other, poll.data(), static_cast<int>(poll.size()));
    EXPECT_EQ(S.GetDeviceState(other), PANEL_STATE_END);
}

TEST_F(RazivServer, CardNotInControlPutsDevicesOfflineAndStopsPolls)
{
    const std::string file = FileOf(10);
    Start(&file);
    ToQuerying();
    CPlatformServices::SetCardMaster(false);
    S.CheckDeviceTimeouts();
    EXPECT_EQ(S.GetDeviceState(kDev), PANEL_OFFLINE);
    S.SendOffPoll();
    S.SendOnPoll();
    EXPECT_EQ(port.Count(), 0u);
    CPlatformServices::SetCardMaster(true);
}

TEST_F(RazivServer, DeviceAndChannelPoolsOf128)
{
    const std::string file = FileOf(10);
    root.WriteFile("mnt/flash/home/kivet3g/config.d/live/zz02.bin", file);
    S.Init(&port, nullptr, &provider);
    for (int i = 0; i < ZIRE_DEVICES; ++i) {
        unsigned char ip[4] = {10, 0, static_cast<unsigned char>(i / 200), static_cast<unsigned char>(1 + i % 200)};
        ASSERT_TRUE(S.AddDevice(i + 1, nullptr, ip)) << i;
    }
    unsigned char extra[4] = {10, 1, 0, 1};
    EXPECT_FALSE(S.AddDevice(200, nullptr, extra));
    EXPECT_EQ(S.DevicesHighWater(), ZIRE_DEVICES);
    EXPECT_GE(S.DevicesMissed(), 1u);
    unsigned char first[4] = {10, 0, 0, 1};
    EXPECT_TRUE(S.RemoveDevice(first));
    EXPECT_TRUE(S.AddDevice(200, nullptr, extra));
}

// The menus' line for a device: what its query said, its state and why it
// went offline, the time since its last message.
TEST_F(RazivServer, TheMenusLineSaysWhatAndWhyAndSinceWhen)
{
    struct Case {
        const char* name;
        const char* file;  // the device's file, null: none
        std::vector<const char*> from;
        const char* said;
    } cases[] = {
        {"never answered", "0123456789", {}, "offline: never answered, no message yet"},
        {"querying", "0123456789", {"00 00 00 00 00 79 00 00"}, "querying, last message 0.0 s ago"},
        {"online",
         "0123456789",
         {"00 00 00 00 00 79 00 00", "01 00 00 00 00 52 00 03 37 00 01", "01 01 01 00 00 79 00 00"},
         "type 0x37 version 1, online, last message 0.0 s ago"},
        {"query refused",
         "0123456789",
         {"00 00 00 00 00 79 00 00", "01 00 00 00 00 6E 00 00"},
         "offline: refused (NAK), last message 0.0 s ago"},
        {"file missing",
         nullptr,
         {"00 00 00 00 00 79 00 00", "01 00 00 00 00 52 00 03 37 00 01"},
         "type 0x37 version 1, offline: configuration file missing or short, last message 0.0 s ago"},
    };
    sc_test::TestClock clock(CPlatformServices::kTestClockStart);  // standing still: "0.0 s ago"
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        provider.Init();
        provider.SetWorkingDirectory(root.LiveDir().c_str());
        const std::string file = c.file != nullptr ? c.file : "";
        Start(c.file != nullptr ? &file : nullptr);
        S.SendOffPoll();
        for (const char* hex : c.from)
            From(Hex(hex));
        char said[120] = "";
        ASSERT_TRUE(S.DescribeDevice(0x21, said, sizeof said));
        EXPECT_STREQ(c.said, said);
        root.WriteFile("mnt/flash/home/kivet3g/config.d/live/zz02.bin", "");
        S.Reset();
    }
    char said[120];
    EXPECT_FALSE(S.DescribeDevice(0x22, said, sizeof said)) << "no such device";
}

// Brings the device at ip online (file of 10 bytes, one block).
void BringOnline(CRazivProtocol& S, FakeDatagramPort& port, const unsigned char* ip)
{
    auto from = [&](const char* hex) {
        Bytes b = Hex(hex);
        S.HandleDatagram(ip, b.data(), static_cast<int>(b.size()));
    };
    S.SendOffPoll();
    from("00 00 00 00 00 79 00 00");
    from("01 00 00 00 00 52 00 03 37 00 01");
    from("01 01 01 00 00 79 00 00");
    port.Take();
}

class RazivOnline : public RazivServer {
protected:
    void SetUp() override
    {
        RazivServer::SetUp();
        const std::string file = FileOf(10);
        root.WriteFile("mnt/flash/home/kivet3g/config.d/live/zz02.bin", file);
        void* h = provider.AddDeviceConfig(0x21, DEVTYPE_PANEL, 1, "zz02.bin", "");
        S.Init(&port, nullptr, &provider);
        ASSERT_TRUE(S.AddDevice(0x21, h, kDev));
        ASSERT_TRUE(S.AddDevice(0x22, h, kDev2));
        BringOnline(S, port, kDev);
        BringOnline(S, port, kDev2);
        ASSERT_EQ(S.CountInState(PANEL_ONLINE), 2);
        // Destination 6 becomes watched (no route table: nothing to answer).
        Bytes q = Hex("01 02 02 00 00 51 00 07 2E 49 56 30 30 36 0D");
        S.HandleDatagram(kDev, q.data(), static_cast<int>(q.size()));
        ASSERT_TRUE(S.IsWatched(5));
        port.Take();
    }
    unsigned char kDev2[4] = {127, 0, 0, 3};
};

TEST_F(RazivOnline, UpdateToEveryOnlineDeviceFromOneBlock)
{
    ASSERT_TRUE(S.SendXptUpdate(11, 5, 1));
    auto s = port.Take();
    ASSERT_EQ(s.size(), 2u);
    for (auto& d : s)
        EXPECT_EQ(ToHex(Bytes(d.Data.begin() + 5, d.Data.end())), ToHex(Hex("51 00 0B 2E 55 56 30 30 36 2C 30 31 32 0D")));
    EXPECT_EQ(S.GetBlockManager()->BlocksInUse(), 1);
    EXPECT_EQ(S.GetBlockManager()->UsersInUse(), 2);
    // A destination nobody interrogated: nothing.
    ASSERT_TRUE(S.SendXptUpdate(11, 6, 1));
    EXPECT_EQ(port.Count(), 0u);
}

TEST_F(RazivOnline, TheSameUpdateTwiceInARowGoesOutOnce)
{
    ASSERT_TRUE(S.SendXptUpdate(11, 5, 1));
    EXPECT_EQ(port.Take().size(), 2u);
    ASSERT_TRUE(S.SendXptUpdate(11, 5, 1));  // read from the table after a later take
    EXPECT_EQ(port.Count(), 0u);
    ASSERT_TRUE(S.SendXptUpdate(12, 5, 1));
    EXPECT_EQ(port.Count(), 0u);  // one in flight per device: queued behind the first
    EXPECT_EQ(S.QueuedTo(kDev), 2);
}

TEST_F(RazivOnline, CommandTextIsBoundedAndNeedsItsCarriageReturn)
{
    struct Case {
        const char* name;
        std::string text;
    } cases[] = {
        {"no CR", ".IV007"},
        {"1592 characters, no CR", std::string(1592, 'I')},
        {"CR past 255 characters", "." + std::string(300, 'S') + "\r"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A full-size datagram of exactly its length: nothing may be read or
        // written past it.
        Bytes d = Hex("01 02 02 00 00 51");
        d.push_back(static_cast<unsigned char>(c.text.size() >> 8));
        d.push_back(static_cast<unsigned char>(c.text.size() & 0xFF));
        d.insert(d.end(), c.text.begin(), c.text.end());
        std::vector<unsigned char> exact(d.begin(), d.end());
        S.HandleDatagram(kDev2, exact.data(), static_cast<int>(exact.size()));
        EXPECT_FALSE(S.IsWatched(6));
        EXPECT_EQ(S.GetDeviceState(kDev2), PANEL_ONLINE);
    }
}

// Queues messages of distinct kinds to ip until its channel refuses one.
int FillChannel(CRazivProtocol& S, const unsigned char* ip)
{
    static unsigned char x = 'x';
    int n = 0;
    while (S.SendSuperseding(ip, &x, 1, nullptr, 0x7000 + static_cast<unsigned>(n)))
        ++n;
    return n;
}

// Device 2 fills every item no other channel may claim and answers nothing.
// An update waits for no one: device 1 has its share; device 2, behind and
// not keeping up, goes offline to start clean.
TEST_F(RazivOnline, ADeviceBehindWithItsShareFullGoesOfflineAndHoldsNobodyUp)
{
    EXPECT_EQ(FillChannel(S, kDev2), ZIRE_TRANSMIT_ITEMS - ZIRE_ITEM_SHARE);
    ASSERT_TRUE(sc_test::Eventually([&] { return !S.PeerKeepingUp(kDev2, ZIRE_KEEP_UP_MS); }, 2000));
    port.Take();
    std::atomic<bool> done(false);
    std::thread updater([&] {
        S.SendXptUpdate(11, 5, 1);
        done = true;
    });
    // (a sender that waited for device 2 would take 2 s)
    EXPECT_TRUE(sc_test::Eventually([&] { return done.load(); }, 1000));
    updater.join();
    bool toDev1 = false;
    for (auto& d : port.Take())
        toDev1 = toDev1 || (memcmp(d.Ip, kDev, 4) == 0 && d.Data.size() > 5 && d.Data[5] == 'Q');
    EXPECT_TRUE(toDev1);
    EXPECT_EQ(S.GetDeviceState(kDev), PANEL_ONLINE);
    EXPECT_EQ(S.GetDeviceState(kDev2), PANEL_OFFLINE);
    SZireDeviceReport r;
    ASSERT_TRUE(S.GetDeviceReport(0x22, &r));
    EXPECT_EQ(r.Why, ZIRE_OFFLINE_BEHIND);
    EXPECT_EQ(S.QueuedTo(kDev2), 0);  // its items are free again
}

// A device that keeps up while its share is full (a burst of updates for
// many destinations) is waited for, holding no lock, until it has room.
TEST_F(RazivOnline, ADeviceKeepingUpWithItsShareFullIsWaitedFor)
{
    // (A sender waits only while the update thread runs: no test before
    // this one stops the server.)
    CPlatformServices::UseTestClock();  // standing still: device 1 keeps up throughout
    // A peer that is no device takes every spare item: device 1 has its
    // share only.
    unsigned char filler[4] = {127, 0, 0, 9};
    ASSERT_TRUE(S.AddClient(filler));
    FillChannel(S, filler);
    const int queued = FillChannel(S, kDev);
    EXPECT_EQ(S.QueuedTo(kDev), ZIRE_ITEM_SHARE);
    EXPECT_GT(queued, 0);
    auto sent = port.Take();
    // Device 1's head: the first of what was just queued.
    uint8_t head = 0;
    for (auto& d : sent)
        if (memcmp(d.Ip, kDev, 4) == 0)
            head = d.Data[1];
    std::atomic<bool> done(false);
    std::thread updater([&] {
        S.SendXptUpdate(11, 5, 1);
        done = true;
    });
    EXPECT_FALSE(sc_test::Eventually([&] { return done.load(); }, 30));
    EXPECT_EQ(S.GetDeviceState(kDev), PANEL_ONLINE);
    Bytes ack = Hex("01 00 00 00 00");
    ack[2] = head;
    S.HandleDatagram(kDev, ack.data(), static_cast<int>(ack.size()));
    EXPECT_TRUE(sc_test::Eventually([&] { return done.load(); }, 2000));
    updater.join();
    EXPECT_EQ(S.GetDeviceState(kDev), PANEL_ONLINE);
    EXPECT_EQ(S.QueuedTo(kDev), ZIRE_ITEM_SHARE);  // the update took the freed item
    CPlatformServices::UseSystemClock();
}

TEST_F(RazivOnline, DeviceWhoseChannelGaveUpStartsCleanWhenItAnswersAgain)
{
    S.SetResendTiming(5, 2);
    S.SendOnPoll();
    PlatformSemaphoreHandle ev = S.GetTimeoutEventHandle();
    // The protocol thread's part of the resends, until the channel gives up.
    ASSERT_TRUE(sc_test::Eventually([&] {
        while (CPlatformServices::SemaphorePend(ev, 0)) {
            S.HandleDeviceTimeout();
            S.DropFailedDevices();
        }
        return S.QueuedTo(kDev) == 0;
    }, 2000));
    S.SetResendTiming(320, 10);
    EXPECT_EQ(S.GetDeviceState(kDev), PANEL_ONLINE);  // silent: its reply time-out decides
    // It answers again (its channel restarted too): offline, to start clean.
    Bytes y = Hex("01 00 00 00 00 79 00 00");
    S.HandleDatagram(kDev, y.data(), static_cast<int>(y.size()));
    EXPECT_EQ(S.GetDeviceState(kDev), PANEL_OFFLINE);
    EXPECT_EQ(S.GetDeviceState(kDev2), PANEL_ONLINE);
}

TEST_F(RazivOnline, UpdatesPassTheServerByWhileNoDeviceIsOnlineAndAReturningOneIsToldAgain)
{
    EXPECT_TRUE(S.HasUpdateListeners());
    ASSERT_TRUE(S.SendXptUpdate(11, 5, 1));
    EXPECT_EQ(port.Take().size(), 2u);
    // Both offline: the fan-out passes the server by, so it never hears
    // that destination 6 went to 12 and back to 11.
    CPlatformServices::SetCardMaster(false);
    S.CheckDeviceTimeouts();
    CPlatformServices::SetCardMaster(true);
    EXPECT_FALSE(S.HasUpdateListeners());
    port.Take();
    BringOnline(S, port, kDev);
    EXPECT_TRUE(S.HasUpdateListeners());
    // The device asked for destination 6 on coming online and saw 12; the
    // change back to 11 must reach it, although 11 was the last sent.
    ASSERT_TRUE(S.SendXptUpdate(11, 5, 1));
    auto s = port.Take();
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(ToHex(Bytes(s[0].Data.begin() + 5, s[0].Data.end())),
              ToHex(Hex("51 00 0B 2E 55 56 30 30 36 2C 30 31 32 0D")));
}

// The server's own thread on the test clock, from 0 and from just before
// the clock wraps, moved a millisecond at a time: after each step the test
// waits until the server's threads sleep on the clock again (its protocol
// thread, and the resend timer's while a timing runs), so each rule is met
// to the millisecond.
class RazivThread : public RazivServer, public ::testing::WithParamInterface<PlatformTime> {
protected:
    void SetUp() override
    {
        RazivServer::SetUp();
        // A resend that fired is still to pass to the protocol thread: not
        // settled (counted as a thread that never sleeps).
        clock.SetThreads([this] { return S.TimeoutPending() ? -1 : 1 + (S.GetTimer()->PlatformTimingRuns() ? 1 : 0); });
        root.WriteFile("mnt/flash/home/kivet3g/config.d/live/zz02.bin", FileOf(10));
        handle = provider.AddDeviceConfig(0x21, DEVTYPE_PANEL, 1, "zz02.bin", "");
        S.Init(&port, nullptr, &provider);
        ASSERT_TRUE(S.AddDevice(0x21, handle, kDev));
        port.Take();
    }
    void TearDown() override
    {
        Stop();
        RazivServer::TearDown();
    }
    void Stop()
    {
        if (!S.IsStarted())
            return;
        S.Shutdown();
        S.ShutdownComplete();
    }
    int AdvanceUntil(const std::function<bool()>& pred, int maxMs)
    {
        return clock.AdvanceUntil(pred, static_cast<uint32_t>(maxMs));
    }
    // The ms moved until a datagram went out, which *got receives.
    int AdvanceUntilSent(Datagram* got, int maxMs)
    {
        const int moved = AdvanceUntil(
            [&] {
                if (pending.empty())
                    for (auto& x : port.Take())
                        pending.push_back(x);
                return !pending.empty();
            },
            maxMs);
        if (moved >= 0) {
            *got = pending.front();
            pending.erase(pending.begin());
        }
        return moved;
    }
    // The same for a datagram of a kind ('N' off poll, 'O' on poll; others are
    // passed over).
    int AdvanceUntilSent(char kind, int maxMs)
    {
        int moved = 0;
        for (;;) {
            Datagram d;
            const int m = AdvanceUntilSent(&d, maxMs - moved);
            if (m < 0)
                return -1;
            moved += m;
            if (d.Data.size() == 8 && d.Data[5] == static_cast<unsigned char>(kind))
                return moved;
        }
    }
    void Answer(uint8_t seq, uint8_t ack)
    {
        Bytes y = Hex("01 00 00 00 00 79 00 00");
        y[1] = seq;
        y[2] = ack;
        From(y);
    }
    // The protocol thread, and the resend timer's thread while a timing runs
    // or its expiry is on the way to the protocol thread.
    sc_test::TestClock clock{GetParam()};
    void* handle = nullptr;
    std::vector<Datagram> pending;
};

TEST_P(RazivThread, OffAndOnPollsKeepTheirPeriodsOnTheTestClock)
{
    S.Start();
    // Offline: one off poll a second.
    EXPECT_EQ(AdvanceUntilSent('N', 2000), 1000);
    EXPECT_EQ(AdvanceUntilSent('N', 2000), 1000);
    // Online (brought up by hand in the next configuration, the clock
    // standing still): an on poll every 500 ms, each answered.
    Stop();
    S.Init(&port, nullptr, &provider);
    ASSERT_TRUE(S.AddDevice(0x21, handle, kDev));
    BringOnline(S, port, kDev);
    ASSERT_EQ(S.GetDeviceState(kDev), PANEL_ONLINE);
    S.Start();
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(AdvanceUntilSent('O', 1000), 500);
        Answer(static_cast<uint8_t>(2 + i), static_cast<uint8_t>(2 + i));
    }
    EXPECT_EQ(S.GetDeviceState(kDev), PANEL_ONLINE);
}

// A device owing a reply goes offline when nothing came from it for its
// state's time-out: 3 s querying or downloading, 5 s online.
TEST_P(RazivThread, ADeviceOwingAReplyGoesOfflineWhenItsTimeOutFallsDue)
{
    struct Case {
        const char* name;
        ePanelState state;
        int limitMs;
    } cases[] = {{"querying", PANEL_QUERYING, 3000}, {"downloading", PANEL_DOWNLOADING, 3000},
                 {"online", PANEL_ONLINE, 5000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        S.Init(&port, nullptr, &provider);
        ASSERT_TRUE(S.AddDevice(0x21, handle, kDev));
        S.SendOffPoll();
        From(Hex("00 00 00 00 00 79 00 00"));  // the query goes out
        if (c.state != PANEL_QUERYING)
            From(Hex("01 00 00 00 00 52 00 03 37 00 01"));  // the one block goes out
        if (c.state == PANEL_ONLINE) {
            From(Hex("01 01 01 00 00 79 00 00"));
            S.SendOnPoll();
        }
        ASSERT_EQ(S.GetDeviceState(kDev), c.state);
        port.Take();
        S.Start();
        EXPECT_EQ(AdvanceUntil([&] { return S.GetDeviceState(kDev) != c.state; }, c.limitMs + 100), c.limitMs);
        EXPECT_EQ(S.GetDeviceState(kDev), PANEL_OFFLINE);
        SZireDeviceReport r;
        ASSERT_TRUE(S.GetDeviceReport(0x21, &r));
        EXPECT_EQ(r.Why, ZIRE_OFFLINE_STOPPED_ANSWERING);
        EXPECT_EQ(r.SinceLastMs, static_cast<uint32_t>(c.limitMs));
        Stop();
        pending.clear();
    }
}

// A message unanswered is sent again every 320 ms, 11 sends in all; at the
// next time-out the channel gives up, and the next message starts a new run.
// (A resend passes from the timer's thread to the protocol thread; the
// settling between steps may let the clock move on once between the two, so
// each wait is checked to a millisecond.)
TEST_P(RazivThread, AnUnansweredMessageIsResentEvery320MsThenTheChannelGivesUp)
{
    BringOnline(S, port, kDev);
    S.Start();
    Datagram first;
    ASSERT_EQ(AdvanceUntilSent(&first, 1000), 500);
    ASSERT_EQ(ToHex(first.Data), ToHex(Hex("01 02 01 00 00 4F 00 00")));
    const PlatformTime firstSent = clock.Now();
    for (int i = 1; i <= ZIRE_RESENDS; ++i) {
        SCOPED_TRACE(i);
        Datagram d;
        EXPECT_NEAR(AdvanceUntilSent(&d, 1000), ZIRE_RESEND_MS, 1);  // (the on polls meanwhile wait behind it)
        EXPECT_EQ(ToHex(d.Data), ToHex(first.Data));
    }
    // The eleventh send's time-out: the channel drops what it held (the
    // device, silent, has about a second to go of its 5 s).
    EXPECT_NEAR(AdvanceUntil([&] { return S.QueuedTo(kDev) == 0; }, 1000), ZIRE_RESEND_MS, 1);
    EXPECT_EQ(S.GetDeviceState(kDev), PANEL_ONLINE);
    // The next on poll, 4 s after the first, number 0 of a new run.
    Datagram next;
    ASSERT_GE(AdvanceUntilSent(&next, 1000), 0);
    EXPECT_EQ(static_cast<int>(clock.Now() - firstSent), 4000);
    EXPECT_EQ(ToHex(next.Data), ToHex(Hex("01 00 00 00 00 4F 00 00")));
}

// Three offline devices, of which .2 answers its off poll and refuses the
// query each time: the off polls still go round all three in turn.
TEST_P(RazivThread, OffPollsTakeTheOfflineDevicesInTurnWhateverFailedLast)
{
    unsigned char d3[4] = {127, 0, 0, 3}, d4[4] = {127, 0, 0, 4};
    ASSERT_TRUE(S.AddDevice(0x22, handle, d3));
    ASSERT_TRUE(S.AddDevice(0x23, handle, d4));
    S.Start();
    std::string order;
    for (int poll = 0; poll < 9; ++poll) {
        SCOPED_TRACE(poll);
        Datagram n;
        ASSERT_EQ(AdvanceUntilSent(&n, 2000), 1000);
        ASSERT_EQ(ToHex(n.Data), ToHex(Hex("00 00 00 00 00 4E 00 00")));
        order += static_cast<char>('0' + n.Ip[3]);
        if (n.Ip[3] != 2)
            continue;
        From(Hex("00 00 00 00 00 79 00 00"));
        Datagram q;
        ASSERT_EQ(AdvanceUntilSent(&q, 0), 0);
        ASSERT_EQ(q.Data[5], 'P');
        From(Hex("00 00 00 00 00 6E 00 00"));  // refused: offline again at once
        ASSERT_EQ(S.GetDeviceState(kDev), PANEL_OFFLINE);
    }
    EXPECT_EQ(order, "234234234");
}

// Updates 5 ms apart to an online device: each costs one datagram, the
// acknowledgement of the device's "y" to the one before riding on it; the
// last one's goes alone 10 ms after its "y".
TEST_P(RazivThread, UpdatesCloseTogetherCostOneDatagramEach)
{
    BringOnline(S, port, kDev);
    From(Hex("01 02 01 00 00 51 00 07 2E 49 56 30 30 36 0D"));  // watches destination 6
    port.Take();
    S.Start();
    S.SetAckDelay(ZIRE_ACK_DELAY_MS);  // as the thread does once it runs
    uint8_t deviceSeq = 2, cardSeq = 2;
    for (int k = 0; k < 4; ++k) {
        SCOPED_TRACE(k);
        ASSERT_TRUE(S.SendXptUpdate(static_cast<TSrcDest>(11 + k % 2), 5, 1));
        Datagram u;
        ASSERT_EQ(AdvanceUntilSent(&u, 0), 0);
        ASSERT_GT(u.Data.size(), 5u);
        EXPECT_EQ(u.Data[5], 'Q');
        EXPECT_EQ(u.Data[1], cardSeq);
        EXPECT_EQ(u.Data[2], deviceSeq);  // the device's last message, acknowledged here
        ++deviceSeq;
        Answer(deviceSeq, cardSeq++);
        Datagram none;
        EXPECT_EQ(AdvanceUntilSent(&none, 5), -1);
    }
    Datagram ack;
    EXPECT_EQ(AdvanceUntilSent(&ack, 100), ZIRE_ACK_DELAY_MS - 5);
    Bytes want = Hex("01 00 00 00 00");
    want[2] = deviceSeq;
    EXPECT_EQ(ToHex(ack.Data), ToHex(want));
}

INSTANTIATE_TEST_SUITE_P(Clock, RazivThread, ::testing::Values(0u, CPlatformServices::kTestClockStart));

class RazivStop : public RazivServer {};

TEST_F(RazivStop, AStopEndsTheWaitAtOnce)
{
    // The system clock: with nothing due for a second the thread sleeps
    // that long unless the stop wakes it.
    root.WriteFile("mnt/flash/home/kivet3g/config.d/live/zz02.bin", FileOf(10));
    void* handle = provider.AddDeviceConfig(0x21, DEVTYPE_PANEL, 1, "zz02.bin", "");
    S.Init(&port, nullptr, &provider);
    ASSERT_TRUE(S.AddDevice(0x21, handle, kDev));
    S.Start();
    EXPECT_TRUE(sc_test::Eventually(
        [&] {
            for (auto& d : port.Take())
                if (d.Data.size() == 8 && d.Data[5] == 'N')
                    return true;
            return false;
        },
        3000));
    const auto t0 = std::chrono::steady_clock::now();
    S.Shutdown();
    S.ShutdownComplete();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    EXPECT_LT(ms.count(), 500);
}

}  // namespace
