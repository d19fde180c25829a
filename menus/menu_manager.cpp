/*
 * Runs one text menu on two consoles, the process's own and a telnet port, and supplies the
 * actions behind its entries. Init attaches a port to each console number and hands both the same
 * static tree; until it has finished, ServiceMenus does nothing. Each pass serves console 0, then
 * either the login or the menu of console 1, and closes the telnet connection when that step calls
 * for it. Actions receive the typed text and a console number and reach the routing data through
 * the manager pointers, which may be null.
 */
#include "menus/menu_manager.h"

#include <string.h>

#include "common/system/config_manager.h"
#include "common/routing/device_manager.h"
#include "common/routing/protocol.h"
#include "common/routing/protocol_manager.h"
#include "common/base/sc_assert.h"
#include "common/base/trace.h"
#include "common/vebus/uart_census.h"
#include "platform_linux/platform_services.h"

CProtocolManager* CMenuManager::_pProtocolManager = nullptr;
CConfigurationManager* CMenuManager::_pConfigManager = nullptr;
CAcceptServer CMenuManager::_telnetAcceptServer;
CTelnetSocket CMenuManager::_telnetMenuSocket;
CPlatformConsole CMenuManager::_console;
CSessionGuardPort CMenuManager::_telnetSession;
bool CMenuManager::_initd = false;

namespace {

// ---- the menu tree (children before their parents)

menu_entry_t m_show_route_table = {"Show route table", true, {show_route_table, "Enter level [1-16] > "}, {}, {}, {}};
menu_entry_t m_show_protocols = {"Show system protocols", true, {show_system_protocols, ""}, {}, {}, {}};
menu_entry_t m_show_devices = {"Show managed devices", true, {show_managed_devices, ""}, {}, {}, {}};
// A parent names its children by address, so a new action needs its own entry above and a pointer
// in a parent's list; without the pointer nothing in the tree leads to it.
menu_entry_t m_monitoring = {"Monitoring", false, {nullptr, "> "}, {}, {},
                             {&m_show_route_table, &m_show_protocols, &m_show_devices}};

menu_entry_t m_reboot = {"Reboot Card", true, {reboot_card, "Reboot Card? [y/n] > "}, {}, {}, {}};
menu_entry_t m_reconfigure = {"Reconfigure", true, {reconfigure_card, "Reconfigure Card? [y/n] > "}, {}, {}, {}};
menu_entry_t m_card_details = {"Show card details", true, {show_card_details, ""}, {}, {}, {}};
menu_entry_t m_buzzer = {"Enable card buzzer", true, {card_enable_buzzer, ""}, {}, {}, {}};
menu_entry_t m_processes = {"Show CPU processes", true, {show_cpu_processes, ""}, {}, {}, {}};
menu_entry_t m_engineering = {"Engineering", false, {display_debug_warning, "> "}, {}, {},
                              {&m_reboot, &m_reconfigure, &m_card_details, &m_buzzer, &m_processes}};

menu_entry_t m_trace_off = {"Disable all trace output", true, {set_trace_disable_all, ""}, {}, {}, {}};
menu_entry_t m_trace_enable = {"Enable Trace Item", true, {set_trace_enable, "Enter bit number 0 - 31 > "}, {}, {}, {}};
menu_entry_t m_trace_disable = {"Disable Trace Item", true, {set_trace_disable, "Enter bit number 0 - 31 > "},
                                {}, {}, {}};
menu_entry_t m_logging = {"Logging - Engineering Only", false, {show_logging_info, "> "}, {}, {},
                          {&m_trace_off, &m_trace_enable, &m_trace_disable}};

menu_entry_t m_main = {"Main Menu", false, {display_warning, "> "}, {}, {explain_main_exit, ""},
                       {&m_monitoring, &m_engineering, &m_logging}};

// Leading decimal digits of a typed text (after optional blanks), or -1
// when there are none. Values past 99999 stay there, so nothing overflows.
// Calls f(index, protocol, port name, port number) for every running protocol.
template <class F>
void ForEachProtocol(F f)
{
    CProtocolManager* pm = CMenuManager::GetProtocolManager();
    for (int i = 0; pm != nullptr && i < CProtocolManager::kMaxProtocols; ++i) {
        CProtocol* p = pm->GetProtocolByIndex(i);
        // The walk ends at the first null, so protocols must fill the indexes from 0 without gaps;
        // one behind a gap would not be visited.
        if (p == nullptr)
            break;
        int number = 0;
        const char* port = get_interface_name(p, &number);
        f(i, p, port, number);
    }
}

// One device's description from its protocol.
const int kDeviceLineMax = 120;

long ParseNumber(const char* text)
{
    if (text == nullptr)
        return -1;
    const char* p = text;
    while (*p == ' ' || *p == '\t')
        ++p;
    if (*p < '0' || *p > '9')
        return -1;
    long n = 0;
    // Once n has reached 100000 further digits are passed over but not added: 1234567 gives
    // 123456. A long entry therefore cannot overflow into a small number that looks valid.
    for (; *p >= '0' && *p <= '9'; ++p) {
        if (n < 100000)
            n = n * 10 + (*p - '0');
    }
    return n;
}

char FirstChar(const char* text)
{
    // Blanks are not skipped here, unlike in ParseNumber, so a y typed after a blank does not
    // count as yes. Null and empty text both give the zero character.
    return text != nullptr ? text[0] : '\0';
}

}  // namespace

