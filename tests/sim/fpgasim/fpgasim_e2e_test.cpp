// fpgasim on a fresh card root, reached as on the card: regpoke and regpeek
// with CARD_ROOT, the register link over DIR/dev/fpga-reg, the UART lines on
// their pseudo-terminals and the interrupt FIFO DIR/proc/gpio_irq/45.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "drivers/fpga_spi/fpga_reg_link.h"
#include "drivers/fpga_spi/fpga_reg_wire.h"
#include "drivers/fpga_spi/spi_xfer_16.h"
#include "platform_linux/card_root.h"
#include "tests/support/harness.h"

namespace {

using sc_test::BinPath;

// Runs fpgasim as a process on a card root of its own and checks it from outside. Registers are
// set and read by regpoke and regpeek or over the register socket, UART bytes pass through
// pseudo-terminals, and interrupts show up on a FIFO. The fixture waits for the ready line before
// a test touches the root, and afterwards checks that the simulator survived. Register values live
// in the simulator, so they persist from one tool run to the next.
struct SRun {
    // code and out count only when ran is true, so callers check it first.
    bool ran = false;
    int code = -1;
    std::string out;
};

// CARD_ROOT points the tool at the test's root, where it looks for dev/fpga-reg.
SRun Tool(const std::string& root, const std::string& tool, const std::vector<std::string>& args)
{
    SRun r;
    r.ran = sc_test::RunProgram(BinPath(tool), args, "", 10000, &r.out, &r.code, {"CARD_ROOT=" + root});
    return r;
}

// Reads what arrives on fd within timeoutMs until want bytes have come.
std::string ReadFor(int fd, size_t want, int timeoutMs)
{
    std::string got;
    while (got.size() < want) {
        struct pollfd p = {fd, POLLIN, 0};
        // Each wait gets the full timeoutMs, so the limit runs from the last bytes received. On a
        // timeout the caller gets the shorter string and its comparison fails.
        if (poll(&p, 1, timeoutMs) <= 0)
            break;
        char buf[256];
        // Reads up to 256 bytes, not just the number still wanted, so surplus bytes already
        // waiting show up in the caller's comparison.
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

// Only a poll that times out counts as quiet; data, a hang-up or an error do not. Nothing is read,
// so bytes that did arrive stay for a later read.
bool QuietFd(int fd, int windowMs)
{
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, windowMs) == 0;
}

class FpgasimTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_sim.Start(BinPath("fpgasim"), {"--root", m_root.Path()}));
        ASSERT_TRUE(m_sim.WaitFor("fpgasim: ready", 10000)) << m_sim.Output();
    }
    void TearDown() override
    {
        for (int fd : m_fds)
            close(fd);
        // Checked before Stop, so a simulator that died during the test fails it even if the
        // test's own checks passed.
        EXPECT_TRUE(m_sim.Running()) << m_sim.Output();
        m_sim.Stop();
    }

    SRun Poke(const std::vector<std::string>& args) { return Tool(m_root.Path(), "regpoke", args); }
    SRun Peek(const std::vector<std::string>& args) { return Tool(m_root.Path(), "regpeek", args); }
    // Compares the tool's whole output, one "register=decimal(hex)" line per register. The ASSERT
    // leaves only this helper: the failure is recorded, but the calling test goes on.
    void ExpectPeek(const std::vector<std::string>& args, const std::string& out)
    {
        SRun r = Peek(args);
        ASSERT_TRUE(r.ran);
        EXPECT_EQ(r.code, 0) << r.out;
        EXPECT_EQ(r.out, out);
    }
    void MustPoke(const std::vector<std::string>& args)
    {
        SRun r = Poke(args);
        ASSERT_TRUE(r.ran);
        ASSERT_EQ(r.code, 0) << args[0];
        EXPECT_EQ(r.out, "");
    }
    // The fixture owns the descriptor and closes it in TearDown, so tests must not close it.
    // O_CLOEXEC keeps it out of the tools started later. A failed open returns a negative value
    // for the caller to check.
    int OpenUnderRoot(const std::string& rel, int flags)
    {
        int fd = open((m_root.Path() + "/" + rel).c_str(), flags | O_CLOEXEC);
        if (fd >= 0)
            m_fds.push_back(fd);
        return fd;
    }
    int OpenLine(const char* name)
    {
        int fd = OpenUnderRoot(std::string("dev/fpga-uart-") + name, O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd >= 0) {
            struct termios tio;
            tcgetattr(fd, &tio);
            // Without raw mode the terminal would echo bytes back, hold input until a newline and
            // translate some characters.
            cfmakeraw(&tio);
            tcsetattr(fd, TCSANOW, &tio);
        }
        return fd;
    }

    sc_test::CardRoot m_root;
    sc_test::Child m_sim;
    std::vector<int> m_fds;
};

