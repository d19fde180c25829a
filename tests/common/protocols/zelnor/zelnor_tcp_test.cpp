// Zelnor ports over loopback TCP: the protocol manager's own pool of Zelnor
// objects on server ports of one accept server, spoken to by real clients.
#include <gtest/gtest.h>

#include <string.h>
#include <arpa/inet.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "common/routing/device_manager.h"
#include "common/system/nametable_manager.h"
#include "common/protocols/protocol_table.h"
#include "common/routing/protocol_manager.h"
#include "common/protocols/zelnor/zelnor_advanced_protocol.h"
#include "config/sc_config.h"
#include "platform_linux/accept_server.h"
#include "platform_linux/card_root.h"
#include "platform_linux/server_socket.h"
#include "tests/support/harness.h"

namespace {

const int kWaitMs = 5000;
const int kQuietMs = 150;
const uint16_t kPort = 2500;

// Built once per process; threads and sockets live until it ends.
struct STcpRig {
    sc_test::CardRoot root;
    CScConfig config;
    CDeviceManager devices;
    CNameTableManager names;
    CProtocolManager pm{BuiltInProtocolTable()};
    CAcceptServer accept;
    CServerSocket sockets[2];
    CZelnorAdvancedProtocol* prots[2] = {};

    STcpRig()
    {
        CardRootSet(root.Path().c_str());
        char path[CARD_PATH_MAX];
        CardPath(CARD_NV_STORE, path, sizeof path);
        platform_sramOpen(path);
        devices.Init();
        names.Init();
        pm.Init(&config, &devices, &names);
        accept.InitResources();
        accept.SetServerPort(kPort);
        for (CServerSocket& s : sockets) {
            s.InitResources();
            accept.RegisterServerSocket(&s);
            s.Init(kPort);
        }
        accept.Start();
        pm.SetRouteTableMode(RT_MODE_SC);
        for (int i = 0; i < 2; ++i) {
            prots[i] = static_cast<CZelnorAdvancedProtocol*>(pm.AllocateProtocol(PROTOCOL_ZELNOR));
            prots[i]->Init(sockets[i].getStream(), &pm);
            prots[i]->SetValidRange(1, 4, 0x0003);
            prots[i]->SetRefreshOnNewConnection(true);
            pm.AddProtocolOnPort(prots[i], &sockets[i]);  // as the configuration adds them
        }
        pm.SetUseLocalLockSupport(true);
        pm.Start();
    }
};

const char* kRefresh = ".IV001\r.IA001\r.IV002\r.IA002\r.IV003\r.IA003\r.IV004\r.IA004\r";

// Connects from its own loopback address (a peer from a known address
// returns to its port) and reads the refresh every new connection brings.
bool ConnectAndRefresh(sc_test::TcpClient* c, const char* from)
{
    if (!c->ConnectWithin("127.0.0.1", kPort, kWaitMs, from))
        return false;
    // The protocol thread's start-up presence request may still come first.
    const std::string refresh = kRefresh;
    return c->WaitFor(refresh, kWaitMs) && (c->Received() == refresh || c->Received() == ".P\r" + refresh);
}

// Sends a line and reads exactly the expected answer, and nothing after it.
void Exchange(sc_test::TcpClient* c, const std::string& line, const std::string& reply)
{
    SCOPED_TRACE(line);
    ASSERT_TRUE(c->Send(line));
    if (!reply.empty()) {
        std::string got;
        EXPECT_TRUE(c->ReadBytes(reply.size(), kWaitMs, &got));
        EXPECT_EQ(reply, got);
    }
    EXPECT_TRUE(c->QuietFor(kQuietMs));
}

}  // namespace

