// Model of the card's FPGA as its SPI slave: 8192 16-bit registers, the
// three UARTs (Vebus and two serial) and the interrupt status and enable
// registers.
//
// Owned by: fpgasim (one per process); single-threaded, driven by its loop.
// The line side of each UART is bytes in (LineReceive) and out (LineTakeTx);
// fpgasim carries them to and from a pseudo-terminal.
#pragma once

#include <stddef.h>
#include <stdint.h>

class CFpgaModel {
public:
    static const unsigned kRegisters = 8192;
    static const unsigned kUarts = 3;            // Vebus, serial 1, serial 2
    static const unsigned kFifoLen = 64;         // transmit FIFO, bytes
    static const unsigned kRxQueue = 256;        // receive buffer, bytes
    static const uint16_t kUartEnableReg = 0x100A;
    static const uint16_t kIntStatusReg = 0x1230;
    static const uint16_t kIntEnableReg = 0x1231;

    CFpgaModel();

    // One SPI word; returns the word the FPGA clocks back. cs is the chip
    // select field (2: the FPGA's chip select 0 active).
    uint16_t Clock(uint16_t word, unsigned bits, unsigned cs);

    // Bytes from the far end of a UART's line; returns how many were taken
    // (the rest are lost, as on a full receiver).
    size_t LineReceive(unsigned uart, const uint8_t* pData, size_t length);
    // Bytes the UART has sent on its line since the last call.
    size_t LineTakeTx(unsigned uart, uint8_t* pOut, size_t max);

    // The line format register (base+13) of a serial UART, when it was
    // written since the last call.
    bool TakeLineFormat(unsigned uart, uint16_t* pFormat);

    // Interrupt events (an enabled interrupt became pending) since the last call.
    unsigned TakeIrqEvents();
    uint16_t PendingEnabled() const { return m_intStatus & m_intEnable; }

    // Register value as a read would see it, without side effects.
    uint16_t Peek(uint16_t reg) const;
    unsigned long LoadBytes() const { return m_loadBytes; }
    unsigned long RxLost(unsigned uart) const { return m_uart[uart].rxLost; }

private:
    struct SUart {
        uint16_t base;
        unsigned rxInt;
        unsigned txInt;
        bool busEcho;                   // a bus: the station hears itself
        uint8_t fifo[kFifoLen];
        unsigned fifoFill;
        uint8_t rx[kRxQueue];
        unsigned rxHead;
        unsigned rxCount;
        unsigned long rxLost;
        uint8_t tx[kRxQueue + kFifoLen];
        unsigned txCount;               // sent, not yet taken by LineTakeTx
        bool formatChanged;
    };

    uint16_t ReadReg(uint16_t reg);
    void WriteReg(uint16_t reg, uint16_t value);
    SUart* UartOf(uint16_t reg, unsigned* pOffset);
    void Raise(unsigned irq);
    void Release(SUart& u);
    bool RxPush(SUart& u, uint8_t byte);

    uint16_t m_regs[kRegisters];
    uint16_t m_intStatus;
    uint16_t m_intEnable;
    unsigned m_irqEvents;
    SUart m_uart[kUarts];
    // Frame state: an address word opens a frame under chip select 0.
    bool m_inFrame;
    uint16_t m_reg;
    bool m_read;
    bool m_autoInc;
    unsigned long m_loadBytes;
};
