/*
 * Fills a CScConfig from a KESL text file through parser callbacks: Init sets the defaults, then
 * LoadConfig runs the parser, which calls back into this object as it meets definitions and
 * assignments. x_startDefinition keeps the index of the port, device, salvo, crosspoint or level
 * being opened, and x_assign looks up the key and writes the value to the entry that index
 * selects. A salvo crosspoint differs: its source, destination and levels are collected first and
 * stored by x_endDefinition when the definition closes. Doubtful input is reported through
 * Ignored, and reading goes on.
 */
#include "config/sc_config_parser.h"

#include <ctype.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "common/base/sc_assert.h"
#include "common/base/trace.h"
#include "config/kesl_reader_util.h"
#include "kesl/parser.h"
#include "platform_linux/platform_services.h"

namespace {

// Container types such as KnownPorts need a row although nothing acts on them: a type without one
// looks up as 0 and x_startDefinition reports it as unknown.
const SKeslName kObjects[] = {
    {SL_OBJ_CONFIG_SETTINGS, "ConfigSettings"},
    {SL_OBJ_KNOWN_SCH_SETTINGS, "KnownSchedulerSettings"},
    {SL_OBJ_KNOWN_PORTS, "KnownPorts"},
    {SL_OBJ_PORT, "Port"},
    {SL_OBJ_KNOWN_DEVICES, "KnownDevices"},
    {SL_OBJ_DEVICE, "Device"},
    {SL_OBJ_KNOWN_SALVOS, "KnownSalvos"},
    {SL_OBJ_SALVO, "Salvo"},
    {SL_OBJ_SALVO_XPT, "SalvoXpt"},
    {SL_OBJ_EXT_SC_LEV, "ExtScLev"},
    {SL_OBJ_KNOWN_BARRED_ROUTES, "KnownBarredRoutes"},
    {SL_OBJ_BARRED_DEST, "BarredDest"},
    {SL_OBJ_KNOWN_SRMS, "KnownSpecialRouteMaps"},
    {SL_OBJ_SRM, "SpecialRouteMap"},
    {SL_OBJ_SRM_ROUTE, "SRMRoute"},
};

// A row only makes a key known. x_assign still needs a case for it, or a token inside the port or
// device range; the barred-route and SRM keys have rows but no case, so their values are dropped
// without a report.
const SKeslName kKeys[] = {
    {SL_CONFIG_NAME, "configName"},
    {SL_SYSTEM_MODE, "systemMode"},
    {SL_TOLV_SERVER_TARGET, "targetTolvServer"},
    {SL_EARLY_TIME, "EarlyTime"},
    {SL_LATE_TIME, "LateTime"},
    {SL_PROCESS_DELAY, "ProcessDelay"},
    {SL_TIME_CHANGE_WINDOW, "TimeChangeWindow"},
    {SL_PORT_INTERFACE, "Interface"},
    {SL_PORT_PROTOCOL, "Protocol"},
    {SL_PORT_BAUDRATE, "Baudrate"},
    {SL_PORT_PARITY, "Parity"},
    {SL_PORT_DATABITS, "DataBits"},
    {SL_PORT_STOPBITS, "StopBits"},
    {SL_PORT_RS422, "RS422Mode"},
    {SL_PORT_TCPPORT, "TcpPort"},
    {SL_PORT_CLIENT_IP, "ClientIp"},
    {SL_PORT_UDPPORT, "UdpPort"},
    {SL_PORT_REMOTE_IP, "RemoteIp"},
    {SL_PORT_SOURCEOFFSET, "SourceOffset"},
    {SL_PORT_DESTINATIONOFFSET, "DestinationOffset"},
    {SL_PORT_CONTROLLINGPROTOCOL, "ControllingProtocol"},
    {SL_PORT_CONTROLLINGLEVELS, "ControllingLevels"},
    {SL_PORT_VALIDDESTSTART, "ValidDestStart"},
    {SL_PORT_VALIDDESTEND, "ValidDestEnd"},
    {SL_PORT_VALIDLEVELS, "ValidLevels"},
    {SL_PORT_ALLOWUPDATESASTAKES, "AllowUpdatesAsTakes"},
    {SL_PORT_PERIODIC_REFRESH, "PeriodicRefresh"},
    {SL_PORT_PERIODIC_POLL, "PeriodicPoll"},
    {SL_PORT_CUSTOMSETTINGS, "ProtocolCustom"},
    {SL_PORT_REFRESH_ON_CONNECTION, "RefreshOnConnection"},
    {SL_DEVICE_TYPE, "deviceType"},
    {SL_DEVICE_VEBUS, "deviceVebus"},
    {SL_DEVICE_CODE, "deviceCode"},
    {SL_DEVICE_CONFIG, "deviceConfig"},
    {SL_DEVICE_INTERFACE, "deviceInterface"},
    {SL_DEVICE_INTERFACEID, "deviceInterfaceId"},
    {SL_DEVICE_PROTOCOL, "deviceProtocol"},
    {SL_DEVICE_IPADDR, "deviceIp"},
    {SL_DEVICE_LEVELS, "deviceLevels"},
    {SL_DEVICE_OPTIONS, "deviceOptions"},
    {SL_SALVO_SRC, "salvoXptSrc"},
    {SL_SALVO_DST, "salvoXptDest"},
    {SL_SALVO_LEV, "salvoXptLevels"},
    {SL_ITEM_BARRED_LEVEL, "BarredLevel"},
    {SL_ITEM_BARRED_SOURCE, "BarredSrce"},
    {SL_ITEM_SRM_TRIG_LEVS, "SRMTrigLevs"},
    {SL_ITEM_SRM_START_DST, "SRMStartDst"},
    {SL_ITEM_SRM_END_DST, "SRMEndDst"},
    {SL_ITEM_SRM_START_SRC, "SRMStartSrc"},
    {SL_ITEM_SRM_END_SRC, "SRMEndSrc"},
    {SL_ITEM_SRMR_LEVELS, "SRMRLevels"},
    {SL_ITEM_SRMR_DESTINATION, "SRMRDestination"},
    {SL_ITEM_SRMR_SOURCE, "SRMRSource"},
    {SL_TRIG_LEV, "TrigLev"},
    {SL_UPDATE_LEV, "UpdateLev"},
    {SL_PORT_ACCEPT_FROM, "AcceptFrom"},
    {SL_CONSOLE_IDLE_MINUTES, "ConsoleIdleMinutes"},
};
// Adding or removing a key means changing this number too, which makes an accidental loss of a row
// a build error.
static_assert(sizeof kKeys / sizeof kKeys[0] == 57, "the system file knows 57 keys");

const SKeslName kInterfaces[] = {
    {PORT_VEBUS1, "VEBUS1"}, {PORT_VEBUS2, "VEBUS2"}, {PORT_VEBUS3, "VEBUS3"}, {PORT_VEBUS4, "VEBUS4"},
    {PORT_COM1, "COM1"},     {PORT_COM2, "COM2"},     {PORT_COM3, "COM3"},     {PORT_COM4, "COM4"},
    {PORT_COM5, "COM5"},     {PORT_COM6, "COM6"},     {PORT_COM7, "COM7"},     {PORT_COM8, "COM8"},
    {PORT_COM9, "COM9"},     {PORT_COM10, "COM10"},   {PORT_TCP, "TCP"},       {PORT_UDP, "UDP"},
};

const SKeslName kDeviceTypes[] = {
    {DEVTYPE_SC, "Controller"}, {DEVTYPE_PANEL, "Panel"}, {DEVTYPE_ROUTER, "Router"}, {DEVTYPE_KRT, "Krt"},
};

// Takes the row count from the array type, so a table can grow without touching its callers. The
// callers treat 0 as "not in the table", hence no row may use 0 as its kind.
template <size_t N>
int Lookup(const char* text, const SKeslName (&table)[N])
{
    return KeslLookup(text, table, static_cast<int>(N));
}

// The reverse of Lookup: a linear scan that gives the first row with that kind, or null when there
// is none. The text belongs to the static table and must not be freed.
template <size_t N>
const char* NameOf(int kind, const SKeslName (&table)[N])
{
    for (const SKeslName& n : table)
        if (n.kind == kind)
            return n.text;
    return nullptr;
}

// Text too long for dst is cut to size - 1 characters and still terminated; a null src gives an
// empty string.
void CopyBounded(char* dst, size_t size, const char* src)
{
    snprintf(dst, size, "%s", src != nullptr ? src : "");
}

}  // namespace

