// TCP client port against a listener the test owns, over loopback.
#include <gtest/gtest.h>

#include <thread>

#include "platform_linux/client_socket.h"
#include "tests/platform_linux/port_test_util.h"
#include "tests/support/harness.h"

using namespace port_test;
using sc_test::Eventually;

namespace {

// Each call gives a new port, counting up from 4300, so a client left over from an earlier test
// cannot reach the listener of a later one.
uint16_t NextTcpPort()
{
    static uint16_t next = 4300;
    return next++;
}

// The object is deliberately not deleted, because its thread goes on using it. Each test ends with
// Shutdown instead. InitResources must come once, before the first Init.
CClientSocket* NewClient()
{
    CClientSocket* c = new CClientSocket();  // its thread runs for the process's life
    c->InitResources();
    return c;
}

// TCP may deliver the bytes in pieces, so this collects in slices of 100 ms until n bytes are
// there or the time is up. On a timeout it returns what it has, so the caller's comparison fails
// with the partial text.
std::string Receive(CClientSocket* p, size_t n, int timeoutMs)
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

TEST(ClientSocket, WithoutAServerItStaysDisconnectedAndReceiveSleeps)
{
    CClientSocket* client = NewClient();
    unsigned char ip[4];
    const uint16_t tcp = NextTcpPort();
    // Init succeeds although nobody listens: it only sets the target, and connecting goes on in
    // the background.
    ASSERT_TRUE(client->Init(Ip(ip, 127, 0, 0, 1), tcp));
    EXPECT_EQ(PORT_TYPE_TCP_CLIENT, client->GetInterfaceType());
    EXPECT_EQ(tcp, client->GetInterfaceId());
    unsigned char addr[4];
    EXPECT_TRUE(client->GetInterfaceAddr(addr));
    EXPECT_EQ(0, memcmp(addr, ip, 4));
    EXPECT_FALSE(client->GetInterfaceAddr(nullptr));

    unsigned char buf[8];
    auto start = Clock::now();
    EXPECT_EQ(0, client->ReceiveTimeout(buf, sizeof buf, 150));
    // Without a connection the call must use up its timeout, or a receive loop would spin. The
    // bound of 140 for a 150 ms wait leaves room for timer rounding.
    EXPECT_GE(MsSince(start), 140);
    EXPECT_FALSE(client->IsConnected());
    EXPECT_FALSE(client->HasNewConnection());
    std::string data = "drop";
    EXPECT_FALSE(client->Send(Bytes(data), 4));
    client->Shutdown();
}

TEST(ClientSocket, ConnectsReportsTheConnectionOnceAndCarriesData)
{
    const uint16_t tcp = NextTcpPort();
    Listener server;
    ASSERT_TRUE(server.Listen(tcp));
    CClientSocket* client = NewClient();
    unsigned char ip[4];
    ASSERT_TRUE(client->Init(Ip(ip, 127, 0, 0, 1), tcp));
    int conn = server.Accept(3000);
    ASSERT_GE(conn, 0);
    // The listener can accept before the client's thread has noted the connection, so the state is
    // polled and not read once.
    ASSERT_TRUE(Eventually([&] { return client->IsConnected(); }, 2000));
    // Reading the flag clears it: the second call must return false although the connection is
    // still up.
    EXPECT_TRUE(client->HasNewConnection());
    EXPECT_FALSE(client->HasNewConnection());

    std::string out = "take";
    EXPECT_TRUE(client->Send(Bytes(out), 4));
    EXPECT_EQ("take", ReadRaw(conn, 4, 2000));
    ASSERT_EQ(3, send(conn, "ack", 3, 0));
    EXPECT_EQ("ack", Receive(client, 3, 2000));

    client->Shutdown();
    EXPECT_TRUE(RawWaitClosed(conn, 2000));
    close(conn);
}

TEST(ClientSocket, ReconnectsWithinAboutTwoSecondsAfterItsServerComesBack)
{
    const uint16_t tcp = NextTcpPort();
    CClientSocket* client = NewClient();
    unsigned char ip[4];
    int conn;
    {
        // The inner block ends the listener's life, so reconnect attempts find no server until
        // `back` is opened.
        Listener server;
        ASSERT_TRUE(server.Listen(tcp));
        ASSERT_TRUE(client->Init(Ip(ip, 127, 0, 0, 1), tcp));
        conn = server.Accept(3000);
        ASSERT_GE(conn, 0);
        ASSERT_TRUE(Eventually([&] { return client->IsConnected(); }, 2000));
        ASSERT_TRUE(client->HasNewConnection());
    }
    // The server goes away: the protocol's next receive sees the end.
    close(conn);
    unsigned char buf[8];
    // The end of the connection is noticed by a receive, which returns 0. Without this call
    // nothing here would make the client look at the socket.
    EXPECT_EQ(0, client->ReceiveTimeout(buf, sizeof buf, 1000));
    ASSERT_TRUE(Eventually([&] { return !client->IsConnected(); }, 1000));
    EXPECT_FALSE(client->HasNewConnection());

    Listener back;
    ASSERT_TRUE(back.Listen(tcp));
    auto start = Clock::now();
    int again = back.Accept(4000);
    ASSERT_GE(again, 0);
    // One retry period of 2000 ms plus 1000 ms for scheduling. Accept waits longer, so a slightly
    // late reconnect is reported with its time and not as a missing connection.
    EXPECT_LE(MsSince(start), 2000 + 1000);
    ASSERT_TRUE(Eventually([&] { return client->IsConnected(); }, 1000));
    EXPECT_TRUE(client->HasNewConnection());
    EXPECT_FALSE(client->HasNewConnection());
    std::string out = "again";
    EXPECT_TRUE(client->Send(Bytes(out), 5));
    EXPECT_EQ("again", ReadRaw(again, 5, 2000));
    client->Shutdown();
    close(again);
}

TEST(ClientSocket, ShutdownClosesTheConnectionAndStopsReconnecting)
{
    const uint16_t tcp = NextTcpPort();
    Listener server;
    ASSERT_TRUE(server.Listen(tcp));
    CClientSocket* client = NewClient();
    unsigned char ip[4];
    ASSERT_TRUE(client->Init(Ip(ip, 127, 0, 0, 1), tcp));
    int conn = server.Accept(3000);
    ASSERT_GE(conn, 0);
    ASSERT_TRUE(Eventually([&] { return client->IsConnected(); }, 2000));

    // Shutdown also drops the target. Compare CloseConnection, which ends only the current
    // connection and lets the client connect again.
    client->Shutdown();
    EXPECT_TRUE(RawWaitClosed(conn, 2000));
    EXPECT_TRUE(Eventually([&] { return !client->IsConnected(); }, 1000));
    // Longer than one retry period: no new attempt.
    EXPECT_EQ(-1, server.Accept(2300));
    close(conn);

    // The next configuration connects again.
    ASSERT_TRUE(client->Init(Ip(ip, 127, 0, 0, 1), tcp));
    // A new Init is enough after Shutdown; InitResources must not be repeated.
    int next = server.Accept(3000);
    EXPECT_GE(next, 0);
    client->Shutdown();
    close(next);
}

TEST(ClientSocket, CloseConnectionReconnectsWhileConfigured)
{
    const uint16_t tcp = NextTcpPort();
    Listener server;
    ASSERT_TRUE(server.Listen(tcp));
    CClientSocket* client = NewClient();
    unsigned char ip[4];
    ASSERT_TRUE(client->Init(Ip(ip, 127, 0, 0, 1), tcp));
    int conn = server.Accept(3000);
    ASSERT_GE(conn, 0);
    ASSERT_TRUE(Eventually([&] { return client->IsConnected(); }, 2000));
    // Uses up the flag of the first connection, so that the true value awaited below can only come
    // from the second.
    client->HasNewConnection();

    client->CloseConnection();
    EXPECT_TRUE(RawWaitClosed(conn, 2000));
    int again = server.Accept(4000);
    EXPECT_GE(again, 0);
    EXPECT_TRUE(Eventually([&] { return client->HasNewConnection(); }, 2000));
    client->Shutdown();
    close(conn);
    close(again);
}

// A server that stops reading held the client's sender without limit.
TEST(ClientSocket, SendToAServerThatStopsReadingFailsWithinTheBound)
{
    // Shortens the limit on a blocked send to 400 ms, to keep the test quick.
    ScopedSendBound bound(400);
    const uint16_t tcp = NextTcpPort();
    Listener server;
    ASSERT_TRUE(server.Listen(tcp));
    CClientSocket* client = NewClient();
    unsigned char ip[4];
    ASSERT_TRUE(client->Init(Ip(ip, 127, 0, 0, 1), tcp));
    int conn = server.Accept(3000);
    ASSERT_GE(conn, 0);
    ASSERT_TRUE(Eventually([&] { return client->IsConnected(); }, 2000));

    // Up to 200 chunks of 256 KiB make 50 MiB, meant to be far more than the socket buffers take.
    // The server never reads, so the buffers fill and a send has to give up.
    std::string chunk(256 * 1024, 'c');
    bool ok = true;
    long longest = 0;
    for (int i = 0; i < 200 && ok; ++i) {
        auto start = Clock::now();
        ok = client->Send(Bytes(chunk), static_cast<int>(chunk.size()));
        longest = std::max(longest, MsSince(start));
    }
    EXPECT_FALSE(ok);
    // The longest single send is measured, not the sum: the 400 ms bound plus 600 ms for
    // scheduling.
    EXPECT_LE(longest, 400 + 600);
    // The broken connection goes; still configured, the port comes back on
    // its own with a fresh one.
    int again = server.Accept(4000);
    EXPECT_GE(again, 0);
    EXPECT_TRUE(RawWaitClosed(conn, 5000));
    close(conn);
    client->Shutdown();
    close(again);
}

// Breaks the required order on purpose by calling Init without InitResources.
void InitBeforeResources()
{
    CClientSocket c;
    unsigned char ip[4] = {127, 0, 0, 1};
    c.Init(ip, 1);
}

TEST(ClientSocketDeathTest, LifecycleMisuseIsFatal)
{
    // The statement runs in a child process, so the abort does not end the test run. The second
    // argument is searched for in the child's error output.
    EXPECT_DEATH(InitBeforeResources(), "Initd");
    EXPECT_DEATH(
        {
            CClientSocket* c = new CClientSocket();
            c->InitResources();
            c->InitResources();
        },
        "!Initd");
}

namespace {

// Connections of this namespace in SYN_SENT towards `port` (from /proc).
int SynSentTo(uint16_t port)
{
    // Ports are written there in hexadecimal, so 4300 is looked for as ":10CC". State 02 is
    // SYN_SENT. The heading line does not match the format and is skipped. If the file cannot be
    // opened the result is -1, which a caller waiting for more than 0 takes as not yet.
    FILE* f = fopen("/proc/net/tcp", "r");
    if (f == nullptr)
        return -1;
    char line[512];
    int count = 0;
    char want[8];
    snprintf(want, sizeof want, ":%04X", port);
    while (fgets(line, sizeof line, f) != nullptr) {
        char local[64], remote[64], state[8];
        if (sscanf(line, " %*d: %63s %63s %7s", local, remote, state) == 3 && strcmp(state, "02") == 0 &&
            strstr(remote, want) != nullptr)
            ++count;
    }
    fclose(f);
    return count;
}

}  // namespace

TEST(ClientSocket, ALateConnectionToAnOldTargetIsDropped)
{
    const uint16_t oldPort = NextTcpPort();
    const uint16_t newPort = NextTcpPort();
    // The old target's queue is full, so a connect to it hangs in SYN_SENT.
    int full = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(oldPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, bind(full, reinterpret_cast<sockaddr*>(&a), sizeof a));
    // With a backlog of 0 Linux still queues one finished connection. The filler takes that place
    // and is not accepted yet, so the client's connect cannot complete.
    ASSERT_EQ(0, listen(full, 0));
    sc_test::TcpClient filler;
    ASSERT_TRUE(filler.Connect("127.0.0.1", oldPort, 1000));

    CClientSocket* client = NewClient();
    unsigned char ip[4];
    ASSERT_TRUE(client->Init(Ip(ip, 127, 0, 0, 1), oldPort));
    // Waits until the connect is really under way. Changing the target earlier would not test an
    // attempt that is already in flight.
    ASSERT_TRUE(Eventually([&] { return SynSentTo(oldPort) > 0; }, 3000));

    Listener fresh;
    ASSERT_TRUE(fresh.Listen(newPort));
    client->Shutdown();
    ASSERT_TRUE(client->Init(Ip(ip, 127, 0, 0, 1), newPort));

    // Room again on the old target: the hanging attempt completes late.
    int first = accept4(full, nullptr, nullptr, SOCK_CLOEXEC);
    // Accepting the filler frees the one place in the queue.
    ASSERT_GE(first, 0);
    pollfd p{full, POLLIN, 0};
    // The kernel repeats the SYN at growing intervals, so the hanging attempt may need several
    // seconds to get through, hence the 8 seconds.
    ASSERT_EQ(1, poll(&p, 1, 8000));
    int late = accept4(full, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(late, 0);
    // The old attempt did succeed, but its target is no longer the configured one, so the client
    // must close it and not report itself connected through it.
    EXPECT_TRUE(RawWaitClosed(late, 3000));

    int conn = fresh.Accept(5000);
    ASSERT_GE(conn, 0);
    ASSERT_TRUE(Eventually([&] { return client->IsConnected(); }, 2000));
    EXPECT_EQ(newPort, client->GetInterfaceId());
    std::string out = "new";
    EXPECT_TRUE(client->Send(Bytes(out), 3));
    EXPECT_EQ("new", ReadRaw(conn, 3, 2000));
    client->Shutdown();
    close(conn);
    close(late);
    close(first);
    close(full);
}
