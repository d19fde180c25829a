// The spibridge driver through its user-space backing: hardware set-up, the
// words each transfer puts on the bus, refusals, unwinding, and the loading
// stream. Register traffic is watched on the bus below the driver.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include "drivers/fpga_spi/davinci_sim.h"
#include "drivers/fpga_spi/kapi.h"
#include "drivers/fpga_spi/spi_xfer_16.h"

namespace {

// Drives the spibridge driver through the kapi_user layer and checks results, errno values, log
// text and the exact register traffic. Two fake buses sit below the driver: a scripted one that
// fixes the whole access order of a load, and a recording one that passes accesses to the DaVinci
// simulation and models a register slave behind it. Most tests call Load, which installs the
// recording bus, opens both devices and empties the log, then send transfers and compare the
// SPIDAT1 words written. The fixture requires the resource count to be zero before and after each
// test, so something left held shows up at once.
const uint32_t kSpi = 0x01C66800;
const uint32_t kSpiDat1 = kSpi + 0x3C;
const uint32_t kSpiBuf = kSpi + 0x40;
const uint32_t kPtCmd = 0x01C41120;
const uint32_t kPtStat = 0x01C41128;
const uint32_t kMdCtlSpi = 0x01C41A58;
const uint32_t kPinmux1 = 0x01C40004;
const uint32_t kTxFull = 1u << 29;
const uint32_t kRxEmpty = 1u << 31;

struct SAccess {
    bool write;
    uint32_t phys;
    uint32_t value;
    // Compares all three fields; the scripted bus does not use this, because the value of an
    // attempted read means nothing there.
    bool operator==(const SAccess& o) const { return write == o.write && phys == o.phys && value == o.value; }
};

std::string Describe(const SAccess& a)
{
    char buf[64];
    snprintf(buf, sizeof buf, "%s %08x %08x", a.write ? "W" : "R", a.phys, a.value);
    return buf;
}

// A fake register device that plays a table of expected steps: each read
// must be the next step and gets its value, each write must match the next
// step. The test ends by checking every step was used.
class CScriptedBus {
public:
    // The steps are used strictly in order. Bus() hands out this object as its context, so the
    // object has to outlive the driver's use of the bus.
    explicit CScriptedBus(std::vector<SAccess> steps) : m_steps(std::move(steps)) {}

    struct kapi_user_bus Bus()
    {
        return {&CScriptedBus::Read, &CScriptedBus::Write, this};
    }
    void ExpectAllUsed() const
    {
        // Steps left over mean the driver stopped early; the mismatches gathered on the way are
        // reported here too, each as its own failure.
        EXPECT_EQ(m_next, m_steps.size()) << "steps left, next: "
                                          << (m_next < m_steps.size() ? Describe(m_steps[m_next]) : "");
        for (const std::string& e : m_errors)
            ADD_FAILURE() << e;
    }

private:
    // The 0 is only a filler: Step ignores the value of a read and returns the scripted one.
    static spi_u32 Read(void* ctx, spi_u32 phys) { return static_cast<CScriptedBus*>(ctx)->Step({false, phys, 0}); }
    static void Write(void* ctx, spi_u32 phys, spi_u32 value) { static_cast<CScriptedBus*>(ctx)->Step({true, phys, value}); }

    // Mismatches are stored and the script moves on, so the driver runs to its end and one wrong
    // access does not hide the later ones. A read returns the scripted value even when its address
    // was wrong; once the table is used up, reads return 0.
    uint32_t Step(const SAccess& got)
    {
        if (m_next >= m_steps.size()) {
            m_errors.push_back("unexpected " + Describe(got));
            return 0;
        }
        const SAccess& want = m_steps[m_next++];
        // Direction and address must match for both kinds of access, the value only for writes.
        bool same = got.write == want.write && got.phys == want.phys && (!got.write || got.value == want.value);
        if (!same)
            m_errors.push_back("step " + std::to_string(m_next - 1) + ": got " + Describe(got) + ", want " + Describe(want));
        return got.write ? 0 : want.value;
    }

