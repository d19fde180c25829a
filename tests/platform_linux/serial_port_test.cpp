// The FPGA UARTs and serial ports on scripted register devices and on the
// simulator's FPGA model.
#include "platform_linux/serial_port.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "common/base/trace.h"
#include "common/vebus/uart_census.h"
#include "common/vebus/vebus_uart.h"
#include "platform_linux/card_root.h"
#include "tests/platform_linux/fpga_devices.h"
#include "tests/support/harness.h"
#include "tests/support/memory_port.h"

using namespace serial_test;

namespace {

const unsigned short kCom1 = 0x1210;
const unsigned short kCom2 = 0x1220;
const unsigned short kVebus = 0x1200;

struct SerialPortTest : ::testing::Test {
    ScriptedFpga fpga;
    CSerialPort port;

    void SetUp() override
    {
        fpga.Start();
        fpga.Expect({W(FPGA_REG_UART_ENABLE, 0x0020)});
        CFpgaUart::InitialiseUart(&fpga);
        port.InitResources();
    }
    void TearDown() override { fpga.ExpectAllUsed(); }

    void OpenCom1(unsigned short fifoLen = 64)
    {
        fpga.Expect(UartSetup(kCom1, fifoLen, 0, 0x0022, 0x63, 0x0004, 0x0004));
        ASSERT_TRUE(port.Init(&fpga, PORT_COM1, 9600, (1 << 8) | 8, 'E', true));
    }
};

std::vector<SStep> FifoBytes(unsigned short base, int from, int count)
{
    std::vector<SStep> s;
    for (int i = from; i < from + count; ++i)
        s.push_back(W(base, static_cast<unsigned short>(i & 0xFF)));
    return s;
}

}  // namespace

TEST_F(SerialPortTest, SetUpWritesLineFormatModeAndInterrupts)
{
    // COM1 9600 8E1 RS-422: format 0x63, then 0x0022 after the start-up 0x0020.
    OpenCom1();
    EXPECT_EQ(PORT_TYPE_SERIAL, port.GetInterfaceType());
    EXPECT_EQ(0, port.GetInterfaceId());
    EXPECT_EQ(FPGA_UART_SERIAL1, port.GetUart());

    // A Vebus set-up after it: suppression on, bits 3 and 4 added, no line format.
    CSerialPort vebus;
    vebus.InitResources();
    fpga.Expect(UartSetup(kVebus, 64, 1, 0x003A, -1, 0x0005, 0x0001));
    ASSERT_TRUE(vebus.Init(&fpga, PORT_VEBUS1, 38400, 8, 'N', false));
    EXPECT_EQ(PORT_TYPE_VEBUS, vebus.GetInterfaceType());
    EXPECT_EQ(0, vebus.GetInterfaceId());

    // COM2 115200 7O2 without RS-422: format 0xD1, its RS-422 bit stays clear.
    CSerialPort com2;
    com2.InitResources();
    fpga.Expect(UartSetup(kCom2, 64, 0, 0x003A, 0xD1, 0x0015, 0x0010));
    ASSERT_TRUE(com2.Init(&fpga, PORT_COM2, 115200, (2 << 8) | 7, 'O', false));
    EXPECT_EQ(1, com2.GetInterfaceId());

    // Closing gives the receive interrupt back.
    fpga.Expect({W(FPGA_REG_INT_ENABLE, 0x0014)});
    vebus.Shutdown();
    EXPECT_FALSE(vebus.Send(nullptr, 0));
    unsigned char buf[4];
    EXPECT_EQ(0, vebus.ReceiveTimeout(buf, 4, 5));
}

