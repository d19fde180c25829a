// The Vebus frame layer: builds outgoing frames, sends them keeping a polling
// master's bus discipline (after a frame that expects an answer the next one
// waits until the answer came or its reply window passed), and reassembles
// received bytes into frames, one byte at a time. Once a frame has begun,
// the rest of it comes at line rate: the receiver sleeps for the bytes it
// still needs and then takes them in one receive, instead of waking for
// each.
//
// Frames (no escaping; delimited by start byte and length):
//   FA type addr csum                                 STX1, body 2
//   FB type addr function level dest srce csum        STX2, body 6
//   FC 12 body bytes csum                             STX3, body 12 (received only)
//   FD len type addr data[len-3] csum                 STX4, body len-1
//   FE type addr 252 data bytes csum                  STX5, body 254
// The checksum is the sum modulo 256 of everything between the start byte
// and itself (for STX4 the length byte included). A received frame is handed
// over as its body: byte 0 the type, byte 1 the address.
//
// Owned by: the protocol that embeds it (hosted panels derive from it).
// Threads:  used under its protocol's lock only; it has no lock of its own.
//           The port underneath serialises its own sends and receives.
#pragma once

#include <stdint.h>

#include <atomic>

#include "platform_linux/platform_services.h"
#include "platform_linux/port_io.h"

typedef uint8_t BYTE;

enum eVebusFrmrStates {
    VEBUS_WAIT_ON_STX = 0,
    VEBUS_WAIT_ON_LEN = 1,
    VEBUS_WAIT_ON_MESS = 2,
    VEBUS_WAIT_ON_CSUM = 3,
    VEBUS_RX_ERROR = 4,     // never entered
};

const BYTE VEBUS_STX1 = 0xFA;
const BYTE VEBUS_STX2 = 0xFB;
const BYTE VEBUS_STX3 = 0xFC;
const BYTE VEBUS_STX4 = 0xFD;
const BYTE VEBUS_STX5 = 0xFE;

const int VEBUS_STX1_LEN = 4;
const int VEBUS_STX2_LEN = 8;
const int VEBUS_STX5_LEN = 256;
const int VEBUS_STX4_MAX_DATA = 252;
const int VEBUS_STX4_MAX_LEN = VEBUS_STX4_MAX_DATA + 5;
const int VEBUS_STX5_DATA = 252;
const int VEBUS_RX_BUFFER = 260;

// Frame faults of one Vebus port, over the life of the process.
struct SVebusLinkCounters {
    std::atomic<unsigned> ChecksumErrors{0};   // frames whose checksum did not match
    std::atomic<unsigned> DroppedFrames{0};    // frames begun and not delivered (checksum or length)
    std::atomic<unsigned> OutsideFrames{0};    // bytes that start no frame (noise between frames)
};

class CVebusUart {
public:
    CVebusUart();
    virtual ~CVebusUart() {}

    void Init(IStreamPortIO* port, bool vebusSlave);

    // Builders: the frame's length, or 0 (nothing written) when it does not
    // fit in max_len or, for STX4 and STX5, carries more than 252 data bytes.
    static int FillMessage_STX1(BYTE* buf, int max_len, BYTE type, BYTE addr);
    // level, dest and srce carry up to 10 bits; the top two bits of dest and
    // srce travel in the function byte (functions 0, 5, 3 and 0x83).
    static int FillMessage_STX2(BYTE* buf, int max_len, BYTE type, BYTE addr, BYTE function, int level, int dest,
                                int srce);
    static int FillMessage_STX4(BYTE* buf, int max_len, BYTE type, BYTE addr, const BYTE* data, BYTE dataLength);
    // Long frames: data padded with zeros to 252 bytes.
    static int FillMessage_STX5(BYTE* buf, int max_len, BYTE type, BYTE addr, const BYTE* data, BYTE dataLength);
    // Frames a 256-byte buffer whose 252 data bytes are already at buf + 3.
    static int FrameMessage_STX5(BYTE* buf, BYTE type, BYTE addr);

    // Waits out the rest of the last frame's reply window (1 to 999 ms of it;
    // never for a slave), opens the window of this frame (maxResponseTime ms)
    // and sends it. False without a port or when the port's send fails.
    bool SendMessage(BYTE* msg, int length, int maxResponseTime);
    // A reply window is open with 1 to 999 ms of it left.
    bool SendWillBlock();
    // What is left of the open reply window, 0 when none (or past 999 ms).
    int ReplyWindowLeftMs();
    // Waits at most timeoutMs for one complete frame, never taking a byte
    // past its checksum; a frame closes the reply window. With stop, the
    // wait also ends (false) as soon as *stop is set and Wake is called.
    // 38400 baud 8N1: ten bits a byte.
    static const unsigned kByteUs = 261;
    bool RecvMessageTimeout(int timeoutMs, const std::atomic<bool>* stop = nullptr);
    // Ends a stoppable wait in progress at once (the port's own wake-up).
    // Safe from any thread.
    void Wake();
    // Feeds bytes to the framer; true when a frame completed (the bytes after
    // it are not examined).
    bool DecodeInput(const BYTE* data_in, int length);
    // The last complete frame's body and its length, or null.
    BYTE* GetMessageIn(int& length);
    void ResetReceive();

    // Faults this framer met, and those of every framer on a Vebus port
    // (id 0 is VEBUS1), for the maintenance census.
    unsigned ChecksumErrors() const { return m_checksumErrors; }
    unsigned DroppedFrames() const { return m_droppedFrames; }
    static const SVebusLinkCounters& LinkCounters(int vebusId);
    static const int kVebusPorts = 4;

private:
    void CountDrop(bool checksum);
    void CountOutside();
    // Bytes the framer needs to finish the frame it is in, or 1.
    int BytesWanted() const;

    PlatformTime m_LastTxTime;
    int m_TxWaitTimeMs;
    bool m_bVebusSlave;
    eVebusFrmrStates m_state;
    BYTE m_databuffer[VEBUS_RX_BUFFER];
    int m_index;
    int m_length;
    BYTE m_checksum;
    bool m_valid;
    IStreamPortIO* m_port;
    unsigned m_checksumErrors;
    unsigned m_droppedFrames;
};
