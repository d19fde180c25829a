// Figures of one fixed pool: objects lent now, the most ever lent at once,
// and takes that found it empty. Each pool keeps its own and reports them
// into the census (SPoolFigures).
#pragma once

#include "common/base/fixed_pool.h"

// Copies the n figures of figs into out, at most max of them; how many.
inline int CopyPoolFigures(SPoolFigures* out, int max, const SPoolFigures* figs, int n)
{
    int written = 0;
    for (; out != nullptr && written < n && written < max; ++written)
        out[written] = figs[written];
    return written;
}

// Figures of a pool not in the census yet.
class CPoolUse : public CPoolCount {
public:
    CPoolUse() : CPoolCount("", 0, CENSUS_UNLISTED) {}
    using CPoolCount::Figures;
    SPoolFigures Figures(const char* name, unsigned size) const { return {name, size, InUse(), HighWater(), Misses()}; }
};
