// Per-port options of the advanced protocol without running threads: valid
// ranges and levels, offsets with their 65535 "filtered" results, level
// shift, refresh cycling, and router translation both ways through a map.
#include <gtest/gtest.h>

#include <vector>

#include "tests/common/routing/adv_test_protocol.h"

namespace {

using adv_test::CTestAdvanced;

const TSrcDest NONE = 65535;
const TSrcDest IDLE = 9999;

// ------------------------------------------------------------ valid range and levels

TEST(AdvancedOptions, DefaultsAddressEveryDestinationAndLevelAndControlNothing)
{
    CTestAdvanced p;
    EXPECT_EQ(-1, p.GetAttachedDeviceId());
    EXPECT_EQ(0, p.GetFirstValidDestStart());
    EXPECT_EQ(63, p.GetFirstValidDestEnd());
    EXPECT_EQ(0xFFFF, p.GetValidLevels());
    EXPECT_TRUE(p.IsDestValid(0, 0));
    EXPECT_TRUE(p.IsDestValid(63, 15));
    EXPECT_FALSE(p.IsDestValid(64));
    EXPECT_FALSE(p.IsControllingProtocol(0));
    EXPECT_FALSE(p.IsControllingProtocol(0, 0));
    EXPECT_FALSE(p.IsUpdateValidAsTake(0, 0));
    EXPECT_EQ(nullptr, p.GetRouterMap());
    EXPECT_EQ(0, p.GetLevelShift());
    for (TSrcDest n : {0, 5, 63, 9999, 65535}) {
        EXPECT_EQ(n, p.RemapDestOnInput(n));
        EXPECT_EQ(n, p.RemapDestOnOutput(n));
        EXPECT_EQ(n, p.RemapSrceOnInput(n));
        EXPECT_EQ(n, p.RemapSrceOnOutput(n));
    }
}

TEST(AdvancedOptions, ValidRangeTakesOneBasedValuesAndZeroMeansTheWholeRange)
{
    struct Case {
        TSrcDest start, end;
        TLevel levels;
        TSrcDest wantStart, wantEnd, systemEnd;
    } cases[] = {
        {0, 0, 0x0003, 0, 63, 63},
        {5, 8, 0xFFFF, 4, 7, 7},
        {1, 64, 0x0001, 0, 63, 63},
        {64, 64, 0x8000, 63, 63, 63},
        {1, 1024, 0x00FF, 0, 1023, 63},  // a KRT port addresses beyond the system's 64
        {0, 2000, 0x00FF, 0, 1999, 63},
    };
    for (const Case& c : cases) {
        CTestAdvanced p;
        p.SetValidRange(c.start, c.end, c.levels);
        EXPECT_EQ(c.wantStart, p.GetFirstValidDestStart()) << c.start << "-" << c.end;
        EXPECT_EQ(c.wantEnd, p.GetFirstValidDestEnd()) << c.start << "-" << c.end;
        EXPECT_EQ(c.systemEnd, p.GetSystemValidDestEnd()) << c.start << "-" << c.end;
        EXPECT_EQ(c.levels, p.GetValidLevels());
    }
}

TEST(AdvancedOptions, DestinationValidityByRangeAndLevel)
{
    CTestAdvanced p;
    p.SetValidRange(5, 8, 0x0005);  // destinations 4..7 on levels 0 and 2
    p.SetUpdatesAsTakes(true);
    struct Case {
        TSrcDest dest;
        unsigned level;
        bool valid, validAnyLevel;
    } cases[] = {
        {3, 0, false, false}, {4, 0, true, true},   {7, 2, true, true},   {8, 0, false, false},
        {4, 1, false, true},  {4, 15, false, true}, {4, 16, false, true}, {4, 40, false, true},
        {65535, 0, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.valid, p.IsDestValid(c.dest, c.level)) << c.dest << "/" << c.level;
        EXPECT_EQ(c.validAnyLevel, p.IsDestValid(c.dest)) << c.dest;
        EXPECT_EQ(c.valid, p.IsUpdateValidAsTake(c.dest, c.level)) << c.dest << "/" << c.level;
        EXPECT_EQ(c.validAnyLevel, p.IsUpdateValidAsTake(c.dest)) << c.dest;
    }
    p.SetUpdatesAsTakes(false);
    EXPECT_FALSE(p.IsUpdateValidAsTake(4, 0));
    EXPECT_FALSE(p.IsUpdateValidAsTake(4));
}

TEST(AdvancedOptions, ControllingLevelsIgnoreTheDestination)
{
    CTestAdvanced p;
    p.SetControllingProtocol(true, 0x0012);
    for (TSrcDest d : {0, 63, 500, 65535}) {
        EXPECT_TRUE(p.IsControllingProtocol(d));
        EXPECT_TRUE(p.IsControllingProtocol(d, 1));
        EXPECT_TRUE(p.IsControllingProtocol(d, 4));
        EXPECT_FALSE(p.IsControllingProtocol(d, 0));
        EXPECT_FALSE(p.IsControllingProtocol(d, 16));
    }
    p.SetControllingProtocol(false, 0x0012);
    EXPECT_FALSE(p.IsControllingProtocol(0));
    EXPECT_FALSE(p.IsControllingProtocol(0, 1));
}

TEST(AdvancedOptions, FlagsAndPeriods)
{
    CTestAdvanced p;
    p.SetPeriodicRefresh(true, 500);
    p.SetPeriodicPoll(true, 250);
    EXPECT_TRUE(p.UsePeriodicRefresh());
    EXPECT_EQ(500, p.GetPeriodicRefreshTime());
    EXPECT_TRUE(p.UsePeriodicPoll());
    EXPECT_EQ(250, p.GetPeriodicPollTime());
    p.SetPeriodicRefresh(false, 500);
    p.SetPeriodicPoll(false, 250);
    EXPECT_FALSE(p.UsePeriodicRefresh());
    EXPECT_EQ(0, p.GetPeriodicRefreshTime());
    EXPECT_FALSE(p.UsePeriodicPoll());
    EXPECT_EQ(0, p.GetPeriodicPollTime());

    p.SetRefreshOnNewConnection(true);
    p.SendDeviceStatusNotifications(true);
    p.AllowIdleSource(true);
    p.SetLockResponseToTake(true);
    p.AttachDevice(0x1a);
    EXPECT_TRUE(p.RefreshOnNewConnection());
    EXPECT_TRUE(p.SendDeviceStatusNotifications());
    EXPECT_TRUE(p.AllowIdleSource());
    EXPECT_TRUE(p.IsLockResponseToTake());
    EXPECT_EQ(0x1a, p.GetAttachedDeviceId());
}

// ------------------------------------------------------------ refresh cycle

TEST(AdvancedOptions, RefreshCyclesThroughTheValidRange)
{
    CTestAdvanced p;
    p.SetValidRange(5, 8, 0xFFFF);  // 4..7
    std::vector<TSrcDest> got;
    for (int i = 0; i < 9; ++i)
        got.push_back(p.IncrementRefreshCurrent());
    EXPECT_EQ((std::vector<TSrcDest>{4, 5, 6, 7, 4, 5, 6, 7, 4}), got);

    // At the end of the range: the end, then the start.
    p.PeriodicRefreshCurrent = 7;
    EXPECT_EQ(7, p.IncrementRefreshCurrent());
    EXPECT_EQ(4, p.IncrementRefreshCurrent());

    // A one-destination range and a range past the system's destinations.
    p.SetValidRange(10, 10, 1);
    EXPECT_EQ(9, p.IncrementRefreshCurrent());
    EXPECT_EQ(9, p.IncrementRefreshCurrent());
    p.SetValidRange(1, 1024, 1);
    p.PeriodicRefreshCurrent = 1023;
    EXPECT_EQ(1023, p.IncrementRefreshCurrent());
    EXPECT_EQ(0, p.IncrementRefreshCurrent());
}

// ------------------------------------------------------------ level shift

TEST(AdvancedOptions, ControllingLevelShiftFollowsTheLevelPattern)
{
    struct Case {
        bool controlling;
        TLevel controlled, valid;
        int shift;
    } cases[] = {
        {true, 0x000F, 0x00F0, 4},   // system level 4 is router level 0
        {true, 0x0003, 0x0300, 8},
        {true, 0x0F00, 0x000F, -8},  // router levels above the system's
        {true, 0x0005, 0x0006, 0},   // patterns differ
        {true, 0x0001, 0x0003, 0},
        {true, 0x000F, 0x000F, 99},  // equal masks: left as it was
        {true, 0x0000, 0x00F0, 99},
        {true, 0x000F, 0x0000, 99},
        {false, 0x000F, 0x00F0, 99},
    };
    for (const Case& c : cases) {
        CTestAdvanced p;
        p.SetLevelShift(99);
        p.SetControllingProtocol(c.controlling, c.controlled);
        p.SetValidRange(0, 0, c.valid);
        p.SetControllingLevelShift();
        EXPECT_EQ(c.shift, p.GetLevelShift()) << std::hex << c.controlled << " " << c.valid;
    }
}

// ------------------------------------------------------------ offsets

TEST(AdvancedOptions, OffsetsOnInputAndOutputWithFilteredResults)
{
    struct Case {
        int srceOff, destOff;
        TSrcDest n;
        TSrcDest destIn, destOut, srceIn, srceOut;
    } cases[] = {
        // offset 16 on destinations, 10 on sources
        {10, 16, 2, 18, NONE, 12, NONE},
        {10, 16, 10, 26, NONE, 20, 0},
        {10, 16, 16, 32, 0, 26, 6},
        {10, 16, 63, 79, 47, 73, 53},
        {10, 16, IDLE, 10015, 9983, IDLE, IDLE},
        {10, 16, NONE, NONE, NONE, NONE, NONE},
        // numbers near the top never wrap round into small ones
        {10, 16, 65530, NONE, 65514, NONE, 65520},
        {10, 16, 65519, NONE, 65503, 65529, 65509},
        // negative offsets
        {-4, -4, 2, NONE, 6, NONE, 6},
        {-4, -4, 4, 0, 8, 0, 8},
        {-4, -4, 65533, 65529, NONE, 65529, NONE},
        // a wire number that would land on the idle source is refused
        {10, 0, 9989, 9989, 9989, NONE, 9979},
        {0, 0, 9989, 9989, 9989, 9989, 9989},
        {-10, 0, 9989, 9989, 9989, 9979, NONE},
        // offsets from the file at the ends of int
        {-2147483647 - 1, 2147483647, 5, NONE, NONE, NONE, NONE},
        {2147483647, -2147483647 - 1, 5, NONE, NONE, NONE, NONE},
    };
    for (const Case& c : cases) {
        CTestAdvanced p;
        p.SetSrceDestOffsets(c.srceOff, c.destOff);
        const std::string what = std::to_string(c.srceOff) + "/" + std::to_string(c.destOff) + " n=" +
                                 std::to_string(c.n);
        EXPECT_EQ(c.destIn, p.RemapDestOnInput(c.n)) << what;
        EXPECT_EQ(c.destOut, p.RemapDestOnOutput(c.n)) << what;
        EXPECT_EQ(c.srceIn, p.RemapSrceOnInput(c.n)) << what;
        EXPECT_EQ(c.srceOut, p.RemapSrceOnOutput(c.n)) << what;
    }
}

TEST(AdvancedOptions, IdleSourcePassesAnyOffset)
{
    for (int off : {-100, -1, 0, 1, 10, 9999, 60000}) {
        CTestAdvanced p;
        p.SetSrceDestOffsets(off, off);
        EXPECT_EQ(IDLE, p.RemapSrceOnInput(IDLE)) << off;
        EXPECT_EQ(IDLE, p.RemapSrceOnOutput(IDLE)) << off;
        EXPECT_EQ(NONE, p.RemapSrceOnInput(NONE)) << off;
        EXPECT_EQ(NONE, p.RemapDestOnInput(NONE)) << off;
    }
}

// ------------------------------------------------------------ router map fixture

// System numbers -> router numbers used below:
//   dest 5, system levels 0,1,2 -> output 20 on router levels 0,1,2
//   src 9, system levels 0,1    -> input 30 on router levels 0,1 (not level 2)
//   dest 6 / src 9, system level 3 -> output 21 / input 31 on router level 0
//   dest 7, level 0 -> output 22 router level 5; src 10, level 1 -> input 32
//       router level 5 (same router level, different system levels)
//   dests 3 and 12, level 0 -> output 10 on router level mask 0x0006 (index 1)
//   dest 8, level 0 -> output 40; dest 8 feeds output monitor 1
//   dest 13: level 0 -> output 23 router 0, levels 1,2 -> output 24 router 1,2
//   src 14, levels 0..2 -> input 33 router levels 0..2
class MapFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        map.Init();
        map.SetRouterDestOutput(5, 0, 20, 0x0001);
        map.SetRouterDestOutput(5, 1, 20, 0x0002);
        map.SetRouterDestOutput(5, 2, 20, 0x0004);
        map.SetRouterSrceInput(9, 0, 30, 0x0001);
        map.SetRouterSrceInput(9, 1, 30, 0x0002);
        map.SetRouterDestOutput(6, 3, 21, 0x0001);
        map.SetRouterSrceInput(9, 3, 31, 0x0001);
        map.SetRouterDestOutput(7, 0, 22, 0x0020);
        map.SetRouterSrceInput(10, 1, 32, 0x0020);
        map.SetRouterDestOutput(3, 0, 10, 0x0006);
        map.SetRouterDestOutput(12, 0, 10, 0x0006);
        map.SetRouterDestOutput(8, 0, 40, 0x0001);
        map.SetOutputMonitorDest(0, 8);  // monitor entries are logical destinations
        map.SetRouterDestOutput(13, 0, 23, 0x0001);
        map.SetRouterDestOutput(13, 1, 24, 0x0002);
        map.SetRouterDestOutput(13, 2, 24, 0x0004);
        for (unsigned l = 0; l < 3; ++l)
            map.SetRouterSrceInput(14, l, 33, static_cast<TLevel>(1u << l));
        p.SetRouterMap(&map);
    }
    CRouterMap map;
    CTestAdvanced p;
};

