// TCP server ports, accept servers and the telnet port over real loopback
// sockets. Port objects own threads that run for the life of the process, so
// each test builds its own on the heap and never destroys them, on a TCP
// number of its own.
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <string.h>
#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "platform_linux/accept_server.h"
#include "platform_linux/server_socket.h"
#include "tests/platform_linux/port_test_util.h"
#include "tests/support/harness.h"

using namespace port_test;
using sc_test::Eventually;
using sc_test::TcpClient;

namespace {

uint16_t NextTcpPort()
{
    static uint16_t next = 4100;
    return next++;
}

// One accept server with `ports` server ports registered and configured.
struct Rig {
    uint16_t tcp = 0;
    CAcceptServer* accept = nullptr;
    std::vector<CServerSocket*> ports;

    explicit Rig(int count, bool telnet = false)
    {
        tcp = NextTcpPort();
        accept = new CAcceptServer();
        accept->InitResources();
        EXPECT_TRUE(accept->SetServerPort(tcp));
        for (int i = 0; i < count; ++i) {
            CServerSocket* p = telnet ? new CTelnetSocket() : new CServerSocket();
            p->InitResources();
            EXPECT_TRUE(accept->RegisterServerSocket(p));
            EXPECT_TRUE(p->Init(tcp));
            ports.push_back(p);
        }
        accept->Start();
    }
};

bool ConnectedWithin(CServerSocket* p, int ms)
{
    return Eventually([&] { return p->IsConnected(); }, ms);
}

std::string Receive(CServerSocket* p, size_t n, int timeoutMs)
{
    std::string got;
    auto start = Clock::now();
    while (got.size() < n && MsSince(start) < timeoutMs) {
        unsigned char buf[256];
        int r = p->ReceiveTimeout(buf, sizeof buf, 100);
        got.append(reinterpret_cast<char*>(buf), static_cast<size_t>(r > 0 ? r : 0));
    }
    return got;
}

}  // namespace

TEST(ServerSocket, AdoptsAConnectionAndCarriesDataBothWays)
{
    Rig rig(1);
    CServerSocket* port = rig.ports[0];
    EXPECT_EQ(PORT_TYPE_TCP_SERVER, port->GetInterfaceType());
    EXPECT_EQ(rig.tcp, port->GetInterfaceId());
    EXPECT_TRUE(port->IsClosed());

    TcpClient c;
    ASSERT_TRUE(c.Connect("127.0.0.1", rig.tcp, 1000));
    ASSERT_TRUE(ConnectedWithin(port, 2000));
    EXPECT_TRUE(port->HasNewConnection());
    EXPECT_FALSE(port->HasNewConnection());
    EXPECT_FALSE(port->IsClosed());

    ASSERT_TRUE(c.Send("hello"));
    EXPECT_EQ("hello", Receive(port, 5, 2000));
    std::string reply = "world";
    EXPECT_TRUE(port->Send(Bytes(reply), 5));
    std::string got;
    ASSERT_TRUE(c.ReadBytes(5, 2000, &got));
    EXPECT_EQ("world", got);
}

TEST(ServerSocket, PeerReconnectingFromTheSameAddressReturnsToTheSamePort)
{
    Rig rig(2);
    TcpClient first;
    ASSERT_TRUE(first.Connect("127.0.0.1", rig.tcp, 1000, "127.0.0.1"));
    ASSERT_TRUE(ConnectedWithin(rig.ports[0], 2000));
    ASSERT_TRUE(rig.ports[0]->HasNewConnection());

    // Same address, new connection, while the old one is still open: it
    // replaces the old one on port 0 instead of taking the free port 1.
    TcpClient again;
    ASSERT_TRUE(again.Connect("127.0.0.1", rig.tcp, 1000, "127.0.0.1"));
    EXPECT_TRUE(first.WaitClosed(2000));
    ASSERT_TRUE(Eventually([&] { return rig.ports[0]->HasNewConnection(); }, 2000));
    EXPECT_TRUE(rig.ports[0]->IsConnected());
    EXPECT_FALSE(rig.ports[1]->IsConnected());
    ASSERT_TRUE(again.Send("x"));
    EXPECT_EQ("x", Receive(rig.ports[0], 1, 2000));

    // A second address goes to the free port.
    TcpClient other;
    ASSERT_TRUE(other.Connect("127.0.0.1", rig.tcp, 1000, "127.0.0.2"));
    ASSERT_TRUE(ConnectedWithin(rig.ports[1], 2000));
    EXPECT_TRUE(rig.ports[0]->IsConnected());
}

