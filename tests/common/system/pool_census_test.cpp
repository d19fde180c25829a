// The census of every fixed pool, and the sample card's configuration built
// with one pool take after another failing: the real global managers in the
// test process (CTest runs each test in a process of its own).
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/base/fixed_pool.h"
#include "common/protocols/protocol_table.h"
#include "common/routing/protocol_manager.h"
#include "common/sc_main.h"
#include "common/system/config_manager.h"
#include "common/system/port_manager.h"
#include "menus/menu_manager.h"
#include "menus/menuio.h"
#include "platform_linux/card_root.h"
#include "platform_linux/platform_services.h"
#include "tests/support/harness.h"
#include "tests/support/memory_port.h"

namespace {

const char* const kSampleLive = SC_SOURCE_DIR "/examples/card/mnt/flash/home/kivet3g/config.d/live/";
const char* const kSampleFiles[] = {"frame_config.txt", "system01.kesl", "router01.kesl", "sysnames.kesl",
                                    "disnames.kesl"};
const int kWaitMs = 5000;

typedef std::map<std::string, SPoolFigures> TCensus;

TCensus Census()
{
    SPoolFigures pools[CConfigurationManager::kCensusPools];
    const int n = _configManager.PoolCensus(pools, CConfigurationManager::kCensusPools);
    TCensus census;
    for (int i = 0; i < n; ++i)
        census[pools[i].Name] = pools[i];
    return census;
}

unsigned TotalMisses(const TCensus& c)
{
    unsigned n = 0;
    for (const auto& p : c)
        n += p.second.Misses;
    return n;
}

// The controller started on a card root holding the given live files.
class Card : public ::testing::Test {
protected:
    void StartWith(const std::map<std::string, std::string>& liveFiles)
    {
        for (const auto& f : liveFiles)
            root.WriteFile(std::string("mnt/flash/home/kivet3g/config.d/live/") + f.first, f.second);
        CardRootSet(root.Path().c_str());
        ScStartup();
    }
    void TearDown() override
    {
        PoolFaultArm(0);
        platform_sramClose();
        CardRootSet(nullptr);
    }

    // One rebuild, as the main loop does it; returns what it printed.
    std::string Rebuild()
    {
        testing::internal::CaptureStdout();
        _configManager.ActivateNewConfiguration();
        ScMainLoopOnce();
        return testing::internal::GetCapturedStdout();
    }
    std::string TearDownConfiguration()
    {
        testing::internal::CaptureStdout();
        _configManager.Shutdown();
        return testing::internal::GetCapturedStdout();
    }
    static bool AnswersOnFixedPort()
    {
        sc_test::TcpClient zelnor;
        return zelnor.ConnectWithin("127.0.0.1", CConfigurationManager::kFixedZelnorPort, kWaitMs) &&
               zelnor.Send(".IV001\r") && zelnor.WaitFor(".AV001,", kWaitMs);
    }

