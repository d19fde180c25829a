// The advanced protocol inside a running protocol manager: Init restores
// the defaults, the port options steer the crosspoint path of the base, the
// unclamped destination range of a KRT port never indexes past the system's
// tables, the level shift carries takes and confirmations between system and
// router levels, and system names are read and written in the port's
// numbering.
#include <gtest/gtest.h>

#include <functional>
#include <string.h>
#include <vector>

#include "common/protocols/protocol_table.h"
#include "common/routing/device_manager.h"
#include "common/routing/protocol_manager.h"
#include "common/system/nametable_manager.h"
#include "config/sc_config.h"
#include "platform_linux/card_root.h"
#include "platform_linux/platform_services.h"
#include "tests/common/routing/adv_test_protocol.h"
#include "tests/support/harness.h"

namespace {

using adv_test::CTestAdvanced;
using adv_test::SSent;

const int kWaitMs = 5000;  // bound for sends that must happen
const int kQuietMs = 150;  // window for sends that must not

// Protocol threads live for the whole process: a rig is never freed.
struct Rig {
    CScConfig config;
    CDeviceManager devices;
    CNameTableManager names;
    CProtocolManager pm{BuiltInProtocolTable()};
    std::vector<CTestAdvanced*> prots;

    Rig(int count, bool withNames = true)
    {
        CardRootSet(root.Path().c_str());
        char path[CARD_PATH_MAX];
        CardPath(CARD_NV_STORE, path, sizeof path);
        platform_sramOpen(path);
        for (int i = 0; i < count; ++i) {
            CTestAdvanced* p = new CTestAdvanced(PROTOCOL_ZELNOR, kNames[i]);
            prots.push_back(p);
            pm.RegisterTestProtocol(p);
        }
        devices.Init();
        names.Init();
        pm.Init(&config, &devices, withNames ? &names : nullptr);
    }

    // One configuration: every protocol initialised, given its options by
    // setup (after Init, which resets them), added and started.
    void Build(eSystemMode mode, const std::function<void(int, CTestAdvanced*)>& setup)
    {
        pm.SetRouteTableMode(mode);
        for (size_t i = 0; i < prots.size(); ++i) {
            CTestAdvanced* p = static_cast<CTestAdvanced*>(pm.AllocateProtocol(PROTOCOL_ZELNOR));
            p->Init(&pm);
            setup(static_cast<int>(i), p);
            pm.AddProtocol(p, reinterpret_cast<void*>(i + 1));
        }
        pm.SetUseLocalLockSupport(true);
        pm.Start();
    }

