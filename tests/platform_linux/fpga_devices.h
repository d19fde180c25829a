// Register devices behind CFpgaIO for the serial tests:
// - ScriptedFpga: a table of expected steps (read or write, register,
//   value); reads return the step's value, and the test ends by checking
//   that every step was used in order;
// - ModelFpga: the simulator's FPGA model, clocked word by word as the SPI
//   controller would;
// - StuckFpga: registers that read a fixed value (a FIFO that never drains).
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>

#include <mutex>
#include <string>
#include <vector>

#include "platform_linux/fpga_io.h"
#include "sim/fpgasim/fpga_model.h"

namespace serial_test {

struct SStep {
    bool read;
    unsigned short reg;
    unsigned short value;
};

inline SStep R(unsigned short reg, unsigned short value) { return {true, reg, value}; }
inline SStep W(unsigned short reg, unsigned short value) { return {false, reg, value}; }

class ScriptedFpga : public CFpgaIO {
public:
    std::vector<SStep> steps;
    size_t next = 0;
    std::vector<std::string> faults;

    void Expect(std::initializer_list<SStep> more) { steps.insert(steps.end(), more.begin(), more.end()); }
    void Expect(const std::vector<SStep>& more) { steps.insert(steps.end(), more.begin(), more.end()); }
    // Starts the device with no interrupt thread; its one write (the enable
    // mask cleared) is checked.
    void Start()
    {
        Expect({W(FPGA_REG_INT_ENABLE, 0)});
        Init(false);
    }
    void ExpectAllUsed()
    {
        EXPECT_EQ(steps.size(), next) << "steps left unused from " << next;
        for (const std::string& f : faults)
            ADD_FAILURE() << f;
        faults.clear();
    }

protected:
    int OpenDevice() override { return 100; }
    bool Transfer(spi_xfer_16* x) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const bool read = (x->addr & SPI_XFER_RD_WR) != 0;
        const unsigned short reg = x->addr & SPI_XFER_ADDR_MASK;
        const bool autoInc = (x->addr & SPI_XFER_AUTO_INC) != 0;
        char what[160];
        snprintf(what, sizeof what, "step %zu: %s 0x%04X = 0x%04X (auto_inc %d)", next, read ? "read" : "write", reg,
                 read ? 0 : x->data.u.data, autoInc);
        if (next >= steps.size()) {
            faults.push_back(std::string("unexpected ") + what);
            return true;
        }
        const SStep& s = steps[next++];
        // FIFO loading keeps the register; every other access advances it.
        const bool fifo = (reg & 0xFFF0) >= 0x1200 && (reg & 0xFFF0) <= 0x1220 && (reg & 0xF) == 0 && !read;
        if (s.read != read || s.reg != reg || (!read && s.value != x->data.u.data) || autoInc == fifo) {
            char want[80];
            snprintf(want, sizeof want, ", expected %s 0x%04X = 0x%04X", s.read ? "read" : "write", s.reg, s.value);
            faults.push_back(std::string(what) + want);
        }
        if (read)
            x->data.u.data = s.value;
        return true;
    }

private:
    std::mutex m_mutex;
};

class ModelFpga : public CFpgaIO {
public:
    CFpgaModel model;
    std::mutex lock;        // the model is single-threaded

    void Start() { Init(false); }
    // With the interrupt thread and the card root's interrupt file; the
    // object must then live as long as the process.
    void StartWithThread() { Init(); }

protected:
    int OpenDevice() override { return 100; }
    bool Transfer(spi_xfer_16* x) override
    {
        std::lock_guard<std::mutex> g(lock);
        model.Clock(x->addr, 16, 2);
        uint16_t out = model.Clock(x->data.u.data, 16, 2);
        model.Clock(0, 16, 3);
        if (x->addr & SPI_XFER_RD_WR)
            x->data.u.data = out;
        return true;
    }
};

class StuckFpga : public CFpgaIO {
public:
    unsigned short readValue = 64;
    unsigned long writes = 0;
    void Start() { Init(false); }

protected:
    int OpenDevice() override { return 100; }
    bool Transfer(spi_xfer_16* x) override
    {
        if (x->addr & SPI_XFER_RD_WR)
            x->data.u.data = readValue;
        else
            ++writes;
        return true;
    }
};

// The set-up of one UART as the steps it makes.
inline std::vector<SStep> UartSetup(unsigned short base, unsigned short fifoLen, unsigned short suppress,
                                    unsigned short enable, int lineFormat, unsigned short mask, unsigned short rxBit)
{
    std::vector<SStep> s = {R(base + 7, fifoLen),   W(base + 12, 0), W(base + 6, suppress), W(base + 4, 1),
                            R(base + 1, 0x0000),    W(base + 1, 0x0001), W(FPGA_REG_UART_ENABLE, enable)};
    if (lineFormat >= 0)
        s.push_back(W(base + 13, static_cast<unsigned short>(lineFormat)));
    s.push_back(W(FPGA_REG_INT_ENABLE, mask));
    s.push_back(W(FPGA_REG_INT_STATUS, rxBit));
    s.push_back(W(FPGA_REG_SETUP_DONE, 0));
    return s;
}

}  // namespace serial_test
