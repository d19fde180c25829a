// The Zelnor router protocol over a real TCP client port on 127.0.0.1:2003:
// against routersim (the frame's router service stand-in) for takes, the
// refresh on each new connection, polls and monitor outputs, and a router
// restart; and against a scripted router of the test's own for what
// routersim never sends (a take from the router side).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "common/protocols/protocol_table.h"
#include "common/protocols/zelnor/zelnor_router_protocol.h"
#include "common/routing/device_manager.h"
#include "common/routing/protocol_manager.h"
#include "config/sc_config.h"
#include "platform_linux/client_socket.h"
#include "tests/common/routing/rig.h"
#include "tests/support/harness.h"

namespace {

using routing_test::CTestProtocol;
using routing_test::Keep;

const int kDevice = 7;
const int kRouterPort = 2003;
const int kWaitMs = 10000;  // bound for events that must happen (a reconnect takes up to 2 s)

// The router link as the configuration builds it for the frame's router:
// controlling on all levels, refresh on each new connection, and a poll.
struct LoopRig {
    CScConfig config;
    CDeviceManager devices;
    CProtocolManager pm{BuiltInProtocolTable()};
    CClientSocket sock;
    CZelnorRouterProtocol* zr;
    CTestProtocol* req;

    LoopRig()
    {
        zr = Keep(new CZelnorRouterProtocol);
        req = Keep(new CTestProtocol(PROTOCOL_ZELNOR, "REQ"));
        pm.RegisterTestProtocol(zr);
        pm.RegisterTestProtocol(req);
        devices.Init();
        pm.Init(&config, &devices, nullptr);
        sock.InitResources();
    }

    void Build(eSystemMode mode)
    {
        unsigned char ip[4] = {127, 0, 0, 1};
        ASSERT_TRUE(sock.Init(ip, kRouterPort));
        pm.SetRouteTableMode(mode);
        ASSERT_EQ(zr, pm.AllocateProtocol(PROTOCOL_ZELNOR_ROUTER));
        zr->Init(sock.getStream(), &pm);
        zr->SetControllingProtocol(true, 0xFFFF);
        zr->SetRefreshOnNewConnection(true);
        zr->SetPeriodicPoll(true, 100);
        zr->AttachDevice(kDevice);
        devices.SetDeviceValid(kDevice);
        pm.AddProtocol(zr, &sock);
        ASSERT_EQ(req, pm.AllocateProtocol(PROTOCOL_ZELNOR));
        req->Init(&pm);
        pm.AddProtocol(req, nullptr);
        pm.SetUseLocalLockSupport(true);
        pm.Start();
    }

    bool Online() { return devices.GetDeviceStatus(kDevice) == DEVICESTAT_ONLINE; }

    // Every destination on every level routed from one source.
    bool AllFrom(TSrcDest src)
    {
        for (TSrcDest d = 0; d < 64; ++d)
            for (int l = 0; l < 16; ++l)
                if (pm.GetXPT(d, l) != src)
                    return false;
        return true;
    }
};

class Loopback : public ::testing::Test {
protected:
    void SetUp() override { routing_test::OpenStore(&root); }

    // routersim with stdin for its commands, listening before this returns.
    std::unique_ptr<sc_test::Child> StartRoutersim()
    {
        std::unique_ptr<sc_test::Child> sim(new sc_test::Child);
        sc_test::Child::Options opts;
        opts.pipeStdin = true;
        EXPECT_TRUE(sim->Start(sc_test::BinPath("routersim"), {"--monitors", "3,5"}, opts));
        EXPECT_TRUE(sim->WaitFor("routersim: listening", kWaitMs)) << sim->Output();
        return sim;
    }

