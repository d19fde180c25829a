/*
 * Builds the protocol objects a table asks for, lends them from a fixed pool to a running
 * configuration, and fans each change out to the ones in use. Objects are made in the constructor
 * and given their resources in Init; a configuration then allocates one, adds it to the active
 * list and calls Start. Shutdown stops the active ones and puts them back, after which the next
 * configuration can repeat the cycle. The active list changes only while nothing is started, which
 * is what lets the fan-out walk it without the mutex.
 */
#include "common/routing/protocol_manager.h"

#include <algorithm>

#include "common/base/sc_assert.h"
#include "common/base/trace.h"
#include "common/routing/device_manager.h"
#include "platform_linux/port_io.h"
#include "platform_linux/scoped_lock.h"

CProtocolManager::CProtocolManager(const CProtocolTable& table)
    : CProtocolContext(table),
      _builtIn{},
      _builtInCount(0),
      m_hPmMutex(nullptr),
      _started(false),
      _shutdown(false),
      _initd(false)
{
    // Checked before anything is built, since the loop below stores into _builtIn without a bound
    // of its own.
    FATAL_ASSERT(table.PoolTotal() <= kMaxProtocols);
    for (unsigned line = 0; line < table.Count(); ++line) {
        const SProtocolKind& kind = table.Line(line);
        for (unsigned i = 0; kind.Make != nullptr && i < kind.PoolCount; ++i) {
            CProtocol* pProtocol = kind.Make();
            FATAL_ASSERT(pProtocol != nullptr);
            // AddToPool looks the table line up again by the object's own type, so a class
            // reporting another type would be bound to the wrong line.
            FATAL_ASSERT(pProtocol->GetProtocolType() == kind.Type);
            _builtIn[_builtInCount++] = pProtocol;
        }
    }
}

bool CProtocolManager::AddToPool(CProtocol* pProtocol)
{
    if (pProtocol == nullptr || !_pool.Put(pProtocol))
        return false;
    pProtocol->SetKind(_table.Find(pProtocol->GetProtocolType()));
    return true;
}

void CProtocolManager::AddBuiltInProtocols()
{
    for (int i = 0; i < _builtInCount; ++i)
        AddToPool(_builtIn[i]);
}

// Must come before Init: one registered object makes the pool non-empty, and Init then leaves all
// the built-in ones out.
bool CProtocolManager::RegisterTestProtocol(CProtocol* pProtocol)
{
    FATAL_ASSERT(!_initd);
    return AddToPool(pProtocol);
}

bool CProtocolManager::Init(CScConfig* pConfig, CDeviceManager* pDeviceManager, INameTables* pNametableManager)
{
    FATAL_ASSERT(!_initd);
    m_hPmMutex = CPlatformServices::MutexAllocate(&m_PmMutex);
    _pConfig = pConfig;
    _pDeviceManager = pDeviceManager;
    _pNametableManager = pNametableManager;
    _pRouter = nullptr;
    _activeProtocols.Reset();
    _started = false;
    _shutdown = false;
    if (_pool.Size() == 0)
        AddBuiltInProtocols();
    // Runs once per pooled object, including those no configuration ever takes; the assert on
    // _initd keeps a second Init from repeating it.
    for (unsigned i = 0; i < _pool.Size(); ++i)
        _pool.At(i)->InitResources();
    _initd = true;
    return CRouteTable::Init();
}

CProtocol* CProtocolManager::AllocateProtocol(eProtocols type)
{
    FATAL_ASSERT(_initd);
    CScopedLock lock(m_hPmMutex);
    // Only a kind the pool holds can run out; the others never come.
    bool held = false;
    for (unsigned i = 0; i < _pool.Size() && !held; ++i)
        held = _pool.At(i)->GetProtocolType() == type;
    if (!held)
        return nullptr;
    return _pool.TakeIf([type](CProtocol& p) { return p.GetProtocolType() == type; });
}

// For an object that was allocated but never added, such as one whose start failed. It does not
// touch the active list, so an added protocol has to go back through Shutdown instead.
void CProtocolManager::ReleaseProtocol(CProtocol* pProtocol)
{
    FATAL_ASSERT(!_started);
    if (pProtocol == nullptr)
        return;
    CScopedLock lock(m_hPmMutex);
    _pool.Give(pProtocol);
}

bool CProtocolManager::AddProtocol(CProtocol* prot, void* iface)
{
    FATAL_ASSERT(!_started);
    if (prot == nullptr)
        return false;
    CScopedLock lock(m_hPmMutex);
    // The position in this list is the order of notification and the index GetProtocolByIndex
    // uses.
    _activeProtocols.InsertLast(prot);
    prot->SetProtocolInterface(iface);
    // Pooled objects are reused, so a port left from an earlier configuration is cleared here.
    // AddProtocolOnPort therefore sets its port only after this call.
    prot->SetPeerPort(nullptr);
    return true;
}

