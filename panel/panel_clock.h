// The clock of the panel logic (salvo tallies, joystick groups, window
// timers): the platform's millisecond counter, or a test's own.
#pragma once

#include "platform_linux/platform_services.h"

PlatformTime PanelTimeNow();
// TEST-ONLY: replaces the clock; null restores the platform's.
void PanelSetClock(PlatformTime (*clock)());
// Milliseconds from ref to now, correct across the counter's wrap.
inline int32_t PanelElapsedMs(PlatformTime now, PlatformTime ref)
{
    return CPlatformServices::GetDifferenceMs(now, ref);
}
