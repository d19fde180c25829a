/*
 * Turns Glow messages into escaped, CRC-checked frames and back. Writing cuts a message into
 * packets, and S101WriteFrame wraps each one. Reading is a state machine driven byte by byte: Feed
 * strips the escapes into the frame buffer, EndFrame checks length and CRC, and Packet joins
 * payloads in the message buffer until a last packet sends the whole to the sink. A false from
 * Packet travels back through EndFrame to Feed and sticks until Reset, while a damaged frame is
 * only counted.
 */
#include "ember/s101.h"

#include <string.h>

namespace ember {

namespace {

struct SCrcTable {
    uint16_t Entry[256];
};

// Runs each byte value through eight shifts of the reflected polynomial once, at compile time, so
// S101Crc needs one lookup per byte.
constexpr SCrcTable MakeCrcTable()
{
    SCrcTable t{};
    for (unsigned i = 0; i < 256; ++i) {
        uint16_t c = static_cast<uint16_t>(i);
        for (int k = 0; k < 8; ++k)
            c = (c & 1) != 0 ? static_cast<uint16_t>((c >> 1) ^ 0x8408) : static_cast<uint16_t>(c >> 1);
        t.Entry[i] = c;
    }
    return t;
}

constexpr SCrcTable kCrc = MakeCrcTable();
static_assert(kCrc.Entry[1] == 0x1189 && kCrc.Entry[255] == 0x0F78, "the CRC table of the framing");

// Appends b escaped; false when out is full.
bool PutEscaped(uint8_t b, uint8_t* out, size_t cap, size_t* pAt)
{
    // 0xFE becomes 0xFD 0xDE: the XOR brings the values from 0xF8 up into 0xD8..0xDF, so a BOF or
    // EOF byte in a frame can only be its edge. Room for both bytes is checked first, so no lone
    // CE is written.
    if (b >= kS101Invalid) {
        if (*pAt + 2 > cap)
            return false;
        out[(*pAt)++] = kS101Ce;
        out[(*pAt)++] = static_cast<uint8_t>(b ^ kS101Xor);
        return true;
    }
    if (*pAt + 1 > cap)
        return false;
    out[(*pAt)++] = b;
    return true;
}

}  // namespace

uint16_t S101Crc(uint16_t crc, const uint8_t* data, size_t len)
{
    for (size_t i = 0; i < len; ++i)
        crc = static_cast<uint16_t>((crc >> 8) ^ kCrc.Entry[static_cast<uint8_t>(crc ^ data[i])]);
    return crc;
}

size_t S101WriteFrame(const uint8_t* packet, size_t len, uint8_t* out, size_t cap)
{
    if (cap < 1)
        return 0;
    size_t at = 0;
    out[at++] = kS101Bof;
    for (size_t i = 0; i < len; ++i)
        if (!PutEscaped(packet[i], out, cap, &at))
            return 0;
    // The CRC goes out complemented and low byte first; a reader that runs its CRC over packet and
    // CRC together then ends at kS101CrcResidue, whatever the packet held.
    const uint16_t crc = static_cast<uint16_t>(~S101Crc(0xFFFF, packet, len));
    if (!PutEscaped(static_cast<uint8_t>(crc & 0xFF), out, cap, &at) ||
        !PutEscaped(static_cast<uint8_t>(crc >> 8), out, cap, &at) || at + 1 > cap)
        return 0;
    out[at++] = kS101Eof;
    return at;
}

size_t S101WriteKeepAlive(uint8_t command, uint8_t* out, size_t cap)
{
    const uint8_t packet[] = {kS101Slot, kS101MessageEmber, command, kS101Version};
    return S101WriteFrame(packet, sizeof packet, out, cap);
}

size_t S101WriteMessage(const uint8_t* glow, size_t len, uint8_t* out, size_t cap)
{
    uint8_t packet[kS101EmberHeader + kS101PacketPayload];
    size_t at = 0;
    size_t done = 0;
    // A do loop, so that an empty message still goes out as one packet, marked both first and
    // last. 2500 bytes become payloads of 1024, 1024 and 452 with flags 0x80, 0x00 and 0x40.
    do {
        const size_t part = len - done < kS101PacketPayload ? len - done : kS101PacketPayload;
        const bool first = done == 0;
        const bool last = done + part == len;
        uint8_t flags = kS101FlagMiddle;
        if (first)
            flags |= kS101FlagFirst;
        if (last)
            flags |= kS101FlagLast;
        const uint8_t header[kS101EmberHeader] = {kS101Slot,  kS101MessageEmber, kS101CommandEmber,
                                                  kS101Version, flags,           kS101DtdGlow,
                                                  2,          kGlowVersionMinor, kGlowVersionMajor};
        memcpy(packet, header, sizeof header);
        if (part > 0)
            memcpy(packet + kS101EmberHeader, glow + done, part);
        const size_t n = S101WriteFrame(packet, kS101EmberHeader + part, out + at, cap - at);
        if (n == 0)
            return 0;
        at += n;
        done += part;
    } while (done < len);
    return at;
}

CS101Reader::CS101Reader(uint8_t* frame, size_t frameCap, uint8_t* message, size_t messageCap)
    : m_frame(frame), m_frameCap(frameCap), m_message(message), m_messageCap(messageCap)
{
}

void CS101Reader::Reset()
{
    m_frameLen = 0;
    m_messageLen = 0;
    m_inFrame = false;
    m_escape = false;
    m_badByte = false;
    m_assembling = false;
    m_failed = false;
    m_counts = SS101Counts();
}

bool CS101Reader::Feed(const uint8_t* data, size_t len, IS101Sink* pSink)
{
    if (m_failed)
        return false;
    for (size_t i = 0; i < len; ++i) {
        uint8_t b = data[i];
        // Tested before the escape state: a raw BOF is never data, so the reader finds its place
        // again at the next frame even after a cut one.
        if (b == kS101Bof) {
            if (m_inFrame)
                ++m_counts.CutFrames;
            m_inFrame = true;
            m_escape = false;
            m_badByte = false;
            m_frameLen = 0;
            continue;
        }
        if (!m_inFrame)
            continue;  // between frames (a variant we do not speak, noise): wait for a BOF
        if (b == kS101Eof) {
            m_inFrame = false;
            if (m_escape)
                m_badByte = true;
            if (!EndFrame(pSink)) {
                m_failed = true;
                return false;
            }
            continue;
        }
        if (m_escape) {
            m_escape = false;
            b = static_cast<uint8_t>(b ^ kS101Xor);
        } else if (b == kS101Ce) {
            m_escape = true;
            continue;
        } else if (b >= kS101Invalid) {
            m_badByte = true;
            continue;
        }
        // The count includes the two CRC bytes, so frameCap must be the largest packet plus 2.
        if (m_frameLen == m_frameCap) {
            m_failed = true;
            return false;
        }
        m_frame[m_frameLen++] = b;
    }
    return true;
}

bool CS101Reader::EndFrame(IS101Sink* pSink)
{
    // Four header bytes and two CRC bytes: Packet reads p[1] to p[3] without a check of its own.
    if (m_badByte || m_frameLen < 2 + 4) {
        ++m_counts.BadFrames;
        return true;
    }
    if (S101Crc(0xFFFF, m_frame, m_frameLen) != kS101CrcResidue) {
        ++m_counts.BadCrc;
        return true;
    }
    return Packet(m_frame, m_frameLen - 2, pSink);
}

bool CS101Reader::Packet(const uint8_t* p, size_t n, IS101Sink* pSink)
{
    if (p[1] != kS101MessageEmber || p[3] != kS101Version) {
        ++m_counts.BadFrames;
        return true;
    }
    if (p[2] == kS101CommandKeepAliveRequest) {
        ++m_counts.Frames;
        ++m_counts.KeepAlives;
        pSink->OnS101KeepAliveRequest();
        return true;
    }
    if (p[2] != kS101CommandEmber) {
        ++m_counts.Frames;  // a keep-alive response, or a command we do not know
        if (p[2] == kS101CommandKeepAliveResponse)
            ++m_counts.KeepAliveResponses;
        return true;
    }
    // flags, DTD, the count of application bytes and those bytes
    if (n < 7 || n < 7u + p[6] || p[5] != kS101DtdGlow) {
        ++m_counts.BadFrames;
        return true;
    }
    ++m_counts.Frames;
    const uint8_t flags = p[4];
    const uint8_t* payload = p + 7 + p[6];
    // Cannot wrap, as n was found to be at least 7 + p[6]. With 2 application bytes, a packet of
    // 109 bytes holds 100 of payload, from p + 9.
    const size_t payloadLen = n - 7 - p[6];
    // An empty packet leaves a message in assembly as it was.
    if ((flags & kS101FlagEmpty) != 0)
        return true;
    if ((flags & kS101FlagFirst) != 0) {
        m_assembling = true;  // a first packet starts over whatever was unfinished
        m_messageLen = 0;
    } else if (!m_assembling) {
        ++m_counts.Orphans;
        return true;
    }
    if (payloadLen > m_messageCap - m_messageLen)
        return false;
    memcpy(m_message + m_messageLen, payload, payloadLen);
    m_messageLen += payloadLen;
    if ((flags & kS101FlagLast) == 0)
        return true;
    m_assembling = false;
    ++m_counts.Messages;
    // The sink gets the reader's own buffer, which the next message overwrites, so it must use or
    // copy the bytes before it returns.
    pSink->OnS101Message(m_message, m_messageLen);
    m_messageLen = 0;
    return true;
}

}  // namespace ember
