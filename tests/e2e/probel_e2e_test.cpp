// switchctl with two SW-P-02 ports from its system file, in bridge mode: a
// controller (the test) on TCP server port 3737, and a router (also the
// test) that the card reaches as a TCP client and drives through the map of
// router device 0x10. A take from the controller goes to the router through
// the map, the router's report becomes the route, and the controller is told
// with a connected message; interrogates are answered with tallies.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "tests/common/protocols/probel/probel_probe.h"
#include "tests/support/harness.h"

namespace {

using probel_test::Hex;

const int kWaitMs = 10000;
const int kQuietMs = 300;
const uint16_t kRouterPort = 4100;

std::string Frame(int type, unsigned dest, unsigned src)
{
    unsigned char buf[CProbel2Protocol::kMaxFrame] = {};
    const int n = CProbel2Protocol::BuildFrame(type, dest, src, buf);
    return std::string(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
}

// A listening socket on loopback that hands out its first connection.
using Listener = sc_test::TcpListener;

// The router's end of the card's client connection.
class RouterPeer {
public:
    explicit RouterPeer(int fd) : m_fd(fd) {}
    ~RouterPeer()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    bool Send(const std::string& s) { return write(m_fd, s.data(), s.size()) == static_cast<ssize_t>(s.size()); }
    // Reads until text has arrived after the cursor.
    bool WaitFor(const std::string& text, int timeoutMs)
    {
        const bool ok = sc_test::Eventually(
            [&] {
                pollfd p{m_fd, POLLIN, 0};
                while (poll(&p, 1, 5) == 1) {
                    char buf[256];
                    ssize_t n = read(m_fd, buf, sizeof buf);
                    if (n <= 0)
                        break;
                    m_received.append(buf, static_cast<size_t>(n));
                }
                return m_received.find(text, m_cursor) != std::string::npos;
            },
            timeoutMs);
        if (ok)
            m_cursor = m_received.find(text, m_cursor) + text.size();
        return ok;
    }
    std::string Rest() const { return m_received.substr(m_cursor); }
    const std::string& Received() const { return m_received; }

private:
    int m_fd;
    std::string m_received;
    size_t m_cursor = 0;
};

const char* kSystemFile =
    "object ConfigSettings() { systemMode = bridge }\n"
    "object KnownPorts() {\n"
    "  obj Port(1) { Interface = TCP Protocol = PROBEL2 TcpPort = 3737 ValidLevels = V }\n"
    "  obj Port(2) { Interface = TCP Protocol = PROBEL2 TcpPort = 4100 ClientIp = \"127.0.0.1\"\n"
    "                ControllingProtocol = 1 ControllingLevels = V ValidLevels = V RefreshOnConnection = 1 }\n"
    "}\n"
    "object KnownDevices() {\n"
    "  obj Device(1) { deviceType = Router deviceVebus = 16 deviceProtocol = PROBEL2 }\n"
    "}\n";

// Destination 6 is router output 41 and sources 4 and 8 are inputs 21 and
// 31, all on the first level (0-based: 5 -> 40, 3 -> 20, 7 -> 30).
const char* kRouterFile =
    "object KnownDestOutputs() {\n"
    "  obj Dst(6) { obj LevelOutput(1) { OutputNumber = 41 } }\n"
    "}\n"
    "object KnownSourceInputs() {\n"
    "  obj Src(4) { obj LevelInput(1) { InputNumber = 21 } }\n"
    "  obj Src(8) { obj LevelInput(1) { InputNumber = 31 } }\n"
    "}\n";

TEST(Probel2Switchctl, ControllerAndRouterPortsInBridgeMode)
{
    sc_test::CardRoot root;
    const std::string live = "mnt/flash/home/kivet3g/config.d/live/";
    root.WriteFile(live + "system00.kesl", kSystemFile);
    root.WriteFile(live + "router10.kesl", kRouterFile);
    Listener router;
    ASSERT_TRUE(router.Listen(kRouterPort));

    sc_test::Child sc;
    ASSERT_TRUE(sc.Start(sc_test::BinPath("switchctl"), {"--root", root.Path()}));
    ASSERT_TRUE(sc.WaitFor("Device - Router Device 10 attached to Probel SW-P-02 Protocol", kWaitMs)) << sc.Output();
    EXPECT_EQ(2u, sc.Count("Protocol - Probel2 on ")) << sc.Output();
    // The controlled port does not take the router.
    EXPECT_EQ(1u, sc.Count("attached to Probel SW-P-02 Protocol")) << sc.Output();

    // The card connects to the router and, on the new connection, refreshes
    // every destination the map knows: only destination 6 (output 40).
    const int fd = router.Accept(kWaitMs);
    ASSERT_GE(fd, 0) << sc.Output();
    RouterPeer rtr(fd);
    ASSERT_TRUE(rtr.WaitFor(Frame(PROBEL_SWP02_GET_XPT, 40, 0), kWaitMs)) << Hex(rtr.Received());
    EXPECT_EQ(Hex(probel_test::Bytes({0xFF, 0x01, 0x00, 0x28, 0x57})), Hex(rtr.Received()));

    // The router's tally is the route, which a controller then interrogates
    // (retried: the accept server hands the connection over on its own time).
    ASSERT_TRUE(rtr.Send(Frame(PROBEL_SWP02_GET_REPLY, 40, 20)));
    sc_test::TcpClient ctl;
    ASSERT_TRUE(ctl.ConnectWithin("127.0.0.1", 3737, kWaitMs));
    ASSERT_TRUE(sc_test::Eventually(
        [&] {
            return ctl.Send(Frame(PROBEL_SWP02_GET_XPT, 5, 0)) &&
                   ctl.WaitFor(Frame(PROBEL_SWP02_GET_REPLY, 5, 3), 200);
        },
        kWaitMs))
        << Hex(ctl.Received()) << sc.Output();

    // The controller takes source 8 to destination 6 (it may still hear
    // tallies of retried interrogates first): the router is sent a
    // connect of input 30 to output 40, and nothing is routed until it
    // reports the crosspoint made.
    ASSERT_TRUE(ctl.Send(probel_test::Bytes({0xFF, 0x02, 0x00, 0x05, 0x07, 0x72})));
    ASSERT_TRUE(rtr.WaitFor(Frame(PROBEL_SWP02_SET_XPT, 40, 30), kWaitMs)) << Hex(rtr.Received());
    ctl.QuietFor(kQuietMs);  // a window for a premature connected message
    EXPECT_EQ(std::string::npos, ctl.Received().find(Frame(PROBEL_SWP02_SET_REPLY, 5, 7))) << Hex(ctl.Received());
    ASSERT_TRUE(rtr.Send(Frame(PROBEL_SWP02_SET_REPLY, 40, 30)));
    ASSERT_TRUE(ctl.WaitFor(Frame(PROBEL_SWP02_SET_REPLY, 5, 7), kWaitMs)) << Hex(ctl.Received());
    ASSERT_TRUE(ctl.Send(Frame(PROBEL_SWP02_GET_XPT, 5, 0)));
    ASSERT_TRUE(ctl.WaitFor(Frame(PROBEL_SWP02_GET_REPLY, 5, 7), kWaitMs)) << Hex(ctl.Received());

    // Garbage and a bad checksum from the controller change nothing; the
    // card keeps serving.
    ASSERT_TRUE(ctl.Send(probel_test::Bytes({0x00, 0x13, 0xFF, 0x02, 0x00, 0x05, 0x03, 0x00, 0xFF, 0xFF, 0x09})));
    ASSERT_TRUE(ctl.Send(Frame(PROBEL_SWP02_GET_XPT, 5, 0)));
    ASSERT_TRUE(ctl.WaitFor(Frame(PROBEL_SWP02_GET_REPLY, 5, 7), kWaitMs)) << Hex(ctl.Received());
    EXPECT_TRUE(rtr.Rest().empty()) << Hex(rtr.Rest());
    EXPECT_TRUE(sc.Running());
    if (HasFailure())
        ADD_FAILURE() << sc.Output();
}

// Controller mode: two controllers on server ports 3737 and 3738. A take on
// one is applied at once, confirmed to it and shown to the other; both
// interrogate it; a take the port may not make is refused.
TEST(Probel2Switchctl, TwoControllersInControllerMode)
{
    sc_test::CardRoot root;
    root.WriteFile("mnt/flash/home/kivet3g/config.d/live/system00.kesl",
                   "object ConfigSettings() { systemMode = sc }\n"
                   "object KnownPorts() {\n"
                   "  obj Port(1) { Interface = TCP Protocol = PROBEL2 TcpPort = 3737 ValidLevels = VA }\n"
                   "  obj Port(2) { Interface = TCP Protocol = PROBEL2 TcpPort = 3738 ValidDestEnd = 10 }\n"
                   "}\n");
    sc_test::Child sc;
    ASSERT_TRUE(sc.Start(sc_test::BinPath("switchctl"), {"--root", root.Path()}));
    ASSERT_TRUE(sc.WaitFor("Protocol Manager - Start requested", kWaitMs)) << sc.Output();
    EXPECT_EQ(2u, sc.Count("Protocol - Probel2 on ")) << sc.Output();

    // Both connections in service: an interrogate of an unrouted destination
    // is not answered, so a take of one's own shows the link works.
    sc_test::TcpClient a, b;
    ASSERT_TRUE(a.ConnectWithin("127.0.0.1", 3737, kWaitMs));
    ASSERT_TRUE(b.ConnectWithin("127.0.0.1", 3738, kWaitMs));
    ASSERT_TRUE(sc_test::Eventually(
        [&] { return b.Send(Frame(PROBEL_SWP02_SET_XPT, 9, 1)) && b.WaitFor(Frame(PROBEL_SWP02_SET_REPLY, 9, 1), 200); },
        kWaitMs))
        << Hex(b.Received()) << sc.Output();
    ASSERT_TRUE(sc_test::Eventually(
        [&] { return a.Send(Frame(PROBEL_SWP02_GET_XPT, 9, 0)) && a.WaitFor(Frame(PROBEL_SWP02_GET_REPLY, 9, 1), 200); },
        kWaitMs))
        << Hex(a.Received()) << sc.Output();

    // A takes source 4 to destination 6 (the edge-case frame of source 3 to
    // destination 5, 0-based): confirmed to A, shown to B.
    ASSERT_TRUE(a.Send(probel_test::Bytes({0xFF, 0x02, 0x00, 0x05, 0x03, 0x76})));
    ASSERT_TRUE(a.WaitFor(probel_test::Bytes({0xFF, 0x04, 0x00, 0x05, 0x03, 0x74}), kWaitMs)) << Hex(a.Received());
    ASSERT_TRUE(b.WaitFor(Frame(PROBEL_SWP02_SET_REPLY, 5, 3), kWaitMs)) << Hex(b.Received());
    ASSERT_TRUE(b.Send(Frame(PROBEL_SWP02_GET_XPT, 5, 0)));
    ASSERT_TRUE(b.WaitFor(Frame(PROBEL_SWP02_GET_REPLY, 5, 3), kWaitMs)) << Hex(b.Received());

    // B may address destinations 1 to 10 only: its take of destination 40 is
    // refused, and A hears nothing of it.
    ASSERT_TRUE(b.Send(Frame(PROBEL_SWP02_SET_XPT, 39, 2)));
    ASSERT_TRUE(b.Send(Frame(PROBEL_SWP02_GET_XPT, 5, 0)));
    ASSERT_TRUE(b.WaitFor(Frame(PROBEL_SWP02_GET_REPLY, 5, 3), kWaitMs)) << Hex(b.Received());
    EXPECT_TRUE(a.QuietFor(kQuietMs)) << Hex(a.Received());
    ASSERT_TRUE(a.Send(Frame(PROBEL_SWP02_GET_XPT, 39, 0)));
    EXPECT_TRUE(a.QuietFor(kQuietMs)) << Hex(a.Received());
    EXPECT_TRUE(sc.Running());
    if (HasFailure())
        ADD_FAILURE() << sc.Output();
}

// A change made on the Zelnor port 2500 reaches a SW-P-02 controller as a
// connected message, renumbered to its 0-based wire numbers.
TEST(Probel2Switchctl, ZelnorTakesOn2500ReachTheControllerAsConnectedMessages)
{
    sc_test::CardRoot root;
    root.WriteFile("mnt/flash/home/kivet3g/config.d/live/system00.kesl",
                   "object ConfigSettings() { systemMode = sc }\n"
                   "object KnownPorts() {\n"
                   "  obj Port(1) { Interface = TCP Protocol = PROBEL2 TcpPort = 3737 }\n"
                   "}\n");
    sc_test::Child sc;
    ASSERT_TRUE(sc.Start(sc_test::BinPath("switchctl"), {"--root", root.Path()}));
    ASSERT_TRUE(sc.WaitFor("Protocol Manager - Start requested", kWaitMs)) << sc.Output();

    sc_test::TcpClient probel, zelnor;
    ASSERT_TRUE(probel.ConnectWithin("127.0.0.1", 3737, kWaitMs, "127.0.0.2"));
    ASSERT_TRUE(zelnor.ConnectWithin("127.0.0.1", 2500, kWaitMs, "127.0.0.3"));
    // The Probel connection is in service once its own take is confirmed.
    ASSERT_TRUE(sc_test::Eventually(
        [&] {
            return probel.Send(Frame(PROBEL_SWP02_SET_XPT, 1, 1)) &&
                   probel.WaitFor(Frame(PROBEL_SWP02_SET_REPLY, 1, 1), 200);
        },
        kWaitMs))
        << Hex(probel.Received());

    ASSERT_TRUE(zelnor.Send(".SV010,004\r"));
    ASSERT_TRUE(zelnor.WaitFor(".UV010,004\r", kWaitMs)) << zelnor.Received();
    EXPECT_TRUE(probel.WaitFor(Frame(PROBEL_SWP02_SET_REPLY, 9, 3), kWaitMs)) << Hex(probel.Received());

    ASSERT_TRUE(zelnor.Send(".SV064,064\r"));
    ASSERT_TRUE(zelnor.WaitFor(".UV064,064\r", kWaitMs)) << zelnor.Received();
    EXPECT_TRUE(probel.WaitFor(Frame(PROBEL_SWP02_SET_REPLY, 63, 63), kWaitMs)) << Hex(probel.Received());
    if (HasFailure())
        ADD_FAILURE() << sc.Output();
}

}  // namespace
