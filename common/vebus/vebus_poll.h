// The poll cycle a Vebus master runs over its device table (KRT routers,
// hosted panels): a short frame to the next device of a list, noting that a
// reply is awaited.
//
// Threads: under the polling protocol's lock, as the table is.
#pragma once

#include "common/vebus/vebus_device.h"
#include "common/vebus/vebus_link.h"

// A short frame of message to the device (receiver reset first); once sent
// the device awaits a reply (when replyExpected) and notes the time. False
// when the link could not send (the device is left as it was).
bool SendDevicePoll(IVebusLink& link, CVebusDevice* device, BYTE message, bool replyExpected, int window);

// The next device of the offline list gets an OFF POLL in its reply window,
// unless it has off-poll turns to skip (one is used up). The device polled,
// or null when none was.
CVebusDevice* SendNextOffPoll(CVebusDeviceTable& table, IVebusLink& link);

// The next device of the online list gets an ON POLL in its reply window;
// a poll sent counts as unanswered until a reply comes. The device whose
// turn it was, or null for an empty list.
CVebusDevice* SendNextOnPoll(CVebusDeviceTable& table, IVebusLink& link);
