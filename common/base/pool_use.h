// Figures of one fixed pool: objects lent now, the most ever lent at once,
// and takes that found it empty. Each pool keeps its own and reports them
// into the census (SPoolFigures).
//
// Also the test hook that fails the Nth pool take: every pool take asks
// PoolTakeFails() first, and a take it fails is handled as an empty pool.
#pragma once

#include <atomic>

struct SPoolFigures {
    const char* Name;
    unsigned Size;       // objects the pool holds
    unsigned InUse;      // lent now
    unsigned HighWater;  // most lent at once
    unsigned Misses;     // takes that found it empty
};

// Copies the n figures of figs into out, at most max of them; how many.
inline int CopyPoolFigures(SPoolFigures* out, int max, const SPoolFigures* figs, int n)
{
    int written = 0;
    for (; out != nullptr && written < n && written < max; ++written)
        out[written] = figs[written];
    return written;
}

// Threads: any; the counters are atomic, so figures read while a pool is in
// use may be a take apart from each other.
class CPoolUse {
public:
    void Took()
    {
        const unsigned n = ++m_inUse;
        unsigned high = m_highWater.load();
        while (n > high && !m_highWater.compare_exchange_weak(high, n)) {
        }
    }
    void Gave()
    {
        unsigned n = m_inUse.load();
        while (n > 0 && !m_inUse.compare_exchange_weak(n, n - 1)) {
        }
    }
    void GaveAll() { m_inUse = 0; }
    void Missed() { ++m_misses; }

    unsigned InUse() const { return m_inUse; }
    unsigned HighWater() const { return m_highWater; }
    unsigned Misses() const { return m_misses; }
    SPoolFigures Figures(const char* name, unsigned size) const { return {name, size, InUse(), HighWater(), Misses()}; }

private:
    std::atomic<unsigned> m_inUse{0};
    std::atomic<unsigned> m_highWater{0};
    std::atomic<unsigned> m_misses{0};
};

// True when this pool take is the one armed to fail; counts every take while
// armed. Disarmed (the default) it costs one atomic load.
bool PoolTakeFails();

// TEST-ONLY: the n-th pool take from now (1 = the next) fails; 0 disarms.
void PoolFaultArm(unsigned n);
// TEST-ONLY: takes counted since the last arming, and whether the armed one
// has been failed.
unsigned PoolFaultTakes();
bool PoolFaultFired();
