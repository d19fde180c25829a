// keslcheck [--address N] LIVEDIR
//
// Reads a live configuration folder the way the card does (the system file
// for Vebus address N, by default the address in the folder's
// frame_config.txt or 0; the two name tables; the map of every router the
// system file names and of the frame's own router) and prints what the card
// would configure and every error, without starting anything. Exit status 0
// only for a clean folder, 1 otherwise, 2 for a bad command line.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "common/routing/router_manager.h"
#include "common/base/trace.h"
#include "config/nametable_config.h"
#include "config/router_io_parser.h"
#include "config/sc_config_parser.h"
#include "panel/name_table.h"
#include "platform_linux/platform_services.h"
#include "tools/keslcheck/panel_check.h"

namespace {

// The readers report a parse only through endOfScript: keep the result.
template <class Reader>
class Checked : public Reader {
public:
    void startOfScript() override { parsed = false; }
    void endOfScript(int result) override
    {
        parsed = true;
        syntaxError = result != 0;
    }
    bool parsed = false;
    bool syntaxError = false;
};

int g_errors = 0;
int g_warnings = 0;

void Error(const char* fmt, const char* arg)
{
    printf("ERROR: ");
    printf(fmt, arg);
    printf("\n");
    ++g_errors;
}

void Warning(const char* fmt, const char* arg)
{
    printf("WARNING: ");
    printf(fmt, arg);
    printf("\n");
    ++g_warnings;
}

bool Exists(const std::string& path)
{
    return access(path.c_str(), R_OK) == 0;
}

int FrameAddress(const std::string& dir)
{
    int fd = open((dir + "frame_config.txt").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    unsigned char buf[11];
    ssize_t n = read(fd, buf, sizeof buf);
    close(fd);
    return n == 11 && buf[10] <= 63 ? buf[10] : 0;
}

const char* ModeName(eSystemMode m)
{
    return m == RT_MODE_SC ? "controller (sc)" : "bridge";
}

std::string Levels(TLevel mask)
{
    static const char kLetters[] = "VABCDEFGHIJKLMNO";
    std::string s;
    for (int i = 0; i < 16; ++i)
        if (mask & (1u << i))
            s += kLetters[i];
    return s.empty() ? "-" : s;
}

std::string Ip(const unsigned char* a)
{
    char buf[20];
    snprintf(buf, sizeof buf, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
    return buf;
}

// A device's file name becomes a path in the live folder: only a plain name
// is acceptable.
bool PlainFileName(const char* name)
{
    return name[0] != '\0' && name[0] != '.' && strchr(name, '/') == nullptr;
}

void PrintPorts(const CScConfig& cfg)
{
    for (int i = 0; const TPortSettings* p = const_cast<CScConfig&>(cfg).GetPortSettings(i); ++i) {
        if (p->PortInterface == PORT_NONE)
            continue;
        printf("Port %d: interface %d protocol %d", i + 1, p->PortInterface, p->Protocol);
        if (p->PortInterface == PORT_TCP || p->PortInterface == PORT_UDP) {
            printf(" socket %d", p->SocketPortNumber);
            if (!p->IsServer)
                printf(" to %s", Ip(p->ClientIpAddress).c_str());
            else if (p->PortInterface == PORT_TCP)
                printf(" server");
        } else {
            printf(" %d baud %c%d%d%s", p->BaudRate, p->Parity, p->Databits, p->Stopbits, p->Rs422 ? " RS-422" : "");
        }
        printf(" offsets src %d dest %d, dests %u-%u, levels %s", p->SourceOffset, p->DestOffset, p->ValidDestStart,
               p->ValidDestEnd, Levels(p->ValidLevels).c_str());
        if (p->Controlling)
            printf(", controlling %s", Levels(p->ControllingLevels).c_str());
        if (p->PeriodicRefresh)
            printf(", refresh %d ms", p->PeriodicRefreshTimeMs);
        if (p->PeriodicPoll)
            printf(", poll %d ms", p->PeriodicPollTimeMs);
        printf("\n");
        if (p->Protocol == PROTOCOL_NONE)
            Warning("port %s names no protocol the card knows", std::to_string(i + 1).c_str());
    }
}

}  // namespace

int main(int argc, char** argv)
{
    int address = -1;
    const char* live = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--address") == 0 && i + 1 < argc) {
            char* end = nullptr;
            long v = strtol(argv[++i], &end, 0);
            if (end == argv[i] || *end != '\0' || v < 0 || v > 63)
                return 2;
            address = static_cast<int>(v);
        } else if (live == nullptr && argv[i][0] != '-') {
            live = argv[i];
        } else {
            return 2;
        }
    }
    if (live == nullptr)
        return 2;
    setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string dir = live;
    if (dir.empty() || dir.back() != '/')
        dir += '/';
    if (address < 0)
        address = FrameAddress(dir);
    CPlatformServices::SetVebusAddress(address);
    TraceDisable(TRACE_CONFIGURATION);  // the checker prints its own lines

    char systemName[32];
    CScConfigParser::SystemFileName(address, systemName, sizeof systemName);
    printf("Live folder %s, Vebus address %d\n", dir.c_str(), address);