    sc_test::CardRoot root;
};

TEST_F(Loopback, RoutersimConfirmsTakesAndIsRefreshedOnConnection)
{
    auto sim = StartRoutersim();
    LoopRig* r = Keep(new LoopRig);
    r->Build(RT_MODE_BRIDGE);

    // The connection brings a full refresh: routersim starts with every
    // output on input 1, and the table follows its replies.
    ASSERT_TRUE(sim->WaitFor("routersim: connection", kWaitMs));
    ASSERT_TRUE(sim->WaitFor("interrogate L8000 O64", kWaitMs));
    EXPECT_TRUE(sc_test::Eventually([&] { return r->AllFrom(0); }, kWaitMs));
    // Polls are acknowledged, the monitor outputs announced.
    EXPECT_TRUE(sim->WaitFor("routersim: poll 01", kWaitMs));
    EXPECT_TRUE(sc_test::Eventually([&] { return r->Online(); }, kWaitMs));
    EXPECT_TRUE(sc_test::Eventually(
        [&] { return r->zr->GetVideoMonitorOutput() == 2 && r->zr->GetAudioMonitorOutput() == 4; }, kWaitMs));

    // A take is the router's to make; the table changes on its update.
    ASSERT_TRUE(r->req->ReceiveXptTake(5, 10, 0x0003));
    EXPECT_TRUE(sim->WaitFor("routersim: take L0003 O11 I6", kWaitMs));
    EXPECT_TRUE(sc_test::Eventually([&] { return r->pm.GetXPT(10, 0) == 5 && r->pm.GetXPT(10, 1) == 5; }, kWaitMs));
    EXPECT_EQ(0, r->pm.GetXPT(10, 2));
    EXPECT_TRUE(r->req->WaitCount("SendXptUpdate", 1, kWaitMs));

    // A change made at the router itself reaches the table too.
    ASSERT_TRUE(sim->WriteStdin("take 4 20 9\n"));
    EXPECT_TRUE(sc_test::Eventually([&] { return r->pm.GetXPT(19, 2) == 8; }, kWaitMs));
    EXPECT_EQ(0, r->pm.GetXPT(19, 0));

    // Locks are passed to the router.
    ASSERT_TRUE(r->req->ReceiveLockTake(10, LOCK_ENABLED));
    EXPECT_TRUE(sim->WaitFor("routersim: lock O11 on", kWaitMs));
    r->pm.Shutdown();
}

TEST_F(Loopback, ReconnectsAndRefreshesAfterTheRouterRestarts)
{
    auto sim = StartRoutersim();
    LoopRig* r = Keep(new LoopRig);
    r->Build(RT_MODE_BRIDGE);
    ASSERT_TRUE(sc_test::Eventually([&] { return r->AllFrom(0) && r->Online(); }, kWaitMs));
    ASSERT_TRUE(r->req->ReceiveXptTake(5, 10, 0x0001));
    ASSERT_TRUE(sc_test::Eventually([&] { return r->pm.GetXPT(10, 0) == 5; }, kWaitMs));

    // The router goes away: polls go unanswered and the device off line.
    sim->Stop();
    EXPECT_TRUE(sc_test::Eventually([&] { return !r->Online(); }, kWaitMs));

    // It comes back with its crosspoints at their start (input 1): the client
    // port reconnects, and the refresh brings the table back in line.
    sim = StartRoutersim();
    EXPECT_TRUE(sim->WaitFor("routersim: connection", kWaitMs));
    EXPECT_TRUE(sim->WaitFor("interrogate L8000 O64", kWaitMs));
    EXPECT_TRUE(sc_test::Eventually([&] { return r->pm.GetXPT(10, 0) == 0 && r->AllFrom(0); }, kWaitMs));
    EXPECT_TRUE(sc_test::Eventually([&] { return r->Online(); }, kWaitMs));
    r->pm.Shutdown();
}

// A scripted router: listens on the router port and plays the far end of
// one connection with bounded waits.
class ScriptedRouter {
public:
    ~ScriptedRouter()
    {
        if (m_conn >= 0)
            close(m_conn);
    }
    bool Listen() { return m_listen.Listen(kRouterPort, 1); }
    bool Accept(int timeoutMs)
    {
        m_conn = m_listen.Accept(timeoutMs);
        return m_conn >= 0;
    }
    bool Send(const std::string& s) { return send(m_conn, s.data(), s.size(), MSG_NOSIGNAL) == (ssize_t)s.size(); }
    // Reads until text has arrived after the cursor, moving the cursor past it.
    bool WaitFor(const std::string& text, int timeoutMs)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            size_t at = m_received.find(text, m_cursor);
            if (at != std::string::npos) {
                m_cursor = at + text.size();
                return true;
            }
            int left = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                    .count());
            if (left <= 0)
                return false;
            pollfd p{m_conn, POLLIN, 0};
            if (poll(&p, 1, left) != 1)
                return false;
            char buf[4096];
            ssize_t n = recv(m_conn, buf, sizeof buf, 0);
            if (n <= 0)
                return false;
            m_received.append(buf, static_cast<size_t>(n));
        }
    }

private:
    sc_test::TcpListener m_listen;
    int m_conn = -1;
    std::string m_received;
    size_t m_cursor = 0;
};

TEST_F(Loopback, TakesFromTheRouterAreRefused)
{
    ScriptedRouter router;
    ASSERT_TRUE(router.Listen());
    LoopRig* r = Keep(new LoopRig);
    r->Build(RT_MODE_BRIDGE);
    ASSERT_TRUE(router.Accept(kWaitMs));
    ASSERT_TRUE(router.WaitFor(".IO064\r", kWaitMs));  // the refresh of the new connection
    const TSrcDest before = r->pm.GetXPT(0, 0);

    struct {
        const char* line;
        const char* reply;
    } cases[] = {
        {".SV001,002\r", ".E\r"},
        {".MV1,2\r", ".E\r"},
        {".F001\r", ".E\r"},
        {".WD001,Camera\r", ".E\r"},
        {".#01\r", ".A\r"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(router.Send(c.line));
        EXPECT_TRUE(router.WaitFor(c.reply, kWaitMs)) << c.line;
    }
    EXPECT_EQ(before, r->pm.GetXPT(0, 0));
    EXPECT_EQ(0u, r->req->Count("SendXptUpdate"));
    r->pm.Shutdown();
}

}  // namespace
