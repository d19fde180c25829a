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
    // Port 2500 gets its fixed Zelnor port at the first build, which a
    // loaded machine may reach before the connection: then it is served.
    for (uint16_t port : {2500, 3737, 3738, 3739, 3740}) {
        sc_test::TcpClient c;
        const bool built = sc.Count("STARTUP: ConfigManager.Configure") > 0;
        ASSERT_TRUE(c.ConnectWithin("127.0.0.1", port, 5000)) << port;
        if (port == 2500 && (built || sc.Count("STARTUP: ConfigManager.Configure") > 0)) {
            if (c.Send(".#01\r") && c.WaitFor(".A\r", 3000))
                continue;
        }
        EXPECT_TRUE(c.WaitClosed(3000)) << port;
        EXPECT_EQ("", c.Received()) << port;
    }
    EXPECT_TRUE(sc.Running());
    EXPECT_EQ(0u, sc.Count("Network: Couldn't"));
}
