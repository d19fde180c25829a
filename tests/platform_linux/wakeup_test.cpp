// The wait a protocol thread makes on its TCP port: what has arrived is read
// with one call, and a connection adopted or lost, Shutdown and Wake end the
// wait at once. Port objects own threads for the life of the process, so
// each test builds its own and never destroys them.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "platform_linux/accept_server.h"
#include "platform_linux/client_socket.h"
#include "platform_linux/server_socket.h"
#include "tests/platform_linux/port_test_util.h"
#include "tests/support/harness.h"

using namespace port_test;
using sc_test::Eventually;
using sc_test::TcpClient;

namespace {

const int kLongMs = 10000;  // a wait no test sits out
const int kWokenMs = 500;   // bound on a woken wait (a few ms unloaded)

uint16_t NextTcpPort()
{
    static uint16_t next = 4760;
    return next++;
}

// A ReceiveOrWake of kLongMs on its own thread.
struct Waiter {
    std::atomic<bool> done{false};
    std::atomic<int> result{-1};
    Clock::time_point ended;
    std::thread th;
    unsigned char buf[256];

    explicit Waiter(IStreamPortIO* port)
    {
        th = std::thread([this, port] {
            result = port->ReceiveOrWake(buf, sizeof buf, kLongMs);
            ended = Clock::now();
            done = true;
        });
    }
    ~Waiter()
    {
        if (th.joinable())
            th.join();
    }
    // Not ended within a short window: it is blocked in its wait.
    bool Blocked() { return !Eventually([&] { return done.load(); }, 50); }
    // Ended within the bound after `cause` (which runs now).
    bool EndsAfter(const std::function<void()>& cause, long* pMs)
    {
        const Clock::time_point at = Clock::now();
        cause();
        const bool ended = Eventually([&] { return done.load(); }, kWokenMs);
        th.join();
        *pMs = ended ? static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(this->ended - at).count())
                     : -1;
        return ended;
    }
};

struct ServerRig {
    uint16_t tcp = NextTcpPort();
    CAcceptServer* accept = new CAcceptServer();
    CServerSocket* port = new CServerSocket();
    ServerRig()
    {
        accept->InitResources();
        EXPECT_TRUE(accept->SetServerPort(tcp));
        port->InitResources();
        EXPECT_TRUE(accept->RegisterServerSocket(port));
        EXPECT_TRUE(port->Init(tcp));
        accept->Start();
    }
};

// Bytes of several writes come through whole and in order.
void ExpectWritesComeThrough(IStreamPortIO* port, TcpClient* peer)
{
    ASSERT_TRUE(peer->Send(".#01\r"));
    ASSERT_TRUE(peer->Send(".SV001,002\r"));
    ASSERT_TRUE(peer->Send(".IV001\r"));
    const std::string all = ".#01\r.SV001,002\r.IV001\r";
    unsigned char probe[64];
    std::string got;
    auto start = Clock::now();
    while (got.size() < all.size() && MsSince(start) < kLongMs) {
        int n = port->ReceiveOrWake(probe, sizeof probe, 200);
        if (n > 0)
            got.append(reinterpret_cast<char*>(probe), static_cast<size_t>(n));
    }
    EXPECT_EQ(all, got);
}

}  // namespace

TEST(PortWakeup, ServerPortWaitEndsOnAdoptionWakeShutdownAndPeerClose)
{
    ServerRig rig;
    long ms = 0;
    {
        // No connection: the wait ends when one is adopted.
        Waiter w(rig.port);
        ASSERT_TRUE(w.Blocked());
        TcpClient c;
        EXPECT_TRUE(w.EndsAfter([&] { ASSERT_TRUE(c.Connect("127.0.0.1", rig.tcp, 1000)); }, &ms)) << ms;
        EXPECT_EQ(0, w.result);
        EXPECT_TRUE(rig.port->IsConnected());
        ExpectWritesComeThrough(rig.port, &c);

        // Open connection, no data: Wake ends the wait.
        Waiter w2(rig.port);
        ASSERT_TRUE(w2.Blocked());
        EXPECT_TRUE(w2.EndsAfter([&] { rig.port->Wake(); }, &ms)) << ms;
        EXPECT_EQ(0, w2.result);

        // The peer closes: the wait ends and the port lets the connection go.
        Waiter w3(rig.port);
        ASSERT_TRUE(w3.Blocked());
        EXPECT_TRUE(w3.EndsAfter([&] { c.Close(); }, &ms)) << ms;
        EXPECT_EQ(0, w3.result);
        EXPECT_TRUE(Eventually([&] { return rig.port->IsClosed(); }, kLongMs));
    }
    // A new connection, then Shutdown ends the wait.
    TcpClient c2;
    ASSERT_TRUE(c2.Connect("127.0.0.1", rig.tcp, 1000));
    ASSERT_TRUE(Eventually([&] { return rig.port->IsConnected(); }, kLongMs));
    rig.port->HasNewConnection();
    unsigned char buf[16];
    EXPECT_EQ(0, rig.port->ReceiveOrWake(buf, sizeof buf, 0));  // the adoption's wake-up, taken
    Waiter w4(rig.port);
    ASSERT_TRUE(w4.Blocked());
    EXPECT_TRUE(w4.EndsAfter([&] { rig.port->Shutdown(); }, &ms)) << ms;
    EXPECT_EQ(0, w4.result);
}

TEST(PortWakeup, AWakeBeforeTheWaitIsKeptAndAnIdleWaitRunsItsTimeout)
{
    ServerRig rig;
    // Signalled while nobody waits: the next wait returns at once, the one
    // after it waits again.
    rig.port->Wake();
    unsigned char buf[16];
    auto t0 = Clock::now();
    EXPECT_EQ(0, rig.port->ReceiveOrWake(buf, sizeof buf, kLongMs));
    EXPECT_LT(MsSince(t0), kWokenMs);
    t0 = Clock::now();
    EXPECT_EQ(0, rig.port->ReceiveOrWake(buf, sizeof buf, 60));
    EXPECT_GE(MsSince(t0), 55);
    // ReceiveTimeout keeps its contract: not ended by a wake-up.
    rig.port->Wake();
    t0 = Clock::now();
    EXPECT_EQ(0, rig.port->ReceiveTimeout(buf, sizeof buf, 60));
    EXPECT_GE(MsSince(t0), 55);
}

TEST(PortWakeup, ClientPortWaitEndsOnConnectWakeAndShutdown)
{
    const uint16_t tcp = NextTcpPort();
    Listener server;
    ASSERT_TRUE(server.Listen(tcp));
    CClientSocket* port = new CClientSocket();
    port->InitResources();
    long ms = 0;
    Waiter w(port);
    ASSERT_TRUE(w.Blocked());
    unsigned char ip[4];
    int peer = -1;
    EXPECT_TRUE(w.EndsAfter([&] { ASSERT_TRUE(port->Init(Ip(ip, 127, 0, 0, 1), tcp)); }, &ms)) << ms;
    EXPECT_TRUE(port->IsConnected());
    peer = server.Accept(kLongMs);
    ASSERT_GE(peer, 0);

    Waiter w2(port);
    ASSERT_TRUE(w2.Blocked());
    EXPECT_TRUE(w2.EndsAfter([&] { port->Wake(); }, &ms)) << ms;

    Waiter w3(port);
    ASSERT_TRUE(w3.Blocked());
    EXPECT_TRUE(w3.EndsAfter([&] { port->Shutdown(); }, &ms)) << ms;
    EXPECT_TRUE(Eventually([&] { return !port->IsConnected(); }, kLongMs));
    close(peer);
}