TEST(ServerSocket, SecondAddressIsRefusedWhileThePortIsHeld)
{
    Rig rig(1);
    TcpClient holder;
    ASSERT_TRUE(holder.Connect("127.0.0.1", rig.tcp, 1000, "127.0.0.1"));
    ASSERT_TRUE(ConnectedWithin(rig.ports[0], 2000));

    TcpClient intruder;
    ASSERT_TRUE(intruder.Connect("127.0.0.1", rig.tcp, 1000, "127.0.0.2"));
    EXPECT_TRUE(intruder.WaitClosed(2000));
    EXPECT_EQ("", intruder.Received());

    // The holder keeps its connection.
    ASSERT_TRUE(holder.Send("still"));
    EXPECT_EQ("still", Receive(rig.ports[0], 5, 2000));
}

TEST(ServerSocket, PeerCloseEndsTheConnectionAndThePortTakesANewOne)
{
    Rig rig(1);
    CServerSocket* port = rig.ports[0];
    {
        TcpClient c;
        ASSERT_TRUE(c.Connect("127.0.0.1", rig.tcp, 1000));
        ASSERT_TRUE(ConnectedWithin(port, 2000));
        port->HasNewConnection();
    }
    unsigned char buf[16];
    EXPECT_EQ(0, port->ReceiveTimeout(buf, sizeof buf, 1000));
    EXPECT_TRUE(Eventually([&] { return !port->IsConnected() && port->IsClosed(); }, 1000));
    EXPECT_FALSE(port->HasNewConnection());

    TcpClient back;
    ASSERT_TRUE(back.Connect("127.0.0.1", rig.tcp, 1000, "127.0.0.3"));
    ASSERT_TRUE(ConnectedWithin(port, 2000));
    EXPECT_TRUE(port->HasNewConnection());
}

TEST(ServerSocket, ReceiveWithoutAConnectionSleepsTheFullTimeout)
{
    Rig rig(1);
    unsigned char buf[4] = {7, 7, 7, 7};
    auto start = Clock::now();
    EXPECT_EQ(0, rig.ports[0]->ReceiveTimeout(buf, sizeof buf, 150));
    EXPECT_GE(MsSince(start), 140);
    EXPECT_EQ(7, buf[0]);
}

// A timeout of a second or more once failed outright (all of it went into
// the microseconds field), so a receive returned at once or never saw data.
TEST(ServerSocket, ReceiveTimeoutsOfASecondOrMoreWork)
{
    Rig rig(1);
    CServerSocket* port = rig.ports[0];
    TcpClient c;
    ASSERT_TRUE(c.Connect("127.0.0.1", rig.tcp, 1000));
    ASSERT_TRUE(ConnectedWithin(port, 2000));

    unsigned char buf[16];
    auto start = Clock::now();
    EXPECT_EQ(0, port->ReceiveTimeout(buf, sizeof buf, 1200));
    EXPECT_GE(MsSince(start), 1150);

    std::atomic<int> got{-1};
    std::thread reader([&] { got = port->ReceiveTimeout(buf, sizeof buf, 5000); });
    // Sent well past the first second of the receive's wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    ASSERT_TRUE(c.Send("late"));
    reader.join();
    ASSERT_EQ(4, got.load());
    EXPECT_EQ(0, memcmp(buf, "late", 4));
}

