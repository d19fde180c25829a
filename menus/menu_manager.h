// The controller's maintenance console: the process console (console 0,
// shows the main menu, takes no input) and the telnet menu on TCP 2005
// (console 1, behind a login), served from the main task.
//
// Owned by: static members, constructed before main, never destroyed.
// Threads:  Init and ServiceMenus run on the main task; the telnet port's
//           own threads are the port's business.
#pragma once

#include "menus/menus.h"
#include "menus/session_port.h"
#include "platform_linux/accept_server.h"
#include "platform_linux/platform_console.h"
#include "platform_linux/server_socket.h"

class CProtocolManager;
class CConfigurationManager;
class CRouteTable;
class CProtocol;

const int MENU_TELNET_PORT = 2005;

class CMenuManager {
public:
    // Once at start-up, after the configuration manager.
    static void Init(CProtocolManager* pm, CConfigurationManager* cm);
    // Every 100 ms from the main loop.
    static void ServiceMenus();
    // Asks the main task for one rebuild of the configuration.
    static void Reconfigure();

    static CRouteTable* GetRouteTable();
    static CProtocolManager* GetProtocolManager() { return _pProtocolManager; }
    static CConfigurationManager* GetConfigManager() { return _pConfigManager; }

    // For tests of the actions without the ports.
    static void SetManagers(CProtocolManager* pm, CConfigurationManager* cm)
    {
        _pProtocolManager = pm;
        _pConfigManager = cm;
    }

private:
    static CProtocolManager* _pProtocolManager;
    static CConfigurationManager* _pConfigManager;
    static CAcceptServer _telnetAcceptServer;
    static CTelnetSocket _telnetMenuSocket;
    static CPlatformConsole _console;
    static CSessionGuardPort _telnetSession;
    static bool _initd;
};

// The controller's menu tree and its console set-up.
menu_entry_t* sc_menu_root();
void sc_menu_init(int ctrl, const char* product, const char* version);

// Display names of a protocol kind and of a protocol's port.
const char* get_protocol_name(CProtocol* p);
const char* get_interface_name(CProtocol* p, int* number);

// The actions behind the entries: (typed text, length, console); return 0.
int display_warning(const char* text, int len, int ctrl);
int display_debug_warning(const char* text, int len, int ctrl);
int show_route_table(const char* text, int len, int ctrl);
int show_system_protocols(const char* text, int len, int ctrl);
int show_managed_devices(const char* text, int len, int ctrl);
int reboot_card(const char* text, int len, int ctrl);
int reconfigure_card(const char* text, int len, int ctrl);
int show_card_details(const char* text, int len, int ctrl);
int card_enable_buzzer(const char* text, int len, int ctrl);
int show_cpu_processes(const char* text, int len, int ctrl);
int show_logging_info(const char* text, int len, int ctrl);
// "X" on the main menu: says how a session ends.
int explain_main_exit(const char* text, int len, int ctrl);
int set_trace_disable_all(const char* text, int len, int ctrl);
int set_trace_enable(const char* text, int len, int ctrl);
int set_trace_disable(const char* text, int len, int ctrl);
