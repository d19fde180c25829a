// The Zelnor protocol thread on real TCP server ports: bytes however they
// arrive give the answers one byte at a time gives, a stop wakes the thread
// at once and cuts no line, polls and refreshes keep their periods, and a
// peer that connects late learns the table. One rig per process (protocol
// threads are never destroyed), reconfigured by the tests in turn.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <string>

#include "common/protocols/zelnor/zelnor_advanced_protocol.h"
#include "common/routing/device_manager.h"
#include "common/protocols/protocol_table.h"
#include "common/routing/protocol_manager.h"
#include "common/system/nametable_manager.h"
#include "config/sc_config.h"
#include "platform_linux/accept_server.h"
#include "platform_linux/card_root.h"
#include "platform_linux/server_socket.h"
#include "tests/support/harness.h"

namespace {

const int kWaitMs = 5000;
const int kQuietMs = 150;
const uint16_t kPort = 4790;
const char* const kFrom[2] = {"127.0.0.2", "127.0.0.3"};

using Clock = std::chrono::steady_clock;

struct SReceiveRig {
    sc_test::CardRoot root;
    CScConfig config;
    CDeviceManager devices;
    CNameTableManager names;
    CProtocolManager pm{BuiltInProtocolTable()};
    CAcceptServer accept;
    CServerSocket sockets[2];
    CZelnorAdvancedProtocol* prots[2] = {};
    SPortSettings setting;

    SReceiveRig()
    {
        CardRootSet(root.Path().c_str());
        char path[CARD_PATH_MAX];
        CardPath(CARD_NV_STORE, path, sizeof path);
        platform_sramOpen(path);
        devices.Init();
        names.Init();
        pm.Init(&config, &devices, &names);
        config.Init();
        setting = *config.GetPortSettings(0);
        accept.InitResources();
        accept.SetServerPort(kPort);
        for (CServerSocket& s : sockets) {
            s.InitResources();
            accept.RegisterServerSocket(&s);
            s.Init(kPort);
        }
        accept.Start();
    }

