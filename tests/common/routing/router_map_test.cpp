/*
 * Checks a router's map between logical numbers and router inputs and outputs, in both directions.
 * One call fills a forward entry, found by logical number and system level, and a reverse entry,
 * found by router input or output and router level. A later call overwrites the forward entry, but
 * the first mapping keeps the reverse one. One table of cases drives both the destination and the
 * source side, and each run also checks that the opposite side stays empty. Monitor slots are
 * tested apart, and the last test goes through a router that owns such a map.
 */
#include <gtest/gtest.h>

#include <vector>

#include "common/routing/router.h"
#include "common/routing/router_map.h"

namespace {

TEST(RouterMap, InitLeavesNothingMapped)
{
    CRouterMap map;
    // The first and last entries are filled beforehand, so an Init that cleared too short a range
    // would be caught.
    map.SetRouterDestOutput(63, 15, 63, 0x8000);
    map.SetRouterSrceInput(0, 0, 0, 0x0001);
    map.SetOutputMonitorDest(7, 4);
    map.SetInputMonitorDest(0, 4);
    map.Init();
    EXPECT_EQ(INPUT_NONE, map.GetInput(0, 0));
    EXPECT_EQ(OUTPUT_NONE, map.GetOutput(63, 15));
    // Level indexes are stored one higher than the real index, which leaves 0 free to mean that
    // nothing is mapped.
    EXPECT_EQ(0, map.GetOutputLevelIdx(63, 15));
    EXPECT_EQ(nullptr, map.GetSource(0, 0));
    EXPECT_EQ(nullptr, map.GetDestination(63, 15));
    for (unsigned m = 0; m < 8; ++m) {
        EXPECT_EQ(OUTPUT_NONE, map.GetInputMonitorDest(m));
        EXPECT_EQ(OUTPUT_NONE, map.GetOutputMonitorDest(m));
    }
    // Reads the arrays directly, because an accessor could hide a stale entry. A reverse entry
    // counts as free when its LevIdx is 0.
    for (int i = 0; i < 64; ++i) {
        for (int l = 0; l < 16; ++l) {
            ASSERT_EQ(INPUT_NONE, map.SourceInput[i][l]);
            ASSERT_EQ(OUTPUT_NONE, map.DestinationOutput[i][l]);
            ASSERT_EQ(0, map.DestinationOutputLevel[i][l]);
            ASSERT_EQ(0, map.InputSource[i][l].LevIdx);
            ASSERT_EQ(0, map.OutputDestination[i][l].LevIdx);
        }
    }
}

TEST(RouterMap, LevelToIdxIsTheLowestSetBit)
{
    // Only the lowest bit counts: 0x0006 has bits 1 and 2 set and gives 1. An empty mask gives -1,
    // so the result must be checked before it is used as an index.
    const struct {
        TLevel mask;
        int idx;
    } cases[] = {{0x0000, -1}, {0x0001, 0}, {0x0006, 1}, {0x0004, 2}, {0x0100, 8}, {0x8000, 15}, {0xFFFF, 0}, {0xF000, 12}};
    for (const auto& c : cases)
        EXPECT_EQ(c.idx, CRouterMap::LevelToIdx(c.mask)) << std::hex << c.mask;
}

// The numbers are plain unsigned so that values above 16 bits, such as 0x10000, reach the map
// uncut.
struct MapCall {
    unsigned number;  // logical destination or source
    unsigned level;   // system level index
    unsigned io;      // router output or input
    TLevel routerLevel;
};

struct Forward {
    unsigned number, level;
    TOutput io;            // expected GetOutput / GetInput
    // Router level index plus one, so mask 0x0004 (index 2) is expected as 3.
    TLevelIndex ioLevel;   // expected GetOutputLevelIdx (destinations only)
};

struct Reverse {
    unsigned io, routerLevel;
    // When false, the entry must be absent and the two fields after it are not looked at.
    bool mapped;
    TLevelIndex levIdx;  // system level + 1
    TSrcDest number;
};

struct MapCase {
    const char* what;
    std::vector<MapCall> calls;
    std::vector<Forward> forward;
    std::vector<Reverse> reverse;
};

const std::vector<MapCase>& Cases()
{
    // Worked through for the fourth case: destination 8 takes output 30 on system level 3 first,
    // so the reverse entry for router level 0 holds 3 + 1 = 4. The second call, on system level 1,
    // sets its own forward entry but leaves that reverse entry alone. In the last case, 0x10000
    // cut to 16 bits would become 0 and 0x10001 would become 1, so the range has to be checked
    // before any narrowing.
    static const std::vector<MapCase> cases = {
        {"first logical destination keeps the reverse entry",
         {{3, 0, 10, 0x0004}, {7, 0, 10, 0x0004}},
         {{3, 0, 10, 3}, {7, 0, 10, 3}},
         {{10, 2, true, 1, 3}, {10, 0, false, 0, 0}, {10, 1, false, 0, 0}}},
        {"mask 0x0006 gives router level index 1",
         {{5, 4, 20, 0x0006}},
         {{5, 4, 20, 2}, {5, 0, OUTPUT_NONE, 0}},
         {{20, 1, true, 5, 5}, {20, 2, false, 0, 0}}},
        {"top router level and last entries",
         {{63, 15, 63, 0x8000}},
         {{63, 15, 63, 16}},
         {{63, 15, true, 16, 63}}},
        {"one output on several system levels: the first mapping keeps the reverse entry",
         {{8, 3, 30, 0x0001}, {8, 1, 30, 0x0001}, {9, 2, 30, 0x0002}},
         {{8, 3, 30, 1}, {8, 1, 30, 1}, {9, 2, 30, 2}},
         {{30, 0, true, 4, 8}, {30, 1, true, 3, 9}}},
        {"remapping a destination moves it forward and keeps the old reverse entry",
         {{2, 0, 11, 0x0001}, {2, 0, 12, 0x0002}},
         {{2, 0, 12, 2}},
         {{11, 0, true, 1, 2}, {12, 1, true, 1, 2}}},
        {"out-of-range numbers and empty masks are ignored",
         {{64, 0, 1, 0x0001}, {0, 16, 1, 0x0001}, {0, 0, 64, 0x0001}, {0, 0, 1, 0x0000},
          {65535, 0, 1, 0x0001}, {0, 0, 65535, 0x0001}, {0x10000, 0, 1, 0x0001}, {0, 0, 0x10001, 0x0001},
          {0, 0x100, 1, 0x0001}},
         {{0, 0, OUTPUT_NONE, 0}, {64, 0, OUTPUT_NONE, 0}, {0, 16, OUTPUT_NONE, 0}, {65535, 65535, OUTPUT_NONE, 0}},
         {{1, 0, false, 0, 0}, {64, 0, false, 0, 0}, {1, 16, false, 0, 0}}},
    };
    return cases;
}

TEST(RouterMap, DestinationsForwardAndReverse)
{
    for (const MapCase& c : Cases()) {
        SCOPED_TRACE(c.what);
        // Each case starts with a new map, since reverse entries left by an earlier case would win
        // over its own.
        CRouterMap map;
        for (const MapCall& call : c.calls)
            map.SetRouterDestOutput(call.number, call.level, call.io, call.routerLevel);
        for (const Forward& f : c.forward) {
            SCOPED_TRACE(testing::Message() << "dest " << f.number << " level " << f.level);
            EXPECT_EQ(f.io, map.GetOutput(f.number, f.level));
            EXPECT_EQ(f.ioLevel, map.GetOutputLevelIdx(f.number, f.level));
        }
        for (const Reverse& r : c.reverse) {
            SCOPED_TRACE(testing::Message() << "output " << r.io << " router level " << r.routerLevel);
            const sOpDst* d = map.GetDestination(r.io, r.routerLevel);
            // A mismatch ends the test here, before the pointer is used.
            ASSERT_EQ(r.mapped, d != nullptr);
            if (d != nullptr) {
                EXPECT_EQ(r.levIdx, d->LevIdx);
                EXPECT_EQ(r.number, d->Dest);
            }
        }
        // A destination map never touches the source side.
        for (int i = 0; i < 64; ++i)
            for (int l = 0; l < 16; ++l)
                ASSERT_EQ(nullptr, map.GetSource(i, l));
    }
}

TEST(RouterMap, SourcesForwardAndReverse)
{
    for (const MapCase& c : Cases()) {
        SCOPED_TRACE(c.what);
        CRouterMap map;
        for (const MapCall& call : c.calls)
            map.SetRouterSrceInput(call.number, call.level, call.io, call.routerLevel);
        // The shared table writes OUTPUT_NONE for an empty entry on this side too, so this relies
        // on INPUT_NONE having the same value. The expected level index is not used, as it applies
        // to destinations only.
        for (const Forward& f : c.forward)
            EXPECT_EQ(f.io, map.GetInput(f.number, f.level)) << "source " << f.number << " level " << f.level;
        for (const Reverse& r : c.reverse) {
            SCOPED_TRACE(testing::Message() << "input " << r.io << " router level " << r.routerLevel);
            const sIpSrc* s = map.GetSource(r.io, r.routerLevel);
            ASSERT_EQ(r.mapped, s != nullptr);
            if (s != nullptr) {
                EXPECT_EQ(r.levIdx, s->LevIdx);
                EXPECT_EQ(r.number, s->Srce);
            }
        }
        for (int i = 0; i < 64; ++i)
            for (int l = 0; l < 16; ++l) {
                ASSERT_EQ(OUTPUT_NONE, map.GetOutput(i, l));
                ASSERT_EQ(nullptr, map.GetDestination(i, l));
            }
    }
}

TEST(RouterMap, MonitorsStayInTheirEightSlots)
{
    CRouterMap map;
    // Inputs get 0 to 7 and outputs 40 to 47, so a value that strays into the other group is
    // recognisable.
    for (unsigned m = 0; m < 8; ++m) {
        map.SetInputMonitorDest(m, static_cast<TInput>(m));
        map.SetOutputMonitorDest(m, static_cast<TInput>(40 + m));
    }
    // Slot 8 of the input monitors would be the first output monitor.
    map.SetInputMonitorDest(8, 99);
    map.SetOutputMonitorDest(8, 99);
    // Taken as a signed number this would be -1 and would pass a plain "less than 8" check.
    map.SetOutputMonitorDest(0xFFFFFFFFu, 99);
    for (unsigned m = 0; m < 8; ++m) {
        EXPECT_EQ(m, map.GetInputMonitorDest(m));
        EXPECT_EQ(40 + m, map.GetOutputMonitorDest(m));
    }
    // Reading a slot that does not exist gives the same value as reading an empty one.
    EXPECT_EQ(OUTPUT_NONE, map.GetInputMonitorDest(8));
    EXPECT_EQ(OUTPUT_NONE, map.GetOutputMonitorDest(8));
    EXPECT_EQ(OUTPUT_NONE, map.GetOutputMonitorDest(1000));

    // Only 40 to 47 are output monitors, with 39 and 48 just outside. 0 is held by input slot 0,
    // which must not count here.
    const struct {
        unsigned output;
        bool monitor;
    } cases[] = {{40, true}, {47, true}, {39, false}, {48, false}, {0, false}, {64, false}, {65535, false}};
    for (const auto& c : cases)
        EXPECT_EQ(c.monitor, map.IsDestOutputMonitor(c.output)) << c.output;
}

TEST(RouterMap, EmptyMonitorSlotsAreNotMonitorsAndHighEntriesNeverMatch)
{
    CRouterMap map;
    EXPECT_FALSE(map.IsDestOutputMonitor(65535));
    // 64 is one past the last destination, so it never matches even when a slot was given that
    // number. 63 is the highest that can.
    map.SetOutputMonitorDest(0, 64);
    map.SetOutputMonitorDest(1, 63);
    EXPECT_FALSE(map.IsDestOutputMonitor(64));
    EXPECT_TRUE(map.IsDestOutputMonitor(63));
}

TEST(Router, ForwardsMonitorsAndInitClearsTheMap)
{
    CRouter rtr;
    EXPECT_EQ(nullptr, rtr.GetProtocol());
    rtr.SetRouterId(0x1a);
    EXPECT_EQ(0x1a, rtr.GetRouterId());
    rtr.GetRouterMap()->SetRouterDestOutput(1, 0, 2, 0x0001);
    rtr.SetOutputMonitorDest(3, 12);
    rtr.SetInputMonitorDest(7, 13);
    // Slot 8 does not exist. The call must be ignored and must not disturb output slot 3, which is
    // checked next.
    rtr.SetInputMonitorDest(8, 14);
    EXPECT_EQ(12, rtr.GetOutputMonitorDest(3));
    EXPECT_EQ(13, rtr.GetInputMonitorDest(7));
    EXPECT_EQ(OUTPUT_NONE, rtr.GetInputMonitorDest(8));
    EXPECT_EQ(OUTPUT_NONE, rtr.GetOutputMonitorDest(8));
    EXPECT_TRUE(rtr.IsDestOutputMonitor(12));
    // 13 was set as an input monitor, and the query looks at output monitors only.
    EXPECT_FALSE(rtr.IsDestOutputMonitor(13));
    EXPECT_EQ(0, rtr.GetInputMonitorLevel(0));
    EXPECT_EQ(0, rtr.GetOutputMonitorLevel(5));
    // The map is part of the router itself, so the pointer is valid only as long as the router is,
    // and changes made through it take effect at once.
    EXPECT_EQ(&rtr.RouterIoMap, rtr.GetRouterMap());

    // Init on the router also empties the map inside it, monitors included, so both have to be
    // filled again afterwards.
    rtr.Init();
    EXPECT_EQ(OUTPUT_NONE, rtr.GetRouterMap()->GetOutput(1, 0));
    EXPECT_EQ(OUTPUT_NONE, rtr.GetOutputMonitorDest(3));
    EXPECT_EQ(nullptr, rtr.GetProtocol());
}

}  // namespace
