/*
 * Checks the table that holds the names of sources, destinations and levels, their renumbering to
 * system indexes, and the levels each source or destination is valid on. Each test builds its own
 * CNameTable, so the tests share no state and can run in any order. Most go through the setters
 * and getters, but some read the table's arrays directly to see what a getter would hide, such as
 * leftover bytes or a stray write. One test runs two writers against a reader to check that a
 * copied name is whole.
 */
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <string>
#include <thread>

#include "panel/name_table.h"

namespace {

// The table is changed first, so that Init has to undo something in the names, both remaps, the
// level masks and the counts. Afterwards every mask is 0xFFFF but the level count is 0, so nothing
// is valid on a level until SetMaxLevels is called.
TEST(NameTable, InitGivesEmptyNamesIdentityAndAllLevels)
{
    CNameTable nt;
    nt.SetName(NAME_SOURCE, 1, "Cam");
    // This also writes the reverse entry for system index 9, which Init must set back to 9.
    nt.SetSystemIndex(NAME_SOURCE, 1, 9);
    nt.SetSystemIndex(NAME_DESTINATION, 2, 9);
    nt.SetValidLevels(NAME_DESTINATION, 2, 0);
    nt.SetMaxLevels(4);
    nt.Init();
    for (int i = 0; i < 64; ++i) {
        EXPECT_STREQ("", nt.GetName(NAME_SOURCE, i));
        EXPECT_STREQ("", nt.GetName(NAME_DESTINATION, i));
        EXPECT_EQ(i, nt.GetSystemIndex(NAME_SOURCE, i));
        EXPECT_EQ(i, nt.GetSystemIndex(NAME_DESTINATION, i));
        EXPECT_EQ(i, nt.GetPanelIndex(NAME_SOURCE, i));
        EXPECT_EQ(0xFFFF, nt.SourceLevels[i]);
        EXPECT_EQ(0xFFFF, nt.DestLevels[i]);
    }
    for (int l = 0; l < 16; ++l)
        EXPECT_STREQ("", nt.GetName(NAME_LEVEL, l));
    EXPECT_EQ(0, nt.GetMaxSource());
    EXPECT_EQ(0, nt.GetMaxDest());
    EXPECT_EQ(0, nt.GetMaxLevel());
}

// One SetName call and what GetName gives afterwards. The two types are separate because
// NAME_INPUT can only be read, and reads the source names. In readBack, an empty string means a
// slot without a name, and null means that there is no such slot.
struct NameCase {
    const char* what;
    eNameTableType setType;
    int idx;
    const char* text;  // null: no text
    bool stored;
    eNameTableType getType;
    const char* readBack;  // null: GetName has none
};

TEST(NameTable, NamesAreCutToTheTableWidthAndIndexesChecked)
{
    const NameCase cases[] = {
        {"short source", NAME_SOURCE, 0, "VTR1", true, NAME_SOURCE, "VTR1"},
        {"exactly ten", NAME_SOURCE, 63, "ABCDEFGHIJ", true, NAME_SOURCE, "ABCDEFGHIJ"},
        {"twelve cut to ten", NAME_DESTINATION, 5, "Monitor-Wall", true, NAME_DESTINATION, "Monitor-Wa"},
        {"long level name", NAME_LEVEL, 15, "AudioLeftChannel", true, NAME_LEVEL, "AudioLeftC"},
        {"input reads source names", NAME_SOURCE, 7, "Studio7", true, NAME_INPUT, "Studio7"},
        {"empty text clears", NAME_SOURCE, 8, "", true, NAME_SOURCE, ""},
        {"input names cannot be set", NAME_INPUT, 9, "X", false, NAME_SOURCE, ""},
        {"no text", NAME_SOURCE, 10, nullptr, false, NAME_SOURCE, ""},
        {"source 64", NAME_SOURCE, 64, "X", false, NAME_SOURCE, nullptr},
        {"negative index", NAME_DESTINATION, -1, "X", false, NAME_DESTINATION, nullptr},
        {"level 16", NAME_LEVEL, 16, "X", false, NAME_LEVEL, nullptr},
        {"level 63 has none", NAME_LEVEL, 63, "X", false, NAME_LEVEL, nullptr},
        {"type max", NAME_MAX, 0, "X", false, NAME_MAX, nullptr},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh table for each case makes a refused name read back as empty instead of showing
        // text from an earlier case.
        CNameTable nt;
        EXPECT_EQ(c.stored, nt.SetName(c.setType, c.idx, c.text));
        const char* got = nt.GetName(c.getType, c.idx);
        if (c.readBack == nullptr) {
            EXPECT_EQ(nullptr, got);
            continue;
        }
        ASSERT_NE(nullptr, got);
        EXPECT_STREQ(c.readBack, got);
        EXPECT_LE(strlen(got), 10u);
    }
}

TEST(NameTable, ShorterNameReplacesLongerWithoutLeftovers)
{
    CNameTable nt;
    ASSERT_TRUE(nt.SetName(NAME_SOURCE, 3, "Camera3Long"));
    ASSERT_TRUE(nt.SetName(NAME_SOURCE, 3, "Cam"));
    EXPECT_STREQ("Cam", nt.GetName(NAME_SOURCE, 3));
    // The slot is 10 characters and a terminator. All 11 bytes are compared because a string
    // comparison stops at the first zero and would miss the tail of "Camera3Lon".
    EXPECT_EQ(0, memcmp(nt.SourceName[3], "Cam\0\0\0\0\0\0\0\0", 11));
    // The neighbour is untouched by a cut name.
    ASSERT_TRUE(nt.SetName(NAME_SOURCE, 4, "NEXT"));
    ASSERT_TRUE(nt.SetName(NAME_SOURCE, 3, "0123456789ABCDEF"));
    EXPECT_STREQ("NEXT", nt.GetName(NAME_SOURCE, 4));
}

// The length counts the terminator, so 5 gives "ABCD" and 1 gives an empty string. A length of 0
// leaves no room even for that and must fail.
TEST(NameTable, CopyNameTerminatesInEveryBufferSize)
{
    CNameTable nt;
    ASSERT_TRUE(nt.SetName(NAME_DESTINATION, 0, "ABCDEFGHIJ"));
    const struct {
        size_t len;
        const char* expect;
    } cases[] = {{11, "ABCDEFGHIJ"}, {32, "ABCDEFGHIJ"}, {5, "ABCD"}, {1, ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.len);
        char buf[40];
        // Filling the buffer with x makes a missing terminator show up as extra text.
        memset(buf, 'x', sizeof(buf));
        ASSERT_TRUE(nt.CopyName(NAME_DESTINATION, 0, buf, c.len));
        EXPECT_STREQ(c.expect, buf);
    }
    char buf[11];
    EXPECT_FALSE(nt.CopyName(NAME_DESTINATION, 0, buf, 0));
    EXPECT_FALSE(nt.CopyName(NAME_DESTINATION, 0, nullptr, 11));
    EXPECT_FALSE(nt.CopyName(NAME_DESTINATION, 64, buf, sizeof(buf)));
    EXPECT_FALSE(nt.CopyName(NAME_MAX, 0, buf, sizeof(buf)));
}

// A name being set by one protocol thread while another reads it must come
// out whole: old or new, never a mixture.
TEST(NameTable, CopyNameNeverShowsAHalfWrittenName)
{
    CNameTable nt;
    // The names differ in length and letters so that a mixture is recognisable, for example
    // "bbbbbAAAAA".
    const char* a = "AAAAAAAAAA";
    const char* b = "bbbbb";
    // Set before the threads start, so even the first read finds one of the two names.
    ASSERT_TRUE(nt.SetName(NAME_SOURCE, 0, a));
    std::atomic<bool> stop{false};
    auto write = [&](const char* first, const char* second) {
        for (int i = 0; !stop; ++i)
            nt.SetName(NAME_SOURCE, 0, (i & 1) ? first : second);
    };
    // The writers get the names in opposite order, so they also compete with each other over the
    // same slot.
    std::thread writer(write, a, b);
    std::thread writer2(write, b, a);
    int bad = 0;
    const int reads = 20000;
    for (int i = 0; i < reads; ++i) {
        char buf[11];
        if (!nt.CopyName(NAME_SOURCE, 0, buf, sizeof(buf)) || (strcmp(buf, a) != 0 && strcmp(buf, b) != 0))
            ++bad;
    }
    stop = true;
    // Both threads use the table and the stop flag by reference and must end before these go out
    // of scope. GetName is called only after that; during the writing, names are read through
    // CopyName into a local buffer.
    writer.join();
    writer2.join();
    EXPECT_EQ(0, bad) << "of " << reads << " reads";
    const std::string last = nt.GetName(NAME_SOURCE, 0);
    EXPECT_TRUE(last == a || last == b) << last;
}

// Sources and destinations are limited to 0 to 64 and levels to 0 to 16, so 17 stays 17 for
// sources but becomes 16 for levels. The cases include both ends of the int range.
TEST(NameTable, CountsAreClampedAtBothEnds)
{
    const struct {
        int in;
        int sources;  // also destinations
        int levels;
    } cases[] = {
        {0, 0, 0},   {1, 1, 1},     {16, 16, 16},  {17, 17, 16}, {20, 20, 16},     {64, 64, 16},
        {65, 64, 16}, {100, 64, 16}, {-1, 0, 0},   {-5, 0, 0},   {-32768, 0, 0},   {2147483647, 64, 16},
        {-2147483647 - 1, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        CNameTable nt;
        nt.SetMaxSources(c.in);
        nt.SetMaxDests(c.in);
        nt.SetMaxLevels(c.in);
        EXPECT_EQ(c.sources, nt.GetMaxSource());
        EXPECT_EQ(c.sources, nt.GetMaxDest());
        EXPECT_EQ(c.levels, nt.GetMaxLevel());
        // The stored field itself must be clamped, not just the value the getter returns.
        EXPECT_EQ(c.sources, nt.MaxSources);
    }
}

TEST(NameTable, NegativeLevelCountLeavesEveryLevelInvalid)
{
    CNameTable nt;
    nt.SetMaxLevels(-5);
    // The loop goes one step past each end of the level range, -1 and 16, where the answer must be
    // false as well.
    for (int l = -1; l <= 16; ++l) {
        EXPECT_FALSE(nt.SrceValidOnLevel(0, l)) << l;
        EXPECT_FALSE(nt.DestValidOnLevel(0, l)) << l;
    }
}

// Setting a source's system index also records the way back. Old reverse entries are not removed,
// so after the moves below system indexes 3, 10 and 20 all lead to panel source 3.
TEST(NameTable, SourceRemapKeepsReverseMapAndDestinationsHaveNone)
{
    CNameTable nt;
    nt.SetSystemIndex(NAME_SOURCE, 3, 10);
    EXPECT_EQ(10, nt.GetSystemIndex(NAME_SOURCE, 3));
    EXPECT_EQ(3, nt.GetPanelIndex(NAME_SOURCE, 10));
    EXPECT_EQ(3, nt.GetPanelIndex(NAME_SOURCE, 3));  // identity from Init stays

    // Moving panel source 3 elsewhere leaves the old reverse entry.
    nt.SetSystemIndex(NAME_SOURCE, 3, 20);
    EXPECT_EQ(3, nt.GetPanelIndex(NAME_SOURCE, 20));
    EXPECT_EQ(3, nt.GetPanelIndex(NAME_SOURCE, 10));

    // A system index of 64 or more (sRm = 0 gives 65535) has no reverse entry.
    nt.SetSystemIndex(NAME_SOURCE, 0, 0xFFFF);
    EXPECT_EQ(0xFFFF, nt.GetSystemIndex(NAME_SOURCE, 0));
    nt.SetSystemIndex(NAME_SOURCE, 1, 64);
    EXPECT_EQ(64, nt.GetSystemIndex(NAME_SOURCE, 1));
    // Only entries 10 and 20 may differ from identity; anything else would mean that 0xFFFF or 64
    // had written into the reverse map.
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(i == 10 || i == 20 ? 3 : i, nt.GetPanelIndex(NAME_SOURCE, i)) << i;

    nt.SetSystemIndex(NAME_DESTINATION, 5, 40);
    EXPECT_EQ(40, nt.GetSystemIndex(NAME_DESTINATION, 5));
    // 0xFFFF is the answer for "no index". As source 0 above shows, it can also be a stored system
    // index, so the value alone does not tell the two apart.
    EXPECT_EQ(0xFFFF, nt.GetPanelIndex(NAME_DESTINATION, 5));
    EXPECT_EQ(0xFFFF, nt.GetPanelIndex(NAME_DESTINATION, 40));
}

TEST(NameTable, RemapIndexesOutOfRangeOrOtherTypesDoNothing)
{
    CNameTable nt;
    nt.SetSystemIndex(NAME_SOURCE, 64, 1);
    nt.SetSystemIndex(NAME_DESTINATION, 64, 1);
    nt.SetSystemIndex(NAME_LEVEL, 0, 5);
    // NAME_INPUT stands for the sources when a name is read, but not for renumbering: source 0
    // must keep its index.
    nt.SetSystemIndex(NAME_INPUT, 0, 5);
    for (int i = 0; i < 64; ++i) {
        EXPECT_EQ(i, nt.SourceRemap[i]);
        EXPECT_EQ(i, nt.SourceRemapReverse[i]);
        EXPECT_EQ(i, nt.DestRemap[i]);
    }
    const struct {
        eNameTableType type;
        unsigned short idx;
    } none[] = {{NAME_SOURCE, 64}, {NAME_DESTINATION, 64}, {NAME_SOURCE, 0xFFFF}, {NAME_LEVEL, 0}, {NAME_INPUT, 0}};
    for (const auto& c : none) {
        EXPECT_EQ(0xFFFF, nt.GetSystemIndex(c.type, c.idx));
        EXPECT_EQ(0xFFFF, nt.GetPanelIndex(c.type, c.idx));
    }
}

// A level is valid only if it is below the level count and its bit is set. With a count of 4, mask
// 0x0005 allows levels 0 and 2 for source 2, and source 0 fails on level 4 although its mask has
// that bit. Levels such as 31 and -31 have no bit in a 16-bit mask and must be refused by range.
TEST(NameTable, ValidOnLevelNeedsLevelCountAndMask)
{
    CNameTable nt;
    nt.SetMaxLevels(4);
    ASSERT_TRUE(nt.SetValidLevels(NAME_SOURCE, 2, 0x0005));
    ASSERT_TRUE(nt.SetValidLevels(NAME_DESTINATION, 63, 0x0002));
    EXPECT_FALSE(nt.SetValidLevels(NAME_SOURCE, 64, 0));
    EXPECT_FALSE(nt.SetValidLevels(NAME_LEVEL, 0, 0));
    const struct {
        bool source;
        unsigned short idx;
        int level;
        bool valid;
    } cases[] = {
        {true, 2, 0, true},    {true, 2, 1, false},   {true, 2, 2, true},   {true, 2, 4, false},
        {true, 0, 3, true},    {true, 0, 4, false},   {true, 64, 0, false}, {true, 0, -1, false},
        {false, 63, 1, true},  {false, 63, 0, false}, {false, 0, 0, true},  {false, 64, 0, false},
        {false, 0, 16, false}, {false, 0, 31, false}, {false, 0, -31, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.source << " " << c.idx << " " << c.level);
        EXPECT_EQ(c.valid, c.source ? nt.SrceValidOnLevel(c.idx, c.level) : nt.DestValidOnLevel(c.idx, c.level));
    }

    // With all 16 levels counted, level 15 is reachable and 16 never is.
    nt.SetMaxLevels(16);
    EXPECT_TRUE(nt.DestValidOnLevel(0, 15));
    EXPECT_FALSE(nt.DestValidOnLevel(0, 16));
    // A count of 0 makes everything invalid whatever the masks say.
    nt.SetMaxLevels(0);
    for (int l = 0; l < 16; ++l) {
        EXPECT_FALSE(nt.SrceValidOnLevel(0, l));
        EXPECT_FALSE(nt.DestValidOnLevel(0, l));
    }
}

}  // namespace
