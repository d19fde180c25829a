/*
 * Fails one chosen pool take: arming zeroes the count before storing the target, then takes count
 * up until one equals it, the third after PoolFaultArm(3).
 */
#include "common/base/pool_use.h"

namespace {
std::atomic<unsigned> s_failAt{0};  // 0: disarmed
std::atomic<unsigned> s_takes{0};
std::atomic<bool> s_fired{false};
}  // namespace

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
