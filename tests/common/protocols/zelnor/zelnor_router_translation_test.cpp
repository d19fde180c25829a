// The Zelnor router protocol's wire side without its threads: system takes,
// updates, interrogates and locks into router lines through a router map, and
// router lines back into the system routes the protocol base is given.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/routing/router_map.h"
#include "tests/common/protocols/zelnor/zelnor_test_router.h"
#include "tests/support/memory_port.h"

namespace {

using routing_test::Keep;
using zr_test::CRecordingRouter;
using zr_test::SReport;

SReport Update(unsigned src, unsigned dest, unsigned levels)
{
    return {"update", src, dest, levels};
}
SReport Lock(unsigned state, unsigned dest)
{
    return {"lock", state, dest, 0};
}

class Translate : public ::testing::Test {
protected:
    void SetUp() override
    {
        port = Keep(new sc_test::MemoryPort);
        map = Keep(new CRouterMap);
        map->Init();
        zr = Keep(new CRecordingRouter);
        zr->InitResources();
        zr->Init(port, nullptr);
        zr->SetControllingProtocol(true, 0xFFFF);
    }

    // Destination 10: levels 0 and 2 on output 20 (router levels 0 and 2),
    // level 1 on output 21 (router level 1). Destination 11: levels 0 and 1
    // on output 22. Destination 12: level 0 on output 30, router level 3.
    // Source 3: input 5 on levels 0 and 2 (and router level 3), input 6 on
    // level 1. Source 4: input 7 on levels 0 and 1. Destination 7 is output
    // 40, source 7 input 30; destinations 2, 5 and 14 are outputs 2, 5 and
    // 14; destination 14 feeds the router's first output monitor.
    void UseMap()
    {
        map->SetRouterDestOutput(10, 0, 20, 0x0001);
        map->SetRouterDestOutput(10, 1, 21, 0x0002);
        map->SetRouterDestOutput(10, 2, 20, 0x0004);
        map->SetRouterDestOutput(11, 0, 22, 0x0001);
        map->SetRouterDestOutput(11, 1, 22, 0x0002);
        map->SetRouterDestOutput(12, 0, 30, 0x0008);
        map->SetRouterSrceInput(3, 0, 5, 0x0001);
        map->SetRouterSrceInput(3, 0, 5, 0x0008);
        map->SetRouterSrceInput(3, 1, 6, 0x0002);
        map->SetRouterSrceInput(3, 2, 5, 0x0004);
        map->SetRouterSrceInput(4, 0, 7, 0x0001);
        map->SetRouterSrceInput(4, 1, 7, 0x0002);
        map->SetRouterDestOutput(7, 0, 40, 0x0001);
        map->SetRouterSrceInput(7, 0, 30, 0x0001);
        map->SetRouterDestOutput(2, 0, 2, 0x0001);
        map->SetRouterDestOutput(5, 0, 5, 0x0001);
        map->SetRouterDestOutput(14, 0, 14, 0x0001);
        map->SetOutputMonitorDest(0, 14);
        zr->SetRouterMap(map);
    }

    std::string Sent() { return port->TakeSent(); }