// Only a reference to kinds is kept, so the table must outlive the parser. pConfig stays null
// until Init, and x_assign drops every assignment while it is null.
CScConfigParser::CScConfigParser(const CProtocolTable& kinds)
    : m_kinds(kinds),
      port_ind(0),
      device_ind(0),
      salvo_ind(0),
      salvo_xpt_ind(0),
      level_ind(0),
      pConfig(nullptr),
      current_dest(SRCDEST_NONE),
      current_source(SRCDEST_NONE),
      current_level(16)
{
}

bool CScConfigParser::SystemFileName(int address, char* pName, int size)
{
    if (pName == nullptr || size <= 0)
        return false;
    // Address 0x1A gives "system1a.kesl", 13 characters, so size must be at least 14. snprintf
    // returns the length it wanted to write, which is how the next line detects a cut name.
    int n = snprintf(pName, static_cast<size_t>(size), "system%02x.kesl", static_cast<unsigned>(address));
    return n > 0 && n < size;
}

// Resets the indices and the collected crosspoint, so that a parser used a second time carries
// nothing over from the previous file. config is held by pointer and must stay alive while parsing
// runs.
bool CScConfigParser::Init(const char* dir, CScConfig& config)
{
    Semantics::init();
    pConfig = &config;
    FATAL_ASSERT(pConfig != nullptr);
    port_ind = device_ind = salvo_ind = salvo_xpt_ind = 0;
    level_ind = 0;
    current_dest = current_source = SRCDEST_NONE;
    current_level = 16;
    // The defaults have to come before the file: the callbacks write only what the file mentions,
    // and everything else keeps the value set here.
    pConfig->Init();
    LoadConfig(dir);
    return true;
}

