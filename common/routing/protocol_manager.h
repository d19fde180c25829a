// Owner of every protocol object and, being the route table, of the routes:
// each change of the table is handed to every active protocol's update
// queue. Protocol objects come from a fixed pool of at most 18, built once;
// their threads are created at start-up and parked, each configuration
// borrows the objects it needs, starts them together and at teardown stops
// them together and returns them.
//
// Threads:  the main thread drives Init, Allocate/Add/Release, Start and
//           Shutdown; any thread that changes the table notifies.
// Locking:  m_PmMutex guards the two lists. Notifications walk the active
//           list without it: the list only changes while not started.
#pragma once

#include <atomic>

#include "common/protocols/probel/probel2_protocol.h"
#include "common/routing/protocol.h"
#include "common/base/protocol_types.h"
#include "common/routing/route_table.h"
#include "common/protocols/zelnor/zelnor_advanced_protocol.h"
#include "common/protocols/zelnor/zelnor_router_protocol.h"
#include "common/vebus/krt_router_protocol.h"
#include "common/vebus/vebus_slave_advanced_protocol.h"

class CScConfig;
class CDeviceManager;
class CNameTableManager;
class CRouter;

class CProtocolManager : public CRouteTable {
public:
    static const int kMaxProtocols = 18;

    CProtocolManager();

    // Once at start-up: every pooled protocol to the free list (creating its
    // parked threads), then the route table and its store.
    bool Init(CScConfig* pConfig, CDeviceManager* pDeviceManager, CNameTableManager* pNametableManager);

    // TEST-ONLY: puts a protocol object of a test's own into the pool, as the
    // concrete protocol members of this class are. Call before Init; the
    // object must live for the rest of the process (its threads never end).
    // False when the pool of 18 is full. A pool given this way replaces the
    // built-in protocol objects, which then stay out of the pool.
    bool RegisterTestProtocol(CProtocol* pProtocol);

    CProtocol* AllocateProtocol(eProtocols type);
    void ReleaseProtocol(CProtocol* pProtocol);
    bool AddProtocol(CProtocol* prot, void* iface);

    void Start();
    void Shutdown();
    void OnSync() {}

    void NotifyRouteTake(TSrcDest dest, TLevel levels, TSrcDest source) override;
    void NotifyRouteUpdate(TSrcDest dest, TLevel levels) override;
    void NotifyLockTake(TSrcDest dest, TDestLock lock) override;
    void NotifyLockUpdate(TSrcDest dest) override;
    void NotifySalvoRequest(int salvo) override;

    // Records the status in the device manager; only a report it accepts is
    // passed on to the active protocols. Returns whether it was accepted.
    bool SetDeviceStatus(int deviceId, int status, CProtocol* owner);

    CProtocol* GetProtocolByIndex(int i);
    CProtocol* GetProtocolByType(int i, eProtocols type);
    CProtocol* GetProtocolByInterface(void* iface);

    CScConfig* GetConfig() const { return _pConfig; }
    CRouteTable* GetRouteTable() { return this; }
    CDeviceManager* GetDeviceManager() const { return _pDeviceManager; }
    CNameTableManager* GetNametableManager() const { return _pNametableManager; }
    CRouter* GetLocalRouter() const { return _pRouter; }
    void SetLocalRouter(CRouter* pRouter) { _pRouter = pRouter; }

    int FreeCount();
    int ActiveCount();
    int PoolCount() const { return _poolCount; }
    bool IsStarted() const { return _started; }

private:
    static const int kZelnorProtocols = 7;

    static CProtocol* AsProtocol(CLinkItem* p) { return static_cast<CProtocol*>(p); }
    bool AddToPool(CProtocol* pProtocol);
    void AddBuiltInProtocols();

    PlatformMutexType m_PmMutex;
    PlatformMutexHandle m_hPmMutex;
    std::atomic<bool> _started;
    std::atomic<bool> _shutdown;
    bool _initd;
    // The pool, in allocation order. The concrete protocol classes (7 Zelnor,
    // 4 Probel SW-P-02, 1 Vebus slave, 1 hosted panels, 1 KRT router, 1
    // Zirodo-Zire server, 3 Zelnor router) join it as members of this class.
    CProtocol* _pool[kMaxProtocols];
    CZelnorAdvancedProtocol _zelnorProtocol[kZelnorProtocols];
    int _poolCount;
    CLinkedList _freeProtocols;
    CLinkedList _activeProtocols;
    CScConfig* _pConfig;
    CDeviceManager* _pDeviceManager;
    CRouter* _pRouter;
    CNameTableManager* _pNametableManager;
    static const int kProbel2Protocols = 4;
    CProbel2Protocol _probel2Protocol[kProbel2Protocols];
    CVebusSlaveAdvancedProtocol _vebusSlaveProtocol[1];
    CKRTRouterProtocol _krtRouterProtocol[1];
    static const int kZelnorRouterProtocols = 3;
    CZelnorRouterProtocol _zelnorRouterProtocol[kZelnorRouterProtocols];
};