// ---- the manager

void CMenuManager::Init(CProtocolManager* pm, CConfigurationManager* cm)
{
    FATAL_ASSERT(!_initd);
    _pProtocolManager = pm;
    _pConfigManager = cm;
    menuio_init();
    _telnetAcceptServer.InitResources();
    _telnetMenuSocket.InitResources();
    _console.InitResources();
    _telnetAcceptServer.SetServerPort(MENU_TELNET_PORT);
    _telnetAcceptServer.RegisterServerSocket(&_telnetMenuSocket);
    _telnetAcceptServer.Start();
    _telnetMenuSocket.Init(MENU_TELNET_PORT);
    _telnetSession.Attach(&_telnetMenuSocket);
    // These port numbers are the console numbers used by the calls below. Console 1 gets the
    // session guard attached to the telnet socket, not the socket itself, and ServiceMenus asks
    // that guard about new visitors.
    menuio_attach_port(0, &_console);
    menuio_attach_port(1, &_telnetSession);
    menuio_set_telnet(1, true);
    char version[30];
    CPlatformServices::GetSystemVersion(version, sizeof version);
    sc_menu_init(0, "HLX41M", version);
    sc_menu_init(1, "HLX41M", version);
    // Set last, so that a ServiceMenus call before this point touches no half-prepared console.
    _initd = true;
}

void CMenuManager::ServiceMenus()
{
    if (!_initd)
        return;
    menu_loop(0);

    // A new telnet visitor starts a fresh dialogue, decided here on the main
    // task before any of its input is read.
    if (_telnetSession.TakeNewSession()) {
        menu_new_session(1);
        // Packed with the first byte highest: 1, 2, 3, 4 becomes 0x01020304. Each byte is widened
        // before its shift, because 128 or more shifted by 24 does not fit a signed int.
        unsigned char ip[4] = {};
        _telnetMenuSocket.GetPeerAddress(ip);
        menu_set_peer(1, static_cast<uint32_t>(ip[0]) << 24 | static_cast<uint32_t>(ip[1]) << 16 |
                             static_cast<uint32_t>(ip[2]) << 8 | ip[3]);
    }
    // Read on every pass, so the limit follows the configuration the manager holds at that moment;
    // the constant stands in when there is no manager.
    const int idleMinutes = _pConfigManager != nullptr ? _pConfigManager->GetScConfig()->consoleIdleMinutes
                                                       : SC_CONSOLE_IDLE_MINUTES;
    bool close = false;
    // The idle limit is tested before the menu runs, so an expired session is closed without
    // acting on further input. While menuAuthenticate is not set, the login step runs instead, and
    // its -1 asks for the close.
    if (menuAuthenticate) {
        close = menu_idle_expired(1, static_cast<uint32_t>(idleMinutes));
        if (!close)
            menu_loop(1);
    } else {
        close = menu_authenticate(1) == -1;
    }
    if (close) {
        // Unread type-ahead would turn the close into a reset that can
        // swallow the last message on its way to the client.
        menu_flush_input(1);
        _telnetMenuSocket.CloseConnection();
    }
}

