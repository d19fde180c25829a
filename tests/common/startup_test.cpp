// Start-up sequence and main loop, run in the test process on the real global
// managers. CTest runs each test in a process of its own, so each starts
// from freshly constructed globals.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <thread>

#include "common/protocols/protocol_table.h"
#include "common/system/config_manager.h"
#include "common/sc_main.h"
#include "common/base/trace.h"
#include "menus/menu_manager.h"
#include "platform_linux/card_root.h"
#include "platform_linux/platform_services.h"
#include "tests/support/harness.h"

namespace {

class Startup : public ::testing::Test {
protected:
    void SetUp() override { CardRootSet(root.Path().c_str()); }
    void TearDown() override
    {
        platform_sramClose();
        CardRootSet(nullptr);
    }
    sc_test::CardRoot root;
};

TEST_F(Startup, OnlyTheConfigurationItemIsTracedAfterStartUp)
{
    ScStartup();
    EXPECT_TRUE(main_task_started);
    EXPECT_TRUE(ScInitComplete());
    EXPECT_EQ(1u, __trace_enable_bitmap.load());
    EXPECT_STREQ("Configuration", __trace_names[0]);
    EXPECT_STREQ("TAKE", __trace_names[1]);
    EXPECT_STREQ("", __trace_names[8]);
    EXPECT_TRUE(CPlatformServices::IsCardMaster());
}

TEST(Trace, ItemsOutsideTheMaskChangeNothing)
{
    __trace_enable_bitmap = 1;
    TraceEnable(40);
    TraceEnable(32);
    TraceEnable(-1);
    EXPECT_EQ(1u, __trace_enable_bitmap.load());
    TraceEnable(3);
    EXPECT_EQ(9u, __trace_enable_bitmap.load());
    TraceDisable(0);
    EXPECT_EQ(8u, __trace_enable_bitmap.load());
    TraceClearAll();
    EXPECT_EQ(0u, __trace_enable_bitmap.load());
    char longName[300];
    memset(longName, 'n', sizeof longName - 1);
    longName[sizeof longName - 1] = '\0';
    TraceSetName(6, longName);
    EXPECT_EQ(127u, strlen(__trace_names[6]));
}

TEST_F(Startup, ConfigNameIsUntouchedUntilTheFirstBuild)
{
    char name[SC_CONFIG_NAME_LEN];
    strcpy(name, "untouched");
    EXPECT_FALSE(SCGetConfigName(name));
    EXPECT_STREQ("untouched", name);
    root.WriteFile("mnt/flash/home/kivet3g/config.d/live/system00.kesl", "configName = \"Studio A\"\n");
    ScStartup();
    _configManager.ActivateNewConfiguration();
    ScMainLoopOnce();
    EXPECT_TRUE(SCGetConfigName(name));
    EXPECT_STREQ("Studio A", name);
    EXPECT_TRUE(SCGetConfigName(nullptr));
}

TEST_F(Startup, TwoRequestsWithinOnePassGiveOneRebuild)
{
    ScStartup();
    std::atomic<bool> stop{false};
    std::thread loop([&] {
        while (!stop)
            ScMainLoopOnce();
    });
    // Two requests in quick succession, while the loop sleeps its 100 ms.
    _configManager.ActivateNewConfiguration();
    CMenuManager::Reconfigure();
    EXPECT_TRUE(sc_test::Eventually([] { return _configManager.ConfigureCount() == 1; }, 2000));
    EXPECT_FALSE(sc_test::Eventually([] { return _configManager.ConfigureCount() > 1; }, 400));
    EXPECT_EQ(0u, _configManager.ShutdownCount());  // the first shutdown has nothing to stop

    // A later request rebuilds again, shutting the running one down first.
    _configManager.ActivateNewConfiguration();
    EXPECT_TRUE(sc_test::Eventually([] { return _configManager.ConfigureCount() == 2; }, 2000));
    EXPECT_EQ(1u, _configManager.ShutdownCount());

    stop = true;
    _configManager.ActivateNewConfiguration();
    loop.join();
}

TEST_F(Startup, RequestIsReadAndClearedAtOnce)
{
    EXPECT_FALSE(_configManager.ReconfigureRequired());
    _configManager.ActivateNewConfiguration();
    _configManager.ActivateNewConfiguration();
    EXPECT_TRUE(_configManager.ReconfigureRequired());
    EXPECT_FALSE(_configManager.ReconfigureRequired());
    // Requests raised from many threads while the reader consumes: every
    // request made after the last consumption is still seen.
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 20000; ++i)
            _configManager.ActivateNewConfiguration();
        done = true;
    });
    while (!done)
        _configManager.ReconfigureRequired();
    writer.join();
    _configManager.ActivateNewConfiguration();
    EXPECT_TRUE(_configManager.ReconfigureRequired());
}