TEST(ZelnorTcp, TwoClientsTakeAskAndSeeEachOthersChanges)
{
    STcpRig* r = new STcpRig;
    sc_test::TcpClient a;
    sc_test::TcpClient b;
    ASSERT_TRUE(ConnectAndRefresh(&a, "127.0.0.2"));
    ASSERT_TRUE(ConnectAndRefresh(&b, "127.0.0.3"));

    Exchange(&a, ".#01\r", ".A\r");
    Exchange(&a, ".#07\r", ".E\r");
    // A take reaches both peers as an update.
    Exchange(&a, ".SVA003,004\r", ".UVA003,004\r");
    std::string got;
    ASSERT_TRUE(b.ReadBytes(12, kWaitMs, &got));
    EXPECT_EQ(".UVA003,004\r", got);
    EXPECT_EQ(3, r->pm.GetXPT(2, 0));
    // Interrogates answered per source group; the invalid-response forms.
    Exchange(&b, ".IVA003\r", ".AVA003,004\r");
    Exchange(&b, ".IV001\r", ".AV001,1\r");
    Exchange(&b, ".BI009\r", ".BA009,255\r");  // outside the valid range
    // Locks reach both peers.
    Exchange(&b, ".BL003\r", ".BA003,255\r");
    ASSERT_TRUE(a.ReadBytes(11, kWaitMs, &got));
    EXPECT_EQ(".BA003,255\r", got);
    Exchange(&a, ".SV003,009\r", "");  // locked: refused without a reply
    EXPECT_TRUE(b.QuietFor(kQuietMs));
    EXPECT_EQ(3, r->pm.GetXPT(2, 0));
    Exchange(&b, ".BU003\r", ".BA003,000\r");
    ASSERT_TRUE(a.ReadBytes(11, kWaitMs, &got));
    // Advanced commands.
    Exchange(&b, ".$SYSTEMVER\r", ".&SYSTEMVER,1,0,88\r");
    Exchange(&a, ".WS002,STUDIO-A-CAM\r", ".RAS002,STUDIO-A-CAM\r.A\r");
    Exchange(&b, ".RS002\r", ".RAS002,STUDIO-A-C\r");
    // A queue built on one connection is fired from the other.
    Exchange(&a, ".QC2\r", ".A\r");
    Exchange(&a, ".QSV004,001\r", ".A\r");
    Exchange(&b, ".QL2\r", ".QL2,1\r");
    Exchange(&b, ".F002\r", ".A\r.UV004,001\r");
    ASSERT_TRUE(a.ReadBytes(11, kWaitMs, &got));
    EXPECT_EQ(".UV004,001\r", got);
    // A multiple take.
    Exchange(&a, ".MV1+2,2\r", ".A\r.UV001,002\r.UV002,002\r");
    ASSERT_TRUE(b.ReadBytes(22, kWaitMs, &got));
    EXPECT_EQ(".UV001,002\r.UV002,002\r", got);

    // The same peer connecting again is refreshed again.
    a.Close();
    sc_test::TcpClient c;
    ASSERT_TRUE(ConnectAndRefresh(&c, "127.0.0.2")) << c.Received();
    Exchange(&c, ".#01\r", ".A\r");
}

// Lines meant for a connection (answers to what its peer asked, route
// updates queued while it stopped reading) never reach the connection that
// replaces it: the newcomer hears only its refresh and changes made after
// it came.
TEST(ZelnorTcp, NothingMeantForAConnectionReachesTheNextOne)
{
    IPortIO::SetSendBoundMs(1000);
    STcpRig* r = new STcpRig;
    sc_test::TcpClient a;
    ASSERT_TRUE(ConnectAndRefresh(&a, "127.0.0.2"));
    // A peer with a small receive buffer that asks much and reads nothing:
    // its answers fill the buffers, and its port's sends stall with more
    // answers and updates waiting.
    const int deaf = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(deaf, 0);
    const int small = 4096;
    setsockopt(deaf, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.3", &addr.sin_addr);
    ASSERT_EQ(0, bind(deaf, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
    addr.sin_port = htons(kPort);
    inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    ASSERT_EQ(0, connect(deaf, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
    EXPECT_GT(sc_test::FloodWithoutReading(deaf, ".IVA001\r", 1u << 20, 200), 0u);
    // Stalled once the card has stopped taking what it was sent.
    int queued = -1, sameFor = 0;
    ASSERT_TRUE(sc_test::Eventually(
        [&] {
            int now = 0;
            ioctl(deaf, SIOCOUTQ, &now);
            sameFor = now == queued ? sameFor + 1 : 0;
            queued = now;
            return queued > 0 && sameFor >= 10;
        },
        kWaitMs));
    for (int k = 1; k <= 5; ++k) {
        ASSERT_TRUE(a.Send(".SVA003,00" + std::to_string(k) + "\r"));
        ASSERT_TRUE(a.WaitFor(".UVA003,00" + std::to_string(k) + "\r", kWaitMs)) << a.Received();
    }
    // The same peer comes back on a new connection, which replaces the old.
    sc_test::TcpClient next;
    ASSERT_TRUE(ConnectAndRefresh(&next, "127.0.0.3")) << next.Received();
    ASSERT_TRUE(a.Send(".SVA003,009\r"));
    ASSERT_TRUE(next.WaitFor(".UVA003,009\r", kWaitMs)) << next.Received();
    EXPECT_TRUE(next.QuietFor(kQuietMs));
    EXPECT_EQ(std::string(kRefresh) + ".UVA003,009\r", next.Received());
    IPortIO::SetSendBoundMs(2000);
    close(deaf);
    (void)r;
}
