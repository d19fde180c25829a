// The FPGA model's UARTs at line rate: bytes leave the FIFO and arrive from
// the far end one per byte time, on a clock the test moves.
#include <gtest/gtest.h>

#include <string>

#include "sim/fpgasim/fpga_model.h"

namespace {

// Drives a CFpgaModel directly, register frame by register frame, and checks when bytes leave and
// arrive. Advance takes an absolute time in nanoseconds, so nothing sleeps and a test can stop one
// nanosecond before a byte is due. UART 0, the Vebus, has its registers from 0x1200, serial 1 from
// 0x1210 and serial 2 from 0x1220. Tests set the line format and move the clock off zero before
// they send, so that byte times count from the release. kMs is one millisecond in these units.
const uint64_t kMs = 1000000;

struct PacedModel : ::testing::Test {
    CFpgaModel m;

    void SetUp() override { m.SetPacing(true); }

    // The register number fills bits 0 to 12 of the first word, the value follows in the second,
    // and a third call closes the frame.
    void Write(uint16_t reg, uint16_t value)
    {
        m.Clock(static_cast<uint16_t>(reg | (1u << 13)), 16, 2);
        m.Clock(value, 16, 2);
        m.Clock(0, 16, 3);
    }
    // Bit 14 makes the frame a read, and the value comes back with the second word. Reading a
    // receive data register such as 0x1213 also takes the byte out of its FIFO.
    uint16_t Read(uint16_t reg)
    {
        m.Clock(static_cast<uint16_t>(reg | (1u << 13) | (1u << 14)), 16, 2);
        uint16_t v = m.Clock(0, 16, 2);
        m.Clock(0, 16, 3);
        return v;
    }
    // Loads bytes (release clear), then releases them.
    void Send(uint16_t base, const std::string& bytes)
    {
        Write(base + 1, 1);
        // unsigned char keeps a byte such as 0xFA from being sign-extended to 0xFFFA.
        for (unsigned char c : bytes)
            Write(base, c);
        Write(base + 1, 3);
    }
    // Takes what has gone out since the last call, so successive calls return successive pieces.
    std::string Line(unsigned uart)
    {
        uint8_t buf[512];
        size_t n = m.LineTakeTx(uart, buf, sizeof buf);
        return std::string(reinterpret_cast<char*>(buf), n);
    }
};

}  // namespace

TEST_F(PacedModel, ByteTimesFollowTheLineFormat)
{
    // A byte time covers the start, data, parity and stop bits: 8E1 is 1+8+1+1 = 11 bits, 8N1 is
    // 10, and 7O2 and 8N2 are 11 again. The products exceed 32 bits, hence ull.
    struct {
        uint16_t format;
        uint64_t ns;
    } cases[] = {
        {0x63, 11ull * 1000000000 / 9600},      // 9600 8E1: 1.1458 ms
        {0x22, 10ull * 1000000000 / 38400},     // 38400 8N1
        {0xD1, 11ull * 1000000000 / 115200},    // 115200 7O2
        {0x34, 11ull * 1000000000 / 57600},     // 57600 8N2
        {0x60, 0},                              // code 0: not paced
    };
    for (const auto& c : cases) {
        Write(0x121D, c.format);
        EXPECT_EQ(c.ns, m.ByteNs(1)) << std::hex << c.format;
    }
    EXPECT_EQ(260416u, m.ByteNs(0)) << "the Vebus is 38400 8N1";
    m.SetPacing(false);
    EXPECT_EQ(0u, m.ByteNs(0));
}

TEST_F(PacedModel, TheFifoDrainsOneBytePerByteTime)
{
    Write(0x121D, 0x63);
    const uint64_t b = m.ByteNs(1);
    m.Advance(1000 * kMs);
    Send(0x1210, "abcdef");
    // The count includes the byte now being sent.
    EXPECT_EQ(6, Read(0x1218));
    EXPECT_EQ("", Line(1));
    m.Advance(1000 * kMs + b - 1);
    EXPECT_EQ(6, Read(0x1218)) << "the first byte is still on the line";
    m.Advance(1000 * kMs + b);
    EXPECT_EQ(5, Read(0x1218));
    EXPECT_EQ("a", Line(1));
    EXPECT_EQ(1000 * kMs + 2 * b, m.NextEventNs());
    // After four and a half byte times four bytes are gone; the half-sent fifth still counts,
    // leaving 2.
    m.Advance(1000 * kMs + 4 * b + b / 2);
    EXPECT_EQ(2, Read(0x1218));
    EXPECT_EQ("bcd", Line(1));
    m.Advance(1000 * kMs + 10 * b);
    EXPECT_EQ(0, Read(0x1218));
    EXPECT_EQ("ef", Line(1));
    // Zero means that nothing is due.
    EXPECT_EQ(0u, m.NextEventNs());
    EXPECT_NE(0, Read(0x1230) & (1u << 3)) << "transmit interrupt once the FIFO is empty";
}