    sc_test::MemoryPort* port = nullptr;
    CRouterMap* map = nullptr;
    CRecordingRouter* zr = nullptr;
};

struct STakeCase {
    const char* name;
    TSrcDest src;
    TSrcDest dest;
    TLevel levels;
    const char* sent;
};

void RunTakes(CRecordingRouter* zr, sc_test::MemoryPort* port, const std::vector<STakeCase>& cases)
{
    for (const STakeCase& c : cases) {
        const bool ok = zr->SendXptTake(c.src, c.dest, c.levels);
        EXPECT_EQ(std::string(c.sent), port->TakeSent()) << c.name;
        EXPECT_EQ(*c.sent != '\0', ok) << c.name;
    }
}

// ------------------------------------------------------------ system takes

TEST_F(Translate, TakesWithoutAMapUseThePortsNumbers)
{
    RunTakes(zr, port,
             {
                 {"one take on two levels", 3, 10, 0x0003, ".SVA011,004\r"},
                 {"highest level letter", 0, 0, 0x8000, ".SO001,001\r"},
                 {"idle source", SRCDEST_IDLE, 10, 0x0001, ".SV011,000\r"},
                 {"destination 64", 3, 64, 0x0001, ""},
                 {"source 64", 64, 10, 0x0001, ""},
                 {"no levels", 3, 10, 0, ""},
             });
    // A source below the port's offset has no router input.
    zr->SetSrceDestOffsets(10, 0);
    RunTakes(zr, port, {{"source below the offset", 5, 10, 0x0001, ""}, {"offset source", 15, 10, 1, ".SV011,006\r"}});
}

TEST_F(Translate, TakesThroughAMapBecomeOneRouterTakeOrOneMultipleTake)
{
    UseMap();
    RunTakes(zr, port,
             {
                 {"one level", 3, 10, 0x0001, ".SV021,006\r"},
                 {"two levels, two outputs", 3, 10, 0x0003, ".MV021,006,A022,007\r"},
                 {"levels 0 and 2 share output 20", 3, 10, 0x0007, ".MVB021,006,A022,007\r"},
                 {"two levels, one output", 4, 11, 0x0003, ".SVA023,008\r"},
                 {"system level 0 is router level 3", 3, 12, 0x0001, ".SC031,006\r"},
                 {"unmapped level", 3, 10, 0x0008, ""},
                 {"unmapped source", 5, 10, 0x0001, ""},
                 {"unmapped destination", 3, 13, 0x0001, ""},
                 {"idle source", SRCDEST_IDLE, 11, 0x0003, ".SVA023,000\r"},
             });
}

// A multiple take cannot carry the idle input (its source 0 ends the list):
// each such route goes as a take of its own instead of being dropped.
TEST_F(Translate, IdleTakeOnASplitDestinationIsNotLost)
{
    UseMap();
    EXPECT_TRUE(zr->SendXptTake(SRCDEST_IDLE, 10, 0x0003));
    EXPECT_EQ(".SV021,000\r.SA022,000\r", Sent());
}

TEST_F(Translate, TakeToAMonitorOutputRoutesTheNamedDestinationsOutput)
{
    UseMap();
    // Before the router names its monitors, output 5 is a plain output.
    RunTakes(zr, port, {{"plain output", 7, 5, 0x0001, ".SV006,031\r"}});
    zr->Line(".&OPMONVALS,3,5");
    EXPECT_EQ("", Sent());  // no reply
    ASSERT_EQ(2, zr->GetVideoMonitorOutput());
    ASSERT_EQ(4, zr->GetAudioMonitorOutput());
    // Source 7 names destination 7, which is router output 40.
    RunTakes(zr, port,
             {
                 {"audio monitor + 1", 7, 5, 0x0001, ".SV006,041\r"},
                 {"video monitor", 7, 2, 0x0001, ".SV003,041\r"},
                 {"output monitor of the map", 7, 14, 0x0001, ".SV015,041\r"},
                 {"idle stays idle", SRCDEST_IDLE, 5, 0x0001, ".SV006,000\r"},
                 {"plain destination", 7, 10, 0x0001, ".SV021,031\r"},
             });
}

TEST_F(Translate, MonitorValuesOnlyFromAWellFormedReport)
{
    struct {
        const char* line;
        TSrcDest video, audio;
        bool fetched;
    } steps[] = {
        {".&OPMONVALS,0,0", 65534, 65534, false},
        {".&OPMONVALS,3,0", 2, 65534, true},
        {".&OPMONVALS,64,9", 2, 8, true},
        {".&OPMON,5,6", 2, 8, true},
        {".&OPMONVALS,5", 2, 8, true},
        {".&OPMONVALS,5,x", 2, 8, true},
        {".&OPMONVALSX,1,1", 2, 8, true},
        {".&,1,1", 2, 8, true},
        {".$OPMONVALS,10,63", 9, 62, true},
    };
    for (const auto& s : steps) {
        zr->Line(s.line);
        EXPECT_EQ(s.video, zr->GetVideoMonitorOutput()) << s.line;
        EXPECT_EQ(s.audio, zr->GetAudioMonitorOutput()) << s.line;
        EXPECT_EQ(s.fetched, zr->IsMonFetched()) << s.line;
    }
    EXPECT_EQ("", Sent());
    // A new configuration forgets them.
    zr->Init(port, nullptr);
    EXPECT_EQ(65534, zr->GetVideoMonitorOutput());
    EXPECT_FALSE(zr->IsMonFetched());
}

// ------------------------------------------------------------ router reports

struct SReportCase {
    const char* line;
    std::vector<SReport> reports;
};

void RunReports(CRecordingRouter* zr, const std::vector<SReportCase>& cases)
{
    for (const SReportCase& c : cases) {
        zr->Line(c.line);
        EXPECT_EQ(c.reports, zr->TakeReports()) << c.line;
    }
}

TEST_F(Translate, RouterUpdatesWithoutAMap)
{
    RunReports(zr, {
                       {".UV005,010", {Update(9, 4, 0x0001)}},
                       {".UVA005,000", {Update(SRCDEST_IDLE, 4, 0x0003)}},
                       {".UV070,010", {}},
                       {".UV005,070", {}},
                   });
    EXPECT_EQ("", Sent());
}

TEST_F(Translate, RouterUpdatesThroughAMapLeaveOutWhatTheMapDoesNotKnow)
{
    UseMap();
    RunReports(zr, {
                       {".UVB021,006", {Update(3, 10, 0x0005)}},
                       {".UA022,007", {Update(3, 10, 0x0002)}},
                       {".UC031,006", {Update(3, 12, 0x0001)}},
                       {".UV021,000", {Update(SRCDEST_IDLE, 10, 0x0001)}},
                       {".UV050,006", {}},  // output 49 is not in the map
                       {".UV021,050", {}},  // nor is input 49
                       {".UA021,006", {}},  // output 20 is not mapped on router level 1
                       {".UV021,008", {Update(4, 10, 0x0001)}},
                       {".UV021,007", {}},  // input 6 is mapped on router level 1 only
                   });
}

TEST_F(Translate, RouterUpdateOnAMonitorNamesTheMonitoredDestination)
{
    UseMap();
    // Output 14 shows router output 40, which is destination 7.
    RunReports(zr, {{".UV015,041", {Update(7, 14, 0x0001)}}, {".UV015,050", {}}});
}

TEST_F(Translate, InterrogateRepliesCountOnlyWhenThisPortRefreshes)
{
    RunReports(zr, {{".AV005,010", {}}});
    zr->SetRefreshOnNewConnection(true);
    RunReports(zr, {{".AV005,010", {Update(9, 4, 0x0001)}}, {".AV070,010", {}}, {".AV005,070", {}}});
    zr->SetRefreshOnNewConnection(false);
    zr->SetPeriodicRefresh(true, 1000);
    RunReports(zr, {{".AVA005,000", {Update(SRCDEST_IDLE, 4, 0x0003)}}});
    EXPECT_EQ("", Sent());
}

TEST_F(Translate, MultipleRouteUpdateIsReportedInCombinedBatches)
{
    // Twenty router routes: output 1 on levels V and A, outputs 2 to 15 on V,
    // then output 1 on B and outputs 16 to 18 on V. The first batch ends
    // after the 16th system route, so output 1's B is a report of its own.
    std::string line = ".mV1,1,A1,1";
    for (int k = 2; k <= 15; ++k)
        line += ",V" + std::to_string(k) + "," + std::to_string(k);
    line += ",B1,1";
    for (int k = 16; k <= 18; ++k)
        line += ",V" + std::to_string(k) + "," + std::to_string(k);
    zr->Line(line);
    std::vector<SReport> expect = {Update(0, 0, 0x0003)};
    for (unsigned k = 1; k <= 14; ++k)
        expect.push_back(Update(k, k, 0x0001));
    expect.push_back(Update(0, 0, 0x0004));
    for (unsigned k = 15; k <= 17; ++k)
        expect.push_back(Update(k, k, 0x0001));
    EXPECT_EQ(expect, zr->TakeReports());

    UseMap();
    RunReports(zr, {
                       // Both router routes are destination 10 from source 3.
                       {".mVB21,6,A22,7", {Update(3, 10, 0x0007)}},
                       // The list ends at the first route without a source.
                       {".mV21,0,A22,7", {}},
                       {".mV50,6", {}},
                   });
    EXPECT_EQ("", Sent());
}

TEST_F(Translate, ConcatenateGivesEachPairAllItsLevelsOnce)
{
    TZelnorRoute u[] = {{1, 2, 0x0001}, {1, 2, 0x0002}, {3, 2, 0x0001}, {1, 2, 0x0004}, {1, 3, 0}, {1, 3, 0x0010}};
    CZelnorRouterProtocol::ConcatenateUpdates(u, 6);
    const TLevel expect[] = {0x0007, 0, 0x0001, 0, 0, 0x0010};
    for (int k = 0; k < 6; ++k)
        EXPECT_EQ(expect[k], u[k].Levels) << k;
    CZelnorRouterProtocol::ConcatenateUpdates(nullptr, 3);  // nothing to do
}

TEST_F(Translate, LockAcknowledgesBecomeLockUpdates)
{
    RunReports(zr, {
                       {".BA005,255", {Lock(LOCK_ENABLED, 4)}},
                       {".BA005,000", {Lock(LOCK_DISABLED, 4)}},
                       {".BA005,001", {Lock(LOCK_DISABLED, 4)}},
                       {".BL005", {}},
                       {".BU005", {}},
                       {".BI005", {}},
                   });
    UseMap();
    RunReports(zr, {
                       {".BA021,255", {Lock(LOCK_ENABLED, 10)}},
                       {".BA050,255", {}},  // an output the map does not know
                   });
    zr->SetLockLevel(0);
    RunReports(zr, {{".BA021,255", {}}});
    EXPECT_EQ("", Sent());
}

TEST_F(Translate, WhatARouterMayNotAskIsRefused)
{
    struct {
        const char* line;
        const char* reply;
    } cases[] = {
        {".SV001,002", ".E\r"},      {".MV1,2", ".E\r"},   {".IV001", ".E\r"},  {".IV3-1", ".E\r"},
        {".F001", ".E\r"},           {".RS005", ".E\r"},   {".QC", ".E\r"},     {".WD010,Camera 1", ".E\r"},
        {"junk", ".E\r"},            {".S V001,002", ".E\r"}, {".#02", ".E\r"},  {".#01", ".A\r"},
        {".A", ""},                  {".E", ""},           {".P", ""},          {".&SOMETHING,1", ""},
    };
    for (const auto& c : cases) {
        zr->Line(c.line);
        EXPECT_EQ(std::string(c.reply), Sent()) << c.line;
    }
    EXPECT_TRUE(zr->Reports().empty());
}

// ------------------------------------------------------------ other sends

TEST_F(Translate, UpdatesInterrogatesLocksAndSalvosWithoutAMap)
{
    struct {
        const char* name;
        bool (*send)(CZelnorRouterProtocol*);
        bool ok;
        const char* sent;
    } cases[] = {
        {"update", [](CZelnorRouterProtocol* p) { return p->SendXptUpdate(3, 10, 0x0001); }, true, ".UV011,004\r"},
        {"idle update", [](CZelnorRouterProtocol* p) { return p->SendXptUpdate(SRCDEST_IDLE, 10, 1); }, true,
         ".UV011,000\r"},
        {"interrogate", [](CZelnorRouterProtocol* p) { return p->SendXptInterrogate(10, 0x0003); }, true,
         ".IVA011\r"},
        {"lock", [](CZelnorRouterProtocol* p) { return p->SendLockTake(10, LOCK_ENABLED); }, true, ".BL011\r"},
        {"unlock", [](CZelnorRouterProtocol* p) { return p->SendLockTake(10, LOCK_DISABLED); }, true, ".BU011\r"},
        {"lock state on", [](CZelnorRouterProtocol* p) { return p->SendLockUpdate(10, LOCK_ENABLED); }, true,
         ".BA011,255\r"},
        {"lock state off", [](CZelnorRouterProtocol* p) { return p->SendLockUpdate(10, LOCK_DISABLED); }, true,
         ".BA011,000\r"},
        {"salvo", [](CZelnorRouterProtocol* p) { return p->SendSalvoRequest(4); }, true, ".F005\r"},
        {"acknowledge", [](CZelnorRouterProtocol* p) { return p->SendXptAcknowledge(3, 10, 1); }, false, ""},
        {"lock interrogate", [](CZelnorRouterProtocol* p) { return p->SendLockInterrogate(10); }, false, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.ok, c.send(zr)) << c.name;
        EXPECT_EQ(std::string(c.sent), Sent()) << c.name;
    }
}

TEST_F(Translate, UpdatesInterrogatesAndLocksThroughAMap)
{
    UseMap();
    EXPECT_TRUE(zr->SendXptUpdate(3, 10, 0x0003));
    EXPECT_EQ(".UV021,006\r.UA022,007\r", Sent());
    EXPECT_TRUE(zr->SendXptInterrogate(10, 0x0007));
    EXPECT_EQ(".IVB021\r.IA022\r", Sent());
    EXPECT_FALSE(zr->SendXptInterrogate(13, 0x0001));
    EXPECT_TRUE(zr->SendLockTake(10, LOCK_ENABLED));
    EXPECT_EQ(".BL021\r.BL022\r", Sent());
    EXPECT_TRUE(zr->SendLockUpdate(10, LOCK_DISABLED));
    EXPECT_EQ(".BA021,000\r.BA022,000\r", Sent());
    EXPECT_FALSE(zr->SendLockTake(13, LOCK_ENABLED));
    zr->SetLockLevel(0);
    EXPECT_FALSE(zr->SendLockTake(10, LOCK_ENABLED));
    EXPECT_FALSE(zr->SendLockUpdate(10, LOCK_ENABLED));
    EXPECT_EQ("", Sent());
}

TEST_F(Translate, FailedOrMissingPortReportsFailure)
{
    UseMap();
    port->SetFailSends(true);
    EXPECT_FALSE(zr->SendXptTake(3, 10, 0x0001));
    EXPECT_FALSE(zr->SendXptTake(3, 10, 0x0003));
    EXPECT_FALSE(zr->SendXptTake(SRCDEST_IDLE, 10, 0x0003));
    EXPECT_FALSE(zr->SendXptUpdate(3, 10, 0x0003));
    EXPECT_FALSE(zr->SendXptInterrogate(10, 0x0003));
    EXPECT_FALSE(zr->SendLockTake(10, LOCK_ENABLED));
    EXPECT_FALSE(zr->SendACK());
    zr->Init(nullptr, nullptr);
    EXPECT_FALSE(zr->SendXptTake(3, 10, 0x0001));
    EXPECT_FALSE(zr->SendNAK());
    zr->Line(".SV001,002");  // a refusal without a port goes nowhere
}

// ------------------------------------------------------------ line assembly

TEST_F(Translate, LinesAreAssembledWithBackspaceAndBoundedLength)
{
    auto bytes = [&](const std::string& s) {
        for (unsigned char c : s)
            zr->ReceiveByte(c);
    };
    bytes("\b\b.UV005,01X\b0\r");
    EXPECT_EQ(std::vector<SReport>{Update(9, 4, 0x0001)}, zr->TakeReports());
    // An over-long line is cut at the buffer and refused; the next one is
    // read from its start.
    bytes(".UV005," + std::string(400, '1') + "\r");
    EXPECT_EQ(".E\r", Sent());
    bytes(".UV006,011\r");
    EXPECT_EQ(std::vector<SReport>{Update(10, 5, 0x0001)}, zr->TakeReports());
}

}  // namespace
