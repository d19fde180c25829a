// The Vebus frame layer: builders, framer, reception that stops at the
// frame's end, and the reply window of a polling master.
#include "common/vebus/vebus_uart.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/common/vebus/vebus_frames.h"
#include "tests/support/harness.h"
#include "tests/support/memory_port.h"
#include "tests/support/test_clock.h"

using namespace vebus_test;
using sc_test::MemoryPort;

namespace {

std::string BodyOf(CVebusUart& uart)
{
    // Starts at -1 so that a body handed out without its length being set makes the std::string
    // constructor throw instead of passing as empty.
    int length = -1;
    BYTE* p = uart.GetMessageIn(length);
    if (p == nullptr)
        return "<none>";
    return std::string(reinterpret_cast<char*>(p), static_cast<size_t>(length));
}

// Feeds the bytes in the given chunk sizes; the result of the last call that
// completed a frame, or false.
bool FeedChunks(CVebusUart& uart, const std::string& bytes, const std::vector<size_t>& chunks)
{
    size_t pos = 0;
    bool done = false;
    for (size_t n : chunks) {
        // Each call overwrites done, so true means that the last chunk ended a frame. The sizes
        // must not add up to more than bytes.size(), or the read runs past the string.
        done = uart.DecodeInput(reinterpret_cast<const BYTE*>(bytes.data()) + pos, static_cast<int>(n));
        pos += n;
    }
    return done;
}

// Sends on another thread while the test clock moves: the ms the send
// waited (-1: it never ended).
int SendWaits(sc_test::TestClock& clock, CVebusUart& uart, const std::string& frame, int window)
{
    std::atomic<bool> sent{false};
    std::string bytes = frame;
    std::thread sender([&] {
        EXPECT_TRUE(uart.SendMessage(reinterpret_cast<BYTE*>(&bytes[0]), static_cast<int>(bytes.size()), window));
        sent = true;
    });
    // The send may be waiting on the test clock, so it runs on its own thread while this one moves
    // the clock, by up to 2000 ms.
    const int waited = clock.AdvanceUntilDone([&] { return sent.load(); }, 2000);
    sender.join();
    return waited;
}

}  // namespace

TEST(VebusFrames, BuildersGiveTheTableFrames)
{
    for (const SFrameCase& c : Frames()) {
        SCOPED_TRACE(c.Name);
        BYTE buf[300];
        // The 0xEE fill lets buf[n] reveal a write past the frame, and 300 bytes leave room for
        // that check.
        memset(buf, 0xEE, sizeof buf);
        int n = c.Build(buf, sizeof buf);
        ASSERT_EQ(static_cast<int>(c.Wire.size()), n);
        EXPECT_EQ(c.Wire, std::string(reinterpret_cast<char*>(buf), static_cast<size_t>(n)));
        EXPECT_EQ(0xEE, buf[n]) << "wrote past the frame";
        EXPECT_EQ(0, c.Build(buf, n - 1)) << "a buffer one short takes nothing";
    }
}