    std::vector<SAccess> m_steps;
    size_t m_next = 0;
    std::vector<std::string> m_errors;
};

// The simulated DaVinci with a slave that answers reads from a register
// array, with every access below the driver recorded. SPIBUF status bits can
// be forced on to play a controller that stops answering.
class CRecordingBus {
public:
    // Both the slave and the bus carry a pointer to this object, so it must stay where it was
    // built: a copy would still call back into the first one.
    CRecordingBus()
    {
        struct davinci_spi_slave slave = {&CRecordingBus::SlaveWord, this};
        davinci_sim_init(&m_sim, &slave);
        m_inner = davinci_sim_bus(&m_sim);
    }
    struct kapi_user_bus Bus() { return {&CRecordingBus::Read, &CRecordingBus::Write, this}; }

    // Reads and writes in the order the driver made them. It has no lock of its own, so calls from
    // several threads depend on the driver letting one transfer at a time reach the bus.
    std::vector<SAccess> log;
    // Bits ORed into what the driver reads from SPIBUF. The simulation's own state is not touched,
    // so setting this back to 0 ends the fault.
    uint32_t forceSpibuf = 0;
    // One word for each 13-bit register number, so an index masked with 0x1FFF stays inside the
    // array.
    uint16_t regs[0x2000] = {};
    struct davinci_sim m_sim;

    // Keeps only the transmitted words. Status polls are left out, so expectations do not depend
    // on how often the driver polled.
    std::vector<uint32_t> Dat1Words() const
    {
        std::vector<uint32_t> words;
        for (const SAccess& a : log)
            if (a.write && a.phys == kSpiDat1)
                words.push_back(a.value);
        return words;
    }

private:
    static spi_u32 Read(void* ctx, spi_u32 phys)
    {
        auto* self = static_cast<CRecordingBus*>(ctx);
        uint32_t v = self->m_inner.read(self->m_inner.ctx, phys);
        // The forced bits go in before logging, so the log holds what the driver saw, not what the
        // simulation answered.
        if (phys == kSpiBuf)
            v |= self->forceSpibuf;
        self->log.push_back({false, phys, v});
        return v;
    }
    static void Write(void* ctx, spi_u32 phys, spi_u32 value)
    {
        auto* self = static_cast<CRecordingBus*>(ctx);
        self->log.push_back({true, phys, value});
        self->m_inner.write(self->m_inner.ctx, phys, value);
    }
    // A small state machine: the first 16-bit word under chip select value 2 is the address word,
    // the following ones are data, and a word with another select or width ends the frame. For
    // example 0x2100 selects register 0x100 for writing with auto-increment, so data words 1, 2, 3
    // land in 0x100, 0x101 and 0x102.
    static uint16_t SlaveWord(void* ctx, uint16_t tx, unsigned bits, unsigned cs)
    {
        auto* self = static_cast<CRecordingBus*>(ctx);
        // Without this reset the address word of the next transfer would be taken as one more data
        // word of the last one.
        if (cs != 2 || bits != 16) {
            self->m_inFrame = false;
            return 0;
        }
        if (!self->m_inFrame) {
            self->m_inFrame = true;
            self->m_reg = tx & 0x1FFF;
            self->m_read = (tx & SPI_XFER_RD_WR) != 0;
            self->m_inc = (tx & SPI_XFER_AUTO_INC) != 0;
            return 0;
        }
        uint16_t out = self->m_read ? self->regs[self->m_reg] : 0;
        if (!self->m_read)
            self->regs[self->m_reg] = tx;
        // The step comes after the access, so the first data word uses the addressed register
        // itself; 0x1FFF wraps to 0.
        if (self->m_inc)
            self->m_reg = (self->m_reg + 1) & 0x1FFF;
        return out;
    }