TEST(ServerSocket, ShutdownClosesTheConnectionAndRefusesLaterOnes)
{
    Rig rig(1);
    CServerSocket* port = rig.ports[0];
    TcpClient c;
    ASSERT_TRUE(c.Connect("127.0.0.1", rig.tcp, 1000));
    ASSERT_TRUE(ConnectedWithin(port, 2000));

    port->Shutdown();
    EXPECT_TRUE(c.WaitClosed(2000));
    EXPECT_FALSE(port->IsEnabled());
    EXPECT_EQ(-1, port->GetInterfaceId());
    EXPECT_TRUE(Eventually([&] { return port->IsClosed(); }, 1000));

    TcpClient later;
    ASSERT_TRUE(later.Connect("127.0.0.1", rig.tcp, 1000));
    EXPECT_TRUE(later.WaitClosed(2000));
    EXPECT_FALSE(port->IsConnected());
}

TEST(ServerSocket, CloseConnectionKeepsThePortConfigured)
{
    Rig rig(1);
    CServerSocket* port = rig.ports[0];
    TcpClient c;
    ASSERT_TRUE(c.Connect("127.0.0.1", rig.tcp, 1000));
    ASSERT_TRUE(ConnectedWithin(port, 2000));
    port->HasNewConnection();

    port->CloseConnection();
    EXPECT_TRUE(c.WaitClosed(2000));
    EXPECT_TRUE(port->IsEnabled());
    EXPECT_EQ(rig.tcp, port->GetInterfaceId());

    TcpClient again;
    ASSERT_TRUE(again.Connect("127.0.0.1", rig.tcp, 1000));
    ASSERT_TRUE(ConnectedWithin(port, 2000));
    EXPECT_TRUE(port->HasNewConnection());
}

TEST(ServerSocket, StoppedOrEmptyAcceptServerClosesConnectionsAtOnce)
{
    Rig none(0);
    TcpClient a;
    ASSERT_TRUE(a.Connect("127.0.0.1", none.tcp, 1000));
    EXPECT_TRUE(a.WaitClosed(2000));

    Rig stopped(1);
    stopped.accept->Stop();
    TcpClient b;
    ASSERT_TRUE(b.Connect("127.0.0.1", stopped.tcp, 1000));
    EXPECT_TRUE(b.WaitClosed(2000));
    EXPECT_FALSE(stopped.ports[0]->IsConnected());
}

// A peer that stops reading once held the sender (and with it the update
// queue behind it) for as long as the peer stayed silent.
TEST(ServerSocket, SendToAStuckPeerGivesUpWithinTheBoundAndCloses)
{
    ScopedSendBound bound(400);
    Rig rig(1);
    CServerSocket* port = rig.ports[0];
    int stuck = ConnectStuckClient(rig.tcp, "127.0.0.1");
    ASSERT_GE(stuck, 0);
    ASSERT_TRUE(ConnectedWithin(port, 2000));

    std::string chunk(256 * 1024, 'z');
    bool ok = true;
    long longest = 0;
    int calls = 0;
    while (ok && calls < 200) {
        auto start = Clock::now();
        ok = port->Send(Bytes(chunk), static_cast<int>(chunk.size()));
        longest = std::max(longest, MsSince(start));
        ++calls;
    }
    EXPECT_FALSE(ok) << "the peer's buffers never filled";
    EXPECT_LE(longest, 400 + 600);
    EXPECT_TRUE(Eventually([&] { return !port->IsConnected(); }, 1000));
    EXPECT_FALSE(port->Send(Bytes(chunk), 1));
    close(stuck);
}

