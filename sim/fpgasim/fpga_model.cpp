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
      m_read(false), m_autoInc(false), m_loadBytes(0)
{
    memset(m_regs, 0, sizeof m_regs);
    memset(m_uart, 0, sizeof m_uart);
    const uint16_t bases[kUarts] = {0x1200, 0x1210, 0x1220};
    for (unsigned i = 0; i < kUarts; ++i) {
        m_uart[i].base = bases[i];
        m_uart[i].rxInt = 2 * i;
        m_uart[i].txInt = 2 * i + 1;
        m_uart[i].busEcho = i == 0;
    }
}

uint16_t CFpgaModel::Clock(uint16_t word, unsigned bits, unsigned cs)
{
    if (cs != 2) {
        m_inFrame = false;
        if (bits == 8)
            ++m_loadBytes;              // configuration image: taken and ignored
        return 0;
    }
    if (!m_inFrame) {
        m_inFrame = true;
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
        m_intStatus &= static_cast<uint16_t>(~value);   // a 1 acknowledges
        return;
    }
    if (reg == kIntEnableReg) {
        uint16_t before = PendingEnabled();
        m_intEnable = value;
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
        if (u->fifoFill < kFifoLen)
            u->fifo[u->fifoFill++] = static_cast<uint8_t>(value);
        if (m_regs[u->base + kControl] & kCtlRelease)
            Release(*u);
        return;
    case kControl:
        m_regs[reg] = value;
        if (value & kCtlRelease)
            Release(*u);
        return;
    case kLineFormat:
        m_regs[reg] = value;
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
    if (!(m_intStatus & bit) && (m_intEnable & bit))
        ++m_irqEvents;
    m_intStatus |= bit;
}

bool CFpgaModel::RxPush(SUart& u, uint8_t byte)
{
    if (!(m_regs[u.base + kControl] & kCtlEnable) || u.rxCount == kRxQueue) {
        ++u.rxLost;
        return false;
    }
    u.rx[(u.rxHead + u.rxCount) % kRxQueue] = byte;
    ++u.rxCount;
    Raise(u.rxInt);
    return true;
}

// Sends the FIFO's bytes on the line (at once: the model has no baud timing).
void CFpgaModel::Release(SUart& u)
{
    if (u.fifoFill == 0 || !(m_regs[u.base + kControl] & kCtlEnable))
        return;
    for (unsigned i = 0; i < u.fifoFill; ++i) {
        if (u.txCount < sizeof u.tx)
            u.tx[u.txCount++] = u.fifo[i];
        if (u.busEcho && m_regs[u.base + kRxSuppress] == 0)
            RxPush(u, u.fifo[i]);
    }
    u.fifoFill = 0;
    Raise(u.txInt);
}

size_t CFpgaModel::LineReceive(unsigned uart, const uint8_t* pData, size_t length)
{
    if (uart >= kUarts)
        return 0;
    size_t taken = 0;
    for (size_t i = 0; i < length; ++i)
        taken += RxPush(m_uart[uart], pData[i]) ? 1 : 0;
    return taken;
}

size_t CFpgaModel::LineTakeTx(unsigned uart, uint8_t* pOut, size_t max)
{
    if (uart >= kUarts)
        return 0;
    SUart& u = m_uart[uart];
    size_t n = u.txCount < max ? u.txCount : max;
    memcpy(pOut, u.tx, n);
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
