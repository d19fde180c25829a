/*
 * Builds outgoing frames, spaces them on the bus and cuts the incoming byte stream back into frame
 * bodies. The static builders touch nothing but the caller's buffer; SendMessage puts the result
 * on the port once the previous reply window has run out. On the way in, RecvMessageTimeout asks
 * BytesWanted what the current frame still lacks, reads at most that much and feeds it to
 * DecodeInput, whose progress lives in the members and so survives a timeout in mid-frame. A
 * completed body stays available through GetMessageIn until the next start byte or ResetReceive.
 */
#include "common/vebus/vebus_uart.h"

#include <string.h>

namespace {

// Shared by all framers in the process and indexed by the port's interface id. No framer's lock
// covers it, so the fields have to be atomic.
SVebusLinkCounters s_linkCounters[CVebusUart::kVebusPorts];
// Stays at zero; it gives LinkCounters something to refer to for an id out of range.
const SVebusLinkCounters s_noLink;

// The cast keeps the low byte: 0xFF + 0x02 = 0x101 gives 0x01.
BYTE Sum(const BYTE* p, int n)
{
    unsigned s = 0;
    for (int i = 0; i < n; ++i)
        s += p[i];
    return static_cast<BYTE>(s);
}

// Bits 8 and 9 of a 10-bit number: 0x2A5 gives 2.
BYTE High2(int value)
{
    return static_cast<BYTE>((value >> 8) & 3);
}

}  // namespace

CVebusUart::CVebusUart()
    : m_LastTxTime(0), m_TxWaitTimeMs(0), m_bVebusSlave(false), m_state(VEBUS_WAIT_ON_STX), m_databuffer{},
      m_index(0), m_length(0), m_checksum(0), m_valid(false), m_port(nullptr), m_checksumErrors(0),
      m_droppedFrames(0)
{
}

// The fault counters are left alone, so they run on across a new Init.
void CVebusUart::Init(IStreamPortIO* port, bool vebusSlave)
{
    m_LastTxTime = 0;
    m_TxWaitTimeMs = 0;
    m_port = port;
    m_bVebusSlave = vebusSlave;
    ResetReceive();
}

int CVebusUart::FillMessage_STX1(BYTE* buf, int max_len, BYTE type, BYTE addr)
{
    if (buf == nullptr || max_len < VEBUS_STX1_LEN)
        return 0;
    buf[0] = VEBUS_STX1;
    buf[1] = type;
    buf[2] = addr;
    buf[3] = Sum(buf + 1, 2);
    return VEBUS_STX1_LEN;
}

int CVebusUart::FillMessage_STX2(BYTE* buf, int max_len, BYTE type, BYTE addr, BYTE function, int level, int dest,
                                 int srce)
{
    if (buf == nullptr || max_len < VEBUS_STX2_LEN)
        return 0;
    BYTE fn = function;
    BYTE lvl = static_cast<BYTE>(level);
    BYTE d = static_cast<BYTE>(dest);
    BYTE s = static_cast<BYTE>(srce);
    // Function 0 carries dest's top bits in bits 4-5 and srce's in bits 6-7: dest 0x123 and srce
    // 0x245 give fn 0x90, with 0x23 and 0x45 in their own bytes. A function not handled in this
    // chain goes out unchanged.
    if (function == 0) {
        fn = static_cast<BYTE>((High2(dest) << 4) | (High2(srce) << 6));
    } else if (function == 5) {
        // Only dest has its top bits sent here: dest 0x123 gives 0x15.
        fn = static_cast<BYTE>(5 + (High2(dest) << 4));
        s = 0;
    } else if (function == 3 || function == 0x83) {
        // The mask leaves 0x03 and 0x83 as they are, so dest 0x123 gives 0x13 or 0x93.
        fn = static_cast<BYTE>((function & 0x8F) + (High2(dest) << 4));
        lvl = 0;
        s = 0;
    }
    buf[0] = VEBUS_STX2;
    buf[1] = type;
    buf[2] = addr;
    buf[3] = fn;
    buf[4] = lvl;
    buf[5] = d;
    buf[6] = s;
    buf[7] = Sum(buf + 1, 6);
    return VEBUS_STX2_LEN;
}

