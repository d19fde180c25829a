/*
 * Holds the configuration in fixed arrays, resets it to defaults and gives bounds-checked access
 * by index. Construction and later resets both go through Init, so a field that nobody sets
 * afterwards keeps the default given there. The port, device and salvo getters return pointers
 * into the arrays, not copies, so a later Init changes what an earlier pointer shows.
 */
#include "config/sc_config.h"

#include <string.h>

CScConfig::CScConfig()
{
    Init();
}

void CScConfig::Init()
{
    memset(configName, 0, sizeof configName);
    systemMode = RT_MODE_BRIDGE;
    tolvServerTarget = false;
    for (TPortSettings& p : portSettings) {
        p.PortInterface = PORT_NONE;
        p.Protocol = PROTOCOL_NONE;
        p.BaudRate = 38400;
        p.Parity = 'N';
        p.Databits = 8;
        p.Stopbits = 1;
        p.Rs422 = 0;
        p.SocketPortNumber = -1;
        p.IsServer = true;
        memset(p.ClientIpAddress, 0, sizeof p.ClientIpAddress);
        // Has to start false: with the zero address below, a set flag would make the port serve
        // nobody.
        p.AcceptFromSet = false;
        memset(p.AcceptFromAddress, 0, sizeof p.AcceptFromAddress);
        p.SourceOffset = 0;
        p.DestOffset = 0;
        p.Controlling = false;
        p.ControllingLevels = 0;
        p.ValidDestStart = 1;
        p.ValidDestEnd = 64;
        p.ValidLevels = SC_ALL_LEVELS;
        p.AllowUpdatesAsTakes = false;
        p.PeriodicRefresh = false;
        p.PeriodicRefreshTimeMs = 0;
        p.PeriodicPoll = false;
        p.PeriodicPollTimeMs = 0;
        p.RefreshRoutesOnNewConnection = false;
        p.ProtocolExtensions = 0;
    }
    for (TDeviceSettings& d : deviceSettings) {
        d.DeviceType = DEVTYPE_NONE;
        d.DeviceVebus = -1;
        d.DeviceCode = -1;
        memset(d.DeviceIpAddress, 0, sizeof d.DeviceIpAddress);
        d.DeviceInterface = PORT_NONE;
        d.DeviceInterfaceId = -1;
        d.DeviceProtocol = PROTOCOL_NONE;
        memset(d.DeviceConfigFilename, 0, sizeof d.DeviceConfigFilename);
        d.DeviceLevels = SC_ALL_LEVELS;
        memset(d.DeviceOptions, 0, sizeof d.DeviceOptions);
    }
    for (TSalvo& s : systemSalvos) {
        s.NumberOfXpts = 0;
        memset(s.Xpts, 0, sizeof s.Xpts);
    }
    // Each level starts with just its own bit: index 3 gets 1 << 3, which is 8.
    for (unsigned n = 0; n < SC_MAX_LEVELS; ++n) {
        triggerLevelOnIn[n] = static_cast<TLevel>(1u << n);
        triggerLevelOnOut[n] = static_cast<TLevel>(1u << n);
    }
    // Never set by the file and read by nothing; zero rather than garbage.
    memset(&schSettings, 0, sizeof schSettings);
    consoleIdleMinutes = SC_CONSOLE_IDLE_MINUTES;
}

TPortSettings* CScConfig::GetPortSettings(int i)
{
    return (i >= 0 && i < SC_MAX_PORT_SETTINGS) ? &portSettings[i] : nullptr;
}

TDeviceSettings* CScConfig::GetDeviceSettings(int i)
{
    return (i >= 0 && i < SC_MAX_DEVICE_SETTINGS) ? &deviceSettings[i] : nullptr;
}

TSalvo* CScConfig::GetSalvo(int i)
{
    return (i >= 0 && i < SC_MAX_SALVOS) ? &systemSalvos[i] : nullptr;
}

const TSalvo* CScConfig::GetSalvo(int i) const
{
    return (i >= 0 && i < SC_MAX_SALVOS) ? &systemSalvos[i] : nullptr;
}

// The argument is an index although it has the mask type; the result is a mask. With the defaults,
// index 2 returns 4 and index 16 returns 0.
TLevel CScConfig::GetLevelToTriggerOnIn(TLevel level) const
{
    return level < SC_MAX_LEVELS ? triggerLevelOnIn[level] : 0;
}

// Reads a table separate from the one for takes, so a change to one leaves the other as it was.
TLevel CScConfig::GetLevelToTriggerOnOut(TLevel level) const
{
    return level < SC_MAX_LEVELS ? triggerLevelOnOut[level] : 0;
}
