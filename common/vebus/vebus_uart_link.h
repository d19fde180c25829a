// IVebusLink on the frame layer of a Vebus port.
#pragma once

#include "common/vebus/vebus_link.h"

#if __has_include("common/vebus/vebus_uart.h")
#include "common/vebus/vebus_uart.h"
#define SC_HAVE_VEBUS_UART 1
#endif

class CVebusUartLink : public IVebusLink {
public:
    // slave: this end answers a master and never waits for replies.
    void Init(IStreamPortIO* port, bool slave);

    void ResetReceive() override;
    bool SendShort(BYTE type, BYTE addr, int window) override;
    bool SendXpt(BYTE type, BYTE addr, BYTE function, int level, int dest, int srce, int window) override;
    bool SendData(BYTE type, BYTE addr, const BYTE* data, int length, int window) override;
    const BYTE* Receive(int timeoutMs, int& length) override;

#ifdef SC_HAVE_VEBUS_UART
    CVebusUart& Uart() { return m_uart; }

private:
    CVebusUart m_uart;
#endif
};