TEST(ServerSocket, AReceiveIsNotHeldUpByASendWaitingOnTheSamePort)
{
    ScopedSendBound bound(1000);
    Rig rig(1);
    CServerSocket* port = rig.ports[0];
    int peer = ConnectStuckClient(rig.tcp, "127.0.0.1");
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(ConnectedWithin(port, 2000));
    // A send far beyond what the peer's buffers take waits out its bound.
    std::string big(8 * 1024 * 1024, 'u');
    std::atomic<bool> sending{false};
    std::thread sender([&] {
        sending = true;
        port->Send(Bytes(big), static_cast<int>(big.size()));
    });
    ASSERT_TRUE(Eventually([&] { return sending.load(); }, 2000));
    // What the peer sends meanwhile is read at once, not after the bound.
    ASSERT_EQ(4, send(peer, "ping", 4, MSG_NOSIGNAL));
    unsigned char buf[16];
    auto start = Clock::now();
    const int n = port->ReceiveTimeout(buf, sizeof buf, 2000);
    EXPECT_LT(MsSince(start), 500);
    EXPECT_EQ("ping", std::string(reinterpret_cast<char*>(buf), static_cast<size_t>(n > 0 ? n : 0)));
    sender.join();
    close(peer);
}

TEST(ServerSocket, APartialWriteIsContinuedUntilEverythingIsSent)
{
    Rig rig(1);
    CServerSocket* port = rig.ports[0];
    TcpClient c;
    ASSERT_TRUE(c.Connect("127.0.0.1", rig.tcp, 1000));
    ASSERT_TRUE(ConnectedWithin(port, 2000));

    std::string big(3 * 1024 * 1024, '\0');
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 7 + (i >> 12));
    std::atomic<bool> sent{false};
    std::thread sender([&] { sent = port->Send(Bytes(big), static_cast<int>(big.size())); });
    std::string got;
    bool all = c.ReadBytes(big.size(), 10000, &got);
    sender.join();
    EXPECT_TRUE(sent.load());
    ASSERT_TRUE(all);
    EXPECT_TRUE(got == big);
}

// One update thread feeding two connections: the peer on port A never reads.
// The other peer's updates may be delayed by at most one send bound, once.
TEST(ServerSocketEndToEnd, AStuckReaderDoesNotStallTheOthers)
{
    const int boundMs = IPortIO::GetSendBoundMs();
    ASSERT_EQ(2000, boundMs);
    Rig rig(2);
    int stuck = ConnectStuckClient(rig.tcp, "127.0.0.1");
    ASSERT_GE(stuck, 0);
    ASSERT_TRUE(ConnectedWithin(rig.ports[0], 2000));
    TcpClient live;
    ASSERT_TRUE(live.Connect("127.0.0.1", rig.tcp, 1000, "127.0.0.2"));
    ASSERT_TRUE(ConnectedWithin(rig.ports[1], 2000));

    const int kUpdates = 40;
    std::atomic<bool> done{false};
    std::thread update([&] {
        std::string bulk(256 * 1024, 'u');
        for (int i = 0; i < kUpdates; ++i) {
            rig.ports[0]->Send(Bytes(bulk), static_cast<int>(bulk.size()));
            char line[16];
            int n = snprintf(line, sizeof line, "U%02d\n", i);
            rig.ports[1]->Send(reinterpret_cast<unsigned char*>(line), n);
        }
        done = true;
    });

    long worstGap = 0;
    auto first = Clock::now();
    auto last = first;
    bool all = true;
    for (int i = 0; i < kUpdates && all; ++i) {
        char line[16];
        snprintf(line, sizeof line, "U%02d\n", i);
        all = live.WaitFor(line, boundMs + 3000);
        worstGap = std::max(worstGap, MsSince(last));
        last = Clock::now();
    }
    update.join();
    EXPECT_TRUE(all) << live.Received();
    EXPECT_TRUE(done.load());
    // Stalled once, for one bound, in all: the broken connection is closed
    // and later sends to it fail at once.
    EXPECT_LE(worstGap, boundMs + 1000);
    EXPECT_LE(MsSince(first), boundMs + 1500);
    EXPECT_TRUE(Eventually([&] { return !rig.ports[0]->IsConnected(); }, 1000));
    EXPECT_TRUE(rig.ports[1]->IsConnected());
    close(stuck);
}

