// Any bytes as a system file, a name-table file and a router map file, read
// the way the card reads them (from a file in its folder).
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "common/protocols/protocol_table.h"
#include "common/routing/router_map.h"
#include "config/nametable_config.h"
#include "config/router_io_parser.h"
#include "config/sc_config_parser.h"
#include "panel/name_table.h"

namespace {

std::string Folder()
{
    char templ[] = "/tmp/keslfuzz.XXXXXX";
    const char* dir = mkdtemp(templ);
    return std::string(dir != nullptr ? dir : "/tmp") + "/";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool quiet = freopen("/dev/null", "w", stdout) != nullptr;
    static const std::string dir = Folder();
    static CNametableConfig names;
    static CRouterIoParser router;
    static CNameTable table;
    static CRouterMap map;
    static CScConfigParser system{BuiltInProtocolTable()};
    static CScConfig config;
    (void)quiet;

    FILE* f = fopen((dir + "system00.kesl").c_str(), "wb");
    if (f == nullptr)
        return 0;
    fwrite(data, 1, size, f);
    fclose(f);
    names.Init(dir.c_str(), "system00.kesl", &table);
    router.Init(dir.c_str(), "system00.kesl", &map);
    system.Init(dir.c_str(), config);  // Vebus address 0: system00.kesl
    return 0;
}