struct Route {
    unsigned a, b, levels;
    bool operator==(const Route& o) const { return a == o.a && b == o.b && levels == o.levels; }
};
std::ostream& operator<<(std::ostream& os, const Route& r)
{
    return os << "(" << r.a << "," << r.b << ",0x" << std::hex << r.levels << std::dec << ")";
}

std::vector<Route> In6(CAdvancedProtocol& p, TInput in, TOutput out, TLevel levels)
{
    TSrcDest s[ADV_REMAP_MAX_ROUTES], d[ADV_REMAP_MAX_ROUTES];
    TLevel l[ADV_REMAP_MAX_ROUTES];
    const int n = p.RemapOnInput(in, out, levels, s, d, l);
    std::vector<Route> r;
    for (int i = 0; i < n; ++i)
        r.push_back(Route{s[i], d[i], l[i]});
    return r;
}
std::vector<Route> In4(CAdvancedProtocol& p, TOutput out, TLevel levels)
{
    TSrcDest d[ADV_REMAP_MAX_ROUTES];
    TLevel l[ADV_REMAP_MAX_ROUTES];
    const int n = p.RemapOnInput(out, levels, d, l);
    std::vector<Route> r;
    for (int i = 0; i < n; ++i)
        r.push_back(Route{0, d[i], l[i]});
    return r;
}
std::vector<Route> Out6(CAdvancedProtocol& p, TSrcDest src, TSrcDest dest, TLevel levels)
{
    TInput s[ADV_REMAP_MAX_ROUTES];
    TOutput d[ADV_REMAP_MAX_ROUTES];
    TLevel l[ADV_REMAP_MAX_ROUTES];
    const int n = p.RemapOnOutput(src, dest, levels, s, d, l);
    std::vector<Route> r;
    for (int i = 0; i < n; ++i)
        r.push_back(Route{s[i], d[i], l[i]});
    return r;
}
std::vector<Route> Out4(CAdvancedProtocol& p, TSrcDest dest, TLevel levels)
{
    TOutput d[ADV_REMAP_MAX_ROUTES];
    TLevel l[ADV_REMAP_MAX_ROUTES];
    const int n = p.RemapOnOutput(dest, levels, d, l);
    std::vector<Route> r;
    for (int i = 0; i < n; ++i)
        r.push_back(Route{0, d[i], l[i]});
    return r;
}

