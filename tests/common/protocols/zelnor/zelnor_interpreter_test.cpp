/*
 * Checks CZelnorInterpreter in both directions: wire text is decoded into a TZelnorMessage, and
 * records are encoded back into text. Tables of lines drive most tests, and their rows go through
 * the Decode and Encode helpers, which use a new interpreter for each call; tests that care about
 * exact lengths, guard bytes or the low-level readers call the interpreter directly. The two
 * message tables are used again by the prefix test and the buffer-size test, so a new row there is
 * also cut at each length and, if it has an encoding, written into many buffer sizes. List lines
 * have decoders of their own, which fill an array with 1-based numbers, while routes inside a
 * message are 0-based.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "common/protocols/zelnor/zelnor_interpreter.h"

namespace {

// The text lives in a heap block of exactly its length, so a decoder that
// reads one character too far trips the address sanitizer.
class ExactText {
public:
    // Empty text still gets a block of one byte, so Data() points at real storage while Length()
    // says 0.
    explicit ExactText(const std::string& s) : m_len(static_cast<int>(s.size())), m_buf(new unsigned char[s.size() ? s.size() : 1])
    {
        // No NUL is copied along, so a decoder that searches for a terminator instead of heeding
        // the length runs off the block.
        memcpy(m_buf.get(), s.data(), s.size());
    }
    // The block stays owned by this object: a pointer that a decoder stores into the text is dead
    // once the ExactText goes out of scope.
    unsigned char* Data() { return m_buf.get(); }
    int Length() const { return m_len; }

private:
    int m_len;
    std::unique_ptr<unsigned char[]> m_buf;
};

// Decodes one line from an exact-size block that is freed on return. The record can be kept or
// copied afterwards because its pointers into the line are cleared. A test that wants the text of
// a timed command must therefore call the interpreter itself and keep the line alive, as
// TimedCommandCarriesTimestampAndCommandText does.
bool Decode(const std::string& line, TZelnorMessage* pMsg)
{
    ExactText text(line);
    CZelnorInterpreter zi;
    bool ok = zi.Decode(pMsg, text.Data(), text.Length());
    // The text is gone after this call: drop the pointers into it.
    pMsg->MessageBuffer = nullptr;
    // The type is looked at only after a successful decode, since callers pass in a record they
    // have not filled and a refused line need not set it.
    if (ok && pMsg->MessageType == ZELNOR_TIMED_COMMAND_ADD)
        pMsg->Arguments.TStamp.cmd = nullptr;
    return ok;
}

// Encodes into a buffer of exactly maxLength bytes and returns the text, or "<-1>" on refusal,
// which no real line can equal because those start with a full stop. The returned count leaves out
// the NUL, so it has to stay below maxLength for the terminator check to read inside the buffer.
std::string Encode(TZelnorMessage* pMsg, int maxLength = 256)
{
    // At least one byte is allocated, so that a zero or negative maxLength still comes with a
    // valid pointer and tests the length alone.
    std::vector<unsigned char> buf(static_cast<size_t>(maxLength > 0 ? maxLength : 1));
    CZelnorInterpreter zi;
    int n = zi.Encode(buf.data(), maxLength, pMsg);
    if (n < 0)
        return "<-1>";
    EXPECT_EQ(0, buf[static_cast<size_t>(n)]) << "terminator";
    return std::string(reinterpret_cast<char*>(buf.data()), static_cast<size_t>(n));
}

// A comparable and printable copy of a route. Its order is destination, source, levels; a braced
// TZelnorRoute, as used in the encoding tests, starts with the source instead, so rows can't be
// moved from one to the other unchanged.
struct Route {
    TSrcDest dest;
    TSrcDest src;
    TLevel levels;
    bool operator==(const Route& o) const { return dest == o.dest && src == o.src && levels == o.levels; }
};

// Lets googletest print both routes when a comparison fails. The stream is set back to decimal
// because std::hex stays in force for whatever is printed next.
std::ostream& operator<<(std::ostream& os, const Route& r)
{
    return os << "(dest " << r.dest << ", src " << r.src << ", levels 0x" << std::hex << r.levels << std::dec << ")";
}

// ---------------------------------------------------------------------------
// Messages whose arguments are one route: decoded, then encoded back where an
// encoding exists.

struct RouteCase {
    // Must hold no NUL inside, since the expected MessageLength is taken with strlen.
    const char* line;
    etZelnorMessageType type;
    TSrcDest dest;  // 0-based
    TSrcDest src;   // 0-based, 9999 idle
    TLevel levels;
    const char* encoded;  // nullptr: the type has no encoding
};

// Levels are a bit mask with V at bit 0, A at bit 1 and so on up to O at bit 15, so "VA" is 0x0003
// and "B" is 0x0004. Wire numbers count from 1 and are stored less one: 010 becomes 9, while
// source 000 becomes SRCDEST_IDLE. The encoder pads to three digits but writes a longer number
// such as 65535 in full.
const RouteCase kRouteCases[] = {
    {".SVA010,000\r", ZELNOR_SET_XPT, 9, SRCDEST_IDLE, 0x0003, ".SVA010,000\r"},
    {".SV1,2\r", ZELNOR_SET_XPT, 0, 1, 0x0001, ".SV001,002\r"},
    {".SV65535,001\r", ZELNOR_SET_XPT, 65534, 0, 0x0001, ".SV65535,001\r"},
    {".SVABCDEFGHIJKLMNO064,064\r", ZELNOR_SET_XPT, 63, 63, 0xFFFF, ".SVABCDEFGHIJKLMNO064,064\r"},
    {".S001,002\r", ZELNOR_SET_XPT, 0, 1, 0, ".S001,002\r"},           // empty level string is valid
    {".SP001,002\r", ZELNOR_SET_XPT, 0, 1, 0, ".S001,002\r"},          // P sets no level
    {".SBAV003,004\r", ZELNOR_SET_XPT, 2, 3, 0x0007, ".SVAB003,004\r"},  // written in ascending order
    {".SV001,002trailing\r", ZELNOR_SET_XPT, 0, 1, 1, ".SV001,002\r"},  // trailing text not inspected
    {".UB005,003\r", ZELNOR_ROUTE_UPDATE, 4, 2, 0x0004, ".UB005,003\r"},
    {".UV005,000\r", ZELNOR_ROUTE_UPDATE, 4, SRCDEST_IDLE, 1, ".UV005,000\r"},
    {".AV001,002\r", ZELNOR_ROUTE_ACK, 0, 1, 1, ".AV001,002\r"},
    {".AV1;5\r", ZELNOR_ROUTE_ACK, 0, 4, 1, ".AV001,005\r"},  // separator of an acknowledge not inspected
    {".IV3\r", ZELNOR_INTERROGATE, 2, 0, 1, ".IV003\r"},
    {".IVA064\r", ZELNOR_INTERROGATE, 63, 0, 3, ".IVA064\r"},
    {".LV3,4\r", ZELNOR_LIST_CMD_2, 2, 3, 1, nullptr},
    {".LV3,-\r", ZELNOR_LIST_CMD_1, 2, 0, 1, nullptr},
    {".LA-,7\r", ZELNOR_LIST_CMD_2, 0, 6, 2, nullptr},
};

// The encoded text is compared with the table and not with the input, because encoding normalises
// the line: ".SV1,2" comes back as ".SV001,002" and "BAV" as "VAB".
TEST(ZelnorInterpreter, RouteMessagesDecodeAndEncodeBack)
{
    for (const auto& tc : kRouteCases) {
        SCOPED_TRACE(tc.line);
        TZelnorMessage m;
        // A fatal check, since the fields of a refused record mean nothing. It also ends the whole
        // test, so rows after the failing one are not run.
        ASSERT_TRUE(Decode(tc.line, &m));
        EXPECT_EQ(tc.type, m.MessageType);
        // Comparing whole routes makes a failure show all three fields together.
        EXPECT_EQ((Route{tc.dest, tc.src, tc.levels}),
                  (Route{m.Arguments.Route.Destination, m.Arguments.Route.Source, m.Arguments.Route.Levels}));
        // The length covers the entire line with its CR, even text the decoder did not inspect:
        // ".SV001,002trailing" and its CR give 19.
        EXPECT_EQ(static_cast<int>(strlen(tc.line)), m.MessageLength);
        if (tc.encoded != nullptr) {
            EXPECT_EQ(tc.encoded, Encode(&m));
        }
    }
}

// ---------------------------------------------------------------------------
// The other message kinds, one checker per case.

struct OtherCase {
    const char* line;
    etZelnorMessageType type;
    // A plain function pointer, so the lambdas in the table can't capture anything. It is called
    // even when the type comparison before it has failed, because that one is not fatal.
    void (*check)(const TZelnorMessage&);
    const char* encoded;  // nullptr: not encodable (or not re-encoded)
};

// The base of a number depends on the message. After '#' it is hexadecimal, so ".#12" gives 18.
// Lock, salvo and queue numbers keep their wire value. Source and destination names are stored
// less one, so ".RS005" gives 4, and level names become a bit position, so ".WLB" gives 2.
const OtherCase kOtherCases[] = {
    {".#01\r", ZELNOR_NUM_CMD,
     [](const TZelnorMessage& m) {
         EXPECT_EQ(1, m.Arguments.NCmd.CommandNumber);
         // A missing device address is not an error and reads as 0; a comma with no number after
         // it is refused, as the malformed lines show.
         EXPECT_EQ(0, m.Arguments.NCmd.DeviceAddress);
     },
     ".#01\r"},
    {".#12\r", ZELNOR_NUM_CMD, [](const TZelnorMessage& m) { EXPECT_EQ(0x12, m.Arguments.NCmd.CommandNumber); },
     nullptr},
    {".#45,1F\r", ZELNOR_NUM_CMD,
     [](const TZelnorMessage& m) {
         EXPECT_EQ(0x45, m.Arguments.NCmd.CommandNumber);
         EXPECT_EQ(0x1F, m.Arguments.NCmd.DeviceAddress);
     },
     nullptr},
    {".#45\r", ZELNOR_NUM_CMD, [](const TZelnorMessage& m) { EXPECT_EQ(0, m.Arguments.NCmd.DeviceAddress); },
     nullptr},
    {".#aB\r", ZELNOR_NUM_CMD, [](const TZelnorMessage& m) { EXPECT_EQ(0xAB, m.Arguments.NCmd.CommandNumber); },
     nullptr},
    {".A\r", ZELNOR_GENERAL_ACK, [](const TZelnorMessage&) {}, ".A\r"},
    {".A", ZELNOR_GENERAL_ACK, [](const TZelnorMessage&) {}, ".A\r"},
    {".E\r", ZELNOR_GENERAL_NAK, [](const TZelnorMessage&) {}, ".E\r"},
    {".P\r", ZELNOR_START_PRESENSE, [](const TZelnorMessage&) {}, nullptr},
    {".F001\r", ZELNOR_FIRE_SALVO, [](const TZelnorMessage& m) { EXPECT_EQ(1, m.Arguments.qid); }, ".F001\r"},
    {".F0\r", ZELNOR_FIRE_SALVO, [](const TZelnorMessage& m) { EXPECT_EQ(0, m.Arguments.qid); }, ".F000\r"},
    {".ATRM7\r", ZELNOR_TIMED_COMMAND_REMOVE, [](const TZelnorMessage& m) { EXPECT_EQ(7, m.Arguments.qid); },
     nullptr},
    {".BL5\r", ZELNOR_DEST_LOCK,
     [](const TZelnorMessage& m) {
         EXPECT_EQ(ZELNOR_LOCKARG_LOCK, m.Arguments.Lock.LockCommandType);
         EXPECT_EQ(5, m.Arguments.Lock.LockNumber1);  // stays 1-based
     },
     ".BL005\r"},
    {".BU064\r", ZELNOR_DEST_LOCK,
     [](const TZelnorMessage& m) {
         EXPECT_EQ(ZELNOR_LOCKARG_UNLOCK, m.Arguments.Lock.LockCommandType);
         EXPECT_EQ(64, m.Arguments.Lock.LockNumber1);
     },
     ".BU064\r"},
    {".BI5\r", ZELNOR_DEST_LOCK,
     [](const TZelnorMessage& m) { EXPECT_EQ(ZELNOR_LOCKARG_INTERROGATE, m.Arguments.Lock.LockCommandType); },
     ".BI005\r"},
    {".BI5,6\r", ZELNOR_DEST_LOCK_INT_MULTI, [](const TZelnorMessage& m) { EXPECT_EQ(5, m.Arguments.Lock.LockNumber1); },
     nullptr},
    {".BA003,255\r", ZELNOR_DEST_LOCK,
     [](const TZelnorMessage& m) {
         EXPECT_EQ(ZELNOR_LOCKARG_ACK, m.Arguments.Lock.LockCommandType);
         EXPECT_EQ(3, m.Arguments.Lock.LockNumber1);
         // The second number is passed on as it stands and may be 0, whereas 0 as the first number
         // makes the line invalid.
         EXPECT_EQ(255, m.Arguments.Lock.LockNumber2);
     },
     ".BA003,255\r"},
    {".BA3,0\r", ZELNOR_DEST_LOCK, [](const TZelnorMessage& m) { EXPECT_EQ(0, m.Arguments.Lock.LockNumber2); },
     ".BA003,000\r"},
    {".IV3-1\r", ZELNOR_INTERROGATE_MULTI, [](const TZelnorMessage& m) { EXPECT_EQ(1, m.Arguments.Route.Levels); },
     nullptr},
    {".MV1,2\r", ZELNOR_MULTI_SET_XPT, [](const TZelnorMessage&) {}, nullptr},
    {".mV1,2\r", ZELNOR_MULTI_ROUTE_UPDATE, [](const TZelnorMessage&) {}, nullptr},
    {".RS005\r", ZELNOR_READ_NAME,
     [](const TZelnorMessage& m) {
         EXPECT_EQ(ZELNOR_GETSET_SRCE, m.Arguments.Name.TextType);
         // The expected reply has nothing after its comma, which means that decoding a read
         // request must leave TextString empty and terminated.
         EXPECT_EQ(4, m.Arguments.Name.TextInput);
     },
     ".RAS005,\r"},
    {".RD1\r", ZELNOR_READ_NAME, [](const TZelnorMessage& m) { EXPECT_EQ(ZELNOR_GETSET_DEST, m.Arguments.Name.TextType); },
     ".RAD001,\r"},
    {".RT2\r", ZELNOR_READ_NAME, [](const TZelnorMessage& m) { EXPECT_EQ(ZELNOR_GETSET_SRCEDISP, m.Arguments.Name.TextType); },
     ".RAT002,\r"},
    {".RE3\r", ZELNOR_READ_NAME, [](const TZelnorMessage& m) { EXPECT_EQ(ZELNOR_GETSET_DESTDISP, m.Arguments.Name.TextType); },
     ".RAE003,\r"},
    {".RLAB\r", ZELNOR_READ_NAME,
     [](const TZelnorMessage& m) {
         EXPECT_EQ(ZELNOR_GETSET_LEVEL, m.Arguments.Name.TextType);
         EXPECT_EQ(1, m.Arguments.Name.TextInput);  // lowest level of "AB"
     },
     ".RALA,\r"},
    {".RMV\r", ZELNOR_READ_NAME,
     [](const TZelnorMessage& m) {
         EXPECT_EQ(ZELNOR_GETSET_LEVELDISP, m.Arguments.Name.TextType);
         EXPECT_EQ(0, m.Arguments.Name.TextInput);
     },
     ".RAMV,\r"},
    {".WD010,Camera 1\r", ZELNOR_WRITE_NAME,
     [](const TZelnorMessage& m) {
         EXPECT_EQ(ZELNOR_GETSET_DEST, m.Arguments.Name.TextType);
         EXPECT_EQ(9, m.Arguments.Name.TextInput);
         // The blank belongs to the name, the closing CR does not.
         EXPECT_STREQ("Camera 1", m.Arguments.Name.TextString);
     },
     nullptr},
    {".WS1,\r", ZELNOR_WRITE_NAME, [](const TZelnorMessage& m) { EXPECT_STREQ("", m.Arguments.Name.TextString); },
     nullptr},
    {".WLB,VT\r", ZELNOR_WRITE_NAME,
     [](const TZelnorMessage& m) {
         EXPECT_EQ(2, m.Arguments.Name.TextInput);
         EXPECT_STREQ("VT", m.Arguments.Name.TextString);
     },
     nullptr},
    {".QC\r", ZELNOR_QUEUE_CMD,
     [](const TZelnorMessage& m) {
         EXPECT_EQ(ZELNOR_QUEUE_CREATE, m.Arguments.Queue.QueueCommandType);
         // -1 stands for "no number given". It can't be 0, because ".QC0" names queue 0 explicitly
         // and has to stay distinct from a bare ".QC".
         EXPECT_EQ(-1, m.Arguments.Queue.QueueNumber);
     },
     nullptr},
    {".QC5\r", ZELNOR_QUEUE_CMD, [](const TZelnorMessage& m) { EXPECT_EQ(5, m.Arguments.Queue.QueueNumber); }, nullptr},
    {".QC0\r", ZELNOR_QUEUE_CMD, [](const TZelnorMessage& m) { EXPECT_EQ(0, m.Arguments.Queue.QueueNumber); }, nullptr},
    {".QL\r", ZELNOR_QUEUE_CMD,
     [](const TZelnorMessage& m) {
         EXPECT_EQ(ZELNOR_QUEUE_LIST, m.Arguments.Queue.QueueCommandType);
         EXPECT_EQ(-1, m.Arguments.Queue.QueueNumber);
     },
     nullptr},
    {".QR3\r", ZELNOR_QUEUE_CMD,
     [](const TZelnorMessage& m) {
         EXPECT_EQ(ZELNOR_QUEUE_RESET, m.Arguments.Queue.QueueCommandType);
         // Resetting, removing and firing need their number: the bare forms ".QR", ".QD" and ".QF"
         // are among the malformed lines, unlike ".QC" and ".QL".
         EXPECT_EQ(3, m.Arguments.Queue.QueueNumber);
     },
     nullptr},
    {".QD4\r", ZELNOR_QUEUE_CMD,
     [](const TZelnorMessage& m) { EXPECT_EQ(ZELNOR_QUEUE_REMOVE, m.Arguments.Queue.QueueCommandType); }, nullptr},
    {".QF3\r", ZELNOR_QUEUE_CMD,
     [](const TZelnorMessage& m) {
         EXPECT_EQ(ZELNOR_QUEUE_FIRE, m.Arguments.Queue.QueueCommandType);
         EXPECT_EQ(3, m.Arguments.Queue.QueueNumber);
     },
     nullptr},
    {".QSVA010,002\r", ZELNOR_QUEUE_CMD,
     [](const TZelnorMessage& m) {
         EXPECT_EQ(ZELNOR_QUEUE_XPT, m.Arguments.Queue.QueueCommandType);
         EXPECT_EQ(-1, m.Arguments.Queue.QueueNumber);
         // The queued route follows the rules of a plain take: 010 is stored as 9 and 002 as 1.
         // The line has no place for a queue number, hence the -1.
         EXPECT_EQ(9, m.Arguments.Queue.QueueRoute.Destination);
         EXPECT_EQ(1, m.Arguments.Queue.QueueRoute.Source);
         EXPECT_EQ(3, m.Arguments.Queue.QueueRoute.Levels);
     },
     nullptr},
};

TEST(ZelnorInterpreter, EveryOtherMessageKindDecodesAndEncodesBack)
{
    for (const auto& tc : kOtherCases) {
        SCOPED_TRACE(tc.line);
        TZelnorMessage m;
        ASSERT_TRUE(Decode(tc.line, &m));
        EXPECT_EQ(tc.type, m.MessageType);
        tc.check(m);
        if (tc.encoded != nullptr) {
            EXPECT_EQ(tc.encoded, Encode(&m));
        }
    }
}

// Reading and writing a name use the same Name fields, so changing only MessageType turns a
// decoded write into the reply to a read. This also shows that the item number survives the round
// trip: 005 is stored as 4 and written as 005, and level A is stored as 1 and written as A.
TEST(ZelnorInterpreter, WrittenNameIsEncodedAsReadReply)
{
    TZelnorMessage m;
    ASSERT_TRUE(Decode(".WS005,Camera 1\r", &m));
    m.MessageType = ZELNOR_READ_NAME;
    EXPECT_EQ(".RAS005,Camera 1\r", Encode(&m));
    ASSERT_TRUE(Decode(".WLA,Audio\r", &m));
    m.MessageType = ZELNOR_READ_NAME;
    EXPECT_EQ(".RALA,Audio\r", Encode(&m));
}

// ---------------------------------------------------------------------------
// Text commands and timed commands

TEST(ZelnorInterpreter, TextCommandsSplitWordAndArguments)
{
    // One record is reused throughout, so counts and strings left by an earlier line would show up
    // in the later checks.
    TZelnorMessage m;
    ASSERT_TRUE(Decode(".&SYSTEMVER\r", &m));
    EXPECT_EQ(ZELNOR_TEXTCMD, m.MessageType);
    EXPECT_STREQ("SYSTEMVER", m.Arguments.Text.Command);
    EXPECT_EQ(9, m.Arguments.Text.CommandLength);
    EXPECT_EQ(0, m.Arguments.Text.Arguments);

    ASSERT_TRUE(Decode(".$MONSRC,1,63\r", &m));
    // Command holds the whole text, arguments included; CommandLength is what marks the end of the
    // word, here 6 for "MONSRC".
    EXPECT_STREQ("MONSRC,1,63", m.Arguments.Text.Command);
    EXPECT_EQ(6, m.Arguments.Text.CommandLength);
    ASSERT_EQ(2, m.Arguments.Text.Arguments);
    // The line itself has already been freed by the helper, so the arguments must live inside the
    // record. Commas are not replaced by terminators, which means a consumer has to stop at the
    // next comma by itself.
    EXPECT_STREQ("1,63", m.Arguments.Text.ArgumentStr[0]);  // runs to the end of the text
    EXPECT_STREQ("63", m.Arguments.Text.ArgumentStr[1]);

    // A final comma adds no argument but still ends the command word.
    ASSERT_TRUE(Decode(".$DEVICESTATUS,\r", &m));
    EXPECT_EQ(12, m.Arguments.Text.CommandLength);
    EXPECT_EQ(0, m.Arguments.Text.Arguments);

    // The scan stops at the tenth argument.
    ASSERT_TRUE(Decode(".$X,1,2,3,4,5,6,7,8,9,10,11,12\r", &m));
    EXPECT_EQ(10, m.Arguments.Text.Arguments);
    EXPECT_STREQ("10,11,12", m.Arguments.Text.ArgumentStr[9]);

    // 62 characters of text is the most; the command keeps its terminator.
    std::string longest = ".$" + std::string(62, 'X') + "\r";
    ASSERT_TRUE(Decode(longest, &m));
    EXPECT_EQ(62, m.Arguments.Text.CommandLength);
    EXPECT_EQ(0, m.Arguments.Text.Command[62]);
    // One character more is refused and not cut short, unlike a long name, which is truncated to
    // fit its field.
    EXPECT_FALSE(Decode(".$" + std::string(63, 'X') + "\r", &m));
}

// The interpreter is called directly because the stored command points into the line, which must
// outlive the checks.
TEST(ZelnorInterpreter, TimedCommandCarriesTimestampAndCommandText)
{
    const std::string line = ".AT12:30:45:10.SV001,002\r";
    ExactText text(line);
    CZelnorInterpreter zi;
    TZelnorMessage m;
    ASSERT_TRUE(zi.Decode(&m, text.Data(), text.Length()));
    EXPECT_EQ(ZELNOR_TIMED_COMMAND_ADD, m.MessageType);
    EXPECT_EQ(12, m.Arguments.TStamp.ts[0]);
    EXPECT_EQ(30, m.Arguments.TStamp.ts[1]);
    EXPECT_EQ(45, m.Arguments.TStamp.ts[2]);
    EXPECT_EQ(10, m.Arguments.TStamp.ts[3]);
    ASSERT_EQ(11, m.Arguments.TStamp.cmd_len);
    // The command is a slice of the line without a NUL, so it can only be read through cmd_len.
    // The 11 characters run from the second full stop up to and including the CR.
    EXPECT_EQ(".SV001,002\r", std::string(m.Arguments.TStamp.cmd, 11));

    const std::string shortLine = ".AT7\r";
    ExactText shortText(shortLine);
    ASSERT_TRUE(zi.Decode(&m, shortText.Data(), shortText.Length()));
    EXPECT_EQ(7, m.Arguments.TStamp.ts[0]);
    // The record still held 10 in this place from the first line, so this proves that timestamp
    // parts missing from the text are set to 0.
    EXPECT_EQ(0, m.Arguments.TStamp.ts[3]);
    // With no command after the time, what remains is the CR alone, so a length of 1 means an
    // empty command.
    EXPECT_EQ(1, m.Arguments.TStamp.cmd_len);
}

// ---------------------------------------------------------------------------
// Malformed lines

TEST(ZelnorInterpreter, MalformedLinesAreRejected)
{
    // Each row should break the one rule named beside it and be correct otherwise; a row with two
    // faults would keep passing after one of the checks was lost.
    const char* const kBad[] = {
        "",                 // too short
        ".",                //
        "SV001,002\r",      // no full stop
        "\r",               // a bare CR
        ".\r",              // no command letter
        ".X\r",             // unknown letter
        ".s001,002\r",      // letters are upper case
        ".S V001,002\r",    // a space ends the level string, then no destination
        ".SV0,5\r",         // destination 0
        ".SV1;5\r",         // take needs its comma
        ".SV1,\r",          // no source
        ".SV,1\r",          // no destination
        ".SV1",             // cut short
        ".UV001\r",         // update without source
        ".AV1\r",           // acknowledge without source
        ".AV0,1\r",         // acknowledge of destination 0
        ".ATRM\r",          // removal without number
        ".#\r",             // no hex number
        ".#",               //
        ".#45,\r",          // device address announced and missing
        ".#45,X\r",         //
        ".$\r",             // empty text
        ".$ABC",            // text without CR
        ".BX5\r",           // unknown lock kind
        ".B\r",             //
        ".BL\r",            // no number
        ".BL5,6\r",         // lock takes one number and CR
        ".BU5X\r",          //
        ".BL5",             // no CR
        ".BA5\r",           // acknowledge needs the state
        ".BA5,\r",          //
        ".F\r",             // salvo without number
        ".IV0\r",           // destination 0
        ".IV\r",            //
        ".LV0,1\r",         // list forms need non-zero numbers
        ".LV1,0\r",         //
        ".LV-,0\r",         //
        ".LV-,3X\r",        // "-," form ends at CR
        ".LV3,-X\r",        //
        ".LV3\r",           //
        ".M\r",             // no list
        ".m\r",             //
        ".M",               //
        ".Q\r",             // no queue letter
        ".QX1\r",           //
        ".QR\r",            // number required
        ".QD\r",            //
        ".QF\r",            //
        ".QSV0,1\r",        // queue crosspoint needs non-zero numbers
        ".QSV1,0\r",        //
        ".QSV1\r",          //
        ".RX1\r",           // unknown name kind
        ".RS0\r",           // item 0
        ".RS\r",            //
        ".RLP\r",           // a level string that sets no level
        ".RL1\r",           //
        ".WS1\r",           // write without text
        ".WS1X\r",          //
        ".WS1,",            // comma but nothing after it
    };
    for (const char* line : kBad) {
        // PrintToString quotes the text and escapes the CR, which would otherwise garble the trace
        // on a terminal.
        SCOPED_TRACE(testing::PrintToString(std::string(line)));
        TZelnorMessage m;
        EXPECT_FALSE(Decode(line, &m));
    }
    CZelnorInterpreter zi;
    TZelnorMessage m;
    // Unlike the exact-size blocks, this array has a NUL after its 7 characters, which the call
    // with length -1 depends on.
    unsigned char take[] = ".SV1,2\r";
    EXPECT_FALSE(zi.Decode(nullptr, take, 7));
    EXPECT_FALSE(zi.Decode(&m, nullptr, 7));
    // Only -1 asks for the length to be measured; -2 must not be taken for the same request.
    EXPECT_FALSE(zi.Decode(&m, take, -2));
    EXPECT_TRUE(zi.Decode(&m, take, -1));  // NUL-terminated text
    EXPECT_EQ(7, m.MessageLength);
}

// A number that does not fit its 16-bit field was narrowed: 65537 became
// destination 1. Numbers longer than five digits are refused alike.
TEST(ZelnorInterpreter, OversizedNumberIsRejectedBeforeNarrowing)
{
    // The rows cover both limits, value and digit count. Cut to 16 bits 65537 would be 1, and cut
    // to 32 bits the hexadecimal 100000001 would be 1 as well, so each would pass for another
    // valid command. Leading zeros count as digits: 0000002 is refused although its value is 2.
    const char* const kOversized[] = {
        ".SV65537,001\r", ".SV65536,001\r", ".SV001,65537\r", ".SV001,99999\r", ".UV65537,1\r",
        ".AV65537,1\r",   ".IV65537\r",     ".IV99999,1\r",   ".BL65537\r",     ".BI65537\r",
        ".BI65537,1\r",   ".BA65537,255\r", ".RS65537\r",     ".WS65537,x\r",   ".QSV65537,1\r",
        ".QSV1,65537\r",  ".LV65537,1\r",   ".LV1,65537\r",   ".LV-,65537\r",   ".SV123456,1\r",
        ".SV1,123456\r",  ".SV1,0000002\r", ".F123456\r",     ".#100000001\r",  ".#FFFFFFFFFFFFFFFFFFFF01\r",
        ".#45,100000000\r",
    };
    for (const char* line : kOversized) {
        SCOPED_TRACE(line);
        TZelnorMessage m;
        EXPECT_FALSE(Decode(line, &m));
    }
    // The largest number that fits is still taken.
    TZelnorMessage m;
    ASSERT_TRUE(Decode(".SV65535,65535\r", &m));
    EXPECT_EQ(65534, m.Arguments.Route.Destination);
    EXPECT_EQ(65534, m.Arguments.Route.Source);
    ASSERT_TRUE(Decode(".#7FFFFFFF\r", &m));
    EXPECT_EQ(0x7FFFFFFF, m.Arguments.NCmd.CommandNumber);
}

// Lock number 0 turned into destination -1 plus the port's offset.
TEST(ZelnorInterpreter, LockNumberZeroIsRejected)
{
    // Zero is refused however it is padded, and also as the first entry of a list: ".BI0,5" fails
    // even though 5 alone is valid.
    for (const char* line : {".BL0\r", ".BU000\r", ".BI0\r", ".BI0,5\r", ".BA000,255\r"}) {
        SCOPED_TRACE(line);
        TZelnorMessage m;
        EXPECT_FALSE(Decode(line, &m));
    }
}

// The name field kept no terminator when a long name filled it.
TEST(ZelnorInterpreter, LongNameKeepsTerminatorInsideField)
{
    TZelnorMessage m;
    // Filled with a non-zero byte, so the terminator found below can only have been written by the
    // decoder.
    memset(&m, 0x55, sizeof(m));
    ASSERT_TRUE(Decode(".WS001,ABCDEFGHIJKLMNOPQRSTUVWXYZ\r", &m));
    // strnlen keeps the check inside the field if the terminator is absent. The field holds 19
    // characters and a NUL, so of the 26 letters A to S remain.
    EXPECT_EQ(ZELNOR_NAME_TEXT_LEN - 1, static_cast<int>(strnlen(m.Arguments.Name.TextString, ZELNOR_NAME_TEXT_LEN)));
    EXPECT_STREQ("ABCDEFGHIJKLMNOPQRS", m.Arguments.Name.TextString);

    // A name field filled to the brim by a caller is written no further.
    m.MessageType = ZELNOR_READ_NAME;
    // This leaves the field with no NUL at all, so the encoder has to stop at the field's size and
    // not at a terminator.
    memset(m.Arguments.Name.TextString, 'N', sizeof(m.Arguments.Name.TextString));
    EXPECT_EQ(".RAS001," + std::string(ZELNOR_NAME_TEXT_LEN, 'N') + "\r", Encode(&m));
}

// Every prefix of every valid line, and a full 256-character line without a
// CR, is decoded from a block of exactly its length (the sanitizer build
// catches a read past it).
TEST(ZelnorInterpreter, DecodeNeverReadsPastItsLength)
{
    std::vector<std::string> lines;
    for (const auto& tc : kRouteCases)
        lines.push_back(tc.line);
    for (const auto& tc : kOtherCases)
        lines.push_back(tc.line);
    // These add the kinds the two tables leave out: text commands, timed commands and a list that
    // mixes ranges, sums and level changes.
    lines.push_back(".$MONSRC,1,63\r");
    lines.push_back(".AT12:30:45:10.SV001,002\r");
    lines.push_back(".MVA1+B3-5,10+12,A7,0\r");
    CZelnorInterpreter zi;
    TZelnorRoute routes[64];
    for (const auto& line : lines) {
        for (size_t len = 0; len <= line.size(); ++len) {
            ExactText text(line.substr(0, len));
            TZelnorMessage m;
            // The results are ignored on purpose, as a prefix can be a valid line of its own: ".A"
            // is accepted with or without its CR. Each list decoder also gets lines of other
            // kinds, which must not lead it past the end either.
            zi.Decode(&m, text.Data(), text.Length());
            zi.DecodeMultipleTakesCommand(routes, 64, text.Data(), text.Length());
            zi.DecodeMultipleInterrogatesCommand(routes, 64, text.Data(), text.Length());
            zi.DecodeMultipleLockInterrogatesCommand(routes, 64, text.Data(), text.Length());
        }
    }
    for (const char* head : {".$", ".WS1,", ".MV", ".IV1", ".BI1", ".AT1", ".SV"}) {
        std::string line = head;
        // The filler continues what the head began: a head ending in V grows into a very long
        // level string, the others into a run of digits or plain text. With no CR and no NUL, only
        // the length can stop the scan.
        line.resize(256, line.back() == 'V' ? 'V' : '1');
        ExactText text(line);
        TZelnorMessage m;
        zi.Decode(&m, text.Data(), text.Length());
        EXPECT_FALSE(zi.DecodeMultipleTakesCommand(routes, 64, text.Data(), text.Length()));
    }
}

// ---------------------------------------------------------------------------
// List grammars

struct ListCase {
    // Shared by the three list decoders, each with its own table.
    const char* line;
    bool valid;
    std::vector<Route> routes;  // 1-based as on the wire; the rest must be zero
    // Passed to the decoder as the array's capacity. It may be 64 at most, because the tests
    // declare 65 entries and use the one at this index as a guard.
    unsigned short max;
};

// Compares the first max entries. Those beyond the expected routes must be all zero, so a decoder
// has to clear the unused rest of the array and not merely leave it alone.
void ExpectRoutes(const std::vector<Route>& expected, const TZelnorRoute* pRoutes, unsigned short max)
{
    std::vector<Route> got;
    for (unsigned i = 0; i < max; ++i) {
        Route r{pRoutes[i].Destination, pRoutes[i].Source, pRoutes[i].Levels};
        if (i >= expected.size()) {
            EXPECT_EQ((Route{0, 0, 0}), r) << "entry " << i << " not cleared";
            continue;
        }
        got.push_back(r);
    }
    EXPECT_EQ(expected, got);
}

const TLevel V = 0x0001, A = 0x0002, B = 0x0004, C = 0x0008;

// Groups alternate destinations and sources, and levels stay in force until new ones are given. In
// ".MVA1+B3-5,10+12,A7,0" destination 1 takes 10 on V and A, and 3 takes 12 on B; the sources are
// then used up, so 4 and 5 repeat 12. Source 0 stays 0 here and is not turned into SRCDEST_IDLE.
// The maximum limits what is produced, and reaching it still counts as success.
const ListCase kTakeLists[] = {
    {".MVA1+B3-5,10+12,A7,0\r", true, {{1, 10, V | A}, {3, 12, B}, {4, 12, B}, {5, 12, B}, {7, 0, A}}, 64},
    {".mVA1+B3-5,10+12,A7,0\r", true, {{1, 10, V | A}, {3, 12, B}, {4, 12, B}, {5, 12, B}, {7, 0, A}}, 64},
    {".MV5-3,1-2\r", true, {{5, 1, V}, {4, 2, V}, {3, 1, V}}, 64},  // after a range, its first number
    {".MV1+2+3,9\r", true, {{1, 9, V}, {2, 9, V}, {3, 9, V}}, 64},
    {".MV1,2+3+4\r", true, {{1, 2, V}}, 64},  // spare sources are dropped
    {".MV3-3,4\r", true, {{3, 4, V}}, 64},
    {".MV1,1,2,2,A3,3\r", true, {{1, 1, V}, {2, 2, V}, {3, 3, A}}, 64},
    {".MVC001,002,003,004\r", true, {{1, 2, V | C}, {3, 4, V | C}}, 64},
    {".MP1,2\r", true, {{1, 2, 0}}, 64},  // P is a level string that sets nothing
    {".MV1-64,1-64\r", true, {{1, 1, V}, {2, 2, V}, {3, 3, V}}, 3},  // production stops at the maximum
    {".MV1+2,1,V3,3\r", true, {{1, 1, V}, {2, 1, V}}, 2},
    {".MV1-65535,1\r", true, {{1, 1, V}, {2, 1, V}}, 2},  // a huge range costs only the maximum
    {".MV1,2,V3\r", false, {}, 64},            // last group without sources
    {".M1,2\r", false, {}, 64},                // first item without levels
    {".MV1,2,\r", false, {}, 64},              // trailing comma starts an empty group
    {".MV1;2\r", false, {}, 64},               // bad separator
    {".MV1,2;\r", false, {}, 64},              //
    {".MV1,2", false, {}, 64},                 // no CR
    {".MV1-,2\r", false, {}, 64},              // range without end
    {".MV1,2-\r", false, {}, 64},              //
    {".MV+1,2\r", false, {}, 64},              //
    {".MV65537,1\r", false, {}, 64},           // oversized
    {".MV1,65537\r", false, {}, 64},           //
    {".MV1-65536,1\r", false, {}, 64},         //
    {".MV123456,1\r", false, {}, 64},          // six digits
    {".SV1,2\r", false, {}, 64},               // not a multiple take
    {".M\r", false, {}, 64},
};

TEST(ZelnorInterpreter, MultipleTakesGrammar)
{
    CZelnorInterpreter zi;
    for (const auto& tc : kTakeLists) {
        SCOPED_TRACE(tc.line);
        ExactText text(tc.line);
        TZelnorRoute routes[65];
        // The pattern serves two checks: entries that were not cleared, and a write into the guard
        // entry.
        memset(routes, 0xA5, sizeof(routes));
        bool ok = zi.DecodeMultipleTakesCommand(routes, tc.max, text.Data(), text.Length());
        ASSERT_EQ(tc.valid, ok);
        if (ok)
            ExpectRoutes(tc.routes, routes, tc.max);
        // Checked for refused lines as well, since a decoder may already have stored routes before
        // it meets the error.
        EXPECT_EQ(0xA5A5, routes[tc.max].Destination) << "wrote past the maximum";
    }
}

// There is no source part here, so commas and plus signs both just lead to the next destination
// and Source stays 0. Levels carry over: in "B2+3" the 3 is asked on B too. A range may count
// down, so "3-1" gives 3, 2, 1 in that order.
const ListCase kInterrogateLists[] = {
    {".IV3-1\r", true, {{3, 0, V}, {2, 0, V}, {1, 0, V}}, 64},
    {".IVA1,B2+3\r", true, {{1, 0, V | A}, {2, 0, B}, {3, 0, B}}, 64},
    {".IV1+2,3\r", true, {{1, 0, V}, {2, 0, V}}, 2},
    {".I1,2\r", false, {}, 64},
    {".IV1;2\r", false, {}, 64},
    {".IV1,2", false, {}, 64},
    {".IV1,\r", false, {}, 64},
    {".IV1,65537\r", false, {}, 64},
    {".BI1,2\r", false, {}, 64},
};

// Decoding such a line as a message only tells that it is a list, as ".IV3-1" gives
// ZELNOR_INTERROGATE_MULTI; the entries come from this second decoder run over the same text.
TEST(ZelnorInterpreter, MultipleInterrogatesGrammar)
{
    CZelnorInterpreter zi;
    for (const auto& tc : kInterrogateLists) {
        SCOPED_TRACE(tc.line);
        ExactText text(tc.line);
        TZelnorRoute routes[65];
        memset(routes, 0xA5, sizeof(routes));
        bool ok = zi.DecodeMultipleInterrogatesCommand(routes, tc.max, text.Data(), text.Length());
        ASSERT_EQ(tc.valid, ok);
        if (ok)
            ExpectRoutes(tc.routes, routes, tc.max);
        EXPECT_EQ(0xA5A5, routes[tc.max].Destination);
    }
}

// Lock lists reuse the route array but fill only Destination, with the wire's 1-based number.
// Source and Levels must be 0, and a level letter makes the line invalid.
const ListCase kLockLists[] = {
    {".BI5,6\r", true, {{5, 0, 0}, {6, 0, 0}}, 64},
    {".BI5-7+2,1\r", true, {{5, 0, 0}, {6, 0, 0}, {7, 0, 0}, {2, 0, 0}, {1, 0, 0}}, 64},
    {".BI3-1\r", true, {{3, 0, 0}, {2, 0, 0}, {1, 0, 0}}, 64},
    {".BI1-9\r", true, {{1, 0, 0}, {2, 0, 0}}, 2},
    {".BIV1,2\r", false, {}, 64},  // no levels in lock lists
    {".BI1;2\r", false, {}, 64},
    {".BI1,2", false, {}, 64},
    {".BI1,65537\r", false, {}, 64},
    {".BL1,2\r", false, {}, 64},
};

TEST(ZelnorInterpreter, MultipleLockInterrogatesGrammar)
{
    CZelnorInterpreter zi;
    for (const auto& tc : kLockLists) {
        SCOPED_TRACE(tc.line);
        ExactText text(tc.line);
        TZelnorRoute routes[65];
        memset(routes, 0xA5, sizeof(routes));
        bool ok = zi.DecodeMultipleLockInterrogatesCommand(routes, tc.max, text.Data(), text.Length());
        ASSERT_EQ(tc.valid, ok);
        if (ok)
            ExpectRoutes(tc.routes, routes, tc.max);
        EXPECT_EQ(0xA5A5, routes[tc.max].Destination);
    }
}

TEST(ZelnorInterpreter, ListDecodersRefuseNullArguments)
{
    CZelnorInterpreter zi;
    TZelnorRoute routes[4];
    unsigned char line[] = ".MV1,2\r";
    EXPECT_FALSE(zi.DecodeMultipleTakesCommand(nullptr, 4, line, 7));
    EXPECT_FALSE(zi.DecodeMultipleTakesCommand(routes, 4, nullptr, 7));
    // As in Decode, -1 means the text ends at its NUL, which the array literal supplies.
    EXPECT_TRUE(zi.DecodeMultipleTakesCommand(routes, 4, line, -1));
    EXPECT_FALSE(zi.DecodeMultipleInterrogatesCommand(nullptr, 4, line, 7));
    EXPECT_FALSE(zi.DecodeMultipleLockInterrogatesCommand(nullptr, 4, line, 7));
}

// ---------------------------------------------------------------------------
// Encoding

TZelnorMessage MultiTake(const std::vector<TZelnorRoute>& routes)
{
    TZelnorMessage m;
    memset(&m, 0, sizeof(m));
    m.MessageType = ZELNOR_MULTI_SET_XPT;
    // For this message type MessageLength is the number of routes and not a text length. It is set
    // from the full list, while the loop below copies no more than the record can hold.
    m.MessageLength = static_cast<int>(routes.size());
    for (size_t i = 0; i < routes.size() && i < ZELNOR_MULTI_ROUTES; ++i)
        m.Arguments.MultiRoute[i] = routes[i];
    return m;
}

TEST(ZelnorInterpreter, MultipleTakeEncodesAndDecodesBack)
{
    // 0-based in the record, levels written only when they change.
    TZelnorMessage m = MultiTake({{9, 0, V | A}, {11, 2, B}, {11, 3, B}, {1, 6, A}});
    // A record's routes are written source first here, so {9, 0} means destination 1 from source
    // 10. The third route has the same level B as the second and is written as "004,012" without a
    // letter; the fourth changes to A, so its letter appears again.
    std::string text = Encode(&m);
    EXPECT_EQ(".MVA001,010,B003,012,004,012,A007,002\r", text);

    ExactText exact(text);
    CZelnorInterpreter zi;
    TZelnorRoute routes[8];
    ASSERT_TRUE(zi.DecodeMultipleTakesCommand(routes, 8, exact.Data(), exact.Length()));
    // The list decoder leaves the numbers as on the wire, one higher than in the record, and the
    // expected routes name the destination first.
    ExpectRoutes({{1, 10, V | A}, {3, 12, B}, {4, 12, B}, {7, 2, A}}, routes, 8);
}

TEST(ZelnorInterpreter, EncoderRefusesWhatItCannotWrite)
{
    TZelnorMessage m;
    memset(&m, 0, sizeof(m));
    unsigned char buf[256];
    CZelnorInterpreter zi;
    EXPECT_EQ(-1, zi.Encode(nullptr, 256, &m));
    EXPECT_EQ(-1, zi.Encode(buf, 256, nullptr));
    m.MessageType = ZELNOR_GENERAL_ACK;
    EXPECT_EQ(-1, zi.Encode(buf, 0, &m));
    EXPECT_EQ(-1, zi.Encode(buf, 3, &m));  // below the minimum
    // The shortest line is three characters and its NUL, so 4 is the smallest usable size; the
    // result doesn't count the NUL.
    EXPECT_EQ(3, zi.Encode(buf, 4, &m));

    // Given as numbers and cast, so that a value such as -1 can be tried as a message type too.
    for (int type : {0, 6, 10, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, -1}) {
        SCOPED_TRACE(type);
        m.MessageType = static_cast<etZelnorMessageType>(type);
        EXPECT_EQ(-1, zi.Encode(buf, 256, &m));
    }
    m.MessageType = ZELNOR_NUM_CMD;
    // Command 1 has an encoding, ".#01"; this shows that having the right message type is not
    // enough.
    m.Arguments.NCmd.CommandNumber = 2;
    EXPECT_EQ(-1, zi.Encode(buf, 256, &m));

    m.MessageType = ZELNOR_DEST_LOCK;
    m.Arguments.Lock.LockCommandType = static_cast<etLockTypeArg>(4);
    EXPECT_EQ(-1, zi.Encode(buf, 256, &m));

    m.MessageType = ZELNOR_READ_NAME;
    m.Arguments.Name.TextType = static_cast<etNameGetSetArg>(6);
    EXPECT_EQ(-1, zi.Encode(buf, 256, &m));
    m.Arguments.Name.TextType = ZELNOR_GETSET_LEVEL;
    m.Arguments.Name.TextInput = 16;  // no level letter
    EXPECT_EQ(-1, zi.Encode(buf, 256, &m));
}

TEST(ZelnorInterpreter, IdleSourceIsWrittenAsZero)
{
    TZelnorMessage m;
    memset(&m, 0, sizeof(m));
    m.MessageType = ZELNOR_ROUTE_UPDATE;
    // Source first, then destination: 4 is written as 005 and the idle source as 000.
    m.Arguments.Route = {SRCDEST_IDLE, 4, V};
    EXPECT_EQ(".UV005,000\r", Encode(&m));
    m.Arguments.Route.Source = SRCDEST_IDLE - 1;  // would read back as the idle source
    EXPECT_EQ(".UV005,000\r", Encode(&m));
    m.Arguments.Route.Source = 63;
    EXPECT_EQ(".UV005,064\r", Encode(&m));
}

// The multiple-take encoder walked as many routes as the record claimed.
TEST(ZelnorInterpreter, MultipleTakeEncoderStaysInsideRecordAndBuffer)
{
    TZelnorMessage m = MultiTake({});
    unsigned char buf[256];
    CZelnorInterpreter zi;
    // For this type the encoder must check the count before it walks the routes: anything outside
    // 1 to ZELNOR_MULTI_ROUTES is refused, without reading beyond the record.
    for (int count : {0, -1, ZELNOR_MULTI_ROUTES + 1, 1000, 0x7FFFFFFF}) {
        m.MessageLength = count;
        EXPECT_EQ(-1, zi.Encode(buf, sizeof(buf), &m)) << count;
    }
    // Sixteen routes with all levels, each different from the last, need more
    // than 256 characters: refused there, written whole into a bigger buffer.
    std::vector<TZelnorRoute> routes;
    // Alternating two masks forces the level letters to be written out for each route, 15 and 16
    // by turns, and numbers above 60000 take five digits each. Sixteen such routes come to 442
    // characters.
    for (int i = 0; i < ZELNOR_MULTI_ROUTES; ++i)
        routes.push_back({static_cast<TSrcDest>(60000 + i), static_cast<TSrcDest>(60000 + i),
                          static_cast<TLevel>(i % 2 ? 0xFFFF : 0xFFFE)});
    m = MultiTake(routes);
    // A take that doesn't fit is refused as a whole; a shortened text would switch only some of
    // the routes.
    EXPECT_EQ("<-1>", Encode(&m, 256));
    std::string whole = Encode(&m, 1024);
    EXPECT_GT(whole.size(), 256u);
    EXPECT_EQ('\r', whole.back());
}

// Every encodable record, into every buffer size: the whole text exactly when
// it fits with its NUL, otherwise -1, and nothing written past the size given.
TEST(ZelnorInterpreter, EveryEncoderWritesWithinItsBuffer)
{
    // Copies of decoded records can be kept here because the helper has cleared their pointers
    // into the lines.
    std::vector<TZelnorMessage> records;
    for (const auto& tc : kRouteCases) {
        TZelnorMessage m;
        ASSERT_TRUE(Decode(tc.line, &m));
        if (tc.encoded != nullptr)
            records.push_back(m);
    }
    for (const auto& tc : kOtherCases) {
        TZelnorMessage m;
        ASSERT_TRUE(Decode(tc.line, &m));
        if (tc.encoded != nullptr)
            records.push_back(m);
    }
    TZelnorMessage big;
    memset(&big, 0, sizeof(big));
    big.MessageType = ZELNOR_SET_XPT;
    // The widest case for a single route: the largest 16-bit numbers and all sixteen level
    // letters.
    big.Arguments.Route = {65535, 65535, 0xFFFF};
    records.push_back(big);
    big.MessageType = ZELNOR_DEST_LOCK;
    // The extremes of int need far more than the usual three digits. The minimum is written as a
    // subtraction because 2147483648 is no int literal, and a wider type would not be allowed to
    // narrow inside the braces.
    big.Arguments.Lock = {ZELNOR_LOCKARG_ACK, -2147483647 - 1, 2147483647};
    records.push_back(big);
    records.push_back(MultiTake({{1, 2, 0xFFFF}, {3, 4, 1}, {5, 6, 0xFFFF}, {7, 8, 2}}));

    CZelnorInterpreter zi;
    for (auto& m : records) {
        std::string full = Encode(&m, 1024);
        ASSERT_NE("<-1>", full) << m.MessageType;
        SCOPED_TRACE(full);
        bool written = false;
        // Goes two sizes beyond the text, so that the last size refused and the first ones
        // accepted are both tried. For the three characters of ".A" and its CR, sizes 1 to 3 must
        // fail and 4 upwards must succeed.
        int top = std::max(static_cast<int>(full.size()) + 2, 16);
        for (int size = 1; size <= top; ++size) {
            // Sixteen guard bytes follow the size the encoder is told, so an overrun lands in
            // memory the test owns and can inspect.
            std::vector<unsigned char> buf(static_cast<size_t>(size) + 16, 0xEE);
            int n = zi.Encode(buf.data(), size, &m);
            // The size must exceed the text length and not merely equal it, as the NUL needs a
            // place too.
            EXPECT_EQ(static_cast<size_t>(size) > full.size(), n >= 0) << "size " << size;
            if (n >= 0) {
                EXPECT_EQ(full, std::string(reinterpret_cast<char*>(buf.data()), static_cast<size_t>(n)));
                EXPECT_LT(n, size);
                written = true;
            } else {
                EXPECT_EQ(-1, n);
            }
            // The guard is checked after a refusal as well, because an encoder may have written
            // part of the text before it found that the rest doesn't fit.
            for (size_t i = static_cast<size_t>(size); i < buf.size(); ++i)
                ASSERT_EQ(0xEE, buf[i]) << "wrote past size " << size;
        }
        EXPECT_TRUE(written);
    }
}

// ---------------------------------------------------------------------------
// Readers

TEST(ZelnorInterpreter, LevelStrings)
{
    // DecodeLevelString moves the pointer and lowers the length by what it consumed. Any capital
    // letter is consumed, but only V and A to O set a bit: "NOPQRSTUVWXYZ" takes all 13 letters
    // and gives 0xC001 from N, O and V. A digit, comma, space or small letter ends the string and
    // is left for the caller.
    CZelnorInterpreter zi;
    struct {
        const char* text;
        TLevel levels;
        int consumed;
    } const kCases[] = {
        {"VAB1", 0x0007, 3}, {"", 0, 0},          {"P", 0, 1},       {"O", 0x8000, 1},     {"ZV", 0x0001, 2},
        {"v", 0, 0},         {"VVV,", 0x0001, 3}, {"A B", 0x0002, 1}, {"NOPQRSTUVWXYZ", 0xC001, 13},
    };
    for (const auto& tc : kCases) {
        SCOPED_TRACE(tc.text);
        std::string s = tc.text;
        // Valid for the empty case too, where it points at the string's own terminator.
        char* p = &s[0];
        int len = static_cast<int>(s.size());
        EXPECT_EQ(tc.levels, zi.DecodeLevelString(&p, &len));
        EXPECT_EQ(tc.consumed, p - s.data());
        EXPECT_EQ(static_cast<int>(s.size()) - tc.consumed, len);
    }
    unsigned char out[16];
    // BuildLevelString returns the number of letters and adds no NUL that could be relied on: all
    // sixteen levels fill the buffer completely.
    EXPECT_EQ(2, zi.BuildLevelString(0x0003, out, 16));
    EXPECT_EQ("VA", std::string(reinterpret_cast<char*>(out), 2));
    EXPECT_EQ(16, zi.BuildLevelString(0xFFFF, out, 16));
    EXPECT_EQ("VABCDEFGHIJKLMNO", std::string(reinterpret_cast<char*>(out), 16));
    // The third byte is a guard. With room for two letters the output is cut to "VA" and 2 is
    // returned, so here, unlike in Encode, lack of space is not reported as a failure.
    unsigned char small[3] = {0, 0, 0x77};
    EXPECT_EQ(2, zi.BuildLevelString(0xFFFF, small, 2));
    EXPECT_EQ(0x77, small[2]);
    EXPECT_EQ(0, zi.BuildLevelString(0xFFFF, small, 0));
    EXPECT_EQ(0, zi.BuildLevelString(0xFFFF, nullptr, 16));
}

// The readers share one contract: on success the pointer and the remaining length move past what
// was read, and the return value says whether there was a number at all.
TEST(ZelnorInterpreter, NumberReaders)
{
    CZelnorInterpreter zi;
    std::string s = "1234567";
    char* p = &s[0];
    int len = 7;
    unsigned long v = 0;
    // Success doesn't mean that the whole number was read. A caller who wants to refuse longer
    // ones has to look at the next character, here '6'.
    ASSERT_TRUE(zi.StringToInt(&p, &v, &len));
    EXPECT_EQ(12345ul, v);  // five digits at most; the sixth is left
    EXPECT_EQ('6', *p);
    EXPECT_EQ(2, len);

    s = "42";
    p = &s[0];
    len = 1;  // the length bounds the read
    ASSERT_TRUE(zi.StringToInt(&p, &v, &len));
    EXPECT_EQ(4ul, v);
    EXPECT_EQ(0, len);
    // The '2' is still there in memory, but with no length left it must not be read.
    EXPECT_FALSE(zi.StringToInt(&p, &v, &len));

    s = "x1";
    p = &s[0];
    len = 2;
    EXPECT_FALSE(zi.StringToInt(&p, &v, &len));
    // A failed read leaves the pointer where it was, so the caller can try another form at the
    // same place.
    EXPECT_EQ(s.data(), p);

    s = "1fA,";
    p = &s[0];
    len = 4;
    ASSERT_TRUE(zi.HexStringToInt(&p, &v, &len));
    EXPECT_EQ(0x1FAul, v);
    EXPECT_EQ(1, len);

    s = std::string(40, 'F') + ",";
    p = &s[0];
    len = static_cast<int>(s.size());
    ASSERT_TRUE(zi.HexStringToInt(&p, &v, &len));
    // All 40 digits are consumed, and the value stays at its maximum so that a later range check
    // can refuse it. Wrapping could turn a long number into a small, valid looking one.
    EXPECT_EQ(~0ul, v);  // saturated, not wrapped
    EXPECT_EQ(',', *p);

    int ts[4];
    s = "99999999999:5";
    p = &s[0];
    len = static_cast<int>(s.size());
    ASSERT_TRUE(zi.DecodeTimestamp(ts, &p, &len));
    // Timestamp parts are held at the largest int in the same way, and the colon after the
    // oversized part is still recognised, so the 5 lands in the second place.
    EXPECT_EQ(2147483647, ts[0]);
    EXPECT_EQ(5, ts[1]);
    EXPECT_EQ(0, len);
    EXPECT_FALSE(zi.DecodeTimestamp(nullptr, &p, &len));
}

}  // namespace
