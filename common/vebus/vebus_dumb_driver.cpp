/*
 * Turns each panel command into one frame handed to m_link, so a link set with SetLink receives
 * the same calls as the port's own frame layer.
 */
#include "common/vebus/vebus_dumb_driver.h"

bool CVebusDumbDriver::SendVebusMessage(int device, BYTE message, int timeout)
{
    m_link->ResetReceive();
    return m_link->SendShort(message, static_cast<BYTE>(device), timeout);
}

bool CVebusDumbDriver::SendVebusMessageData(int device, BYTE message, const BYTE* data, int datalength, int timeout)
{
    // Refused before the receiver is reset, so a bad length leaves the link untouched; a length of
    // zero is accepted.
    if (datalength < 0 || datalength > VB_MAX_DATA)
        return false;
    m_link->ResetReceive();
    return m_link->SendData(message, static_cast<BYTE>(device), data, datalength, timeout);
}

bool CVebusDumbDriver::PanelSetup(int device, BYTE deviceType)
{
    return SendVebusMessageData(device, VB_DUMB_SETUP, &deviceType, 1, kCommandWindowMs);
}

bool CVebusDumbDriver::PanelClear(int device)
{
    return SendVebusMessage(device, VB_DUMB_CLEAR, kCommandWindowMs);
}

bool CVebusDumbDriver::PanelBeep(int device)
{
    return SendVebusMessage(device, VB_DUMB_BEEP, kCommandWindowMs);
}