// ------------------------------------------------------------ one level

TEST_F(MapFixture, PhysicalRouteThroughTheMap)
{
    struct Case {
        TSrcDest src, dest;
        unsigned level;
        TInput input;
        TOutput output;
        TLevelIndex levIdx;
    } cases[] = {
        {9, 5, 0, 30, 20, 1},
        {9, 5, 1, 30, 20, 2},
        {9, 5, 2, NONE, 20, 3},    // source not mapped on that level
        {IDLE, 5, 2, IDLE, 20, 3},
        {IDLE, 50, 0, IDLE, NONE, 0},  // idle even where nothing is mapped
        {9, 6, 3, 31, 21, 1},
        {11, 5, 0, NONE, 20, 1},
        {9, 12, 0, 30, 10, 2},     // router level mask 0x0006 is router level 1
        {5, 8, 0, 20, 40, 1},      // monitor destination: the source goes as its output
        {9, 8, 0, NONE, 40, 1},    // ... and destination 9 has no output
        {IDLE, 8, 0, IDLE, 40, 1},
        {9, 5, 16, NONE, NONE, 0},
        {NONE, NONE, 0, NONE, NONE, 0},
        {500, 500, 0, NONE, NONE, 0},
    };
    for (const Case& c : cases) {
        TInput in = 1;
        TOutput out = 1;
        TLevelIndex li = 99;
        p.GetPhysicalRoute(c.src, c.dest, c.level, in, out, li);
        EXPECT_EQ(c.input, in) << c.src << "," << c.dest << " L" << c.level;
        EXPECT_EQ(c.output, out) << c.src << "," << c.dest << " L" << c.level;
        EXPECT_EQ(c.levIdx, li) << c.src << "," << c.dest << " L" << c.level;
    }
}

