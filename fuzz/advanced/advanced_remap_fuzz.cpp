// Router translation and offsets of the advanced protocol fed with any map a
// router file could build and any numbers a wire could carry. A result must
// never name a system destination or source outside the tables, never wrap
// round, and never overrun the 16-entry lists.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include "common/routing/advanced_protocol.h"
#include "tests/support/stub_protocol.h"

namespace {

// Deals the fuzz input out as numbers; once it is used up every read gives 0, so a value cut short
// by the end is still defined.
struct Reader {
    const uint8_t* p;
    size_t n;
    uint8_t U8() { return n > 0 ? (--n, *p++) : 0; }
    uint16_t U16() { return static_cast<uint16_t>(U8() | (U8() << 8)); }
    // Mostly small numbers, with the special ones and the extremes.
    uint16_t Number()
    {
        const uint8_t k = U8();
        switch (k & 7) {
        case 0: return 9999;
        case 1: return 65535;
        case 2: return U16();
        // k >> 2 gives 0 to 63, the numbers a 64-entry table holds: k = 0x17 gives 5.
        default: return static_cast<uint16_t>(k >> 2);
        }
    }
};

void Check(bool ok)
{
    if (!ok)
        abort();
}

bool SystemSource(TSrcDest s)
{
    return s < 64 || s == 9999;
}

// An offset result is either filtered or the exact sum.
void CheckMoved(TSrcDest in, TSrcDest out, long offset, bool source)
{
    if (out == 65535)
        return;
    if (source && in == 9999) {
        Check(out == 9999);
        return;
    }
    // Summed as long so that a 16-bit wrap shows: in 65530 with offset 10 needs 65540, which a
    // wrapped 4 fails, leaving 65535 as the only passing result.
    Check(static_cast<long>(out) == static_cast<long>(in) + offset);
    // An ordinary source must not land on 9999 by its offset: 9989 + 10 has to come back filtered
    // as 65535.
    if (source)
        Check(out != 9999);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Reader r{data, size};
    // Both objects outlive the call, so the offsets, the map's contents and the map pointer are
    // set again for each input; otherwise a failure could depend on earlier inputs.
    static sc_test::CStubAdvancedProtocol p;
    static CRouterMap map;
    p.SetSrceDestOffsets(static_cast<int16_t>(r.U16()), static_cast<int16_t>(r.U16()));
    const bool useMap = (r.U8() & 1) != 0;
    map.Init();
    const unsigned entries = r.U8() % 96;
    for (unsigned k = 0; k < entries; ++k) {
        const uint8_t kind = r.U8();
        // Destinations up to 255 and levels up to 31 go past the 64 and 16 that the checks below
        // allow, so the setters meet out-of-range values too.
        const unsigned a = r.U8(), l = r.U8() & 31, io = r.U8();
        const TLevel rl = r.U16();
        if (kind & 1)
            map.SetRouterDestOutput(a, l, io, rl);
        else
            map.SetRouterSrceInput(a, l, io, rl);
        if (kind & 2)
            map.SetOutputMonitorDest(r.U8() & 15, r.Number());
    }
    p.SetRouterMap(useMap ? &map : nullptr);

    // Each round takes at least one byte, so the loop ends; the last round may run partly on
    // zeros.
    while (r.n > 0) {
        const TSrcDest a = r.Number(), b = r.Number();
        const TLevel levels = r.U16();
        const unsigned level = r.U8() & 31;

        CheckMoved(a, p.RemapDestOnInput(a), p.GetDestinationOffset(), false);
        CheckMoved(a, p.RemapSrceOnInput(a), p.GetSourceOffset(), true);
        CheckMoved(a, p.RemapDestOnOutput(a), -static_cast<long>(p.GetDestinationOffset()), false);
        CheckMoved(a, p.RemapSrceOnOutput(a), -static_cast<long>(p.GetSourceOffset()), true);

        TSrcDest s[ADV_REMAP_MAX_ROUTES + 1], d[ADV_REMAP_MAX_ROUTES + 1];
        TLevel l[ADV_REMAP_MAX_ROUTES + 1];
        // The slot past the list limit holds a mark; a call that writes one entry too many changes
        // it, and the check after the four calls sees that.
        s[ADV_REMAP_MAX_ROUTES] = d[ADV_REMAP_MAX_ROUTES] = l[ADV_REMAP_MAX_ROUTES] = 0xA5A5;

        int n = p.RemapOnInput(a, b, levels, s, d, l);
        Check(n >= 0 && n <= ADV_REMAP_MAX_ROUTES);
        for (int i = 0; i < n && useMap; ++i)
            Check(d[i] < 64 && SystemSource(s[i]) && l[i] != 0);
        for (int i = 0; i < n && !useMap; ++i)
            Check(d[i] != 65535 && s[i] != 65535 && l[i] == levels);

        n = p.RemapOnInput(b, levels, d, l);
        Check(n >= 0 && n <= ADV_REMAP_MAX_ROUTES);
        for (int i = 0; i < n && useMap; ++i)
            Check(d[i] < 64 && l[i] != 0);

        n = p.RemapOnOutput(a, b, levels, s, d, l);
        Check(n >= 0 && n <= ADV_REMAP_MAX_ROUTES);
        for (int i = 0; i < n; ++i)
            Check(s[i] != 65535 && d[i] != 65535 && (!useMap || (d[i] < 64 && l[i] != 0)));

        n = p.RemapOnOutput(b, levels, d, l);
        Check(n >= 0 && n <= ADV_REMAP_MAX_ROUTES);
        for (int i = 0; i < n; ++i)
            Check(d[i] != 65535 && (!useMap || (d[i] < 64 && l[i] != 0)));
        Check(s[ADV_REMAP_MAX_ROUTES] == 0xA5A5 && d[ADV_REMAP_MAX_ROUTES] == 0xA5A5 &&
              l[ADV_REMAP_MAX_ROUTES] == 0xA5A5);

        TInput in;
        TOutput out;
        TLevelIndex li;
        p.GetPhysicalRoute(a, b, level, in, out, li);
        if (a == 9999)
            Check(in == 9999);
        // Level index 0 means no route and must come with output 65535, both or neither; 1 to 16
        // are real levels.
        if (useMap)
            Check(li <= 16 && (li == 0) == (out == 65535));
        TSrcDest ls, ld;
        p.GetLogicalRoute(a, b, level, ls, ld, li);
        if (useMap && li != 0)
            Check(ld < 64 && SystemSource(ls) && li <= 16);
        if (useMap && li == 0)
            Check(ld == 65535 && ls == 65535);
        // The result is not used: the call only has to survive any b, 9999 and 65535 included.
        p.CheckDestOutputMonitor(b);
    }
    return 0;
}
