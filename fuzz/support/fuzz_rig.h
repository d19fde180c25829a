// What the fuzz targets of the routing core share: a crosspoint store of
// their own, the update queues drained on the fuzzing thread (the protocol
// threads stay parked), and the check that the route table holds only
// sources whatever came in.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <initializer_list>
#include <string>

#include "common/routing/device_manager.h"
#include "common/routing/protocol.h"
#include "common/protocols/protocol_table.h"
#include "common/routing/protocol_manager.h"
#include "common/routing/route_table.h"
#include "common/system/nametable_manager.h"
#include "config/sc_config.h"
#include "platform_linux/platform_services.h"

namespace fuzz_rig {

// Opens the store in a fresh folder named after the target; the file is
// unlinked at once, so nothing is left behind. False when it cannot be had.
inline bool OpenStore(const char* target)
{
    std::string dir = std::string("/tmp/") + target + ".XXXXXX";
    if (mkdtemp(&dir[0]) == nullptr)
        return false;
    const std::string path = dir + "/nvram.bin";
    const bool open = platform_sramOpen(path.c_str());
    unlink(path.c_str());
    rmdir(dir.c_str());
    return open;
}

// Runs every queued update of the protocol's queue on this thread.
inline void Drain(CProtocol* p)
{
    CUpdateManager& q = p->GetUpdateManager();
    while (q.QueuedCount() > 0) {
        CUpdate u;
        if (q.WaitForUpdate(&u))
            p->DispatchUpdate(u);
    }
}

// Aborts unless every crosspoint is a source, idle or none.
inline void CheckRouteTable(CRouteTable* rt)
{
    for (unsigned d = 0; d < SC_MAX_DESTS; ++d)
        for (unsigned l = 0; l < SC_MAX_LEVELS; ++l) {
            const TSrcDest s = rt->GetXPT(static_cast<TSrcDest>(d), static_cast<int>(l));
            if (!(s < SC_MAX_SOURCES || s == SRCDEST_IDLE || s == SRCDEST_NONE))
                abort();
        }
}

// The routing core under a target: a protocol manager whose pool is the
// target's own protocols, over a device manager and, if asked, the system
// name tables. A target's rig derives from it and is never freed.
struct SCore {
    CScConfig config;
    CDeviceManager devices;
    CNameTableManager names;
    CProtocolManager pm{BuiltInProtocolTable()};

    // Once: the pool, the managers and the route table.
    void Start(std::initializer_list<CProtocol*> pool, bool withNames)
    {
        for (CProtocol* p : pool)
            pm.RegisterTestProtocol(p);
        devices.Init();
        if (withNames)
            names.Init();
        pm.Init(&config, &devices, withNames ? &names : nullptr);
    }
};

inline uint16_t U16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

}  // namespace fuzz_rig