// While one port's send waits on a stuck peer, its accept server still hands
// new connections to the other ports at once.
TEST(ServerSocketEndToEnd, AStuckSendDoesNotHoldUpTheAcceptThread)
{
    Rig rig(2);
    int stuck = ConnectStuckClient(rig.tcp, "127.0.0.1");
    ASSERT_GE(stuck, 0);
    ASSERT_TRUE(ConnectedWithin(rig.ports[0], 2000));

    std::string huge(64 * 1024 * 1024, 'h');
    std::atomic<bool> sending{true};
    std::thread sender([&] {
        rig.ports[0]->Send(Bytes(huge), static_cast<int>(huge.size()));
        sending = false;
    });
    // The stuck peer's window is full and the send is still going.
    ASSERT_TRUE(Eventually(
        [&] {
            int queued = 0;
            return ioctl(stuck, FIONREAD, &queued) == 0 && queued > 0;
        },
        2000));
    ASSERT_TRUE(sending.load());

    auto start = Clock::now();
    TcpClient other;
    ASSERT_TRUE(other.Connect("127.0.0.1", rig.tcp, 1000, "127.0.0.3"));
    ASSERT_TRUE(ConnectedWithin(rig.ports[1], 1500));
    EXPECT_LT(MsSince(start), IPortIO::GetSendBoundMs() / 2);
    EXPECT_TRUE(sending.load()) << "the send ended before the check meant anything";
    sender.join();
    EXPECT_TRUE(Eventually([&] { return !rig.ports[0]->IsConnected(); }, 1000));
    close(stuck);
}

// AcceptFrom: the port serves that one peer; others go to another port of
// the same number or are closed at accept. A reconfiguration without it
// serves anybody again, and a slot's remembered address does not let an
// unnamed peer past it.
TEST(ServerSocket, AcceptFromServesOnlyThatPeer)
{
    Rig rig(2);
    unsigned char only[4];
    ASSERT_TRUE(rig.ports[0]->Init(rig.tcp, Ip(only, 127, 0, 0, 2)));
    unsigned char ip[4];
    EXPECT_TRUE(rig.ports[0]->AcceptFrom(ip));
    EXPECT_EQ(0, memcmp(ip, only, 4));
    EXPECT_FALSE(rig.ports[1]->AcceptFrom(ip));

    TcpClient other;
    ASSERT_TRUE(other.Connect("127.0.0.1", rig.tcp, 1000, "127.0.0.1"));
    ASSERT_TRUE(ConnectedWithin(rig.ports[1], 2000));
    EXPECT_FALSE(rig.ports[0]->IsConnected());
    TcpClient named;
    ASSERT_TRUE(named.Connect("127.0.0.1", rig.tcp, 1000, "127.0.0.2"));
    ASSERT_TRUE(ConnectedWithin(rig.ports[0], 2000));
    EXPECT_TRUE(rig.ports[0]->GetPeerAddress(ip));
    EXPECT_EQ(0, memcmp(ip, only, 4));
    TcpClient third;
    ASSERT_TRUE(third.Connect("127.0.0.1", rig.tcp, 1000, "127.0.0.3"));
    EXPECT_TRUE(third.WaitClosed(2000));
    EXPECT_TRUE(rig.ports[0]->IsConnected());
    EXPECT_TRUE(rig.ports[1]->IsConnected());

    Rig one(1);
    {
        TcpClient c;
        ASSERT_TRUE(c.Connect("127.0.0.1", one.tcp, 1000, "127.0.0.1"));
        ASSERT_TRUE(ConnectedWithin(one.ports[0], 2000));
    }
    ASSERT_TRUE(Eventually([&] {
        unsigned char buf[8];
        return one.ports[0]->ReceiveTimeout(buf, sizeof buf, 50) == 0 && one.ports[0]->IsClosed();
    }, 2000));
    ASSERT_TRUE(one.ports[0]->Init(one.tcp, Ip(only, 127, 0, 0, 2)));
    TcpClient returning;  // from the address the slot remembers
    ASSERT_TRUE(returning.Connect("127.0.0.1", one.tcp, 1000, "127.0.0.1"));
    EXPECT_TRUE(returning.WaitClosed(2000));
    EXPECT_FALSE(one.ports[0]->IsConnected());
    ASSERT_TRUE(one.ports[0]->Init(one.tcp));
    TcpClient anybody;
    ASSERT_TRUE(anybody.Connect("127.0.0.1", one.tcp, 1000, "127.0.0.1"));
    EXPECT_TRUE(ConnectedWithin(one.ports[0], 2000));
}