    static CScConfig config;
    static Checked<CScConfigParser> system;
    if (!Exists(dir + systemName))
        Error("no system file %s: the card would run with the defaults", systemName);
    system.Init(dir.c_str(), config);
    if (system.syntaxError)
        Error("syntax error in %s (the card keeps what came before it)", systemName);
    printf("System file %s: name \"%s\", mode %s\n", systemName, config.configName,
           ModeName(config.GetSystemMode()));
    PrintPorts(config);

    for (int i = 0; TDeviceSettings* d = config.GetDeviceSettings(i); ++i) {
        if (d->DeviceType == DEVTYPE_NONE)
            continue;
        printf("Device %d: type %d Vebus %d code %d interface %d/%d protocol %d levels %s%s%s\n", i + 1,
               d->DeviceType, d->DeviceVebus, d->DeviceCode, d->DeviceInterface, d->DeviceInterfaceId,
               d->DeviceProtocol, Levels(d->DeviceLevels).c_str(), d->DeviceConfigFilename[0] ? " file " : "",
               d->DeviceConfigFilename);
        if (d->DeviceConfigFilename[0] != '\0' && !PlainFileName(d->DeviceConfigFilename))
            Error("device file name \"%s\" is not a plain name in the live folder", d->DeviceConfigFilename);
    }

    for (int i = 0; const TSalvo* s = config.GetSalvo(i); ++i) {
        if (s->NumberOfXpts > 0)
            printf("Salvo %d: %d crosspoints\n", i + 1, s->NumberOfXpts);
    }
    for (int n = 0; n < 16; ++n) {
        const TLevel in = config.GetLevelToTriggerOnIn(static_cast<TLevel>(n));
        const TLevel out = config.GetLevelToTriggerOnOut(static_cast<TLevel>(n));
        if (in != (1u << n) || out != (1u << n))
            printf("Level %d: takes act on %s, updates on %s\n", n + 1, Levels(in).c_str(), Levels(out).c_str());
    }

    static const char* const kNameFiles[] = {"sysnames.kesl", "disnames.kesl"};
    for (const char* file : kNameFiles) {
        static CNameTable table;
        static Checked<CNametableConfig> names;
        if (!Exists(dir + file)) {
            Warning("no name table %s: the card shows no names from it", file);
            continue;
        }
        if (!names.Init(dir.c_str(), file, &table)) {
            Error("%s does not start with five '#'", file);
            continue;
        }
        if (names.syntaxError)
            Error("syntax error in %s", file);
        printf("Name table %s: %d sources, %d destinations, %d levels\n", file, table.GetMaxSource(),
               table.GetMaxDest(), table.GetMaxLevel());
    }

    for (int i = 0; const TDeviceSettings* d = config.GetDeviceSettings(i); ++i) {
        // Hosted panels only: other protocols' panels read files of their own kind.
        const bool hosted = d->DeviceProtocol == PROTOCOL_NONE || d->DeviceProtocol == PROTOCOL_VEBUS_DUMB;
        if (d->DeviceType != DEVTYPE_PANEL || !hosted || d->DeviceConfigFilename[0] == '\0' ||
            !PlainFileName(d->DeviceConfigFilename))
            continue;
        // Ethernet panels download their file as it is: it is no hosted panel's.
        if (d->DeviceProtocol == PROTOCOL_ZIRODOZIRE)
            continue;
        const SPanelCheckResult r = CheckPanelFile(dir, d->DeviceConfigFilename, d->DeviceCode);
        g_errors += r.errors;
        g_warnings += r.warnings;
    }

    // The routers of the system file, then the frame's own.
    for (int i = -1; i < SC_MAX_DEVICE_SETTINGS; ++i) {
        int id = address;
        if (i >= 0) {
            const TDeviceSettings* d = config.GetDeviceSettings(i);
            if (d->DeviceType != DEVTYPE_ROUTER)
                continue;
            id = d->DeviceVebus;
        }
        char file[ROUTER_FILE_NAME_SIZE];
        if (!CRouterManager::RouterFileName(id, file, sizeof file))
            continue;
        static CRouterMap map;
        static Checked<CRouterIoParser> reader;
        if (!Exists(dir + file)) {
            if (i < 0)
                Warning("no map %s of the frame's own router: the local router link is not built", file);
            else
                Error("no map %s: the card drops this router", file);
            continue;
        }
        bool ok = reader.Init(dir.c_str(), file, &map);
        int outputs = 0, inputs = 0;
        for (int e = 0; e < ROUTER_MAP_ENTRIES; ++e)
            for (int l = 0; l < ROUTER_MAP_LEVELS; ++l) {
                outputs += map.DestinationOutput[e][l] != OUTPUT_NONE;
                inputs += map.SourceInput[e][l] != INPUT_NONE;
            }
        printf("Router map %s%s: %d outputs and %d inputs mapped\n", file, i < 0 ? " (frame's own router)" : "",
               outputs, inputs);
        if (!ok)
            Error("syntax error in %s", file);
    }

    printf("%d errors, %d warnings\n", g_errors, g_warnings);
    return g_errors == 0 ? 0 : 1;
}
