// keslcheck [--address N] [--strict] LIVEDIR
//
// Reads a live configuration folder the way the card does (the system file
// for Vebus address N, by default the address in the folder's
// frame_config.txt or 0; the two name tables; the map of every router the
// system file names and of the frame's own router) and prints what the card
// would configure and every error, without starting anything. Every message
// the card would print while reading is an error; what the card silently
// ignores or changes is a warning. Exit status 0 only for a clean folder
// (with --strict: also without warnings), 1 otherwise, 2 for a bad command
// line.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/protocols/protocol_table.h"
#include "common/routing/router_manager.h"
#include "common/base/trace.h"
#include "config/nametable_config.h"
#include "config/router_io_parser.h"
#include "config/sc_config_parser.h"
#include "lib/util/usage.h"
#include "panel/name_table.h"
#include "platform_linux/platform_services.h"
#include "tools/keslcheck/panel_check.h"

namespace {

// The readers report a parse only through endOfScript: keep the result.
template <class Reader>
class Checked : public Reader {
public:
    using Reader::Reader;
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

// What the system file reader ignores without a word, kept until the
// reader's own output has been shown.
class CheckedSystem : public Checked<CScConfigParser> {
public:
    CheckedSystem() : Checked<CScConfigParser>(BuiltInProtocolTable()) {}
    std::vector<std::string> ignored;

protected:
    void x_ignored(const char* what) override { ignored.push_back(what); }
};

// Runs read with standard output caught, then shows what the card would
// have printed; returns it.
template <class Read>
std::string CardOutput(Read read)
{
    fflush(stdout);
    std::string text;
    FILE* tmp = tmpfile();
    const int saved = dup(STDOUT_FILENO);
    if (tmp == nullptr || saved < 0 || dup2(fileno(tmp), STDOUT_FILENO) < 0) {
        read();  // uncaught: the lines still show, counted as nothing
    } else {
        read();
        fflush(stdout);
        dup2(saved, STDOUT_FILENO);
        rewind(tmp);
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, tmp)) > 0)
            text.append(buf, n);
        fwrite(text.data(), 1, text.size(), stdout);
    }
    if (saved >= 0)
        close(saved);
    if (tmp != nullptr)
        fclose(tmp);
    return text;
}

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

// The card's readers hold a path of at most 254 characters and read nothing
// from a longer one.
const size_t kMaxCardPath = 254;

bool FitsTheCard(const std::string& dir, const char* file)
{
    if (dir.size() + strlen(file) <= kMaxCardPath)
        return true;
    Error("%s: the folder path and file name are longer than the 254 characters the card reads: it reads "
          "nothing of this file",
          file);
    return false;
}