TEST(LineFormat, CodesRatesBitsAndParity)
{
    struct {
        int baud, bits;
        char parity;
        unsigned short format;
        bool known;
    } cases[] = {
        {9600, (1 << 8) | 8, 'E', 0x63, true},   {115200, (2 << 8) | 7, 'O', 0xD1, true},
        {38400, (1 << 8) | 8, 'N', 0x22, true},  {57600, 8, 'E', 0x64, true},
        {19200, (1 << 8) | 8, 'N', 0x20, false}, {300, (2 << 8) | 8, 'x', 0x30, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.baud);
        bool known = !c.known;
        EXPECT_EQ(c.format, CFpgaUart::LineFormat(c.baud, c.bits, c.parity, &known));
        EXPECT_EQ(c.known, known);
    }
}

TEST_F(SerialPortTest, ARateWithoutACodeStillOpensWithAWarning)
{
    TraceEnable(TRACE_CONFIGURATION);
    fpga.Expect(UartSetup(kCom2, 64, 0, 0x0020, 0x20, 0x0010, 0x0010));
    testing::internal::CaptureStdout();
    EXPECT_TRUE(port.Init(&fpga, PORT_COM2, 19200, (1 << 8) | 8, 'N', false));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, out.find("19200")) << out;
    EXPECT_NE(std::string::npos, out.find("WARNING")) << out;
}

TEST_F(SerialPortTest, PortsWithoutHardwareDoNotOpen)
{
    for (int i = PORT_NONE; i < PORT_MAX; ++i) {
        const ePortInterface p = static_cast<ePortInterface>(i);
        const int want = p == PORT_COM1 ? FPGA_UART_SERIAL1
                         : p == PORT_COM2 ? FPGA_UART_SERIAL2
                         : p == PORT_VEBUS1 ? FPGA_UART_VEBUS1
                                            : -1;
        EXPECT_EQ(want, CSerialPort::GetHwPort(p)) << i;
    }
    for (ePortInterface p : {PORT_COM3, PORT_COM10, PORT_VEBUS2, PORT_VEBUS4}) {
        EXPECT_FALSE(port.Init(&fpga, p, 9600, 8, 'N', false)) << p;
        EXPECT_FALSE(port.IsOpen());
    }
}

TEST_F(SerialPortTest, HundredBytesGoInHalvingChunksAsTheFifoDrains)
{
    OpenCom1();
    unsigned char data[100];
    for (int i = 0; i < 100; ++i)
        data[i] = static_cast<unsigned char>(i);
    const unsigned short ctl = kCom1 + 1, level = kCom1 + 8;
    // The control register as set-up left it; the fill level, as nothing
    // is known of the FIFO yet.
    fpga.Expect({R(level, 0), W(ctl, 0x0001)});
    fpga.Expect(FifoBytes(kCom1, 0, 64));
    fpga.Expect({W(ctl, 0x0003)});
    // Each later chunk waits for room: not yet (free 4 of 18), then enough.
    const int chunks[] = {18, 9, 4, 2, 1, 1, 1};
    int at = 64;
    for (int c : chunks) {
        fpga.Expect({R(level, static_cast<unsigned short>(64 - c + 1)), R(level, static_cast<unsigned short>(64 - c)),
                     W(ctl, 0x0001)});
        fpga.Expect(FifoBytes(kCom1, at, c));
        fpga.Expect({W(ctl, 0x0003)});
        at += c;
    }
    ASSERT_EQ(100, at);
    EXPECT_TRUE(port.Send(data, 100));
}

// The fill level is read only when what was loaded since its last read
// leaves too little room for certain: sends below that read nothing.
TEST_F(SerialPortTest, AFillLevelIsReadOnlyWhenTheFifoMayBeFull)
{
    OpenCom1();
    const unsigned short ctl = kCom1 + 1, level = kCom1 + 8;
    unsigned char data[64];
    for (int i = 0; i < 64; ++i)
        data[i] = static_cast<unsigned char>(i);
    fpga.Expect({R(level, 40), W(ctl, 0x0001)});
    fpga.Expect(FifoBytes(kCom1, 0, 10));
    fpga.Expect({W(ctl, 0x0003)});
    EXPECT_TRUE(port.Send(data, 10));  // at most 50 of 64 held now
    for (int k = 0; k < 3; ++k) {
        fpga.Expect({W(ctl, 0x0001)});
        fpga.Expect(FifoBytes(kCom1, 0, 4));
        fpga.Expect({W(ctl, 0x0003)});
        EXPECT_TRUE(port.Send(data, 4));  // 54, 58, 62
    }
    fpga.Expect({R(level, 3), W(ctl, 0x0001)});
    fpga.Expect(FifoBytes(kCom1, 0, 4));
    fpga.Expect({W(ctl, 0x0003)});
    EXPECT_TRUE(port.Send(data, 4));  // 66 would not fit: it drained to 3
}