TEST_F(FpgasimTest, PokeThenPeekReadsTheRegisterBack)
{
    MustPoke({"0x1231", "0x8001"});
    ExpectPeek({"0x1231"}, "1231=32769(8001)\n");
    MustPoke({"0x1231", "65535"});
    ExpectPeek({"0x1231"}, "1231=65535(ffff)\n");
}

TEST_F(FpgasimTest, PeekWrapsFromTheLastRegisterToRegisterZero)
{
    MustPoke({"0x1FFF", "0x1234"});
    MustPoke({"0", "0x55"});
    // 0x1FFF is the highest 13-bit register number, so the second word comes from register 0.
    ExpectPeek({"0x1FFF", "2"}, "1fff=4660(1234)\n0=85(55)\n");
}

TEST_F(FpgasimTest, BlockPokeFillsConsecutiveRegisters)
{
    MustPoke({"0x100", "1", "2", "3"});
    ExpectPeek({"0x100", "4"}, "100=1(1)\n101=2(2)\n102=3(3)\n103=0(0)\n");
    // Decimal, hexadecimal and octal; address keeps 13 bits, values 16.
    MustPoke({"0x2005", "010", "0x12345"});
    // 0x2005 cut to 13 bits is 5, octal 010 is 8, and 0x12345 cut to 16 bits is 0x2345, or 9029.
    ExpectPeek({"5", "2"}, "5=8(8)\n6=9029(2345)\n");
    // A count of zero succeeds and prints nothing.
    ExpectPeek({"0x10", "0"}, "");
}

TEST_F(FpgasimTest, ToolsReportBadArgumentsAndRefusalsThroughTheirStatus)
{
    // regpeek needs a register, while regpoke without a register or without values has nothing to
    // do and exits with 0. The rest fail on a number that is malformed, negative, empty or too
    // large.
    const struct {
        const char* tool;
        std::vector<std::string> args;
        int code;
    } cases[] = {
        {"regpeek", {}, 1},
        {"regpoke", {}, 0},
        {"regpoke", {"0x100"}, 0},
        {"regpoke", {"abc", "1"}, 1},
        {"regpoke", {"0x10", "1", "x2"}, 1},
        {"regpoke", {"0x10", "-1"}, 1},
        {"regpoke", {"0x10", ""}, 1},
        {"regpeek", {"12abc"}, 1},
        {"regpeek", {"0x10", "two"}, 1},
        {"regpeek", {"0x"}, 1},
        {"regpeek", {"99999999999"}, 1},
    };
    // A known value, so that the check after the loop can show that refused pokes changed nothing.
    MustPoke({"0x10", "7"});
    for (const auto& c : cases) {
        SRun r = Tool(m_root.Path(), c.tool, c.args);
        ASSERT_TRUE(r.ran);
        EXPECT_EQ(r.code, c.code) << c.tool << " " << (c.args.empty() ? "" : c.args[0]);
        EXPECT_EQ(r.out, "") << c.tool;
    }
    // The poke with "1" and "x2" wrote not even its valid first value, so a bad argument stops the
    // whole command before it writes.
    ExpectPeek({"0x10"}, "10=7(7)\n");
    // More words than the driver takes in one frame: refused, exit 1.
    std::vector<std::string> many = {"0x0"};
    // The <= gives one word more than the limit.
    for (unsigned i = 0; i <= SPI_XFER_16_MAX_WORDS; ++i)
        many.push_back("1");
    SRun r = Poke(many);
    ASSERT_TRUE(r.ran);
    EXPECT_EQ(r.code, 1);
    // A refused frame writes none of its words.
    ExpectPeek({"0x0"}, "0=0(0)\n");
}