// Function 0 carries the two bits above each address's low byte in the function byte: destination
// 0x105 gives 1, shifted to 0x10, source 0x2AB gives 2, shifted to 0x80, together 0x90. Functions
// 5, 3 and 0x83 pack the destination bits only and send 0 as source; 3 and 0x83 also send 0 as
// level. The 0xF3 and 7 rows keep the function byte and cut the rest to low bytes.
TEST(VebusFrames, Stx2PacksTheTopBitsPerFunction)
{
    struct {
        const char* name;
        BYTE function;
        int level, dest, srce;
        std::string body;   // function, level, destination, source
    } cases[] = {
        {"Route", 0, 2, 0x105, 0x2AB, B({0x90, 0x02, 0x05, 0xAB})},
        {"RouteLowNumbers", 0, 1, 0x010, 0x020, B({0x00, 0x01, 0x10, 0x20})},
        {"Function5", 5, 7, 0x305, 0x2AB, B({0x35, 0x07, 0x05, 0x00})},
        {"Function3", 3, 9, 0x200, 0x155, B({0x23, 0x00, 0x00, 0x00})},
        {"Function83", 0x83, 9, 0x1FF, 0x155, B({0x93, 0x00, 0xFF, 0x00})},
        {"Function3KeepsHighNibbleBits", 0xF3, 4, 0x1FF, 0x155, B({0xF3, 0x04, 0xFF, 0x55})},
        {"OtherUnchanged", 7, 0x123, 0x145, 0x167, B({0x07, 0x23, 0x45, 0x67})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BYTE buf[8];
        ASSERT_EQ(8, CVebusUart::FillMessage_STX2(buf, 8, 0x10, 0x01, c.function, c.level, c.dest, c.srce));
        EXPECT_EQ(c.body, std::string(reinterpret_cast<char*>(buf + 3), 4));
        // The checksum is the low byte of the sum of bytes 1 to 6; the start byte at index 0 is
        // left out.
        unsigned sum = 0;
        for (int i = 1; i <= 6; ++i)
            sum += buf[i];
        EXPECT_EQ(static_cast<BYTE>(sum), buf[7]);
    }
}

TEST(VebusFrames, DataAndLongFramesAtTheirLimits)
{
    BYTE data[255];
    for (int i = 0; i < 255; ++i)
        data[i] = static_cast<BYTE>(i);
    BYTE buf[300];
    // 252 data bytes is the largest data frame: length byte 255.
    ASSERT_EQ(257, CVebusUart::FillMessage_STX4(buf, sizeof buf, 0x30, 0x05, data, 252));
    // The length byte counts type, address, data and checksum: 252 + 3 = 255. With 253 data bytes
    // it would have to be 256, which one byte cannot hold.
    EXPECT_EQ(255, buf[1]);
    EXPECT_EQ(0, CVebusUart::FillMessage_STX4(buf, sizeof buf, 0x30, 0x05, data, 253)) << "length byte would wrap";
    EXPECT_EQ(5, CVebusUart::FillMessage_STX4(buf, sizeof buf, 0x30, 0x05, nullptr, 0));

    CVebusUart uart;
    EXPECT_TRUE(uart.DecodeInput(buf, 5));
    EXPECT_EQ(B({0x30, 0x05}), BodyOf(uart));

    ASSERT_EQ(257, CVebusUart::FillMessage_STX4(buf, sizeof buf, 0x30, 0x05, data, 252));
    ASSERT_TRUE(uart.DecodeInput(buf, 257));
    int length = 0;
    BYTE* body = uart.GetMessageIn(length);
    ASSERT_NE(nullptr, body);
    ASSERT_EQ(254, length);
    EXPECT_EQ(0, memcmp(body + 2, data, 252));

    // This frame has a fixed size and no length byte: start, type, address, 252 data bytes and
    // checksum make 256. The 3 data bytes sit at indexes 3 to 5, so index 6 is the first padding
    // byte.
    ASSERT_EQ(256, CVebusUart::FillMessage_STX5(buf, sizeof buf, 0x40, 0x07, data, 3));
    EXPECT_EQ(0xFE, buf[0]);
    EXPECT_EQ(0, buf[6]) << "padded with zeros";
    EXPECT_EQ(0, CVebusUart::FillMessage_STX5(buf, 255, 0x40, 0x07, data, 3));
    EXPECT_EQ(0, CVebusUart::FillMessage_STX5(buf, sizeof buf, 0x40, 0x07, data, 253));
    ASSERT_TRUE(uart.DecodeInput(buf, 256));
    body = uart.GetMessageIn(length);
    ASSERT_EQ(254, length);
    EXPECT_EQ(0x40, body[0]);
    EXPECT_EQ(0x07, body[1]);
    EXPECT_EQ(2, body[4]);
}

TEST(VebusFramer, ReceivesEachFrameWholeSplitAfterNoiseAndBackToBack)
{
    std::string all;
    for (const SFrameCase& c : Frames()) {
        SCOPED_TRACE(c.Name);
        all += c.Wire;
        CVebusUart uart;
        EXPECT_EQ("<none>", BodyOf(uart)) << "no frame yet";
        ASSERT_TRUE(FeedChunks(uart, c.Wire, {c.Wire.size()}));
        EXPECT_EQ(c.Body, BodyOf(uart));

        // Split at every byte.
        for (size_t cut = 1; cut < c.Wire.size(); ++cut) {
            SCOPED_TRACE(cut);
            // Drops the frame of the previous pass, so that the body compared below can come only
            // from the bytes fed in this one.
            uart.ResetReceive();
            EXPECT_FALSE(uart.DecodeInput(reinterpret_cast<const BYTE*>(c.Wire.data()), static_cast<int>(cut)));
            EXPECT_EQ("<none>", BodyOf(uart));
            ASSERT_TRUE(FeedChunks(uart, c.Wire.substr(cut), {c.Wire.size() - cut}));
            EXPECT_EQ(c.Body, BodyOf(uart));
        }
        uart.ResetReceive();
        std::vector<size_t> ones(c.Wire.size(), 1);
        ASSERT_TRUE(FeedChunks(uart, c.Wire, ones));
        EXPECT_EQ(c.Body, BodyOf(uart));

        uart.ResetReceive();
        std::string noisy = B({0xF0, 0xFF, 0x00}) + c.Wire;
        ASSERT_TRUE(FeedChunks(uart, noisy, {noisy.size()}));
        EXPECT_EQ(c.Body, BodyOf(uart));
        // The three noise bytes come before a start byte, so no frame was begun and none counts as
        // dropped.
        EXPECT_EQ(0u, uart.DroppedFrames());
    }

    // Back to back: a completed frame ends the call, the rest is fed again.
    CVebusUart uart;
    size_t pos = 0;
    for (const SFrameCase& c : Frames()) {
        SCOPED_TRACE(c.Name);
        ASSERT_TRUE(uart.DecodeInput(reinterpret_cast<const BYTE*>(all.data()) + pos, static_cast<int>(c.Wire.size())));
        EXPECT_EQ(c.Body, BodyOf(uart));
        pos += c.Wire.size();
    }
}

TEST(VebusFramer, DropsBadFramesAndTheNextFrameStillArrives)
{
    const std::string next = Frames()[1].Wire;
    // In the first row 0x06 + 0x12 = 0x18, so 0x19 fails the checksum. The length rows are dropped
    // once the length byte is read, before there is a checksum to compare, so they count as
    // dropped frames only.
    struct {
        const char* name;
        std::string bad;
        unsigned checksumErrors;
    } cases[] = {
        {"Checksum", B({0xFA, 0x06, 0x12, 0x19}), 1},
        {"LengthZero", B({0xFD, 0x00}), 0},
        // Length 1 and 2 carry no type and address; framing restarts at the
        // byte after the length.
        {"LengthOne", B({0xFD, 0x01, 0x01}), 0},
        {"LengthTwo", B({0xFD, 0x02, 0x06, 0x08}), 0},
        {"LengthOneBeforeAStartByte", B({0xFD, 0x01}), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CVebusUart uart;
        EXPECT_FALSE(FeedChunks(uart, c.bad, {c.bad.size()}));
        EXPECT_EQ("<none>", BodyOf(uart));
        EXPECT_EQ(1u, uart.DroppedFrames());
        EXPECT_EQ(c.checksumErrors, uart.ChecksumErrors());
        // After the row that ends with its length byte, the next byte is this frame's start byte;
        // swallowing it as part of the dropped frame would lose the good frame too.
        ASSERT_TRUE(FeedChunks(uart, next, {next.size()}));
        EXPECT_EQ(Frames()[1].Body, BodyOf(uart));
    }
}

TEST(VebusFramer, NeverWritesPastItsBuffer)
{
    // Length byte 1 once meant a body of length 0 that never ended; every
    // byte after it went further into the buffer.
    std::string flood = B({0xFD, 0x01}) + std::string(600, '\x41') + Frames()[0].Wire;
    CVebusUart uart;
    ASSERT_TRUE(FeedChunks(uart, flood, {flood.size()}));
    EXPECT_EQ(Frames()[0].Body, BodyOf(uart));
    // The largest bodies fit: 255 as STX4 length and an STX5.
    std::string longest = B({0xFD, 0xFF}) + std::string(254, '\x01');
    EXPECT_FALSE(FeedChunks(uart, longest, {longest.size()}));
    // The sum covers the length byte and the body: 0xFF + 254 * 0x01 = 0x1FD, so the checksum is
    // 0xFD. That is also this frame's start byte, yet inside a frame it must be read as the
    // checksum.
    std::string csum(1, static_cast<char>((0xFF + 254) & 0xFF));
    EXPECT_TRUE(FeedChunks(uart, csum, {1}));
}

TEST(VebusFramer, AFrameStaysUntilResetOrANewFrameBegins)
{
    CVebusUart uart;
    std::string f = Frames()[0].Wire;
    ASSERT_TRUE(FeedChunks(uart, f, {f.size()}));
    std::string noise = B({0x01, 0x02});
    EXPECT_FALSE(FeedChunks(uart, noise, {2}));
    EXPECT_EQ(Frames()[0].Body, BodyOf(uart)) << "noise leaves the frame";
    std::string start = B({0xFB, 0x99});
    EXPECT_FALSE(FeedChunks(uart, start, {2}));
    EXPECT_EQ("<none>", BodyOf(uart)) << "a frame being overwritten is not offered";
    uart.ResetReceive();
    ASSERT_TRUE(FeedChunks(uart, f, {f.size()}));
    uart.ResetReceive();
    EXPECT_EQ("<none>", BodyOf(uart));
}

TEST(VebusLink, ReceiveNeverTakesAByteOfTheNextFrame)
{
    MemoryPort port(PORT_TYPE_VEBUS, 0);
    CVebusUart uart;
    uart.Init(&port, false);
    std::string all = B({0xF0, 0xFF, 0x00});
    for (const SFrameCase& c : Frames())
        all += c.Wire;
    port.Feed(all);
    // The first receive also consumes the three noise bytes, so they are left out of the count.
    // After each frame, the port must still hold exactly the bytes of the frames to come.
    size_t left = all.size() - 3;
    for (const SFrameCase& c : Frames()) {
        SCOPED_TRACE(c.Name);
        ASSERT_TRUE(uart.RecvMessageTimeout(1000));
        EXPECT_EQ(c.Body, BodyOf(uart));
        left -= c.Wire.size();
        EXPECT_EQ(left, port.Unread());
    }
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(uart.RecvMessageTimeout(30));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(29));
}

// A stoppable wait (a master's idle receive) ends once its stop is set and
// the port's wait returns, long before its time-out; a frame still counts.
TEST(VebusLink, AStoppableWaitEndsOnceStopIsSet)
{
    MemoryPort port(PORT_TYPE_VEBUS, 0);
    CVebusUart uart;
    uart.Init(&port, false);
    std::atomic<bool> stop{true};
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(uart.RecvMessageTimeout(5000, &stop));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500)) << "set before: no wait";

    stop = false;
    // Read before the thread starts, so that a higher count shows the receive below has reached
    // the port and stop is set during its wait, not before.
    const int calls = port.ReceiveCalls();
    std::thread setter([&] {
        sc_test::Eventually([&] { return port.ReceiveCalls() > calls; }, 5000);
        // The flag has to be set before the byte is fed: otherwise the receive could wake, find
        // stop still false and go back to waiting until its time-out.
        stop = true;
        port.Feed(B({0x00}));  // a byte of no frame ends the port's wait, as its wake-up does
    });
    start = std::chrono::steady_clock::now();
    EXPECT_FALSE(uart.RecvMessageTimeout(5000, &stop));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500)) << "set while waiting";
    setter.join();

    stop = false;
    port.Feed(Frames()[2].Wire);
    EXPECT_TRUE(uart.RecvMessageTimeout(1000, &stop));
    EXPECT_EQ(Frames()[2].Body, BodyOf(uart));
}