    struct kapi_user_bus m_inner;
    bool m_inFrame = false;
    uint16_t m_reg = 0;
    bool m_read = false;
    bool m_inc = false;
};

// The full access order of a load: two power controller commands, each waited for through PTSTAT,
// then the pin routing, then the SPI registers. Read entries hold the value handed to the driver,
// write entries the value it must produce. The pin routing is a read-modify-write: 0x12 read gives
// 0x112 written, so bits already set must survive. The write of 0x1000003 to offset 0x04 has to
// come last, after the format, delay and interrupt registers.
std::vector<SAccess> SetupSteps()
{
    return {
        {false, kPtStat, 0},
        {true, kMdCtlSpi, 1}, {true, kPtCmd, 1},
        {false, kPtStat, 1}, {false, kPtStat, 0},       // one busy poll
        {true, kMdCtlSpi, 3}, {true, kPtCmd, 1},
        {false, kPtStat, 0},
        {false, kPinmux1, 0x12}, {true, kPinmux1, 0x112},
        {true, kSpi + 0x00, 0}, {true, kSpi + 0x00, 1}, {true, kSpi + 0x04, 3},
        {true, kSpi + 0x14, 0xE01}, {true, kSpi + 0x50, 0x20410}, {true, kSpi + 0x54, 0x20A08},
        {true, kSpiDat1, 0}, {true, kSpi + 0x48, 0}, {true, kSpiDat1, 0x20000},
        {true, kSpi + 0x4C, 3}, {true, kSpi + 0x08, 0}, {true, kSpi + 0x0C, 0},
        {true, kSpi + 0x04, 0x1000003},
    };
}

// Every test ends with the driver unloaded and nothing left held.
class SpibridgeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        kapi_user_log_clear();
        kapi_user_clear_memory_rules();
        kapi_user_fail_nth(0);
        // Stops the test if something is already held, so a leak from earlier is not blamed on
        // this one.
        ASSERT_EQ(kapi_user_resources(), 0);
    }
    void TearDown() override
    {
        if (m_loaded) {
            // Files are closed before the driver that serves them is unloaded.
            kapi_user_close(&m_reg);
            kapi_user_close(&m_load);
            spibridge_unload();
        }
        // The bus context points into m_bus, which is destroyed with the fixture, so it is dropped
        // here.
        kapi_user_set_bus(nullptr);
        kapi_user_clear_memory_rules();
        EXPECT_EQ(kapi_user_resources(), 0);
        EXPECT_EQ(kapi_user_sems_taken(), 0);
    }

    // Loads on the recording bus, opens both devices, and forgets the set-up traffic.
    void Load()
    {
        struct kapi_user_bus bus = m_bus.Bus();
        kapi_user_set_bus(&bus);
        ASSERT_EQ(spibridge_load(), 0) << kapi_user_log();
        // Set before the opens, so TearDown unloads the driver even when one of them fails.
        m_loaded = true;
        ASSERT_EQ(kapi_user_open("fpga-reg", &m_reg), 0);
        ASSERT_EQ(kapi_user_open("fpga-load", &m_load), 0);
        m_bus.log.clear();
    }

    // Passes the record's address as the ioctl argument, the way a user program would; cmd can be
    // changed to try request numbers the driver must refuse.
    long Xfer(struct spi_xfer_16* x, unsigned cmd = SPI_XFER_16_REQ)
    {
        return kapi_user_ioctl(&m_reg, cmd, reinterpret_cast<unsigned long>(x));
    }

    // A one-word write that must work and put exactly its three words out.
    void ExpectGoodWrite(uint16_t reg, uint16_t value)
    {
        m_bus.log.clear();
        struct spi_xfer_16 x = {};
        x.addr = SPI_XFER_ADDR_WORD(reg, 1, 0);
        x.data.size = 1;
        x.data.u.data = value;
        ASSERT_EQ(Xfer(&x), 0);
        EXPECT_EQ(m_bus.regs[reg], value);
        EXPECT_EQ(m_bus.Dat1Words().size(), 3u);
        EXPECT_EQ(kapi_user_sems_taken(), 0);
    }

    CRecordingBus m_bus;
    kapi_file_t m_reg = {};
    kapi_file_t m_load = {};
    bool m_loaded = false;
};

TEST_F(SpibridgeTest, LoadPowersRoutesAndSetsUpTheControllerInOrder)
{
    CScriptedBus script(SetupSteps());
    struct kapi_user_bus bus = script.Bus();
    kapi_user_set_bus(&bus);
    ASSERT_EQ(spibridge_load(), 0) << kapi_user_log();
    // Checked before the unload, so the script covers the load alone.
    script.ExpectAllUsed();
    EXPECT_STREQ(kapi_user_log(), "");
    EXPECT_EQ(kapi_user_device_mode("fpga-reg"), 0600);
    EXPECT_EQ(kapi_user_device_mode("fpga-load"), 0600);
    spibridge_unload();
    EXPECT_EQ(kapi_user_device_mode("fpga-reg"), -1);
    EXPECT_EQ(kapi_user_device_mode("fpga-load"), -1);
}

