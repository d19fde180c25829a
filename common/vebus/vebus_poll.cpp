/*
 * Sends the next offline or online device its poll and marks it as awaiting a reply, a mark the
 * master's ProcessResponse later clears.
 */
#include "common/vebus/vebus_poll.h"

bool SendDevicePoll(IVebusLink& link, CVebusDevice* device, BYTE message, bool replyExpected, int window)
{
    // Leftovers of an earlier frame must not pass as this poll's answer.
    link.ResetReceive();
    if (!link.SendShort(message, static_cast<BYTE>(device->VebusId), window))
        return false;
    device->ReplyExpected = replyExpected;
    device->LastTxComms = CPlatformServices::GetTimeNow();
    return true;
}

CVebusDevice* SendNextOffPoll(CVebusDeviceTable& table, IVebusLink& link)
{
    CVebusDevice* d = table.NextOffline();
    if (d == nullptr)
        return nullptr;
    // A count of 4 lets four of the device's turns pass unpolled; the fifth polls it.
    if (d->RemainInState > 0) {
        --d->RemainInState;
        return nullptr;
    }
    SendDevicePoll(link, d, VB_OFF_POLL, true, d->MaxOffPollResponseMs);
    return d;
}

CVebusDevice* SendNextOnPoll(CVebusDeviceTable& table, IVebusLink& link)
{
    CVebusDevice* d = table.NextOnline();
    if (d != nullptr && SendDevicePoll(link, d, VB_ON_POLL, true, d->MaxOnPollResponseMs))
        ++d->OnlinePollCount;
    return d;
}
