// UDP port over loopback: the reader thread's announcements and the
// datagrams both ways.
#include <gtest/gtest.h>
#include <semaphore.h>

#include "platform_linux/udp_socket.h"
#include "tests/platform_linux/port_test_util.h"
#include "tests/support/harness.h"

using namespace port_test;

namespace {

// Each call returns a number two above the last, starting at 4502, so a test can use the result
// and the one after it as its own pair: 4502 and 4503, then 4504 and 4505. The death tests' fixed
// 4490 to 4495 lie below this range.
uint16_t NextUdpPort()
{
    static uint16_t next = 4500;
    next = static_cast<uint16_t>(next + 2);
    return next;
}

// InitResources runs here, once per object; Init and Shutdown are left to the test, which may
// repeat them.
CUdpSocket* NewUdp()
{
    CUdpSocket* u = new CUdpSocket();  // a reader thread may outlive the test
    u->InitResources();
    return u;
}

// Reads the count without taking a post, so a check does not disturb what it measures. If
// sem_getvalue fails, v stays -1, which matches no expected count.
int SemValue(PlatformSemaphoreHandle h)
{
    int v = -1;
    sem_getvalue(h, &v);
    return v;
}

}  // namespace

TEST(UdpSocket, DatagramsBothWays)
{
    const uint16_t rx = NextUdpPort();
    const uint16_t tx = static_cast<uint16_t>(rx + 1);
    sc_test::UdpSocket peer;
    // SendPacket takes an address but no port: replies go to the second number given to Init, so
    // the peer has to be bound to tx.
    ASSERT_TRUE(peer.Bind("127.0.0.1", tx));
    CUdpSocket* udp = NewUdp();
    ASSERT_TRUE(udp->Init(rx, tx));
    EXPECT_EQ(PORT_TYPE_UDP, udp->GetInterfaceType());
    EXPECT_EQ(rx, udp->GetInterfaceId());
    EXPECT_EQ(udp, udp->getDatagram());
    EXPECT_EQ(nullptr, udp->getStream());

    ASSERT_TRUE(peer.SendTo("127.0.0.1", rx, "ping"));
    ASSERT_TRUE(CPlatformServices::SemaphorePend(udp->GetEventHandle(), 2000));
    unsigned char buf[64];
    unsigned char from[4] = {0, 0, 0, 0};
    ASSERT_EQ(4, udp->ReceivePacket(buf, sizeof buf, from));
    EXPECT_EQ(0, memcmp(buf, "ping", 4));
    unsigned char lo[4];
    // Ip fills lo and returns it, so lo is also the destination of the reply below.
    EXPECT_EQ(0, memcmp(from, Ip(lo, 127, 0, 0, 1), 4));

    std::string pong = "pong";
    EXPECT_TRUE(udp->SendPacket(lo, Bytes(pong), 4));
    std::string got;
    uint16_t fromPort = 0;
    ASSERT_TRUE(peer.Receive(&got, 2000, &fromPort));
    EXPECT_EQ("pong", got);
    // The reply leaves from the port the object receives on, not from one picked by the system.
    EXPECT_EQ(rx, fromPort);
    udp->Shutdown();
}

TEST(UdpSocket, SendPacketRefusesBadArguments)
{
    CUdpSocket* udp = NewUdp();
    unsigned char lo[4];
    std::string data = "x";
    // No socket yet.
    EXPECT_FALSE(udp->SendPacket(Ip(lo, 127, 0, 0, 1), Bytes(data), 1));
    const uint16_t rx = NextUdpPort();
    ASSERT_TRUE(udp->Init(rx, rx + 1));
    // Each row spoils one argument of a call that otherwise works; lo was filled by the Ip call
    // above.
    struct Case {
        const char* name;
        unsigned char* ip;
        unsigned char* data;
        int length;
    } cases[] = {
        {"null address", nullptr, Bytes(data), 1},
        {"null data", lo, nullptr, 1},
        {"zero length", lo, Bytes(data), 0},
        {"negative length", lo, Bytes(data), -3},
    };
    for (const Case& c : cases)
        EXPECT_FALSE(udp->SendPacket(c.ip, c.data, c.length)) << c.name;
    // The same address and data with a good length go out, so the refusals came from the spoiled
    // argument. Nobody is bound to rx + 1, which a UDP send does not need.
    EXPECT_TRUE(udp->SendPacket(lo, Bytes(data), 1));
    udp->Shutdown();
}

