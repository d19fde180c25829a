/*
 * Keeps an optional replacement clock in an atomic pointer, which PanelTimeNow loads once per
 * call.
 */
#include "panel/panel_clock.h"

#include <atomic>

namespace {
std::atomic<PlatformTime (*)()> s_clock{nullptr};
}

PlatformTime PanelTimeNow()
{
    PlatformTime (*clock)() = s_clock.load();
    return clock != nullptr ? clock() : CPlatformServices::GetTimeNow();
}

void PanelSetClock(PlatformTime (*clock)())
{
    s_clock.store(clock);
}
