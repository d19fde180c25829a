// Arbitrary router bytes through the Zelnor router protocol's line assembly
// and message handling, with or without a router map (monitor entries
// included), in both modes, followed by system sends built from the same
// input. Checks: every route the protocol reports to the base is a system
// route, every line it writes is a valid Zelnor message whose takes name real
// router inputs and outputs, and the route table only ever holds sources.
// The update queues are drained here (the threads stay parked), so the
// protocol's own handlers run and send too.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "common/routing/device_manager.h"
#include "common/routing/protocol_manager.h"
#include "common/routing/router_map.h"
#include "common/protocols/zelnor/zelnor_router_protocol.h"
#include "config/sc_config.h"
#include "fuzz/support/fuzz_rig.h"
#include "platform_linux/platform_services.h"

namespace {

bool IsSystemSource(TSrcDest s)
{
    return s < 64 || s == SRCDEST_IDLE;
}

// Takes every line written and checks it.
class CCheckingPort : public IStreamPortIO {
public:
    void InitResources() override {}
    void Shutdown() override {}
    void CloseConnection() override {}
    ePortInterfaceType GetInterfaceType() override { return serial ? PORT_TYPE_SERIAL : PORT_TYPE_TCP_CLIENT; }
    int GetInterfaceId() override { return 2003; }
    bool IsConnected() override { return true; }
    bool HasNewConnection() override { return false; }
    int ReceiveTimeout(unsigned char*, int, int) override { return 0; }
    void ResetReceive() override {}
    bool Send(unsigned char* pData, int length) override
    {
        if (pData == nullptr || length < 3 || length > 255 || pData[length - 1] != '\r')
            abort();
        unsigned char line[256];
        memcpy(line, pData, static_cast<size_t>(length));
        line[length] = 0;
        CZelnorInterpreter zi;
        TZelnorMessage m;
        memset(&m, 0, sizeof m);
        if (!zi.Decode(&m, line, length))
            abort();
        if (m.MessageType == ZELNOR_SET_XPT &&
            (m.Arguments.Route.Destination >= 64 || !IsSystemSource(m.Arguments.Route.Source) ||
             m.Arguments.Route.Levels == 0))
            abort();
        if (m.MessageType == ZELNOR_MULTI_SET_XPT) {
            TZelnorRoute routes[64];
            if (!zi.DecodeMultipleTakesCommand(routes, 64, line, length))
                abort();
            for (const TZelnorRoute& r : routes) {
                if (r.Levels == 0 && r.Destination == 0 && r.Source == 0)
                    break;
                if (r.Levels == 0 || r.Destination < 1 || r.Destination > 64 || r.Source < 1 || r.Source > 64)
                    abort();
            }
        }
        return !failSends;
    }
    bool serial = false;
    bool failSends = false;
};

class CFuzzRouter : public CZelnorRouterProtocol {
public:
    using CZelnorRouterProtocol::ReceiveByte;

    bool ReceiveXptUpdate(TSrcDest src, TSrcDest dest, TLevel levels) override
    {
        if (dest >= 64 || !IsSystemSource(src) || levels == 0)
            abort();
        return CZelnorRouterProtocol::ReceiveXptUpdate(src, dest, levels);
    }

};

struct SRig : fuzz_rig::SCore {
    CCheckingPort port;
    CRouterMap map;
    CFuzzRouter zr;
};

// A renumbering map: destination d on level l is output (d * 7 + l) % 64 on
// router level (l + 3) % 16, source s input (s * 5 + l) % 64; two
// destinations feed output monitors, and destination 63 is not mapped.
void FillMap(CRouterMap* map)
{
    map->Init();
    for (unsigned n = 0; n < 63; ++n)
        for (unsigned l = 0; l < 16; ++l) {
            const TLevel rl = static_cast<TLevel>(1u << ((l + 3) % 16));
            map->SetRouterDestOutput(n, l, (n * 7 + l) % 64, rl);
            map->SetRouterSrceInput(n, l, (n * 5 + l) % 64, rl);
        }
    map->SetOutputMonitorDest(0, 12);
    map->SetOutputMonitorDest(1, 40);
}

SRig* Rig()
{
    static SRig* rig = [] {
        fuzz_rig::OpenStore("zelnor_router_fuzz");
        SRig* r = new SRig;
        FillMap(&r->map);
        r->Start({&r->zr}, false);
        CProtocol* p = r->pm.AllocateProtocol(PROTOCOL_ZELNOR_ROUTER);
        r->zr.Init(&r->port, &r->pm);
        r->pm.AddProtocol(p, &r->port);
        r->pm.SetUseLocalLockSupport(true);
        return r;
    }();
    return rig;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    SRig* r = Rig();
    // Options for this run from the first byte; the options stay as the
    // configuration sets them, only the line buffer carries over.
    const uint8_t opt = data[0];
    r->pm.SetRouteTableMode((opt & 1) ? RT_MODE_BRIDGE : RT_MODE_SC);
    r->zr.SetControllingProtocol((opt & 2) != 0, 0xFFFF);
    r->zr.SetRouterMap((opt & 4) ? &r->map : nullptr);
    r->zr.SetRefreshOnNewConnection((opt & 8) != 0);
    r->zr.SetLockLevel((opt & 16) ? 0xFFFF : 0);
    r->zr.SetSrceDestOffsets((opt & 32) ? 3 : 0, (opt & 32) ? 2 : 0);
    r->port.serial = (opt & 64) != 0;
    r->port.failSends = (opt & 128) != 0;
    const size_t lineBytes = data[1];

    size_t at = 2;
    for (; at < size && at < 2 + lineBytes * 4; ++at) {
        r->zr.ReceiveByte(data[at]);
        fuzz_rig::Drain(&r->zr);
    }
    // The rest: system sends, 7 bytes each.
    for (; at + 7 <= size; at += 7) {
        const uint8_t* rec = data + at;
        const TSrcDest src = fuzz_rig::U16(rec + 1);
        const TSrcDest dest = fuzz_rig::U16(rec + 3);
        const TLevel levels = fuzz_rig::U16(rec + 5);
        switch (rec[0] % 7) {
        case 0: r->zr.SendXptTake(src, dest, levels); break;
        case 1: r->zr.SendXptUpdate(src, dest, levels); break;
        case 2: r->zr.SendXptInterrogate(dest, levels); break;
        case 3: r->zr.SendLockTake(dest, (src & 1) ? LOCK_ENABLED : LOCK_DISABLED); break;
        case 4: r->zr.SendLockUpdate(dest, (src & 1) ? LOCK_ENABLED : LOCK_DISABLED); break;
        case 5: r->zr.ProcessRefresh((src & 1) != 0); break;
        default: r->zr.SendSalvoRequest(static_cast<int16_t>(src)); break;
        }
    }
    fuzz_rig::Drain(&r->zr);
    fuzz_rig::CheckRouteTable(&r->pm);
    return 0;
}