TEST(FpgaTools, WithoutTheDeviceTheToolsFailSilently)
{
    sc_test::CardRoot root;
    for (const char* tool : {"regpoke", "regpeek"}) {
        // The same arguments suit both tools: the 1 is a value to regpoke and a count to regpeek.
        SRun r = Tool(root.Path(), tool, {"0x1231", "1"});
        ASSERT_TRUE(r.ran);
        EXPECT_EQ(r.code, 1) << tool;
        EXPECT_EQ(r.out, "") << tool;
    }
}

TEST(FpgaTools, ACharacterDeviceThatRefusesTheRequestMakesThemFail)
{
    // A character device that is not the driver: the request goes out as an
    // ioctl and comes back refused.
    sc_test::CardRoot root;
    // The directory dev has to exist before a link can be made in it.
    root.WriteFile("dev/.keep", "");
    ASSERT_EQ(symlink("/dev/null", (root.Path() + "/dev/fpga-reg").c_str()), 0);
    for (const char* tool : {"regpoke", "regpeek"}) {
        SRun r = Tool(root.Path(), tool, {"0x1231", "1"});
        ASSERT_TRUE(r.ran);
        EXPECT_EQ(r.code, 1) << tool;
        EXPECT_EQ(r.out, "") << tool;
    }
    struct fpga_reg_link link;
    ASSERT_EQ(fpga_reg_link_open(&link, (root.Path() + "/dev/fpga-reg").c_str(), O_RDWR), 0);
    // The link library sends messages to a socket but uses ioctl on a device; this shows that the
    // second way was chosen.
    EXPECT_FALSE(link.is_socket);
    struct spi_xfer_16 x = {};
    x.data.size = 1;
    // Cleared so that an ENOTTY left by an earlier call cannot pass for this one.
    errno = 0;
    EXPECT_EQ(fpga_reg_link_xfer(&link, SPI_XFER_16_REQ, &x), -1);
    EXPECT_EQ(errno, ENOTTY);
    EXPECT_EQ(fpga_reg_link_close(&link), 0);
    // Closing a link that is already closed returns 0 as well.
    EXPECT_EQ(fpga_reg_link_close(&link), 0);
}

TEST_F(FpgasimTest, ByteOnASerialLineRaisesItsReceiveInterruptAndIsRead)
{
    int line = OpenLine("serial1");
    ASSERT_GE(line, 0);
    int irq = OpenUnderRoot("proc/gpio_irq/45", O_RDONLY | O_NONBLOCK);
    ASSERT_GE(irq, 0);
    MustPoke({"0x1211", "1"});          // UART enable
    MustPoke({"0x1231", "0x4"});        // receive interrupt of serial 1 (2)
    EXPECT_TRUE(QuietFd(irq, 100)) << "no interrupt without an event";

    ASSERT_EQ(write(line, "Z", 1), 1);
    // One interrupt puts four bytes on the FIFO. Waiting for them also ensures that the byte has
    // reached the receive FIFO before the peeks below.
    EXPECT_EQ(ReadFor(irq, 4, 5000).size(), 4u);
    ExpectPeek({"0x1230"}, "1230=4(4)\n");
    ExpectPeek({"0x1215"}, "1215=1(1)\n");
    // 'Z' is 0x5A, or 90. Peeking this register takes the byte out, so the count at 0x1215 drops
    // to 0 next.
    ExpectPeek({"0x1213"}, "1213=90(5a)\n");
    ExpectPeek({"0x1215"}, "1215=0(0)\n");
    // Reading the byte does not clear the interrupt; writing its bit back does.
    MustPoke({"0x1230", "0x4"});        // acknowledge
    ExpectPeek({"0x1230"}, "1230=0(0)\n");

    // The other serial UART did not hear it, and raises no interrupt.
    ExpectPeek({"0x1225"}, "1225=0(0)\n");
}

TEST_F(FpgasimTest, EnablingAPendingInterruptSignalsIt)
{
    int line = OpenLine("serial2");
    ASSERT_GE(line, 0);
    int irq = OpenUnderRoot("proc/gpio_irq/45", O_RDONLY | O_NONBLOCK);
    ASSERT_GE(irq, 0);
    MustPoke({"0x1221", "1"});
    ASSERT_EQ(write(line, "ab", 2), 2);
    // With the interrupt disabled the FIFO gives no sign, so the test polls the receive count,
    // which can be read without taking bytes.
    ASSERT_TRUE(sc_test::Eventually([&] { return Peek({"0x1225"}).out == "1225=2(2)\n"; }, 5000));
    EXPECT_TRUE(QuietFd(irq, 100)) << "interrupt 4 is not enabled yet";
    // No new byte arrives here: setting bit 4 is enough to signal the interrupt already pending.
    MustPoke({"0x1231", "0x10"});
    EXPECT_EQ(ReadFor(irq, 4, 5000).size(), 4u);
}