TEST_F(SpibridgeTest, LoadAndUnloadThreeTimesGivesEverythingBack)
{
    for (int round = 0; round < 3; ++round) {
        // The same simulated hardware serves all three rounds, so the later loads meet registers
        // that an earlier load has already written.
        struct kapi_user_bus bus = m_bus.Bus();
        kapi_user_set_bus(&bus);
        ASSERT_EQ(spibridge_load(), 0) << "round " << round;
        // Shows that the count does move while loaded, which gives the 0 after unloading its
        // meaning.
        EXPECT_GT(kapi_user_resources(), 0);
        kapi_file_t f;
        ASSERT_EQ(kapi_user_open("fpga-reg", &f), 0);
        struct spi_xfer_16 x = {};
        x.addr = SPI_XFER_ADDR_WORD(0x10, 1, 0);
        x.data.size = 1;
        x.data.u.data = static_cast<spi_u16>(round);
        EXPECT_EQ(kapi_user_ioctl(&f, SPI_XFER_16_REQ, reinterpret_cast<unsigned long>(&x)), 0);
        kapi_user_close(&f);
        spibridge_unload();
        EXPECT_EQ(kapi_user_resources(), 0) << "round " << round;
    }
}

// addrWord is the raw address word: 0x2000 is auto-increment, 0x4000 is read and the low 13 bits
// are the register. So 0x7231 is a read of 0x1231 with auto-increment.
struct SWordsCase {
    const char* name;
    uint16_t addrWord;
    std::vector<uint16_t> words;
    std::vector<uint32_t> expectDat1;
};

// Each 16-bit word goes out as 0x10020000 plus the word, and 0x10030000 closes the frame. Reads
// send the caller's words as well: the one-word read puts 0x5555 on the bus while the answer comes
// in.
TEST_F(SpibridgeTest, EachTransferPutsItsFrameOnTheBus)
{
    const SWordsCase cases[] = {
        {"one-word write", 0x3231, {0x8001}, {0x10023231, 0x10028001, 0x10030000}},
        {"four-word write with auto_inc", 0x2100, {1, 2, 3, 0xFFFF},
         {0x10022100, 0x10020001, 0x10020002, 0x10020003, 0x1002FFFF, 0x10030000}},
        {"four-word write to one register", 0x1210, {'a', 'b', 'c', 'd'},
         {0x10021210, 0x10020061, 0x10020062, 0x10020063, 0x10020064, 0x10030000}},
        {"one-word read", 0x7231, {0x5555}, {0x10027231, 0x10025555, 0x10030000}},
        {"two-word read", 0x6100, {7, 8}, {0x10026100, 0x10020007, 0x10020008, 0x10030000}},
    };
    Load();
    for (const SWordsCase& c : cases) {
        SCOPED_TRACE(c.name);
        m_bus.log.clear();
        std::vector<uint16_t> words = c.words;
        struct spi_xfer_16 x = {};
        x.priority = 0xA5A5A5A5;
        x.addr = c.addrWord;
        x.data.size = static_cast<spi_u32>(words.size());
        // A single word travels inside the record; longer transfers put a pointer to the list in
        // the same union, so size decides which member is valid.
        if (words.size() == 1)
            x.data.u.data = words[0];
        else
            x.data.u.p_data = words.data();
        ASSERT_EQ(Xfer(&x), 0);
        EXPECT_EQ(m_bus.Dat1Words(), c.expectDat1);
        // For the two-word read the slave holds 1 and 2 in 0x100 and 0x101 from the earlier write,
        // yet the caller's list must still read 7 and 8.
        EXPECT_EQ(words, c.words) << "the caller's words stay as they were";
        EXPECT_EQ(x.priority, 0xA5A5A5A5u);
        EXPECT_EQ(x.addr, c.addrWord);
        EXPECT_EQ(x.data.size, words.size());
    }
    // 0x3231 without its 0x2000 bit is register 0x1231. The transfer without auto-increment wrote
    // four times to 0x1210, so the last word stays; the one with it ended at 0x100 + 3.
    EXPECT_EQ(m_bus.regs[0x1231], 0x8001);
    EXPECT_EQ(m_bus.regs[0x1210], 'd');
    EXPECT_EQ(m_bus.regs[0x103], 0xFFFF);
}

