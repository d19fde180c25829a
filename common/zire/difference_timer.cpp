#include "common/zire/difference_timer.h"

#include "common/base/sc_assert.h"

CDifferenceTimer::CDifferenceTimer()
    : m_total(0),
      m_nextId(0),
      sMutex(),
      Mutex(nullptr),
      m_bInitd(false),
      m_armTime(0),
      m_armedFor(0),
      m_armed(false),
      m_expiryDue(false),
      m_inExpiry(false),
      m_inUse(0),
      m_high(0),
      m_misses(0)
{
}

void CDifferenceTimer::InitResources()
{
    FATAL_ASSERT(!m_bInitd);
    CPlatformTimer::InitResources();
    Mutex = CPlatformServices::MutexAllocate(&sMutex);
    for (CTimedItem& t : m_timerQueue) {
        t.Allocated = false;
        m_free.InsertLast(&t);
    }
    m_bInitd = true;
}

void CDifferenceTimer::Init()
{
    FATAL_ASSERT(m_bInitd);
    // Not CPlatformTimer::Init: its running flag outlives an expiry, and a
    // stop after expiry would end the next arming. Rebase stops a timing
    // only while it still runs.
    CPlatformServices::MutexLock(Mutex);
    if (m_items.HasItems()) {
        Rebase();
        while (CLinkItem* p = m_items.GetFirst()) {
            m_items.Remove(p);
            FreeItem(static_cast<CTimedItem*>(p));
        }
    }
    m_total = 0;
    m_nextId = 0;
    CPlatformServices::MutexUnlock(Mutex);
}

void CDifferenceTimer::FreeItem(CTimedItem* t)
{
    t->Allocated = false;
    t->OnTimerExpired = nullptr;
    m_free.InsertLast(t);
    --m_inUse;
}

void CDifferenceTimer::Rebase()
{
    const PlatformTime now = CPlatformServices::GetTimeNow();
    int elapsed = CPlatformServices::GetDifferenceMs(now, m_armTime);
    if (elapsed < 0)
        elapsed = 0;
    if (m_armed) {
        m_armed = false;
        // The clock is read in whole ms: below m_armedFor - 1 the timing
        // cannot have run out, so the stop ends this timing and no other.
        if (elapsed + 1 < m_armedFor)
            StopPlatform();
        else
            m_expiryDue = true;
    }
    if (CLinkItem* p = m_items.GetFirst()) {
        CTimedItem* head = static_cast<CTimedItem*>(p);
        const int taken = elapsed >= head->DeltaTime ? head->DeltaTime : elapsed;
        head->DeltaTime -= taken;
        m_total -= taken;
    }
    m_armTime = now;
}

void CDifferenceTimer::ArmHead()
{
    // While an expiry runs or is due, that expiry arms for the head.
    if (m_inExpiry || m_expiryDue || m_armed)
        return;
    CLinkItem* p = m_items.GetFirst();
    if (p == nullptr)
        return;
    int ms = static_cast<CTimedItem*>(p)->DeltaTime;
    if (ms < 1)
        ms = 1;
    m_armedFor = ms;
    m_armed = true;
    ArmPlatform(ms);
}

int CDifferenceTimer::ElapsedSinceBase()
{
    const int elapsed = CPlatformServices::GetDifferenceMs(CPlatformServices::GetTimeNow(), m_armTime);
    return elapsed < 0 ? 0 : elapsed;
}

void CDifferenceTimer::Insert(CTimedItem* t, int waitFromBase)
{
    // Resend timers mostly share one wait, so most go last.
    if (waitFromBase >= m_total) {
        t->DeltaTime = waitFromBase - m_total;
        m_total = waitFromBase;
        m_items.InsertLast(t);
        return;
    }
    int sum = 0;
    CLinkItem* p = m_items.GetFirst();
    for (; p != nullptr; p = m_items.GetNext(p, false)) {
        CTimedItem* c = static_cast<CTimedItem*>(p);
        if (sum + c->DeltaTime > waitFromBase)
            break;
        sum += c->DeltaTime;
    }
    // p is never null here: some item's running sum exceeds the wait.
    t->DeltaTime = waitFromBase - sum;
    static_cast<CTimedItem*>(p)->DeltaTime -= t->DeltaTime;
    m_items.InsertBefore(p, t);
}

