// S101, the framing that carries Glow messages over a byte stream.
//
// A frame is BOF, the escaped bytes of a packet and its CRC, and EOF; every
// byte from 0xF8 up is sent as CE and the byte XOR 0x20. A packet is slot,
// message type, command and version, and for an Ember packet the flags, the
// DTD and the application bytes before its share of the Glow message: a
// message larger than one packet travels in a first, middle and last packet.
//
// Reading: CS101Reader takes the stream as it arrives and hands over each
// whole message; a frame with a bad CRC or an unescaped byte from 0xF8 up
// is dropped and the stream goes on; a message larger than the reader's
// buffer is refused whole and the reader says the connection must close.
// Writing: S101Write* fill a caller's buffer and return 0 when it is too
// small.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace ember {

const uint8_t kS101Bof = 0xFE;
const uint8_t kS101Eof = 0xFF;
const uint8_t kS101Ce = 0xFD;
const uint8_t kS101Invalid = 0xF8;  // this byte and above are escaped
const uint8_t kS101Xor = 0x20;

const uint8_t kS101Slot = 0x00;
const uint8_t kS101MessageEmber = 0x0E;
const uint8_t kS101CommandEmber = 0x00;
const uint8_t kS101CommandKeepAliveRequest = 0x01;
const uint8_t kS101CommandKeepAliveResponse = 0x02;
const uint8_t kS101Version = 0x01;
const uint8_t kS101FlagSingle = 0xC0;
const uint8_t kS101FlagFirst = 0x80;
const uint8_t kS101FlagLast = 0x40;
const uint8_t kS101FlagEmpty = 0x20;
const uint8_t kS101FlagMiddle = 0x00;
const uint8_t kS101DtdGlow = 0x01;
// The Glow version we speak, as the application bytes carry it: minor, major.
const uint8_t kGlowVersionMinor = 31;
const uint8_t kGlowVersionMajor = 2;

const uint16_t kS101CrcResidue = 0xF0B8;
// Glow bytes per packet we send, as the protocol bounds a packet's payload.
const size_t kS101PacketPayload = 1024;
const size_t kS101EmberHeader = 9;  // slot .. application bytes

// CRC-CCITT as S101 uses it (reflected, polynomial 0x8408), starting from crc.
uint16_t S101Crc(uint16_t crc, const uint8_t* data, size_t len);

// Most bytes a frame of a packet of len bytes (header included) can take.
constexpr size_t S101FrameBound(size_t len) { return 2 + 2 * (len + 2); }

// One frame of packet[0..len) into out; 0 when cap is too small.
size_t S101WriteFrame(const uint8_t* packet, size_t len, uint8_t* out, size_t cap);
size_t S101WriteKeepAlive(uint8_t command, uint8_t* out, size_t cap);
// A whole Glow message as one packet or a first, middle... last series.
size_t S101WriteMessage(const uint8_t* glow, size_t len, uint8_t* out, size_t cap);
// Most bytes S101WriteMessage needs for a message of len bytes.
constexpr size_t S101MessageBound(size_t len)
{
    return (len == 0 ? 1 : (len + kS101PacketPayload - 1) / kS101PacketPayload) *
           S101FrameBound(kS101EmberHeader + kS101PacketPayload);
}

// What the reader counts, for the program's log and the tests.
struct SS101Counts {
    unsigned Frames = 0;       // well-formed frames
    unsigned BadCrc = 0;       // dropped: CRC does not check
    unsigned BadFrames = 0;    // dropped: unescaped byte from 0xF8 up, too short, bad header
    unsigned CutFrames = 0;    // dropped: a BOF came before the EOF
    unsigned Orphans = 0;      // middle or last packet with no first
    unsigned KeepAlives = 0;   // keep-alive requests
    unsigned KeepAliveResponses = 0;
    unsigned Messages = 0;     // whole messages handed over
};

class IS101Sink {
public:
    virtual void OnS101Message(const uint8_t* glow, size_t len) = 0;
    virtual void OnS101KeepAliveRequest() = 0;

protected:
    ~IS101Sink() = default;
};

// Owned by: one connection. Threads: the connection's reader only.
class CS101Reader {
public:
    // frame and message are the caller's buffers: a frame (unescaped) longer
    // than frameCap or a message longer than messageCap is past the bound.
    CS101Reader(uint8_t* frame, size_t frameCap, uint8_t* message, size_t messageCap);

    // Takes the next bytes of the stream. False once a frame or a message
    // has passed its bound: the caller closes the connection and never
    // feeds this reader again.
    bool Feed(const uint8_t* data, size_t len, IS101Sink* pSink);
    void Reset();  // a new connection
    const SS101Counts& Counts() const { return m_counts; }

private:
    bool EndFrame(IS101Sink* pSink);
    bool Packet(const uint8_t* p, size_t n, IS101Sink* pSink);

    uint8_t* const m_frame;
    const size_t m_frameCap;
    uint8_t* const m_message;
    const size_t m_messageCap;
    size_t m_frameLen = 0;
    size_t m_messageLen = 0;
    bool m_inFrame = false;
    bool m_escape = false;
    bool m_badByte = false;   // this frame had an unescaped byte from 0xF8 up
    bool m_assembling = false;  // a first packet came, its last not yet
    bool m_failed = false;
    SS101Counts m_counts;
};

}  // namespace ember