TEST_F(SpibridgeTest, OneWordReadReturnsTheWordAndLeavesTheRestOfTheRecord)
{
    Load();
    m_bus.regs[0x1231] = 0xBEEF;
    struct spi_xfer_16 x;
    // Fills the bytes that no field assignment below sets with a known pattern, so a copy back of
    // more than the one word would show in the memcmp.
    memset(&x, 0x5A, sizeof x);
    x.addr = SPI_XFER_ADDR_WORD(0x1231, 1, 1);
    x.data.size = 1;
    x.data.u.data = 0;
    struct spi_xfer_16 before = x;
    ASSERT_EQ(Xfer(&x), 0);
    EXPECT_EQ(x.data.u.data, 0xBEEF);
    // Puts the only field allowed to change back to its old value before the whole record is
    // compared.
    x.data.u.data = 0;
    EXPECT_EQ(memcmp(&x, &before, sizeof x), 0);
    // Every data word of a read waits for its received word.
    bool sawRxPoll = false;
    for (const SAccess& a : m_bus.log)
        sawRxPoll |= !a.write && a.phys == kSpiBuf && !(a.value & (kRxEmpty | kTxFull));
    EXPECT_TRUE(sawRxPoll);
}

// A foreign type byte gives -ENOTTY; the driver's own type with a wrong number, direction or size
// gives -EINVAL. The second case replaces the type byte 0x24 by 0x25 and leaves the rest of the
// number alone.
TEST_F(SpibridgeTest, RefusedRequestNumbersTouchNoBusAndTheNextTransferWorks)
{
    const struct {
        unsigned cmd;
        long expect;
    } cases[] = {
        {SPI_XFER_16_REQ + 1, -EINVAL},                         // type '$', number 1
        {(SPI_XFER_16_REQ & ~0xFF00u) | 0x2500u, -ENOTTY},      // type '%'
        {SPI_XFER_16_REQ & ~0xC0000000u, -EINVAL},              // no direction
        {SPI_XFER_IOC_RW(0, 8), -EINVAL},                       // wrong size
        {0, -ENOTTY},
    };
    Load();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cmd);
        m_bus.log.clear();
        struct spi_xfer_16 x = {};
        x.addr = SPI_XFER_ADDR_WORD(0x20, 1, 0);
        x.data.size = 1;
        x.data.u.data = 0x1234;
        EXPECT_EQ(Xfer(&x, c.cmd), c.expect);
        // The streamed text is evaluated only when the check fails, so log[0] is not touched while
        // the log is empty.
        EXPECT_TRUE(m_bus.log.empty()) << Describe(m_bus.log[0]);
        EXPECT_EQ(kapi_user_sems_taken(), 0);
        ExpectGoodWrite(0x21, 0x4321);
    }
#if __SIZEOF_POINTER__ == 8
    // On a 64-bit host the card's number names another record size.
    struct spi_xfer_16 x = {};
    x.data.size = 1;
    EXPECT_EQ(Xfer(&x, SPI_XFER_16_REQ_CARD), -EINVAL);
#endif
}

