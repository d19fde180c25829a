// The protocol table: one line per protocol number, the pool built from it,
// and a kind of the tests' own plugged in by its line alone.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "common/protocols/protocol_table.h"
#include "common/routing/device_manager.h"
#include "common/routing/protocol_manager.h"
#include "common/routing/router_manager.h"
#include "common/system/config_manager.h"
#include "common/system/dumb_panel_manager.h"
#include "common/system/nametable_manager.h"
#include "common/system/port_manager.h"
#include "menus/menu_manager.h"
#include "platform_linux/serial_port.h"
#include "tests/common/protocols/test_kind.h"
#include "tests/common/routing/rig.h"

namespace {

using routing_test::CTestKindProtocol;
using routing_test::Keep;
using routing_test::kWaitMs;

TEST(ProtocolTable, EveryProtocolNumberHasOneLineAndThePoolHoldsEighteenAtMost)
{
    const CProtocolTable& table = BuiltInProtocolTable();
    std::set<int> numbers;
    for (unsigned i = 0; i < table.Count(); ++i) {
        const SProtocolKind& kind = table.Line(i);
        EXPECT_TRUE(numbers.insert(kind.Type).second) << "number " << kind.Type << " twice";
        // A line has a class exactly when its pool holds objects.
        EXPECT_EQ(kind.Make != nullptr, kind.PoolCount > 0) << kind.Type;
    }
    EXPECT_EQ(static_cast<size_t>(PROTOCOL_MAX), numbers.size());
    EXPECT_LE(table.PoolTotal(), static_cast<unsigned>(CProtocolManager::kMaxProtocols));
    EXPECT_EQ(nullptr, table.Find(PROTOCOL_MAX));
    EXPECT_STREQ("Unknown", table.MenuName(PROTOCOL_NONE));
    EXPECT_STREQ("Unknown", table.MenuName(PROTOCOL_MAX));
}

// Lines are in allocation order: a pool built from the table hands out the
// first line's objects first, each kind as many times as its count.
TEST(ProtocolTable, ThePoolHoldsEachLinesCountOfItsKind)
{
    CProtocolManager* pm = Keep(new CProtocolManager(BuiltInProtocolTable()));
    CScConfig config;
    CDeviceManager devices;
    devices.Init();
    sc_test::CardRoot root;
    routing_test::OpenStore(&root);
    ASSERT_TRUE(pm->Init(&config, &devices, nullptr));
    const CProtocolTable& table = pm->GetProtocolTable();
    EXPECT_EQ(static_cast<int>(table.PoolTotal()), pm->FreeCount());
    for (unsigned i = 0; i < table.Count(); ++i) {
        const SProtocolKind& kind = table.Line(i);
        for (unsigned n = 0; n < kind.PoolCount; ++n) {
            CProtocol* p = pm->AllocateProtocol(kind.Type);
            ASSERT_NE(nullptr, p) << kind.Type << " #" << n;
            EXPECT_EQ(kind.Type, p->GetProtocolType());
        }
        EXPECT_EQ(nullptr, pm->AllocateProtocol(kind.Type)) << kind.Type;
    }
    EXPECT_EQ(0, pm->FreeCount());
}

// The card's table with the test kind's line in place of the one for its
// number: nothing else of the controller knows the kind.
struct STestKindTable {
    SProtocolKind lines[PROTOCOL_MAX];
    unsigned count = 0;
    STestKindTable()
    {
        const CProtocolTable& card = BuiltInProtocolTable();
        for (unsigned i = 0; i < card.Count(); ++i)
            lines[count++] = card.Line(i).Type == CTestKindProtocol::kType ? routing_test::kTestKindLine : card.Line(i);
        // The card's pool is full: the test kind takes one Zelnor router's place.
        for (unsigned i = 0; i < count; ++i) {
            if (lines[i].Type == PROTOCOL_ZELNOR_ROUTER && CProtocolTable(lines, count).PoolTotal() >
                                                               static_cast<unsigned>(CProtocolManager::kMaxProtocols))
                --lines[i].PoolCount;
        }
    }
    CProtocolTable Table() const { return CProtocolTable(lines, count); }
};

TEST(ProtocolTable, ATestKindRunsFromItsLineThroughConfigurationAndMenus)
{
    sc_test::CardRoot root;
    root.WriteFile("mnt/flash/home/kivet3g/config.d/live/system00.kesl",
                   "object ConfigSettings() { systemMode = sc }\n"
                   "object KnownPorts() {\n"
                   "  obj Port(1) { Interface = TCP Protocol = TESTKIND TcpPort = 3737 }\n"
                   "}\n"
                   "object KnownDevices() {\n"
                   "  obj Device(1) { deviceType = Panel deviceVebus = 33 deviceProtocol = TESTKIND }\n"
                   "}\n");
    routing_test::OpenStore(&root);
    CPlatformServices::Init();
    CSerialPort::InitSerialPorts();

    static const STestKindTable* s_lines = Keep(new STestKindTable);
    static const CProtocolTable s_table = s_lines->Table();
    CProtocolManager* pm = Keep(new CProtocolManager(s_table));
    CDeviceManager* devices = Keep(new CDeviceManager);
    CNameTableManager* names = Keep(new CNameTableManager);
    CPortManager* ports = Keep(new CPortManager);
    CRouterManager* routers = Keep(new CRouterManager);
    CDumbPanelManager* panels = Keep(new CDumbPanelManager);
    CConfigurationManager* cm = Keep(new CConfigurationManager(s_table));
    devices->Init();
    names->Init();
    ASSERT_TRUE(pm->Init(cm->GetScConfig(), devices, names));
    ASSERT_TRUE(ports->Init());
    cm->Init(pm, ports, panels, devices, names, routers);

    testing::internal::CaptureStdout();
    cm->Configure();
    const std::string lines = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, lines.find("Protocol - Test Kind on ")) << lines;
    EXPECT_NE(std::string::npos, lines.find("Device - Device 21 attached to the test kind")) << lines;

