// switchctl as a program: its port manager's accept servers listen on the
// fixed TCP numbers from start-up on.
#include <gtest/gtest.h>

#include "tests/support/harness.h"

TEST(SwitchctlPorts, AcceptServersListenOnTheFixedNumbersAndCloseUnservedConnections)
{
    sc_test::CardRoot root;
    sc_test::Child sc;
    ASSERT_TRUE(sc.Start(sc_test::BinPath("switchctl"), {"--root", root.Path()}));
    ASSERT_TRUE(sc.WaitFor("STARTUP: Configuration Manager Init", 10000)) << sc.Output();
    // No configured port is served by the start-up configuration: each
    // connection is taken and closed at once, without a byte.
    for (uint16_t port : {2500, 3737, 3738, 3739, 3740}) {
        sc_test::TcpClient c;
        ASSERT_TRUE(c.ConnectWithin("127.0.0.1", port, 5000)) << port;
        EXPECT_TRUE(c.WaitClosed(3000)) << port;
        EXPECT_EQ("", c.Received()) << port;
    }
    EXPECT_TRUE(sc.Running());
    EXPECT_EQ(0u, sc.Count("Network: Couldn't"));
}
