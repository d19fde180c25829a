// The real start-up and main loop: each reconfiguration hands the panel pool
// the protocol manager and the configuration provider and takes back every
// panel lent during the configuration before.
#include <gtest/gtest.h>
#include <string.h>

#include "common/routing/protocol_manager.h"
#include "common/sc_main.h"
#include "common/system/config_manager.h"
#include "common/system/config_provider.h"
#include "common/system/dumb_panel_manager.h"
#include "common/system/nametable_manager.h"
#include "platform_linux/card_root.h"
#include "platform_linux/platform_services.h"
#include "tests/support/harness.h"

namespace {

// Runs the card's start-up and then repeated reconfigurations against the global managers. Each
// cycle activates a configuration, lets one pass of the main loop carry it out, checks that the
// pools are empty, and then borrows panels until both classes run out. Nothing is released here,
// so the empty pool seen in the next cycle is the work of the reconfiguration alone.
TEST(PanelReconfiguration, EveryCycleTakesBackEveryPanel)
{
    sc_test::CardRoot root;
    CardRootSet(root.Path().c_str());
    ScStartup();
    for (int cycle = 0; cycle < 3; ++cycle) {
        SCOPED_TRACE(cycle);
        _configManager.ActivateNewConfiguration();
        ScMainLoopOnce();
        EXPECT_EQ(&_configProvider, _dumbPanelManager.GetConfigProvider());
        EXPECT_EQ(0u, _dumbPanelManager.InUse());
        EXPECT_EQ(0u, _nametableManager.InUse());
        // Twenty requests for 16 LCD panels: four are refused.
        for (int id = 0; id < 20; ++id)
            _dumbPanelManager.AllocateDumbPanel(id, PANEL_CLASS_LCD);
        EXPECT_EQ(16u, _dumbPanelManager.InUse());
        // Forty requests at fresh addresses for 32 XY panels: eight are refused, and 16 + 32 makes
        // 48.
        for (int id = 20; id < 60; ++id)
            _dumbPanelManager.AllocateDumbPanel(id, PANEL_CLASS_XY);
        EXPECT_EQ(48u, _dumbPanelManager.InUse());
        SPoolFigures census[CConfigurationManager::kCensusPools];
        const int n = _configManager.PoolCensus(census, CConfigurationManager::kCensusPools);
        // Counts the matching names, so that a pool absent from the census fails the test instead
        // of skipping its checks.
        int found = 0;
        for (int i = 0; i < n; ++i) {
            if (strcmp(census[i].Name, "LCD panels") == 0 || strcmp(census[i].Name, "XY panels") == 0) {
                EXPECT_EQ(census[i].Size, census[i].InUse) << census[i].Name;
                EXPECT_GT(census[i].Misses, 0u) << census[i].Name;  // the extra takes were refused
                ++found;
            }
        }
        EXPECT_EQ(2, found);
    }
    // Takes back the 48 panels left by the last cycle.
    _configManager.ActivateNewConfiguration();
    ScMainLoopOnce();
    EXPECT_EQ(0u, _dumbPanelManager.InUse());
    EXPECT_EQ(_dumbPanelManager.PoolSize(), _dumbPanelManager.FreeCount());
    platform_sramClose();
    CardRootSet(nullptr);
}

}  // namespace
