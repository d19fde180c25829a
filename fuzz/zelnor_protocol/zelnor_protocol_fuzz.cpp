// Arbitrary bytes through a Zelnor port's line handler, byte by byte as the
// protocol thread receives them, on an in-memory port: every message kind,
// the list grammars, names, queues and text commands reach the routing core
// and come back through the send operations (the update queues are drained
// here; the protocol threads stay parked). Whatever arrives, the port only
// ever writes whole Zelnor lines and the route table only real routes.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "common/routing/device_manager.h"
#include "common/system/nametable_manager.h"
#include "common/routing/protocol_manager.h"
#include "common/routing/router.h"
#include "common/protocols/zelnor/zelnor_advanced_protocol.h"
#include "config/sc_config.h"
#include "fuzz/support/fuzz_rig.h"
#include "platform_linux/platform_services.h"
#include "syscfg/syscfg_notify_mgr.h"
#include "tests/support/memory_port.h"

namespace {

class CFuzzZelnor : public CZelnorAdvancedProtocol {
public:
    using CZelnorProtocol::ReceiveByte;
};

struct SRig : fuzz_rig::SCore {
    CRouter router;
    CFuzzZelnor port0;  // the one fed
    CFuzzZelnor port1;  // a second port, controlling in some runs
    sc_test::MemoryPort mem0{PORT_TYPE_TCP_SERVER, 0};
    sc_test::MemoryPort mem1{PORT_TYPE_SERIAL, 1};
};

SRig* Rig()
{
    static SRig* rig = [] {
        fuzz_rig::OpenStore("zelnor_protocol_fuzz");
        // Reload requests only post to the notifier's thread.
        get_syscfg_notify_mgr()->Init(nullptr, 0, false);
        SRig* r = new SRig;
        r->Start({&r->port0, &r->port1}, true);
        r->devices.SetDeviceValid(0x1F);
        r->router.Init();
        r->router.SetInputMonitorDest(0, 40);
        r->router.SetOutputMonitorDest(0, 63);
        r->pm.SetLocalRouter(&r->router);
        TSalvo* s = r->config.GetSalvo(0);
        s->NumberOfXpts = 2;
        s->Xpts[0] = TXpt{1, 2, 0x0003};
        s->Xpts[1] = TXpt{5, 63, 0x8000};
        r->port0.Init(&r->mem0, &r->pm);
        r->port1.Init(&r->mem1, &r->pm);
        r->pm.AddProtocol(&r->port0, &r->mem0);
        r->pm.AddProtocol(&r->port1, &r->mem1);
        r->pm.SetUseLocalLockSupport(true);
        return r;
    }();
    return rig;
}

// Every write is whole lines: "." ... CR, and no terminator leaks out. (A
// name echoes whatever bytes the peer put in it.)
void CheckLines(const std::string& sent)
{
    size_t at = 0;
    while (at < sent.size()) {
        size_t cr = sent.find('\r', at);
        if (cr == std::string::npos || sent[at] != '.' || cr - at < 2)
            abort();
        for (size_t i = at; i < cr; ++i)
            if (sent[i] == 0)
                abort();
        at = cr + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4)
        return 0;
    SRig* r = Rig();
    // Options of this run: mode, offsets, idle source, valid range,
    // controlling second port, forwarded salvos.
    const uint8_t o = data[0];
    r->pm.SetRouteTableMode((o & 1) ? RT_MODE_BRIDGE : RT_MODE_SC);
    r->config.tolvServerTarget = (o & 2) != 0;
    r->port0.Init(&r->mem0, &r->pm);
    r->port1.Init(&r->mem1, &r->pm);
    r->port0.AllowIdleSource((o & 4) != 0);
    r->port0.SetSrceDestOffsets((o & 8) ? data[1] % 70 : 0, (o & 16) ? data[2] % 70 : 0);
    r->port0.SetValidRange(data[3] % 70, data[3] % 70 + data[2] % 70, static_cast<TLevel>(data[1] * 0x0101));
    r->port0.SetRefreshOnNewConnection((o & 32) != 0);
    r->port0.SendDeviceStatusNotifications(true);
    r->port1.SetControllingProtocol((o & 64) != 0, static_cast<TLevel>(data[2] * 0x0101));
    r->port1.SetUpdatesAsTakes((o & 128) != 0);

    for (size_t i = 4; i < size; ++i) {
        r->port0.ReceiveByte(data[i]);
        if (data[i] == '\r') {
            fuzz_rig::Drain(&r->port0);
            fuzz_rig::Drain(&r->port1);
        }
    }
    r->port0.ReceiveByte('\r');
    fuzz_rig::Drain(&r->port0);
    fuzz_rig::Drain(&r->port1);
    r->port0.ProcessRefresh(true);
    r->port0.ProcessRefresh(false);

    CheckLines(r->mem0.TakeSent());
    CheckLines(r->mem1.TakeSent());
    fuzz_rig::CheckRouteTable(&r->pm);
    return 0;
}