// Called on its own, this lays the file over whatever the configuration already holds, without
// resetting defaults or indices. A name or path that does not fit and a file that does not open
// also end in true, so the result says nothing about whether a file was read.
bool CScConfigParser::LoadConfig(const char* dir)
{
    char file[32];
    char path[255];  // what the file stream can hold
    if (!SystemFileName(CPlatformServices::GetVebusAddress(), file, sizeof file))
        return true;
    SC_TRACE(TRACE_CONFIGURATION, "Load file %s\n", file);
    if (!KeslJoinPath(dir, file, path, sizeof path))
        return true;
    filebuf.setfile(path);
    if (filebuf.open('r') != nullptr) {
        Parser parser;
        // Passing this as the semantics object is what makes the parser call x_startDefinition,
        // x_assign and x_endDefinition; all changes to the configuration happen inside parse.
        parser.init(&filebuf, this);
        parser.parse(0, nullptr);
    }
    filebuf.close();
    return true;
}

// A word missing from the table becomes the enum value 0; AssignPort compares the result with
// PORT_NONE to notice that.
ePortInterface CScConfigParser::DecodePortInterface(const char* text)
{
    return static_cast<ePortInterface>(Lookup(text, kInterfaces));
}

const char* CScConfigParser::PortInterfaceName(ePortInterface iface)
{
    return NameOf(iface, kInterfaces);
}

// Formats into a stack buffer and hands it to the virtual x_ignored. The text is cut at 319
// characters and is valid only during that call, so an override that wants to keep it must copy
// it.
void CScConfigParser::Ignored(const char* fmt, ...)
{
    char text[320];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    x_ignored(text);
}

// Level letters beyond the 16 levels (P to Z) and any other character (which
// ends the text) set nothing.
void CScConfigParser::CheckLevels(const char* name, const char* text)
{
    // strspn counts the leading characters that are valid level letters; if that covers the whole
    // text, nothing would be lost and there is nothing to report.
    if (strspn(text, "VABCDEFGHIJKLMNO") == strlen(text))
        return;
    // Rebuilds the letters from the decoded mask, so the report shows what really took effect. Bit
    // 0 is V, bit 1 is A and bit 15 is O: "VAP,B" decodes to mask 3 and is reported as "VA". At
    // most 16 letters and the terminator go into the buffer.
    char kept[20];
    size_t n = 0;
    const TLevel mask = DecodeLevelString(text);
    for (int bit = 0; bit < 16; ++bit)
        if (mask & (1u << bit))
            kept[n++] = "VABCDEFGHIJKLMNO"[bit];
    kept[n] = '\0';
    Ignored("%s = %s: the card takes only the levels V and A-O before any other character (%s)", name, text,
            n > 0 ? kept : "no level");
}

