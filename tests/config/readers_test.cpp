// The name-table and router-map readers over real files in a card folder.
#include <gtest/gtest.h>

#include <string>

#include "common/routing/router_manager.h"
#include "common/base/trace.h"
#include "config/nametable_config.h"
#include "config/router_io_parser.h"
#include "tests/support/deep_nesting.h"
#include "tests/support/harness.h"

namespace {

// Writes small KESL texts to a live folder under the card root, runs the name-table or router-map
// reader over them, and checks what landed in the tables. Each fixture's Load creates the file,
// calls the reader's Init and hands back its result, so a test can tell a refused file from an
// accepted one. Object and value numbers count from 1 in the text and from 0 in the getters, so
// Dst(11) is looked up at 10. A second Load in one test reuses the same reader and table, which
// lets a test see what a new read clears.
class NameTableFile : public ::testing::Test {
protected:
    // Tests compare the captured text exactly, so the trace setting is fixed before each of them.
    void SetUp() override { TraceEnable(TRACE_CONFIGURATION); }
    bool Load(const std::string& text)
    {
        root.WriteFile("live/names.kesl", text);
        // Only Init runs inside the capture, so output holds nothing but the reader's own
        // messages. The capture has to end before Load returns, because gtest allows one stdout
        // capturer at a time.
        testing::internal::CaptureStdout();
        bool ok = reader.Init((root.Path() + "/live/").c_str(), "names.kesl", &table);
        output = testing::internal::GetCapturedStdout();
        return ok;
    }
    sc_test::CardRoot root;
    CNametableConfig reader;
    CNameTable table;
    std::string output;
};

TEST_F(NameTableFile, NamesCountsLevelsAndRenumbering)
{
    // Source and Src both open a source entry, as Dst and Destination do for destinations. The
    // unknown key on the last line does not make Init fail.
    ASSERT_TRUE(Load("##########\n"
                     "object KnownSources() {\n"
                     "  numSources = 100\n"
                     "  obj Source(3) { sN = Camera3 sLevels = VA }\n"
                     "  obj Src(1) { sourceName = \"VTR One Long Name\" sRm = 0 }\n"
                     "  sN = Other\n"  // still source 1: indices keep their last values
                     "}\n"
                     "object KnownDestinations() { numDestinations = -3\n"
                     "  obj Dst(2) { dN = Mon2 dLevels = B dRm = 10 }\n"
                     "  obj Destination(0) { dN = Nowhere }\n"
                     "}\n"
                     "object KnownLevels() { numLevels = 2 obj Level(2) { lN = Audio } }\n"
                     "Unknown = 5\n"));
    EXPECT_EQ("Reading un-compressed KESL file names.kesl\n\r", output);
    EXPECT_TRUE(reader.Used());
    EXPECT_EQ(64, table.GetMaxSource());  // 100 is clamped
    EXPECT_EQ(0, table.GetMaxDest());     // and -3 does not wrap
    EXPECT_EQ(2, table.GetMaxLevel());
    EXPECT_STREQ("Camera3", table.GetName(NAME_SOURCE, 2));
    // The bare sN line replaced the long VTR name, since the source index still stood at 1.
    EXPECT_STREQ("Other", table.GetName(NAME_SOURCE, 0));
    // System numbers are lowered by one into 16 bits: 0 - 1 reads back as 0xFFFF, while dRm = 10
    // below gives 9.
    EXPECT_EQ(0xFFFF, table.GetSystemIndex(NAME_SOURCE, 0));  // sRm = 0
    EXPECT_STREQ("Mon2", table.GetName(NAME_DESTINATION, 1));
    EXPECT_EQ(9, table.GetSystemIndex(NAME_DESTINATION, 1));
    EXPECT_STREQ("Audio", table.GetName(NAME_LEVEL, 1));
    // sLevels = VA on Source(3) covers level indices 0 and 1; V is 0, A is 1 and B is 2.
    EXPECT_TRUE(table.SrceValidOnLevel(2, 1));
}

TEST_F(NameTableFile, LongNameIsCutToTheTableWidth)
{
    ASSERT_TRUE(Load("#####\nobject Src(1) { sN = \"ABCDEFGHIJKLMNOP\" }"));
    // Sixteen letters go in and the first ten stay.
    EXPECT_STREQ("ABCDEFGHIJ", table.GetName(NAME_SOURCE, 0));
}

TEST_F(NameTableFile, TheFiveHashMarker)
{
    // ok is the result expected from Init, and source1 the name expected at index 0 afterwards.
    // Refused files expect an empty name there, because the table is cleared even when the content
    // is rejected.
    struct {
        const char* name;
        std::string text;
        bool ok;
        const char* source1;
    } const cases[] = {
        {"twenty_hashes_are_a_comment_line", std::string(20, '#') + " sN = Hidden\nobject Src(1) { sN = A }", true, "A"},
        {"text_after_five_hashes_is_read", "##### object Src(1) { sN = B }", true, "B"},
        {"four_hashes_refused", "#### object Src(1) { sN = C }", false, ""},
        {"no_marker_refused", "object Src(1) { sN = D }", false, ""},
        {"empty_file_refused", "", false, ""},
    };
    for (const auto& c : cases) {
        // Planted anew for each case, so an empty name after a refused file can only come from the
        // reader's clearing.
        table.SetName(NAME_SOURCE, 0, "stale");
        EXPECT_EQ(c.ok, Load(c.text)) << c.name;
        EXPECT_STREQ(c.source1, table.GetName(NAME_SOURCE, 0)) << c.name;  // cleared before reading
        if (!c.ok) {
            EXPECT_EQ("ERROR: Invalid config file names.kesl\n\r", output) << c.name;
        }
    }
}

TEST_F(NameTableFile, MissingFileLeavesTheTableCleared)
{
    table.SetName(NAME_SOURCE, 0, "stale");
    // Calls Init directly because Load would create the file. A missing file gives the same
    // message as a file without the marker.
    testing::internal::CaptureStdout();
    EXPECT_FALSE(reader.Init((root.Path() + "/live/").c_str(), "absent.kesl", &table));
    EXPECT_EQ("ERROR: Invalid config file absent.kesl\n\r", testing::internal::GetCapturedStdout());
    EXPECT_STREQ("", table.GetName(NAME_SOURCE, 0));
}

// Load returns the parser's verdict and leaves stdout alone, so tests that provoke parser errors
// do their own capturing. The parser also keeps the monitor entries, which are read from it and
// not from the map.
class RouterFile : public ::testing::Test {
protected:
    bool Load(const std::string& text)
    {
        root.WriteFile("live/router05.kesl", text);
        return parser.Init((root.Path() + "/live/").c_str(), "router05.kesl", &map);
    }
    sc_test::CardRoot root;
    CRouterIoParser parser;
    CRouterMap map;
};

TEST_F(RouterFile, OutputsInputsAndLevels)
{
    // Each LevelOutput number picks the logical level within the enclosing Dst, while OutputNumber
    // is stored less one: Dst(11), level 1, output 21 becomes GetOutput(10, 0) == 20.
    ASSERT_TRUE(Load("object KnownDestOutputs() {\n"
                     "  obj Dst(11) {\n"
                     "    obj LevelOutput(1) { OutputNumber = 21 OutputLevel = A }\n"
                     "    obj LevelOutput(2) { OutputNumber = 22 }\n"
                     "    obj LevelOutput(3) { OutputLevel = B }\n"  // no number: nothing
                     "  }\n"
                     "}\n"
                     "object KnownNullSource() { }\n"
                     "object KnownSourceInputs() {\n"
                     "  obj Src(4) { obj LevelInput(1) { InputNumber = 7 } }\n"
                     "}\n"));
    EXPECT_EQ(20, map.GetOutput(10, 0));
    EXPECT_EQ(2, map.GetOutputLevelIdx(10, 0));  // router level A = index 1, + 1
    EXPECT_EQ(21, map.GetOutput(10, 1));
    EXPECT_EQ(2, map.GetOutputLevelIdx(10, 1));  // logical level 2 without OutputLevel
    // OutputLevel alone does not create an output, so the entry stays at its empty marker.
    EXPECT_EQ(OUTPUT_NONE, map.GetOutput(10, 2));
    EXPECT_EQ(6, map.GetInput(3, 0));
}

TEST_F(RouterFile, AudioOffsetsApplyToTheirLevelsAfterTheirObject)
{
    // Objects take effect in the order they are read. The same kind of object therefore stands
    // both before and after the offsets, to show that earlier entries are not adjusted later.
    ASSERT_TRUE(Load("object KnownDestOutputs() { obj Dst(1) { obj LevelOutput(2) { OutputNumber = 3 } } }\n"
                     "object KnownAudioOffsets() { AudioOutputOffset = 32 AudioInputOffset = 32 AudioOffsetLevels = A }\n"
                     "object KnownDestOutputs() { obj Dst(2) {\n"
                     "  obj LevelOutput(2) { OutputNumber = 5 }\n"
                     "  obj LevelOutput(1) { OutputNumber = 5 } } }\n"
                     "object KnownSourceInputs() { obj Src(2) { obj LevelInput(2) { InputNumber = 1 } } }\n"));
    EXPECT_EQ(2, map.GetOutput(0, 1));   // before the offsets object
    EXPECT_EQ(36, map.GetOutput(1, 1));  // 4 + 32 on level A
    EXPECT_EQ(4, map.GetOutput(1, 0));   // level V has no offset
    // Input 1 is stored as 0, and the input offset for level A adds 32.
    EXPECT_EQ(32, map.GetInput(1, 1));
}

TEST_F(RouterFile, OffsetOf64CancelsAllOffsets)
{
    // Level A is listed and LevelOutput(2) is on it, yet output 5 comes back as plain 4, with
    // nothing added.
    ASSERT_TRUE(Load("object KnownAudioOffsets() { AudioOutputOffset = 64 AudioInputOffset = 1 AudioOffsetLevels = A }\n"
                     "object KnownDestOutputs() { obj Dst(2) { obj LevelOutput(2) { OutputNumber = 5 } } }\n"));
    EXPECT_EQ(4, map.GetOutput(1, 1));
}

TEST_F(RouterFile, MonitorsRecordTheEnclosingDestination)
{
    // Monitor numbers 1 to 8 map to indices 0 to 7, and the stored value is the enclosing Dst less
    // one: OutputMonitor = 1 inside Dst(5) gives 4 at index 0. The 9 and the 0 in Dst(6) fall
    // outside that range and must leave no entry.
    ASSERT_TRUE(Load("object KnownDestOutputs() {\n"
                     "  obj Dst(5) { OutputMonitor = 1 }\n"
                     "  obj Dst(6) { InputMonitor = 8 OutputMonitor = 9 OutputMonitor = 0 }\n"
                     "}\n"));
    EXPECT_EQ(4, parser.GetOutputMonitor(0));
    EXPECT_EQ(5, parser.GetInputMonitor(7));
    for (int n = 1; n < 8; ++n)
        EXPECT_EQ(SRCDEST_NONE, parser.GetOutputMonitor(n)) << n;
    // The getters also accept indices outside 0 to 7 and answer with the none marker.
    EXPECT_EQ(SRCDEST_NONE, parser.GetOutputMonitor(8));
    EXPECT_EQ(SRCDEST_NONE, parser.GetInputMonitor(-1));
}

TEST_F(RouterFile, SyntaxErrorKeepsWhatCameBeforeAndFails)
{
    // Keeps the expected error text out of the test log; only the result and the map matter here.
    testing::internal::CaptureStdout();
    // The first line is complete and is applied as it is read, so output 9 survives as 8 although
    // the second line breaks off at a missing value.
    EXPECT_FALSE(Load("object KnownDestOutputs() { obj Dst(1) { obj LevelOutput(1) { OutputNumber = 9 } }\n"
                      "obj Dst(2) { OutputNumber = }"));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(8, map.GetOutput(0, 0));
}

TEST_F(RouterFile, MissingFileFailsAndTheManagerDropsTheRouter)
{
    CRouterManager manager;
    manager.Init();
    manager.SetMapReader(&parser);
    CRouter* r = manager.AllocateRouter();
    ASSERT_NE(nullptr, r);
    // No file has been written for id 0x07 yet, so parsing fails. The same router object is then
    // used for id 0x1a, whose file name carries the id as two lower-case hex digits.
    EXPECT_FALSE(manager.ParseRouterMap(r, (root.Path() + "/live/").c_str(), 0x07));
    root.WriteFile("live/router1a.kesl", "object KnownDestOutputs() { obj Dst(3) { OutputMonitor = 2 "
                                         "obj LevelOutput(1) { OutputNumber = 4 } } }");
    ASSERT_TRUE(manager.ParseRouterMap(r, (root.Path() + "/live/").c_str(), 0x1a));
    EXPECT_EQ(0x1a, r->GetRouterId());
    EXPECT_EQ(3, r->GetRouterMap()->GetOutput(2, 0));
    // OutputMonitor = 2 inside Dst(3): monitor index 1 holds destination index 2, reached here
    // through the router and not the parser.
    EXPECT_EQ(2, r->GetOutputMonitorDest(1));
}

TEST_F(NameTableFile, DeepNestingHaltsTheReader)
{
    // The valid object comes first and the deep nesting after it. The reader stops at a depth of
    // 256 of the 200000, and the name reader still reports success.
    EXPECT_TRUE(Load(sc_test::DeepNesting(200000, "#####\nobject KnownSources() { numSources = 4 }\n")));
    EXPECT_NE(std::string::npos, output.find("Nesting too deep (256)"));
    EXPECT_EQ(4, table.GetMaxSource());  // what came before stays
}

TEST_F(RouterFile, DeepNestingHaltsTheReaderAndFails)
{
    testing::internal::CaptureStdout();
    EXPECT_FALSE(Load(sc_test::DeepNesting(
        200000, "object KnownDestOutputs() { obj Dst(1) { obj LevelOutput(1) { OutputNumber = 9 } } }\n")));
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStdout().find("Line 2: Nesting too deep (256)"));
    EXPECT_EQ(8, map.GetOutput(0, 0));
}

}  // namespace
