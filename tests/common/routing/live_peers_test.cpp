// Which protocols a table change is queued for: a kind whose updates only
// tell its peer gets none on a TCP port without a connection; ports without
// connections, and kinds that keep what they are told, always get them. The
// manager is not started, so what was queued stays to be counted.
#include <gtest/gtest.h>

#include <vector>

#include "tests/common/routing/rig.h"
#include "tests/support/memory_port.h"

using routing_test::Keep;

namespace {

struct SLiveCase {
    const char* name;
    eProtocols kind;
    ePortInterfaceType portType;
    bool connected;
    bool queued;
};

const SLiveCase kCases[] = {
    {"zelnor_tcp_server_connected", PROTOCOL_ZELNOR, PORT_TYPE_TCP_SERVER, true, true},
    {"zelnor_tcp_server_idle", PROTOCOL_ZELNOR, PORT_TYPE_TCP_SERVER, false, false},
    {"zelnor_router_tcp_client_idle", PROTOCOL_ZELNOR_ROUTER, PORT_TYPE_TCP_CLIENT, false, false},
    {"probel_tcp_client_connected", PROTOCOL_PROBEL_SWP02, PORT_TYPE_TCP_CLIENT, true, true},
    {"zelnor_serial_without_peer", PROTOCOL_ZELNOR, PORT_TYPE_SERIAL, false, true},
    {"zelnor_udp", PROTOCOL_ZELNOR, PORT_TYPE_UDP, false, true},
    {"vebus_kind_tcp_idle_keeps_state", PROTOCOL_VEBUS_DUMB, PORT_TYPE_TCP_SERVER, false, true},
};
const size_t kCount = sizeof kCases / sizeof kCases[0];

struct SLiveRig {
    sc_test::CardRoot root;
    routing_test::Rig* rig;
    std::vector<sc_test::MemoryPort*> ports;

    SLiveRig()
    {
        routing_test::OpenStore(&root);
        std::vector<eProtocols> kinds;
        for (const SLiveCase& c : kCases)
            kinds.push_back(c.kind);
        rig = Keep(new routing_test::Rig(kinds));
        rig->pm.SetRouteTableMode(RT_MODE_SC);
        for (size_t i = 0; i < kCount; ++i) {
            sc_test::MemoryPort* port = Keep(new sc_test::MemoryPort(kCases[i].portType, static_cast<int>(i)));
            if (!kCases[i].connected)
                port->Disconnect();
            ports.push_back(port);
            CProtocol* p = rig->pm.AllocateProtocol(kCases[i].kind);
            p->Init(&rig->pm);
            EXPECT_TRUE(rig->pm.AddProtocolOnPort(p, port));
        }
    }
};

TEST(LivePeers, OnlyProtocolsWithSomeoneToTellGetTheUpdate)
{
    SLiveRig* r = Keep(new SLiveRig);
    r->rig->pm.NotifyRouteUpdate(4, 0x0001);
    r->rig->pm.NotifyLockUpdate(5);
    r->rig->pm.NotifySalvoRequest(2);
    for (size_t i = 0; i < kCount; ++i) {
        SCOPED_TRACE(kCases[i].name);
        CProtocol* p = r->rig->pm.GetProtocolByIndex(static_cast<int>(i));
        ASSERT_NE(nullptr, p);
        EXPECT_EQ(kCases[i].queued ? 3 : 0, p->GetUpdateManager().QueuedCount());
    }

    // A peer that connects is told from then on.
    r->ports[1]->Connect();
    r->rig->pm.NotifyRouteUpdate(6, 0x0001);
    EXPECT_EQ(1, r->rig->pm.GetProtocolByIndex(1)->GetUpdateManager().QueuedCount());
    EXPECT_EQ(0, r->rig->pm.GetProtocolByIndex(2)->GetUpdateManager().QueuedCount());
}

// A serial line whose port knows the line itself is missing (no UART).
class LineWithoutUart : public sc_test::MemoryPort {
public:
    LineWithoutUart() : MemoryPort(PORT_TYPE_SERIAL, 9) {}
    bool CanReachPeer() override { return false; }
};

TEST(LivePeers, ALineWithoutItsUartIsPassedByLikeAnIdleConnection)
{
    sc_test::CardRoot* root = Keep(new sc_test::CardRoot);
    routing_test::OpenStore(root);
    routing_test::Rig* rig = Keep(new routing_test::Rig({PROTOCOL_ZELNOR, PROTOCOL_ZELNOR}));
    rig->pm.SetRouteTableMode(RT_MODE_SC);
    IStreamPortIO* ports[2] = {Keep(new LineWithoutUart), Keep(new sc_test::MemoryPort(PORT_TYPE_SERIAL, 1))};
    CProtocol* p[2];
    for (int i = 0; i < 2; ++i) {
        p[i] = rig->pm.AllocateProtocol(PROTOCOL_ZELNOR);
        ASSERT_NE(nullptr, p[i]);
        p[i]->Init(&rig->pm);
        ASSERT_TRUE(rig->pm.AddProtocolOnPort(p[i], ports[i]));
    }
    rig->pm.NotifyRouteUpdate(4, 0x0001);
    EXPECT_EQ(0, p[0]->GetUpdateManager().QueuedCount());
    // A line that may carry them gets them, whether or not anybody listens.
    EXPECT_EQ(1, p[1]->GetUpdateManager().QueuedCount());
}

}  // namespace