// index counts from 0 while the message counts from 1 as the file does. This only reports; the
// bounds tests in AssignPort, AssignDevice, x_assign and x_endDefinition are what keep a bad index
// out of the arrays.
void CScConfigParser::CheckIndex(const context_s& ctx, uint32_t index, int count)
{
    if (index >= static_cast<uint32_t>(count))
        Ignored("%s(%s) is outside 1-%d: the card ignores what it holds", ctx.type, ctx.name, count);
}

const char* CScConfigParser::DeviceTypeName(eDeviceType type)
{
    return NameOf(type, kDeviceTypes);
}

eDeviceType CScConfigParser::DecodeDeviceType(const char* text)
{
    return static_cast<eDeviceType>(Lookup(text, kDeviceTypes));
}

void CScConfigParser::DecodeDeviceIP(unsigned char* out, const char* text)
{
    if (out == nullptr || text == nullptr)
        return;
    const char* p = text;
    for (int group = 0; group < 4; ++group) {
        unsigned value = 0;
        while (*p >= '0' && *p <= '9') {
            value = value * 10u + static_cast<unsigned>(*p - '0');
            ++p;
        }
        out[group] = static_cast<unsigned char>(value & 0xFFu);
        if (*p == '\0')
            return;
        ++p;  // the separator, whatever it is
    }
}

// Used for AcceptFrom, where a half-read address must not pass. Leading zeros are accepted and
// read as decimal, so "010" is 10.
bool CScConfigParser::DecodeStrictIPv4(unsigned char* out, const char* text)
{
    if (out == nullptr || text == nullptr)
        return false;
    unsigned char bytes[4];
    const char* p = text;
    for (int group = 0; group < 4; ++group) {
        if (*p < '0' || *p > '9')
            return false;
        unsigned value = 0;
        for (int digits = 0; *p >= '0' && *p <= '9'; ++p) {
            // Limiting a group to three digits rejects "0001" and also keeps value at 999 or less,
            // so the multiplication cannot overflow.
            if (++digits > 3)
                return false;
            value = value * 10u + static_cast<unsigned>(*p - '0');
        }
        // The p++ happens only for the first three groups, where it steps over the dot. After the
        // fourth, p stays on the next character so that the test below can reject trailing text.
        if (value > 255 || (group < 3 && *p++ != '.'))
            return false;
        bytes[group] = static_cast<unsigned char>(value);
    }
    if (*p != '\0')
        return false;
    // Bytes are gathered locally and copied only after the whole text has passed, which keeps out
    // unchanged on failure.
    memcpy(out, bytes, sizeof bytes);
    return true;
}

void CScConfigParser::x_startDefinition()
{
    context_s* ctx = currentContext();
    if (ctx == nullptr)
        return;
    // Computed for every object, even containers without a number; only the cases below that store
    // it give it meaning. An index out of range is stored as well, so that the keys that follow
    // are dropped instead of landing in the previous entry.
    const uint32_t n = KeslIndex(ctx->name);
    switch (Lookup(ctx->type, kObjects)) {
    case SL_OBJ_PORT:
        port_ind = n;
        CheckIndex(*ctx, n, SC_MAX_PORT_SETTINGS);
        break;
    case SL_OBJ_DEVICE:
        device_ind = n;
        CheckIndex(*ctx, n, SC_MAX_DEVICE_SETTINGS);
        break;
    case SL_OBJ_SALVO:
        salvo_ind = n;
        CheckIndex(*ctx, n, SC_MAX_SALVOS);
        break;
    case SL_OBJ_SALVO_XPT:
        salvo_xpt_ind = n;
        // Clears what the previous crosspoint left. With the level at 0, a SalvoXpt that never
        // names its levels is discarded by x_endDefinition instead of inheriting the earlier ones.
        current_dest = current_source = SRCDEST_NONE;
        current_level = 0;
        CheckIndex(*ctx, n, SC_MAX_SALVO_XPTS);
        break;
    case SL_OBJ_EXT_SC_LEV:
        level_ind = n;
        CheckIndex(*ctx, n, static_cast<int>(SC_MAX_LEVELS));
        break;
    case 0:
        Ignored("unknown object type %s", ctx->type);
        break;
    default:
        break;
    }
}