void CMenuManager::Reconfigure()
{
    if (_pConfigManager != nullptr)
        _pConfigManager->ActivateNewConfiguration();
}

CRouteTable* CMenuManager::GetRouteTable()
{
    // The protocol manager is itself a route table, so this is a plain conversion to its base
    // class; a null manager gives a null table, which show_route_table checks for.
    return _pProtocolManager;
}

menu_entry_t* sc_menu_root()
{
    return &m_main;
}

void sc_menu_init(int ctrl, const char* product, const char* version)
{
    menu_init(ctrl, &m_main, product, version);
}

// ---- names

const char* get_protocol_name(CProtocol* p)
{
    if (p == nullptr)
        return "Unknown";
    const CProtocolManager* pm = CMenuManager::GetProtocolManager();
    return pm != nullptr ? pm->GetProtocolTable().MenuName(p->GetProtocolType()) : "Unknown";
}

const char* get_interface_name(CProtocol* p, int* number)
{
    int dummy = 0;
    if (number == nullptr)
        number = &dummy;
    // A protocol's interface is the port object it was added with.
    IPortIO* port = p != nullptr ? static_cast<IPortIO*>(p->GetProtocolInterface()) : nullptr;
    if (port == nullptr) {
        *number = 0;
        return "Unknown Idx";
    }
    // Serial and VEBUS ids are shown one higher, so serial id 0 reads COM 1, while the network
    // kinds show the id unchanged. show_card_details compares the returned text with COM and
    // VEBUS, so those words cannot be changed here alone.
    switch (port->GetInterfaceType()) {
    case PORT_TYPE_SERIAL:
        *number = port->GetInterfaceId() + 1;
        return "COM";
    case PORT_TYPE_VEBUS:
        *number = port->GetInterfaceId() + 1;
        return "VEBUS";
    case PORT_TYPE_TCP_SERVER:
        *number = port->GetInterfaceId();
        return "TCP Server Port";
    case PORT_TYPE_TCP_CLIENT:
        *number = port->GetInterfaceId();
        return "TCP Client Port";
    case PORT_TYPE_UDP:
        *number = port->GetInterfaceId();
        return "UDP Port";
    default:
        *number = 0;
        return "Unknown Idx";
    }
}

// ---- actions

int display_warning(const char*, int, int ctrl)
{
    menu_printf(ctrl, "NOTE: In all menus, changes made will only take\n\r");
    menu_printf(ctrl, "effect if you select \"Save and Exit\"\n\n\n\r");
    return 0;
}

int explain_main_exit(const char*, int, int ctrl)
{
    menu_printf(ctrl, "The main menu has nothing to exit to: X draws it again. To end the session, close the\n");
    menu_printf(ctrl, "telnet connection (in telnet: Ctrl-] and then quit).\n");
    return 0;
}

int display_debug_warning(const char*, int, int ctrl)
{
    menu_printf(ctrl, "NOTE: This option should only be used under the\n\r");
    menu_printf(ctrl, "supervision of Halvek technical support staff.\n\n\n");
    return 0;
}

