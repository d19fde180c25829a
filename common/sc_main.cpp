/*
 * Defines the controller's global managers and drives them: ScStartup initialises them in a fixed
 * order, then main_task repeats ScMainLoopOnce, which waits for a reconfiguration request, shuts
 * the running configuration down and builds the next. Requests from the notify manager arrive
 * through _configListener, which passes them to _configManager for the loop to find. Two atomics
 * show other threads the progress: main_task_started after start-up, sc_config_complete after the
 * first Configure.
 */
#include "common/sc_main.h"

#include <stdio.h>
#include <string.h>

#include "common/protocols/protocol_table.h"
#include "common/system/config_manager.h"
#include "common/routing/device_manager.h"
#include "common/system/dumb_panel_manager.h"
#include "common/system/nametable_manager.h"
#include "common/system/port_manager.h"
#include "common/zire/raziv_protocol.h"
#include "common/routing/protocol_manager.h"
#include "common/routing/router_manager.h"
#include "common/base/trace.h"
#include "menus/menu_manager.h"
#include "platform_linux/platform_services.h"
#include "platform_linux/serial_port.h"

// Constructed before main, in this order, and never destroyed. The card's
// protocol table is bound here and nowhere else.
CProtocolManager _protocolManager(BuiltInProtocolTable());
CPortManager _portManager;
CConfigurationManager _configManager(BuiltInProtocolTable());
CDumbPanelManager _dumbPanelManager;
CDeviceManager _deviceManager;
CNameTableManager _nametableManager;
CRouterManager _routerManager;
CScCfgListener _configListener;

std::atomic<bool> main_task_started{false};
std::atomic<bool> sc_config_complete{false};

CSysCfgListener* GetScConfigListener()
{
    return &_configListener;
}

void InitSysConfigNotifyMgr(int, char**)
{
    CSysCfgNotifyMgr* mgr = get_syscfg_notify_mgr();
    if (mgr == nullptr)
        return;
    CSysCfgListener* listeners[1] = {GetScConfigListener()};
    mgr->Init(listeners, 1, true);
}

void CScCfgListener::ActivateNewConfiguration()
{
    // CConfigurationManager::Init sets _activateRequired to false, so a request passed on during
    // start-up could be wiped. The wait holds it back until that is over.
    while (!main_task_started)
        CPlatformServices::ThreadSleepMs(10);
    SCActivateConfig();
}

void SCActivateConfig()
{
    _configManager.ActivateNewConfiguration();
}

int ReconfigureDevice(int deviceId)
{
    return _deviceManager.SetDeviceReconfigureRequired(deviceId) ? 1 : 0;
}

bool ScInitComplete()
{
    return main_task_started;
}

// Returns whether a configuration has been built; a null confName asks for that alone. Otherwise
// confName needs room for SC_CONFIG_NAME_LEN bytes, and it is left untouched while the result is
// false.
bool SCGetConfigName(char* confName)
{
    bool complete = sc_config_complete;
    if (complete && confName != nullptr) {
        strncpy(confName, _configManager.GetScConfig()->configName, SC_CONFIG_NAME_LEN - 1);
        // strncpy adds no terminator when the name fills the limit.
        confName[SC_CONFIG_NAME_LEN - 1] = '\0';
    }
    return complete;
}

void ScStartup()
{
    StartupPrint("PlatformServices Init\n");
    CPlatformServices::Init();

    StartupPrint("LED Init\n");
    CPlatformIndicator::Init();
    CPlatformServices::SetCardMaster(true);

    StartupPrint("SerialPort Global Init\n");
    CSerialPort::InitSerialPorts();

    StartupPrint("Device Status Manager Init\n");
    _deviceManager.Init();

    StartupPrint("Nametable Manager Init\n");
    _nametableManager.Init();

    StartupPrint("Protocol Manager Init\n");
    // Runs before _configManager.Init, so GetScConfig has to work on a manager that has only been
    // constructed.
    _protocolManager.Init(_configManager.GetScConfig(), &_deviceManager, &_nametableManager);

    StartupPrint("Port Manager Init\n");
    _portManager.Init();

    StartupPrint("Configuration Manager Init\n");
    _configManager.Init(&_protocolManager, &_portManager, &_dumbPanelManager, &_deviceManager, &_nametableManager,
                        &_routerManager);

    StartupPrint("Menu Init\n");
    CMenuManager::Init(&_protocolManager, &_configManager);

    // Set last, because it lets a listener waiting in ActivateNewConfiguration go on.
    main_task_started = true;
    StartupPrint("Starting main loop\n");
}

void ScMainLoopOnce()
{
    CPlatformServices::ReReadVebusAddress();
    StartupPrint("Main started, waiting on configuration\n");
    // Menus and the indicator are serviced from this wait, so this loop does not serve them while
    // Configure runs below.
    while (!_configManager.ReconfigureRequired()) {
        CPlatformServices::ThreadSleepMs(100);
        CMenuManager::ServiceMenus();
        CPlatformIndicator::Service();
    }
    _configManager.Shutdown();
    StartupPrint("ConfigManager.Configure\n");
    _configManager.Configure();
    sc_config_complete = true;
}

void main_task(void*)
{
    ScStartup();
    for (;;)
        ScMainLoopOnce();
}

void ScSetZireOffPollMs(int ms)
{
    CRazivProtocol::SetOffPollPeriodMs(ms);
}

void ScSetConsoleMinuteMs(int ms)
{
    // A value out of range leaves the current minute unchanged. The lower bound also keeps a
    // negative ms from becoming a huge number in the cast.
    if (ms >= 1 && ms <= static_cast<int>(MENU_MINUTE_MS))
        menu_set_minute_ms(static_cast<uint32_t>(ms));
}
