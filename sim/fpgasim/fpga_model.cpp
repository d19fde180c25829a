/*
 * Simulates a register file reached over SPI words, with three UARTs behind part of it. Clock
 * decodes frames into ReadReg and WriteReg; writes to a UART fill its FIFO and release it towards
 * the tx buffer, which LineTakeTx empties. Bytes from LineReceive go the other way, through RxPush
 * into the receive ring that register reads drain. With pacing on, both directions wait for
 * Advance, which handles due bytes in time order; with it off they move immediately. Raise records
 * interrupts and counts the events that TakeIrqEvents hands out.
 */
#include "sim/fpgasim/fpga_model.h"

#include <string.h>

namespace {

// UART register offsets from its base.
const unsigned kTxFifo = 0;
const unsigned kControl = 1;
const unsigned kRxData = 3;
const unsigned kRxStatus = 5;
const unsigned kRxSuppress = 6;
const unsigned kFifoLength = 7;
const unsigned kFifoLevel = 8;
const unsigned kLineFormat = 13;
const unsigned kUartSpan = 16;
const uint16_t kCtlEnable = 1u << 0;
const uint16_t kCtlRelease = 1u << 1;

}  // namespace

CFpgaModel::CFpgaModel()
    : m_intStatus(0), m_intEnable(0), m_irqEvents(0), m_inFrame(false), m_reg(0),
      m_read(false), m_autoInc(false), m_loadBytes(0), m_pacing(false), m_nowNs(0)
{
    memset(m_regs, 0, sizeof m_regs);
    memset(m_uart, 0, sizeof m_uart);
    const uint16_t bases[kUarts] = {0x1200, 0x1210, 0x1220};
    for (unsigned i = 0; i < kUarts; ++i) {
        m_uart[i].base = bases[i];
        // Each UART owns two neighbouring status bits, receive then transmit: UART 1 has bits 2
        // and 3.
        m_uart[i].rxInt = 2 * i;
        m_uart[i].txInt = 2 * i + 1;
        m_uart[i].busEcho = i == 0;
    }
}

uint16_t CFpgaModel::Clock(uint16_t word, unsigned bits, unsigned cs)
{
    // Any word under another chip select also ends the open frame, so the next word with cs 2 is
    // taken as an address.
    if (cs != 2) {
        m_inFrame = false;
        if (bits == 8)
            ++m_loadBytes;              // configuration image: taken and ignored
        return 0;
    }
    if (!m_inFrame) {
        m_inFrame = true;
        // The address word holds the register in bits 0 to 12, auto-increment in bit 13 and read
        // in bit 14. For example 0x7200 reads from 0x1200 upwards, one register per following
        // word.
        m_reg = word & 0x1FFF;
        m_autoInc = (word & (1u << 13)) != 0;
        m_read = (word & (1u << 14)) != 0;
        return 0;
    }
    uint16_t out = 0;
    if (m_read)
        out = ReadReg(m_reg);
    else
        WriteReg(m_reg, word);
    // Without auto-increment the address stays put, so one frame can write many bytes to a
    // transmit FIFO or read many from a receive buffer. With it, 0x1FFF wraps to 0.
    if (m_autoInc)
        m_reg = (m_reg + 1) & 0x1FFF;
    return out;
}

CFpgaModel::SUart* CFpgaModel::UartOf(uint16_t reg, unsigned* pOffset)
{
    for (SUart& u : m_uart) {
        if (reg >= u.base && reg < u.base + kUartSpan) {
            *pOffset = reg - u.base;
            return &u;
        }
    }
    return nullptr;
}

// Status, enable, receive data and the counts come from live state; other offsets fall through to
// the stored register. An empty receive buffer reads as 0, so only the receive status tells that
// from a received zero byte.
uint16_t CFpgaModel::Peek(uint16_t reg) const
{
    reg &= 0x1FFF;
    if (reg == kIntStatusReg)
        return m_intStatus;
    if (reg == kIntEnableReg)
        return m_intEnable;
    for (const SUart& u : m_uart) {
        if (reg < u.base || reg >= u.base + kUartSpan)
            continue;
        switch (reg - u.base) {
        case kRxData: return u.rxCount ? u.rx[u.rxHead] : 0;
        case kRxStatus: return static_cast<uint16_t>(u.rxCount);
        case kFifoLength: return kFifoLen;
        case kFifoLevel: return static_cast<uint16_t>(u.fifoFill);
        default: break;
        }
    }
    return m_regs[reg];
}