int CVebusUart::FillMessage_STX4(BYTE* buf, int max_len, BYTE type, BYTE addr, const BYTE* data, BYTE dataLength)
{
    const int total = dataLength + 5;
    // Above 252 data bytes the length byte would wrap.
    if (buf == nullptr || dataLength > VEBUS_STX4_MAX_DATA || max_len < total || (data == nullptr && dataLength > 0))
        return 0;
    buf[0] = VEBUS_STX4;
    // Counts type, address, data and checksum: 4 data bytes give 7, in a frame of 9.
    buf[1] = static_cast<BYTE>(dataLength + 3);
    buf[2] = type;
    buf[3] = addr;
    if (dataLength > 0)
        memmove(buf + 4, data, dataLength);
    buf[4 + dataLength] = Sum(buf + 1, dataLength + 3);
    return total;
}

int CVebusUart::FillMessage_STX5(BYTE* buf, int max_len, BYTE type, BYTE addr, const BYTE* data, BYTE dataLength)
{
    if (buf == nullptr || dataLength > VEBUS_STX5_DATA || max_len < VEBUS_STX5_LEN ||
        (data == nullptr && dataLength > 0))
        return 0;
    // The payload is moved before the header is written, so data may overlap any part of buf.
    if (dataLength > 0)
        memmove(buf + 3, data, dataLength);
    // The frame has a fixed length and its checksum covers all 252 data bytes, so what data does
    // not fill must be set.
    memset(buf + 3 + dataLength, 0, static_cast<size_t>(VEBUS_STX5_DATA - dataLength));
    return FrameMessage_STX5(buf, type, addr);
}

int CVebusUart::FrameMessage_STX5(BYTE* buf, BYTE type, BYTE addr)
{
    if (buf == nullptr)
        return 0;
    buf[0] = VEBUS_STX5;
    buf[1] = type;
    buf[2] = addr;
    buf[VEBUS_STX5_LEN - 1] = Sum(buf + 1, VEBUS_STX5_LEN - 2);
    return VEBUS_STX5_LEN;
}

bool CVebusUart::SendWillBlock()
{
    return ReplyWindowLeftMs() > 0;
}

// A window of 30 ms opened 10 ms ago gives 20. m_TxWaitTimeMs is 0 when no window is open.
int CVebusUart::ReplyWindowLeftMs()
{
    if (m_TxWaitTimeMs == 0)
        return 0;
    const PlatformTime left = CPlatformServices::GetRemainingTime(
        CPlatformServices::GetTimeNow(), m_LastTxTime + static_cast<PlatformTime>(m_TxWaitTimeMs));
    return left >= 1 && left <= 999 ? static_cast<int>(left) : 0;
}

void CVebusUart::Wake()
{
    if (m_port != nullptr)
        m_port->Wake();
}

bool CVebusUart::SendMessage(BYTE* msg, int length, int maxResponseTime)
{
    if (m_TxWaitTimeMs != 0) {
        const PlatformTime end = m_LastTxTime + static_cast<PlatformTime>(m_TxWaitTimeMs);
        const PlatformTime left = CPlatformServices::GetRemainingTime(CPlatformServices::GetTimeNow(), end);
        // A longer remainder is not waited for.
        if (left >= 1 && left <= 999)
            CPlatformServices::SleepUntil(end);
    }
    // The window opens before the port is tried, so a failed send also holds back the next one.
    m_TxWaitTimeMs = m_bVebusSlave ? 0 : maxResponseTime;
    m_LastTxTime = CPlatformServices::GetTimeNow();
    if (m_port == nullptr)
        return false;
    return m_port->Send(msg, length);
}

// Inside a body this is the rest of it plus the checksum: 7 right after an STX2 start byte. The
// largest answer is 255, which fits the receive buffer of RecvMessageTimeout.
int CVebusUart::BytesWanted() const
{
    if (m_state == VEBUS_WAIT_ON_MESS)
        return m_length - m_index + 1;
    return 1;       // a start byte, a length byte or the checksum
}

bool CVebusUart::RecvMessageTimeout(int timeoutMs, const std::atomic<bool>* stop)
{
    const PlatformTime deadline =
        CPlatformServices::GetTimeNow() + static_cast<PlatformTime>(timeoutMs > 0 ? timeoutMs : 0);
    BYTE buf[VEBUS_RX_BUFFER];
    for (;;) {
        PlatformTime left = CPlatformServices::GetRemainingTime(CPlatformServices::GetTimeNow(), deadline);
        if (left == 0 || m_port == nullptr || (stop != nullptr && stop->load()))
            return false;
        // DecodeInput ignores what follows a completed frame, so bytes read beyond it would be
        // lost; they have to stay in the port.
        const int want = BytesWanted();
        // For 7 missing bytes the sleep is 7 * 261 = 1827 us, cut to the time left. A start byte
        // can come at any moment, so that wait is left to the receive itself.
        if (m_state != VEBUS_WAIT_ON_STX) {
            const uint64_t us = static_cast<uint64_t>(want) * kByteUs;
            const uint64_t bound = static_cast<uint64_t>(left) * 1000u;
            CPlatformServices::ThreadSleepUs(static_cast<unsigned>(us < bound ? us : bound));
        }
        int got = m_port->ReceiveTimeout(buf, want, static_cast<int>(left));
        if (got > 0 && DecodeInput(buf, got)) {
            m_TxWaitTimeMs = 0;
            return true;
        }
    }
}