// Stores the crosspoint collected since x_startDefinition. This needs the closing object to be
// still the current context, since its type decides whether there is anything to store.
void CScConfigParser::x_endDefinition()
{
    if (Lookup(currentContext() != nullptr ? currentContext()->type : nullptr, kObjects) != SL_OBJ_SALVO_XPT)
        return;
    // A crosspoint is stored whole or not at all: both indices must fit, at least one level must
    // be set, and source and destination must be below 64.
    if (salvo_ind >= static_cast<uint32_t>(SC_MAX_SALVOS) || salvo_xpt_ind >= static_cast<uint32_t>(SC_MAX_SALVO_XPTS) ||
        current_level == 0 || current_dest >= 64 || current_source >= 64)
        return;
    TSalvo* salvo = pConfig->GetSalvo(static_cast<int>(salvo_ind));
    TXpt& xpt = salvo->Xpts[salvo_xpt_ind];
    xpt.Source = static_cast<TSrcDest>(current_source);
    xpt.Dest = static_cast<TSrcDest>(current_dest);
    xpt.Levels = static_cast<TLevel>(current_level);
    // The count follows the index of the crosspoint just stored, not the number stored so far:
    // index 2 makes it 3, even if index 1 was never given.
    salvo->NumberOfXpts = static_cast<int>(salvo_xpt_ind) + 1;
}

// The key alone picks the target; the enclosing object type is not checked here. A port key
// therefore goes to the port index kept by the last Port definition, and to index 0 if none has
// been opened.
void CScConfigParser::x_assign(const char* name, const char*, const char* value)
{
    if (pConfig == nullptr)
        return;
    const int key = Lookup(name, kKeys);
    const char* text = value != nullptr ? value : "";
    // Reports come first, because the assignment below stores the decoded mask and no longer has
    // the text's lost letters. This step changes nothing in the configuration.
    switch (key) {
    case 0:
        Ignored("unknown key %s", name != nullptr ? name : "");
        return;
    case SL_PORT_CONTROLLINGLEVELS:
    case SL_PORT_VALIDLEVELS:
    case SL_DEVICE_LEVELS:
    case SL_SALVO_LEV:
    case SL_TRIG_LEV:
    case SL_UPDATE_LEV:
        CheckLevels(name, text);
        break;
    default:
        break;
    }
    // These ranges rely on the numeric order of link_token_e. AcceptFrom has token 81, outside the
    // port range of 24 to 46, and so needs its own test.
    if ((key >= SL_PORT_INTERFACE && key <= SL_PORT_REFRESH_ON_CONNECTION) || key == SL_PORT_ACCEPT_FROM) {
        AssignPort(key, text);
        return;
    }
    if (key >= SL_DEVICE_TYPE && key <= SL_DEVICE_OPTIONS) {
        AssignDevice(key, text);
        return;
    }
    switch (key) {
    case SL_CONFIG_NAME:
        CopyBounded(pConfig->configName, sizeof pConfig->configName, text);
        break;
    case SL_SYSTEM_MODE:
        // The comparison is exact, including case. Any other word leaves the mode as it was, which
        // is the mode the report names.
        if (strcmp(text, "bridge") == 0)
            pConfig->systemMode = RT_MODE_BRIDGE;
        else if (strcmp(text, "sc") == 0)
            pConfig->systemMode = RT_MODE_SC;
        else
            Ignored("systemMode = %s is neither sc nor bridge: the card keeps %s mode", text,
                    pConfig->systemMode == RT_MODE_SC ? "sc" : "bridge");
        break;
    case SL_TOLV_SERVER_TARGET:
        pConfig->tolvServerTarget = KeslNumber(text) != 0;
        break;
    case SL_CONSOLE_IDLE_MINUTES: {
        const long minutes = KeslNumber(text);
        // Out-of-range minutes, including 0, keep the earlier value rather than being clamped to
        // the nearest limit.
        if (minutes >= 1 && minutes <= SC_CONSOLE_IDLE_MINUTES_MAX)
            pConfig->consoleIdleMinutes = static_cast<int>(minutes);
        else
            Ignored("ConsoleIdleMinutes = %s is outside 1-%d: the card keeps %d", text, SC_CONSOLE_IDLE_MINUTES_MAX,
                    pConfig->consoleIdleMinutes);
        break;
    }
    case SL_EARLY_TIME:
        pConfig->schSettings.EarlyTime = static_cast<int32_t>(KeslNumber(text));
        break;
    case SL_LATE_TIME:
        pConfig->schSettings.LateTime = static_cast<int32_t>(KeslNumber(text));
        break;
    case SL_PROCESS_DELAY:
        pConfig->schSettings.ProcessDelay = static_cast<int32_t>(KeslNumber(text));
        break;
    case SL_TIME_CHANGE_WINDOW:
        pConfig->schSettings.TimeChangeWindow = static_cast<int32_t>(KeslNumber(text));
        break;
    // Source, destination and level mask are only remembered here, so the three keys may come in
    // any order within a SalvoXpt.
    case SL_SALVO_SRC:
        current_source = KeslIndex(text);
        break;
    case SL_SALVO_DST:
        current_dest = KeslIndex(text);
        break;
    case SL_SALVO_LEV:
        current_level = DecodeLevelString(text);
        break;
    case SL_TRIG_LEV:
        // level_ind may hold an index that x_startDefinition has already reported, so this test is
        // what protects the 16-level arrays.
        if (level_ind < SC_MAX_LEVELS)
            pConfig->triggerLevelOnIn[level_ind] = DecodeLevelString(text);
        break;
    case SL_UPDATE_LEV:
        if (level_ind < SC_MAX_LEVELS)
            pConfig->triggerLevelOnOut[level_ind] = DecodeLevelString(text);
        break;
    default:
        break;  // route bars, special route maps and unknown keys
    }
}

