#include "common/base/fixed_pool.h"

namespace {

// The registry: lines in census order. Constant-initialised, so that pools
// built before main in any file find it ready, and never destroyed.
CCensusLine* s_first = nullptr;
std::atomic_flag s_registryLock = ATOMIC_FLAG_INIT;

// Held only to link, unlink or walk the lines; a walk reads each line's
// figures, which may wait for its owner's lock.
class CRegistryLock {
public:
    CRegistryLock()
    {
        while (s_registryLock.test_and_set(std::memory_order_acquire)) {
        }
    }
    ~CRegistryLock() { s_registryLock.clear(std::memory_order_release); }
};

std::atomic<unsigned> s_failAt{0};  // 0: disarmed
std::atomic<unsigned> s_takes{0};
std::atomic<bool> s_fired{false};

}  // namespace

void CCensusLine::Join()
{
    FATAL_ASSERT(!m_joined);
    CRegistryLock lock;
    CCensusLine** at = &s_first;
    while (*at != nullptr && (*at)->m_place <= m_place)
        at = &(*at)->m_next;
    m_next = *at;
    *at = this;
    m_joined = true;
}

void CCensusLine::Leave()
{
    CRegistryLock lock;
    if (!m_joined)
        return;
    for (CCensusLine** at = &s_first; *at != nullptr; at = &(*at)->m_next) {
        if (*at == this) {
            *at = m_next;
            break;
        }
    }
    m_joined = false;
}

int CCensusLine::Walk(SPoolFigures* pOut, int max, bool unlisted)
{
    CRegistryLock lock;
    int n = 0;
    for (CCensusLine* l = s_first; l != nullptr && pOut != nullptr && n < max; l = l->m_next)
        if (unlisted || l->m_place != CENSUS_UNLISTED)
            pOut[n++] = l->Figures();
    return n;
}

int PoolCensus(SPoolFigures* pOut, int max)
{
    return CCensusLine::Walk(pOut, max, false);
}

int PoolCensusAll(SPoolFigures* pOut, int max)
{
    return CCensusLine::Walk(pOut, max, true);
}

CLinkItem* CPoolCore::Lend(CLinkItem* p)
{
    if (p == nullptr || (m_hook && PoolTakeFails())) {
        Missed();
        return nullptr;
    }
    m_free.Remove(p);
    Took();
    return p;
}

bool CPoolCore::Return(CLinkItem* p)
{
    if (m_free.IsMemberOf(p))
        return false;
    // Still in its owner's list: linking it here would cut that list.
    FATAL_ASSERT(p->Parent == nullptr);
    m_free.InsertLast(p);
    Gave();
    return true;
}

bool PoolTakeFails()
{
    const unsigned at = s_failAt.load();
    if (at == 0)
        return false;
    if (++s_takes != at)
        return false;
    s_fired = true;
    return true;
}

void PoolFaultArm(unsigned n)
{
    s_takes = 0;
    s_fired = false;
    s_failAt = n;
}

unsigned PoolFaultTakes()
{
    return s_takes;
}

bool PoolFaultFired()
{
    return s_fired;
}