TEST(VebusLink, FaultsCountPerVebusPort)
{
    MemoryPort vebus(PORT_TYPE_VEBUS, 2);
    MemoryPort tcp(PORT_TYPE_TCP_SERVER, 2);
    // These counters are shared beyond one receiver, so the test compares with their earlier
    // values, not with 0.
    const SVebusLinkCounters& link = CVebusUart::LinkCounters(2);
    unsigned before = link.ChecksumErrors;
    unsigned droppedBefore = link.DroppedFrames;
    CVebusUart a, b;
    a.Init(&vebus, true);
    b.Init(&tcp, true);
    // Two faults in one feed: a wrong checksum and a length of 1. Both count as dropped frames,
    // the first also as a checksum error. The TCP port has the same number 2, so counting it too
    // would double the increase.
    std::string bad = B({0xFA, 0x06, 0x12, 0x19, 0xFD, 0x01});
    FeedChunks(a, bad, {bad.size()});
    FeedChunks(b, bad, {bad.size()});
    EXPECT_EQ(before + 1, link.ChecksumErrors);
    EXPECT_EQ(droppedBefore + 2, link.DroppedFrames);
    EXPECT_EQ(0u, CVebusUart::LinkCounters(4).DroppedFrames) << "no such port";
}

TEST(VebusLink, SendWaitsOutAMastersReplyWindowOnly)
{
    // 0xFFFFFFF0 lies 16 ms before a 32-bit tick count wraps. The window opened 12 ms into the
    // test ends at 22 ms, so its end has to come out right across the wrap.
    for (PlatformTime start : {PlatformTime(0), PlatformTime(0xFFFFFFF0u)}) {
        SCOPED_TRACE(start);
        sc_test::TestClock clock(start);
        MemoryPort port(PORT_TYPE_VEBUS, 0);
        const std::string poll = Frames()[0].Wire;

        // A master that sent with a 10 ms window and sends again 3 ms later
        // waits the 7 ms left.
        CVebusUart master;
        master.Init(&port, false);
        EXPECT_FALSE(master.SendWillBlock());
        EXPECT_EQ(0, SendWaits(clock, master, poll, 10));
        CPlatformServices::AdvanceTestClock(3);
        EXPECT_TRUE(master.SendWillBlock());
        EXPECT_EQ(7, master.ReplyWindowLeftMs());
        // Counted from the start of the test, the first send at 0 opens a window until 10. At 3
        // the second send waits 7, leaves at 10 and opens a window until 20.
        EXPECT_EQ(7, SendWaits(clock, master, poll, 10));

        // A reply in between closes the window.
        CPlatformServices::AdvanceTestClock(2);
        // It is now 12 ms and the second window would run until 20, so only the reply can have
        // closed it.
        port.Feed(Frames()[2].Wire);
        ASSERT_TRUE(master.RecvMessageTimeout(100));
        EXPECT_FALSE(master.SendWillBlock());
        EXPECT_EQ(0, master.ReplyWindowLeftMs());
        EXPECT_EQ(0, SendWaits(clock, master, poll, 10));

        // A window already passed, or with more than 999 ms left, is not waited for.
        CPlatformServices::AdvanceTestClock(10);
        // The window opened at 12 ends at 22, which is now, so this send leaves at once and opens
        // one of 5000 ms. A millisecond later 4999 are left, above the 999 limit, so the next send
        // does not wait either.
        EXPECT_EQ(0, SendWaits(clock, master, poll, 5000));
        CPlatformServices::AdvanceTestClock(1);
        EXPECT_FALSE(master.SendWillBlock());
        EXPECT_EQ(0, SendWaits(clock, master, poll, 0));

        // A slave never waits, whatever window it was given.
        CVebusUart slave;
        slave.Init(&port, true);
        EXPECT_EQ(0, SendWaits(clock, slave, poll, 10));
        EXPECT_FALSE(slave.SendWillBlock());
        EXPECT_EQ(0, SendWaits(clock, slave, poll, 10));

        // The master sent five times and the slave twice on this one port, 4 bytes each time.
        EXPECT_EQ(7u * 4u, port.TakeSent().size());
    }
}

TEST(VebusLink, SendReportsAMissingOrFailingPort)
{
    std::string poll = Frames()[0].Wire;
    CVebusUart unbound;
    unbound.Init(nullptr, false);
    EXPECT_FALSE(unbound.SendMessage(U(poll), 4, 10));
    EXPECT_FALSE(unbound.RecvMessageTimeout(10));

    MemoryPort port(PORT_TYPE_VEBUS, 0);
    port.SetFailSends(true);
    CVebusUart uart;
    uart.Init(&port, false);
    EXPECT_FALSE(uart.SendMessage(U(poll), 4, 0));
}