// Drops the key when the port index is out of range; x_startDefinition has reported that once for
// the whole object, so it is not repeated for each key.
void CScConfigParser::AssignPort(int key, const char* text)
{
    TPortSettings* port = port_ind < static_cast<uint32_t>(SC_MAX_PORT_SETTINGS)
                              ? pConfig->GetPortSettings(static_cast<int>(port_ind))
                              : nullptr;
    if (port == nullptr)
        return;
    const long number = KeslNumber(text);
    switch (key) {
    case SL_PORT_INTERFACE:
        port->PortInterface = DecodePortInterface(text);
        if (port->PortInterface == PORT_NONE)
            Ignored("Interface = %s is no interface the card knows: the port is unused", text);
        break;
    case SL_PORT_PROTOCOL:
        port->Protocol = m_kinds.FromFileName(text);
        break;
    case SL_PORT_BAUDRATE:
        port->BaudRate = static_cast<int>(number);
        break;
    case SL_PORT_PARITY:
        // Only the first character counts; an empty value stores the terminator '\0'.
        port->Parity = text[0];
        break;
    case SL_PORT_DATABITS:
        port->Databits = static_cast<int>(number);
        break;
    case SL_PORT_STOPBITS:
        port->Stopbits = static_cast<int>(number);
        break;
    case SL_PORT_RS422:
        port->Rs422 = static_cast<int>(number);
        break;
    case SL_PORT_TCPPORT:
    case SL_PORT_UDPPORT:
        // TcpPort and UdpPort share one field, so the later of the two wins. A number outside the
        // range is reported but stored all the same.
        port->SocketPortNumber = static_cast<int>(number);
        if (number < 0 || number > 65535)
            Ignored("%s = %s is no port number (0-65535): the card uses %d",
                    key == SL_PORT_TCPPORT ? "TcpPort" : "UdpPort", text, port->SocketPortNumber);
        break;
    case SL_PORT_CLIENT_IP:
    case SL_PORT_REMOTE_IP:
        DecodeDeviceIP(port->ClientIpAddress, text);
        // Naming a peer turns the port into the connecting side, whatever the address decoded to.
        port->IsServer = false;
        break;
    case SL_PORT_SOURCEOFFSET:
        port->SourceOffset = static_cast<int>(number);
        break;
    case SL_PORT_DESTINATIONOFFSET:
        port->DestOffset = static_cast<int>(number);
        break;
    case SL_PORT_CONTROLLINGPROTOCOL:
        port->Controlling = number != 0;
        break;
    case SL_PORT_CONTROLLINGLEVELS:
        port->ControllingLevels = DecodeLevelString(text);
        break;
    case SL_PORT_VALIDDESTSTART:
    case SL_PORT_VALIDDESTEND:
        (key == SL_PORT_VALIDDESTSTART ? port->ValidDestStart : port->ValidDestEnd) = static_cast<TSrcDest>(number);
        // The value was stored already, cut by the cast: 70000 becomes 4464 (70000 - 65536), and
        // the report repeats the cast to show that number.
        if (number < 0 || number > 0xFFFF)
            Ignored("%s = %s is cut to 16 bits: the card uses %u",
                    key == SL_PORT_VALIDDESTSTART ? "ValidDestStart" : "ValidDestEnd", text,
                    static_cast<unsigned>(static_cast<TSrcDest>(number)));
        break;
    case SL_PORT_VALIDLEVELS:
        port->ValidLevels = DecodeLevelString(text);
        break;
    case SL_PORT_ALLOWUPDATESASTAKES:
        port->AllowUpdatesAsTakes = number != 0;
        break;
    case SL_PORT_PERIODIC_REFRESH:
        // One number serves as both period and switch: 500 stores 500 ms and turns the refresh on,
        // 0 turns it off. PeriodicPoll works the same way.
        port->PeriodicRefreshTimeMs = static_cast<int>(number);
        port->PeriodicRefresh = number != 0;
        break;
    case SL_PORT_PERIODIC_POLL:
        port->PeriodicPollTimeMs = static_cast<int>(number);
        port->PeriodicPoll = number != 0;
        break;
    case SL_PORT_CUSTOMSETTINGS:
        port->ProtocolExtensions = strcmp(text, "panelstatus") == 0 ? PROTOCOL_CUSTOM_PANEL_STATUS : 0;
        break;
    case SL_PORT_REFRESH_ON_CONNECTION:
        port->RefreshRoutesOnNewConnection = number != 0;
        break;
    case SL_PORT_ACCEPT_FROM:
        // A text that is no address serves nobody rather than everybody.
        port->AcceptFromSet = true;
        if (!DecodeStrictIPv4(port->AcceptFromAddress, text)) {
            // The strict decoder leaves its output untouched on failure, so without this an
            // address from an earlier AcceptFrom line would stay in force.
            memset(port->AcceptFromAddress, 0, sizeof port->AcceptFromAddress);
            Ignored("AcceptFrom = %s is no IPv4 address: the port serves no peer", text);
        }
        break;
    default:
        break;
    }
}

