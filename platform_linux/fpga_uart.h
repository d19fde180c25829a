// One UART inside the FPGA, driven at register level: set-up, transmission
// through its FIFO, reception one byte at a time.
//
// UART registers, from its base:
//   +0  transmit FIFO (a write queues one byte)
//   +1  control: bit 0 enable, bit 1 transmit release
//   +3  receive data (low byte)     +4  written 1 at set-up
//   +5  receive status (non-zero while data waits)
//   +6  receiver suppression while transmitting (the Vebus hears itself)
//   +7  FIFO length                 +8  FIFO fill level
//   +12 written 0 at set-up
//   +13 line format (serial UARTs): bits 0-2 baud code, bit 4 two stop
//       bits, bit 5 eight data bits, bits 6-7 parity (0x40 even, 0xC0 odd)
//
// Register traffic: the control register is kept in a shadow (set at
// set-up), so a send reads nothing while its bytes fit below what the FIFO
// can at most hold (every byte loaded since the last fill-level read counts
// as still there); reception reads one status and one data register a byte.
//
// Owned by: its serial port. Threads: the port's mutex serialises every
// operation except the wait on RxEvent.
#pragma once

#include <atomic>

#include "platform_linux/fpga_io.h"

enum eFpgaUarts {
    FPGA_UART_VEBUS1 = 0,
    FPGA_UART_SERIAL1 = 1,
    FPGA_UART_SERIAL2 = 2,
    FPGA_UART_MAX = 3,
};

struct sUartSettings {
    unsigned short base_address;
    int rx_intNumber;
    int tx_intNumber;       // not used: only reception interrupts
    bool disable_rx_on_tx;
};

extern const sUartSettings Uarts[FPGA_UART_MAX];

// What one UART lost, over the life of the process.
struct SUartCounters {
    std::atomic<unsigned long> TxDropped{0};    // bytes Send dropped (no FIFO, stuck FIFO, failed transfer)
    std::atomic<unsigned long> TxSends{0};      // sends that dropped something
    std::atomic<unsigned long> RxBytes{0};      // bytes read from the receive FIFO
    // The line format the last Init wrote (LineFormat's bits), its rate
    // and whether it had a code for it; 0 before the first.
    std::atomic<int> Baud{0};
    std::atomic<unsigned> Format{0};
    std::atomic<bool> KnownBaud{false};
    std::atomic<bool> Rs422{false};
};

const unsigned short UART_REG_TX_FIFO = 0;
const unsigned short UART_REG_CONTROL = 1;
const unsigned short UART_REG_RX_DATA = 3;
const unsigned short UART_REG_RESET = 4;
const unsigned short UART_REG_RX_STATUS = 5;
const unsigned short UART_REG_RX_SUPPRESS = 6;
const unsigned short UART_REG_FIFO_LEN = 7;
const unsigned short UART_REG_FIFO_LEVEL = 8;
const unsigned short UART_REG_CLEAR = 12;
const unsigned short UART_REG_LINE_FORMAT = 13;

const unsigned short UART_CTL_ENABLE = 1u << 0;
const unsigned short UART_CTL_RELEASE = 1u << 1;

class CFpgaUart {
public:
    CFpgaUart();
    virtual ~CFpgaUart() {}

    // Writes 0x0020 to the enable register once at start-up (the shadow
    // follows it).
    static void InitialiseUart(CFpgaIO* pFpga);
    static unsigned short EnableShadow() { return m_uartEnable; }
    // The line format a serial UART gets; *pKnownBaud false for a rate
    // without a code (it gets code 0).
    static unsigned short LineFormat(int baud, int bits, char parity, bool* pKnownBaud);

    // bits: data bits in the low byte, stop bits in the next.
    void Init(CFpgaIO* pFpga, eFpgaUarts uart, int baud, int bits, char parity, bool rs422);
    void Shutdown();
    // Loads the FIFO chunk by chunk as it drains. False, the data dropped,
    // without a usable FIFO (length 0, as without an FPGA, or a fill level
    // above it), when a transfer fails, or when the FIFO does not drain for
    // a second (the rest is dropped).
    bool Send(unsigned char* data, int length);
    // Acknowledges the receive interrupt, then reads the receive status: a
    // byte arriving in between raises its own interrupt.
    bool HasData();
    // The two halves of HasData, for a receiver that acknowledges once per
    // batch of bytes, before the batch's last status read.
    bool DataWaiting();
    void AckReceive();
    // The next byte if HasData(), else 0.
    unsigned char Receive();
    // The receive data register (call after HasData()).
    unsigned char ReadData();
    PlatformSemaphoreHandle GetEventHandle() { return RxEvent; }
    virtual void ResetReceive() {}

    // Bytes Send dropped, over the life of the object.
    unsigned long TxDropped() const { return m_txDropped; }
    // The same for each UART, over the life of the process.
    static const SUartCounters& Counters(eFpgaUarts uart);
    int FifoLength() const { return m_nUartFifoLen; }
    // How long Send waits for the FIFO to drain at all; tests shorten it.
    static void SetDrainBoundMs(int ms) { s_drainBoundMs = ms; }

private:
    bool Drop(int bytes);

    unsigned short uartBase;
    int m_nUartFifoLen;
    unsigned short m_control;    // the control register as set-up left it
    int m_fillBound;             // bytes the FIFO may still hold, at most
    bool m_bInitd;
    eFpgaUarts m_uart;
    PlatformSemaphoreType RxEventStore;
    PlatformSemaphoreHandle RxEvent;
    CFpgaIO* m_pFpga;
    unsigned long m_txDropped;

    static unsigned short m_uartEnable;     // shadow of 0x100A; set-up on the main thread only
    static int s_drainBoundMs;
};
