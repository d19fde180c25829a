// Types shared by every subsystem of the controller.
#pragma once

#include <stdint.h>

typedef uint16_t TSrcDest;     // source or destination, 0..63 inside the system
typedef uint16_t TLevel;       // level mask, bit n = level n
typedef uint8_t TLevelIndex;   // level 0..15
typedef uint16_t TInput;       // physical router input
typedef uint16_t TOutput;      // physical router output

const TSrcDest SRCDEST_IDLE = 9999;     // connected to nothing
const TSrcDest SRCDEST_NONE = 65535;    // none or invalid
const TInput INPUT_NONE = 65535;
const TOutput OUTPUT_NONE = 65535;

const unsigned SC_MAX_DESTS = 64;
const unsigned SC_MAX_SOURCES = 64;
const unsigned SC_MAX_LEVELS = 16;
const TLevel SC_ALL_LEVELS = 0xFFFF;  // every one of the SC_MAX_LEVELS levels

// Level-mask helpers shared by every protocol.
inline constexpr TLevel LevelBit(unsigned level)
{
    return level < SC_MAX_LEVELS ? static_cast<TLevel>(1u << level) : 0;
}
inline constexpr bool HasLevel(TLevel levels, unsigned level)
{
    return (levels & LevelBit(level)) != 0;
}

struct SXpt {
    TSrcDest Source;
    TSrcDest Dest;
    TLevel Levels;
};
typedef SXpt TXpt;

// A fixed underlying type: a lock value from the wire may be any number
// until it is normalised to one of the two states.
enum eDestLock : int { LOCK_DISABLED = 0, LOCK_ENABLED = 1 };
typedef eDestLock TDestLock;

enum eSystemMode { RT_MODE_SC = 0, RT_MODE_BRIDGE = 1 };
typedef eSystemMode etSystemMode;

enum eDeviceType {
    DEVTYPE_NONE = 0,
    DEVTYPE_SC = 1,
    DEVTYPE_PANEL = 2,
    DEVTYPE_ROUTER = 3,
    DEVTYPE_KRT = 4,
};

enum EDeviceStatus { DEVICESTAT_OFFLINE = 0, DEVICESTAT_ONLINE = 1 };

// Port identities of the system file and the port manager.
enum ePortInterface {
    PORT_NONE = 0,
    PORT_COM1 = 1,
    PORT_COM2 = 2,
    PORT_COM3 = 3,
    PORT_COM4 = 4,
    PORT_COM5 = 5,
    PORT_COM6 = 6,
    PORT_COM7 = 7,
    PORT_COM8 = 8,
    PORT_COM9 = 9,
    PORT_COM10 = 10,
    PORT_COM_MAX = 11,
    PORT_VEBUS1 = 12,
    PORT_VEBUS2 = 13,
    PORT_VEBUS3 = 14,
    PORT_VEBUS4 = 15,
    PORT_VEBUS_MAX = 16,
    PORT_TCP = 17,
    PORT_UDP = 18,
    PORT_VIRTUAL1 = 19,
    PORT_VIRTUAL_MAX = 20,
    PORT_MAX = 21,
};

const int DEVTYPE_MAX = 5;
