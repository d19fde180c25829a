/*
 * Carries IVebusLink calls over to the frame layer: the sends build a frame on the stack and pass
 * it to SendMessage, and both receives wait in RecvMessageTimeout and end in Taken.
 */
#include "common/vebus/vebus_uart_link.h"

void CVebusUartLink::Init(IStreamPortIO* port, bool slave)
{
    m_uart.Init(port, slave);
}

void CVebusUartLink::ResetReceive()
{
    m_uart.ResetReceive();
}

bool CVebusUartLink::SendShort(BYTE type, BYTE addr, int window)
{
    BYTE frame[VEBUS_STX1_LEN];
    const int n = CVebusUart::FillMessage_STX1(frame, sizeof frame, type, addr);
    return n > 0 && m_uart.SendMessage(frame, n, window);
}

bool CVebusUartLink::SendXpt(BYTE type, BYTE addr, BYTE function, int level, int dest, int srce, int window)
{
    BYTE frame[VEBUS_STX2_LEN];
    const int n = CVebusUart::FillMessage_STX2(frame, sizeof frame, type, addr, function, level, dest, srce);
    return n > 0 && m_uart.SendMessage(frame, n, window);
}

bool CVebusUartLink::SendData(BYTE type, BYTE addr, const BYTE* data, int length, int window)
{
    // Checked before the cast to BYTE, which would turn 256 into 0.
    if (length < 0 || length > VB_MAX_DATA)
        return false;
    BYTE frame[VEBUS_STX4_MAX_LEN];
    const int n =
        CVebusUart::FillMessage_STX4(frame, sizeof frame, type, addr, data, static_cast<BYTE>(length));
    return n > 0 && m_uart.SendMessage(frame, n, window);
}

const BYTE* CVebusUartLink::Receive(int timeoutMs, int& length)
{
    return Taken(m_uart.RecvMessageTimeout(timeoutMs), length);
}

const BYTE* CVebusUartLink::ReceiveUnless(int timeoutMs, int& length, const std::atomic<bool>& stop)
{
    return Taken(m_uart.RecvMessageTimeout(timeoutMs, &stop), length);
}

// Length is 0 whenever null is returned.
const BYTE* CVebusUartLink::Taken(bool came, int& length)
{
    length = 0;
    if (!came)
        return nullptr;
    const BYTE* body = m_uart.GetMessageIn(length);
    // This clears the framer's state but not its buffer, so body stays readable until the next
    // receive writes over it. The length had to be fetched first, while the frame was still valid.
    m_uart.ResetReceive();
    return body;
}