// Works like AssignPort on the device chosen by device_ind, but an unknown interface word is
// stored without a report here.
void CScConfigParser::AssignDevice(int key, const char* text)
{
    TDeviceSettings* dev = device_ind < static_cast<uint32_t>(SC_MAX_DEVICE_SETTINGS)
                               ? pConfig->GetDeviceSettings(static_cast<int>(device_ind))
                               : nullptr;
    if (dev == nullptr)
        return;
    const long number = KeslNumber(text);
    switch (key) {
    case SL_DEVICE_TYPE:
        dev->DeviceType = DecodeDeviceType(text);
        break;
    case SL_DEVICE_VEBUS:
        dev->DeviceVebus = static_cast<int>(number);
        break;
    case SL_DEVICE_CODE:
        dev->DeviceCode = static_cast<int>(number);
        break;
    case SL_DEVICE_CONFIG:
        CopyBounded(dev->DeviceConfigFilename, sizeof dev->DeviceConfigFilename, text);
        break;
    case SL_DEVICE_INTERFACE:
        dev->DeviceInterface = DecodePortInterface(text);
        break;
    case SL_DEVICE_INTERFACEID:
        dev->DeviceInterfaceId = static_cast<int>(number);
        break;
    case SL_DEVICE_PROTOCOL:
        dev->DeviceProtocol = m_kinds.FromFileName(text);
        break;
    case SL_DEVICE_IPADDR:
        DecodeDeviceIP(dev->DeviceIpAddress, text);
        break;
    case SL_DEVICE_LEVELS:
        dev->DeviceLevels = DecodeLevelString(text);
        break;
    case SL_DEVICE_OPTIONS:
        CopyBounded(dev->DeviceOptions, sizeof dev->DeviceOptions, text);
        break;
    default:
        break;
    }
}