// Each case must be refused before the first register access, so a half-sent frame cannot arise
// from bad arguments, missing memory or a signal.
TEST_F(SpibridgeTest, BadTransfersSendNothingAndGiveTheDeviceBack)
{
    Load();
    uint16_t words[4] = {1, 2, 3, 4};
    struct SCase {
        const char* name;
        // In words, not bytes. 0x80000001 words of two bytes make 0x100000002, which is 2 in 32
        // bits; a bound checked only on that product would let the size through.
        uint32_t size;
        bool read;
        int rule;       // 0 none, 1 record only readable, 2 record read-only, 3 fail allocation, 4 signal
        long expect;
    };
    const SCase cases[] = {
        {"size 0", 0, false, 0, -ENOMEM},
        {"size past the bound", SPI_XFER_16_MAX_WORDS + 1, false, 0, -ENOMEM},
        {"size whose byte count overflows", 0x80000001u, false, 0, -ENOMEM},
        {"read of size 0", 0, true, 0, -ENOMEM},
        {"word list unreadable", 4, false, 1, -EFAULT},
        {"read record not writable", 1, true, 2, -EFAULT},
        {"buffer not available", 4, false, 3, -ENOMEM},
        {"wait interrupted", 4, false, 4, -ERESTARTSYS},
        {"one-word wait interrupted", 1, true, 4, -ERESTARTSYS},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        m_bus.log.clear();
        struct spi_xfer_16 x = {};
        x.addr = SPI_XFER_ADDR_WORD(0x40, 1, c.read);
        x.data.size = c.size;
        if (c.size == 1)
            x.data.u.data = 9;
        else
            x.data.u.p_data = words;
        // Only the record can be read, so fetching the record works and fetching the word list
        // behind its pointer fails.
        if (c.rule == 1)
            kapi_user_set_readable(&x, sizeof x);
        // The record can be read but the answer could not be stored. The empty log below shows
        // that this is found out before the bus is used, not after the read was made.
        if (c.rule == 2)
            kapi_user_set_readonly(&x, sizeof x);
        if (c.rule == 3)
            kapi_user_fail_nth(1);
        if (c.rule == 4)
            kapi_user_interrupt_next_wait();
        EXPECT_EQ(Xfer(&x), c.expect);
        // The rules go before the good write, whose record is another object that they do not
        // cover.
        kapi_user_clear_memory_rules();
        if (c.rule == 3) {
            // Proves that the planned failure was really hit, since a refused size gives -ENOMEM
            // as well.
            EXPECT_TRUE(kapi_user_failed());
        }
        kapi_user_fail_nth(0);
        EXPECT_TRUE(m_bus.log.empty()) << Describe(m_bus.log[0]);
        EXPECT_EQ(kapi_user_sems_taken(), 0);
        ExpectGoodWrite(0x41, 0x1111);
    }
    // An unreadable record.
    kapi_user_set_readable(words, sizeof words);
    struct spi_xfer_16 x = {};
    m_bus.log.clear();
    EXPECT_EQ(Xfer(&x), -EFAULT);
    kapi_user_clear_memory_rules();
    EXPECT_TRUE(m_bus.log.empty());
}

// The status bits are forced only after Load, so set-up runs normally and the transfers alone meet
// the stuck controller.
TEST_F(SpibridgeTest, ControllerThatStopsAnsweringFailsWithEioInsteadOfHanging)
{
    Load();
    // Transmit buffer stuck full: nothing can go out, the caller gets -EIO.
    m_bus.forceSpibuf = kTxFull;
    struct spi_xfer_16 x = {};
    x.addr = SPI_XFER_ADDR_WORD(0x50, 1, 0);
    x.data.size = 1;
    x.data.u.data = 1;
    EXPECT_EQ(Xfer(&x), -EIO);
    EXPECT_TRUE(m_bus.Dat1Words().empty());
    EXPECT_EQ(kapi_user_sems_taken(), 0);
    std::vector<uint8_t> image(4, 0xAA);
    EXPECT_EQ(kapi_user_write(&m_load, image.data(), image.size()), -EIO);
    EXPECT_EQ(kapi_user_sems_taken(), 0);

    // Receiver never answers a read: -EIO, and the frame is still closed.
    m_bus.forceSpibuf = kRxEmpty;
    m_bus.log.clear();
    x.addr = SPI_XFER_ADDR_WORD(0x50, 1, 1);
    x.data.u.data = 0x7777;
    EXPECT_EQ(Xfer(&x), -EIO);
    EXPECT_EQ(x.data.u.data, 0x7777) << "nothing is copied back";
    // The closing word has to follow even though the read failed; otherwise the slave would still
    // be in the frame and take the next address word as data.
    std::vector<uint32_t> want = {0x10026050, 0x10027777, 0x10030000};
    EXPECT_EQ(m_bus.Dat1Words(), want);

    m_bus.forceSpibuf = 0;
    ExpectGoodWrite(0x51, 0x2222);
}

