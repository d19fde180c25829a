/*
 * Drives one FPGA UART by register transfers. Init caches the base address, FIFO length and
 * control word that sending and receiving rely on, so it comes before both. InitialiseUart
 * overwrites the enable shadow that the UARTs share, so it has to run before any Init. Send loads
 * the FIFO in chunks and keeps an upper bound of its fill, which spares short sends a register
 * read. Reception acknowledges the interrupt, tests the status, then fetches one byte.
 */
#include "platform_linux/fpga_uart.h"

#include "common/base/sc_assert.h"
#include "common/base/trace.h"

// Indexed by eFpgaUarts, so the rows must keep the order of that enum.
const sUartSettings Uarts[FPGA_UART_MAX] = {
    {0x1200, 0, 1, true},   // FPGA_UART_VEBUS1
    {0x1210, 2, 3, false},  // FPGA_UART_SERIAL1
    {0x1220, 4, 5, false},  // FPGA_UART_SERIAL2
};

// Static because register 0x100A holds the bits of all the UARTs and is never read back: a UART
// changes its own bits here and writes the whole word.
unsigned short CFpgaUart::m_uartEnable = 0;
int CFpgaUart::s_drainBoundMs = 1000;

namespace {

SUartCounters s_counters[FPGA_UART_MAX];

const unsigned short kEnableAlways = 1u << 5;
const unsigned short kEnableVebus = (1u << 3) | (1u << 4);

// Anything but SERIAL1 yields bit 2, so ask only for a serial UART, as Init does.
unsigned short Rs422Bit(eFpgaUarts uart)
{
    return uart == FPGA_UART_SERIAL1 ? (1u << 1) : (1u << 2);
}

}  // namespace

CFpgaUart::CFpgaUart()
    : uartBase(0), m_nUartFifoLen(0), m_control(0), m_fillBound(0), m_bInitd(false), m_uart(FPGA_UART_VEBUS1), RxEventStore(), RxEvent(nullptr),
      m_pFpga(nullptr), m_txDropped(0)
{
}

void CFpgaUart::InitialiseUart(CFpgaIO* pFpga)
{
    if (pFpga == nullptr)
        return;
    m_uartEnable = kEnableAlways;
    pFpga->Write(FPGA_REG_UART_ENABLE, m_uartEnable);
}

// Example: 9600 baud, bits 0x0207 (seven data, two stop) and parity 'E' give 3 | 0x10 | 0x40 =
// 0x53; 115200 with 0x0108 and 'N' gives 1 | 0x20 = 0x21.
unsigned short CFpgaUart::LineFormat(int baud, int bits, char parity, bool* pKnownBaud)
{
    unsigned short format = 0;
    switch (baud) {
    case 115200: format = 1; break;
    case 38400: format = 2; break;
    case 9600: format = 3; break;
    case 57600: format = 4; break;
    default: break;
    }
    if (pKnownBaud != nullptr)
        *pKnownBaud = format != 0;
    // Any data size other than 7 counts as eight bits.
    if ((bits & 0xFF) != 7)
        format |= 1u << 5;
    if (((bits >> 8) & 0xFF) == 2)
        format |= 1u << 4;
    if (parity == 'O')
        format |= 0xC0;
    else if (parity == 'E')
        format |= 0x40;
    return format;
}

