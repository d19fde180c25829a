/*
 * Keeps routes and locks in memory and mirrors the routes to the non-volatile store. A setter
 * checks its arguments, changes the arrays under the mutex, releases it and then calls a virtual
 * notification; the getters copy out under the same mutex. Init must come first, because a call
 * with valid arguments asserts on it. Locks and requesters are not stored, so they start out
 * cleared after Init.
 */
#include "common/routing/route_table.h"

#include <string.h>

#include "common/base/sc_assert.h"
#include "common/base/trace.h"
#include "platform_linux/scoped_lock.h"

// Fills the arrays with empty values without touching the store; the mutex handle stays null until
// Init.
CRouteTable::CRouteTable()
    : m_Mode(RT_MODE_SC), m_UseLocalLockSupport(false), m_hMutex(nullptr), Initd(false)
{
    for (unsigned d = 0; d < SC_MAX_DESTS; ++d) {
        for (unsigned l = 0; l < SC_MAX_LEVELS; ++l) {
            RouteSrce[d][l] = SRCDEST_NONE;
            RouteRequester[d][l] = nullptr;
        }
        LockState[d] = LOCK_DISABLED;
        LockRequester[d] = nullptr;
    }
}

bool CRouteTable::Init()
{
    FATAL_ASSERT(!Initd);
    m_hMutex = CPlatformServices::MutexAllocate(&m_Mutex);
    CPlatformServices::MutexLock(m_hMutex);
    NvStorage.Init(true);
    for (unsigned d = 0; d < SC_MAX_DESTS; ++d) {
        for (unsigned l = 0; l < SC_MAX_LEVELS; ++l) {
            TSrcDest s = NvStorage.ReadXpt(static_cast<TSrcDest>(d), static_cast<int>(l));
            // A word that is no source at all is corrupt: it reads as none
            // rather than leaking an impossible source to every protocol.
            if (!IsValidSource(s))
                s = SRCDEST_NONE;
            // The replacement of a corrupt word is made in memory only; nothing is written back to
            // the store here. No notification is sent for loaded routes either.
            RouteSrce[d][l] = s;
            RouteRequester[d][l] = nullptr;
        }
        LockState[d] = LOCK_DISABLED;
        LockRequester[d] = nullptr;
    }
    m_Mode.store(RT_MODE_SC);
    m_UseLocalLockSupport.store(false);
    Initd = true;
    CPlatformServices::MutexUnlock(m_hMutex);

    TraceSetName(TRACE_TAKE, "TAKE");
    TraceDisable(TRACE_TAKE);
    return true;
}

bool CRouteTable::SetXPT(TSrcDest dest, TSrcDest srce, TLevel levels, void* requester)
{
    // Arguments are checked before the assert, so a bad call is refused with false even when the
    // table is not yet initialised.
    if (dest >= SC_MAX_DESTS || !IsValidSource(srce) || levels == 0)
        return false;
    FATAL_ASSERT(Initd);

    {
        CScopedLock lock(m_hMutex);
        for (unsigned i = 0; i < SC_MAX_LEVELS; ++i) {
            // Bit i of the mask selects level i: a mask of 0x0005 changes levels 0 and 2 and
            // leaves the other levels alone.
            if ((levels & (1u << i)) == 0)
                continue;
            const TSrcDest was = RouteSrce[dest][i];
            SC_TRACE(TRACE_TAKE, "XPT TAKE: Dest %d Level %d = %d (was %d)\n", dest + 1, i + 1, srce + 1, was + 1);
            // Taking the source that is already there skips the store write, but the requester is
            // still replaced and the notification still sent.
            if (was != srce)
                NvStorage.WriteXpt(dest, static_cast<int>(i), srce);
            RouteSrce[dest][i] = srce;
            RouteRequester[dest][i] = requester;
        }
        CPlatformIndicator::SetLED(LED_XPT_SET, 200);
    }

    // The inner scope has released the mutex by now, so a handler can read the table. Another
    // thread may have changed the entry in between: the notification names where to look, not
    // which source was set.
    NotifyRouteUpdateFrom(dest, levels, requester);
    return true;
}

bool CRouteTable::GetXPT(TSrcDest dest, TSrcDest* pSrces)
{
    if (dest >= SC_MAX_DESTS || pSrces == nullptr)
        return false;
    FATAL_ASSERT(Initd);
    CScopedLock lock(m_hMutex);
    // Copies the whole row, so pSrces must have room for SC_MAX_LEVELS entries.
    memcpy(pSrces, RouteSrce[dest], sizeof RouteSrce[dest]);
    return true;
}

// Copies both rows under one lock, so each source belongs with its requester; two separate calls
// could straddle a change. Each buffer needs SC_MAX_LEVELS entries.
bool CRouteTable::GetXPT(TSrcDest dest, TSrcDest* pSrces, void** pRequesters)
{
    if (dest >= SC_MAX_DESTS || pSrces == nullptr || pRequesters == nullptr)
        return false;
    FATAL_ASSERT(Initd);
    CScopedLock lock(m_hMutex);
    memcpy(pSrces, RouteSrce[dest], sizeof RouteSrce[dest]);
    memcpy(pRequesters, RouteRequester[dest], sizeof RouteRequester[dest]);
    return true;
}

// SRCDEST_NONE is also what an entry without a source holds, so the result alone does not tell a
// bad argument from an empty entry.
TSrcDest CRouteTable::GetXPT(TSrcDest dest, int level)
{
    if (dest >= SC_MAX_DESTS || level < 0 || level >= static_cast<int>(SC_MAX_LEVELS))
        return SRCDEST_NONE;
    FATAL_ASSERT(Initd);
    CScopedLock lock(m_hMutex);
    return RouteSrce[dest][level];
}

// Also null for a route loaded from the store and not set since.
void* CRouteTable::GetXPTLastRequester(TSrcDest dest, int level)
{
    if (dest >= SC_MAX_DESTS || level < 0 || level >= static_cast<int>(SC_MAX_LEVELS))
        return nullptr;
    FATAL_ASSERT(Initd);
    CScopedLock lock(m_hMutex);
    return RouteRequester[dest][level];
}

bool CRouteTable::SetLock(TSrcDest dest, TDestLock lockState, void* requester)
{
    if (dest >= SC_MAX_DESTS)
        return false;
    FATAL_ASSERT(Initd);
    // A caller's lock value may be any number: only 0 and 1 are ever stored.
    const TDestLock lock = (lockState != LOCK_DISABLED) ? LOCK_ENABLED : LOCK_DISABLED;
    {
        CScopedLock guard(m_hMutex);
        LockState[dest] = lock;
        LockRequester[dest] = requester;
    }
    // Sent after the guard's scope has ended, for the same reason as in SetXPT.
    NotifyLockUpdate(dest);
    return true;
}

// On false the caller's variable is left untouched.
bool CRouteTable::GetLock(TSrcDest dest, TDestLock* pLockState)
{
    if (dest >= SC_MAX_DESTS || pLockState == nullptr)
        return false;
    FATAL_ASSERT(Initd);
    CScopedLock lock(m_hMutex);
    *pLockState = LockState[dest];
    return true;
}

void* CRouteTable::GetLockLastRequester(TSrcDest dest)
{
    if (dest >= SC_MAX_DESTS)
        return nullptr;
    FATAL_ASSERT(Initd);
    CScopedLock lock(m_hMutex);
    return LockRequester[dest];
}