    sc_test::CardRoot root;
    static constexpr const char* kNames[] = {"A0", "A1", "A2", "A3"};
};
constexpr const char* Rig::kNames[];

bool Has(const std::vector<SSent>& sent, const char* what, unsigned a, unsigned dest, unsigned levels)
{
    for (const SSent& s : sent)
        if (s == SSent{what, a, dest, levels})
            return true;
    return false;
}

// ------------------------------------------------------------ lifecycle

TEST(AdvancedPath, InitRestoresEveryDefault)
{
    Rig* r = new Rig(1);
    CTestAdvanced* p = r->prots[0];
    CRouterMap map;
    map.Init();
    r->Build(RT_MODE_SC, [&](int, CTestAdvanced* a) {
        a->AttachDevice(7);
        a->SetControllingProtocol(true, 0x000F);
        a->SetSrceDestOffsets(3, 4);
        a->SetValidRange(5, 8, 0x00F0);
        a->SetControllingLevelShift();
        a->SetUpdatesAsTakes(true);
        a->SetPeriodicRefresh(true, 100);
        a->SetPeriodicPoll(true, 200);
        a->SetRefreshOnNewConnection(true);
        a->SendDeviceStatusNotifications(true);
        a->AllowIdleSource(true);
        a->SetLockResponseToTake(true);
        a->SetRouterMap(&map);
    });
    ASSERT_EQ(4, p->GetLevelShift());
    r->pm.Shutdown();

    p->Init(&r->pm);
    EXPECT_EQ(-1, p->GetAttachedDeviceId());
    EXPECT_FALSE(p->IsControllingProtocol(0));
    EXPECT_EQ(0, p->GetControllingLevels());
    EXPECT_EQ(0, p->GetSourceOffset());
    EXPECT_EQ(0, p->GetDestinationOffset());
    EXPECT_EQ(0, p->GetFirstValidDestStart());
    EXPECT_EQ(63, p->GetFirstValidDestEnd());
    EXPECT_EQ(0xFFFF, p->GetValidLevels());
    EXPECT_EQ(0, p->GetLevelShift());
    EXPECT_FALSE(p->UpdatesAsTakes());
    EXPECT_FALSE(p->UsePeriodicRefresh());
    EXPECT_EQ(0, p->GetPeriodicRefreshTime());
    EXPECT_FALSE(p->UsePeriodicPoll());
    EXPECT_EQ(0, p->GetPeriodicPollTime());
    EXPECT_FALSE(p->RefreshOnNewConnection());
    EXPECT_FALSE(p->SendDeviceStatusNotifications());
    EXPECT_FALSE(p->AllowIdleSource());
    EXPECT_FALSE(p->IsLockResponseToTake());
    EXPECT_EQ(nullptr, p->GetRouterMap());
    EXPECT_EQ(0, p->IncrementRefreshCurrent());
    EXPECT_EQ(&r->pm, p->GetProtocolManager());
}

// ------------------------------------------------------------ options in the crosspoint path

TEST(AdvancedPath, ControllerTakeKeepsThePortsRangeAndLevels)
{
    Rig* r = new Rig(2);
    CTestAdvanced *a = r->prots[0], *b = r->prots[1];
    r->Build(RT_MODE_SC, [](int i, CTestAdvanced* p) {
        if (i == 0)
            p->SetValidRange(5, 8, 0x0001);  // destinations 4..7, level 0
    });
    EXPECT_FALSE(a->ReceiveXptTake(3, 10, 0x0003));  // outside its range
    EXPECT_FALSE(a->ReceiveXptTake(3, 4, 0x0002));   // no valid level left
    EXPECT_EQ(65535, r->pm.GetXPT(10, 0));
    EXPECT_EQ(65535, r->pm.GetXPT(4, 1));

    ASSERT_TRUE(a->ReceiveXptTake(3, 4, 0x0003));
    EXPECT_EQ(3, r->pm.GetXPT(4, 0));
    EXPECT_EQ(65535, r->pm.GetXPT(4, 1));
    ASSERT_TRUE(a->WaitSent(1, kWaitMs));
    ASSERT_TRUE(b->WaitSent(1, kWaitMs));
    EXPECT_TRUE(Has(a->Sent(), "SendXptUpdate", 3, 4, 0x0001));
    EXPECT_TRUE(Has(b->Sent(), "SendXptUpdate", 3, 4, 0x0001));

    // A change outside A's range reaches B only.
    ASSERT_TRUE(b->ReceiveXptTake(9, 20, 0x0001));
    ASSERT_TRUE(b->WaitSent(2, kWaitMs));
    EXPECT_TRUE(Has(b->Sent(), "SendXptUpdate", 9, 20, 0x0001));
    EXPECT_TRUE(a->QuietAt(1, kQuietMs));
}

TEST(AdvancedPath, UpdatesAreTakenOnlyWhereThePortAllowsIt)
{
    Rig* r = new Rig(2);
    CTestAdvanced *a = r->prots[0], *b = r->prots[1];
    r->Build(RT_MODE_SC, [](int i, CTestAdvanced* p) { p->SetUpdatesAsTakes(i == 0); });
    EXPECT_TRUE(b->ReceiveXptUpdate(7, 12, 0x0001));  // ignored
    EXPECT_EQ(65535, r->pm.GetXPT(12, 0));
    EXPECT_TRUE(a->ReceiveXptUpdate(7, 12, 0x0001));
    EXPECT_EQ(7, r->pm.GetXPT(12, 0));
}

// A KRT port's range runs to 1023; every path of the base that would index a
// table of 64 destinations refuses the destinations above 63 instead.
TEST(AdvancedPath, DestinationsBeyondTheSystemRangeAreRefusedEverywhere)
{
    Rig* r = new Rig(1);
    CTestAdvanced* k = r->prots[0];
    r->Build(RT_MODE_SC, [](int, CTestAdvanced* p) {
        p->SetValidRange(1, 1024, 0x00FF);
        p->SetUpdatesAsTakes(true);
    });
    ASSERT_EQ(1023, k->GetFirstValidDestEnd());
    ASSERT_EQ(63, k->GetSystemValidDestEnd());
    TLevel lv[16];
    TSrcDest sr[16];
    TDestLock lock = LOCK_DISABLED;
    for (TSrcDest d : {64, 500, 1023}) {
        EXPECT_TRUE(k->IsDestValid(d, 0));
        EXPECT_FALSE(k->ReceiveXptTake(3, d, 0x0001)) << d;
        EXPECT_FALSE(k->ReceiveXptUpdate(3, d, 0x0001)) << d;
        EXPECT_FALSE(k->ReceiveXptAck(3, d, 0x0001)) << d;
        EXPECT_FALSE(k->ReceiveXptInterrogate(d, 0x00FF)) << d;
        EXPECT_EQ(0, k->ReceiveXptInterrogate(d, 0x00FF, lv, sr)) << d;
        EXPECT_FALSE(k->ReceiveLockTake(d, LOCK_ENABLED)) << d;
        EXPECT_FALSE(k->ReceiveLockUpdate(d, LOCK_ENABLED)) << d;
        EXPECT_FALSE(k->ReceiveLockInterrogate(d, lock)) << d;
        EXPECT_FALSE(k->GetLockStatus(d)) << d;
        EXPECT_EQ(65535, k->GetConnectedSource(d, 0)) << d;
    }
    // The refresh cycle passes through them; the system part of the range
    // still works.
    EXPECT_TRUE(k->ReceiveXptTake(3, 63, 0x0001));
    EXPECT_EQ(3, r->pm.GetXPT(63, 0));
    EXPECT_TRUE(k->QuietAt(1, kQuietMs));
}

TEST(AdvancedPath, LevelShiftCarriesTakesAndConfirmationsBetweenSystemAndRouterLevels)
{
    Rig* r = new Rig(2);
    CTestAdvanced *a = r->prots[0], *router = r->prots[1];
    r->Build(RT_MODE_BRIDGE, [](int i, CTestAdvanced* p) {
        if (i == 1) {
            p->SetControllingProtocol(true, 0x000F);  // router levels 0..3
            p->SetValidRange(0, 0, 0x00F0);           // are system levels 4..7
            p->SetControllingLevelShift();
        }
    });
    ASSERT_EQ(4, router->GetLevelShift());

    // System level 5 goes to the router as router level 1.
    ASSERT_TRUE(a->ReceiveXptTake(3, 10, 0x0020));
    ASSERT_TRUE(router->WaitSent(1, kWaitMs));
    EXPECT_EQ((SSent{"SendXptTake", 3, 10, 0x0002}), router->Sent()[0]);
    EXPECT_EQ(65535, r->pm.GetXPT(10, 5));  // pending until the router confirms

    // The router's report on router level 1 sets system level 5, which the
    // requester hears of and the router is not echoed.
    ASSERT_TRUE(router->ReceiveXptUpdate(3, 10, 0x0002));
    EXPECT_EQ(3, r->pm.GetXPT(10, 5));
    ASSERT_TRUE(a->WaitSent(1, kWaitMs));
    EXPECT_EQ((SSent{"SendXptUpdate", 3, 10, 0x0020}), a->Sent()[0]);
    EXPECT_TRUE(router->QuietAt(1, kQuietMs));

    // A take on a system level the router does not control stays pending
    // with nobody to carry it out.
    ASSERT_TRUE(a->ReceiveXptTake(4, 11, 0x0001));
    EXPECT_TRUE(router->QuietAt(1, kQuietMs));
}

// ------------------------------------------------------------ names

TEST(AdvancedPath, SystemNamesInThePortsNumbering)
{
    Rig* r = new Rig(1);
    CTestAdvanced* p = r->prots[0];
    r->Build(RT_MODE_SC, [](int, CTestAdvanced* a) { a->SetSrceDestOffsets(10, 16); });
    CNameTable* shortNames = r->names.GetSystemShortNameTable();
    CNameTable* longNames = r->names.GetSystemLongNameTable();
    ASSERT_TRUE(shortNames->SetName(NAME_DESTINATION, 18, "VTR 19"));
    ASSERT_TRUE(longNames->SetName(NAME_DESTINATION, 18, "VTR NINETEE"));  // kept to 10 characters
    ASSERT_TRUE(shortNames->SetName(NAME_SOURCE, 12, "CAM 13"));
    ASSERT_TRUE(shortNames->SetName(NAME_LEVEL, 2, "AES 2"));

    struct Case {
        eNameTableType type;
        bool lcd;
        int idx;
        int maxLen;
        bool ok;
        const char* name;
    } cases[] = {
        {NAME_DESTINATION, false, 2, 11, true, "VTR 19"},       // wire 2 + 16
        {NAME_DESTINATION, true, 2, 11, true, "VTR NINETE"},
        {NAME_DESTINATION, true, 2, 64, true, "VTR NINETE"},
        {NAME_SOURCE, false, 2, 11, true, "CAM 13"},            // wire 2 + 10
        {NAME_LEVEL, false, 2, 11, true, "AES 2"},              // levels are not renumbered
        {NAME_DESTINATION, false, 2, 10, false, ""},            // buffer too small
        {NAME_DESTINATION, false, 48, 11, false, ""},           // 64: past the table
        {NAME_DESTINATION, false, -1, 11, false, ""},
        {NAME_DESTINATION, false, 65535, 11, false, ""},
        {NAME_SOURCE, false, 9999, 11, false, ""},              // the idle source has no name
        {NAME_LEVEL, false, 16, 11, false, ""},
        {NAME_INPUT, false, 2, 11, false, ""},
        {NAME_MAX, false, 2, 11, false, ""},
    };
    for (const Case& c : cases) {
        char buf[64];
        memset(buf, 'x', sizeof buf);
        EXPECT_EQ(c.ok, p->GetSystemName(c.type, c.lcd, c.idx, buf, c.maxLen, 0)) << c.type << "/" << c.idx;
        if (c.ok) {
            EXPECT_STREQ(c.name, buf) << c.type << "/" << c.idx;
        }
    }

    // A name written through the port is read back at the same port number.
    ASSERT_TRUE(p->SetSystemName(NAME_DESTINATION, false, 3, "NEWNAME", 0));
    EXPECT_STREQ("NEWNAME", shortNames->GetName(NAME_DESTINATION, 19));
    char buf[11];
    ASSERT_TRUE(p->GetSystemName(NAME_DESTINATION, false, 3, buf, sizeof buf, 0));
    EXPECT_STREQ("NEWNAME", buf);
    ASSERT_TRUE(p->SetSystemName(NAME_SOURCE, true, 0, "LONGSRC", 0));
    EXPECT_STREQ("LONGSRC", longNames->GetName(NAME_SOURCE, 10));
    EXPECT_FALSE(p->SetSystemName(NAME_DESTINATION, false, 48, "X", 0));
    EXPECT_FALSE(p->SetSystemName(NAME_INPUT, false, 3, "X", 0));
    EXPECT_FALSE(p->SetSystemName(NAME_DESTINATION, false, 3, nullptr, 0));
    EXPECT_FALSE(p->GetSystemName(NAME_DESTINATION, false, 3, nullptr, 11, 0));
}

TEST(AdvancedPath, NoNameTablesNoNames)
{
    Rig* r = new Rig(1, false);
    CTestAdvanced* p = r->prots[0];
    char buf[11];
    EXPECT_FALSE(p->GetSystemName(NAME_DESTINATION, false, 0, buf, sizeof buf, 0));  // not yet initialised
    r->Build(RT_MODE_SC, [](int, CTestAdvanced*) {});
    EXPECT_FALSE(p->GetSystemName(NAME_DESTINATION, false, 0, buf, sizeof buf, 0));
    EXPECT_FALSE(p->SetSystemName(NAME_DESTINATION, false, 0, "X", 0));
}

}  // namespace
