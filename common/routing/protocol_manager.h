// Owner of every protocol object and, being the route table, of the routes:
// each change of the table is handed to every active protocol's update
// queue. Protocol objects come from a fixed pool of at most 18, built once
// when the manager is built, line by line of its protocol table (which also
// fixes the allocation order); their threads are created at start-up and
// parked, each configuration
// borrows the objects it needs, starts them together and at teardown stops
// them together and returns them.
//
// Threads:  the main thread drives Init, Allocate/Add/Release, Start and
//           Shutdown; any thread that changes the table notifies.
// Locking:  m_PmMutex guards the pool and the active list. Notifications
//           walk the active list without it: the list only changes while not
//           started.
#pragma once

#include <atomic>

#include "common/base/fixed_pool.h"
#include "common/base/protocol_types.h"
#include "common/routing/protocol.h"
#include "common/routing/protocol_context.h"

class CProtocolManager : public CProtocolContext {
public:
    static const int kMaxProtocols = 18;

    // Builds every pooled object of the table's lines, in table order. The
    // objects are never destroyed: their threads never end. The program hands
    // in the card's table (BuiltInProtocolTable), a test its own.
    explicit CProtocolManager(const CProtocolTable& table);
    CProtocolManager(const CProtocolManager&) = delete;
    CProtocolManager& operator=(const CProtocolManager&) = delete;

    // Once at start-up: every pooled protocol to the free list (creating its
    // parked threads), then the route table and its store.
    bool Init(CScConfig* pConfig, CDeviceManager* pDeviceManager, INameTables* pNametableManager);

    // TEST-ONLY: puts a protocol object of a test's own into the pool, as the
    // concrete protocol members of this class are. Call before Init; the
    // object must live for the rest of the process (its threads never end).
    // False when the pool of 18 is full. A pool given this way replaces the
    // built-in protocol objects, which then stay out of the pool.
    bool RegisterTestProtocol(CProtocol* pProtocol);

    CProtocol* AllocateProtocol(eProtocols type);
    void ReleaseProtocol(CProtocol* pProtocol);
    bool AddProtocol(CProtocol* prot, void* iface);
    // The same for a protocol on one of the port manager's ports: a kind
    // whose updates only tell its peer gets them, on a TCP server or client
    // port, only while a peer is connected.
    bool AddProtocolOnPort(CProtocol* prot, IPortIO* port);

    void Start();
    void Shutdown();
    void OnSync() {}

    void NotifyRouteTake(TSrcDest dest, TLevel levels, TSrcDest source) override;
    void NotifyRouteUpdate(TSrcDest dest, TLevel levels) override;
    // The protocol that asked for the change hears of it after the other
    // connected peers: its own peer knows what it asked for.
    void NotifyRouteUpdateFrom(TSrcDest dest, TLevel levels, const void* requester) override;
    void NotifyLockTake(TSrcDest dest, TDestLock lock) override;
    void NotifyLockUpdate(TSrcDest dest) override;
    void NotifySalvoRequest(int salvo) override;

    bool SetDeviceStatus(int deviceId, int status, CProtocol* owner) override;

    CProtocol* GetProtocolByIndex(int i);
    CProtocol* GetProtocolByType(int i, eProtocols type);
    CProtocol* GetProtocolByInterface(void* iface);

    void SetLocalRouter(CRouter* pRouter) { _pRouter = pRouter; }

    int FreeCount();
    int ActiveCount();
    int PoolCount() const { return static_cast<int>(_pool.Size()); }
    bool IsStarted() const { return _started; }

private:
    // Calls f on every active protocol that has a peer to tell: first those
    // with a connected TCP peer or a serial line, then those whose ports
    // always count as live, unless they say nobody listens
    // (HasUpdateListeners). A protocol on a TCP port without a connection,
    // or on a line without its UART, is passed over (its sends would fail
    // at once), so its queue neither fills nor wakes its thread, and the
    // update threads of connected peers are woken first.
    // last: a protocol woken after the other connected peers (or null).
    template <typename F>
    void ForLivePeers(F f, const void* last = nullptr);

    static CProtocol* AsProtocol(CLinkItem* p) { return static_cast<CProtocol*>(p); }
    bool AddToPool(CProtocol* pProtocol);
    void AddBuiltInProtocols();
    // The census line of the update records of every pooled protocol's
    // queue together (high water: the fullest queue).
    SPoolFigures UpdateRecordFigures();

    // The table's objects, in table order; they join the pool at Init unless
    // a test gave its own.
    CProtocol* _builtIn[kMaxProtocols];
    int _builtInCount;

    PlatformMutexType m_PmMutex;
    PlatformMutexHandle m_hPmMutex;
    std::atomic<bool> _started;
    std::atomic<bool> _shutdown;
    bool _initd;
    CFixedPool<CProtocol*, kMaxProtocols> _pool{"protocols", CENSUS_PROTOCOLS, POOL_FAULT_HOOK};  // lent by kind
    CLinkedList _activeProtocols;
    CCensusLineOf<CProtocolManager> _updateRecords{CENSUS_UPDATE_RECORDS, this, &CProtocolManager::UpdateRecordFigures};
};