int CDifferenceTimer::Add(int waitTime, void (*callback)(int, void*, void*), void* arg1, void* arg2)
{
    FATAL_ASSERT(m_bInitd);
    if (waitTime < 1)
        waitTime = 1;
    CPlatformServices::MutexLock(Mutex);
    CTimedItem* t = static_cast<CTimedItem*>(m_free.GetFirst());
    if (t != nullptr)
        m_free.Remove(t);
    if (t == nullptr) {
        ++m_misses;
        CPlatformServices::MutexUnlock(Mutex);
        return -1;
    }
    t->Allocated = true;
    if (++m_inUse > m_high)
        m_high = m_inUse;
    t->ID = m_nextId;
    m_nextId = m_nextId == 0x7FFFFFFF ? 0 : m_nextId + 1;
    t->OnTimerExpired = callback;
    t->Argument1 = arg1;
    t->Argument2 = arg2;
    // A timer due no earlier than the head leaves the platform timer as it
    // is: it goes in counted from the current base. Only a new head stops
    // and re-arms it.
    CLinkItem* head = m_items.GetFirst();
    const int fromBase = waitTime + ElapsedSinceBase();
    if (head != nullptr && fromBase >= static_cast<CTimedItem*>(head)->DeltaTime) {
        Insert(t, fromBase);
    } else {
        Rebase();
        Insert(t, waitTime);
        ArmHead();
    }
    const int id = t->ID;
    CPlatformServices::MutexUnlock(Mutex);
    return id;
}

bool CDifferenceTimer::Remove(int id)
{
    FATAL_ASSERT(m_bInitd);
    if (id < 0)
        return false;
    CPlatformServices::MutexLock(Mutex);
    bool removed = false;
    for (CLinkItem* p = m_items.GetFirst(); p != nullptr; p = m_items.GetNext(p, false)) {
        CTimedItem* c = static_cast<CTimedItem*>(p);
        if (c->ID != id)
            continue;
        // The next item keeps its expiry. A removed head leaves the platform
        // timer running: its expiry fires nothing that is not due and
        // re-arms for the new head, which costs less than a stop and a start.
        if (CLinkItem* n = m_items.GetNext(p, false))
            static_cast<CTimedItem*>(n)->DeltaTime += c->DeltaTime;
        else
            m_total -= c->DeltaTime;
        m_items.Remove(c);
        FreeItem(c);
        removed = true;
        break;
    }
    CPlatformServices::MutexUnlock(Mutex);
    return removed;
}

void CDifferenceTimer::OnSystemTimer()
{
    CPlatformServices::MutexLock(Mutex);
    // This expiry ends the timing that was armed (or that a Rebase found
    // possibly run out).
    m_armed = false;
    m_expiryDue = false;
    m_inExpiry = true;
    for (;;) {
        Rebase();
        CLinkItem* p = m_items.GetFirst();
        if (p == nullptr || static_cast<CTimedItem*>(p)->DeltaTime > 0)
            break;
        CTimedItem* t = static_cast<CTimedItem*>(p);
        m_items.Remove(t);
        void (*cb)(int, void*, void*) = t->OnTimerExpired;
        const int id = t->ID;
        void* a1 = t->Argument1;
        void* a2 = t->Argument2;
        FreeItem(t);
        CPlatformServices::MutexUnlock(Mutex);
        if (cb != nullptr)
            cb(id, a1, a2);
        CPlatformServices::MutexLock(Mutex);
    }
    m_inExpiry = false;
    ArmHead();
    CPlatformServices::MutexUnlock(Mutex);
}

int CDifferenceTimer::InUse()
{
    CPlatformServices::MutexLock(Mutex);
    const int n = m_inUse;
    CPlatformServices::MutexUnlock(Mutex);
    return n;
}

int CDifferenceTimer::HighWater()
{
    CPlatformServices::MutexLock(Mutex);
    const int n = m_high;
    CPlatformServices::MutexUnlock(Mutex);
    return n;
}

unsigned CDifferenceTimer::Misses()
{
    CPlatformServices::MutexLock(Mutex);
    const unsigned n = m_misses;
    CPlatformServices::MutexUnlock(Mutex);
    return n;
}

bool CDifferenceTimer::PlatformTimingRuns()
{
    CPlatformServices::MutexLock(Mutex);
    const bool runs = m_armed || m_expiryDue || m_inExpiry;
    CPlatformServices::MutexUnlock(Mutex);
    return runs;
}

int CDifferenceTimer::GetDeltas(int* out, int max)
{
    CPlatformServices::MutexLock(Mutex);
    int n = 0;
    const int elapsed = ElapsedSinceBase();
    for (CLinkItem* p = m_items.GetFirst(); p != nullptr && n < max; p = m_items.GetNext(p, false)) {
        const int d = static_cast<CTimedItem*>(p)->DeltaTime;
        out[n] = n == 0 ? (d > elapsed ? d - elapsed : 0) : d;
        ++n;
    }
    CPlatformServices::MutexUnlock(Mutex);
    return n;
}
