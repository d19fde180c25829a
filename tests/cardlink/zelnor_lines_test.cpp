// What webpanel reads from the card's lines and the lines it writes.
#include <gtest/gtest.h>

#include "cardlink/zelnor_lines.h"

namespace {

using cardlink::CardLine;
using cardlink::ParseCardLine;

// Runs a table of lines through ParseCardLine. A row's levels, dest and source are compared only
// when its kind is kRoute, so the zeros in the other rows are fillers and say nothing about what
// the parser leaves in those fields.
TEST(CardLinkLines, CardLinesAreReadWithinTheTable)
{
    // In levels, bit 0 is V, bit 1 is A, and so on up to bit 15 for O. ".AVA003,005" therefore
    // gives 0x0001 | 0x0002 = 0x0003, and ".UO064,064" gives 0x8000. Destinations run from 1 to
    // 64; sources also admit 0.
    struct Case {
        const char* line;
        CardLine::Kind kind;
        uint16_t levels;
        int dest, source;
    } cases[] = {
        {".A", CardLine::kAck, 0, 0, 0},
        {".E", CardLine::kNak, 0, 0, 0},
        {".#01", CardLine::kPoll, 0, 0, 0},
        {".AVA003,005", CardLine::kRoute, 0x0003, 3, 5},    // an interrogate's answer
        {".UO064,064", CardLine::kRoute, 0x8000, 64, 64},   // an update, the last of everything
        {".UV010,000", CardLine::kRoute, 0x0001, 10, 0},    // the idle source
        {".UVP001,002", CardLine::kRoute, 0x0001, 1, 2},    // P sets no level
        {".UV065,001", CardLine::kInvalid, 0, 0, 0},        // beyond the table
        {".UV001,065", CardLine::kInvalid, 0, 0, 0},
        {".UV000,001", CardLine::kInvalid, 0, 0, 0},
        {".U001,001", CardLine::kInvalid, 0, 0, 0},         // no level
        {".UV001;002", CardLine::kInvalid, 0, 0, 0},
        {".UV001,002x", CardLine::kInvalid, 0, 0, 0},
        {".UV99999999,1", CardLine::kInvalid, 0, 0, 0},
        {".P", CardLine::kIgnored, 0, 0, 0},                // the card's presence request
        {".IV001", CardLine::kIgnored, 0, 0, 0},            // a refresh asking us
        {".&DEVICESTATUS,01,ON", CardLine::kIgnored, 0, 0, 0},
        {".ATRM7", CardLine::kIgnored, 0, 0, 0},
        {"U001", CardLine::kInvalid, 0, 0, 0},
        {"", CardLine::kInvalid, 0, 0, 0},
    };
    for (const Case& c : cases) {
        const CardLine l = ParseCardLine(c.line);
        EXPECT_EQ(c.kind, l.kind) << c.line;
        if (c.kind == CardLine::kRoute) {
            EXPECT_EQ(c.levels, l.levels) << c.line;
            EXPECT_EQ(c.dest, l.dest) << c.line;
            EXPECT_EQ(c.source, l.source) << c.line;
            // The letter after the dot tells an unasked update (U) from the answer to an
            // interrogate (A); both give kRoute, so only this flag keeps them apart.
            EXPECT_EQ(c.line[1] == 'U', l.update) << c.line;
        }
    }
}

TEST(CardLinkLines, LockReportsNamesAndSalvoCounts)
{
    CardLine l = ParseCardLine(".BA005,255");
    EXPECT_EQ(CardLine::kLock, l.kind);
    EXPECT_EQ(5, l.dest);
    EXPECT_TRUE(l.locked);
    // Destination 64 is the last one accepted, and 000 in the second field means unlocked where
    // 255 means locked.
    l = ParseCardLine(".BA064,000");
    EXPECT_EQ(CardLine::kLock, l.kind);
    EXPECT_FALSE(l.locked);
    EXPECT_EQ(CardLine::kInvalid, ParseCardLine(".BA065,255").kind);
    EXPECT_EQ(CardLine::kInvalid, ParseCardLine(".BA005").kind);

    l = ParseCardLine(".RAS064,BLACK");
    EXPECT_EQ(CardLine::kName, l.kind);
    EXPECT_EQ('S', l.nameKind);
    EXPECT_EQ(64, l.item);
    EXPECT_EQ("BLACK", l.text);
    // Items count from 1 while mask bits count from 0: V is item 1, so A is item 2 here but bit 1
    // in a levels mask.
    l = ParseCardLine(".RALA,AUD1");  // level names carry the level letter
    EXPECT_EQ(CardLine::kName, l.kind);
    EXPECT_EQ('L', l.nameKind);
    EXPECT_EQ(2, l.item);
    EXPECT_EQ("AUD1", l.text);
    l = ParseCardLine(".RAD001,A,B");  // a comma inside the name
    EXPECT_EQ("A,B", l.text);
    // In order: an item above 64, item 0, no comma and name, a letter that is no level, and a
    // letter that is no kind of name.
    for (const char* bad : {".RAS065,X", ".RAS000,X", ".RAD001", ".RALZ,X", ".RAX001,X"})
        EXPECT_EQ(CardLine::kInvalid, ParseCardLine(bad).kind) << bad;

    // The first number is the salvo, 1 to 250, and the second its count, which may not exceed 64;
    // the bad lines below step just past these bounds or leave the count out.
    l = ParseCardLine(".QL2,2");
    EXPECT_EQ(CardLine::kQueueCount, l.kind);
    EXPECT_EQ(2, l.queue);
    EXPECT_EQ(2, l.count);
    for (const char* bad : {".QL0,1", ".QL251,1", ".QL1,65", ".QL1"})
        EXPECT_EQ(CardLine::kInvalid, ParseCardLine(bad).kind) << bad;
}

TEST(CardLinkLines, LevelLettersAndOutgoingLines)
{
    uint16_t mask = 0;
    EXPECT_TRUE(cardlink::LevelsFromLetters("VA", &mask));
    EXPECT_EQ(0x0003, mask);
    EXPECT_TRUE(cardlink::LevelsFromLetters("VABCDEFGHIJKLMNO", &mask));
    EXPECT_EQ(0xFFFF, mask);
    // A letter may appear once and only in upper case. P is refused here although ParseCardLine
    // accepts it in a route line, where it adds no bit.
    for (const std::string& bad : {std::string(), std::string("VV"), std::string("P"), std::string("v"),
                                   std::string("V\r"), std::string("V,"), std::string(17, 'V')})
        EXPECT_FALSE(cardlink::LevelsFromLetters(bad, &mask)) << bad;
    EXPECT_EQ("VB", cardlink::LettersFromLevels(0x0005));

    // Destination comes before source, both padded to three digits, and the closing CR is part of
    // the returned string.
    EXPECT_EQ(".SVA003,064\r", cardlink::TakeLine(3, 64, 0x0003));
    EXPECT_EQ(".IVABCDEFGHIJKLMNO001\r", cardlink::InterrogateLine(1, 0xFFFF));
    EXPECT_EQ(".BI1-64\r", cardlink::LockInterrogateAllLine());
    EXPECT_EQ(".BL005\r", cardlink::LockLine(5, true));
    EXPECT_EQ(".RS007\r", cardlink::ReadNameLine('S', 7));
    // Level 16 is written as its letter, not as a number: V is 1, A is 2, and so on to O.
    EXPECT_EQ(".RLO\r", cardlink::ReadNameLine('L', 16));
    EXPECT_EQ(".WD002,PVW 2\r", cardlink::WriteNameLine('D', 2, "PVW 2"));
    EXPECT_EQ(".WLA,AUD1\r", cardlink::WriteNameLine('L', 2, "AUD1"));
    EXPECT_EQ(".QL250\r", cardlink::QueueListLine(250));
    EXPECT_EQ(".F001\r", cardlink::FireSalvoLine(1));

    // A name holds 1 to 10 printable ASCII characters. A CR inside one would end the line early
    // and turn the rest into a second command. The last bad name is only five bytes long, so it
    // fails for its non-ASCII bytes and not for its length.
    EXPECT_TRUE(cardlink::ValidName("CAM 1"));
    EXPECT_TRUE(cardlink::ValidName("0123456789"));
    for (const char* bad : {"", "01234567890", "A\rB", "A\nB", "\x7f", "caf\xc3\xa9"})
        EXPECT_FALSE(cardlink::ValidName(bad)) << bad;
}

}  // namespace

