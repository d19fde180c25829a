// The session guard in front of the telnet port: no byte of a new
// connection reaches the previous visitor's dialogue.
#include <gtest/gtest.h>

#include "menus/session_port.h"
#include "tests/support/memory_port.h"

namespace {

TEST(SessionGuard, PassesBytesAndReportsEachNewConnectionOnce)
{
    sc_test::MemoryPort port;
    CSessionGuardPort guard(&port);
    unsigned char b = 0;
    port.Feed("ab");
    ASSERT_EQ(1, guard.ReceiveTimeout(&b, 1, 0));
    EXPECT_EQ('a', b);
    EXPECT_FALSE(guard.TakeNewSession());

    // A new connection: reads give nothing until the change is taken.
    port.Connect();
    EXPECT_EQ(0, guard.ReceiveTimeout(&b, 1, 0));
    EXPECT_EQ(0, guard.ReceiveTimeout(&b, 1, 0));
    EXPECT_EQ(1u, port.Unread());
    EXPECT_TRUE(guard.TakeNewSession());
    EXPECT_FALSE(guard.TakeNewSession());
    ASSERT_EQ(1, guard.ReceiveTimeout(&b, 1, 0));
    EXPECT_EQ('b', b);

    // Seen before any read, by the main task's own look.
    port.Connect();
    EXPECT_TRUE(guard.TakeNewSession());
    EXPECT_FALSE(guard.HasNewConnection());

    unsigned char text[] = "hi";
    EXPECT_TRUE(guard.Send(text, 2));
    EXPECT_EQ("hi", port.Sent());
    guard.CloseConnection();
    EXPECT_EQ(1, port.CloseRequests());
    EXPECT_EQ(PORT_TYPE_TCP_SERVER, guard.GetInterfaceType());
}

// A connection adopted while a read is under way: the byte read may be the
// newcomer's, so it is dropped.
class AdoptDuringRead : public sc_test::MemoryPort {
public:
    int ReceiveTimeout(unsigned char* p, int n, int t) override
    {
        int r = sc_test::MemoryPort::ReceiveTimeout(p, n, t);
        if (adoptNext) {
            adoptNext = false;
            Connect();
        }
        return r;
    }
    bool adoptNext = false;
};

TEST(SessionGuard, ByteReadAcrossAnAdoptionIsDropped)
{
    AdoptDuringRead port;
    CSessionGuardPort guard(&port);
    port.Feed("xy");
    port.adoptNext = true;
    unsigned char b = 'q';
    EXPECT_EQ(0, guard.ReceiveTimeout(&b, 1, 0));
    EXPECT_EQ(0, b);
    EXPECT_EQ(0, guard.ReceiveTimeout(&b, 1, 0));
    EXPECT_TRUE(guard.TakeNewSession());
    ASSERT_EQ(1, guard.ReceiveTimeout(&b, 1, 0));
    EXPECT_EQ('y', b);
}

TEST(SessionGuard, WithoutAPortNothingHappens)
{
    CSessionGuardPort guard;
    unsigned char b = 0;
    EXPECT_EQ(0, guard.ReceiveTimeout(&b, 1, 0));
    EXPECT_FALSE(guard.TakeNewSession());
    EXPECT_FALSE(guard.Send(&b, 1));
    EXPECT_FALSE(guard.IsConnected());
    guard.CloseConnection();
    guard.ResetReceive();
}

}  // namespace
