// What a Vebus protocol needs of its bus: send one frame with a reply
// window, wait for one frame's body, reset the receiver. The protocols build
// and read message bodies only; CVebusUartLink carries them through the
// frame layer on the Vebus port, and tests put a recording link in its place.
//
// Owned by: the protocol that embeds it.
// Threads:  used under its protocol's lock (or by its protocol thread only).
#pragma once

#include <stdint.h>

#include <atomic>

#include "platform_linux/port_io.h"

#include "common/vebus/vebus_uart.h"

// Message types on the bus.
const BYTE VB_XPT_UPDATE = 0x01;
const BYTE VB_MULTI_UPDATE = 0x02;
const BYTE VB_ACK = 0x04;
const BYTE VB_NAK = 0x05;
const BYTE VB_OFF_POLL = 0x06;
const BYTE VB_ON_POLL = 0x07;
const BYTE VB_DATA = 0x08;
const BYTE VB_DATA_FILE = 0x09;
const BYTE VB_GENERAL_REPLY = 0x34;
const BYTE VB_FW_CONTROL = 0xEF;
const BYTE VB_BROADCAST_ADDR = 0xEF;
const int VB_MAX_DATA = 252;  // data bytes of the largest data frame

// A 10-bit destination or source of a crosspoint entry: its 8-bit field plus
// the two bits the function byte carries at shift (4 destination, 6 source).
inline unsigned VebusWireNumber(BYTE low, BYTE function, unsigned shift)
{
    return low + ((function >> shift) & 3u) * 256u;
}

class IVebusLink {
public:
    virtual ~IVebusLink() {}
    virtual void ResetReceive() = 0;
    // window: ms the next send waits for an answer (a slave never waits).
    virtual bool SendShort(BYTE type, BYTE addr, int window) = 0;
    // level, dest and srce carry up to 10 bits (packing as the frame layer's).
    virtual bool SendXpt(BYTE type, BYTE addr, BYTE function, int level, int dest, int srce, int window) = 0;
    virtual bool SendData(BYTE type, BYTE addr, const BYTE* data, int length, int window) = 0;
    // Body of one frame that arrived within timeoutMs (valid until the next
    // call), or null.
    virtual const BYTE* Receive(int timeoutMs, int& length) = 0;
    // The same, ending early (null) once stop is set and Wake called.
    virtual const BYTE* ReceiveUnless(int timeoutMs, int& length, const std::atomic<bool>&)
    {
        return Receive(timeoutMs, length);
    }
    // Ends a ReceiveUnless in progress; safe from any thread.
    virtual void Wake() {}
};