TEST_F(FpgasimTest, BytesLoadedIntoTheFifoGoOutWhenReleased)
{
    int line = OpenLine("serial2");
    ASSERT_GE(line, 0);
    ExpectPeek({"0x1227"}, "1227=64(40)\n");     // FIFO length
    MustPoke({"0x1221", "1"});                   // enabled, release clear
    MustPoke({"0x1220", "0x4F"});
    MustPoke({"0x1220", "0x4B"});
    ExpectPeek({"0x1228"}, "1228=2(2)\n");
    EXPECT_TRUE(QuietFd(line, 200)) << "held until released";
    MustPoke({"0x1221", "3"});                   // release
    // 0x4F and 0x4B are "O" and "K", in the order they were loaded.
    EXPECT_EQ(ReadFor(line, 2, 5000), "OK");
    ExpectPeek({"0x1228"}, "1228=0(0)\n");
}

TEST_F(FpgasimTest, LineRateAndStopBitsShowOnThePseudoTerminal)
{
    int line = OpenLine("serial1");
    ASSERT_GE(line, 0);
    MustPoke({"0x121D", "0x63"});       // 9600, 8 data bits, 1 stop bit, even parity
    ExpectPeek({"0x121D"}, "121d=99(63)\n");
    struct termios tio;
    // Both ends of a pseudo-terminal share one set of attributes, so what the simulator sets can
    // be read here. The line must be opened before the poke, because OpenLine writes attributes
    // itself.
    ASSERT_EQ(tcgetattr(line, &tio), 0);
    EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B9600));
    EXPECT_EQ(tio.c_cflag & CSTOPB, 0u);
    MustPoke({"0x121D", "0xD1"});       // 115200, 7 data bits, 2 stop bits, odd parity
    ASSERT_EQ(tcgetattr(line, &tio), 0);
    EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B115200));
    EXPECT_EQ(tio.c_cflag & CSTOPB, static_cast<tcflag_t>(CSTOPB));
    ExpectPeek({"0x121D"}, "121d=209(d1)\n");
}