bool CProtocolManager::AddProtocolOnPort(CProtocol* prot, IPortIO* port)
{
    if (!AddProtocol(prot, port))
        return false;
    const ePortInterfaceType type = port != nullptr ? port->GetInterfaceType() : PORT_TYPE_NONE;
    const bool peered = type == PORT_TYPE_TCP_SERVER || type == PORT_TYPE_TCP_CLIENT || type == PORT_TYPE_SERIAL;
    // Without a connected peer the updates of such a kind reach nobody; other
    // kinds may keep state from their updates and always get them.
    const SProtocolKind* kind = prot->GetKind();
    if (peered && port->getStream() != nullptr && kind != nullptr && kind->UpdatesOnlyTellPeer)
        prot->SetPeerPort(port->getStream());
    return true;
}

// Calls f in two passes: first the protocols whose peer can be reached now, with last held back to
// the end of that pass, then those without a peer port that have listeners. With A, B and D on
// live ports, C on none, list order A B C D and last = B, the calls go A, D, B, C. A last that has
// no peer port gets no special place. The mutex is not taken, because f may wait on a full queue
// and would block every lookup meanwhile.
template <typename F>
void CProtocolManager::ForLivePeers(F f, const void* last)
{
    CProtocol* later = nullptr;
    for (CLinkItem* it = _activeProtocols.GetFirst(); it != nullptr; it = _activeProtocols.GetNext(it, false)) {
        IStreamPortIO* peer = AsProtocol(it)->GetPeerPort();
        if (peer == nullptr || !peer->CanReachPeer())
            continue;
        if (AsProtocol(it) == last)
            later = AsProtocol(it);
        else
            f(AsProtocol(it));
    }
    if (later != nullptr)
        f(later);
    for (CLinkItem* it = _activeProtocols.GetFirst(); it != nullptr; it = _activeProtocols.GetNext(it, false)) {
        if (AsProtocol(it)->GetPeerPort() == nullptr && AsProtocol(it)->HasUpdateListeners())
            f(AsProtocol(it));
    }
}

void CProtocolManager::Start()
{
    SC_TRACE(TRACE_CONFIGURATION, "Protocol Manager - Start requested\n");
    FATAL_ASSERT(!_started);
    // Set before the first thread runs, so no protocol can be added or released from then on.
    _started = true;
    _shutdown = false;
    CScopedLock lock(m_hPmMutex);
    for (CLinkItem* it = _activeProtocols.GetFirst(); it != nullptr; it = _activeProtocols.GetNext(it, false))
        AsProtocol(it)->Start();
}

void CProtocolManager::Shutdown()
{
    SC_TRACE(TRACE_CONFIGURATION, "Protocol Manager - Shutdown requested\n");
    FATAL_ASSERT(_started);
    FATAL_ASSERT(!_shutdown);
    // Every protocol is told before any is waited for: a protocol thread
    // blocked on another's full queue is released by that queue's shutdown.
    // The mutex is not held while waiting: a protocol thread that looks up
    // protocols on its way out would otherwise never leave. The list cannot
    // change meanwhile (only this thread adds, and only while not started).
    for (CLinkItem* it = _activeProtocols.GetFirst(); it != nullptr; it = _activeProtocols.GetNext(it, false)) {
        SC_TRACE(TRACE_CONFIGURATION, "Protocol Manager - Shutting down %s\n", AsProtocol(it)->GetProtocolName());
        AsProtocol(it)->Shutdown();
    }
    for (CLinkItem* it = _activeProtocols.GetFirst(); it != nullptr; it = _activeProtocols.GetNext(it, false)) {
        SC_TRACE(TRACE_CONFIGURATION, "Protocol Manager - Shutting down %s complete\n",
                 AsProtocol(it)->GetProtocolName());
        AsProtocol(it)->ShutdownComplete();
    }
    // Set only once every thread has finished: protocols still winding down may send
    // notifications, and those assert that this flag is clear.
    _shutdown = true;
    _started = false;
    {
        CScopedLock lock(m_hPmMutex);
        // Takes the first item afresh each time because Remove unlinks it. The protocol is its own
        // list item, so it leaves the list before the pool may lend it again.
        while (CLinkItem* it = _activeProtocols.GetFirst()) {
            _activeProtocols.Remove(it);
            _pool.Give(AsProtocol(it));
        }
    }
    SC_TRACE(TRACE_CONFIGURATION, "Protocol Manager - Shutdown completed\n");
}