TEST_F(MapFixture, LogicalRouteThroughTheMap)
{
    struct Case {
        TInput input;
        TOutput output;
        unsigned level;
        TSrcDest src, dest;
        TLevelIndex levIdx;
    } cases[] = {
        {30, 20, 0, 9, 5, 1},
        {30, 20, 1, 9, 5, 2},
        {IDLE, 20, 2, IDLE, 5, 3},
        {31, 21, 0, 9, 6, 4},   // router level 0 of output 21 is system level 3
        {30, 10, 1, NONE, NONE, 0},
        {20, 40, 0, 5, 8, 1},        // monitor output 40 shows output 20, destination 5
        {30, 40, 0, NONE, NONE, 0},  // ... output 30 is not mapped
        {IDLE, 40, 0, IDLE, 8, 1},
        // unmapped pairs name nothing rather than a wrong system route
        {32, 22, 5, NONE, NONE, 0},  // both mapped, different system levels
        {30, 20, 2, NONE, NONE, 0},  // input not mapped on router level 2
        {IDLE, 50, 0, NONE, NONE, 0},
        {30, 500, 0, NONE, NONE, 0},
        {NONE, NONE, 0, NONE, NONE, 0},
    };
    // Output 10 on router level 1 maps back to destination 3 (system level 0),
    // input 30 on router level 1 to source 9 on system level 1: no pair.
    for (const Case& c : cases) {
        TSrcDest s = 1, d = 1;
        TLevelIndex li = 99;
        p.GetLogicalRoute(c.input, c.output, c.level, s, d, li);
        EXPECT_EQ(c.src, s) << c.input << "," << c.output << " L" << c.level;
        EXPECT_EQ(c.dest, d) << c.input << "," << c.output << " L" << c.level;
        EXPECT_EQ(c.levIdx, li) << c.input << "," << c.output << " L" << c.level;
    }
}

