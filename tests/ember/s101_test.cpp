// S101 framing: the documented frame bytes, CRC residue, multi-packet
// messages both ways, and every kind of bad frame dropped with the stream
// going on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ember/s101.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct SRecorder : ember::IS101Sink {
    std::vector<Bytes> Messages;
    int KeepAlives = 0;
    // Copies the bytes, since glow is only lent for the call and the tests compare messages after
    // Feed has returned.
    void OnS101Message(const uint8_t* glow, size_t len) override { Messages.emplace_back(glow, glow + len); }
    void OnS101KeepAliveRequest() override { ++KeepAlives; }
};

// A reader with small buffers, so the tests can reach both bounds: 2048 bytes for a frame and 8192
// for a whole message. As Reader works in these buffers, an SReader must not be copied or moved.
struct SReader {
    uint8_t Frame[2048];
    uint8_t Message[8192];
    ember::CS101Reader Reader{Frame, sizeof Frame, Message, sizeof Message};
    SRecorder Sink;
    bool Feed(const Bytes& b) { return Reader.Feed(b.data(), b.size(), &Sink); }
};

// Sizes the buffer for the worst case, then shrinks it to the length written. A writer that
// returns 0 leaves an empty vector.
Bytes Frame(const Bytes& packet)
{
    Bytes out(ember::S101FrameBound(packet.size()));
    out.resize(ember::S101WriteFrame(packet.data(), packet.size(), out.data(), out.size()));
    return out;
}

Bytes Message(const Bytes& glow)
{
    Bytes out(ember::S101MessageBound(glow.size()));
    out.resize(ember::S101WriteMessage(glow.data(), glow.size(), out.data(), out.size()));
    return out;
}