    sc_test::CardRoot root;
};

// The sample card.
class SampleCard : public Card {
protected:
    void SetUp() override
    {
        std::map<std::string, std::string> files;
        for (const char* f : kSampleFiles) {
            std::ifstream in(std::string(kSampleLive) + f, std::ios::binary);
            std::stringstream text;
            text << in.rdbuf();
            ASSERT_FALSE(text.str().empty()) << f;
            files[f] = text.str();
        }
        StartWith(files);
    }
};

TEST_F(SampleCard, CensusCountsWhatTheConfigurationHoldsAndEveryPoolIsFullAgainAfterIt)
{
    TCensus idle = Census();
    ASSERT_GE(idle.size(), static_cast<size_t>(CConfigurationManager::kCensusSharedPools));
    for (const auto& p : idle)
        EXPECT_EQ(0u, p.second.InUse) << p.first;

    Rebuild();
    TCensus up = Census();
    // Every protocol and port of the configuration, at least the fixed Zelnor
    // port, the frame's router and the four automation ports; the five TCP
    // server ports each hold an accept slot.
    EXPECT_EQ(static_cast<unsigned>(_protocolManager.ActiveCount()), up["protocols"].InUse);
    EXPECT_GE(up["protocols"].InUse, 6u);
    EXPECT_EQ(static_cast<unsigned>(_portManager.GetActiveCount()), up["ports"].InUse);
    EXPECT_GE(up["ports"].InUse, 6u);
    EXPECT_EQ(5u, up["accept slots"].InUse);
    EXPECT_EQ(1u, up["routers"].InUse);
    EXPECT_EQ(0u, up["name tables"].InUse);
    EXPECT_EQ(0u, TotalMisses(up));
    EXPECT_EQ(BuiltInProtocolTable().PoolTotal(), up["protocols"].Size);
    EXPECT_TRUE(AnswersOnFixedPort());

    // The menu item shows the same figures.
    sc_test::MemoryPort out{PORT_TYPE_TCP_SERVER, 2005};
    IStreamPortIO* telnet = menuio_port(1);
    menuio_attach_port(1, &out);
    show_card_details("", 0, 1);
    menuio_attach_port(1, telnet);  // the main loop serves the console while it waits
    const std::string page = out.TakeSent();
    EXPECT_NE(std::string::npos, page.find("Card details:")) << page;
    EXPECT_NE(std::string::npos, page.find("protocols")) << page;
    char line[80];
    snprintf(line, sizeof line, "%-14s %6u %7u %5u %7u", "accept slots", up["accept slots"].Size, 5u,
             up["accept slots"].HighWater, 0u);
    EXPECT_NE(std::string::npos, page.find(line)) << page;

    TearDownConfiguration();
    TCensus down = Census();
    for (const auto& p : down) {
        EXPECT_EQ(0u, p.second.InUse) << p.first;
        EXPECT_GE(p.second.HighWater, up[p.first].InUse) << p.first;
    }
}

// A Zirodo-Zire server with two panels and a KRT router line with one
// router: protocols with fixed pools of their own. (The Vebus slave's pool
// is in the census all the same: the census walks every pooled protocol.)
class ProtocolPoolsCard : public Card {
protected:
    void SetUp() override
    {
        StartWith({{"frame_config.txt", "VEBUSADDR=\x01"},
                   {"system01.kesl",
                    "object ConfigSettings() { configName = \"Pools\" systemMode = sc }\n"
                    "object KnownPorts() {\n"
                    "  obj Port(1) { Interface = UDP Protocol = ZIRODOZIRE UdpPort = 4040 }\n"
                    "  obj Port(2) { Interface = VEBUS1 Protocol = VEBUS_KRT_ROUTER }\n"
                    "}\n"
                    "object KnownDevices() {\n"
                    "  obj Device(1) { deviceType = Panel deviceVebus = 33 deviceProtocol = ZIRODOZIRE"
                    " deviceIp = \"127.0.0.2\" deviceConfig = \"zz.bin\" }\n"
                    "  obj Device(2) { deviceType = Panel deviceVebus = 34 deviceProtocol = ZIRODOZIRE"
                    " deviceIp = \"127.0.0.3\" deviceConfig = \"zz.bin\" }\n"
                    "  obj Device(3) { deviceType = Krt deviceVebus = 5 }\n"
                    "}\n"},
                   {"zz.bin", std::string(600, '\x5a')}});
    }
};

// The protocols' own pools, by name, with their sizes.
const std::map<std::string, unsigned> kProtocolPools = {
    {"vebus requests", 31},   {"krt broadcasts", 1023}, {"zire devices", 128}, {"zire channels", 128},
    {"zire items", 2560},     {"zire blocks", 2048},    {"zire users", 10240}, {"zire timers", 800},
    {"buddy groups", 10},     {"panel updates", 128},
};

TEST_F(ProtocolPoolsCard, OwnPoolsOfTheProtocolsFollowTheSharedOnesAndAreFullAgainAfterEachShutdown)
{
    SPoolFigures pools[CConfigurationManager::kCensusPools];
    const int n = _configManager.PoolCensus(pools, CConfigurationManager::kCensusPools);
    ASSERT_LT(n, CConfigurationManager::kCensusPools) << "the census was cut";
    const char* const shared[] = {"protocols", "ports", "accept slots", "update records",
                                  "routers", "name tables", "devices", "LCD panels", "XY panels"};
    ASSERT_EQ(static_cast<int>(sizeof shared / sizeof shared[0]), CConfigurationManager::kCensusSharedPools);
    for (int i = 0; i < CConfigurationManager::kCensusSharedPools; ++i)
        EXPECT_STREQ(shared[i], pools[i].Name) << i;
    std::map<std::string, unsigned> own;
    for (int i = CConfigurationManager::kCensusSharedPools; i < n; ++i)
        own[pools[i].Name] = pools[i].Size;
    EXPECT_EQ(kProtocolPools, own);

    for (int cycle = 1; cycle <= 3; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        const std::string lines = Rebuild();
        ASSERT_NE(std::string::npos, lines.find("Protocol - Zirodozire protocol started")) << lines;
        ASSERT_NE(std::string::npos, lines.find("Protocol - KRT Vebus Router Protocol on VEBUS1 started")) << lines;
        TCensus up = Census();
        EXPECT_EQ(2u, up["zire devices"].InUse);
        EXPECT_EQ(2u, up["zire channels"].InUse);
        EXPECT_EQ(0u, TotalMisses(up));

        sc_test::MemoryPort out{PORT_TYPE_TCP_SERVER, 2005};
        IStreamPortIO* telnet = menuio_port(1);
        menuio_attach_port(1, &out);
        show_card_details("", 0, 1);
        menuio_attach_port(1, telnet);  // the main loop serves the console while it waits
        const std::string page = out.TakeSent();
        char line[80];
        snprintf(line, sizeof line, "%-14s %6u %7u %5u %7u", "zire devices", 128u, 2u, 2u, 0u);
        EXPECT_NE(std::string::npos, page.find(line)) << page;
        for (const auto& p : kProtocolPools) {
            snprintf(line, sizeof line, "%-14s %6u", p.first.c_str(), p.second);
            EXPECT_NE(std::string::npos, page.find(line)) << page;
        }

        TearDownConfiguration();
        const TCensus down = Census();
        for (const auto& p : down)
            EXPECT_EQ(0u, p.second.InUse) << p.first;
        EXPECT_EQ(2u, down.at("zire devices").HighWater);
    }
}

// What the configuration prints when a take of that pool fails; an empty
// list: the Part has the setting skipped silently.
const std::map<std::string, std::vector<std::string>> kFailureLines = {
    {"protocols",
     {"WARNING: Failed to allocate protocol type", "Could not allocated fixed Zelnor port",
      "Could not allocated Zelnor Router protocol for virtual serial interface"}},
    {"ports", {}},
    {"accept slots", {"has no free connection slot, server port released"}},
    {"update records", {}},
    {"routers", {}},
    {"name tables", {}},
};

TEST_F(SampleCard, EveryPoolTakeFailedInTurnLeavesTheRestUpAndEveryPoolFull)
{
    Rebuild();
    const int fullProtocols = _protocolManager.ActiveCount();
    TearDownConfiguration();

    unsigned n = 1;
    for (;; ++n) {
        ASSERT_LT(n, 200u) << "takes never ran out";
        const TCensus before = Census();
        PoolFaultArm(n);
        const std::string lines = Rebuild();
        const bool fired = PoolFaultFired();
        PoolFaultArm(0);
        if (!fired)
            break;
        const TCensus after = Census();
        std::string failed;
        for (const auto& p : after) {
            if (p.second.Misses != before.at(p.first).Misses)
                failed = p.first;
        }
        SCOPED_TRACE("take " + std::to_string(n) + " of pool " + failed);
        fprintf(stderr, "take %u: %s\n", n, failed.c_str());
        ASSERT_EQ(1u, TotalMisses(after) - TotalMisses(before)) << lines;
        const std::vector<std::string>& expected = kFailureLines.at(failed);
        bool printed = expected.empty();
        for (const std::string& e : expected)
            printed = printed || lines.find(e) != std::string::npos;
        EXPECT_TRUE(printed) << lines;
        // One setting at most is lost: the frame's router takes its port
        // with it when its router cannot be had.
        EXPECT_GE(_protocolManager.ActiveCount(), fullProtocols - 1) << lines;
        EXPECT_EQ(std::string::npos, lines.find("ASSERT")) << lines;

        TearDownConfiguration();
        for (const auto& p : Census())
            EXPECT_EQ(0u, p.second.InUse) << p.first;
    }
    EXPECT_GT(n, 10u) << "the sample card takes more than ten objects";
    RecordProperty("takes_failed_in_turn", static_cast<int>(n - 1));

    Rebuild();
    EXPECT_EQ(fullProtocols, _protocolManager.ActiveCount());
    EXPECT_TRUE(AnswersOnFixedPort());
}

// Threads and semaphores are made once, at start-up; one that cannot be had
// stops the controller with the condition that failed.
TEST(StartupDeath, AThreadOrSemaphoreThatCannotBeMadeIsFatal)
{
    sc_test::CardRoot root;
    CardRootSet(root.Path().c_str());
    EXPECT_DEATH(
        {
            CPlatformServices::InjectThreadStartFailure(3);
            ScStartup();
        },
        "created == 0");
    EXPECT_DEATH(
        {
            CPlatformServices::InjectSemaphoreFailure(5);
            ScStartup();
        },
        "initialised == 0");
}

}  // namespace
