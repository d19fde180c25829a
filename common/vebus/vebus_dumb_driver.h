// Bus driver of the hosted-panel protocol: the frame layer of the Vebus port
// plus the panel commands. It keeps no state of its own beyond the link it
// sends through (the port's frame layer, or a test's recording link).
//
// Owned by: the hosted-panel protocol of one port.
// Threads:  used under that protocol's lock only.
#pragma once

#include "common/vebus/vebus_uart_link.h"

// Panel commands on the bus.
const BYTE VB_DUMB_SETUP = 0x20;
const BYTE VB_DUMB_UPDATE_LAST = 0x30;
const BYTE VB_DUMB_UPDATE_MORE = 0x32;
const BYTE VB_DUMB_CLEAR = 0x36;
const BYTE VB_DUMB_BEEP = 0x37;

class CVebusDumbDriver : public CVebusUartLink {
public:
    static const int kCommandWindowMs = 10;

    CVebusDumbDriver() : m_link(this) {}

    void Init(IStreamPortIO* port) { CVebusUartLink::Init(port, false); }
    // Null goes back to the port's frame layer.
    void SetLink(IVebusLink* link) { m_link = link != nullptr ? link : this; }
    IVebusLink& Link() { return *m_link; }

    // Short frame of one command for a bus address, receiver reset first.
    bool SendVebusMessage(int device, BYTE message, int timeout);
    // Data frame (at most 252 data bytes), receiver reset first.
    bool SendVebusMessageData(int device, BYTE message, const BYTE* data, int datalength, int timeout);
    bool PanelSetup(int device, BYTE deviceType);
    bool PanelClear(int device);
    bool PanelBeep(int device);

private:
    IVebusLink* m_link;
};