void CFpgaUart::Init(CFpgaIO* pFpga, eFpgaUarts uart, int baud, int bits, char parity, bool rs422)
{
    m_pFpga = pFpga;
    m_uart = uart;
    FATAL_ASSERT(m_uart < FPGA_UART_MAX);
    FATAL_ASSERT(m_pFpga != __null);
    // Allocated on the first Init only, so a repeated Init keeps the handle GetEventHandle() has
    // already given out.
    if (!m_bInitd) {
        RxEvent = CPlatformServices::SemaphoreAllocate(&RxEventStore, 0);
        m_bInitd = true;
    }
    const sUartSettings& s = Uarts[m_uart];
    uartBase = s.base_address;

    unsigned short value = 0;
    // A failed read leaves the length 0, which makes Send drop its data at once.
    m_pFpga->Read(uartBase + UART_REG_FIFO_LEN, &value);
    m_nUartFifoLen = value;
    m_pFpga->Write(uartBase + UART_REG_CLEAR, 0);
    m_pFpga->Write(uartBase + UART_REG_RX_SUPPRESS, m_uart == FPGA_UART_VEBUS1 && s.disable_rx_on_tx ? 1 : 0);
    m_pFpga->Write(uartBase + UART_REG_RESET, 1);
    m_pFpga->Read(uartBase + UART_REG_CONTROL, &value);
    m_control = static_cast<unsigned short>(value | UART_CTL_ENABLE);
    m_pFpga->Write(uartBase + UART_REG_CONTROL, m_control);
    // Nothing known of the FIFO yet: the first send reads its fill level.
    m_fillBound = m_nUartFifoLen;

    if (m_uart == FPGA_UART_VEBUS1) {
        // Its line settings are fixed in the FPGA (38400 8N1).
        m_uartEnable |= kEnableVebus | kEnableAlways;
        m_pFpga->Write(FPGA_REG_UART_ENABLE, m_uartEnable);
    } else {
        // Cleared as well as set, since the shadow may still hold the bit from an earlier Init.
        // SERIAL1 with RS422 alone gives 0x20 | 0x02 = 0x22.
        if (rs422)
            m_uartEnable |= Rs422Bit(m_uart);
        else
            m_uartEnable &= static_cast<unsigned short>(~Rs422Bit(m_uart));
        m_uartEnable |= kEnableAlways;
        m_pFpga->Write(FPGA_REG_UART_ENABLE, m_uartEnable);
        bool known = true;
        unsigned short format = LineFormat(baud, bits, parity, &known);
        s_counters[m_uart].Baud = baud;
        s_counters[m_uart].Format = format;
        s_counters[m_uart].KnownBaud = known;
        s_counters[m_uart].Rs422 = rs422;
        if (!known)
            SC_TRACE(TRACE_CONFIGURATION, "WARNING: Serial %d: no rate code for %d baud, the FPGA's default applies\n",
                     static_cast<int>(m_uart), baud);
        m_pFpga->Write(uartBase + UART_REG_LINE_FORMAT, format);
    }

    m_pFpga->EnableInterrupt(s.rx_intNumber, RxEvent);
    m_pFpga->Write(FPGA_REG_SETUP_DONE, 0);
}

void CFpgaUart::Shutdown()
{
    FATAL_ASSERT(m_uart < FPGA_UART_MAX);
    FATAL_ASSERT(m_pFpga != __null);
    m_pFpga->DisableInterrupt(Uarts[m_uart].rx_intNumber);
}

// Returns false so that Send can count the loss and report failure in one statement.
bool CFpgaUart::Drop(int bytes)
{
    m_txDropped += static_cast<unsigned long>(bytes);
    if (m_uart < FPGA_UART_MAX) {
        s_counters[m_uart].TxDropped += static_cast<unsigned long>(bytes);
        ++s_counters[m_uart].TxSends;
    }
    return false;
}

const SUartCounters& CFpgaUart::Counters(eFpgaUarts uart)
{
    FATAL_ASSERT(uart < FPGA_UART_MAX);
    return s_counters[uart];
}

