#include "common/vebus/vebus_uart_link.h"

#ifdef SC_HAVE_VEBUS_UART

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
    if (length < 0 || length > VB_MAX_DATA)
        return false;
    BYTE frame[VEBUS_STX4_MAX_LEN];
    const int n =
        CVebusUart::FillMessage_STX4(frame, sizeof frame, type, addr, data, static_cast<BYTE>(length));
    return n > 0 && m_uart.SendMessage(frame, n, window);
}

const BYTE* CVebusUartLink::Receive(int timeoutMs, int& length)
{
    length = 0;
    if (!m_uart.RecvMessageTimeout(timeoutMs))
        return nullptr;
    const BYTE* body = m_uart.GetMessageIn(length);
    m_uart.ResetReceive();
    return body;
}

#else  // the frame layer is not in this tree yet: the bus stays silent

void CVebusUartLink::Init(IStreamPortIO*, bool) {}
void CVebusUartLink::ResetReceive() {}
bool CVebusUartLink::SendShort(BYTE, BYTE, int) { return false; }
bool CVebusUartLink::SendXpt(BYTE, BYTE, BYTE, int, int, int, int) { return false; }
bool CVebusUartLink::SendData(BYTE, BYTE, const BYTE*, int, int) { return false; }
const BYTE* CVebusUartLink::Receive(int timeoutMs, int& length)
{
    length = 0;
    CPlatformServices::ThreadSleepMs(static_cast<unsigned>(timeoutMs));
    return nullptr;
}

#endif