TEST(AdvancedTranslation, OneLevelWithoutAMapUsesTheOffsets)
{
    CTestAdvanced p;
    p.SetSrceDestOffsets(10, 16);
    struct Case {
        TSrcDest src, dest;
        unsigned level;
        TInput input;
        TOutput output;
        TLevelIndex levIdx;
    } phys[] = {
        {15, 20, 3, 5, 4, 4},
        {5, 20, 3, NONE, 4, 4},
        {IDLE, 10, 0, IDLE, NONE, 1},
        {15, 16, 15, 5, 0, 16},
    };
    for (const Case& c : phys) {
        TInput in;
        TOutput out;
        TLevelIndex li;
        p.GetPhysicalRoute(c.src, c.dest, c.level, in, out, li);
        EXPECT_EQ(c.input, in) << c.src << "," << c.dest;
        EXPECT_EQ(c.output, out) << c.src << "," << c.dest;
        EXPECT_EQ(c.levIdx, li) << c.src << "," << c.dest;
    }
    // And back: router numbers gain the offsets again.
    for (const Case& c : phys) {
        TInput in;
        TOutput out;
        TLevelIndex li;
        p.GetPhysicalRoute(c.src, c.dest, c.level, in, out, li);
        if (in == NONE || out == NONE)
            continue;
        TSrcDest s, d;
        TLevelIndex back;
        p.GetLogicalRoute(in, out, li - 1u, s, d, back);
        EXPECT_EQ(c.src, s);
        EXPECT_EQ(c.dest, d);
        EXPECT_EQ(li, back);
    }
}

