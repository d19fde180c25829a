// switchctl against input a hostile or careless outsider gives it: files in
// its live folder and bytes on its TCP ports. Each case starts its own card.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/support/deep_nesting.h"
#include "tests/support/harness.h"

namespace {

const int kWaitMs = 10000;  // bound for what must happen
const int kQuietMs = 500;   // window for what must not

// A card at Vebus address 0 (no frame_config.txt) with the system file given.
class OutsideCard {
public:
    explicit OutsideCard(const std::string& system)
    {
        if (!system.empty())
            root.WriteFile(LiveRel() + "system00.kesl", system);
    }
    ~OutsideCard()
    {
        const std::string out = ctl.Output();
        for (const char* fault : {"Sanitizer", "runtime error:", "FATAL"})
            EXPECT_EQ(std::string::npos, out.find(fault)) << out.substr(0, 4000);
    }
    std::string LiveRel() const { return root.LiveDir().substr(root.Path().size() + 1); }
    ::testing::AssertionResult Start()
    {
        if (!ctl.Start(sc_test::BinPath("switchctl"), {"--root", root.Path()}))
            return ::testing::AssertionFailure() << "switchctl did not start";
        if (ctl.WaitFor("Protocol Manager - Start requested", kWaitMs))
            return ::testing::AssertionSuccess();
        const std::string out = ctl.Output();
        return ::testing::AssertionFailure() << out.substr(out.size() > 3000 ? out.size() - 3000 : 0);
    }
    sc_test::CardRoot root;
    sc_test::Child ctl;
};

// A client on a Zelnor port, served once a poll is answered.
std::unique_ptr<sc_test::TcpClient> Served(uint16_t port)
{
    std::unique_ptr<sc_test::TcpClient> c(new sc_test::TcpClient);
    EXPECT_TRUE(c->ConnectWithin("127.0.0.1", port, kWaitMs)) << port;
    EXPECT_TRUE(c->Send(".#01\r"));
    EXPECT_TRUE(c->WaitFor(".A\r", kWaitMs)) << port << ": " << c->Received();
    return c;
}

TEST(OutsideInput, DeepSystemFileIsRefusedAndTheCardRunsOnDefaults)
{
    // 1.6 MB of nested objects: the parser's recursion overflowed the stack.
    OutsideCard card(sc_test::DeepNesting(200000, "object ConfigSettings() { configName = \"Deep\" }\n"));
    ASSERT_TRUE(card.Start());
    EXPECT_NE(std::string::npos, card.ctl.Output().find("Line 2: Nesting too deep (256)"));
    auto c = Served(2500);
    EXPECT_TRUE(c->Send(".IV001\r"));
    EXPECT_TRUE(c->WaitFor(".AV001,", kWaitMs)) << c->Received();
    EXPECT_TRUE(card.ctl.Running());
}

// A controller with plain Zelnor ports on 3737 and 3739 and one on 3738
// that numbers sources and destinations from 11.
const char kPorts[] =
    "object ConfigSettings() { systemMode = sc }\n"
    "object KnownPorts() {\n"
    "  obj Port(1) { Interface = TCP Protocol = ZELNOR TcpPort = 3737 }\n"
    "  obj Port(2) { Interface = TCP Protocol = ZELNOR TcpPort = 3738 SourceOffset = -10 DestinationOffset = -10 }\n"
    "  obj Port(3) { Interface = TCP Protocol = ZELNOR TcpPort = 3739 }\n"
    "}\n";

// Sends a half line and leaves: the card has read every byte of it once it
// closes its end in turn.
void LeaveWithHalfALine(uint16_t port, const std::string& half)
{
    auto c = Served(port);
    ASSERT_TRUE(c->Send(half));
    ASSERT_EQ(0, shutdown(c->Fd(), SHUT_WR));
    ASSERT_TRUE(c->WaitClosed(kWaitMs)) << port;
}

TEST(OutsideInput, ANewConnectionStartsWithAnEmptyLine)
{
    OutsideCard card(kPorts);
    ASSERT_TRUE(card.Start());
    auto watch = Served(3737);
    LeaveWithHalfALine(3739, ".SV001,00");
    sc_test::TcpClient next;
    ASSERT_TRUE(next.ConnectWithin("127.0.0.1", 3739, kWaitMs));
    ASSERT_TRUE(next.Send(".IV002\r"));
    EXPECT_TRUE(next.WaitFor(".AV002,", kWaitMs)) << next.Received();
    EXPECT_TRUE(watch->QuietFor(kQuietMs)) << watch->Received();  // no take of destination 1

    LeaveWithHalfALine(2500, ".SV0");
    sc_test::TcpClient again;
    ASSERT_TRUE(again.ConnectWithin("127.0.0.1", 2500, kWaitMs));
    ASSERT_TRUE(again.Send(".#01\r"));
    EXPECT_TRUE(again.WaitFor(".A\r", kWaitMs)) << again.Received();
    EXPECT_EQ(".A\r", again.Received());
}

TEST(OutsideInput, WireSource10000IsNoIdleSource)
{
    OutsideCard card(kPorts);
    ASSERT_TRUE(card.Start());
    auto fixed = Served(2500);
    auto plain = Served(3739);
    for (const char* take : {".MV002,10000\r", ".MV002+003,9999-10001\r"}) {
        ASSERT_TRUE(fixed->Send(take));
        EXPECT_TRUE(fixed->WaitFor(".E\r", kWaitMs)) << take << fixed->Received();
    }
    ASSERT_TRUE(plain->Send(".SV005,10000\r"));
    EXPECT_TRUE(plain->WaitFor(".E\r", kWaitMs)) << plain->Received();
    ASSERT_TRUE(plain->Send(".QC3\r.QSV005,10000\r"));
    EXPECT_TRUE(plain->WaitFor(".A\r.E\r", kWaitMs)) << plain->Received();
    EXPECT_TRUE(fixed->QuietFor(kQuietMs)) << fixed->Received();  // no update of any kind
}

TEST(OutsideInput, LineLongerThanTheBufferIsRefusedWhole)
{
    OutsideCard card(kPorts);
    ASSERT_TRUE(card.Start());
    auto watch = Served(3737);
    auto c = Served(3739);
    ASSERT_TRUE(c->Send(".SV005,006" + std::string(5000, 'j') + "\r"));
    EXPECT_TRUE(c->WaitFor(".E\r", kWaitMs)) << c->Received().substr(0, 200);
    EXPECT_TRUE(watch->QuietFor(kQuietMs)) << watch->Received();
    // 256 characters with the CR is what a line may hold.
    ASSERT_TRUE(c->Send(".SV005,006" + std::string(245, ' ') + "\r"));
    EXPECT_TRUE(watch->WaitFor(".UV005,006\r", kWaitMs)) << watch->Received();
}

TEST(OutsideInput, QueueCrosspointsGoThroughThePortsRemap)
{
    OutsideCard card(kPorts);
    ASSERT_TRUE(card.Start());
    auto watch = Served(3737);
    auto shifted = Served(3738);
    // Wire 11 and 12 on this port are system destination 1 and source 2.
    ASSERT_TRUE(shifted->Send(".QC3\r.QSV011,012\r.QF3\r"));
    EXPECT_TRUE(shifted->WaitFor(".A\r.A\r", kWaitMs)) << shifted->Received();
    EXPECT_TRUE(watch->WaitFor(".UV001,002\r", kWaitMs)) << watch->Received();
    // Wire destination 5 is below the port's numbers.
    ASSERT_TRUE(shifted->Send(".QSV005,012\r"));
    EXPECT_TRUE(shifted->WaitFor(".E\r", kWaitMs)) << shifted->Received();
}

// Holds a TCP port number the way another program would.
int Occupy(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 1) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

TEST(OutsideInput, PortThatCouldNotBindFailsAndIsTriedAgainAtTheNextReconfiguration)
{
    OutsideCard card(kPorts);
    const int fixed = Occupy(2500);
    const int plain = Occupy(3739);
    ASSERT_GE(fixed, 0);
    ASSERT_GE(plain, 0);
    ASSERT_TRUE(card.Start());
    const std::string out = card.ctl.Output();
    EXPECT_NE(std::string::npos, out.find("ERROR: Could not init fixed Zelnor TCP port 2500")) << out;
    EXPECT_EQ(std::string::npos, out.find("Protocol - Zelnor started on fixed port")) << out;
    EXPECT_EQ(std::string::npos, out.find("Interface - TCP server socket (port 2500) initialised")) << out;
    EXPECT_NE(std::string::npos,
              out.find("ERROR: TCP server socket (port 3739) could not start: the card could not listen on it"))
        << out;
    close(fixed);
    close(plain);
    auto c = Served(3737);
    ASSERT_TRUE(c->Send(".$RECONFIGURE\r"));
    ASSERT_TRUE(card.ctl.WaitFor("Protocol - Zelnor started on fixed port", kWaitMs)) << card.ctl.Output();
    ASSERT_TRUE(card.ctl.WaitFor("Interface - TCP server socket (port 3739) initialised", kWaitMs));
    ASSERT_TRUE(card.ctl.WaitFor("Protocol Manager - Start requested", kWaitMs)) << card.ctl.Output();
    // A connection that comes while the rebuilt port is still being handed
    // its server is closed unserved, as on any port without one; the next
    // is served.
    for (uint16_t port : {2500, 3739}) {
        EXPECT_TRUE(sc_test::Eventually(
            [&] {
                sc_test::TcpClient c;
                return c.ConnectWithin("127.0.0.1", port, 1000) && c.Send(".#01\r") && c.WaitFor(".A\r", 1000);
            },
            kWaitMs))
            << port;
    }
}

TEST(OutsideInput, TcpServerPortWithoutAnAcceptServerSaysWhy)
{
    OutsideCard card("object KnownPorts() { obj Port(1) { Interface = TCP Protocol = ZELNOR TcpPort = 3741 } }\n");
    ASSERT_TRUE(card.Start());
    EXPECT_NE(std::string::npos, card.ctl.Output().find("ERROR: TCP server socket (port 3741) could not start: the "
                                                         "card serves TCP only on 2500 and 3737-3740"))
        << card.ctl.Output();
}

}  // namespace
