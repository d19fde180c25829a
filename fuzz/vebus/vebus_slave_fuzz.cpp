// Frame bodies into both Vebus slave classes, the advanced one with SC mode
// on or off. Input: a flags byte (bit 0 the plain class, bit 1 SC mode,
// bit 2 a controlling port), then bodies, each a length byte and its bytes.
// Besides not crashing: every frame sent decodes again, at most one answer
// goes out per body, and the ring never holds more than 31 requests.
#include <stddef.h>
#include <stdint.h>

#include "common/vebus/vebus_slave_advanced_protocol.h"
#include "fuzz/vebus/protocol_fuzz_rig.h"

namespace {

using vebus_fuzz::Check;

struct SSlaves {
    CVebusSlaveProtocol plain;
    CVebusSlaveAdvancedProtocol advanced;
    vebus_fuzz::CCheckingLink link;
    SSlaves()
    {
        vebus_fuzz::Manager();
        plain.InitResources();
        advanced.InitResources();
        plain.SetLink(&link);
        advanced.SetLink(&link);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static SSlaves* s = new SSlaves();
    if (size < 1)
        return 0;
    const uint8_t flags = data[0];
    CProtocolManager* pm = &vebus_fuzz::Manager().pm;
    CVebusSlaveProtocol* p = &s->plain;
    if ((flags & 1) != 0) {
        s->plain.Init(nullptr, pm);
    } else {
        s->advanced.Init(nullptr, pm);
        p = &s->advanced;
    }
    p->SetControllingProtocol((flags & 4) != 0, SC_ALL_LEVELS);
    if ((flags & 3) == 2) {
        const BYTE setup[] = {0x21, 0x12, 0x00, 0x40, 0x40, 0x3E, 0x3F};
        p->ProcessResponse(setup, sizeof setup);
        Check(s->advanced.IsScMode());
    }
    const BYTE poll[] = {0x07, 0x12};
    p->ProcessResponse(poll, sizeof poll);
    for (size_t i = 1; i < size;) {
        const size_t n = data[i++];
        if (n > size - i)
            break;
        const unsigned before = s->link.sent;
        p->ProcessResponse(data + i, static_cast<int>(n));
        Check(s->link.sent - before <= 1);
        Check(p->QueuedRequests() <= CVebusSlaveProtocol::kQueueSlots - 1);
        i += n;
        // A request of the controller's own now and then, while the ring has
        // a free slot: a withdrawn request keeps its slot until the next poll
        // frees it, and nothing here polls in between.
        if (p->RingFigures().InUse < static_cast<unsigned>(CVebusSlaveProtocol::kQueueSlots - 1) && n > 2)
            p->SendXptUpdate(data[i - 1] & 0x3F, data[i - 2] & 0x3F, LevelBit(data[i - 1] & 0x0F));
    }
    return 0;
}