int show_route_table(const char* text, int, int ctrl)
{
    long level = ParseNumber(text);
    // Typed levels count from 1 and the table's from 0, hence level - 1 below. Text without a
    // number arrives as -1 and is refused here too.
    if (level < 1 || level > static_cast<long>(SC_MAX_LEVELS)) {
        menu_printf(ctrl, "Error: Incorrect level number!\n\r");
        return 0;
    }
    CRouteTable* rt = CMenuManager::GetRouteTable();
    menu_printf(ctrl, "Output 1   2   3   4   5   6   7   8   9  10  11  12  13  14  15  16\t\n");
    // The grid covers 64 outputs in rows labelled 0001, 0017, 0033 and 0049. Row 2, column 3 is
    // index 35 and stands for output 36.
    for (int row = 0; row < 4; ++row) {
        menu_printf(ctrl, "%04d: ", row * 16 + 1);
        for (int col = 0; col < 16; ++col) {
            TSrcDest dest = static_cast<TSrcDest>(row * 16 + col);
            // Without a route table each cell takes the same 65535 as an output with no source, so
            // the grid is drawn with dashes. Real sources print one higher than stored, 0 as 001.
            TSrcDest src = rt != nullptr ? rt->GetXPT(dest, static_cast<int>(level - 1)) : 65535;
            if (src == 65535)
                menu_printf(ctrl, "--- ");
            else if (src == SRCDEST_IDLE)
                menu_printf(ctrl, "IDL ");  // its number would break the column
            else
                menu_printf(ctrl, "%03d ", src + 1);
        }
        menu_printf(ctrl, "\n");
    }
    return 0;
}

int show_system_protocols(const char*, int, int ctrl)
{
    menu_printf(ctrl, "System Protocols:\n");
    menu_printf(ctrl, "IDX   Protocol    Port\n");
    ForEachProtocol([ctrl](int i, CProtocol* p, const char* port, int number) {
        menu_printf(ctrl, "%02d:   %s on %s %d\n", i + 1, get_protocol_name(p), port, number);
    });
    menu_printf(ctrl, "\n");
    return 0;
}

int show_managed_devices(const char*, int, int ctrl)
{
    menu_printf(ctrl, "Managed Devices:\n");
    menu_printf(ctrl, "Desc\t   Protocol\t\t  Port\t\tState\n");
    CProtocolManager* pm = CMenuManager::GetProtocolManager();
    CDeviceManager* dm = pm != nullptr ? pm->GetDeviceManager() : nullptr;
    for (int id = 0; dm != nullptr && id <= 254; ++id) {
        if (!dm->GetDeviceValid(id))
            continue;
        // No owner means offline, but an owned device can be offline too, by its status. The first
        // line prints the id in hexadecimal and the second in decimal: 26 appears as 1a, then as
        // address 26.
        CProtocol* owner = dm->GetOwnerProtocol(id);
        if (owner == nullptr) {
            menu_printf(ctrl, "Device %02x is [OFFLINE]\n", id);
        } else {
            int number = 0;
            const char* port = get_interface_name(owner, &number);
            menu_printf(ctrl, "Device %02x %s on %s %d [%s]\n", id, get_protocol_name(owner), port, number,
                        dm->GetDeviceStatus(id) == DEVICESTAT_ONLINE ? "ONLINE" : "OFFLINE");
        }
        // The address as the system file counts it, and what its protocol knows.
        CProtocol* p = owner != nullptr ? owner : dm->GetAttachedProtocol(id);
        // Without an owner the attached protocol is used, so an offline device still shows its
        // port; only when neither exists is there nothing more to print.
        if (p == nullptr) {
            menu_printf(ctrl, "    address %d: given to no protocol\n", id);
            continue;
        }
        int number = 0;
        const char* port = get_interface_name(p, &number);
        char what[kDeviceLineMax];
        if (p->DescribeDevice(id, what, sizeof what))
            menu_printf(ctrl, "    address %d on %s %d, %s: %s\n", id, port, number, get_protocol_name(p), what);
        else
            menu_printf(ctrl, "    address %d on %s %d, %s\n", id, port, number, get_protocol_name(p));
    }
    menu_printf(ctrl, "\n");
    return 0;
}

int reboot_card(const char* text, int, int ctrl)
{
    // Only the first character decides, so y and yes both reboot. An n returns silently, and an
    // empty line is reported as invalid.
    char c = FirstChar(text);
    if (c == 'Y' || c == 'y') {
        menu_printf(ctrl, "Rebooting...\n");
        menu_flush(ctrl);
        menu_flush_input(ctrl);  // so the message is not lost to a reset
        CPlatformServices::Reboot();
    } else if (c != 'N' && c != 'n') {
        menu_printf(ctrl, "Invalid entry, must be y/n\n");
    }
    return 0;
}

