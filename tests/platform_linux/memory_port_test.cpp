// The in-memory stream port that protocol tests use as their peer.
#include "tests/support/memory_port.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/platform_linux/port_test_util.h"

using namespace port_test;
using sc_test::MemoryPort;

TEST(MemoryPort, CarriesBytesBothWaysAndReportsConnections)
{
    MemoryPort port(PORT_TYPE_TCP_SERVER, 2500);
    EXPECT_EQ(PORT_TYPE_TCP_SERVER, port.GetInterfaceType());
    EXPECT_EQ(2500, port.GetInterfaceId());
    EXPECT_FALSE(port.HasNewConnection());
    port.Connect();
    // The query uses up the report: true once after Connect, then false until another connection.
    EXPECT_TRUE(port.HasNewConnection());
    EXPECT_FALSE(port.HasNewConnection());

    port.Feed("abcdef");
    unsigned char buf[4];
    EXPECT_EQ(4, port.ReceiveTimeout(buf, 4, 0));
    EXPECT_EQ(0, memcmp(buf, "abcd", 4));
    // Of six bytes fed, four went to the first call; this one returns the remaining two without
    // filling the buffer.
    EXPECT_EQ(2, port.ReceiveTimeout(buf, 4, 0));
    EXPECT_TRUE(port.WaitDrained(0));

    std::string out = ".U";
    EXPECT_TRUE(port.Send(Bytes(out), 2));
    // TakeSent also empties the record, which is why Sent finds nothing afterwards.
    EXPECT_EQ(".U", port.TakeSent());
    EXPECT_EQ("", port.Sent());

    port.SetFailSends(true);
    EXPECT_FALSE(port.Send(Bytes(out), 2));
    port.SetFailSends(false);
    port.Disconnect();
    EXPECT_FALSE(port.Send(Bytes(out), 2));
    // Bytes fed after Disconnect are not delivered.
    port.Feed("x");
    EXPECT_EQ(0, port.ReceiveTimeout(buf, 4, 10));
}

TEST(MemoryPort, ReceiveWaitsForFedBytesWithABound)
{
    MemoryPort port;
    unsigned char buf[8];
    auto start = Clock::now();
    EXPECT_EQ(0, port.ReceiveTimeout(buf, sizeof buf, 60));
    EXPECT_GE(MsSince(start), 55);

    // The timed-out receive above was call 1, so a count of 2 means the receive below has begun.
    std::thread feeder([&] {
        // Feeds once the receiver is waiting.
        while (port.ReceiveCalls() < 2)
            std::this_thread::yield();
        port.Feed("late");
    });
    EXPECT_EQ(4, port.ReceiveTimeout(buf, sizeof buf, 5000));
    feeder.join();

    std::thread sender([&] {
        std::string s = "reply";
        port.Send(Bytes(s), 5);
    });
    // Works whether the sender runs before or after the wait starts; 5000 ms is only the upper
    // bound.
    EXPECT_TRUE(port.WaitSent("reply", 5000));
    sender.join();
}