TEST_F(SerialPortTest, ZeroBytesToggleTheReleaseBit)
{
    OpenCom1();
    fpga.Expect({W(kCom1 + 1, 0x0001), W(kCom1 + 1, 0x0003)});
    unsigned char none = 0;
    EXPECT_TRUE(port.Send(&none, 0));
}

TEST_F(SerialPortTest, NoFifoDropsTheDataAndReturnsFalse)
{
    // Without an FPGA every read gives 0: a FIFO of length 0 once made the
    // send wait for room for ever.
    OpenCom1(0);
    unsigned char data[5] = {1, 2, 3, 4, 5};
    EXPECT_FALSE(port.Send(data, 5));
    EXPECT_FALSE(port.Send(data, 0));
    EXPECT_EQ(5u, port.Uart().TxDropped());
}

// Updates pass a line by that could not carry them anyway.
TEST_F(SerialPortTest, OnlyAnOpenLineWithItsFifoCanReachAPeer)
{
    EXPECT_FALSE(port.CanReachPeer());
    OpenCom1(64);
    EXPECT_TRUE(port.CanReachPeer());
    EXPECT_TRUE(port.IsConnected());
}

TEST_F(SerialPortTest, ALineWithoutItsFifoReachesNobody)
{
    OpenCom1(0);
    EXPECT_FALSE(port.CanReachPeer());
    EXPECT_TRUE(port.IsConnected());
}

TEST_F(SerialPortTest, AFillLevelAboveTheFifoDropsTheData)
{
    OpenCom1();
    unsigned char data[70];
    for (int i = 0; i < 70; ++i)
        data[i] = static_cast<unsigned char>(i);
    fpga.Expect({R(kCom1 + 8, 65)});
    EXPECT_FALSE(port.Send(data, 3));
    // Also while waiting for room.
    fpga.Expect({R(kCom1 + 8, 0), W(kCom1 + 1, 1)});
    fpga.Expect(FifoBytes(kCom1, 0, 64));
    fpga.Expect({W(kCom1 + 1, 3), R(kCom1 + 8, 0xFFFF)});
    EXPECT_FALSE(port.Send(data, 70));
    EXPECT_EQ(3u + 6u, port.Uart().TxDropped());
}