// Every connection closed at accept leaves a line with both addresses, so a
// client whose takes vanish can learn why.
TEST(AcceptServer, EachConnectionClosedAtAcceptIsLoggedWithBothAddresses)
{
    struct Case {
        const char* name;
        int ports;
        std::function<void(Rig&)> prepare;  // the port as the refused peer finds it
        const char* why;
    };
    unsigned char only[4];
    TcpClient holder;
    const Case cases[] = {
        {"held by another peer", 1,
         [&](Rig& r) {
             EXPECT_TRUE(holder.Connect("127.0.0.1", r.tcp, 1000, "127.0.0.7"));
             EXPECT_TRUE(ConnectedWithin(r.ports[0], 2000));
         },
         "the port serves 127.0.0.7"},
        {"AcceptFrom another peer", 1, [&](Rig& r) { EXPECT_TRUE(r.ports[0]->Init(r.tcp, Ip(only, 127, 0, 0, 9))); },
         "the port serves only 127.0.0.9"},
        {"no port", 0, [](Rig&) {}, "no port of the configuration serves it"},
        {"stopped", 1, [](Rig& r) { r.accept->Stop(); }, "no port of the configuration serves it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig(c.ports);
        c.prepare(rig);
        testing::internal::CaptureStdout();
        TcpClient refused;
        ASSERT_TRUE(refused.Connect("127.0.0.1", rig.tcp, 1000, "127.0.0.4"));
        const bool closed = refused.WaitClosed(2000);
        const std::string log = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(closed);
        EXPECT_NE(std::string::npos, log.find("Port " + std::to_string(rig.tcp) +
                                              ": connection from 127.0.0.4 closed: " + c.why + "\n"))
            << log;
    }
}

// While a reconfiguration holds the accept server, a connection waits for
// the new configuration's port instead of being closed for want of one.
TEST(AcceptServer, AHeldConnectionWaitsForTheReleaseInsteadOfBeingClosed)
{
    Rig rig(1);
    CServerSocket* port = rig.ports[0];
    rig.accept->Hold();
    port->Shutdown();
    TcpClient early;
    ASSERT_TRUE(early.Connect("127.0.0.1", rig.tcp, 1000));
    ASSERT_TRUE(early.Send("sent while held"));
    EXPECT_FALSE(early.WaitClosed(300));
    EXPECT_FALSE(port->IsConnected());
    ASSERT_TRUE(port->Init(rig.tcp));
    rig.accept->Release();
    ASSERT_TRUE(ConnectedWithin(port, 2000));
    EXPECT_EQ("sent while held", Receive(port, 15, 2000));
    // Released for good: the next connection from elsewhere is refused at once.
    TcpClient other;
    ASSERT_TRUE(other.Connect("127.0.0.1", rig.tcp, 1000, "127.0.0.2"));
    EXPECT_TRUE(other.WaitClosed(2000));
}

TEST(TelnetSocket, EveryNewConnectionGetsTheNegotiationAndAPrompt)
{
    Rig rig(1, true);
    CTelnetSocket* telnet = static_cast<CTelnetSocket*>(rig.ports[0]);
    EXPECT_FALSE(telnet->TakeNewConnectionMark());
    const std::string negotiation("\xFF\xFD\x03\xFF\xFB\x01\xFF\xFB\x03", 9);

    for (const char* source : {"127.0.0.1", "127.0.0.1", "127.0.0.4"}) {
        TcpClient c;
        ASSERT_TRUE(c.Connect("127.0.0.1", rig.tcp, 1000, source));
        std::string got;
        ASSERT_TRUE(c.ReadBytes(16, 2000, &got)) << source;
        EXPECT_EQ(negotiation + "login: ", got);
        EXPECT_TRUE(c.QuietFor(150));
        ASSERT_TRUE(Eventually([&] { return telnet->TakeNewConnectionMark(); }, 1000));
        EXPECT_FALSE(telnet->TakeNewConnectionMark());
        // The client's replies to the negotiation are ordinary input.
        ASSERT_TRUE(c.Send("\xFF\xFC\x01"));
        EXPECT_EQ("\xFF\xFC\x01", Receive(telnet, 3, 2000));
        telnet->HasNewConnection();
        // A new address needs the port free: the protocol notices the close.
        c.Close();
        unsigned char buf[8];
        ASSERT_TRUE(Eventually([&] { return telnet->ReceiveTimeout(buf, sizeof buf, 50) == 0 && telnet->IsClosed(); }, 2000));
    }
}

TEST(AcceptServer, SinkSlotsAndBindFailure)
{
    Rig rig(0);
    CServerSocket* sinks[5];
    for (auto& s : sinks) {
        s = new CServerSocket();
        s->InitResources();
    }
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(rig.accept->RegisterServerSocket(sinks[i]));
    EXPECT_FALSE(rig.accept->RegisterServerSocket(sinks[4]));
    EXPECT_EQ(4, rig.accept->RegisteredCount());
    EXPECT_FALSE(rig.accept->RemoveServerSocket(sinks[4]));
    EXPECT_TRUE(rig.accept->RemoveServerSocket(sinks[1]));
    EXPECT_FALSE(rig.accept->IsRegistered(sinks[1]));
    EXPECT_TRUE(rig.accept->RegisterServerSocket(sinks[4]));
    EXPECT_EQ(rig.tcp, rig.accept->GetPortNumber());
    EXPECT_TRUE(rig.accept->IsListening());

    // A second listener on the same number cannot bind.
    CAcceptServer* clash = new CAcceptServer();
    clash->InitResources();
    EXPECT_FALSE(clash->SetServerPort(rig.tcp));
    EXPECT_FALSE(clash->IsListening());
    // A failed bind leaves no number behind, so the server may try again.
    EXPECT_EQ(-1, clash->GetPortNumber());
    EXPECT_FALSE(clash->SetServerPort(rig.tcp));
    EXPECT_EQ(-1, clash->GetPortNumber());
}

TEST(PortLifecycleDeathTest, MisuseIsFatalWithTheCondition)
{
    EXPECT_DEATH(
        {
            CAcceptServer a;
            a.Start();
        },
        "Initd");
    EXPECT_DEATH(
        {
            CAcceptServer* a = new CAcceptServer();
            a->InitResources();
            a->Start();
        },
        "Port != -1");
    EXPECT_DEATH(
        {
            CAcceptServer* a = new CAcceptServer();
            a->InitResources();
            a->SetServerPort(4099);
            a->SetServerPort(4098);
        },
        "Port == -1");
    EXPECT_DEATH(
        {
            CServerSocket s;
            s.Init(4097);
        },
        "Initd");
    EXPECT_DEATH(
        {
            CServerSocket s;
            s.Shutdown();
        },
        "Initd");
}
