// keslcheck [--address N] [--strict] LIVEDIR
//
// Reads a live configuration folder the way the card does (the system file
// for Vebus address N, by default the address in the folder's
// frame_config.txt or 0; the two name tables; the map of every router the
// system file names and of the frame's own router) and prints what the card
// would configure and every error, without starting anything. Every ERROR
// line the card would print while reading is an error, and so is what it
// refuses or loses; every other line it prints, and what it ignores or
// changes without a word, is a warning. Exit status 0 only for a clean folder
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
#include "tools/keslcheck/report.h"
#include "tools/keslcheck/system_check.h"

namespace {

// What the system file reader ignores without a word, kept until the
// reader's own output has been shown.
class CheckedSystem : public Checked<CScConfigParser> {
public:
    CheckedSystem() : Checked<CScConfigParser>(BuiltInProtocolTable()) {}
    std::vector<std::string> ignored;

protected:
    void x_ignored(const char* what) override { ignored.push_back(what); }
};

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

template <class Reader>
void ReadResultOf(const char* file, const Reader& r, const std::string& printed)
{
    ::ReadResult(file, r.syntaxError, r.stoppedBy, r.stoppedLine, printed);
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

// A device's file name becomes a path in the live folder: only a plain name
// is acceptable.
bool PlainFileName(const char* name)
{
    return name[0] != '\0' && name[0] != '.' && strchr(name, '/') == nullptr;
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
    ReadResultOf(systemName, system, printed);
    for (const std::string& what : system.ignored)
        Warning("%s: %s", systemName, what.c_str());
    printf("System file %s: name \"%s\", mode %s, console idle time-out %d minutes\n", systemName, config.configName,
           ModeName(config.GetSystemMode()), config.consoleIdleMinutes);
    CheckPorts(config);
    CheckDevices(config);

    for (int i = 0; const TSalvo* s = config.GetSalvo(i); ++i) {
        if (s->NumberOfXpts > 0)
            printf("Salvo %d: %d crosspoints\n", i + 1, s->NumberOfXpts);
    }
    for (int n = 0; n < 16; ++n) {
        const TLevel in = config.GetLevelToTriggerOnIn(static_cast<TLevel>(n));
        const TLevel out = config.GetLevelToTriggerOnOut(static_cast<TLevel>(n));
        if (in != (1u << n) || out != (1u << n))
            printf("Level %d: takes act on %s, updates on %s\n", n + 1, LevelLetters(in).c_str(), LevelLetters(out).c_str());
    }

    static const char* const kNameFiles[] = {"sysnames.kesl", "disnames.kesl"};
    static CNameTable systemTables[2];
    SSystemNames systemNames = {nullptr, nullptr};
    for (int t = 0; t < 2; ++t) {
        const char* file = kNameFiles[t];
        CNameTable& table = systemTables[t];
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
        ReadResultOf(file, names, printed);
        printf("Name table %s: %d sources, %d destinations, %d levels\n", file, table.GetMaxSource(),
               table.GetMaxDest(), table.GetMaxLevel());
        (t == 0 ? systemNames.shortNames : systemNames.longNames) = &table;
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
        CheckPanelFile(dir, d->DeviceConfigFilename, d->DeviceCode, systemNames);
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
        ReadResult(file, reader.syntaxError || (!ok && reader.stoppedBy == nullptr), reader.stoppedBy,
                   reader.stoppedLine, printed);
    }

    printf("%d errors, %d warnings\n", ErrorCount(), WarningCount());
    return ErrorCount() == 0 && (!strict || WarningCount() == 0) ? 0 : 1;
}
