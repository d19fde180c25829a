/*
 * Turns the bits of a reported joystick byte into route takes on a panel. ProcessJoystickValue
 * finds the bits that changed and hands each to ProcessEvent, which takes a route for good or
 * starts and ends a momentary one. Momentary buttons with the same destination and level mask
 * share one CJoystickSettings group, which holds the buttons now down and the sources to go back
 * to. Init must come first: values are ignored until then, and it wipes what ConfigureButton has
 * set up.
 */
#include "panel/joystick.h"

#include "platform_linux/platform_services.h"

void CJoystick::Init(IJoystickRoutes* panel)
{
    _Panel = panel;
    for (CJoystickButton& b : _joystick_buttons) {
        b.Mode = JOYSTICK_DISABLED;
        b.Destination = SRCDEST_NONE;
        b.Source = SRCDEST_NONE;
        b.Level = 0;
    }
    for (CJoystickSettings& g : _joystick_settings) {
        g.Dest = SRCDEST_NONE;
        g.Level = 0;
        g.LastTakeTime = 0;
        g.InitialSourceValid = false;
        for (TSrcDest& s : g.InitialSource)
            s = SRCDEST_NONE;
        // The buttons are themselves the list's items, so each one is taken out before the list is
        // reset and the button used again.
        while (CLinkItem* held = g.HeldButtons.GetFirst())
            g.HeldButtons.Remove(held);
        g.HeldButtons.Reset();
    }
    // Starting from 0 makes a bit that is already set in the first value count as a press.
    _last_joystick_value = 0;
    _initd = true;
}

void CJoystick::ConfigureButton(int button, eTJoystickMode mode, unsigned short src, unsigned short dst,
                                unsigned short lev)
{
    if (button < 0 || button >= JOYSTICK_BITS || dst == SRCDEST_NONE)
        return;
    CJoystickButton& b = _joystick_buttons[button];
    b.Mode = mode;
    b.Destination = dst;
    b.Level = lev;
    b.Source = src;
    // Just momentary buttons need a group to remember earlier sources. The search comes after the
    // fields are stored because it matches on them.
    if (mode != JOYSTICK_MOMENTARY || FindGroup(b) != nullptr)
        return;
    for (CJoystickSettings& g : _joystick_settings) {
        if (g.Dest == SRCDEST_NONE) {
            g.Dest = dst;
            g.Level = lev;
            return;
        }
    }
}

CJoystickSettings* CJoystick::FindGroup(const CJoystickButton& b)
{
    // A Dest of SRCDEST_NONE marks a free group, so it is skipped.
    for (CJoystickSettings& g : _joystick_settings)
        if (g.Dest != SRCDEST_NONE && g.Dest == b.Destination && g.Level == b.Level)
            return &g;
    return nullptr;
}

void CJoystick::ProcessJoystickValue(unsigned char val)
{
    if (!_initd || val == _last_joystick_value)
        return;
    // The exclusive or leaves a 1 for each changed bit: from 0101 to 0110 it gives 0011, so bit 0
    // is released and then bit 1 pressed.
    const unsigned changed = static_cast<unsigned>(val ^ _last_joystick_value);
    for (int bit = 0; bit < JOYSTICK_BITS; ++bit)
        if (changed & (1u << bit))
            ProcessEvent(bit, (val & (1u << bit)) != 0);
    _last_joystick_value = val;
}

void CJoystick::ProcessEvent(int joystick, bool down)
{
    if (joystick < 0 || joystick >= JOYSTICK_BITS)
        return;
    const CJoystickButton& b = _joystick_buttons[joystick];
    if (down) {
        if (b.Mode == JOYSTICK_PERMINANT)
            ProcessJoystickTake(b.Source, b.Destination, b.Level);
        else if (b.Mode == JOYSTICK_MOMENTARY)
            ProcessMomentaryPress(joystick);
    } else if (b.Mode == JOYSTICK_MOMENTARY) {
        ProcessMomentaryRelease(joystick);
    }
}

bool CJoystick::ProcessJoystickTake(unsigned short src, unsigned short dst, unsigned short lev)
{
    if (_Panel == nullptr || src >= SC_MAX_SOURCES || dst >= SC_MAX_DESTS || lev > 15)
        return false;
    return _Panel->SetRoute(src, dst, lev);
}

void CJoystick::ProcessMomentaryPress(int button)
{
    CJoystickButton& b = _joystick_buttons[button];
    CJoystickSettings* g = FindGroup(b);
    if (g == nullptr || g->HeldButtons.IsMemberOf(&b))
        return;
    // Sources are saved at the group's first press alone; a later press would save the joystick's
    // own route.
    if (!g->HeldButtons.HasItems()) {
        // Within the hold time after the last release the saved sources stay, so quick repeated
        // presses return to the same place.
        const bool keep = g->InitialSourceValid &&
                          CPlatformServices::GetDifferenceMs(CPlatformServices::GetTimeNow(), g->LastTakeTime) <
                              JOYSTICK_REVERT_HOLD_MS;
        for (int l = 0; l < 16; ++l) {
            if ((g->Level & (1u << l)) == 0)
                g->InitialSource[l] = SRCDEST_NONE;
            else if (!keep && _Panel != nullptr)
                g->InitialSource[l] = _Panel->GetRoute(g->Dest, l);
        }
        g->InitialSourceValid = true;
    }
    g->HeldButtons.InsertLast(&b);
    ProcessJoystickTake(b.Source, b.Destination, b.Level);
}

void CJoystick::ProcessMomentaryRelease(int button)
{
    CJoystickButton& b = _joystick_buttons[button];
    CJoystickSettings* g = FindGroup(b);
    if (g == nullptr || !g->HeldButtons.IsMemberOf(&b))
        return;
    // This must be read before the removal, which changes the last item. Releasing an older button
    // leaves the route alone; releasing the newest hands it to the latest one still held.
    const bool wasLatest = g->HeldButtons.GetLast() == &b;
    g->HeldButtons.Remove(&b);
    if (g->HeldButtons.HasItems()) {
        if (wasLatest) {
            const CJoystickButton* latest = static_cast<const CJoystickButton*>(g->HeldButtons.GetLast());
            ProcessJoystickTake(latest->Source, latest->Destination, latest->Level);
            g->LastTakeTime = CPlatformServices::GetTimeNow();
        }
        return;
    }
    RevertJoystickDestination(g);
    g->LastTakeTime = CPlatformServices::GetTimeNow();
}

void CJoystick::RevertJoystickDestination(CJoystickSettings* pItem)
{
    TSrcDest sources[16];
    TLevel masks[16];
    int count = 0;
    // Levels with the same saved source are merged into one take: levels 0 to 2 with sources 5, 5
    // and 9 give mask 3 for source 5 and mask 4 for source 9.
    for (int l = 0; l < 16; ++l) {
        if ((pItem->Level & (1u << l)) == 0)
            continue;
        const TSrcDest s = pItem->InitialSource[l];
        int i = 0;
        while (i < count && sources[i] != s)
            ++i;
        if (i == count) {
            sources[count] = s;
            masks[count] = 0;
            ++count;
        }
        masks[i] = static_cast<TLevel>(masks[i] | (1u << l));
    }
    // A level saved without a source has nothing to go back to and keeps its present route.
    for (int i = 0; i < count; ++i)
        if (sources[i] != SRCDEST_NONE)
            ProcessJoystickTake(sources[i], pItem->Dest, masks[i]);
}
