// The pool of panel-logic objects: lending by class and address, refusals
// counted, and every reconfiguration taking back every lent panel.
#include <gtest/gtest.h>

#include <vector>

#include "tests/panel/panel_rig.h"
#include "tests/support/resident_pages.h"

namespace panel_test {
namespace {

class PanelPool : public PanelRig {};

TEST_F(PanelPool, SixteenLcdPanelsThenRefusals)
{
    std::vector<CPanel*> lent;
    for (int id = 0; id < 16; ++id) {
        CPanel* p = dpm.AllocateDumbPanel(id * 3, PANEL_CLASS_LCD);
        ASSERT_NE(nullptr, p);
        EXPECT_EQ(PANEL_CLASS_LCD, p->GetPanelClass());
        for (CPanel* q : lent)
            EXPECT_NE(q, p);
        lent.push_back(p);
    }
    EXPECT_EQ(16u, dpm.InUse());
    EXPECT_EQ(nullptr, dpm.AllocateDumbPanel(63, PANEL_CLASS_LCD));  // the 17th
    EXPECT_EQ(1u, dpm.Misses());
    EXPECT_EQ(nullptr, dpm.AllocateDumbPanel(0, PANEL_CLASS_LCD));   // address already holds one
    EXPECT_EQ(nullptr, dpm.AllocateDumbPanel(64, PANEL_CLASS_LCD));
    EXPECT_EQ(nullptr, dpm.AllocateDumbPanel(-1, PANEL_CLASS_LCD));
    EXPECT_EQ(nullptr, dpm.AllocateDumbPanel(62, PANEL_CLASS_NONE));

    dpm.ReleaseDumbPanel(3, lent[0]);   // not the panel of that address: ignored
    dpm.ReleaseDumbPanel(1, lent[0]);   // an address that holds none: ignored
    dpm.ReleaseDumbPanel(0, nullptr);
    dpm.ReleaseDumbPanel(99, lent[0]);
    EXPECT_EQ(16u, dpm.InUse());
    dpm.ReleaseDumbPanel(0, lent[0]);
    dpm.ReleaseDumbPanel(0, lent[0]);   // twice: the second changes nothing
    EXPECT_EQ(15u, dpm.InUse());
    EXPECT_EQ(lent[0], dpm.AllocateDumbPanel(63, PANEL_CLASS_LCD));
    EXPECT_EQ(16u, dpm.HighWater());
    EXPECT_EQ(16u, dpm.InUse(PANEL_CLASS_LCD));
    EXPECT_EQ(16u, dpm.HighWater(PANEL_CLASS_LCD));
    EXPECT_EQ(1u, dpm.Misses(PANEL_CLASS_LCD));
    EXPECT_EQ(0u, dpm.InUse(PANEL_CLASS_XY));
    EXPECT_EQ(16u, CDumbPanelManager::PoolSize(PANEL_CLASS_LCD));
    EXPECT_EQ(32u, CDumbPanelManager::PoolSize(PANEL_CLASS_XY));
    const SPoolFigures lcd = dpm.Figures(PANEL_CLASS_LCD);
    EXPECT_STREQ("LCD panels", lcd.Name);
    EXPECT_EQ(16u, lcd.Size);
    EXPECT_EQ(16u, lcd.InUse);
    EXPECT_EQ(16u, lcd.HighWater);
    EXPECT_EQ(1u, lcd.Misses);
    EXPECT_STREQ("XY panels", dpm.Figures(PANEL_CLASS_XY).Name);
    EXPECT_EQ(0u, dpm.Figures(PANEL_CLASS_XY).InUse);

    dpm.Init(nullptr);  // a reconfiguration takes back every one
    EXPECT_EQ(0u, dpm.InUse());
    EXPECT_EQ(0u, dpm.InUse(PANEL_CLASS_LCD));
    EXPECT_EQ(dpm.PoolSize(), dpm.FreeCount());
    EXPECT_NE(nullptr, dpm.AllocateDumbPanel(0, PANEL_CLASS_LCD));
    dpm.Init(nullptr);
}

TEST_F(PanelPool, AFailedTakeIsAMissAndLendsNothing)
{
    PoolFaultArm(2);
    EXPECT_NE(nullptr, dpm.AllocateDumbPanel(1, PANEL_CLASS_XY));
    EXPECT_EQ(nullptr, dpm.AllocateDumbPanel(2, PANEL_CLASS_XY));
    EXPECT_TRUE(PoolFaultFired());
    PoolFaultArm(0);
    EXPECT_EQ(1u, dpm.Misses(PANEL_CLASS_XY));
    EXPECT_EQ(1u, dpm.InUse());
    CPanel* p = dpm.AllocateDumbPanel(2, PANEL_CLASS_XY);  // the address was not marked
    ASSERT_NE(nullptr, p);
    dpm.Init(nullptr);
}

TEST_F(PanelPool, LentPanelsWithTheirTablesComeBackAfterEachCycle)
{
    const std::string text =
        "object KnownSources() { numSources = 8 obj Source(1) { sN = \"CAM 1\" } }\n" +
        MenuFile(Key(1, "bT = \"Source\" bV = 1"));
    const std::string name = files.Write(text, FORM_PACKED);
    for (int cycle = 0; cycle < 3; ++cycle) {
        SCOPED_TRACE(cycle);
        std::vector<std::pair<CLcdPanel*, CNameTable*>> online;
        for (int id = 0; id < 16; ++id) {
            CLcdPanel* p = static_cast<CLcdPanel*>(dpm.AllocateDumbPanel(id, PANEL_CLASS_LCD));
            ASSERT_NE(nullptr, p);
            CNameTable* t = nt.AllocateNameTable();  // 16 panels, 16 tables
            ASSERT_NE(nullptr, t);
            ASSERT_TRUE(config->LoadPanelConfig(files.Dir().c_str(), name.c_str(), t));
            ASSERT_TRUE(p->Init(id, Model(PANEL_MODEL_24), &parent, config.get(), t));
            p->OnBringOnline();
            online.push_back({p, t});
        }
        EXPECT_EQ(nullptr, nt.AllocateNameTable());
        EXPECT_EQ(16u, dpm.InUse());
        // Going offline gives the table back; the reconfiguration takes the panels.
        for (auto& o : online)
            nt.ReleaseNameTable(o.second);
        dpm.Init(nullptr);
        EXPECT_EQ(0u, dpm.InUse());
        EXPECT_EQ(0u, nt.InUse());
    }
}


// The pool lends in rotation, so a steady configuration reaches a new object
// at every reconfiguration: the whole pool is resident once it is built, or
// the card's resident size grows for its first dozen configurations.
TEST(PanelPoolMemory, EveryPanelObjectIsResidentOnceThePoolIsBuilt)
{
    // Page-aligned and fresh, so that nothing but the pool touches it.
    void* mem = sc_test::FreshPages(sizeof(CDumbPanelManager));
    ASSERT_NE(nullptr, mem);
    CDumbPanelManager* pool = new (mem) CDumbPanelManager;
    pool->Init(nullptr);
    EXPECT_EQ(0u, sc_test::AbsentPages(mem, sizeof(CDumbPanelManager)));
    // The manager lives for the whole process on the card; never destroyed here either.
}

}  // namespace
}  // namespace panel_test
