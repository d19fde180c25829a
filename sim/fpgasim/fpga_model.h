// Model of the card's FPGA as its SPI slave: 8192 16-bit registers, the
// three UARTs (Vebus and two serial) and the interrupt status and enable
// registers.
//
// Owned by: fpgasim (one per process); single-threaded, driven by its loop.
// The line side of each UART is bytes in (LineReceive) and out (LineTakeTx);
// fpgasim carries them to and from a pseudo-terminal.
//
// Line rate: with pacing on, a released FIFO sends one byte per byte time
// (its fill level falls as each byte leaves) and far-end bytes enter the
// receive buffer one per byte time, each raising the receive interrupt.
// Byte time = (1 + data + parity + stop bits) / baud from the line format
// of a serial UART; the Vebus UART runs at 38400 8N1. Baud code 0 is not
// paced. Time is what the last Advance() gave; without pacing everything
// happens at once.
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

    static const uint64_t kVebusByteNs = 10ull * 1000000000ull / 38400ull;   // 260.4 us
    static const unsigned kLineIn = 4096;        // far-end bytes not yet on the line

    void SetPacing(bool on) { m_pacing = on; }
    bool Pacing() const { return m_pacing; }
    // Moves the model's time to nowNs (monotonic), carrying out every byte
    // that left or arrived up to then.
    void Advance(uint64_t nowNs);
    // When the next byte leaves or arrives, or 0 when nothing is due.
    uint64_t NextEventNs() const;
    // Byte time of a UART, 0 when it is not paced (pacing off, or baud code 0).
    uint64_t ByteNs(unsigned uart) const;
    // Far-end bytes the UART can still take before its line buffer is full.
    size_t LineRoom(unsigned uart) const;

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
    // Far-end bytes lost because they arrived while the UART sent with its
    // receiver suppressed (a bus station does not hear during its own sending).
    unsigned long RxSuppressed(unsigned uart) const { return m_uart[uart].rxSuppressed; }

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
        bool txActive;                  // a byte is on the line
        uint64_t txDoneNs;              // when it has left
        uint8_t lineIn[kLineIn];        // far-end bytes on their way in
        unsigned lineHead;
        unsigned lineCount;
        uint64_t rxDoneNs;              // when the first of them has arrived
        unsigned long rxSuppressed;
    };

    uint16_t ReadReg(uint16_t reg);
    void WriteReg(uint16_t reg, uint16_t value);
    SUart* UartOf(uint16_t reg, unsigned* pOffset);
    void Raise(unsigned irq);
    void Release(SUart& u);
    bool RxPush(SUart& u, uint8_t byte);
    void SendByte(SUart& u, uint8_t byte);
    void StartTx(SUart& u);
    void FinishTx(SUart& u);
    void ArriveRx(SUart& u);
    uint8_t DataMask(const SUart& u) const;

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
    bool m_pacing;
    uint64_t m_nowNs;
};