uint16_t CFpgaModel::ReadReg(uint16_t reg)
{
    // The value is fetched before the pop below, which moves the head on to the next byte. Receive
    // data is the one register whose reading changes state.
    uint16_t value = Peek(reg);
    unsigned off = 0;
    SUart* u = UartOf(reg, &off);
    if (u != nullptr && off == kRxData && u->rxCount > 0) {
        u->rxHead = (u->rxHead + 1) % kRxQueue;
        --u->rxCount;
    }
    return value;
}

void CFpgaModel::WriteReg(uint16_t reg, uint16_t value)
{
    if (reg == kIntStatusReg) {
        // With status 0x0005, writing 0x0001 leaves 0x0004; bits written as 0 stay pending.
        m_intStatus &= static_cast<uint16_t>(~value);   // a 1 acknowledges
        return;
    }
    if (reg == kIntEnableReg) {
        uint16_t before = PendingEnabled();
        m_intEnable = value;
        // Enabling an interrupt that is already pending counts as an event, and several uncovered
        // by one write count as a single event.
        if (PendingEnabled() & ~before)
            ++m_irqEvents;
        return;
    }
    unsigned off = 0;
    SUart* u = UartOf(reg, &off);
    if (u == nullptr) {
        m_regs[reg] = value;
        return;
    }
    switch (off) {
    case kTxFifo:
        // A byte written to a full FIFO is dropped.
        if (u->fifoFill < kFifoLen)
            u->fifo[u->fifoFill++] = static_cast<uint8_t>(value);
        // While the release bit stays set, each byte written is offered to the line straight away.
        if (m_regs[u->base + kControl] & kCtlRelease)
            Release(*u);
        return;
    case kControl:
        // Stored before Release, which reads the enable bit back from this register.
        m_regs[reg] = value;
        if (value & kCtlRelease)
            Release(*u);
        return;
    case kLineFormat:
        m_regs[reg] = value;
        // Set even when the value is unchanged; TakeLineFormat then reports the latest value once,
        // however many writes came before.
        u->formatChanged = true;
        return;
    case kRxData:
    case kRxStatus:
    case kFifoLength:
    case kFifoLevel:
        return;                         // read-only
    default:
        m_regs[reg] = value;
        return;
    }
}

void CFpgaModel::Raise(unsigned irq)
{
    uint16_t bit = static_cast<uint16_t>(1u << irq);
    // Counts only a change from clear to pending. A disabled interrupt still sets its status bit,
    // so enabling it later produces the event in WriteReg.
    if (!(m_intStatus & bit) && (m_intEnable & bit))
        ++m_irqEvents;
    m_intStatus |= bit;
}

uint8_t CFpgaModel::DataMask(const SUart& u) const
{
    if (u.busEcho)
        return 0xFF;            // the Vebus is 8N1
    // Bit 5 of the line format selects eight data bits; without it the top bit is cut, so 0xC1
    // travels as 0x41.
    return (m_regs[u.base + kLineFormat] & 0x20) ? 0xFF : 0x7F;
}

uint64_t CFpgaModel::ByteNs(unsigned uart) const
{
    if (!m_pacing || uart >= kUarts)
        return 0;
    const SUart& u = m_uart[uart];
    if (u.busEcho)
        return kVebusByteNs;
    const uint16_t format = m_regs[u.base + kLineFormat];
    unsigned baud = 0;
    switch (format & 7) {
    case 1: baud = 115200; break;
    case 2: baud = 38400; break;
    case 3: baud = 9600; break;
    case 4: baud = 57600; break;
    default: return 0;
    }
    // Start bit, data, parity and stop bits. Format 0x53 is 9600 baud with 7 data bits, parity and
    // 2 stop bits: 11 bits, or 1145833 ns after rounding down.
    const unsigned bits = 1 + ((format & 0x20) ? 8 : 7) + ((format & 0xC0) ? 1 : 0) + ((format & 0x10) ? 2 : 1);
    return bits * 1000000000ull / baud;
}

size_t CFpgaModel::LineRoom(unsigned uart) const
{
    if (uart >= kUarts)
        return 0;
    return kLineIn - m_uart[uart].lineCount;
}