TEST_F(SerialPortTest, AReceiveAcknowledgesOnlyBeforeTheStatusReadThatEndsItShort)
{
    OpenCom1();
    const unsigned short ack = FPGA_REG_INT_STATUS, status = kCom1 + 5, data = kCom1 + 3;
    // Three bytes waiting, two asked for: one status and one data read a
    // byte; filled to its end, the batch leaves the acknowledge to the next.
    fpga.Expect({R(status, 3), R(data, 'a'), R(status, 2), R(data, 'b')});
    unsigned char buf[4] = {};
    EXPECT_EQ(2, port.ReceiveTimeout(buf, 2, 100));
    EXPECT_EQ('a', buf[0]);
    EXPECT_EQ('b', buf[1]);
    // One left of three asked for: the status read that finds none comes
    // after the acknowledge, so a byte arriving later raises the interrupt.
    fpga.Expect({R(status, 1), R(data, 'c'), R(status, 0), W(ack, 0x0004), R(status, 0)});
    EXPECT_EQ(1, port.ReceiveTimeout(buf, 3, 100));
    EXPECT_EQ('c', buf[0]);
    // Armed so: the next receive reads nothing until the interrupt posts.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(0, port.ReceiveTimeout(buf, 3, 30));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(29));
    // The byte that posted it raised the interrupt anew: its batch
    // acknowledges again before it ends short.
    CPlatformServices::SemaphorePost(port.Uart().GetEventHandle());
    fpga.Expect({R(status, 1), R(data, 'd'), R(status, 0), W(ack, 0x0004), R(status, 0)});
    EXPECT_EQ(1, port.ReceiveTimeout(buf, 3, 100));
    EXPECT_EQ('d', buf[0]);
    CPlatformServices::SemaphorePost(port.Uart().GetEventHandle());
    fpga.Expect({R(status, 1), R(data, 'e'), R(status, 1), R(data, 'f')});
    EXPECT_EQ(2, port.ReceiveTimeout(buf, 2, 100));
    // Not armed (the batch ended full): a byte that came between the last
    // status read and the acknowledge is taken, not left without an
    // interrupt.
    // It may have come after the acknowledge, raising it again: the batch
    // acknowledges once more before it ends short and arms.
    fpga.Expect({R(status, 0), W(ack, 0x0004), R(status, 1), R(data, 'g'), R(status, 0), W(ack, 0x0004), R(status, 0)});
    EXPECT_EQ(1, port.ReceiveTimeout(buf, 3, 100));
    EXPECT_EQ('g', buf[0]);
}

TEST(FpgaInterrupts, EnablingClearsAStalePendingBit)
{
    ModelFpga fpga;
    fpga.Start();
    CFpgaUart::InitialiseUart(&fpga);
    // A byte arrives on COM1 while its receive interrupt is off.
    fpga.model.Clock(SPI_XFER_ADDR_WORD(kCom1 + 1, 1, 0), 16, 2);
    fpga.model.Clock(1, 16, 2);
    fpga.model.Clock(0, 16, 3);
    const uint8_t byte = 'x';
    ASSERT_EQ(1u, fpga.model.LineReceive(1, &byte, 1));
    ASSERT_NE(0, fpga.model.Peek(FPGA_REG_INT_STATUS) & 0x0004);

    PlatformSemaphoreType store;
    PlatformSemaphoreHandle sem = CPlatformServices::SemaphoreAllocate(&store, 0);
    ASSERT_TRUE(fpga.EnableInterrupt(2, sem));
    fpga.ServiceInterrupts();
    EXPECT_FALSE(CPlatformServices::SemaphorePend(sem, 0)) << "a stale event was posted";
    EXPECT_EQ(0u, fpga.InterruptCount(2));

    // A new byte posts once per pass until it is acknowledged.
    ASSERT_EQ(1u, fpga.model.LineReceive(1, &byte, 1));
    fpga.ServiceInterrupts();
    fpga.ServiceInterrupts();
    EXPECT_EQ(2u, fpga.InterruptCount(2));
    ASSERT_TRUE(fpga.AckInterrupt(2));
    fpga.ServiceInterrupts();
    EXPECT_EQ(2u, fpga.InterruptCount(2));
    ASSERT_TRUE(fpga.DisableInterrupt(2));
    CPlatformServices::SemaphoreDeallocate(sem);
}

TEST(FpgaInterrupts, APendingInterruptWithoutListenerIsReported)
{
    ModelFpga fpga;
    fpga.Start();
    ASSERT_TRUE(fpga.EnableInterrupt(4, nullptr));
    fpga.model.Clock(SPI_XFER_ADDR_WORD(kCom2 + 1, 1, 0), 16, 2);
    fpga.model.Clock(1, 16, 2);
    fpga.model.Clock(0, 16, 3);
    const uint8_t byte = 'x';
    ASSERT_EQ(1u, fpga.model.LineReceive(2, &byte, 1));
    testing::internal::CaptureStdout();
    fpga.ServiceInterrupts();
    EXPECT_EQ("Unhandle IRQ: 4\n", testing::internal::GetCapturedStdout());
}

