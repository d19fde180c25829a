// The system configuration record: ports, devices, salvos, level trigger
// tables and the system mode. A plain value object owned by the
// configuration manager; its reader fills it during a reconfiguration and
// protocols read it afterwards, without a lock, while it does not change.
#pragma once

#include <stdint.h>

#include "common/base/protocol_types.h"
#include "common/base/sc_types.h"

const int SC_CONFIG_NAME_LEN = 128;
const int SC_MAX_PORT_SETTINGS = 20;
const int SC_MAX_DEVICE_SETTINGS = 256;
const int SC_MAX_SALVOS = 250;
const int SC_MAX_SALVO_XPTS = 64;
const int SC_DEVICE_CONFIG_LEN = 128;
const int SC_DEVICE_OPTIONS_LEN = 255;
const int SC_CONSOLE_IDLE_MINUTES = 30;       // default of ConsoleIdleMinutes
const int SC_CONSOLE_IDLE_MINUTES_MAX = 1440;

// Protocol extension flags of a port.
typedef uint32_t etProtocolCustom;
const etProtocolCustom PROTOCOL_CUSTOM_PANEL_STATUS = 0x1;  // send device status notifications

struct SPortSettings {
    ePortInterface PortInterface;
    eProtocols Protocol;
    int BaudRate;
    char Parity;
    int Databits;
    int Stopbits;
    int Rs422;
    int SocketPortNumber;
    bool IsServer;
    unsigned char ClientIpAddress[4];  // most significant byte first
    bool AcceptFromSet;                  // a TCP server port serves only AcceptFromAddress
    unsigned char AcceptFromAddress[4];  // first octet first; 0.0.0.0 serves nobody
    int SourceOffset;
    int DestOffset;
    bool Controlling;
    TLevel ControllingLevels;
    TSrcDest ValidDestStart;  // 1-based
    TSrcDest ValidDestEnd;    // 1-based
    TLevel ValidLevels;
    bool AllowUpdatesAsTakes;
    bool PeriodicRefresh;
    int PeriodicRefreshTimeMs;
    bool PeriodicPoll;
    int PeriodicPollTimeMs;
    bool RefreshRoutesOnNewConnection;
    etProtocolCustom ProtocolExtensions;
};
typedef SPortSettings TPortSettings;

struct SDeviceSettings {
    eDeviceType DeviceType;
    int DeviceVebus;
    int DeviceCode;
    unsigned char DeviceIpAddress[4];
    ePortInterface DeviceInterface;
    int DeviceInterfaceId;
    eProtocols DeviceProtocol;
    char DeviceConfigFilename[SC_DEVICE_CONFIG_LEN];
    TLevel DeviceLevels;
    char DeviceOptions[SC_DEVICE_OPTIONS_LEN];
};
typedef SDeviceSettings TDeviceSettings;

struct SSalvo {
    int NumberOfXpts;
    TXpt Xpts[SC_MAX_SALVO_XPTS];
};
typedef SSalvo TSalvo;

// Scheduler timing values: stored, read by nothing in this controller.
struct SSchSettings {
    int32_t EarlyTime;
    int32_t LateTime;
    int32_t TimeChangeWindow;
    int32_t ProcessDelay;
};
typedef SSchSettings TSchSettings;

class CScConfig {
public:
    CScConfig();

    // Every field back to its default: no port, no device, no salvo, bridge
    // mode, each level triggering only itself.
    void Init();
    void InitRouteBarSettings() {}
    void InitSRMSettings() {}

    // Null outside 0..19, 0..255 and 0..249: callers walk from 0 upward and
    // stop at the first null, and a salvo number from the wire may be anything.
    TPortSettings* GetPortSettings(int i);
    TDeviceSettings* GetDeviceSettings(int i);
    TSalvo* GetSalvo(int i);
    const TSalvo* GetSalvo(int i) const;

    eSystemMode GetSystemMode() const { return systemMode; }
    // True when salvo requests are passed on instead of executed here.
    bool ForwardSalvoRequest() const { return tolvServerTarget; }

    // Level index 0..15 in; the mask of levels a take (In) or a route update
    // (Out) on that level acts on; 0 for an index above 15.
    TLevel GetLevelToTriggerOnIn(TLevel level) const;
    TLevel GetLevelToTriggerOnOut(TLevel level) const;

    char configName[SC_CONFIG_NAME_LEN];  // first member: the configuration's name
    eSystemMode systemMode;
    bool tolvServerTarget;
    TPortSettings portSettings[SC_MAX_PORT_SETTINGS];
    TDeviceSettings deviceSettings[SC_MAX_DEVICE_SETTINGS];
    TSalvo systemSalvos[SC_MAX_SALVOS];
    TLevel triggerLevelOnIn[SC_MAX_LEVELS];
    TLevel triggerLevelOnOut[SC_MAX_LEVELS];
    TSchSettings schSettings;
    int consoleIdleMinutes;  // a logged-in telnet session without input ends after this
};