TEST_F(Startup, ListenerBeforeStartUpWaitsThenRaisesTheRequest)
{
    std::atomic<bool> returned{false};
    std::thread notifier([&] {
        _configListener.ActivateNewConfiguration();
        returned = true;
    });
    EXPECT_FALSE(sc_test::Eventually([&] { return returned.load(); }, 200));
    EXPECT_FALSE(_configManager.ReconfigureRequired());
    ScStartup();
    EXPECT_TRUE(sc_test::Eventually([&] { return returned.load(); }, 2000));
    notifier.join();
    EXPECT_TRUE(_configManager.ReconfigureRequired());
}

TEST_F(Startup, NotifierActivatesOnceAtStartAndOncePerLoad)
{
    ScStartup();
    InitSysConfigNotifyMgr(0, nullptr);
    EXPECT_TRUE(sc_test::Eventually([] { return _configManager.ReconfigureRequired(); }, 2000));
    LoadAndActivateSysCfg(nullptr);
    EXPECT_TRUE(sc_test::Eventually([] { return _configManager.ReconfigureRequired(); }, 2000));
    EXPECT_FALSE(sc_test::Eventually([] { return _configManager.ReconfigureRequired(); }, 200));
}

// Requests that come while one is pending or within a second of the last
// rebuild are served once, a second after that rebuild; on the test clock,
// from across the wrap of the millisecond counter.
TEST(ReconfigureRequests, AreMergedAndSpacedASecondAfterTheLastRebuild)
{
    sc_test::CardRoot root;
    CardRootSet(root.Path().c_str());
    CPlatformServices::UseTestClock();
    CConfigurationManager cm(BuiltInProtocolTable());
    cm.Init(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    struct Step {
        uint32_t at;    // ms after the start
        bool request;   // a request comes (menu, Zelnor port or notifier alike)
        bool served;    // the main loop's look finds a rebuild due (and makes it)
    };
    const Step steps[] = {
        {0, true, true},       // the first one at once
        {300, true, false},    // within the second: waits
        {600, true, false},    // and merges with the one waiting
        {999, false, false},
        {1000, false, true},   // a second after the rebuild: once for both
        {1000, false, false},
        {1600, false, false},
        {2500, true, true},    // long after the last rebuild: at once
        {2600, true, false},
        {3499, false, false},
        {3500, false, true},
        {9000, false, false},  // nothing asked, nothing done
    };
    uint32_t now = 0;
    unsigned builds = 0;
    for (const Step& s : steps) {
        CPlatformServices::AdvanceTestClock(s.at - now);
        now = s.at;
        if (s.request)
            cm.ActivateNewConfiguration();
        const bool due = cm.ReconfigureRequired();
        EXPECT_EQ(s.served, due) << "at " << s.at << " ms";
        if (due) {
            cm.Configure();
            ++builds;
        }
    }
    EXPECT_EQ(4u, builds);  // for six requests
    EXPECT_EQ(4u, cm.ConfigureCount());
    // A rebuild long ago never looks recent once the counter has wrapped.
    CPlatformServices::AdvanceTestClock(0xFFFFFFFFu - 500);
    cm.ActivateNewConfiguration();
    EXPECT_TRUE(cm.ReconfigureRequired());
    CPlatformServices::UseSystemClock();
    CardRootSet(nullptr);
}

}  // namespace