TEST(SerialPortModel, ReceivesWaitingBytesAndWaitsForTheNext)
{
    ModelFpga fpga;
    fpga.Start();
    CFpgaUart::InitialiseUart(&fpga);
    CSerialPort port;
    port.InitResources();
    ASSERT_TRUE(port.Init(&fpga, PORT_COM1, 9600, 8, 'E', false));
    {
        std::lock_guard<std::mutex> g(fpga.lock);
        fpga.model.LineReceive(1, reinterpret_cast<const uint8_t*>("abc"), 3);
    }
    unsigned char buf[8] = {};
    EXPECT_EQ(2, port.ReceiveTimeout(buf, 2, 100));
    EXPECT_EQ(1, port.ReceiveTimeout(buf, 2, 100));
    EXPECT_EQ('c', buf[0]);

    // Nothing waiting: the wait ends with the interrupt's post.
    std::thread irq([&] {
        {
            std::lock_guard<std::mutex> g(fpga.lock);
            fpga.model.LineReceive(1, reinterpret_cast<const uint8_t*>("d"), 1);
        }
        fpga.ServiceInterrupts();
    });
    EXPECT_EQ(1, port.ReceiveTimeout(buf, 8, 5000));
    irq.join();
    EXPECT_EQ('d', buf[0]);
    while (CPlatformServices::SemaphorePend(port.Uart().GetEventHandle(), 0)) {
    }

    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(0, port.ReceiveTimeout(buf, 8, 20));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(19));

    // Sent bytes reach the line.
    unsigned char msg[] = ".UV001,002\r";
    EXPECT_TRUE(port.Send(msg, 11));
    uint8_t line[32];
    std::lock_guard<std::mutex> g(fpga.lock);
    ASSERT_EQ(11u, fpga.model.LineTakeTx(1, line, sizeof line));
    EXPECT_EQ(0, memcmp(line, msg, 11));
}

TEST(SerialPortModel, AStuckFifoEndsTheSendWithinItsBound)
{
    StuckFpga fpga;     // the FIFO reads full for ever
    fpga.Start();
    CSerialPort port;
    port.InitResources();
    ASSERT_TRUE(port.Init(&fpga, PORT_COM1, 9600, 8, 'E', false));
    fpga.readValue = 10;        // 54 free: the first chunk goes, the rest waits
    CFpgaUart::SetDrainBoundMs(50);
    unsigned char data[200] = {};
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(port.Send(data, 200));
    CFpgaUart::SetDrainBoundMs(1000);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(49));
    EXPECT_EQ(146u, port.Uart().TxDropped());
}

TEST(FpgaIODeathTest, MisuseIsFatalWithItsCondition)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ModelFpga fpga;
    fpga.Start();
    EXPECT_DEATH(fpga.EnableInterrupt(16, nullptr), "id < 16");
    EXPECT_DEATH(fpga.AckInterrupt(16), "id < 16");
    EXPECT_DEATH(fpga.DisableInterrupt(17), "id < 16");
    CFpgaUart uart;
    EXPECT_DEATH(uart.Init(&fpga, FPGA_UART_MAX, 9600, 8, 'N', false), "m_uart < FPGA_UART_MAX");
    EXPECT_DEATH(uart.Shutdown(), "m_pFpga != __null");
}