bool CFpgaModel::RxPush(SUart& u, uint8_t byte)
{
    // A disabled UART or a full ring loses the new byte and keeps the older ones; no interrupt is
    // raised for it.
    if (!(m_regs[u.base + kControl] & kCtlEnable) || u.rxCount == kRxQueue) {
        ++u.rxLost;
        return false;
    }
    // The free slot lies rxCount places after the head, wrapping round: head 250 with 10 bytes
    // held gives slot 4.
    u.rx[(u.rxHead + u.rxCount) % kRxQueue] = static_cast<uint8_t>(byte & DataMask(u));
    ++u.rxCount;
    Raise(u.rxInt);
    return true;
}

// One byte onto the line (and, on the bus, back into its own receiver).
void CFpgaModel::SendByte(SUart& u, uint8_t byte)
{
    byte = static_cast<uint8_t>(byte & DataMask(u));
    // With 320 bytes not yet taken, further ones are left out of tx, but the echo below still
    // takes place.
    if (u.txCount < sizeof u.tx)
        u.tx[u.txCount++] = byte;
    // The echo passes through RxPush like a far-end byte, so it raises the receive interrupt and
    // can be lost on a full ring.
    if (u.busEcho && m_regs[u.base + kRxSuppress] == 0)
        RxPush(u, byte);
}

// Sends the FIFO's bytes: at once without pacing, else the first byte starts
// now and the rest follow one per byte time (Advance).
void CFpgaModel::Release(SUart& u)
{
    // Releasing an empty FIFO raises no transmit interrupt. While the UART is disabled the bytes
    // stay in the FIFO.
    if (u.fifoFill == 0 || !(m_regs[u.base + kControl] & kCtlEnable))
        return;
    const unsigned index = static_cast<unsigned>(&u - m_uart);
    if (ByteNs(index) == 0) {
        for (unsigned i = 0; i < u.fifoFill; ++i)
            SendByte(u, u.fifo[i]);
        u.fifoFill = 0;
        Raise(u.txInt);
        return;
    }
    // With a byte already on the line, FinishTx starts the next one; starting here again would
    // push back the end time of the current byte.
    if (!u.txActive)
        StartTx(u);
}

void CFpgaModel::StartTx(SUart& u)
{
    const unsigned index = static_cast<unsigned>(&u - m_uart);
    u.txActive = true;
    // The byte itself stays in fifo[0] until FinishTx, so the fill level still counts it and later
    // writes queue behind it.
    u.txDoneNs = m_nowNs + ByteNs(index);
}

// The byte on the line has left: the fill level falls; the next one starts
// while the FIFO is released.
void CFpgaModel::FinishTx(SUart& u)
{
    const unsigned index = static_cast<unsigned>(&u - m_uart);
    SendByte(u, u.fifo[0]);
    memmove(u.fifo, u.fifo + 1, u.fifoFill - 1);
    --u.fifoFill;
    u.txActive = false;
    const uint64_t byteNs = ByteNs(index);
    if (u.fifoFill > 0 && (m_regs[u.base + kControl] & kCtlRelease) && (m_regs[u.base + kControl] & kCtlEnable) &&
        byteNs != 0) {
        u.txActive = true;
        // Counted from the end of the previous byte, so bytes follow back to back however rarely
        // Advance is called.
        u.txDoneNs += byteNs;
    } else if (u.fifoFill == 0) {
        // Raised only once the FIFO has run empty; a transmission halted with bytes left over
        // raises nothing.
        Raise(u.txInt);
    }
}

// The first far-end byte on its way in has arrived.
void CFpgaModel::ArriveRx(SUart& u)
{
    const unsigned index = static_cast<unsigned>(&u - m_uart);
    const uint8_t byte = u.lineIn[u.lineHead];
    u.lineHead = (u.lineHead + 1) % kLineIn;
    --u.lineCount;
    // Suppression drops a far-end byte only while a byte is being sent. It is counted apart from
    // rxLost.
    if (u.busEcho && m_regs[u.base + kRxSuppress] != 0 && u.txActive)
        ++u.rxSuppressed;
    else
        RxPush(u, byte);
    const uint64_t byteNs = ByteNs(index);
    u.rxDoneNs += byteNs != 0 ? byteNs : 0;
}