TEST_F(FpgasimTest, FifoLoadingThroughTheLinkAndTheVebusHearingItself)
{
    char path[CARD_PATH_MAX];
    snprintf(path, sizeof path, "%s/dev/fpga-reg", m_root.Path().c_str());
    struct fpga_reg_link link;
    ASSERT_EQ(fpga_reg_link_open(&link, path, O_RDWR), 0);
    EXPECT_TRUE(link.is_socket);
    // A single word travels inside the structure in u.data; longer transfers pass a pointer in
    // u.p_data. The last two arguments of the address word select address increment and reading.
    auto write1 = [&](uint16_t reg, uint16_t v) {
        struct spi_xfer_16 x = {};
        x.addr = SPI_XFER_ADDR_WORD(reg, 1, 0);
        x.data.size = 1;
        x.data.u.data = v;
        return fpga_reg_link_xfer(&link, SPI_XFER_16_REQ, &x);
    };
    auto read1 = [&](uint16_t reg) {
        struct spi_xfer_16 x = {};
        x.addr = SPI_XFER_ADDR_WORD(reg, 1, 1);
        x.data.size = 1;
        // EXPECT and not ASSERT, because an ASSERT cannot be used in a function that returns a
        // value.
        EXPECT_EQ(fpga_reg_link_xfer(&link, SPI_XFER_16_REQ, &x), 0);
        return x.data.u.data;
    };
    int line = OpenLine("vebus1");
    ASSERT_GE(line, 0);
    ASSERT_EQ(write1(0x1201, 1), 0);

    // One frame of three bytes to the FIFO register, without address increment.
    uint16_t bytes[3] = {0x10, 0x20, 0x30};
    struct spi_xfer_16 x = {};
    // With increment off the three words all go to 0x1200; with it on, the second and third would
    // land in 0x1201 and 0x1202.
    x.addr = SPI_XFER_ADDR_WORD(0x1200, 0, 0);
    x.data.size = 3;
    x.data.u.p_data = bytes;
    ASSERT_EQ(fpga_reg_link_xfer(&link, SPI_XFER_16_REQ, &x), 0);
    EXPECT_EQ(read1(0x1208), 3);
    ASSERT_EQ(write1(0x1201, 3), 0);
    EXPECT_EQ(ReadFor(line, 3, 5000), std::string("\x10\x20\x30"));
    // Without receiver suppression the Vebus station hears its own bytes.
    EXPECT_EQ(read1(0x1205), 3);
    // Takes one of the three bytes heard, leaving two for the count below.
    EXPECT_EQ(read1(0x1203), 0x10);

    // With suppression on it does not.
    ASSERT_EQ(write1(0x1206, 1), 0);
    // Release is still set from the earlier write of 3, so this byte, 0x77 or "w", goes out
    // without another release.
    ASSERT_EQ(write1(0x1200, 0x77), 0);
    EXPECT_EQ(ReadFor(line, 1, 5000), "w");
    // Still the two bytes from before: the station did not hear the "w".
    EXPECT_EQ(read1(0x1205), 2);

    // Refusals come back as the driver's errors.
    x.data.size = 0;
    errno = 0;
    EXPECT_EQ(fpga_reg_link_xfer(&link, SPI_XFER_16_REQ, &x), -1);
    EXPECT_EQ(errno, ENOMEM);
    // A valid size again, so the refusals that follow come from the request number alone.
    x.data.size = 1;
    // The same request type with another number gives EINVAL; 0x2500 is of another type and gives
    // ENOTTY.
    EXPECT_EQ(fpga_reg_link_xfer(&link, SPI_XFER_16_REQ + 1, &x), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(fpga_reg_link_xfer(&link, 0x2500, &x), -1);
    EXPECT_EQ(errno, ENOTTY);
    EXPECT_EQ(fpga_reg_link_close(&link), 0);
}

TEST_F(FpgasimTest, MalformedMessagesGetAnErrorAndTheSimulatorGoesOn)
{
    std::string path = m_root.Path() + "/dev/fpga-reg";
    // SOCK_SEQPACKET keeps message boundaries, so each send reaches the simulator as one message
    // of exactly that length.
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    m_fds.push_back(fd);
    struct sockaddr_un sa = {};
    sa.sun_family = AF_UNIX;
    // The structure starts out zeroed, so the copied path is terminated without copying its final
    // zero.
    memcpy(sa.sun_path, path.c_str(), path.size());
    ASSERT_EQ(connect(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa), 0);
    // The messages contain zero bytes, so their lengths are given explicitly. All but the first
    // hold, little-endian, the request 0xC0102400 or a variant of it, four zero bytes, the address
    // word 0x3231 (register 0x1231 with bit 13 set), the size at offset 12 and then any data
    // words. The second claims two words but brings one, and the third has one byte too many.
    const struct {
        std::string msg;
        int32_t result;
    } cases[] = {
        {std::string("\x00", 1), -EFAULT},
        {std::string("\x00\x24\x10\xC0\0\0\0\0\x31\x32\0\0\x02\0\0\0\x01\x00", 18), -EFAULT},   // size 2, one word
        {std::string("\x00\x24\x10\xC0\0\0\0\0\x31\x32\0\0\x01\0\0\0\x01\x00\x00", 19), -EFAULT},
        {std::string("\x00\x24\x10\xC0\0\0\0\0\x31\x32\0\0\xFF\xFF\xFF\xFF", 16), -ENOMEM},
        {std::string("\x00\x24\x10\xC0\0\0\0\0\x31\x32\0\0\0\0\0\0", 16), -ENOMEM},
        {std::string("\x00\x25\x10\xC0\0\0\0\0\x31\x32\0\0\x01\0\0\0\x01\x00", 18), -ENOTTY},
        // The 64-bit host's number for the request is no number of the card's:
        // its driver refuses it as another request of its type.
        {std::string("\x00\x24\x18\xC0\0\0\0\0\x31\x32\0\0\x01\0\0\0\x01\x00", 18), -EINVAL},
    };
    // The cases share one connection, so each reply also shows that the refusal before it did not
    // close the socket.
    for (const auto& c : cases) {
        ASSERT_EQ(send(fd, c.msg.data(), c.msg.size(), MSG_NOSIGNAL), static_cast<ssize_t>(c.msg.size()));
        uint8_t reply[16];
        struct pollfd p = {fd, POLLIN, 0};
        // Bounds the wait, since recv would block if no reply came.
        ASSERT_EQ(poll(&p, 1, 5000), 1);
        ssize_t n = recv(fd, reply, sizeof reply, 0);
        int32_t result = 0;
        uint16_t data = 0;
        ASSERT_EQ(fpga_wire_decode_reply(reply, static_cast<size_t>(n), &result, &data), 0);
        EXPECT_EQ(result, c.result) << c.msg.size();
    }
    MustPoke({"0x1231", "0x8001"});
    ExpectPeek({"0x1231"}, "1231=32769(8001)\n");
}

TEST_F(FpgasimTest, ASecondSimulatorOnTheSameRootLeavesTheFirstAlone)
{
    std::string linkBefore(256, '\0');
    std::string link = m_root.Path() + "/dev/fpga-uart-serial1";
    ssize_t n = readlink(link.c_str(), &linkBefore[0], linkBefore.size());
    ASSERT_GT(n, 0);
    // readlink writes no terminator, so the string is cut to the length it returned.
    linkBefore.resize(static_cast<size_t>(n));
    sc_test::Child second;
    ASSERT_TRUE(second.Start(BinPath("fpgasim"), {"--root", m_root.Path()}));
    int status = 0;
    ASSERT_TRUE(second.WaitExit(10000, &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0);
    EXPECT_TRUE(second.WaitFor("another simulator serves", 1000)) << second.Output();
    std::string linkAfter(256, '\0');
    n = readlink(link.c_str(), &linkAfter[0], linkAfter.size());
    ASSERT_GT(n, 0);
    linkAfter.resize(static_cast<size_t>(n));
    // An unchanged target shows that the second simulator did not point the link at a terminal of
    // its own.
    EXPECT_EQ(linkAfter, linkBefore);
    MustPoke({"0x1231", "0x8001"});
    ExpectPeek({"0x1231"}, "1231=32769(8001)\n");
}

TEST(Fpgasim, EndsOnTerminationAndRemovesItsSocketAndLinks)
{
    sc_test::CardRoot root;
    sc_test::Child sim;
    ASSERT_TRUE(sim.Start(BinPath("fpgasim"), {"--root", root.Path()}));
    ASSERT_TRUE(sim.WaitFor("fpgasim: ready", 10000)) << sim.Output();
    ASSERT_TRUE(sim.Signal(SIGTERM));
    int status = 0;
    ASSERT_TRUE(sim.WaitExit(10000, &status));
    // Termination by signal has to end in a normal exit with status 0, not in death by the signal.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_FALSE(root.Exists("dev/fpga-reg"));
    EXPECT_FALSE(root.Exists("dev/fpga-uart-vebus1"));
    // A new simulator takes the root over again.
    sc_test::Child again;
    ASSERT_TRUE(again.Start(BinPath("fpgasim"), {"--root", root.Path()}));
    ASSERT_TRUE(again.WaitFor("fpgasim: ready", 10000)) << again.Output();
    again.Stop();
    sc_test::Child third;   // after a kill the stale socket is taken over too
    ASSERT_TRUE(third.Start(BinPath("fpgasim"), {"--root", root.Path()}));
    ASSERT_TRUE(third.WaitFor("fpgasim: ready", 10000)) << third.Output();
}

TEST(Fpgasim, RefusesToReplaceWhatIsNotItsOwn)
{
    sc_test::CardRoot root;
    // A regular file stands where the simulator's socket would go.
    root.WriteFile("dev/fpga-reg", "a real device would be here\n");
    sc_test::Child sim;
    ASSERT_TRUE(sim.Start(BinPath("fpgasim"), {"--root", root.Path()}));
    int status = 0;
    ASSERT_TRUE(sim.WaitExit(10000, &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0);
    EXPECT_TRUE(sim.WaitFor("is not a socket", 1000)) << sim.Output();
    std::string content;
    EXPECT_TRUE(root.ReadFile("dev/fpga-reg", &content));
    // The unchanged content shows that the refusal came before the file was touched.
    EXPECT_EQ(content, "a real device would be here\n");
}

}  // namespace