// ------------------------------------------------------------ level masks, router -> system

TEST_F(MapFixture, RouterReportToSystemRoutes)
{
    struct Case {
        TInput in;
        TOutput out;
        TLevel levels;
        std::vector<Route> want;
    } cases[] = {
        {30, 20, 0x0003, {{9, 5, 0x0003}}},
        {30, 20, 0x0007, {{9, 5, 0x0003}}},   // router level 2 has no input entry
        {IDLE, 20, 0x0007, {{IDLE, 5, 0x0007}}},
        {31, 21, 0x0001, {{9, 6, 0x0008}}},   // router level 0 is system level 3
        {32, 22, 0x0020, {}},                 // the two ends name different system levels
        {20, 40, 0x0001, {{5, 8, 0x0001}}},   // output 40 shows a monitor: the source is output 20's destination
        {30, 40, 0x0001, {}},                 // ... and output 30 is not mapped
        {33, 24, 0x0006, {{14, 13, 0x0006}}},
        {33, 23, 0x0007, {{14, 13, 0x0001}}},
        {30, 10, 0x0002, {}},                 // dest 3 on system level 0, input on level 1
        {NONE, 20, 0x0001, {}},
        {30, NONE, 0x0001, {}},
        {30, 20, 0x0000, {}},
        {30, 500, 0xFFFF, {}},
        {500, 20, 0xFFFF, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.want, In6(p, c.in, c.out, c.levels)) << c.in << "," << c.out << " L" << std::hex << c.levels;
}

TEST_F(MapFixture, RouterOutputToSystemDestinations)
{
    struct Case {
        TOutput out;
        TLevel levels;
        std::vector<Route> want;
    } cases[] = {
        {20, 0x0007, {{0, 5, 0x0007}}},
        {20, 0xFFFF, {{0, 5, 0x0007}}},
        {21, 0x0001, {{0, 6, 0x0008}}},
        {10, 0x0002, {{0, 3, 0x0001}}},  // the first destination keeps the reverse entry
        {10, 0x0004, {}},
        {24, 0x0006, {{0, 13, 0x0006}}},
        {99, 0x0001, {}},
        {NONE, 0x0001, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.want, In4(p, c.out, c.levels)) << c.out << " L" << std::hex << c.levels;
}

// ------------------------------------------------------------ level masks, system -> router

TEST_F(MapFixture, SystemRouteToRouterRoutes)
{
    struct Case {
        TSrcDest src, dest;
        TLevel levels;
        std::vector<Route> want;
    } cases[] = {
        {9, 5, 0x0003, {{30, 20, 0x0003}}},
        {9, 5, 0x0007, {{30, 20, 0x0003}}},  // source not mapped on system level 2
        {IDLE, 5, 0x0007, {{IDLE, 20, 0x0007}}},
        {9, 6, 0x0008, {{31, 21, 0x0001}}},
        {5, 8, 0x0001, {{20, 40, 0x0001}}},  // monitor destination: the source names an output
        {9, 8, 0x0001, {}},                  // ... and destination 9 has no output
        {9, 12, 0x0001, {{30, 10, 0x0002}}},
        // entries merge only into entry 0
        {14, 13, 0x0007, {{33, 23, 0x0001}, {33, 24, 0x0002}, {33, 24, 0x0004}}},
        {14, 13, 0x0006, {{33, 24, 0x0006}}},
        {9, 50, 0x0001, {}},
        {9, 500, 0xFFFF, {}},
        {500, 5, 0xFFFF, {}},
        {9, 5, 0x0000, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.want, Out6(p, c.src, c.dest, c.levels)) << c.src << "," << c.dest << " L" << std::hex << c.levels;
}

TEST_F(MapFixture, SystemDestinationToRouterOutputs)
{
    struct Case {
        TSrcDest dest;
        TLevel levels;
        std::vector<Route> want;
    } cases[] = {
        {5, 0x0007, {{0, 20, 0x0007}}},
        {5, 0xFFFF, {{0, 20, 0x0007}}},
        {6, 0x0008, {{0, 21, 0x0001}}},
        {12, 0x0001, {{0, 10, 0x0002}}},
        {13, 0x0007, {{0, 23, 0x0001}, {0, 24, 0x0002}, {0, 24, 0x0004}}},
        {50, 0x0001, {}},
        {NONE, 0xFFFF, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.want, Out4(p, c.dest, c.levels)) << c.dest << " L" << std::hex << c.levels;
}

TEST_F(MapFixture, OutputMonitorCheck)
{
    EXPECT_TRUE(p.CheckDestOutputMonitor(8));
    EXPECT_FALSE(p.CheckDestOutputMonitor(40));  // its output is not a destination
    EXPECT_FALSE(p.CheckDestOutputMonitor(5));
    EXPECT_FALSE(p.CheckDestOutputMonitor(NONE));
    p.SetRouterMap(nullptr);
    EXPECT_FALSE(p.CheckDestOutputMonitor(8));
}

TEST_F(MapFixture, NullArraysWriteNothing)
{
    TSrcDest s[ADV_REMAP_MAX_ROUTES], d[ADV_REMAP_MAX_ROUTES];
    TLevel l[ADV_REMAP_MAX_ROUTES];
    EXPECT_EQ(0, p.RemapOnInput(30, 20, 1, nullptr, d, l));
    EXPECT_EQ(0, p.RemapOnInput(30, 20, 1, s, d, nullptr));
    EXPECT_EQ(0, p.RemapOnInput(20, 1, nullptr, l));
    EXPECT_EQ(0, p.RemapOnOutput(9, 5, 1, s, nullptr, l));
    EXPECT_EQ(0, p.RemapOnOutput(5, 1, d, nullptr));
}

// ------------------------------------------------------------ level masks without a map

TEST(AdvancedTranslation, MasksWithoutAMapUseTheOffsets)
{
    CTestAdvanced p;
    p.SetSrceDestOffsets(10, 16);
    // router -> system
    EXPECT_EQ((std::vector<Route>{{15, 18, 0x0003}}), In6(p, 5, 2, 0x0003));
    EXPECT_EQ((std::vector<Route>{{IDLE, 18, 0x0001}}), In6(p, IDLE, 2, 0x0001));
    EXPECT_EQ((std::vector<Route>{}), In6(p, 65530, 2, 0x0001));  // would wrap
    EXPECT_EQ((std::vector<Route>{}), In6(p, 5, NONE, 0x0001));
    EXPECT_EQ((std::vector<Route>{}), In6(p, 5, 2, 0x0000));
    EXPECT_EQ((std::vector<Route>{{0, 18, 0x0003}}), In4(p, 2, 0x0003));
    EXPECT_EQ((std::vector<Route>{}), In4(p, NONE, 0x0003));
    // system -> router
    EXPECT_EQ((std::vector<Route>{{5, 4, 0x0003}}), Out6(p, 15, 20, 0x0003));
    EXPECT_EQ((std::vector<Route>{}), Out6(p, 5, 20, 0x0001));   // source below the offset
    EXPECT_EQ((std::vector<Route>{}), Out6(p, 15, 10, 0x0001));  // destination below the offset
    EXPECT_EQ((std::vector<Route>{{IDLE, 4, 0x0001}}), Out6(p, IDLE, 20, 0x0001));
    EXPECT_EQ((std::vector<Route>{{0, 4, 0x0005}}), Out4(p, 20, 0x0005));
    EXPECT_EQ((std::vector<Route>{}), Out4(p, 10, 0x0005));
}

TEST(AdvancedTranslation, FilteredOutputStillWritesTheFilteredNumbers)
{
    // Callers that ignore the count see 65535 in the filtered slot.
    CTestAdvanced p;
    p.SetSrceDestOffsets(10, 0);
    TInput s[ADV_REMAP_MAX_ROUTES] = {};
    TOutput d[ADV_REMAP_MAX_ROUTES] = {};
    TLevel l[ADV_REMAP_MAX_ROUTES] = {};
    EXPECT_EQ(0, p.RemapOnOutput(5, 3, 0x0001, s, d, l));
    EXPECT_EQ(NONE, s[0]);
    EXPECT_EQ(3, d[0]);
}

// ------------------------------------------------------------ round trips

// A map that renumbers everything: output 63 - dest, input (src + 7) % 64,
// system level l on router level (l + 5) % 16.
TEST(AdvancedTranslation, EveryRouteRoundTripsThroughARenumberingMap)
{
    CRouterMap map;
    map.Init();
    for (unsigned n = 0; n < 64; ++n) {
        for (unsigned l = 0; l < 16; ++l) {
            const TLevel rl = static_cast<TLevel>(1u << ((l + 5) % 16));
            map.SetRouterDestOutput(n, l, 63 - n, rl);
            map.SetRouterSrceInput(n, l, (n + 7) % 64, rl);
        }
    }
    map.SetOutputMonitorDest(3, 40);  // destination 40 feeds a monitor: its sources are destinations
    CTestAdvanced p;
    p.SetRouterMap(&map);
    const TLevel masks[] = {0x0001, 0x8000, 0x0801, 0xFFFF, 0x00F0};
    for (unsigned src = 0; src < 64; ++src) {
        for (unsigned dest = 0; dest < 64; ++dest) {
            for (TLevel m : masks) {
                const std::vector<Route> out = Out6(p, static_cast<TSrcDest>(src), static_cast<TSrcDest>(dest), m);
                ASSERT_EQ(1u, out.size()) << src << "," << dest;
                EXPECT_EQ(dest == 40 ? 63 - src : (src + 7) % 64, out[0].a);
                EXPECT_EQ(63 - dest, out[0].b);
                const std::vector<Route> back = In6(p, static_cast<TInput>(out[0].a), static_cast<TOutput>(out[0].b),
                                                    static_cast<TLevel>(out[0].levels));
                ASSERT_EQ(1u, back.size()) << src << "," << dest;
                EXPECT_EQ((Route{src, dest, m}), back[0]);
            }
        }
    }
    // One level at a time, both ways, for a plain and a monitor destination.
    for (TSrcDest dest : {41, 40}) {
        for (unsigned l = 0; l < 16; ++l) {
            TInput in;
            TOutput out;
            TLevelIndex li;
            p.GetPhysicalRoute(12, dest, l, in, out, li);
            ASSERT_EQ((l + 5) % 16 + 1, li);
            EXPECT_EQ(dest == 40 ? 63 - 12 : 19, in);
            TSrcDest s, d;
            TLevelIndex back;
            p.GetLogicalRoute(in, out, li - 1u, s, d, back);
            EXPECT_EQ(12, s);
            EXPECT_EQ(dest, d);
            EXPECT_EQ(l + 1, back);
        }
    }
}

TEST(AdvancedTranslation, OffsetRoutesRoundTrip)
{
    CTestAdvanced p;
    p.SetSrceDestOffsets(10, 16);
    for (unsigned src = 10; src < 64; ++src) {
        for (unsigned dest = 16; dest < 64; ++dest) {
            const std::vector<Route> out = Out6(p, static_cast<TSrcDest>(src), static_cast<TSrcDest>(dest), 0x0101);
            ASSERT_EQ(1u, out.size());
            const std::vector<Route> back =
                In6(p, static_cast<TInput>(out[0].a), static_cast<TOutput>(out[0].b), 0x0101);
            ASSERT_EQ(1u, back.size());
            EXPECT_EQ((Route{src, dest, 0x0101}), back[0]);
        }
    }
}

}  // namespace