    // One configuration: both ports with the setting's options, valid 1-8 on
    // levels V and A, changed by `options` per port.
    void Build(const std::function<void(int, SPortSettings*)>& options = nullptr)
    {
        pm.SetRouteTableMode(RT_MODE_SC);
        for (int i = 0; i < 2; ++i) {
            SPortSettings s = setting;
            s.ValidDestStart = 1;
            s.ValidDestEnd = 8;
            s.ValidLevels = 0x0003;
            s.RefreshRoutesOnNewConnection = false;
            s.PeriodicPoll = false;
            s.PeriodicRefresh = false;
            if (options)
                options(i, &s);
            prots[i] = static_cast<CZelnorAdvancedProtocol*>(pm.AllocateProtocol(PROTOCOL_ZELNOR));
            prots[i]->Init(sockets[i].getStream(), &pm);
            prots[i]->ApplyPortOptions(&s);
            pm.AddProtocolOnPort(prots[i], &sockets[i]);
        }
        pm.SetUseLocalLockSupport(true);
        pm.Start();
    }
    void Teardown() { pm.Shutdown(); }
};

SReceiveRig* Rig()
{
    static SReceiveRig* rig = new SReceiveRig;  // never freed: its threads outlive the tests
    return rig;
}

// A client of port i (its own source address brings it back to its port),
// sending each write at once.
bool Connect(sc_test::TcpClient* c, int i)
{
    if (!c->ConnectWithin("127.0.0.1", kPort, kWaitMs, kFrom[i]))
        return false;
    const int one = 1;
    setsockopt(c->Fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Served: a poll is answered.
    return c->Send(".#01\r") && c->WaitFor(".A\r", kWaitMs);
}

// What the card answers to `bytes` (sent in pieces of `piece` bytes, one
// write each), up to the answer of a closing interrogate of a destination
// no test changes on level A.
std::string Answers(sc_test::TcpClient* c, const std::string& bytes, size_t piece)
{
    const size_t mark = c->Received().size();
    for (size_t at = 0; at < bytes.size(); at += piece)
        EXPECT_TRUE(c->Send(bytes.substr(at, piece)));
    EXPECT_TRUE(c->Send(".IA008\r"));
    EXPECT_TRUE(c->WaitFor(".AA008,", kWaitMs));
    EXPECT_TRUE(c->WaitFor("\r", kWaitMs));
    const std::string got = c->Received().substr(mark);
    return got.substr(0, got.rfind(".AA008,"));
}

// text has come on c, before or after its read cursor.
bool Saw(sc_test::TcpClient* c, const std::string& text)
{
    return sc_test::Eventually(
        [&] {
            c->WaitFor(text, 10);
            return c->Received().find(text) != std::string::npos;
        },
        kWaitMs);
}

}  // namespace

TEST(ZelnorReceive, LinesGetTheSameAnswersHoweverTheirBytesArrive)
{
    SReceiveRig* r = Rig();
    r->Build();
    sc_test::TcpClient a;
    ASSERT_TRUE(Connect(&a, 0));
    struct SCase {
        const char* name;
        std::string line;
        const char* answer;  // null: only the same either way
    };
    const SCase cases[] = {
        {"poll", ".#01\r", ".A\r"},
        {"interrogate", ".IV001\r", ".AV001,1\r"},
        {"unknown", ".ZZ\r", ".E\r"},
        {"empty_line", "\r", ".E\r"},
        {"backspace", ".IV0\b001\r", nullptr},
        {"over_long", "." + std::string(300, 'I') + "\r", nullptr},
        {"binary", std::string("\x00\xff\x7f.#01\r", 8), nullptr},
    };
    std::string all, allAnswers;
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string byByte = Answers(&a, c.line, 1);
        if (c.answer != nullptr) {
            EXPECT_EQ(c.answer, byByte);
        }
        EXPECT_EQ(byByte, Answers(&a, c.line, c.line.size()));
        all += c.line;
        allAnswers += byByte;
    }
    // Every line in one write, and split into pieces of 3 bytes.
    EXPECT_EQ(allAnswers, Answers(&a, all, all.size()));
    EXPECT_EQ(allAnswers, Answers(&a, all, 3));
    r->Teardown();
}

TEST(ZelnorReceive, TakesSplitOrSharingAWriteReachTheOtherPeer)
{
    SReceiveRig* r = Rig();
    r->Build();
    sc_test::TcpClient a, b;
    ASSERT_TRUE(Connect(&a, 0));
    ASSERT_TRUE(Connect(&b, 1));
    Answers(&a, ".SV002,003\r", 1);
    EXPECT_TRUE(b.WaitFor(".UV002,003\r", kWaitMs));
    Answers(&a, ".IV002\r.SVA004,005\r.#01\r", 100);
    EXPECT_TRUE(b.WaitFor(".UVA004,005\r", kWaitMs)) << b.Received();
    EXPECT_EQ(4, r->pm.GetXPT(3, 0));
    EXPECT_EQ(4, r->pm.GetXPT(3, 1));
    r->Teardown();
}

TEST(ZelnorReceive, AStopWakesTheWaitingThreadAndCutsNoLine)
{
    SReceiveRig* r = Rig();
    r->Build();
    sc_test::TcpClient a;
    ASSERT_TRUE(Connect(&a, 0));
    // Nothing due: the protocol threads wait up to a second; a stop ends
    // their waits at once.
    auto t0 = Clock::now();
    r->Teardown();
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count(), 500);

    // A complete take in the same read as the stop is acted on whole or not
    // at all, on both its levels.
    r->Build();
    ASSERT_TRUE(Connect(&a, 0));
    const TSrcDest before = r->pm.GetXPT(5, 0);
    ASSERT_EQ(before, r->pm.GetXPT(5, 1));
    ASSERT_TRUE(a.Send(".SVA006,007\r.SVA00"));
    r->Teardown();
    const TSrcDest v = r->pm.GetXPT(5, 0), l = r->pm.GetXPT(5, 1);
    EXPECT_EQ(v, l);
    EXPECT_TRUE(v == 6 || v == before) << v;
    // The next configuration serves the connection on (ending the cut line
    // first) and reports the take as the table has it.
    r->Build();
    a.QuietFor(kQuietMs);
    Answers(&a, "\r", 1);
    a.QuietFor(kQuietMs);
    char plain[32], padded[32];
    snprintf(plain, sizeof plain, ".AV006,%d\r", r->pm.GetXPT(5, 0) + 1);
    snprintf(padded, sizeof padded, ".AV006,%03d\r", r->pm.GetXPT(5, 0) + 1);
    // (The take's update may come with it, if this configuration read it.)
    const std::string got = Answers(&a, ".IV006\r", 7);
    EXPECT_TRUE(got.find(plain) != std::string::npos || got.find(padded) != std::string::npos) << got;
    r->Teardown();
}