TEST(UdpSocket, BackToBackDatagramsAreAnnouncedOneAtATime)
{
    const uint16_t rx = NextUdpPort();
    sc_test::UdpSocket peer;
    // This peer only sends, so port 0 lets the system pick its number.
    ASSERT_TRUE(peer.Bind("127.0.0.1", 0));
    CUdpSocket* udp = NewUdp();
    ASSERT_TRUE(udp->Init(rx, rx + 1));
    ASSERT_TRUE(peer.SendTo("127.0.0.1", rx, "first"));
    ASSERT_TRUE(peer.SendTo("127.0.0.1", rx, "second"));

    ASSERT_TRUE(CPlatformServices::SemaphorePend(udp->GetEventHandle(), 2000));
    // Not again until the first has been read.
    EXPECT_FALSE(CPlatformServices::SemaphorePend(udp->GetEventHandle(), 300));
    unsigned char buf[64];
    unsigned char from[4];
    ASSERT_EQ(5, udp->ReceivePacket(buf, sizeof buf, from));
    EXPECT_EQ(0, memcmp(buf, "first", 5));
    // Reading the first datagram is what lets the second be announced.
    ASSERT_TRUE(CPlatformServices::SemaphorePend(udp->GetEventHandle(), 2000));
    ASSERT_EQ(6, udp->ReceivePacket(buf, sizeof buf, from));
    EXPECT_EQ(0, memcmp(buf, "second", 6));
    udp->Shutdown();
}

TEST(UdpSocket, ADatagramLongerThanTheBufferIsCut)
{
    const uint16_t rx = NextUdpPort();
    sc_test::UdpSocket peer;
    ASSERT_TRUE(peer.Bind("127.0.0.1", 0));
    CUdpSocket* udp = NewUdp();
    ASSERT_TRUE(udp->Init(rx, rx + 1));
    ASSERT_TRUE(peer.SendTo("127.0.0.1", rx, std::string(100, 'd')));
    ASSERT_TRUE(CPlatformServices::SemaphorePend(udp->GetEventHandle(), 2000));
    // One byte more than the 10 offered to ReceivePacket: buf[10] is a guard that must stay 0 when
    // 100 bytes arrive.
    unsigned char buf[11] = {0};
    unsigned char from[4];
    EXPECT_EQ(10, udp->ReceivePacket(buf, 10, from));
    EXPECT_EQ(0, buf[10]);
    udp->Shutdown();
}

TEST(UdpSocket, ShutdownIsQuickLeavesNoPostsAndTheNumberCanBeBoundAgain)
{
    const uint16_t rx = NextUdpPort();
    CUdpSocket* udp = NewUdp();
    for (int cycle = 0; cycle < 3; ++cycle) {
        ASSERT_TRUE(udp->Init(rx, rx + 1)) << cycle;
        if (cycle == 1) {
            // An announced datagram that nobody reads.
            sc_test::UdpSocket peer;
            ASSERT_TRUE(peer.Bind("127.0.0.1", 0));
            ASSERT_TRUE(peer.SendTo("127.0.0.1", rx, "left"));
            // Looks at the count instead of pending, so the post is still there for Shutdown to
            // clear.
            ASSERT_TRUE(sc_test::Eventually([&] { return SemValue(udp->GetEventHandle()) == 1; }, 2000));
        }
        auto start = Clock::now();
        udp->Shutdown();
        EXPECT_LE(MsSince(start), 1000);
        // A post left over would wake the next cycle's reader with no datagram behind it.
        EXPECT_EQ(0, SemValue(udp->GetEventHandle()));
    }
}

// A failed bind left its socket open, so the next Init died on
// "m_socket == -1".
TEST(UdpSocket, BindFailureClosesTheSocketSoTheNextInitWorks)
{
    const uint16_t rx = NextUdpPort();
    CUdpSocket* udp = NewUdp();
    {
        sc_test::UdpSocket holder;
        ASSERT_TRUE(holder.Bind("0.0.0.0", rx));
        EXPECT_FALSE(udp->Init(rx, rx + 1));
        std::string data = "x";
        unsigned char lo[4];
        EXPECT_FALSE(udp->SendPacket(Ip(lo, 127, 0, 0, 1), Bytes(data), 1));
        // Shutdown is allowed after a failed Init, and the next Init then fails normally on the
        // held port instead of dying.
        udp->Shutdown();
        EXPECT_FALSE(udp->Init(rx, rx + 1));
    }
    // The holder went out of scope with the block, so the same object can now bind the number.
    EXPECT_TRUE(udp->Init(rx, rx + 1));
    udp->Shutdown();
}

TEST(UdpSocketDeathTest, LifecycleMisuseIsFatal)
{
    // EXPECT_DEATH runs the block in a child process and matches the text against its stderr. Here
    // Init is called without InitResources.
    EXPECT_DEATH(
        {
            CUdpSocket u;
            u.Init(4490, 4491);
        },
        "m_bInitd");
    // A second Init needs a Shutdown first, even with other port numbers.
    EXPECT_DEATH(
        {
            CUdpSocket* u = new CUdpSocket();
            u->InitResources();
            u->Init(4492, 4493);
            u->Init(4494, 4495);
        },
        "m_socket == -1");
}
