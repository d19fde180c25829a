// The simulated FPGA behind the driver: the FPGA model as the SPI slave of
// the simulated DaVinci controller, and the spibridge driver loaded on them
// through its user-space backing. Socket messages (fpga_reg_wire.h) become
// the very transfer requests a program would issue on the card.
//
// Owned by: fpgasim, or a fuzz target; one per process, because the driver
// and its backing keep module-wide state. Single-threaded.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "drivers/fpga_spi/davinci_sim.h"
#include "drivers/fpga_spi/fpga_reg_wire.h"
#include "sim/fpgasim/fpga_model.h"

class CSimEngine {
public:
    CSimEngine() = default;
    ~CSimEngine();
    CSimEngine(const CSimEngine&) = delete;
    CSimEngine& operator=(const CSimEngine&) = delete;

    // Loads the driver and opens /dev/fpga-reg; *pError gets the driver's
    // error on failure.
    bool Start(int* pError);
    void Stop();

    // Runs one request message; fills reply and returns its length.
    size_t HandleMessage(const uint8_t* pMsg, size_t length, uint8_t reply[FPGA_WIRE_REPLY]);

    CFpgaModel& Model() { return m_model; }

private:
    static uint16_t SlaveWord(void* ctx, uint16_t tx, unsigned bits, unsigned cs);

    CFpgaModel m_model;
    struct davinci_sim m_davinci;
    kapi_file_t m_file;
    bool m_loaded = false;
    uint16_t m_words[SPI_XFER_16_MAX_WORDS];
};