// With an empty 64-byte FIFO, 200 bytes go as 64, then 64 (half of 136, capped), then 36, 18, 9
// and so on, each chunk once there is room for it.
bool CFpgaUart::Send(unsigned char* data, int length)
{
    if (m_pFpga == nullptr || length < 0)
        return false;
    // Without a FIFO (no FPGA reads 0) the loop below would wait for ever.
    if (m_nUartFifoLen <= 0)
        return Drop(length);
    const unsigned short control = m_control;
    unsigned short fill = static_cast<unsigned short>(m_fillBound);
    // The fill level is read only when the FIFO may be too full for the data.
    if (length > m_nUartFifoLen - m_fillBound) {
        if (!m_pFpga->Read(uartBase + UART_REG_FIFO_LEVEL, &fill) || fill > m_nUartFifoLen)
            return Drop(length);
    }
    int sent = 0;
    int chunk = length < m_nUartFifoLen - fill ? length : m_nUartFifoLen - fill;
    for (;;) {
        bool ok = m_pFpga->Write(uartBase + UART_REG_CONTROL, control & static_cast<unsigned short>(~UART_CTL_RELEASE));
        ok = ok && m_pFpga->Write(uartBase + UART_REG_TX_FIFO, data + sent, chunk);
        ok = ok && m_pFpga->Write(uartBase + UART_REG_CONTROL, control | UART_CTL_RELEASE);
        if (!ok) {
            // How much of the chunk got in is unknown, so the FIFO counts as full and the next
            // send reads the real level.
            m_fillBound = m_nUartFifoLen;
            return Drop(length - sent);
        }
        sent += chunk;
        // Stays an upper bound because the FIFO can only drain until the next load.
        m_fillBound = fill + chunk;
        if (sent >= length)
            return true;
        chunk = (length - sent) / 2;
        // Half of one remaining byte is 0, which would never finish the data.
        if (chunk < 1)
            chunk = 1;
        // A chunk above the FIFO length could never find enough free room in the wait below.
        if (chunk > m_nUartFifoLen)
            chunk = m_nUartFifoLen;
        // A FIFO that does not drain at all for the bound gives up, so a
        // stuck UART cannot hold its port (and the sending thread) for ever.
        PlatformTime drained = CPlatformServices::GetTimeNow();
        unsigned short last = fill;
        for (;;) {
            CPlatformServices::ThreadSleepMs(1);
            if (!m_pFpga->Read(uartBase + UART_REG_FIFO_LEVEL, &fill) || fill > m_nUartFifoLen) {
                m_fillBound = m_nUartFifoLen;
                return Drop(length - sent);
            }
            if (m_nUartFifoLen - fill >= chunk)
                break;
            PlatformTime now = CPlatformServices::GetTimeNow();
            // Any fall of the level restarts the bound, so a slow UART is not taken for a stuck
            // one.
            if (fill < last)
                drained = now;
            last = fill;
            if (CPlatformServices::GetDifferenceMs(now, drained) >= s_drainBoundMs) {
                SC_TRACE(TRACE_CONFIGURATION, "WARNING: Serial %d: transmit FIFO stuck, %d bytes dropped\n",
                         static_cast<int>(m_uart), length - sent);
                return Drop(length - sent);
            }
        }
    }
}

// In the opposite order, a byte arriving after an empty status read would have its interrupt
// acknowledged unseen.
bool CFpgaUart::HasData()
{
    if (m_pFpga == nullptr)
        return false;
    AckReceive();
    return DataWaiting();
}

bool CFpgaUart::DataWaiting()
{
    unsigned short status = 0;
    if (m_pFpga != nullptr)
        m_pFpga->Read(uartBase + UART_REG_RX_STATUS, &status);
    return status != 0;
}

void CFpgaUart::AckReceive()
{
    if (m_pFpga != nullptr)
        m_pFpga->AckInterrupt(Uarts[m_uart].rx_intNumber);
}

// Uses m_pFpga untested; a true HasData() or DataWaiting() implies that Init has set it.
unsigned char CFpgaUart::ReadData()
{
    unsigned short value = 0;
    m_pFpga->Read(uartBase + UART_REG_RX_DATA, &value);
    if (m_uart < FPGA_UART_MAX)
        ++s_counters[m_uart].RxBytes;
    return static_cast<unsigned char>(value & 0xFF);
}

// A 0 may also be a received byte; call HasData() and ReadData() to tell the two apart.
unsigned char CFpgaUart::Receive()
{
    return HasData() ? ReadData() : 0;
}
