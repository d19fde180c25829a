// Many one-shot timers on one platform timer: pending timers are kept in a
// list ordered by expiry, each holding only the ms after its predecessor (a
// delta list), and the platform timer is armed for the head only.
//
// Owned by: the data layer; 800 timer records, nothing allocated later.
// Threads:  Add and Remove from the protocol and update threads; expiries on
//           the platform timer's thread. Callbacks run without the mutex, so
//           they may add or remove timers.
// Locking:  Mutex guards the list, the pool and the arming state.
//
// Deltas count from m_armTime (the base). Adding a timer that is not the
// new head, or removing one, leaves the platform timer alone; the resend
// timers of a busy transport are added last and removed first, so this
// spares a stop and a start of the platform timer per message.
//
// A platform StopTimer issued after the timing expired would end the next
// arming at once (every stop ends one timing). So the platform timer is
// stopped only while its timing cannot have expired yet; when it may have,
// the expiry is left to come and OnSystemTimer re-arms. Expiries fire only
// items that the clock says are due, so a head added or removed while an
// expiry was under way is never fired early or lost.
#pragma once

#include "common/base/linked_list.h"
#include "platform_linux/platform_services.h"

const int DIFFERENCE_TIMER_ITEMS = 800;

class CTimedItem : public CLinkItem {
public:
    int ID = -1;
    int DeltaTime = 0;  // ms after the previous item (the head: after m_armTime)
    void (*OnTimerExpired)(int, void*, void*) = nullptr;
    void* Argument1 = nullptr;
    void* Argument2 = nullptr;
    bool Allocated = false;
};

class CDifferenceTimer : public CPlatformTimer {
public:
    CDifferenceTimer();

    void InitResources();
    void Init();
    // The new timer's id, or -1 when all 800 are pending.
    int Add(int waitTime, void (*callback)(int, void*, void*), void* arg1, void* arg2);
    bool Remove(int id);

    void OnSystemTimer() override;

    // Pool use and, for tests, the deltas in list order (count written).
    int InUse();
    int HighWater();
    unsigned Misses();
    int GetDeltas(int* out, int max);
    // A platform timing runs, or one has run out and its expiry is still to
    // be handled: the platform timer's thread then waits on the clock (or is
    // about to). For schedule tests that settle the threads on a test clock.
    bool PlatformTimingRuns();

protected:
    // The platform timer; tests replace it (the clock is the platform's).
    virtual void ArmPlatform(int ms) { SetTimer(ms); }
    virtual void StopPlatform() { StopTimer(); }

private:
    // Takes the ms elapsed since m_armTime off the head and moves the base to
    // now; stops the platform timer when that is safe.
    void Rebase();
    void ArmHead();
    int ElapsedSinceBase();
    // Links t in by its expiry, waitFromBase ms after m_armTime.
    void Insert(CTimedItem* t, int waitFromBase);
    void FreeItem(CTimedItem* t);

    CLinkedList m_items;
    CLinkedList m_free;  // the records not pending
    int m_total;         // sum of the deltas: a timer due no earlier goes last at once
    int m_nextId;
    PlatformMutexType sMutex;
    PlatformMutexHandle Mutex;
    bool m_bInitd;
    CTimedItem m_timerQueue[DIFFERENCE_TIMER_ITEMS];
    PlatformTime m_armTime;  // base of the head's delta
    int m_armedFor;          // ms of the running platform timing
    bool m_armed;            // a platform timing runs that may still be stopped
    bool m_expiryDue;        // a platform timing may have expired: its expiry re-arms
    bool m_inExpiry;         // OnSystemTimer is running
    int m_inUse;
    int m_high;
    unsigned m_misses;
};
