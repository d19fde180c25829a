// IVebusLink on the frame layer of a Vebus port.
#pragma once

#include "common/vebus/vebus_link.h"

#include "common/vebus/vebus_uart.h"

class CVebusUartLink : public IVebusLink {
public:
    // slave: this end answers a master and never waits for replies.
    void Init(IStreamPortIO* port, bool slave);

    void ResetReceive() override;
    bool SendShort(BYTE type, BYTE addr, int window) override;
    bool SendXpt(BYTE type, BYTE addr, BYTE function, int level, int dest, int srce, int window) override;
    bool SendData(BYTE type, BYTE addr, const BYTE* data, int length, int window) override;
    const BYTE* Receive(int timeoutMs, int& length) override;
    const BYTE* ReceiveUnless(int timeoutMs, int& length, const std::atomic<bool>& stop) override;
    void Wake() override { m_uart.Wake(); }

    CVebusUart& Uart() { return m_uart; }

private:
    // The frame just received (if one came), the receiver made ready again.
    const BYTE* Taken(bool came, int& length);

    CVebusUart m_uart;
};