// Each byte goes out as 0x01030000 plus the byte. Bits 16 to 23 hold 3, the same value as in the
// word that closes a register frame, so the register slave is not selected while an image is
// loaded.
TEST_F(SpibridgeTest, LoadingWriteClocksEachByteOutWithoutChipSelect)
{
    Load();
    const uint8_t bytes[] = {0x00, 0x5A, 0xFF};
    EXPECT_EQ(kapi_user_write(&m_load, bytes, sizeof bytes), 3);
    std::vector<uint32_t> want = {0x01030000, 0x0103005A, 0x010300FF};
    EXPECT_EQ(m_bus.Dat1Words(), want);

    m_bus.log.clear();
    EXPECT_EQ(kapi_user_write(&m_load, bytes, 0), 0);
    EXPECT_TRUE(m_bus.log.empty());

    // Long enough to hold every byte value: 7 is odd, so i * 7 cut to 8 bits runs through all 256
    // values before repeating. Entry 37, for example, is 259 - 256 = 3.
    std::vector<uint8_t> image(1000);
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<uint8_t>(i * 7);
    m_bus.log.clear();
    EXPECT_EQ(kapi_user_write(&m_load, image.data(), image.size()), 1000);
    std::vector<uint32_t> words = m_bus.Dat1Words();
    ASSERT_EQ(words.size(), 1000u);
    for (size_t i = 0; i < words.size(); ++i)
        ASSERT_EQ(words[i], 0x01030000u | image[i]) << i;

    // A byte that cannot be read ends the write; the bytes before it went out.
    m_bus.log.clear();
    // Ten of the twenty bytes can be read. The write reports -EFAULT and not a short count of 10,
    // so the caller cannot tell from the result how much was sent.
    kapi_user_set_readable(image.data(), 10);
    EXPECT_EQ(kapi_user_write(&m_load, image.data(), 20), -EFAULT);
    kapi_user_clear_memory_rules();
    EXPECT_EQ(m_bus.Dat1Words().size(), 10u);
    EXPECT_EQ(kapi_user_sems_taken(), 0);

    kapi_user_interrupt_next_wait();
    EXPECT_EQ(kapi_user_write(&m_load, image.data(), 20), -ERESTARTSYS);
    EXPECT_EQ(kapi_user_sems_taken(), 0);
}

// Load already holds both devices open, so the opens here are second ones. The register device
// takes the ioctl and refuses write with -EINVAL; the loading device refuses the ioctl with
// -ENOTTY.
TEST_F(SpibridgeTest, DevicesOpenTwiceDoNotSeekAndOfferOnlyTheirOwnOperation)
{
    Load();
    kapi_file_t reg2, load2;
    ASSERT_EQ(kapi_user_open("fpga-reg", &reg2), 0);
    ASSERT_EQ(kapi_user_open("fpga-load", &load2), 0);
    for (kapi_file_t* f : {&m_reg, &reg2, &m_load, &load2})
        EXPECT_EQ(kapi_user_llseek(f, 0), -ESPIPE);
    struct spi_xfer_16 x = {};
    x.addr = SPI_XFER_ADDR_WORD(0x60, 1, 0);
    x.data.size = 1;
    x.data.u.data = 3;
    EXPECT_EQ(kapi_user_ioctl(&reg2, SPI_XFER_16_REQ, reinterpret_cast<unsigned long>(&x)), 0);
    EXPECT_EQ(kapi_user_ioctl(&m_load, SPI_XFER_16_REQ, reinterpret_cast<unsigned long>(&x)), -ENOTTY);
    EXPECT_EQ(kapi_user_write(&reg2, "x", 1), -EINVAL);
    // TearDown closes only m_reg and m_load, so these two are closed here.
    kapi_user_close(&reg2);
    kapi_user_close(&load2);
}

// Both threads use the same open file, so the driver alone keeps the frames apart. Each data word
// is derived from its frame's register, 0x200 carrying 0x200 to 0x203, so a word from the other
// thread is recognised.
TEST_F(SpibridgeTest, TransfersFromTwoThreadsNeverInterleaveOnTheBus)
{
    Load();
    auto worker = [this](uint16_t base) {
        for (int i = 0; i < 200; ++i) {
            uint16_t words[4] = {base, static_cast<uint16_t>(base + 1), static_cast<uint16_t>(base + 2),
                                 static_cast<uint16_t>(base + 3)};
            struct spi_xfer_16 x = {};
            x.addr = SPI_XFER_ADDR_WORD(base, 1, 0);
            x.data.size = 4;
            x.data.u.p_data = words;
            ASSERT_EQ(Xfer(&x), 0);
        }
    };
    std::thread a(worker, 0x100), b(worker, 0x200);
    a.join();
    b.join();
    std::vector<uint32_t> words = m_bus.Dat1Words();
    // 2 threads times 200 transfers make 400 frames of six words: address, four data words, close.
    ASSERT_EQ(words.size(), 400u * 6);
    for (size_t f = 0; f < 400; ++f) {
        const uint32_t* w = &words[f * 6];
        // Takes the register out of the address word: 0x10022100 & 0x1FFF is 0x100.
        uint16_t base = static_cast<uint16_t>(w[0] & 0x1FFF);
        ASSERT_TRUE(base == 0x100 || base == 0x200) << f;
        for (unsigned k = 0; k < 4; ++k)
            ASSERT_EQ(w[1 + k], 0x10020000u | (base + k)) << "frame " << f;
        ASSERT_EQ(w[5], 0x10030000u) << "frame " << f;
    }
}

