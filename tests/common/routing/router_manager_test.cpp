/*
 * Checks how a router manager lends routers from a small fixed pool, fills one from a file named
 * after its identifier and finds it again later. The usual order is Init, AllocateRouter,
 * ParseRouterMap, AddRouter, and lookup by identifier works only after the last step.
 * ParseRouterMap hands the folder, the file name and the router's map to a reader set through
 * SetMapReader, then takes the monitor numbers from that reader. The fixture plugs in a scripted
 * reader, and a final test reads real files. Shutdown brings back every router whatever its state,
 * which the fixture checks after each test.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "common/routing/router_manager.h"
#include "tests/support/harness.h"

namespace {

// Stands in for the router-file reader: records what it was asked to read,
// fills the map from a script and reports scripted monitors.
class FakeMapReader : public IRouterMapReader {
public:
    // A true flag maps a destination to a router output, a false one a source to a router input.
    // The level is a system level index, while routerLevel is a bit mask.
    struct Mapping {
        bool dest;
        unsigned number, level, io;
        TLevel routerLevel;
    };

    bool Init(const char* dir, const char* file, IRouterMapSink* map) override
    {
        ++calls;
        // Copied into strings, so the test can still read them after the caller's name buffer is
        // gone.
        lastDir = dir;
        lastFile = file;
        // The map is emptied before anything is added, so nothing from an earlier parse of the
        // same router remains.
        map->Init();
        for (TSrcDest& m : outMon)
            m = 65535;
        for (TSrcDest& m : inMon)
            m = 65535;
        // With failAfter at -1 the second condition never stops the loop and the whole script is
        // applied. With 1, only entry 0 reaches the map.
        for (size_t i = 0; i < script.size() && static_cast<int>(i) != failAfter; ++i) {
            const Mapping& m = script[i];
            if (m.dest)
                map->SetRouterDestOutput(m.number, m.level, m.io, m.routerLevel);
            else
                map->SetRouterSrceInput(m.number, m.level, m.io, m.routerLevel);
        }
        // Returns before the scripted monitors are copied, so after a failure every slot still
        // reads 65535.
        if (failAfter >= 0)
            return false;
        for (int n = 0; n < 8; ++n) {
            outMon[n] = scriptOutMon[n];
            inMon[n] = scriptInMon[n];
        }
        return true;
    }
    TSrcDest GetOutputMonitor(int n) const override { return n >= 0 && n < 8 ? outMon[n] : 65535; }
    TSrcDest GetInputMonitor(int n) const override { return n >= 0 && n < 8 ? inMon[n] : 65535; }

    std::vector<Mapping> script;
    int failAfter = -1;  // >= 0: a syntax error after that many mappings
    TSrcDest scriptOutMon[8] = {65535, 65535, 65535, 65535, 65535, 65535, 65535, 65535};
    TSrcDest scriptInMon[8] = {65535, 65535, 65535, 65535, 65535, 65535, 65535, 65535};
    int calls = 0;
    std::string lastDir, lastFile;

private:
    TSrcDest outMon[8] = {};
    TSrcDest inMon[8] = {};
};

class RouterManagerTest : public testing::Test {
protected:
    void SetUp() override
    {
        // The reader has to be in place before the first parse, since a manager without one
        // refuses to parse.
        mgr.SetMapReader(&reader);
        ASSERT_TRUE(mgr.Init());
    }
    // Whatever a test did, shutdown makes the pool whole.
    void TearDown() override
    {
        mgr.Shutdown();
        EXPECT_EQ(0u, mgr.InUse());
        // A set counts distinct pointers: if the pool handed out one router twice, three
        // allocations would succeed but the size would stay below three.
        std::set<CRouter*> all;
        for (int i = 0; i < ROUTER_POOL_SIZE; ++i) {
            CRouter* r = mgr.AllocateRouter();
            ASSERT_NE(nullptr, r);
            all.insert(r);
        }
        EXPECT_EQ(3u, all.size());
        EXPECT_EQ(nullptr, mgr.AllocateRouter());
        // Returns the routers that this check itself has taken.
        mgr.Shutdown();
    }

    // Declared before the manager, which keeps a pointer to it: members are destroyed in reverse
    // order, so the reader outlives the manager.
    FakeMapReader reader;
    CRouterManager mgr;
};

TEST(RouterFileName, BuiltFromTheIdentifierInHexWithABound)
{
    // The identifier is printed as unsigned lower-case hex with at least two digits, and grows
    // when needed: 5 gives 05, 256 gives 100 and -1 gives ffffffff.
    const struct {
        int id;
        const char* name;
    } cases[] = {
        {26, "router1a.kesl"},  {0, "router00.kesl"},          {5, "router05.kesl"},
        {255, "routerff.kesl"}, {256, "router100.kesl"},       {-1, "routerffffffff.kesl"},
        {INT_MAX, "router7fffffff.kesl"}, {INT_MIN, "router80000000.kesl"},
    };
    for (const auto& c : cases) {
        // The longest name has eight hex digits: 6 + 8 + 5 = 19 characters, so the size must be at
        // least 20 with the terminator.
        char name[ROUTER_FILE_NAME_SIZE];
        ASSERT_TRUE(CRouterManager::RouterFileName(c.id, name, sizeof(name))) << c.id;
        EXPECT_STREQ(c.name, name);
    }
    // A buffer too small fails and does not write past its end.
    char small[12];
    memset(small, 'x', sizeof(small));
    // The full name needs 14 bytes. With a limit of 10 the result is cut off, its terminator lands
    // in byte 9 and byte 10 must keep its 'x'.
    EXPECT_FALSE(CRouterManager::RouterFileName(26, small, 10));
    EXPECT_EQ('\0', small[9]);
    EXPECT_EQ('x', small[10]);
    EXPECT_FALSE(CRouterManager::RouterFileName(26, small, 0));
    EXPECT_FALSE(CRouterManager::RouterFileName(26, nullptr, 10));
}

TEST_F(RouterManagerTest, ParseReadsTheIdentifiersFileAndCopiesMonitors)
{
    reader.script = {{true, 3, 0, 10, 0x0004}, {false, 9, 1, 33, 0x0002}};
    // Each slot gets its own number, so a swapped or shifted copy would show. Input slot 7 stays
    // at 65535 to check that an empty slot is carried over as empty.
    for (int n = 0; n < 8; ++n) {
        reader.scriptOutMon[n] = static_cast<TSrcDest>(50 + n);
        reader.scriptInMon[n] = static_cast<TSrcDest>(n == 7 ? 65535 : 20 + n);
    }
    CRouter* rtr = mgr.AllocateRouter();
    ASSERT_NE(nullptr, rtr);
    ASSERT_TRUE(mgr.ParseRouterMap(rtr, "/cfg/live/", 26));
    EXPECT_EQ(1, reader.calls);
    EXPECT_EQ("/cfg/live/", reader.lastDir);
    EXPECT_EQ("router1a.kesl", reader.lastFile);
    EXPECT_EQ(26, rtr->GetRouterId());
    EXPECT_EQ(10, rtr->GetRouterMap()->GetOutput(3, 0));
    EXPECT_EQ(33, rtr->GetRouterMap()->GetInput(9, 1));
    for (unsigned n = 0; n < 8; ++n) {
        EXPECT_EQ(50 + n, rtr->GetOutputMonitorDest(n));
        EXPECT_EQ(n == 7 ? 65535u : 20 + n, rtr->GetInputMonitorDest(n));
    }
    // 57 is 50 + 7, the value of the last output slot.
    EXPECT_TRUE(rtr->IsDestOutputMonitor(57));

    // Parsing is not adding: only an added router is found.
    EXPECT_EQ(nullptr, mgr.FindRouterById(26));
    ASSERT_TRUE(mgr.AddRouter(rtr));
    EXPECT_EQ(rtr, mgr.FindRouterById(26));
    EXPECT_EQ(nullptr, mgr.FindRouterById(27));
}

TEST_F(RouterManagerTest, FailedParseKeepsIdentifierAndWhatWasRead)
{
    CRouter* rtr = mgr.AllocateRouter();
    ASSERT_NE(nullptr, rtr);
    // This parse succeeds with an empty script and gives the router identifier 4, the value that
    // must survive the failure below.
    ASSERT_TRUE(mgr.ParseRouterMap(rtr, "/d/", 4));
    reader.script = {{true, 1, 0, 2, 0x0001}, {true, 5, 0, 6, 0x0001}};
    reader.failAfter = 1;
    reader.scriptOutMon[0] = 9;
    EXPECT_FALSE(mgr.ParseRouterMap(rtr, "/d/", 5));
    EXPECT_EQ("router05.kesl", reader.lastFile);
    EXPECT_EQ(4, rtr->GetRouterId());
    // The reader writes straight into the router's map and nothing is rolled back, so the entry
    // before the error is there and the one after it is not. After a failed parse the map no
    // longer matches the identifier.
    EXPECT_EQ(2, rtr->GetRouterMap()->GetOutput(1, 0));
    EXPECT_EQ(OUTPUT_NONE, rtr->GetRouterMap()->GetOutput(5, 0));
    EXPECT_EQ(OUTPUT_NONE, rtr->GetOutputMonitorDest(0));
    // A failed parse does not give the router back; the caller still holds it and has to release
    // it.
    EXPECT_TRUE(mgr.ReleaseRouter(rtr));
}

TEST_F(RouterManagerTest, ParseRefusesMissingPieces)
{
    CRouter* rtr = mgr.AllocateRouter();
    EXPECT_FALSE(mgr.ParseRouterMap(nullptr, "/d/", 1));
    EXPECT_FALSE(mgr.ParseRouterMap(rtr, nullptr, 1));
    // Both refusals come before the reader is called.
    EXPECT_EQ(0, reader.calls);
    CRouterManager noReader;
    noReader.Init();
    CRouter* other = noReader.AllocateRouter();
    EXPECT_FALSE(noReader.ParseRouterMap(other, "/d/", 1));
    // A fresh router carries -1, and the refused parse must not have changed it.
    EXPECT_EQ(-1, other->GetRouterId());
    noReader.Shutdown();
    mgr.ReleaseRouter(rtr);
}

TEST_F(RouterManagerTest, PoolOfThreeReportsUse)
{
    CRouter* r[3];
    for (CRouter*& p : r) {
        p = mgr.AllocateRouter();
        ASSERT_NE(nullptr, p);
    }
    EXPECT_NE(r[0], r[1]);
    EXPECT_NE(r[1], r[2]);
    EXPECT_NE(r[0], r[2]);
    EXPECT_EQ(nullptr, mgr.AllocateRouter());
    // The fourth request failed, so it counts as a miss and leaves the use count and the
    // high-water mark at three.
    EXPECT_EQ(3u, mgr.InUse());
    EXPECT_EQ(3u, mgr.HighWater());
    EXPECT_EQ(1u, mgr.Misses());

    EXPECT_TRUE(mgr.ReleaseRouter(r[1]));
    // Only one router is free at this point, so the pool has to return that same one.
    EXPECT_EQ(r[1], mgr.AllocateRouter());
}

TEST_F(RouterManagerTest, ListMisuseIsRefusedAndCannotCorruptThePool)
{
    CRouter* a = mgr.AllocateRouter();
    CRouter* b = mgr.AllocateRouter();
    // A valid object that does not belong to the pool. Each call has to recognise this and leave
    // it unchanged, which the check of Parent at the end confirms.
    CRouter foreign;
    ASSERT_TRUE(mgr.AddRouter(a));
    EXPECT_FALSE(mgr.AddRouter(a));         // already allocated-listed
    EXPECT_FALSE(mgr.AddRouter(nullptr));
    EXPECT_FALSE(mgr.AddRouter(&foreign));
    EXPECT_FALSE(mgr.ReleaseRouter(&foreign));
    EXPECT_FALSE(mgr.ReleaseRouter(nullptr));

    EXPECT_TRUE(mgr.ReleaseRouter(a));      // from the allocated list
    EXPECT_FALSE(mgr.ReleaseRouter(a));     // twice
    EXPECT_FALSE(mgr.AddRouter(a));         // a free router is not added
    EXPECT_TRUE(mgr.ReleaseRouter(b));      // from no list
    // Two routers were out and two releases succeeded. The refused calls must not have altered the
    // count.
    EXPECT_EQ(0u, mgr.InUse());
    EXPECT_EQ(nullptr, foreign.Parent);
}

TEST_F(RouterManagerTest, FindByIdSeesOnlyAddedRoutersFirstMatchFirst)
{
    EXPECT_EQ(nullptr, mgr.FindRouterById(0));
    EXPECT_EQ(nullptr, mgr.FindRouterById(-1));  // fresh routers carry -1 but are free
    CRouter* a = mgr.AllocateRouter();
    CRouter* b = mgr.AllocateRouter();
    // Two routers may share an identifier. Lookup returns the one added first, and releasing that
    // one uncovers the second.
    ASSERT_TRUE(mgr.ParseRouterMap(a, "/d/", 7));
    ASSERT_TRUE(mgr.ParseRouterMap(b, "/d/", 7));
    ASSERT_TRUE(mgr.AddRouter(a));
    ASSERT_TRUE(mgr.AddRouter(b));
    EXPECT_EQ(a, mgr.FindRouterById(7));
    mgr.ReleaseRouter(a);
    EXPECT_EQ(b, mgr.FindRouterById(7));
    EXPECT_EQ(nullptr, mgr.FindRouterById(8));
}

TEST_F(RouterManagerTest, BuildAndShutdownCyclesReturnEveryRouter)
{
    for (int cycle = 0; cycle < 3; ++cycle) {
        SCOPED_TRACE(cycle);
        EXPECT_TRUE(mgr.Init());  // every build calls it; it must not drop allocated routers
        CRouter* local = mgr.AllocateRouter();
        // The identifier differs per cycle (0x10, 0x11, 0x12), so a match can't come from a router
        // of an earlier cycle.
        ASSERT_TRUE(mgr.ParseRouterMap(local, "/d/", 0x10 + cycle));
        ASSERT_TRUE(mgr.AddRouter(local));
        CRouter* dev = mgr.AllocateRouter();
        ASSERT_TRUE(mgr.ParseRouterMap(dev, "/d/", 0x20));
        ASSERT_TRUE(mgr.AddRouter(dev));
        CRouter* leaked = mgr.AllocateRouter();  // taken, never added nor released
        ASSERT_NE(nullptr, leaked);
        // All three routers are out at this moment. Had Init rebuilt the pool, the use count would
        // fall to 0 and the lookup would fail.
        mgr.Init();
        EXPECT_EQ(local, mgr.FindRouterById(0x10 + cycle));
        EXPECT_EQ(3u, mgr.InUse());

        // The pool has three routers and each cycle takes three, so a single one not returned here
        // would make the next cycle fail.
        mgr.Shutdown();
        EXPECT_EQ(0u, mgr.InUse());
        EXPECT_EQ(nullptr, mgr.FindRouterById(0x10 + cycle));
        EXPECT_EQ(nullptr, mgr.FindRouterById(0x20));
    }
}

TEST(RouterManagerLifecycle, ShutdownBeforeInitIsHarmlessAllocateIsFatal)
{
    CRouterManager mgr;
    mgr.Shutdown();
    EXPECT_EQ(0u, mgr.InUse());
    EXPECT_EQ(nullptr, mgr.FindRouterById(0));
    EXPECT_DEATH(
        {
            CRouterManager fresh;
            fresh.AllocateRouter();
        },
        "Initd");
}

// A reader that reads from the real folder: the router manager must name the
// file in the live folder of a card root exactly.
class FolderReader : public IRouterMapReader {
public:
    bool Init(const char* dir, const char* file, IRouterMapSink* map) override
    {
        map->Init();
        // The parts are joined without a separator, so the folder name has to end with a slash.
        const std::string path = std::string(dir) + file;
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return false;
        char buf[16] = {};
        // At most 15 bytes are read into a zeroed buffer of 16, which leaves a terminator for
        // sscanf.
        const ssize_t n = read(fd, buf, sizeof(buf) - 1);
        close(fd);
        // The file holds "<dest> <output>" for one mapping on level 1.
        unsigned d = 0, o = 0;
        if (n <= 0 || sscanf(buf, "%u %u", &d, &o) != 2)
            return false;
        map->SetRouterDestOutput(d, 0, o, 0x0001);
        return true;
    }
    TSrcDest GetOutputMonitor(int) const override { return 65535; }
    TSrcDest GetInputMonitor(int) const override { return 65535; }
};

TEST(RouterManagerFiles, ReadsRouterFileOfTheLiveFolder)
{
    sc_test::CardRoot root;
    const std::string live = root.LiveDir();
    root.WriteFile("mnt/flash/home/kivet3g/config.d/live/router1a.kesl", "4 12\n");
    // Same name except for the case of the hex digit, with another mapping inside. If the manager
    // used upper case, destination 5 would be mapped instead of destination 4.
    root.WriteFile("mnt/flash/home/kivet3g/config.d/live/router1A.kesl", "5 13\n");
    FolderReader reader;
    CRouterManager mgr;
    mgr.SetMapReader(&reader);
    mgr.Init();
    CRouter* rtr = mgr.AllocateRouter();
    ASSERT_TRUE(mgr.ParseRouterMap(rtr, live.c_str(), 26));
    EXPECT_EQ(12, rtr->GetRouterMap()->GetOutput(4, 0));
    EXPECT_EQ(OUTPUT_NONE, rtr->GetRouterMap()->GetOutput(5, 0));
    EXPECT_FALSE(mgr.ParseRouterMap(rtr, live.c_str(), 27));  // router1b.kesl is missing
    // The identifier stays at 26, although this reader had already emptied the map before it
    // failed to open the file.
    EXPECT_EQ(26, rtr->GetRouterId());
    mgr.Shutdown();
}

}  // namespace