void CFpgaModel::Advance(uint64_t nowNs)
{
    // Model time never runs backwards; an earlier time is treated as the current one.
    if (nowNs < m_nowNs)
        nowNs = m_nowNs;
    // Events in time order, so a bus byte arriving during a send sees it.
    for (;;) {
        SUart* first = nullptr;
        bool tx = false;
        uint64_t at = 0;
        for (SUart& u : m_uart) {
            // The strict comparison settles ties: the lower UART goes first, and within one UART
            // the send ends before the arrival is handled.
            if (u.txActive && u.txDoneNs <= nowNs && (first == nullptr || u.txDoneNs < at)) {
                first = &u;
                tx = true;
                at = u.txDoneNs;
            }
            if (u.lineCount > 0 && u.rxDoneNs <= nowNs && (first == nullptr || u.rxDoneNs < at)) {
                first = &u;
                tx = false;
                at = u.rxDoneNs;
            }
        }
        if (first == nullptr)
            break;
        // The clock stands at the event's own time while it is handled, not at the end of the
        // interval.
        m_nowNs = at;
        if (tx)
            FinishTx(*first);
        else
            ArriveRx(*first);
    }
    m_nowNs = nowNs;
    // A UART whose pacing ended (pacing off, or a rate without code) goes on at once.
    for (unsigned i = 0; i < kUarts; ++i) {
        SUart& u = m_uart[i];
        if (ByteNs(i) != 0)
            continue;
        while (u.lineCount > 0) {
            RxPush(u, u.lineIn[u.lineHead]);
            u.lineHead = (u.lineHead + 1) % kLineIn;
            --u.lineCount;
        }
        if (u.txActive) {
            // Cleared first so that no end time stays pending; Release then sends the whole FIFO
            // at once, provided the UART is enabled.
            u.txActive = false;
            Release(u);
        }
    }
}

uint64_t CFpgaModel::NextEventNs() const
{
    // 0 can stand for no event because each byte is due at least one byte time after the model's
    // start at 0.
    uint64_t next = 0;
    for (const SUart& u : m_uart) {
        if (u.txActive && (next == 0 || u.txDoneNs < next))
            next = u.txDoneNs;
        if (u.lineCount > 0 && (next == 0 || u.rxDoneNs < next))
            next = u.rxDoneNs;
    }
    return next;
}

size_t CFpgaModel::LineReceive(unsigned uart, const uint8_t* pData, size_t length)
{
    if (uart >= kUarts)
        return 0;
    SUart& u = m_uart[uart];
    size_t taken = 0;
    if (ByteNs(uart) == 0) {
        for (size_t i = 0; i < length; ++i)
            taken += RxPush(u, pData[i]) ? 1 : 0;
        return taken;
    }
    for (size_t i = 0; i < length && u.lineCount < kLineIn; ++i) {
        // Only the first byte on an idle line sets the arrival time; ArriveRx moves it on by one
        // byte time for each byte after that.
        if (u.lineCount == 0)
            u.rxDoneNs = m_nowNs + ByteNs(uart);
        u.lineIn[(u.lineHead + u.lineCount) % kLineIn] = pData[i];
        ++u.lineCount;
        ++taken;
    }
    // With 4090 bytes waiting and 10 offered, 6 are taken and 4 are counted as lost. The unpaced
    // path above leaves this counting to RxPush.
    u.rxLost += length - taken;
    return taken;
}

size_t CFpgaModel::LineTakeTx(unsigned uart, uint8_t* pOut, size_t max)
{
    if (uart >= kUarts)
        return 0;
    SUart& u = m_uart[uart];
    size_t n = u.txCount < max ? u.txCount : max;
    memcpy(pOut, u.tx, n);
    // Bytes beyond max move to the front, so the next call continues in sending order.
    memmove(u.tx, u.tx + n, u.txCount - n);
    u.txCount -= static_cast<unsigned>(n);
    return n;
}

bool CFpgaModel::TakeLineFormat(unsigned uart, uint16_t* pFormat)
{
    if (uart >= kUarts || !m_uart[uart].formatChanged)
        return false;
    m_uart[uart].formatChanged = false;
    *pFormat = m_regs[m_uart[uart].base + kLineFormat];
    return true;
}

unsigned CFpgaModel::TakeIrqEvents()
{
    unsigned n = m_irqEvents;
    m_irqEvents = 0;
    return n;
}