TEST(ZelnorReceive, PollsAndRefreshesKeepTheirPeriodsOnTheTestClock)
{
    SReceiveRig* r = Rig();
    CPlatformServices::UseTestClock();
    r->Build([](int i, SPortSettings* s) {
        if (i == 0) {
            s->PeriodicPoll = true;
            s->PeriodicPollTimeMs = 100;
        } else {
            s->ValidDestStart = 3;
            s->ValidDestEnd = 4;
            s->PeriodicRefresh = true;
            s->PeriodicRefreshTimeMs = 50;
        }
    });
    // The first poll and refresh went out at start, to nobody.
    sc_test::TcpClient a, b;
    ASSERT_TRUE(Connect(&a, 0));
    ASSERT_TRUE(Connect(&b, 1));
    // On a loaded machine a connection can be adopted before those first
    // jobs ran: let what they sent arrive (the test clock stands still).
    a.QuietFor(kQuietMs);
    b.QuietFor(kQuietMs);
    for (std::string early; a.ReadBytes(1, 0, &early);) {
    }
    for (std::string early; b.ReadBytes(1, 0, &early);) {
    }
    CPlatformServices::AdvanceTestClock(49);
    EXPECT_TRUE(a.QuietFor(kQuietMs));
    EXPECT_TRUE(b.QuietFor(kQuietMs));
    CPlatformServices::AdvanceTestClock(1);
    EXPECT_TRUE(b.WaitFor(".IV004\r.IA004\r", kWaitMs)) << b.Received();
    CPlatformServices::AdvanceTestClock(49);
    EXPECT_TRUE(a.QuietFor(kQuietMs));
    EXPECT_TRUE(b.QuietFor(kQuietMs));
    CPlatformServices::AdvanceTestClock(1);
    EXPECT_TRUE(a.WaitFor(".#01\r", kWaitMs)) << a.Received();
    EXPECT_TRUE(b.WaitFor(".IV003\r.IA003\r", kWaitMs)) << b.Received();
    r->Teardown();
    CPlatformServices::UseSystemClock();
}

TEST(ZelnorReceive, APeerConnectingAfterChangesLearnsTheTable)
{
    SReceiveRig* r = Rig();
    r->Build();
    sc_test::TcpClient a;
    ASSERT_TRUE(Connect(&a, 0));
    Answers(&a, ".SV008,002\r", 11);
    ASSERT_TRUE(Saw(&a, ".UV008,002\r")) << a.Received();
    // Port 1 has no peer: the changes are queued for nobody there.
    Answers(&a, ".SV008,009\r.SVA007,003\r", 64);
    EXPECT_TRUE(Saw(&a, ".UVA007,003\r")) << a.Received();
    EXPECT_EQ(0, r->prots[1]->GetUpdateManager().QueuedCount());
    sc_test::TcpClient b;
    ASSERT_TRUE(Connect(&b, 1));
    EXPECT_EQ(".AV008,009\r", Answers(&b, ".IV008\r", 7));
    EXPECT_EQ(".AVA007,003\r", Answers(&b, ".IVA007\r", 8));
    // Nothing of the earlier changes arrives as an update.
    EXPECT_TRUE(b.QuietFor(kQuietMs)) << b.Received();
    r->Teardown();
}