// A read that ended in a syntax error is one error; any other message the
// card printed is one too, since it loses or changes configuration.
void ReadResult(bool syntaxError, const std::string& printed, const char* file)
{
    if (syntaxError)
        Error("syntax error in %s (the card keeps what came before it)", file);
    else if (!printed.empty())
        Error("%s: the card prints the messages above while reading it", file);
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

const char* Name(const char* word)
{
    return word != nullptr ? word : "none";
}

// The card serves TCP on its five accept servers alone, four connections
// each, and has five server ports, one of them the fixed Zelnor port's.
const int kAcceptPorts[] = {2500, 3737, 3738, 3739, 3740};
const int kSinksPerAcceptServer = 4;
const int kServerPortsForTheFile = 4;

void CheckTcpServerPort(const TPortSettings& p, int portNumber, int* pServers, int (&onNumber)[5])
{
    const std::string n = std::to_string(portNumber);
    int at = -1;
    for (int i = 0; i < 5; ++i)
        if (kAcceptPorts[i] == p.SocketPortNumber)
            at = i;
    if (at < 0) {
        Warning("port %s: the card serves TCP only on 2500 and 3737-3740; nothing would listen on this one's "
                "number",
                n.c_str());
        return;
    }
    if (++*pServers > kServerPortsForTheFile) {
        Warning("port %s: the card has 4 TCP server ports beside the fixed Zelnor port 2500; this one gets none",
                n.c_str());
        return;
    }
    const int taken = ++onNumber[at] + (at == 0 ? 1 : 0);
    if (taken > kSinksPerAcceptServer)
        Warning("port %s: the card takes 4 ports on one TCP number (2500 counts the fixed Zelnor port); this "
                "one gets no connection",
                n.c_str());
}

void PrintPorts(const CScConfig& cfg)
{
    int servers = 0;
    int onNumber[5] = {};
    for (int i = 0; const TPortSettings* p = const_cast<CScConfig&>(cfg).GetPortSettings(i); ++i) {
        if (p->PortInterface == PORT_NONE)
            continue;
        printf("Port %d: interface %s protocol %s", i + 1, Name(CScConfigParser::PortInterfaceName(p->PortInterface)),
               Name(BuiltInProtocolTable().FileName(p->Protocol)));
        if (p->PortInterface == PORT_TCP || p->PortInterface == PORT_UDP) {
            printf(" socket %d", p->SocketPortNumber);
            if (!p->IsServer)
                printf(" to %s", Ip(p->ClientIpAddress).c_str());
            else if (p->PortInterface == PORT_TCP)
                printf(" server");
            if (p->AcceptFromSet && p->PortInterface == PORT_TCP && p->IsServer)
                printf(" for %s only", Ip(p->AcceptFromAddress).c_str());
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
        if (p->AcceptFromSet && !(p->PortInterface == PORT_TCP && p->IsServer))
            Warning("port %s: AcceptFrom applies to TCP server ports only; the card ignores it here",
                    std::to_string(i + 1).c_str());
        if (p->PortInterface == PORT_TCP && p->IsServer)
            CheckTcpServerPort(*p, i + 1, &servers, onNumber);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    static const char kUsage[] = "usage: keslcheck [--address N] [--strict] LIVEDIR   (N: Vebus address 0-63)\n";
    if (AsksForUsage(argc, argv))
        return ShowUsage(kUsage, 0);
    int address = -1;
    bool strict = false;
    const char* live = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--strict") == 0) {
            strict = true;
        } else if (strcmp(argv[i], "--address") == 0 && i + 1 < argc) {
            char* end = nullptr;
            long v = strtol(argv[++i], &end, 0);
            if (end == argv[i] || *end != '\0' || v < 0 || v > 63)
                return ShowUsage(kUsage, 2);
            address = static_cast<int>(v);
        } else if (live == nullptr && argv[i][0] != '-') {
            live = argv[i];
        } else {
            return ShowUsage(kUsage, 2);
        }
    }
    if (live == nullptr)
        return ShowUsage(kUsage, 2);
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
    static CheckedSystem system;
    if (!Exists(dir + systemName))
        Error("no system file %s: the card would run with the defaults", systemName);
    else
        FitsTheCard(dir, systemName);
    const std::string printed = CardOutput([&] { system.Init(dir.c_str(), config); });
    ReadResult(system.syntaxError, printed, systemName);
    for (const std::string& what : system.ignored)
        Warning("%s", (std::string(systemName) + ": " + what).c_str());
    printf("System file %s: name \"%s\", mode %s, console idle time-out %d minutes\n", systemName, config.configName,
           ModeName(config.GetSystemMode()), config.consoleIdleMinutes);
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
        if (!FitsTheCard(dir, file))
            continue;
        bool marked = false;
        const std::string printed = CardOutput([&] { marked = names.Init(dir.c_str(), file, &table); });
        if (!marked) {
            Error("%s does not start with five '#'", file);
            continue;
        }
        ReadResult(names.syntaxError, printed, file);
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
        if (!FitsTheCard(dir, file))
            continue;
        bool ok = false;
        const std::string printed = CardOutput([&] { ok = reader.Init(dir.c_str(), file, &map); });
        int outputs = 0, inputs = 0;
        for (int e = 0; e < ROUTER_MAP_ENTRIES; ++e)
            for (int l = 0; l < ROUTER_MAP_LEVELS; ++l) {
                outputs += map.DestinationOutput[e][l] != OUTPUT_NONE;
                inputs += map.SourceInput[e][l] != INPUT_NONE;
            }
        printf("Router map %s%s: %d outputs and %d inputs mapped\n", file, i < 0 ? " (frame's own router)" : "",
               outputs, inputs);
        ReadResult(!ok, printed, file);
    }

    printf("%d errors, %d warnings\n", g_errors, g_warnings);
    return g_errors == 0 && (!strict || g_warnings == 0) ? 0 : 1;
}
