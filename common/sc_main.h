// Top of the controller: the global managers, the start-up sequence, the
// main loop and the reconfiguration listener.
#pragma once

#include <atomic>

#include "syscfg/syscfg_notify_mgr.h"

class CProtocolManager;
class CPortManager;
class CConfigurationManager;
class CDumbPanelManager;
class CDeviceManager;
class CNameTableManager;
class CRouterManager;

class CScCfgListener : public CSysCfgListener {
public:
    using CSysCfgListener::ActivateNewConfiguration;
    void ActivateNewConfiguration() override;
};

extern CProtocolManager _protocolManager;
extern CPortManager _portManager;
extern CConfigurationManager _configManager;
extern CDumbPanelManager _dumbPanelManager;
extern CDeviceManager _deviceManager;
extern CNameTableManager _nametableManager;
extern CRouterManager _routerManager;
extern CScCfgListener _configListener;

extern std::atomic<bool> main_task_started;
extern std::atomic<bool> sc_config_complete;

void InitSysConfigNotifyMgr(int argc, char** argv);
[[noreturn]] void main_task(void*);

// The start-up sequence (steps 1 to 10) and one pass of the main loop
// (re-read the Vebus address, wait for a request, shut down, configure);
// main_task is the first followed by the second for ever.
void ScStartup();
void ScMainLoopOnce();

CSysCfgListener* GetScConfigListener();
// Development switch: off-poll period of the Zirodo-Zire server in ms.
void ScSetZireOffPollMs(int ms);
// Development switch: a telnet console minute lasts ms (1..60000): the login
// time-out and the unit of ConsoleIdleMinutes.
void ScSetConsoleMinuteMs(int ms);
void SCActivateConfig();
int ReconfigureDevice(int deviceId);
bool ScInitComplete();
bool SCGetConfigName(char* confName);
