// SW-P-02 codec and framer with exact bytes: frames built for every command,
// numbers above 127 through the multiplier, numbers that cannot be carried,
// frames split across reads, bad checksums, restarts on a start byte, and
// what each role makes of a decoded frame. No threads or route table: the
// probe records what the decoder hands the protocol base.
#include <gtest/gtest.h>

#include "tests/common/protocols/probel/probel_probe.h"
#include "tests/support/memory_port.h"

namespace {

using probel_test::Bytes;
using probel_test::CProbel2Probe;
using probel_test::Hex;
using probel_test::SCall;

// Builds a frame as a string. The length is passed explicitly because frames contain zero bytes,
// which would otherwise end the string early. Numbers that cannot be carried give an empty string,
// since BuildFrame then returns 0.
std::string Frame(int type, unsigned dest, unsigned src)
{
    unsigned char buf[CProbel2Protocol::kMaxFrame + 4] = {};
    const int n = CProbel2Protocol::BuildFrame(type, dest, src, buf);
    return std::string(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
}

// ------------------------------------------------------------ codec

TEST(Probel2Codec, LengthsAndChecksum)
{
    // The length counts the command byte but neither the start byte nor the checksum: an
    // interrogate is command, multiplier and destination, and the other three add a source.
    EXPECT_EQ(3, CProbel2Protocol::GetMessageDataLength(PROBEL_SWP02_GET_XPT));
    EXPECT_EQ(4, CProbel2Protocol::GetMessageDataLength(PROBEL_SWP02_SET_XPT));
    EXPECT_EQ(4, CProbel2Protocol::GetMessageDataLength(PROBEL_SWP02_GET_REPLY));
    EXPECT_EQ(4, CProbel2Protocol::GetMessageDataLength(PROBEL_SWP02_SET_REPLY));
    // A length of 0 marks a command as unknown, also for values outside the range of a byte.
    for (int t : {0, 5, 6, 0x7F, 0x80, 0xFE, 0xFF, -1})
        EXPECT_EQ(0, CProbel2Protocol::GetMessageDataLength(t)) << t;

    const unsigned char connect[] = {0x02, 0x00, 0x05, 0x03};
    // The bytes add up to 10; 256 - 10 is 0xF6, and dropping the top bit gives 0x76.
    EXPECT_EQ(0x76, CProbel2Protocol::CalculateTwosComplementChecksum(connect, 4));
    // A sum of 0 mod 256 gives 0; a sum that wraps is taken mod 256 first.
    const unsigned char zero[] = {0x80, 0x80};
    EXPECT_EQ(0x00, CProbel2Protocol::CalculateTwosComplementChecksum(zero, 2));
    const unsigned char wrap[] = {0x02, 0x77, 0x7F, 0x7F};  // 375 = 256 + 119
    // 256 - 119 is 137, or 0x89, which becomes 0x09 without its top bit.
    EXPECT_EQ((256 - 119) & 0x7F, CProbel2Protocol::CalculateTwosComplementChecksum(wrap, 4));
    EXPECT_EQ(0x00, CProbel2Protocol::CalculateTwosComplementChecksum(nullptr, 4));
}

TEST(Probel2Codec, FramesCarryNumbersUpTo1023ThroughTheMultiplier)
{
    // The multiplier byte holds the destination's multiple of 128 in bits 4 to 6 and the source's
    // in bits 0 to 2. Destination 300 is 2 * 128 + 44 and source 130 is 1 * 128 + 2, so the bytes
    // are 0x21, 0x2C, 0x02. The largest number is 7 * 128 + 127 = 1023.
    struct {
        int type;
        unsigned dest, src;
        std::string bytes;
    } cases[] = {
        {PROBEL_SWP02_SET_XPT, 5, 3, Bytes({0xFF, 0x02, 0x00, 0x05, 0x03, 0x76})},
        {PROBEL_SWP02_GET_REPLY, 5, 3, Bytes({0xFF, 0x03, 0x00, 0x05, 0x03, 0x75})},
        {PROBEL_SWP02_SET_REPLY, 5, 3, Bytes({0xFF, 0x04, 0x00, 0x05, 0x03, 0x74})},
        {PROBEL_SWP02_GET_XPT, 5, 999, Bytes({0xFF, 0x01, 0x00, 0x05, 0x7A})},   // no source byte
        {PROBEL_SWP02_SET_XPT, 300, 130, Bytes({0xFF, 0x02, 0x21, 0x2C, 0x02, 0x2F})},
        {PROBEL_SWP02_SET_XPT, 127, 128, Bytes({0xFF, 0x02, 0x01, 0x7F, 0x00, 0x7E})},
        {PROBEL_SWP02_SET_REPLY, 1023, 1023, Bytes({0xFF, 0x04, 0x77, 0x7F, 0x7F, 0x07})},
        {PROBEL_SWP02_GET_XPT, 1023, 0, Bytes({0xFF, 0x01, 0x70, 0x7F, 0x10})},
    };
    for (const auto& c : cases) {
        std::string f = Frame(c.type, c.dest, c.src);
        EXPECT_EQ(Hex(c.bytes), Hex(f)) << "type " << c.type << " D" << c.dest << " S" << c.src;
        // Every byte after the start byte stays below 0x80, so 0xFF can only mean a new frame; the
        // framer's restart depends on this.
        for (size_t i = 1; i < f.size(); ++i)
            EXPECT_NE('\xFF', f[i]);
    }
}

TEST(Probel2Codec, NumbersThatCannotBeCarriedBuildNoFrame)
{
    unsigned char buf[CProbel2Protocol::kMaxFrame];
    EXPECT_EQ(0, CProbel2Protocol::BuildFrame(PROBEL_SWP02_SET_REPLY, 5, SRCDEST_IDLE, buf));
    // 1024 is 8 * 128, and 8 does not fit the three bits the multiplier has for it.
    EXPECT_EQ(0, CProbel2Protocol::BuildFrame(PROBEL_SWP02_SET_REPLY, 5, 1024, buf));
    EXPECT_EQ(0, CProbel2Protocol::BuildFrame(PROBEL_SWP02_GET_REPLY, 1024, 5, buf));
    EXPECT_EQ(0, CProbel2Protocol::BuildFrame(PROBEL_SWP02_GET_XPT, SRCDEST_NONE, 0, buf));
    EXPECT_EQ(0, CProbel2Protocol::BuildFrame(PROBEL_SWP02_UNKNOWN, 5, 3, buf));
    EXPECT_EQ(0, CProbel2Protocol::BuildFrame(PROBEL_SWP02_LAST_MSG, 5, 3, buf));
    EXPECT_EQ(0, CProbel2Protocol::BuildFrame(PROBEL_SWP02_SET_XPT, 5, 3, nullptr));
    // An interrogate carries no source, so its source does not matter.
    EXPECT_EQ(5, CProbel2Protocol::BuildFrame(PROBEL_SWP02_GET_XPT, 5, SRCDEST_IDLE, buf));
}

// ------------------------------------------------------------ framer

struct Controlled : ::testing::Test {
    // A probe in the controlled role, the default. gtest builds a new fixture for each test, so
    // recorded calls and framer state do not carry over.
    CProbel2Probe p;
    void SetUp() override
    {
        // The message has no field for levels, so a decoded command applies to the valid ones. The
        // mask 0x0005, levels 0 and 2, is therefore what the recorded calls show.
        p.SetValidRange(0, 0, 0x0005);
        // No port is needed: the tests hand bytes straight to the framer through Feed and look
        // only at what was recorded.
        p.Init(static_cast<IStreamPortIO*>(nullptr));
    }
};

TEST_F(Controlled, ConnectFrameIsATakeOnTheValidLevels)
{
    p.Feed(Bytes({0xFF, 0x02, 0x00, 0x05, 0x03, 0x76}));
    ASSERT_EQ(1u, p.calls.size());
    EXPECT_EQ((SCall{"Take", 3, 5, 0x0005}), p.calls[0]);
    EXPECT_EQ(PROBEL_SWP02_IDLE, p.GetFramerState());
}

TEST_F(Controlled, BadChecksumIsDroppedAndTheNextFrameStillCounts)
{
    // The right value is 0x76. The list has its neighbours, both ends of the seven-bit range, and
    // 0xF6, which is the same sum with the top bit left in and must be refused as well.
    for (int bad : {0x75, 0x77, 0x00, 0x7F, 0xF6})
        p.Feed(Bytes({0xFF, 0x02, 0x00, 0x05, 0x03, bad}));
    EXPECT_TRUE(p.calls.empty());
    p.Feed(Bytes({0xFF, 0x02, 0x00, 0x05, 0x03, 0x76}));
    ASSERT_EQ(1u, p.calls.size());
}

TEST_F(Controlled, FrameSplitAcrossReadsAndSurroundedByNoise)
{
    // One byte at a time with framer checks in between, after line noise.
    p.Feed(Bytes({0x00, 0x76, 0x02, 0x05}));
    // The noise contains 0x02, a valid command, but only a start byte leads out of idle.
    EXPECT_EQ(PROBEL_SWP02_IDLE, p.GetFramerState());
    p.Feed(Bytes({0xFF}));
    EXPECT_EQ(PROBEL_SWP02_WAITING_CMD, p.GetFramerState());
    p.Feed(Bytes({0x02}));
    EXPECT_EQ(PROBEL_SWP02_WAITING_MSG, p.GetFramerState());
    p.Feed(Bytes({0x00, 0x05}));
    // Two of the three bytes after the command have arrived, so the framer keeps waiting; the
    // source byte completes the message.
    EXPECT_EQ(PROBEL_SWP02_WAITING_MSG, p.GetFramerState());
    p.Feed(Bytes({0x03}));
    EXPECT_EQ(PROBEL_SWP02_WAITING_CSUM, p.GetFramerState());
    // Nothing is acted on before the checksum has been compared, even though the message is
    // complete.
    EXPECT_TRUE(p.calls.empty());
    p.Feed(Bytes({0x76}));
    ASSERT_EQ(1u, p.calls.size());
    EXPECT_EQ((SCall{"Take", 3, 5, 0x0005}), p.calls[0]);
    // Trailing bytes after a complete frame are ignored until a start byte.
    p.Feed(Bytes({0x02, 0x00, 0x05, 0x03, 0x76}));
    EXPECT_EQ(1u, p.calls.size());
    // "Show card details" counts them, and a frame whose checksum fails.
    p.Feed(Bytes({0xFF, 0x02, 0x00, 0x05, 0x03, 0x75}));
    char line[120];
    ASSERT_TRUE(p.CardDetailLine(0, line, sizeof line));
    // The nine bytes are the four of noise before the first frame and the five after it. The bytes
    // of the frame with the bad checksum are not among them.
    EXPECT_STREQ("messages 1, bad checksums 1, bytes outside messages 9", line);
    EXPECT_FALSE(p.CardDetailLine(1, line, sizeof line));
}

TEST_F(Controlled, StartByteInsideAFrameRestartsFraming)
{
    // At every position after the command the start byte begins a new frame.
    const std::string good = Bytes({0xFF, 0x02, 0x00, 0x06, 0x04, 0x74});
    // The first frame is cut after 1 to 5 bytes, from the start byte alone to all but the
    // checksum. Only the second frame, with its different numbers, may be recorded, so bytes left
    // over from the first would show up.
    for (size_t cut = 1; cut < 6; ++cut) {
        // The probe is shared by all five cuts, so the calls of the last pass must go before the
        // count is checked.
        p.calls.clear();
        p.Feed(Bytes({0xFF, 0x02, 0x00, 0x05, 0x03, 0x76}).substr(0, cut));
        p.Feed(good);
        ASSERT_EQ(1u, p.calls.size()) << "cut " << cut;
        EXPECT_EQ((SCall{"Take", 4, 6, 0x0005}), p.calls[0]) << "cut " << cut;
    }
}

TEST_F(Controlled, UnknownCommandsReturnToIdle)
{
    for (int cmd : {0x00, 0x05, 0x7F, 0x42}) {
        // The bytes after the refused command hold no 0xFF, so they pass as noise and the framer
        // is still idle at the end.
        p.Feed(Bytes({0xFF, cmd, 0x00, 0x05, 0x03, 0x76}));
        EXPECT_EQ(PROBEL_SWP02_IDLE, p.GetFramerState()) << cmd;
    }
    EXPECT_TRUE(p.calls.empty());
}

TEST_F(Controlled, InterrogateAndNumbersAboveOneHundredTwentySeven)
{
    p.Feed(Frame(PROBEL_SWP02_GET_XPT, 5, 0));
    p.Feed(Frame(PROBEL_SWP02_SET_XPT, 300, 130));
    p.Feed(Frame(PROBEL_SWP02_SET_XPT, 1023, 1023));
    // Bits 3 and 7 of the multiplier are ignored on input (checksum over the
    // bytes as received).
    std::string odd = Bytes({0xFF, 0x02, 0x21 | 0x88, 0x2C, 0x02, 0});
    // The checksum is worked out over 0xA9, the multiplier as sent, and not over the masked 0x21:
    // the sum is 0xD9 and the result 0x27, where the plain frame has 0x2F. Masking before the
    // check would drop this frame.
    odd[5] = static_cast<char>(
        CProbel2Protocol::CalculateTwosComplementChecksum(reinterpret_cast<const unsigned char*>(odd.data()) + 1, 4));
    p.Feed(odd);
    std::vector<SCall> want = {
        {"Interrogate", 0, 5, 0x0005},
        {"Take", 130, 300, 0x0005},
        {"Take", 1023, 1023, 0x0005},
        {"Take", 130, 300, 0x0005},
    };
    EXPECT_EQ(want, p.calls);
}

TEST_F(Controlled, RepliesFromThePeerAreIgnored)
{
    // Both frames are well formed, so it is the role that discards them: replies travel from the
    // router to its controller, and this side is the router.
    p.Feed(Frame(PROBEL_SWP02_GET_REPLY, 5, 3));
    p.Feed(Frame(PROBEL_SWP02_SET_REPLY, 5, 3));
    EXPECT_TRUE(p.calls.empty());
}

TEST_F(Controlled, DirectMessagesOfTheWrongLengthAreIgnored)
{
    const unsigned char take[] = {0x02, 0x00, 0x05, 0x03};
    // ProcessMessage takes the message without start byte and checksum, and its length must be
    // exactly the one the command calls for: 4 for a connect, 3 for an interrogate.
    p.ProcessMessage(take, 3);
    p.ProcessMessage(take, 5);
    p.ProcessMessage(nullptr, 4);
    const unsigned char inter[] = {0x01, 0x00, 0x05, 0x00};
    p.ProcessMessage(inter, 4);
    EXPECT_TRUE(p.calls.empty());
    p.ProcessMessage(take, 4);
    EXPECT_EQ(1u, p.calls.size());
}

// ------------------------------------------------------------ controlling decode

struct Controlling : ::testing::Test {
    CProbel2Probe p;
    // Sets the probe up as the controlling side. The level shift is worked out from the controlled
    // and the valid levels, so both must be set before SetControllingLevelShift is called.
    void Start(int srcOffset, int dstOffset, TLevel valid, TLevel controlled)
    {
        p.SetControllingProtocol(true, controlled);
        p.SetSrceDestOffsets(srcOffset, dstOffset);
        p.SetValidRange(0, 0, valid);
        p.SetControllingLevelShift();
        p.Init(static_cast<IStreamPortIO*>(nullptr));
    }
};

TEST_F(Controlling, RouterRepliesBecomeUpdatesAndAcksThroughTheOffsets)
{
    // An offset is added to a wire number to get the system number: 205 - 200 = 5.
    Start(-200, -200, 0x0003, 0x0003);
    ASSERT_TRUE(p.IsControllingRole());
    EXPECT_FALSE(p.IsConnectionEstablished());
    p.Feed(Frame(PROBEL_SWP02_SET_REPLY, 205, 203));  // wire 205/203 is system 5/3
    // An update alone does not count as a connection; the reply to an interrogate, fed next, is
    // what establishes it.
    EXPECT_FALSE(p.IsConnectionEstablished());
    p.Feed(Frame(PROBEL_SWP02_GET_REPLY, 210, 201));
    EXPECT_TRUE(p.IsConnectionEstablished());
    // Connects and interrogates from a router mean nothing to a controller.
    p.Feed(Frame(PROBEL_SWP02_SET_XPT, 205, 203));
    p.Feed(Frame(PROBEL_SWP02_GET_XPT, 205, 0));
    std::vector<SCall> want = {{"Update", 3, 5, 0x0003}, {"Ack", 1, 10, 0x0003}};
    EXPECT_EQ(want, p.calls);
}

TEST_F(Controlling, ReportsAreInRouterLevelsWhenTheLevelsAreShifted)
{
    // System levels 4-7 are router levels 0-3: the report names router
    // levels, which the base moves back to system levels.
    Start(0, 0, 0x00F0, 0x000F);
    // 0x000F has to move up four places to become 0x00F0.
    ASSERT_EQ(4, p.GetLevelShift());
    p.Feed(Frame(PROBEL_SWP02_SET_REPLY, 5, 3));
    ASSERT_EQ(1u, p.calls.size());
    EXPECT_EQ((SCall{"Update", 3, 5, 0x000F}), p.calls[0]);
}

TEST_F(Controlling, ReportsThatMapToNothingAreDropped)
{
    CRouterMap map;
    map.Init();
    // Router output 7 stands for system destination 5 and input 9 for source 3, both on level 0. A
    // report is looked up the other way round, from router numbers to system numbers, and both of
    // its numbers must be found.
    map.SetRouterDestOutput(5, 0, 7, 0x0001);
    map.SetRouterSrceInput(3, 0, 9, 0x0001);
    Start(0, 0, 0x0001, 0x0001);
    p.SetRouterMap(&map);
    p.Feed(Frame(PROBEL_SWP02_SET_REPLY, 8, 9));  // output 8 is not mapped
    p.Feed(Frame(PROBEL_SWP02_SET_REPLY, 7, 10)); // input 10 is not mapped
    EXPECT_TRUE(p.calls.empty());
    p.Feed(Frame(PROBEL_SWP02_SET_REPLY, 7, 9));
    ASSERT_EQ(1u, p.calls.size());
    EXPECT_EQ((SCall{"Update", 3, 5, 0x0001}), p.calls[0]);
}

// ------------------------------------------------------------ sends

TEST(Probel2Sends, EachRoleSendsOnlyItsOwnMessagesWithExactBytes)
{
    sc_test::MemoryPort port;
    CProbel2Probe controlled;
    controlled.Init(&port);
    // An update goes out as command 0x04 and an acknowledge as 0x03, the two replies a controlling
    // side decodes as Update and Ack.
    EXPECT_TRUE(controlled.SendXptUpdate(3, 5, 1));
    EXPECT_TRUE(controlled.SendXptAcknowledge(3, 5, 1));
    // Takes and interrogates belong to the controlling role, so they return false; the exact bytes
    // below show that nothing was sent for them.
    EXPECT_FALSE(controlled.SendXptTake(3, 5, 1));
    EXPECT_FALSE(controlled.SendXptInterrogate(5, 1));
    EXPECT_EQ(Hex(Bytes({0xFF, 0x04, 0x00, 0x05, 0x03, 0x74, 0xFF, 0x03, 0x00, 0x05, 0x03, 0x75})),
              Hex(port.TakeSent()));

    CProbel2Probe controlling;
    controlling.SetControllingProtocol(true, 0x0001);
    // Sending subtracts the offset, the reverse of decoding: 2 + 128 = 130 and 5 + 295 = 300.
    controlling.SetSrceDestOffsets(-128, -295);  // system 2 -> wire 130, system 5 -> wire 300
    controlling.Init(&port);
    EXPECT_FALSE(controlling.SendXptUpdate(3, 5, 1));
    EXPECT_FALSE(controlling.SendXptAcknowledge(3, 5, 1));
    EXPECT_FALSE(controlling.SendXptTake(2, 5, 0));  // no levels
    EXPECT_TRUE(controlling.SendXptTake(2, 5, 1));
    EXPECT_TRUE(controlling.SendXptInterrogate(5, 1));
    EXPECT_EQ(Hex(Bytes({0xFF, 0x02, 0x21, 0x2C, 0x02, 0x2F, 0xFF, 0x01, 0x20, 0x2C, 0x33})), Hex(port.TakeSent()));
}

TEST(Probel2Sends, UncarriableNumbersAreNotSentAsCorruptedFrames)
{
    sc_test::MemoryPort port;
    CProbel2Probe controlled;
    controlled.Init(&port);
    EXPECT_FALSE(controlled.SendXptUpdate(SRCDEST_IDLE, 5, 1));
    EXPECT_FALSE(controlled.SendXptAcknowledge(SRCDEST_IDLE, 5, 1));
    EXPECT_FALSE(controlled.SendXptUpdate(1024, 5, 1));
    EXPECT_FALSE(controlled.SendXptUpdate(3, 1024, 1));
    EXPECT_FALSE(controlled.SendXptUpdate(SRCDEST_NONE, 5, 1));

    CProbel2Probe controlling;
    controlling.SetControllingProtocol(true, 0x0001);
    // System 30 is a small number, but 30 + 1000 = 1030 is above 1023, so the limit has to be
    // applied to the wire number and not to the system number.
    controlling.SetSrceDestOffsets(0, -1000);  // system 30 -> wire 1030
    controlling.Init(&port);
    EXPECT_FALSE(controlling.SendXptTake(SRCDEST_IDLE, 5, 1));  // no idle source on SW-P-02
    EXPECT_FALSE(controlling.SendXptTake(3, 30, 1));
    EXPECT_FALSE(controlling.SendXptInterrogate(30, 1));
    EXPECT_EQ("", Hex(port.Sent()));
    // The call count is checked besides the bytes, because an empty send would leave no bytes
    // behind.
    EXPECT_EQ(0, port.SendCalls());
}

TEST(Probel2Sends, TakeThatMapsToTwoRouterRoutesSendsTheFirst)
{
    CRouterMap map;
    map.Init();
    // Destination 5 is output 7 on level 0 and output 8 on level 1.
    map.SetRouterDestOutput(5, 0, 7, 0x0001);
    map.SetRouterDestOutput(5, 1, 8, 0x0002);
    map.SetRouterSrceInput(3, 0, 9, 0x0001);
    map.SetRouterSrceInput(3, 1, 10, 0x0002);
    sc_test::MemoryPort port;
    CProbel2Probe p;
    p.SetControllingProtocol(true, 0x0003);
    p.SetRouterMap(&map);
    p.Init(&port);
    // One message holds a single destination and source, so only the level 0 route, output 7 from
    // input 9, is sent. The call still returns true although level 1 maps to output 8 from input
    // 10.
    EXPECT_TRUE(p.SendXptTake(3, 5, 0x0003));
    EXPECT_EQ(Hex(Frame(PROBEL_SWP02_SET_XPT, 7, 9)), Hex(port.TakeSent()));
    EXPECT_TRUE(p.SendXptInterrogate(5, 0x0003));
    EXPECT_EQ(Hex(Frame(PROBEL_SWP02_GET_XPT, 7, 0)), Hex(port.TakeSent()));
    // Unmapped destination: nothing.
    EXPECT_FALSE(p.SendXptTake(3, 6, 0x0003));
    EXPECT_FALSE(p.SendXptInterrogate(6, 0x0003));
    // TakeSent emptied the port after the earlier sends, so anything found here would come from
    // the unmapped destination.
    EXPECT_EQ("", port.Sent());
}

TEST(Probel2Sends, LocksAndSalvosSucceedWithoutSending)
{
    sc_test::MemoryPort port;
    for (bool controlling : {false, true}) {
        CProbel2Probe p;
        p.SetControllingProtocol(controlling, 0x0001);
        p.Init(&port);
        // These calls return true in both roles, so a caller sees no failure for something that is
        // not sent.
        EXPECT_TRUE(p.SendLockTake(5, LOCK_ENABLED));
        EXPECT_TRUE(p.SendLockUpdate(5, LOCK_DISABLED));
        EXPECT_TRUE(p.SendSalvoRequest(3));
    }
    EXPECT_EQ(0, port.SendCalls());
}

TEST(Probel2Sends, SendProbel2)
{
    CProbel2Probe p;
    // The array holds A, B, 0, C and a closing 0. A length of -1 stops at the first zero and sends
    // two bytes, while an explicit 4 sends the zero and the C as well.
    unsigned char text[] = "AB\0C";
    EXPECT_FALSE(p.SendProbel2(text, 2));  // no port
    sc_test::MemoryPort port;
    p.Init(&port);
    EXPECT_TRUE(p.SendProbel2(text, -1));   // string length
    EXPECT_TRUE(p.SendProbel2(text, 4));
    EXPECT_EQ(std::string("AB") + std::string("AB\0C", 4), port.Sent());
    // A refusal by the port comes back as the result of SendProbel2.
    port.SetFailSends(true);
    EXPECT_FALSE(p.SendProbel2(text, 2));
}

}  // namespace