// One unframed Ember packet: a nine-byte header, then the payload. The tests below change single
// header bytes by index: 1 is the message type, 4 the flags, 5 the DTD, and 6 the count of
// application bytes that follow.
Bytes EmberPacket(uint8_t flags, const Bytes& payload)
{
    Bytes p = {0x00, 0x0E, 0x00, 0x01, flags, 0x01, 0x02, 0x1F, 0x02};
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

// An even n pairs up, each FD FD decoding to DD, so 16 gives eight bytes that fail the CRC. An odd
// n leaves the last FD right before the closing FF, which is a bad frame.
Bytes EscapesOnly(size_t n)
{
    Bytes b = {0xFE};
    b.insert(b.end(), n, 0xFD);
    b.push_back(0xFF);
    return b;
}

// Starts F0, F7, FE, 05: the third byte is the first one from 0xF8 up and so the first to be
// escaped.
Bytes Pattern(size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<uint8_t>(i * 7 + 0xF0);  // many bytes that need escaping
    return b;
}

TEST(S101, FrameOfTheDocumentedExample)
{
    // FF and F9 become FD DF and FD D9, an escape byte and the value XOR 0x20. 00 and 01 pass as
    // they are, 95 83 is the CRC, and FE and FF enclose the frame.
    EXPECT_EQ(Frame({0xFF, 0x00, 0xF9, 0x01}), (Bytes{0xFE, 0xFD, 0xDF, 0x00, 0xFD, 0xD9, 0x01, 0x95, 0x83, 0xFF}));
}

TEST(S101, CrcOfAFrameWithItsCrcChecksToTheResidue)
{
    Bytes data = Pattern(300);
    // The CRC goes out complemented and low byte first. Running the CRC over data sent this way
    // ends in one fixed value, so a reader can check a frame without splitting its CRC off;
    // another byte order would break that.
    const uint16_t crc = static_cast<uint16_t>(~ember::S101Crc(0xFFFF, data.data(), data.size()));
    data.push_back(static_cast<uint8_t>(crc & 0xFF));
    data.push_back(static_cast<uint8_t>(crc >> 8));
    EXPECT_EQ(ember::S101Crc(0xFFFF, data.data(), data.size()), ember::kS101CrcResidue);
}

TEST(S101, MessagesOfEverySizeComeBackWholeInOrder)
{
    // The sizes sit around the 1024-byte packet limit: 1024 fits one frame, 1025 needs two, and
    // 5000 needs (5000 + 1023) / 1024 = 5.
    for (size_t n : {size_t(0), size_t(1), size_t(1023), size_t(1024), size_t(1025), size_t(5000)}) {
        SCOPED_TRACE(n);
        SReader r;
        const Bytes glow = Pattern(n);
        const Bytes wire = Message(glow);
        ASSERT_FALSE(wire.empty());
        // fed one byte at a time, as a slow stream delivers it
        for (uint8_t b : wire)
            ASSERT_TRUE(r.Reader.Feed(&b, 1, &r.Sink));
        // An empty message still arrives as one message, while the frame formula below would give
        // 0 for it, so it is checked apart.
        if (n == 0) {
            ASSERT_EQ(r.Sink.Messages.size(), 1u);
            EXPECT_TRUE(r.Sink.Messages[0].empty());
            continue;
        }
        ASSERT_EQ(r.Sink.Messages.size(), 1u);
        EXPECT_EQ(r.Sink.Messages[0], glow);
        EXPECT_EQ(r.Reader.Counts().Frames, (n + 1023) / 1024);
    }
}

TEST(S101, ALongMessageIsSentAsFirstMiddleAndLastPackets)
{
    const Bytes wire = Message(Pattern(2500));
    // Each frame's flags byte is the fifth packet byte; none of the header needs escaping.
    std::vector<uint8_t> flags;
    // 2500 bytes split into 1024, 1024 and 452. 0xFE inside a packet is escaped, so finding one
    // marks a frame start, with the flags five bytes on. 0x80 is first and 0x40 last; a message of
    // one packet carries both, 0xC0.
    for (size_t i = 0; i < wire.size(); ++i)
        if (wire[i] == 0xFE)
            flags.push_back(wire[i + 5]);
    EXPECT_EQ(flags, (std::vector<uint8_t>{0x80, 0x00, 0x40}));
    EXPECT_EQ(Message(Pattern(10))[5], 0xC0);
}

TEST(S101, KeepAliveRequestIsReportedAndResponseFramed)
{
    SReader r;
    uint8_t buf[16];
    const size_t n = ember::S101WriteKeepAlive(ember::kS101CommandKeepAliveRequest, buf, sizeof buf);
    ASSERT_TRUE(r.Reader.Feed(buf, n, &r.Sink));
    EXPECT_EQ(r.Sink.KeepAlives, 1);
    const size_t m = ember::S101WriteKeepAlive(ember::kS101CommandKeepAliveResponse, buf, sizeof buf);
    EXPECT_EQ(Bytes(buf, buf + 5), (Bytes{0xFE, 0x00, 0x0E, 0x02, 0x01}));
    ASSERT_TRUE(r.Reader.Feed(buf, m, &r.Sink));  // a response asks nothing
    EXPECT_EQ(r.Sink.KeepAlives, 1);
}

// Each bad stream is followed by a good message, which must still arrive.
TEST(S101, BadFramesAreDroppedAndTheStreamGoesOn)
{
    Bytes goodWire = Message({0x60, 0x00});
    Bytes badCrc = Message({0x60, 0x01});
    // Flips a bit in the byte before the closing 0xFF, which belongs to the CRC, so the payload
    // itself stays intact.
    badCrc[badCrc.size() - 2] ^= 0x01;
    // Has no closing 0xFF: it is found to be cut only when the good message's 0xFE arrives.
    const Bytes cut = {0xFE, 0x00, 0x0E, 0x00, 0x01, 0xC0};
    Bytes unescaped = Message({0x60, 0x02});
    unescaped.insert(unescaped.begin() + 3, 0xF9);
    Bytes ceThenEof = {0xFE, 0x00, 0x0E, 0xFD, 0xFF};
    // Carries the same payload as the good message, so the count of one message, and not the
    // content, shows that it was skipped.
    const Bytes variant2 = {0xF8, 0x04, 0x00, 0x00, 0x00, 0x02, 0x60, 0x00};
    const Bytes tooShort = {0xFE, 0x01, 0xFF};
    const Bytes orphanMiddle = Frame(EmberPacket(0x00, {0x60, 0x00}));
    const Bytes orphanLast = Frame(EmberPacket(0x40, {0x60, 0x00}));
    const Bytes empty = Frame(EmberPacket(0x20 | 0xC0, {}));
    Bytes wrongType = EmberPacket(0xC0, {0x60, 0x00});
    wrongType[1] = 0x0F;
    Bytes wrongDtd = EmberPacket(0xC0, {0x60, 0x00});
    wrongDtd[5] = 0x02;
    // Announces nine application bytes where one follows. Frame gives it a valid CRC, so it has to
    // be caught by the length check.
    Bytes appBytesPastEnd = {0x00, 0x0E, 0x00, 0x01, 0xC0, 0x01, 0x09, 0x1F};
    struct {
        const char* Name;
        Bytes Stream;
        // Picks the counter that must read exactly 1; nullptr where the case checks no counter.
        unsigned ember::SS101Counts::*Counter;
    } cases[] = {
        {"bad CRC", badCrc, &ember::SS101Counts::BadCrc},
        {"cut frame", cut, &ember::SS101Counts::CutFrames},
        {"only escape bytes, even", EscapesOnly(16), &ember::SS101Counts::BadCrc},
        {"only escape bytes, odd", EscapesOnly(15), &ember::SS101Counts::BadFrames},
        {"CE right before EOF", ceThenEof, &ember::SS101Counts::BadFrames},
        {"unescaped byte from 0xF8 up", unescaped, &ember::SS101Counts::BadFrames},
        {"a non-escaping frame", variant2, nullptr},
        {"too short", tooShort, &ember::SS101Counts::BadFrames},
        {"middle with no first", orphanMiddle, &ember::SS101Counts::Orphans},
        {"last with no first", orphanLast, &ember::SS101Counts::Orphans},
        {"empty packet", empty, nullptr},
        {"message type not Ember", Frame(wrongType), &ember::SS101Counts::BadFrames},
        {"DTD not Glow", Frame(wrongDtd), &ember::SS101Counts::BadFrames},
        {"application bytes past the packet", Frame(appBytesPastEnd), &ember::SS101Counts::BadFrames},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // A new reader for each case, so counts and half-read frames do not carry over.
        SReader r;
        ASSERT_TRUE(r.Feed(c.Stream));
        ASSERT_TRUE(r.Feed(goodWire));
        ASSERT_EQ(r.Sink.Messages.size(), 1u);
        EXPECT_EQ(r.Sink.Messages[0], (Bytes{0x60, 0x00}));
        if (c.Counter != nullptr) {
            EXPECT_EQ(r.Reader.Counts().*c.Counter, 1u);
        }
    }
}

TEST(S101, AFirstPacketStartsOverAnUnfinishedMessage)
{
    SReader r;
    // 01 02 is dropped when the second first-packet arrives; 60 and 00 then join into the one
    // message delivered.
    ASSERT_TRUE(r.Feed(Frame(EmberPacket(0x80, {0x01, 0x02}))));
    ASSERT_TRUE(r.Feed(Frame(EmberPacket(0x80, {0x60}))));
    ASSERT_TRUE(r.Feed(Frame(EmberPacket(0x40, {0x00}))));
    ASSERT_EQ(r.Sink.Messages.size(), 1u);
    EXPECT_EQ(r.Sink.Messages[0], (Bytes{0x60, 0x00}));
}

TEST(S101, AMessagePastTheBoundIsRefusedWholeAndTheReaderStops)
{
    SReader r;  // 8192-byte message bound, 2048-byte frames
    // One byte over the bound: eight full packets fill the 8192 bytes and the ninth, of a single
    // byte, no longer fits. The exact reader below shows that 8192 itself is accepted.
    const Bytes wire = Message(Pattern(8193));
    EXPECT_FALSE(r.Feed(wire));
    EXPECT_TRUE(r.Sink.Messages.empty());
    EXPECT_FALSE(r.Feed(Message({0x60, 0x00})));  // the connection is to close: nothing more is read
    EXPECT_TRUE(r.Sink.Messages.empty());

    SReader exact;
    EXPECT_TRUE(exact.Feed(Message(Pattern(8192))));
    EXPECT_EQ(exact.Sink.Messages.size(), 1u);
}

TEST(S101, AFrameLongerThanTheFrameBufferIsPastTheBound)
{
    SReader r;
    Bytes wire = {0xFE};
    // One byte more than the frame buffer holds, and no closing 0xFF: the reader gives up without
    // waiting for the end of the frame.
    wire.insert(wire.end(), 2049, 0x11);
    EXPECT_FALSE(r.Feed(wire));
}

TEST(S101, WritersRefuseABufferTooSmall)
{
    const Bytes glow = Pattern(3000);
    Bytes out(ember::S101MessageBound(glow.size()));
    const size_t need = ember::S101WriteMessage(glow.data(), glow.size(), out.data(), out.size());
    ASSERT_GT(need, 0u);
    // need - 1 against need pins the limit to the byte: a message that does not fit whole returns
    // 0, not a partial length.
    for (size_t cap : {size_t(0), size_t(1), need / 2, need - 1})
        EXPECT_EQ(ember::S101WriteMessage(glow.data(), glow.size(), out.data(), cap), 0u) << cap;
    EXPECT_EQ(ember::S101WriteMessage(glow.data(), glow.size(), out.data(), need), need);
}

}  // namespace