TEST_F(PacedModel, FarEndBytesArriveOneByOneEachRaisingTheInterrupt)
{
    Write(0x1211, 1);
    Write(0x1231, 1u << 2);
    Write(0x121D, 0x63);
    const uint64_t b = m.ByteNs(1);
    m.Advance(5 * kMs);
    // Drops earlier events so that the loop counts one for each byte.
    m.TakeIrqEvents();
    ASSERT_EQ(3u, m.LineReceive(1, reinterpret_cast<const uint8_t*>("xyz"), 3));
    EXPECT_EQ(0, Read(0x1215));
    for (int i = 1; i <= 3; ++i) {
        m.Advance(5 * kMs + i * b);
        EXPECT_EQ(1, Read(0x1215)) << i;
        EXPECT_EQ(1u, m.TakeIrqEvents()) << i;
        EXPECT_EQ("xyz"[i - 1], Read(0x1213));
        // Writing the bit back acknowledges the interrupt, so the next byte starts from a cleared
        // one.
        Write(0x1230, 1u << 2);
    }
    EXPECT_EQ(0u, m.LineRoom(1) - CFpgaModel::kLineIn);
}

TEST_F(PacedModel, SevenDataBitsClearBitSeven)
{
    Write(0x1211, 1);
    Write(0x121D, 0xD1);        // 115200 7O2
    m.Advance(kMs);
    Send(0x1210, "\xC1\x42");
    const uint8_t in[] = {0xE1};
    m.LineReceive(1, in, 1);
    m.Advance(100 * kMs);
    // 0xC1 goes out as 0x41, while 0x42 has bit 7 clear already; the received 0xE1 is cut to 0x61
    // likewise.
    EXPECT_EQ("\x41\x42", Line(1));
    EXPECT_EQ(0x61, Read(0x1213));
}

TEST_F(PacedModel, BaudCodeZeroAndPacingOffAreImmediate)
{
    Write(0x1221, 1);           // serial 2, line format never written: code 0
    Send(0x1220, "now");
    EXPECT_EQ("now", Line(2));
    EXPECT_EQ(0, Read(0x1228));

    Write(0x121D, 0x63);
    Send(0x1210, "later");
    EXPECT_EQ("", Line(1));
    m.SetPacing(false);
    // The clock stays at 0, so the bytes go out because the byte time is now zero, not because
    // time has passed.
    m.Advance(0);
    EXPECT_EQ("later", Line(1)) << "switching pacing off sends what waits";
}

TEST_F(PacedModel, TheVebusLosesFarEndBytesWhileItSendsWithSuppression)
{
    Write(0x1201, 1);
    Write(0x1206, 1);           // receiver suppression on
    const uint64_t b = m.ByteNs(0);
    m.Advance(10 * kMs);
    Send(0x1200, std::string("\xFA\x06\x12\x18", 4));
    // Two far-end bytes arrive while the frame is on the bus.
    m.LineReceive(0, reinterpret_cast<const uint8_t*>("\x01\x02"), 2);
    // The far-end bytes were due after one and two byte times, both within the four that the frame
    // takes, so both are lost and counted.
    m.Advance(10 * kMs + 3 * b);
    EXPECT_EQ(2u, m.RxSuppressed(0));
    EXPECT_EQ(0, Read(0x1205));
    m.Advance(10 * kMs + 4 * b);
    EXPECT_EQ(std::string("\xFA\x06\x12\x18", 4), Line(0));
    // After the send the receiver hears again.
    m.LineReceive(0, reinterpret_cast<const uint8_t*>("\x03"), 1);
    m.Advance(10 * kMs + 6 * b);
    EXPECT_EQ(1, Read(0x1205));
    EXPECT_EQ(3, Read(0x1203));
    EXPECT_EQ(2u, m.RxSuppressed(0));

    // Without suppression the station hears its own bytes as they go out.
    Write(0x1206, 0);
    Send(0x1200, "\x44");
    EXPECT_EQ(0, Read(0x1205));
    m.Advance(10 * kMs + 8 * b);
    EXPECT_EQ(1, Read(0x1205));
    EXPECT_EQ(0x44, Read(0x1203));
}