// Makes the nth acquisition of a load fail for n = 1, 2, 3 and so on, until a load gets through
// without reaching the planned failure. Each round has a fresh bus, so no register state carries
// over.
TEST_F(SpibridgeTest, EveryFailedLoadStepUndoesWhatWasDone)
{
    int failures = 0;
    for (int n = 1; n < 100; ++n) {
        CRecordingBus bus;
        struct kapi_user_bus b = bus.Bus();
        kapi_user_set_bus(&b);
        kapi_user_log_clear();
        kapi_user_fail_nth(n);
        int ret = spibridge_load();
        bool fired = kapi_user_failed();
        kapi_user_fail_nth(0);
        // No failure was hit, so n is past the last acquisition: this load must succeed and the
        // sweep ends. The limit of 100 only keeps a fault from looping on.
        if (!fired) {
            ASSERT_EQ(ret, 0);
            spibridge_unload();
            break;
        }
        ++failures;
        EXPECT_LT(ret, 0) << "step " << n;
        EXPECT_EQ(kapi_user_resources(), 0) << "step " << n << " leaks";
        EXPECT_EQ(kapi_user_device_mode("fpga-reg"), -1) << "step " << n;
    }
    // numbers, region, three mappings, and cdev, class, device of each device
    EXPECT_EQ(failures, 11);
    // The bus installed last was local to the loop and is gone by now.
    kapi_user_set_bus(nullptr);
}

TEST_F(SpibridgeTest, LoadFailuresReportAsBefore)
{
    // The step numbers follow the order of acquisition: 1 the device numbers, 2 the region, 3 to 5
    // the mappings, 6 to 8 fpga-reg and 9 to 11 fpga-load. The address in the region message is
    // decimal: 29779968 is 0x01C66800, the value of kSpi. Error -12 is -ENOMEM.
    const struct {
        int failStep;
        int expect;
        const char* log;
    } cases[] = {
        {1, -EBUSY, "<3>fpga: cannot obtain major number\n"},
        {2, -ENODEV, "<1>spi: cannot reserve 29779968\n"},
        {6, -ENOMEM, "<5>Error -12 adding fpga-reg\n"},
        {9, -ENOMEM, "<5>Error -12 adding fpga-load\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.log);
        CRecordingBus bus;
        struct kapi_user_bus b = bus.Bus();
        kapi_user_set_bus(&b);
        kapi_user_log_clear();
        kapi_user_fail_nth(c.failStep);
        EXPECT_EQ(spibridge_load(), c.expect);
        kapi_user_fail_nth(0);
        EXPECT_STREQ(kapi_user_log(), c.log);
        EXPECT_EQ(kapi_user_resources(), 0);
    }

    // The window already reserved by somebody else.
    void* other = kapi_request_region(kSpi, 0x68, "other");
    ASSERT_NE(other, nullptr);
    kapi_user_log_clear();
    EXPECT_EQ(spibridge_load(), -ENODEV);
    EXPECT_STREQ(kapi_user_log(), "<1>spi: cannot reserve 29779968\n");
    kapi_release_region(kSpi, 0x68);
    EXPECT_EQ(kapi_user_resources(), 0);

    // A power controller stuck in transition.
    CRecordingBus stuck;
    // Far more busy answers than the driver is expected to wait for, so the load has to give up
    // with -EIO and release what it had already acquired.
    stuck.m_sim.psc_busy_reads = 100000000;
    struct kapi_user_bus b = stuck.Bus();
    kapi_user_set_bus(&b);
    kapi_user_log_clear();
    EXPECT_EQ(spibridge_load(), -EIO);
    EXPECT_STREQ(kapi_user_log(), "<3>spi: power controller does not respond\n");
    EXPECT_EQ(kapi_user_resources(), 0);
    kapi_user_set_bus(nullptr);
}

}  // namespace