void CVebusUart::CountOutside()
{
    if (m_port == nullptr || m_port->GetInterfaceType() != PORT_TYPE_VEBUS)
        return;
    const int id = m_port->GetInterfaceId();
    if (id >= 0 && id < kVebusPorts)
        ++s_linkCounters[id].OutsideFrames;
}

void CVebusUart::CountDrop(bool checksum)
{
    ++m_droppedFrames;
    if (checksum)
        ++m_checksumErrors;
    if (m_port == nullptr || m_port->GetInterfaceType() != PORT_TYPE_VEBUS)
        return;
    const int id = m_port->GetInterfaceId();
    if (id < 0 || id >= kVebusPorts)
        return;
    ++s_linkCounters[id].DroppedFrames;
    if (checksum)
        ++s_linkCounters[id].ChecksumErrors;
}

bool CVebusUart::DecodeInput(const BYTE* data_in, int length)
{
    for (int i = 0; i < length; ++i) {
        const BYTE b = data_in[i];
        switch (m_state) {
        case VEBUS_WAIT_ON_STX:
            // The start bytes are 0xFA to 0xFE; 0xFF lies above them and starts nothing.
            if (b < VEBUS_STX1 || b == 0xFF) {
                CountOutside();
                break;
            }
            m_checksum = 0;
            m_index = 0;
            // The body is about to be overwritten: the last frame is gone.
            m_valid = false;
            if (b == VEBUS_STX4) {
                m_state = VEBUS_WAIT_ON_LEN;
                break;
            }
            m_length = b == VEBUS_STX1 ? 2 : b == VEBUS_STX2 ? 6 : b == VEBUS_STX3 ? 12 : 254;
            m_state = VEBUS_WAIT_ON_MESS;
            break;
        case VEBUS_WAIT_ON_LEN:
            // A length below 3 leaves no room for type and address; a
            // length of 1 would also never end the body.
            if (b < 3) {
                CountDrop(false);
                m_state = VEBUS_WAIT_ON_STX;
                break;
            }
            // The length byte also counts the checksum, which is not part of the body: 7 gives a
            // body of 6, and 255 gives 254, still inside m_databuffer.
            m_length = b - 1;
            m_checksum = static_cast<BYTE>(m_checksum + b);
            m_state = VEBUS_WAIT_ON_MESS;
            break;
        case VEBUS_WAIT_ON_MESS:
            m_databuffer[m_index++] = b;
            m_checksum = static_cast<BYTE>(m_checksum + b);
            if (m_index >= m_length)
                m_state = VEBUS_WAIT_ON_CSUM;
            break;
        case VEBUS_WAIT_ON_CSUM:
            // Set before the comparison, so that after a bad checksum too the search for a start
            // byte begins again.
            m_state = VEBUS_WAIT_ON_STX;
            if (b == m_checksum) {
                m_valid = true;
                return true;
            }
            CountDrop(true);
            CPlatformIndicator::SetLED(LED_VEBUS_ERROR, 1000);
            break;
        case VEBUS_RX_ERROR:
        default:
            m_state = VEBUS_WAIT_ON_STX;
            break;
        }
    }
    return false;
}

// The pointer leads into m_databuffer, which the next frame overwrites. Without a frame, length is
// left untouched.
BYTE* CVebusUart::GetMessageIn(int& length)
{
    if (!m_valid)
        return nullptr;
    length = m_length;
    return m_databuffer;
}

// Abandons a frame in progress but leaves m_databuffer as it is; CVebusUartLink::Taken relies on
// that.
void CVebusUart::ResetReceive()
{
    m_state = VEBUS_WAIT_ON_STX;
    m_valid = false;
}

const SVebusLinkCounters& CVebusUart::LinkCounters(int vebusId)
{
    if (vebusId < 0 || vebusId >= kVebusPorts)
        return s_noLink;
    return s_linkCounters[vebusId];
}
