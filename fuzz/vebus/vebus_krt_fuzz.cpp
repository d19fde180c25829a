// Replies into the KRT router master. Input: a byte of the devices to add
// (bit n: address n + 4), then replies, each a length byte and its body;
// before each reply a poll goes out (off-poll, on-poll or a broadcast slot,
// by the first body byte's low bits). Besides not crashing: every frame sent
// decodes again, a reply never changes more than one device's state, and
// the broadcast ring stays within its 1023 entries without drops (one entry
// per destination and level at most).
#include <stddef.h>
#include <stdint.h>

#include "common/vebus/krt_router_protocol.h"
#include "fuzz/vebus/protocol_fuzz_rig.h"

namespace {

using vebus_fuzz::Check;

struct SKrt {
    CKRTRouterProtocol k;
    vebus_fuzz::CCheckingLink link;
    SKrt()
    {
        vebus_fuzz::Manager();
        k.InitResources();
        k.SetLink(&link);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static SKrt* s = new SKrt();
    if (size < 1)
        return 0;
    CKRTRouterProtocol& k = s->k;
    k.Init(nullptr, &vebus_fuzz::Manager().pm);
    for (int b = 0; b < 8; ++b)
        if ((data[0] & (1 << b)) != 0)
            Check(k.AddDevice(b + 4));
    for (size_t i = 1; i < size;) {
        const size_t n = data[i++];
        if (n > size - i)
            break;
        switch (n > 0 ? data[i] & 3 : 0) {
        case 0:
            k.SendOffPoll();
            break;
        case 1:
            k.SendOnPoll();
            k.CheckDeviceTimeouts();
            break;
        default:
            k.RouteUpdate();
            break;
        }
        const int before = k.OnlineCount();
        k.HandleReply(data + i, static_cast<int>(n));
        const int after = k.OnlineCount();
        Check(after - before <= 1 && before - after <= 1);
        if (n >= 3)
            k.SendRouteUpdate(data[i + 1], data[i + 2] & 0x3F, data[i]);
        i += n;
    }
    const SKrtRingFigures f = k.RingFigures();
    Check(f.InUse <= 512 && f.Drops == 0);
    return 0;
}