    auto* kind = static_cast<CTestKindProtocol*>(pm->GetProtocolByType(0, CTestKindProtocol::kType));
    ASSERT_NE(nullptr, kind);
    EXPECT_EQ(33, kind->attachedDevice);
    EXPECT_TRUE(devices->GetDeviceValid(33));
    CMenuManager::SetManagers(pm, cm);
    EXPECT_STREQ("Test Kind", get_protocol_name(kind));

    // A take on the fixed Zelnor port reaches the kind like any protocol.
    sc_test::TcpClient zelnor;
    ASSERT_TRUE(zelnor.ConnectWithin("127.0.0.1", CConfigurationManager::kFixedZelnorPort, kWaitMs));
    ASSERT_TRUE(zelnor.Send(".SV001,002\r"));
    EXPECT_TRUE(kind->WaitCount("OnRouteUpdate", 1, kWaitMs));
    cm->Shutdown();
    EXPECT_EQ(static_cast<int>(s_table.PoolTotal()), pm->FreeCount());
}

// The test kind's line gives it a protocol thread stack of its own, and has
// its take of a route the table already holds go on to the router, where a
// kind on the defaults (Zelnor) has the same take answered at once.
TEST(ProtocolTable, ATestKindTakesItsThreadStackAndDuplicateRuleFromItsLine)
{
    sc_test::CardRoot root;
    routing_test::OpenStore(&root);
    static const STestKindTable* s_lines = Keep(new STestKindTable);
    static const CProtocolTable s_table = s_lines->Table();
    CProtocolManager* pm = Keep(new CProtocolManager(s_table));
    auto* kind = Keep(new CTestKindProtocol);
    auto* zelnor = Keep(new routing_test::CTestProtocol(PROTOCOL_ZELNOR, "ZEL"));
    auto* router = Keep(new routing_test::CTestProtocol(PROTOCOL_ZELNOR_ROUTER, "RTR"));
    router->controlling = true;
    router->controlledLevels = 0xFFFF;
    routing_test::CTestProtocol* const all[] = {kind, zelnor, router};
    for (routing_test::CTestProtocol* p : all)
        ASSERT_TRUE(pm->RegisterTestProtocol(p));
    CScConfig* config = Keep(new CScConfig);
    CDeviceManager* devices = Keep(new CDeviceManager);
    devices->Init();
    ASSERT_TRUE(pm->Init(config, devices, nullptr));

    EXPECT_EQ(48, kind->ProtocolThreadStack());
    EXPECT_EQ(static_cast<int>(s_table.Find(PROTOCOL_ZELNOR)->ThreadStack), zelnor->ProtocolThreadStack());
    EXPECT_NE(kind->ProtocolThreadStack(), zelnor->ProtocolThreadStack());

    pm->SetRouteTableMode(RT_MODE_BRIDGE);
    for (routing_test::CTestProtocol* p : all) {
        ASSERT_EQ(p, pm->AllocateProtocol(p->GetProtocolType()));
        p->Init(pm);
        pm->AddProtocol(p, p);
    }
    pm->SetUseLocalLockSupport(true);
    pm->Start();
    // The router reports source 7 on destination 3, level 1.
    ASSERT_TRUE(router->ReceiveXptUpdate(6, 2, 0x0001));
    for (routing_test::CTestProtocol* p : all)
        ASSERT_TRUE(p->WaitCount("OnRouteUpdate", 1, kWaitMs));

    const struct {
        routing_test::CTestProtocol* taker;
        bool passedOn;
    } cases[] = {{zelnor, false}, {kind, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.taker->GetProtocolName());
        c.taker->Clear();
        router->Clear();
        ASSERT_TRUE(c.taker->ReceiveXptTake(6, 2, 0x0001));
        EXPECT_EQ(c.passedOn ? 0u : 1u, c.taker->Count("SendXptUpdate"));
        if (c.passedOn)
            EXPECT_TRUE(router->WaitCount("SendXptTake", 1, kWaitMs));
        else
            EXPECT_FALSE(sc_test::Eventually([&] { return router->Count("OnRouteTake") > 0; }, routing_test::kQuietMs));
    }
    pm->Shutdown();
}

}  // namespace
