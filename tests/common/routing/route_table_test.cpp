// Route table, its non-volatile store, the configuration model and the
// device manager: no protocol threads needed.
#include <gtest/gtest.h>

#include <vector>

#include "common/protocols/protocol_table.h"
#include "common/routing/device_manager.h"
#include "common/routing/nv_storage.h"
#include "common/routing/protocol_manager.h"
#include "common/routing/route_table.h"
#include "config/sc_config.h"
#include "platform_linux/card_root.h"
#include "platform_linux/platform_services.h"
#include "tests/common/routing/rig.h"
#include "tests/support/harness.h"

namespace {

using routing_test::OpenStore;

// A route table that records its notifications.
class CRecordingTable : public CRouteTable {
public:
    // One record shape serves all five notifications, and a field that a kind does not carry is
    // stored as 0. The last field holds the source for 'T', the lock state for 'L' and the salvo
    // number for 'S'.
    struct SNote {
        char kind;  // 'T' take, 'U' update, 'L' lock take, 'l' lock update, 'S' salvo
        unsigned dest, levels, arg;
    };
    // Filled in call order and never emptied by the class, so a test clears it before the step it
    // wants to measure.
    std::vector<SNote> notes;
    void NotifyRouteTake(TSrcDest d, TLevel l, TSrcDest s) override { notes.push_back({'T', d, l, s}); }
    void NotifyRouteUpdate(TSrcDest d, TLevel l) override { notes.push_back({'U', d, l, 0}); }
    void NotifyLockTake(TSrcDest d, TDestLock k) override { notes.push_back({'L', d, 0, static_cast<unsigned>(k)}); }
    void NotifyLockUpdate(TSrcDest d) override { notes.push_back({'l', d, 0, 0}); }
    void NotifySalvoRequest(int s) override { notes.push_back({'S', 0, 0, static_cast<unsigned>(s)}); }
};

// The store keeps 16 consecutive words per destination, one per level. Destination 4, level 2 is
// therefore 4 * 16 + 2 = 66 words past the base, and the last entry (63, 15) is 1023 past it.
unsigned XptWord(unsigned dest, unsigned level)
{
    return CNVStorage::kXptBaseWord + dest * 16 + level;
}

// Writes just the six characters, one per word, then the format and the marker. Every other word
// keeps its value, so a test can plant route words before or after this call.
void WriteHeader(unsigned short format, unsigned short marker)
{
    const char* h = "MX740T";
    for (unsigned i = 0; i < 6; ++i)
        platform_sramWrite(i, static_cast<unsigned char>(h[i]));
    platform_sramWrite(CNVStorage::kFormatWord, format);
    platform_sramWrite(CNVStorage::kResetMarkerWord, marker);
}

class RouteTable : public ::testing::Test {
protected:
    void SetUp() override { OpenStore(&root); }
    void TearDown() override
    {
        // The store is closed while its card root still exists: the root object is a member and is
        // destroyed only after TearDown has returned.
        platform_sramClose();
        CardRootSet(nullptr);
    }
    sc_test::CardRoot root;
};

TEST_F(RouteTable, FreshStoreIsResetToNoSourceEverywhere)
{
    // Nothing has written a header here, so Init has to take the reset path and fill all 1024
    // entries.
    CRecordingTable t;
    ASSERT_TRUE(t.Init());
    for (unsigned d = 0; d < 64; ++d)
        for (unsigned l = 0; l < 16; ++l)
            ASSERT_EQ(SRCDEST_NONE, t.GetXPT(static_cast<TSrcDest>(d), l));
    const char* h = "MX740T";
    for (unsigned i = 0; i < 6; ++i)
        EXPECT_EQ(static_cast<unsigned char>(h[i]), platform_sramRead(i));
    // These checks use bare word numbers instead of the named constants, which pins the stored
    // layout itself. Moving a constant would make existing stores unreadable and fails here. Words
    // 32 and 33 hold the table's dimensions, 64 destinations by 16 levels.
    EXPECT_EQ(1, platform_sramRead(9));
    EXPECT_EQ(0, platform_sramRead(10));
    EXPECT_EQ(64, platform_sramRead(32));
    EXPECT_EQ(16, platform_sramRead(33));
    EXPECT_EQ(1, platform_sramRead(6));
    EXPECT_EQ(0, platform_sramRead(7));
    EXPECT_EQ(88, platform_sramRead(8));
    EXPECT_EQ(RT_MODE_SC, t.GetRouteTableMode());
    EXPECT_FALSE(t.IsLockSupportLocal());
    // Loading or resetting the table is not a route change, so Init must not send any
    // notification.
    EXPECT_TRUE(t.notes.empty());
}

TEST_F(RouteTable, StoreHeaderDecidesWhetherToReset)
{
    // The contents are kept when the format is at least 1 and the marker is 0. Format 2 shows that
    // a higher number is accepted as well, and marker 0x55 forces a reset even though the format
    // is current.
    struct Case {
        const char* name;
        unsigned short format, marker;
        bool reset;
    } cases[] = {
        {"newer format kept", 2, 0, false},
        {"current format kept", 1, 0, false},
        {"interrupted reset repeated", 1, 0x55, true},
        {"format 0 reset", 0, 0, true},
    };
    for (const Case& c : cases) {
        WriteHeader(c.format, c.marker);
        // The planted source tells the two outcomes apart: 17 is still there if the store was
        // kept, SRCDEST_NONE if it was reset.
        platform_sramWrite(XptWord(4, 2), 17);
        CNVStorage nv;
        nv.Init(true);
        EXPECT_EQ(c.reset ? SRCDEST_NONE : 17, nv.ReadXpt(4, 2)) << c.name;
        // These two words must end up the same on both paths, not only after a reset.
        EXPECT_EQ(0, platform_sramRead(10)) << c.name;
        EXPECT_EQ(88, platform_sramRead(8)) << c.name;
    }
    // A damaged header character resets as well.
    WriteHeader(1, 0);
    // Word 3 normally holds '4'. Format and marker are both good here, so the one wrong character
    // alone has to cause the reset.
    platform_sramWrite(3, 'x');
    platform_sramWrite(XptWord(4, 2), 17);
    CNVStorage nv;
    nv.Init(true);
    EXPECT_EQ(SRCDEST_NONE, nv.ReadXpt(4, 2));
}

TEST_F(RouteTable, InactiveStoreIsBypassed)
{
    // An inactive store still answers: reads give SRCDEST_NONE and writes report success, while
    // the underlying word stays 0. Callers therefore need no separate branch for running without a
    // store.
    CNVStorage nv;
    nv.Init(false);
    EXPECT_EQ(SRCDEST_NONE, nv.ReadXpt(0, 0));
    EXPECT_TRUE(nv.WriteXpt(0, 0, 5));
    EXPECT_EQ(0, platform_sramRead(XptWord(0, 0)));
    TSrcDest all[16];
    EXPECT_TRUE(nv.ReadXpt(3, all));
    EXPECT_EQ(SRCDEST_NONE, all[15]);
    // The destination range is checked even when the store is inactive.
    EXPECT_FALSE(nv.ReadXpt(64, all));
    nv.ResetNv();  // inactive: writes nothing
    // A reset that did write would have left 'M' in word 0.
    EXPECT_EQ(0, platform_sramRead(0));
}

TEST_F(RouteTable, StoreRefusesOutOfRangeEntries)
{
    CNVStorage nv;
    nv.Init(true);
    // Level 16 must be refused by its own check, because 0 * 16 + 16 is also the address of
    // destination 1, level 0.
    EXPECT_FALSE(nv.WriteXpt(64, 0, 1));
    EXPECT_FALSE(nv.WriteXpt(0, 16, 1));
    // An out-of-range read returns 0 here, not SRCDEST_NONE, so the caller can't tell it from
    // source 0 and has to check the range first.
    EXPECT_EQ(0, nv.ReadXpt(64, 0));
    EXPECT_EQ(0, nv.ReadXpt(0, 16));
    EXPECT_EQ(0, platform_sramRead(XptWord(63, 15) + 1));  // word after the table untouched
}

TEST_F(RouteTable, CorruptStoreWordLoadsAsNoSource)
{
    // The header must be valid, or Init would reset the store and wipe the words planted below.
    WriteHeader(1, 0);
    for (unsigned w = 0; w < 64 * 16; ++w)
        platform_sramWrite(CNVStorage::kXptBaseWord + w, 0);
    // Loading accepts sources 0 to 63 and the idle value 9999. The values 64 and 9998 sit right
    // beside those limits and must become SRCDEST_NONE.
    platform_sramWrite(XptWord(3, 2), 100);
    platform_sramWrite(XptWord(3, 3), 64);
    platform_sramWrite(XptWord(3, 4), 9998);
    platform_sramWrite(XptWord(3, 5), 9999);
    platform_sramWrite(XptWord(3, 6), 63);
    CRecordingTable t;
    t.Init();
    EXPECT_EQ(SRCDEST_NONE, t.GetXPT(3, 2));
    EXPECT_EQ(SRCDEST_NONE, t.GetXPT(3, 3));
    EXPECT_EQ(SRCDEST_NONE, t.GetXPT(3, 4));
    EXPECT_EQ(SRCDEST_IDLE, t.GetXPT(3, 5));
    EXPECT_EQ(63, t.GetXPT(3, 6));
    // A stored 0 is a real source, not an empty entry.
    EXPECT_EQ(0, t.GetXPT(3, 7));
}

TEST_F(RouteTable, SetXptRefusesBadArgumentsWithoutNotifying)
{
    CRecordingTable t;
    t.Init();
    // Only the address serves as the requester's identity; the value is never read.
    int requester;
    // Source 9999 (idle) is accepted, but 64 and 65535 are not. An empty level mask is refused
    // too, while 0x8000 shows that the top level, 15, is usable.
    struct Case {
        TSrcDest dest, src;
        TLevel levels;
        bool ok;
    } cases[] = {
        {63, 9999, 0x0001, true}, {64, 1, 0x0001, false}, {0, 64, 0x0001, false},
        {0, 5, 0x0000, false},    {0, 65535, 0x0001, false}, {0, 63, 0x8000, true},
    };
    for (const Case& c : cases) {
        // Cleared for each case, so the size below counts this one call: one note on success, none
        // on refusal.
        t.notes.clear();
        EXPECT_EQ(c.ok, t.SetXPT(c.dest, c.src, c.levels, &requester)) << c.dest << " " << c.src;
        EXPECT_EQ(c.ok ? 1u : 0u, t.notes.size());
    }
    EXPECT_EQ(SRCDEST_IDLE, t.GetXPT(63, 0));
    EXPECT_EQ(&requester, t.GetXPTLastRequester(63, 0));
    // The requester is kept per destination and level. Mask 0x0001 covered level 0 only, so level
    // 1 still has none.
    EXPECT_EQ(nullptr, t.GetXPTLastRequester(63, 1));
    EXPECT_EQ(SRCDEST_NONE, t.GetXPT(10, 16));
    EXPECT_EQ(nullptr, t.GetXPTLastRequester(64, 0));
    TSrcDest all[16];
    EXPECT_FALSE(t.GetXPT(64, all));
    EXPECT_FALSE(t.GetXPT(0, nullptr));
}

TEST_F(RouteTable, SameSourceWritesNothingButStillNotifiesTheFullMask)
{
    CRecordingTable t;
    t.Init();
    // Mask 0x0005 has bits 0 and 2 set, so the source goes into the words of levels 0 and 2 and
    // level 1 keeps no source.
    ASSERT_TRUE(t.SetXPT(7, 3, 0x0005, nullptr));
    EXPECT_EQ(3, platform_sramRead(XptWord(7, 0)));
    EXPECT_EQ(3, platform_sramRead(XptWord(7, 2)));
    // Mark the stored word: a rewrite of the same source must leave it.
    platform_sramWrite(XptWord(7, 0), 1234);
    t.notes.clear();
    // Level 0 already has source 3 and level 1 does not. The table compares with its own copy, not
    // with the store, so the 1234 goes unnoticed and only level 1 is written. The notification
    // still carries 0x0003, not the changed bit 0x0002.
    ASSERT_TRUE(t.SetXPT(7, 3, 0x0003, nullptr));
    EXPECT_EQ(1234, platform_sramRead(XptWord(7, 0)));
    EXPECT_EQ(3, platform_sramRead(XptWord(7, 1)));  // level 1 did change
    ASSERT_EQ(1u, t.notes.size());
    EXPECT_EQ('U', t.notes[0].kind);
    EXPECT_EQ(7u, t.notes[0].dest);
    EXPECT_EQ(0x0003u, t.notes[0].levels);
}

TEST_F(RouteTable, LockStateFromCallerIsNormalised)
{
    CRecordingTable t;
    t.Init();
    int a;
    EXPECT_TRUE(t.SetLock(5, LOCK_ENABLED, &a));
    EXPECT_TRUE(t.SetLock(5, LOCK_ENABLED, &a));
    EXPECT_EQ(2u, t.notes.size());  // notified every time, changed or not
    // Starts as disabled so that the enabled state read below can only have come from GetLock.
    TDestLock l = LOCK_DISABLED;
    // 7 is no named lock state; it is stored as LOCK_ENABLED, so readers never see the odd value.
    EXPECT_TRUE(t.SetLock(6, static_cast<TDestLock>(7), &a));
    EXPECT_TRUE(t.GetLock(6, &l));
    EXPECT_EQ(LOCK_ENABLED, l);
    EXPECT_EQ(&a, t.GetLockLastRequester(6));
    EXPECT_FALSE(t.SetLock(64, LOCK_ENABLED, &a));
    EXPECT_FALSE(t.GetLock(64, &l));
    EXPECT_FALSE(t.GetLock(1, nullptr));
    EXPECT_EQ(nullptr, t.GetLockLastRequester(64));
    // Locks are not kept in the store.
    EXPECT_EQ(SRCDEST_NONE, platform_sramRead(XptWord(6, 0)));
}

TEST_F(RouteTable, RouteSurvivesReinitialisingOverTheSameStoreFile)
{
    char path[CARD_PATH_MAX];
    ASSERT_TRUE(CardPath(CARD_NV_STORE, path, sizeof path));
    {
        // The inner block ends the first device manager and configuration, so the second set has
        // only the store to get its routes from.
        CDeviceManager dm;
        dm.Init();
        CScConfig cfg;
        CProtocolManager* pm = routing_test::Keep(new CProtocolManager(BuiltInProtocolTable()));
        pm->Init(&cfg, &dm, nullptr);
        // Mask 0x0102 selects levels 1 and 8, and 0x8000 below selects level 15. The checks at the
        // end read back exactly these, plus level 0, which was not selected.
        ASSERT_TRUE(pm->SetXPT(12, 40, 0x0102, nullptr));
        ASSERT_TRUE(pm->SetXPT(63, SRCDEST_IDLE, 0x8000, nullptr));
    }
    // Closing and reopening by path makes the second manager read what reached the file.
    platform_sramClose();
    ASSERT_TRUE(platform_sramOpen(path));

    CDeviceManager dm;
    dm.Init();
    CScConfig cfg;
    CProtocolManager* pm = routing_test::Keep(new CProtocolManager(BuiltInProtocolTable()));
    pm->Init(&cfg, &dm, nullptr);
    EXPECT_EQ(40, pm->GetXPT(12, 1));
    EXPECT_EQ(40, pm->GetXPT(12, 8));
    EXPECT_EQ(SRCDEST_NONE, pm->GetXPT(12, 0));
    EXPECT_EQ(SRCDEST_IDLE, pm->GetXPT(63, 15));
    // Requesters are pointers held in memory only, so a reloaded route has none.
    EXPECT_EQ(nullptr, pm->GetXPTLastRequester(12, 1));
}

TEST_F(RouteTable, InitTwiceIsFatal)
{
    // The statement runs in a child process, so its abort does not end the test run. The pattern
    // is searched for in the child's error output.
    EXPECT_DEATH(
        {
            CRecordingTable t;
            t.Init();
            t.Init();
        },
        "!Initd");
}

// ------------------------------------------------------------ configuration

TEST(ScConfig, DefaultsAndBoundedAccessors)
{
    // Init is not called here: the constructor alone has to give all the defaults below.
    CScConfig c;
    EXPECT_STREQ("", c.configName);
    EXPECT_EQ(RT_MODE_BRIDGE, c.GetSystemMode());
    EXPECT_FALSE(c.ForwardSalvoRequest());
    // By default each level triggers on itself alone, so level 4 gives mask 0x0010.
    for (unsigned n = 0; n < 16; ++n) {
        EXPECT_EQ(1u << n, c.GetLevelToTriggerOnIn(static_cast<TLevel>(n)));
        EXPECT_EQ(1u << n, c.GetLevelToTriggerOnOut(static_cast<TLevel>(n)));
    }
    // An index past 15 gives an empty mask, which means no level at all.
    EXPECT_EQ(0, c.GetLevelToTriggerOnIn(16));
    EXPECT_EQ(0, c.GetLevelToTriggerOnOut(0xFFFF));
    // The limits differ per table: ports 0 to 19, salvos 0 to 249, devices 0 to 255. Outside them
    // the accessor returns null. The smallest int is written as a subtraction because its digits
    // alone don't fit an int literal.
    struct Case {
        int i;
        bool port, device, salvo;
    } cases[] = {{-1, false, false, false}, {0, true, true, true},     {19, true, true, true},
                 {20, false, true, true},   {249, false, true, true},  {250, false, true, false},
                 {255, false, true, false}, {256, false, false, false}, {-2147483647 - 1, false, false, false}};
    for (const Case& k : cases) {
        EXPECT_EQ(k.port, c.GetPortSettings(k.i) != nullptr) << k.i;
        EXPECT_EQ(k.device, c.GetDeviceSettings(k.i) != nullptr) << k.i;
        EXPECT_EQ(k.salvo, c.GetSalvo(k.i) != nullptr) << k.i;
    }
    const TPortSettings* p = c.GetPortSettings(3);
    EXPECT_EQ(PORT_NONE, p->PortInterface);
    EXPECT_EQ(38400, p->BaudRate);
    EXPECT_EQ('N', p->Parity);
    EXPECT_EQ(-1, p->SocketPortNumber);
    EXPECT_TRUE(p->IsServer);
    // The default port range is written 1 to 64, whereas route table destinations run from 0 to
    // 63.
    EXPECT_EQ(1, p->ValidDestStart);
    EXPECT_EQ(64, p->ValidDestEnd);
    EXPECT_EQ(0xFFFF, p->ValidLevels);
    const TDeviceSettings* d = c.GetDeviceSettings(255);
    EXPECT_EQ(DEVTYPE_NONE, d->DeviceType);
    EXPECT_EQ(-1, d->DeviceVebus);
    EXPECT_EQ(0xFFFF, d->DeviceLevels);
    EXPECT_EQ(0, c.GetSalvo(0)->NumberOfXpts);

    // Init puts back what a previous load set.
    c.systemMode = RT_MODE_SC;
    // The default for level 2 is 1 << 2 = 0x4, so 0x7 is visibly different until Init restores it.
    c.triggerLevelOnIn[2] = 0x7;
    c.systemSalvos[1].NumberOfXpts = 3;
    c.configName[0] = 'x';
    c.Init();
    EXPECT_EQ(RT_MODE_BRIDGE, c.systemMode);
    EXPECT_EQ(0x4, c.triggerLevelOnIn[2]);
    EXPECT_EQ(0, c.systemSalvos[1].NumberOfXpts);
    EXPECT_STREQ("", c.configName);
}

// ------------------------------------------------------------ device manager

TEST(DeviceManager, OwnershipAndReconfigureFlags)
{
    CDeviceManager dm;
    dm.Init();
    // These addresses are made up. The device manager may store and compare protocol pointers but
    // must not follow them.
    CProtocol* a = reinterpret_cast<CProtocol*>(0x10);
    CProtocol* b = reinterpret_cast<CProtocol*>(0x20);

    EXPECT_TRUE(dm.SetDeviceStatus(9, DEVICESTAT_ONLINE, a));
    EXPECT_FALSE(dm.SetDeviceStatus(9, DEVICESTAT_OFFLINE, b));  // not the owner
    EXPECT_EQ(DEVICESTAT_ONLINE, dm.GetDeviceStatus(9));
    // The owner was already recorded by the first status call. It is hidden until the device is
    // marked valid, after which it appears without a new status.
    EXPECT_EQ(nullptr, dm.GetOwnerProtocol(9));  // not a configured device yet
    dm.SetDeviceValid(9);
    EXPECT_EQ(a, dm.GetOwnerProtocol(9));
    EXPECT_TRUE(dm.SetDeviceStatus(9, DEVICESTAT_ONLINE, b));  // on line: b takes it over
    EXPECT_EQ(b, dm.GetOwnerProtocol(9));
    EXPECT_TRUE(dm.SetDeviceStatus(9, DEVICESTAT_OFFLINE, b));
    EXPECT_EQ(DEVICESTAT_OFFLINE, dm.GetDeviceStatus(9));

    // Identifiers run from 1 to 255, so 0 and 256 are the nearest bad ones. Marking such a device
    // valid must leave no trace.
    for (int id : {0, 256, -1, 1000}) {
        EXPECT_FALSE(dm.SetDeviceStatus(id, DEVICESTAT_ONLINE, a)) << id;
        EXPECT_EQ(DEVICESTAT_OFFLINE, dm.GetDeviceStatus(id));
        dm.SetDeviceValid(id);
        EXPECT_FALSE(dm.GetDeviceValid(id));
        EXPECT_FALSE(dm.SetDeviceReconfigureRequired(id));
        EXPECT_EQ(nullptr, dm.GetOwnerProtocol(id));
    }
    EXPECT_FALSE(dm.SetDeviceReconfigureRequired(10));  // not valid
    EXPECT_TRUE(dm.SetDeviceReconfigureRequired(9));
    // Reading the flag also clears it, so one request leads to one reconfiguration and the second
    // read is false.
    EXPECT_TRUE(dm.GetDeviceReconfigureRequired(9));
    EXPECT_FALSE(dm.GetDeviceReconfigureRequired(9));

    // Reset drops validity and ownership together, so a later reconfigure request is refused until
    // the device is marked valid again.
    dm.Reset();
    EXPECT_FALSE(dm.GetDeviceValid(9));
    EXPECT_EQ(nullptr, dm.GetOwnerProtocol(9));
    EXPECT_FALSE(dm.SetDeviceReconfigureRequired(9));
}

TEST(DeviceManager, ReconfigureBeforeInitIsRefused)
{
    // The identifier is in range, so the refusal comes from no device being valid yet.
    CDeviceManager dm;
    EXPECT_FALSE(dm.SetDeviceReconfigureRequired(5));
}

}  // namespace