void CProtocolManager::NotifyRouteTake(TSrcDest dest, TLevel levels, TSrcDest source)
{
    FATAL_ASSERT(!_shutdown);
    ForLivePeers([&](CProtocol* p) { p->NotifyRouteTake(dest, levels, source); });
}

void CProtocolManager::NotifyRouteUpdate(TSrcDest dest, TLevel levels)
{
    NotifyRouteUpdateFrom(dest, levels, nullptr);
}

// The requester, compared by address, hears of the change after the other live peers; null matches
// no protocol and leaves plain list order.
void CProtocolManager::NotifyRouteUpdateFrom(TSrcDest dest, TLevel levels, const void* requester)
{
    FATAL_ASSERT(!_shutdown);
    ForLivePeers([&](CProtocol* p) { p->NotifyRouteUpdate(dest, levels); }, requester);
}

void CProtocolManager::NotifyLockTake(TSrcDest dest, TDestLock lock)
{
    FATAL_ASSERT(!_shutdown);
    ForLivePeers([&](CProtocol* p) { p->NotifyLockTake(dest, lock); });
}

void CProtocolManager::NotifyLockUpdate(TSrcDest dest)
{
    FATAL_ASSERT(!_shutdown);
    ForLivePeers([&](CProtocol* p) { p->NotifyLockUpdate(dest); });
}

void CProtocolManager::NotifySalvoRequest(int salvo)
{
    FATAL_ASSERT(!_shutdown);
    ForLivePeers([&](CProtocol* p) { p->NotifySalvoRequest(salvo); });
}

// The device manager gets only online or offline, while the protocols get the status as passed: a
// status of 2 is recorded as online but announced as 2. The owner is notified like the others.
bool CProtocolManager::SetDeviceStatus(int deviceId, int status, CProtocol* owner)
{
    FATAL_ASSERT(!_shutdown);
    if (_pDeviceManager == nullptr)
        return false;
    if (!_pDeviceManager->SetDeviceStatus(deviceId, status != 0 ? DEVICESTAT_ONLINE : DEVICESTAT_OFFLINE, owner))
        return false;
    ForLivePeers([&](CProtocol* p) { p->NotifyDeviceStatus(deviceId, status); });
    return true;
}

CProtocol* CProtocolManager::GetProtocolByIndex(int i)
{
    if (i < 0)
        return nullptr;
    CScopedLock lock(m_hPmMutex);
    CLinkItem* it = _activeProtocols.GetAt(i);
    return it != nullptr ? AsProtocol(it) : nullptr;
}

CProtocol* CProtocolManager::GetProtocolByType(int i, eProtocols type)
{
    CScopedLock lock(m_hPmMutex);
    int n = 0;
    for (CLinkItem* it = _activeProtocols.GetFirst(); it != nullptr; it = _activeProtocols.GetNext(it, false)) {
        // The count moves only on a matching type, as && stops early. For types X, Y, X and i = 1,
        // the first X compares 0 and raises n to 1, Y is skipped, and the second X is returned.
        if (AsProtocol(it)->GetProtocolType() == type && n++ == i)
            return AsProtocol(it);
    }
    return nullptr;
}

CProtocol* CProtocolManager::GetProtocolByInterface(void* iface)
{
    CScopedLock lock(m_hPmMutex);
    for (CLinkItem* it = _activeProtocols.GetFirst(); it != nullptr; it = _activeProtocols.GetNext(it, false)) {
        if (AsProtocol(it)->GetProtocolInterface() == iface)
            return AsProtocol(it);
    }
    return nullptr;
}

int CProtocolManager::FreeCount()
{
    CScopedLock lock(m_hPmMutex);
    return static_cast<int>(_pool.FreeCount());
}

// Objects allocated but not yet added are counted neither here nor in FreeCount.
int CProtocolManager::ActiveCount()
{
    CScopedLock lock(m_hPmMutex);
    return _activeProtocols.GetQuickCount();
}

SPoolFigures CProtocolManager::UpdateRecordFigures()
{
    SPoolFigures f = {"update records", 0, 0, 0, 0};
    // The queues' locks are made at Init.
    for (unsigned i = 0; _initd && i < _pool.Size(); ++i) {
        CUpdateManager& q = _pool.At(i)->GetUpdateManager();
        f.Size += CUpdateManager::kPoolSize;
        f.InUse += static_cast<unsigned>(q.QueuedCount());
        // The largest mark of a single queue, not a sum, although Size and InUse are totals: marks
        // of 5 and 9 give 9. One queue may thus have been full while this figure looks small
        // beside Size.
        f.HighWater = std::max(f.HighWater, static_cast<unsigned>(q.HighWater()));
        f.Misses += static_cast<unsigned>(q.WriterWaits());
    }
    return f;
}