TEST(FpgaInterrupts, TheThreadFallsBackToPollingWhenTheInterruptFileEndsAndReopensIt)
{
    sc_test::CardRoot root;
    root.WriteFile("proc/gpio_irq/.keep", "");
    const std::string fifo = root.Path() + "/proc/gpio_irq/45";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    int writer = open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_TRUE(CardRootSet(root.Path().c_str()));

    ModelFpga* fpga = new ModelFpga;    // its thread runs for the life of the process
    fpga->StartWithThread();
    static PlatformSemaphoreType store;   // the thread may post it until the interrupt is disabled
    PlatformSemaphoreHandle sem = CPlatformServices::SemaphoreAllocate(&store, 0);
    ASSERT_TRUE(fpga->EnableInterrupt(2, sem));

    // The FPGA's side goes: the file reads as its end, and the thread polls.
    close(writer);
    ASSERT_TRUE(sc_test::Eventually([&] { return fpga->IrqFileLosses() == 1; }, 5000));
    const unsigned long passes = fpga->Passes();
    ASSERT_TRUE(sc_test::Eventually([&] { return fpga->Passes() > passes + 20; }, 5000)) << "polls every 1 ms";
    EXPECT_EQ(0u, fpga->IrqFileReopens());

    // It comes back: the file is opened again and events wake the thread.
    writer = open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ASSERT_TRUE(sc_test::Eventually([&] { return fpga->IrqFileReopens() == 1; }, 5000));
    {
        std::lock_guard<std::mutex> g(fpga->lock);
        fpga->model.Clock(SPI_XFER_ADDR_WORD(kCom1 + 1, 1, 0), 16, 2);
        fpga->model.Clock(1, 16, 2);
        fpga->model.Clock(0, 16, 3);
        const uint8_t byte = 'q';
        fpga->model.LineReceive(1, &byte, 1);
    }
    uint32_t event = 4;
    ASSERT_EQ(4, write(writer, &event, 4));
    EXPECT_TRUE(CPlatformServices::SemaphorePend(sem, 5000));
    EXPECT_EQ(1u, fpga->IrqFileLosses());
    fpga->DisableInterrupt(2);
    close(writer);
}

TEST_F(SerialPortTest, TheCensusShowsWhatEachUartLost)
{
    // Counters are the process's: other tests of this binary may have added.
    const SUartCounters& com1 = CFpgaUart::Counters(FPGA_UART_SERIAL1);
    const SVebusLinkCounters& vebus = CVebusUart::LinkCounters(0);
    const unsigned long sends = com1.TxSends, bytes = com1.TxDropped;
    const unsigned checksum = vebus.ChecksumErrors, frames = vebus.DroppedFrames, outside = vebus.OutsideFrames;

    OpenCom1(0);
    unsigned char data[7] = {};
    EXPECT_FALSE(port.Send(data, 7));
    sc_test::MemoryPort bus(PORT_TYPE_VEBUS, 0);
    CVebusUart framer;
    framer.Init(&bus, true);
    const BYTE bad[] = {0x00, 0x41, 0xFA, 0x06, 0x12, 0x19, 0xFD, 0x02};  // two bytes of noise first
    framer.DecodeInput(bad, sizeof bad);

    char line[240], want[240];
    ASSERT_TRUE(UartCensusLine(0, line, sizeof line));
    const SUartCounters& vebusUart = CFpgaUart::Counters(FPGA_UART_VEBUS1);
    snprintf(want, sizeof want,
             "UART VEBUS1: 38400 8N1, bytes in %lu, outside frames %u, checksum errors %u, frames dropped %u, "
             "sends dropped %lu (%lu bytes)\n",
             vebusUart.RxBytes.load(), outside + 2, checksum + 1, frames + 2, vebusUart.TxSends.load(),
             vebusUart.TxDropped.load());
    EXPECT_STREQ(want, line);
    // COM1 with the line format it was set to (9600 8E1, RS-422).
    ASSERT_TRUE(UartCensusLine(1, line, sizeof line));
    snprintf(want, sizeof want, "UART COM1  : 9600 8E1 RS-422, bytes in %lu, sends dropped %lu (%lu bytes)\n",
             com1.RxBytes.load(), sends + 1, bytes + 7);
    EXPECT_STREQ(want, line);
    ASSERT_TRUE(UartCensusLine(2, line, sizeof line));
    EXPECT_FALSE(UartCensusLine(3, line, sizeof line));
}