namespace {

// Names as the card holds them: UTF-8 where the bytes are UTF-8, else
// Latin-1, so that no byte is lost to a "?".
TEST(CardLinkLines, NamesShowTheCardsBytesAsText)
{
    // The encoding is chosen for the whole name, not byte by byte. In "\xc3\xa9\xe9" the first two
    // bytes alone would be valid UTF-8, but the lone lead byte e9 makes the name Latin-1, so each
    // byte is converted separately: c3 to c3 83, a9 to c2 a9, e9 to c3 a9.
    struct Case {
        const char* what;
        std::string bytes, text;
    } cases[] = {
        {"plain ASCII", "CAM 1", "CAM 1"},
        {"UTF-8 kept", "caf\xc3\xa9", "caf\xc3\xa9"},
        {"UTF-8 of three and four bytes", "\xe2\x82\xac\xf0\x9f\x8e\xa5", "\xe2\x82\xac\xf0\x9f\x8e\xa5"},
        {"Latin-1 e acute", "caf\xe9", "caf\xc3\xa9"},
        {"Latin-1 beside a lead byte", "\xc3\xa9\xe9", "\xc3\x83\xc2\xa9\xc3\xa9"},
        {"a cut sequence is Latin-1", "ab\xc3", "ab\xc3\x83"},
        {"an overlong form is Latin-1", "\xc0\xaf", "\xc3\x80\xc2\xaf"},
        {"a surrogate is Latin-1", "\xed\xa0\xa1", "\xc3\xad\xc2\xa0\xc2\xa1"},
        {"controls are marked", std::string("a\x01\x7f\tb"), "a???b"},
        {"Latin-1's controls are marked", "\x85x\xe9", "?x\xc3\xa9"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.text, cardlink::NameText(c.bytes)) << c.what;
    EXPECT_EQ(".BI005\r", cardlink::LockInterrogateLine(5));
}

}  // namespace
