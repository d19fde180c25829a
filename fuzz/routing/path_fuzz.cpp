// The crosspoint, lock and salvo paths of the protocol base fed with any
// numbers a protocol could decode from its wire, in both modes, with a
// controlling protocol at any level shift. The update queues are drained
// here (the update threads stay parked), so every handler runs too.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "common/routing/device_manager.h"
#include "common/routing/protocol_manager.h"
#include "config/sc_config.h"
#include "fuzz/support/fuzz_rig.h"
#include "platform_linux/platform_services.h"
#include "tests/support/stub_protocol.h"

namespace {

// Feeds decoded protocol requests into two stub protocols and aborts if anything they are told to
// send is out of range. The input's first 8 bytes set the modes, level shift and masks; each
// further 8-byte record calls one receive or query method on one of the two. Both queues are
// drained after every record, and the Send overrides check what comes out. The route table is
// checked once at the end. The rig is built once, so routes and settings not rewritten persist
// between inputs.
class CFuzzProtocol : public sc_test::CStubProtocol {
public:
    explicit CFuzzProtocol(eProtocols type) : sc_test::CStubProtocol(type, "FUZZ") {}
    // The target sets controlling and controlled only on b, and valid and asTakes only on a; the
    // other protocol keeps the initial values given here.
    bool controlling = false;
    TLevel controlled = 0;
    TLevel valid = 0xFFFF;
    bool asTakes = false;

    bool SendXptTake(TSrcDest s, TSrcDest d, TLevel l) override { return Check(s, d, l); }
    bool SendXptUpdate(TSrcDest s, TSrcDest d, TLevel l) override { return Check(s, d, l); }
    bool SendXptAcknowledge(TSrcDest s, TSrcDest d, TLevel l) override { return Check(s, d, l); }
    bool SendLockTake(TSrcDest d, TDestLock k) override { return CheckLock(d, k); }
    bool SendLockUpdate(TSrcDest d, TDestLock k) override { return CheckLock(d, k); }
    // The test l < 16 must come before the shift, which then stays within the 16-bit mask; valid =
    // 0x0005 accepts levels 0 and 2. The overload without a level ignores the mask.
    bool IsDestValid(TSrcDest d, unsigned l) override { return d < 64 && l < 16 && (valid & (1u << l)) != 0; }
    bool IsDestValid(TSrcDest d) override { return d < 64; }
    bool IsControllingProtocol(TSrcDest, unsigned l) override { return controlling && l < 16 && (controlled & (1u << l)); }
    bool IsControllingProtocol(TSrcDest) override { return controlling; }
    bool IsUpdateValidAsTake(TSrcDest d, unsigned l) override { return asTakes && IsDestValid(d, l); }
    bool IsUpdateValidAsTake(TSrcDest d) override { return asTakes && IsDestValid(d); }


private:
    static bool Check(TSrcDest s, TSrcDest d, TLevel l)
    {
        // Whatever came in, what goes out is a real crosspoint.
        if (d >= 64 || l == 0 || !(s < 64 || s == 9999))
            abort();
        return true;
    }
    // Lock records cast any 16-bit number to TDestLock, so a state that is neither of these two
    // must not get as far as a send.
    static bool CheckLock(TSrcDest d, TDestLock k)
    {
        if (d >= 64 || (k != LOCK_DISABLED && k != LOCK_ENABLED))
            abort();
        return true;
    }
};

struct SRig : fuzz_rig::SCore {
    CFuzzProtocol a{PROTOCOL_ZELNOR};
    CFuzzProtocol b{PROTOCOL_ZELNOR_ROUTER};
};

SRig* Rig()
{
    static SRig* rig = [] {
        fuzz_rig::OpenStore("routing_path_fuzz");
        SRig* r = new SRig;
        r->Start({&r->a, &r->b}, false);
        for (eProtocols t : {PROTOCOL_ZELNOR, PROTOCOL_ZELNOR_ROUTER}) {
            CProtocol* p = r->pm.AllocateProtocol(t);
            p->Init(&r->pm);
            r->pm.AddProtocol(p, p);
        }
        // A salvo with crosspoints from outside the range as well.
        TSalvo* s = r->config.GetSalvo(3);
        s->NumberOfXpts = 3;
        s->Xpts[0] = TXpt{1, 2, 0x0003};
        // The 70 would make Check() abort if it reached a send unchanged.
        s->Xpts[1] = TXpt{70, 2, 0x0001};
        s->Xpts[2] = TXpt{5, 63, 0x8000};
        return r;
    }();
    return rig;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 8)
        return 0;
    SRig* r = Rig();
    r->pm.SetRouteTableMode((data[0] & 1) ? RT_MODE_BRIDGE : RT_MODE_SC);
    r->pm.SetUseLocalLockSupport((data[0] & 2) != 0);
    r->config.tolvServerTarget = (data[0] & 4) != 0;
    r->a.asTakes = (data[0] & 8) != 0;
    r->b.controlling = (data[0] & 16) != 0;
    // The remainder keeps the sign, so the shift runs from -16 to 16; byte 0x80 is -128 and gives
    // -9.
    r->b.SetLevelShift(static_cast<int8_t>(data[1]) % 17);
    r->b.controlled = fuzz_rig::U16(data + 2);
    r->a.valid = fuzz_rig::U16(data + 4);
    // Bytes 6 and 7 supply both the index and the value. One entry of each array is written per
    // input, and the rest keep what earlier inputs stored.
    r->config.triggerLevelOnIn[data[6] & 15] = fuzz_rig::U16(data + 6);
    r->config.triggerLevelOnOut[data[7] & 15] = fuzz_rig::U16(data + 6);

    // An incomplete last record is ignored: with 28 bytes, records start at 8 and 16 and the final
    // 4 bytes go unused.
    for (size_t at = 8; at + 8 <= size; at += 8) {
        const uint8_t* rec = data + at;
        CFuzzProtocol* p = (rec[0] & 0x80) ? &r->b : &r->a;
        const TSrcDest src = fuzz_rig::U16(rec + 2);
        const TSrcDest dest = fuzz_rig::U16(rec + 4);
        const TLevel levels = fuzz_rig::U16(rec + 6);
        switch (rec[0] & 0x0F) {
        case 0: p->ReceiveXptTake(src, dest, levels); break;
        case 1: p->ReceiveXptUpdate(src, dest, levels); break;
        case 2: p->ReceiveXptAck(src, dest, levels); break;
        case 3: p->ReceiveXptInterrogate(dest, levels); break;
        case 4: p->ReceiveLockTake(dest, static_cast<TDestLock>(src)); break;
        case 5: p->ReceiveLockUpdate(dest, static_cast<TDestLock>(src)); break;
        case 6: p->ReceiveLockAck(dest, static_cast<TDestLock>(src)); break;
        case 7: p->ReceiveLockInterrogate(dest); break;
        // Numbers from 0x8000 up turn negative in the cast, so 0xFFFF asks for salvo -1.
        case 8: p->ReceiveSalvoRequest(static_cast<int16_t>(src)); break;
        case 9: p->IsSalvoMade(static_cast<int16_t>(src)); break;
        case 10: p->SetDeviceStatus(static_cast<int16_t>(src), (dest & 1) != 0); break;
        default: p->GetConnectedSource(dest, levels); break;
        }
        // Drains both, whichever one took the record, so that updates queued for either are
        // handled before the next record arrives.
        fuzz_rig::Drain(&r->a);
        fuzz_rig::Drain(&r->b);
    }
    fuzz_rig::CheckRouteTable(&r->pm);
    return 0;
}
