// The controller's single record of what is routed: the source on each of 64
// destinations by 16 levels, a lock per destination, and which protocol made
// the last change of each (so a change is not echoed back to its author).
// Every crosspoint change is copied to the non-volatile store, from which the
// table is loaded at start-up.
//
// Owned by: the protocol manager, which derives from it and supplies the five
//           notifications that fan every change out to the protocols.
// Threads:  every protocol thread and update thread reads and writes it.
// Locking:  m_Mutex guards the arrays and the store; it is never held while
//           a notification runs, so a notification may read the table again.
#pragma once

#include <atomic>

#include "common/routing/nv_storage.h"
#include "common/base/sc_types.h"
#include "platform_linux/platform_services.h"

class CRouteTable {
public:
    CRouteTable();
    virtual ~CRouteTable() {}
    CRouteTable(const CRouteTable&) = delete;
    CRouteTable& operator=(const CRouteTable&) = delete;

    // Once: loads every entry from the store (which it validates first).
    bool Init();

    // Sets srce on every level of the mask; refused (false, no notification)
    // for dest > 63, a source neither below 64 nor idle, or no levels.
    // Notifies a route update with the full mask, changed or not.
    bool SetXPT(TSrcDest dest, TSrcDest srce, TLevel levels, void* requester);
    bool GetXPT(TSrcDest dest, TSrcDest* pSrces);
    // The 16 sources and their requesters of one destination, read at once.
    bool GetXPT(TSrcDest dest, TSrcDest* pSrces, void** pRequesters);
    TSrcDest GetXPT(TSrcDest dest, int level);  // 65535 out of range
    void* GetXPTLastRequester(TSrcDest dest, int level);

    // Any non-zero lock state locks. Notifies a lock update every time.
    bool SetLock(TSrcDest dest, TDestLock lockState, void* requester);
    bool GetLock(TSrcDest dest, TDestLock* pLockState);
    void* GetLockLastRequester(TSrcDest dest);

    void SetRouteTableMode(eSystemMode mode) { m_Mode.store(mode); }
    eSystemMode GetRouteTableMode() const { return m_Mode.load(); }
    void SetUseLocalLockSupport(bool local) { m_UseLocalLockSupport.store(local); }
    bool IsLockSupportLocal() const { return m_UseLocalLockSupport.load(); }

    // Notifications, implemented by the protocol manager.
    virtual void NotifyRouteTake(TSrcDest dest, TLevel levels, TSrcDest source) = 0;
    virtual void NotifyRouteUpdate(TSrcDest dest, TLevel levels) = 0;
    // The same, naming who asked for the change (SetXPT's requester).
    virtual void NotifyRouteUpdateFrom(TSrcDest dest, TLevel levels, const void*) { NotifyRouteUpdate(dest, levels); }
    virtual void NotifyLockTake(TSrcDest dest, TDestLock lockState) = 0;
    virtual void NotifyLockUpdate(TSrcDest dest) = 0;
    virtual void NotifySalvoRequest(int salvo) = 0;

    static bool IsValidSource(TSrcDest srce) { return srce < SC_MAX_SOURCES || srce == SRCDEST_IDLE; }

private:
    TSrcDest RouteSrce[SC_MAX_DESTS][SC_MAX_LEVELS];
    void* RouteRequester[SC_MAX_DESTS][SC_MAX_LEVELS];
    TDestLock LockState[SC_MAX_DESTS];
    void* LockRequester[SC_MAX_DESTS];
    std::atomic<eSystemMode> m_Mode;
    std::atomic<bool> m_UseLocalLockSupport;
    CNVStorage NvStorage;
    PlatformMutexType m_Mutex;
    PlatformMutexHandle m_hMutex;
    bool Initd;
};