int reconfigure_card(const char* text, int, int ctrl)
{
    char c = FirstChar(text);
    if (c == 'Y' || c == 'y')
        CMenuManager::Reconfigure();
    else if (c != 'N' && c != 'n')
        menu_printf(ctrl, "Invalid entry, must be y/n\n");
    return 0;
}

// What each UART lost, then the census of every fixed pool (a pool that
// ran out shows misses).
int show_card_details(const char*, int, int ctrl)
{
    char line[240];
    // Lines are asked for by number until the call returns false, so no count is needed. Printing
    // through %s keeps a percent sign in the text from being read as a format.
    for (int n = 0; UartCensusLine(n, line, sizeof line); ++n)
        menu_printf(ctrl, "%s", line);
    // What the protocols on the lines count (a flood of garbage shows here).
    ForEachProtocol([ctrl, &line](int, CProtocol* p, const char* port, int number) {
        // This return leaves only the lambda; the walk goes on with the next protocol. The shared
        // line buffer can be reused because the census lines have already been printed.
        if (strcmp(port, "COM") != 0 && strcmp(port, "VEBUS") != 0)
            return;
        for (int n = 0; p->CardDetailLine(n, line, sizeof line); ++n)
            menu_printf(ctrl, "%s on %s %d: %s\n", get_protocol_name(p), port, number, line);
    });
    CConfigurationManager* cm = CMenuManager::GetConfigManager();
    if (cm == nullptr)
        return 0;
    SPoolFigures pools[CConfigurationManager::kCensusPools];
    const int n = cm->PoolCensus(pools, CConfigurationManager::kCensusPools);
    if (n == 0)
        return 0;  // a process that built no pool
    menu_printf(ctrl, "Card details:\n");
    menu_printf(ctrl, "Pool             Size  In use  High  Misses\n");
    for (int i = 0; i < n; ++i)
        menu_printf(ctrl, "%-14s %6u %7u %5u %7u\n", pools[i].Name, pools[i].Size, pools[i].InUse,
                    pools[i].HighWater, pools[i].Misses);
    menu_printf(ctrl, "\n");
    return 0;
}

int card_enable_buzzer(const char*, int, int)
{
    return 0;
}

int show_cpu_processes(const char*, int, int)
{
    return 0;
}

int show_logging_info(const char*, int, int ctrl)
{
    menu_printf(ctrl, "NOTE: This option should only be used under the\n\r");
    menu_printf(ctrl, "supervision of Halvek technical support staff.\n\n");
    menu_printf(ctrl, "Logged Items\n");
    // Loaded once, so all rows show the same moment even if an item is switched meanwhile. Mask 5
    // shows items 0 and 2 as 1. TRACE_ITEM_COUNT must not exceed 32, since a 32-bit value cannot
    // be shifted that far.
    const uint32_t mask = __trace_enable_bitmap.load();
    for (int n = 0; n < TRACE_ITEM_COUNT; ++n)
        menu_printf(ctrl, " Log Item %d [%s] = %d\n", n, __trace_names[n], (mask >> n) & 1u ? 1 : 0);
    menu_printf(ctrl, "\n");
    menu_printf(ctrl, "\n\n");
    return 0;
}

int set_trace_disable_all(const char*, int, int)
{
    TraceClearAll();
    return 0;
}

int set_trace_enable(const char* text, int, int)
{
    long bit = ParseNumber(text);
    // Unusable input is dropped without a message: 32 fails the upper test, and text without
    // digits gives -1, which fails the lower one.
    if (bit >= 0 && bit <= 31)
        TraceEnable(static_cast<int>(bit));
    return 0;
}

int set_trace_disable(const char* text, int, int)
{
    long bit = ParseNumber(text);
    if (bit >= 0 && bit <= 31)
        TraceDisable(static_cast<int>(bit));
    return 0;
}
