// A hosted panel's joystick: 8 bits reported in every general reply, each
// mapped to a route taken permanently or momentarily (the destination goes
// back to the sources it had once every momentary bit of its group is let go).
//
// Owned by: every panel-logic object (a member of CPanel).
// Threads:  the hosted-panel protocol's thread, under its lock.
#pragma once

#include "common/base/linked_list.h"
#include "common/base/sc_types.h"
#include "platform_linux/platform_services.h"

// The routes a joystick reads and takes, in its panel's numbers: its panel.
class IJoystickRoutes {
public:
    virtual ~IJoystickRoutes() {}

    // Source on one level of a panel destination, 65535 for none.
    virtual TSrcDest GetRoute(unsigned short dest, int level) = 0;
    virtual bool SetRoute(unsigned short src, unsigned short dest, unsigned short levels) = 0;
};

enum eTJoystickMode {
    JOYSTICK_DISABLED = 0,
    JOYSTICK_MOMENTARY = 1,
    JOYSTICK_PERMINANT = 2,
};

const int JOYSTICK_BITS = 8;
const int JOYSTICK_REVERT_HOLD_MS = 500;  // a press this soon after a revert keeps the earlier sources

class CJoystickButton : public CLinkItem {
public:
    eTJoystickMode Mode = JOYSTICK_DISABLED;
    TSrcDest Destination = SRCDEST_NONE;
    TLevel Level = 0;
    TSrcDest Source = SRCDEST_NONE;
};

class CJoystickSettings {
public:
    TSrcDest Dest = SRCDEST_NONE;
    TLevel Level = 0;
    PlatformTime LastTakeTime = 0;
    TSrcDest InitialSource[16] = {};
    bool InitialSourceValid = false;
    CLinkedList HeldButtons;
};

class CJoystick {
public:
    CJoystick() : _last_joystick_value(0), _Panel(nullptr), _initd(false) {}

    void Init(IJoystickRoutes* panel);
    void ConfigureButton(int button, eTJoystickMode mode, unsigned short src, unsigned short dst, unsigned short lev);
    void ProcessJoystickValue(unsigned char val);
    void ProcessEvent(int joystick, bool down);
    bool ProcessJoystickTake(unsigned short src, unsigned short dst, unsigned short lev);

    // For tests and tools.
    const CJoystickButton& GetButton(int i) const { return _joystick_buttons[i]; }

private:
    CJoystickSettings* FindGroup(const CJoystickButton& b);
    void ProcessMomentaryPress(int button);
    void ProcessMomentaryRelease(int button);
    void RevertJoystickDestination(CJoystickSettings* pItem);

    CJoystickButton _joystick_buttons[JOYSTICK_BITS];
    CJoystickSettings _joystick_settings[JOYSTICK_BITS];
    unsigned char _last_joystick_value;
    IJoystickRoutes* _Panel;
    bool _initd;
};
