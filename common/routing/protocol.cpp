/*
 * Carries routes, locks and salvos between the shared route table and one peer. The Receive
 * methods filter what the peer sent by the port's valid and controlled levels and turn it into
 * table changes or requests to others; the Notify methods take changes the other way, queueing a
 * record for the update thread or handling it at once, and the On handlers turn a record into
 * sends. Records are taken from the queue, and the outbox is used, under the handler mutex, which
 * keeps a port's lines in order. InitResources must run before Init, and Init before routes can be
 * handled.
 */
#include "common/routing/protocol.h"

#include <string.h>

#include "platform_linux/port_io.h"

#include "common/routing/protocol_context.h"
#include "common/base/sc_assert.h"
#include "common/base/trace.h"
#include "config/sc_config.h"

namespace {
inline TDestLock NormalLock(TDestLock l)
{
    // Any state but LOCK_DISABLED counts as locked, so later comparisons with the table's lock see
    // two values only.
    return l != LOCK_DISABLED ? LOCK_ENABLED : LOCK_DISABLED;
}
}  // namespace

// ------------------------------------------------------------ combiner

bool CRouteCombiner::AddIndex(TSrcDest nSource, unsigned nLevelIndex)
{
    // Groups levels by source so that one message can carry all levels that share it. Source 5 on
    // levels 0 and 2 and source 7 on level 1 give the entries (5, 0x0005) and (7, 0x0002).
    if (nLevelIndex > 15)
        return false;
    for (int i = 0; i < m_nCount; ++i) {
        if (m_nSources[i] == nSource) {
            m_nBitmaps[i] = static_cast<TLevel>(m_nBitmaps[i] | LevelBit(nLevelIndex));
            return true;
        }
    }
    // There is room for one entry per level, so this is reached only when a level was added again
    // under another source.
    if (m_nCount >= static_cast<int>(SC_MAX_LEVELS))
        return false;
    m_nSources[m_nCount] = nSource;
    m_nBitmaps[m_nCount] = LevelBit(nLevelIndex);
    ++m_nCount;
    return true;
}

bool CRouteCombiner::GetRoute(int nIndex, TSrcDest& source, TLevel& levels) const
{
    // False past the last entry lets callers use the call itself as their loop condition; the
    // outputs are then left untouched.
    if (nIndex < 0 || nIndex >= m_nCount)
        return false;
    source = m_nSources[nIndex];
    levels = m_nBitmaps[nIndex];
    return true;
}

// ------------------------------------------------------------ lifecycle

CProtocol::CProtocol()
    : ProtocolType(PROTOCOL_NONE),
      Kind(nullptr),
      ProtocolInterface(nullptr),
      PeerPort(nullptr),
      ProtocolCanOwnDevices(false),
      ProtocolName(""),
      RouteTable(nullptr),
      ProtocolManager(nullptr),
      m_hMutex(nullptr),
      Initd(false),
      LevelShift(0),
      m_hHandlerMutex(nullptr),
      m_InlineHandled(0),
      m_InlineQueued(0),
      m_Outbox{},
      m_OutboxLength(0),
      m_OutboxConnection(0)
{
    TraceSetName(TRACE_UPDATE, "UPDATE");
    TraceDisable(TRACE_UPDATE);
}

void CProtocol::InitResources()
{
    FATAL_ASSERT(!Initd);
    m_hMutex = CPlatformServices::MutexAllocate(&m_Mutex);
    m_hHandlerMutex = CPlatformServices::MutexAllocate(&m_HandlerMutex);
    update_manager.InitResources();
    // Kind may still be null here, since Init can look it up later; the thread then gets the
    // default stack size.
    const unsigned stack = Kind != nullptr ? Kind->ThreadStack : SProtocolKind::kDefaultThreadStack;
    CProtocolThread::InitResources(ProtocolName, static_cast<int>(stack), 10);
    Initd = true;
}

bool CProtocol::StartOnPort(IPortIO*, const char*, SPortSettings*, const SProtocolSetup&)
{
    SC_TRACE(TRACE_CONFIGURATION, "WARNING: Unknown protocol init attempt!\n");
    return false;
}

bool CProtocol::AttachConfiguredDevice(SDeviceSettings* device, void*, const SProtocolSetup&)
{
    SC_TRACE(TRACE_CONFIGURATION, "WARNING: Could not attach device %x to any protocol\n", device->DeviceVebus);
    return false;
}

void CProtocol::TraceStarted(const char* portName) const
{
    const SProtocolKind* pKind =
        ProtocolManager != nullptr ? ProtocolManager->GetProtocolTable().Find(ProtocolType) : nullptr;
    // The kind's StartName, if it has one, replaces the protocol's own name in this trace line.
    const char* name = pKind != nullptr && pKind->StartName != nullptr ? pKind->StartName : ProtocolName;
    SC_TRACE(TRACE_CONFIGURATION, "Protocol - %s on %s started\n", name, portName);
}

void CProtocol::Init(CProtocolContext* pPm)
{
    FATAL_ASSERT(Initd);
    CPlatformServices::MutexLock(m_hMutex);
    // One context object serves as route table and as manager, so after Init both pointers are set
    // or both are null.
    RouteTable = pPm;
    ProtocolManager = pPm;
    if (Kind == nullptr && pPm != nullptr)
        Kind = pPm->GetProtocolTable().Find(ProtocolType);
    update_manager.Init(true);
    LevelShift = 0;
    CPlatformServices::MutexUnlock(m_hMutex);
    // The outbox belongs to the handler mutex, so it is emptied under that one. m_hMutex is
    // released first, so the two are not held together here. Lines left from an earlier run are
    // dropped.
    CPlatformServices::MutexLock(m_hHandlerMutex);
    m_OutboxLength = 0;
    CPlatformServices::MutexUnlock(m_hHandlerMutex);
}

void CProtocol::ProcessShutdown()
{
    FATAL_ASSERT(Initd);
    update_manager.Shutdown();
    // A protocol thread waiting on its connection sees the stop at once.
    if (PeerPort != nullptr)
        PeerPort->Wake();
}

// Body of the update thread. Each pass waits for one post: a port that sends without waiting then
// drains its whole queue, any other port handles a single record. A post that finds no record left
// does no harm, as TakeOldest then returns false.
void CProtocol::ProcessUpdates()
{
    while (UpdateThreadAlive()) {
        update_manager.WaitForPost();
        // The record is taken under the handler mutex: a notifying thread
        // that holds it and finds the queue empty knows that no taken record
        // is still to be sent.
        CPlatformServices::MutexLock(m_hHandlerMutex);
        // HandleQueued writes the outbox as well, so a wake with an empty queue still sends lines
        // that a notifying thread left behind.
        if (PeerPort != nullptr && PeerPort->SendsWithoutWaiting()) {
            HandleQueued();
        } else {
            // One record per post: a line that waits for its UART leaves the
            // later ones queued, where newer changes supersede them.
            CUpdate u;
            if (update_manager.TakeOldest(&u) && ForThisConnection(u)) {
                // Ties the handler's sends to the connection the record was queued for. If the
                // peer reconnects after the check above, SendOn still gets the old number and not
                // the new one.
                SendFor(u.Connection);
                DispatchUpdate(u);
            }
        }
        CPlatformServices::MutexUnlock(m_hHandlerMutex);
    }
}

// UpdateArgument changes its meaning with the type: the source of a route take, the state of a
// lock take, a salvo index, or a device identifier with its status in UpdateArgument2. Route and
// lock updates carry no value, because their handlers read the table when they run and so report
// the latest state.
void CProtocol::DispatchUpdate(const CUpdate& u)
{
    switch (u.Type) {
    case UPDATETYPE_ROUTETAKE:
        OnRouteTake(u.Destination, u.Levels, static_cast<TSrcDest>(u.UpdateArgument));
        break;
    case UPDATETYPE_ROUTEUPDATE:
        OnRouteUpdate(u.Destination, u.Levels);
        break;
    case UPDATETYPE_LOCKTAKE:
        OnLockTake(u.Destination, static_cast<TDestLock>(u.UpdateArgument));
        break;
    case UPDATETYPE_LOCKUPDATE:
        OnLockUpdate(u.Destination);
        break;
    case UPDATETYPE_SALVOREQ:
        OnSalvoRequest(static_cast<int>(u.UpdateArgument));
        break;
    case UPDATETYPE_DEVICESTATUS:
        OnDeviceStatus(static_cast<int>(u.UpdateArgument), static_cast<int>(u.UpdateArgument2));
        break;
    default:
        break;
    }
}

// ------------------------------------------------------------ notify

namespace {
// The send batch open on this thread: the protocols it holds (handler
// mutex locked, lines in their outboxes), in the order first held.
struct SSendBatch {
    static const int kHeld = 32;  // more than the protocol pool

    CProtocol* Requester;
    CProtocol* Held[kHeld];
    int Count;

    bool Holds(const CProtocol* p) const
    {
        for (int i = 0; i < Count; ++i)
            if (Held[i] == p)
                return true;
        return false;
    }
};
// Storage is kept per thread and reused by one batch after another; t_batch points to it only
// while a batch is open, so null means that none is.
thread_local SSendBatch t_batchStore;
thread_local SSendBatch* t_batch = nullptr;
// The protocol whose update thread this is, while it handles its queue.
thread_local const CProtocol* t_draining = nullptr;

// What a handler run on a notifying thread sends, held back until it is
// known to be one message.
struct SHeldSends {
    static const int kBytes = 256;  // a protocol line's encode buffer

    const CProtocol* Owner;
    IStreamPortIO* Port;
    unsigned char Data[kBytes];
    int Length;
    // Counts each send, including one whose data could not be kept, so that two sends are not
    // mistaken for one message.
    int Sends;
    bool Unsendable;  // too long, or for another port
};
thread_local SHeldSends* t_held = nullptr;

// The connection the calling thread's sends of one protocol are meant for.
struct SSendFor {
    const CProtocol* Owner;
    uint32_t Connection;
};
// The owner is compared before the connection is used, so a number set for one protocol is not
// applied to another's send on the same thread.
thread_local SSendFor t_sendFor = {nullptr, 0};
}  // namespace

// The setting is not cleared after a dispatch; it stays until the thread's next SendFor for any
// protocol.
void CProtocol::SendFor(uint32_t connection)
{
    t_sendFor = {this, connection};
}

bool CProtocol::ForThisConnection(const CUpdate& u) const
{
    // A record queued for an earlier connection of the port is dropped: the
    // peer that came since learns the table for itself.
    return u.Connection == 0 || PeerPort == nullptr || u.Connection == PeerPort->ConnectionNumber();
}

// Where a line goes depends on the calling thread. Inside an inline handler it is only copied to
// the held buffer. If the thread holds this protocol's outbox, the line joins it. The requester of
// an open batch tries to take its outbox first, and everything else is written to the port
// directly.
bool CProtocol::SendToPeer(IStreamPortIO* port, unsigned char* data, int length)
{
    SHeldSends* h = t_held;
    if (h == nullptr || h->Owner != this) {
        if (port == nullptr || data == nullptr || length < 0)
            return false;
        const uint32_t connection = t_sendFor.Owner == this ? t_sendFor.Connection : 0;
        // A line that the outbox refuses is written directly, but only after a waiting flush, so
        // that it cannot overtake the lines collected before it.
        if (port == PeerPort && HoldsOutbox())
            return AddToOutbox(data, length, connection) ||
                   (FlushOutbox(true) && port->SendOn(connection, data, length));
        SSendBatch* b = t_batch;
        // A try-lock, because this thread may already hold other protocols' handler mutexes for
        // the batch, and waiting for one more could deadlock. If it fails, the line takes the
        // direct path below.
        if (b != nullptr && b->Requester == this && port == PeerPort && port->SendsWithoutWaiting() &&
            b->Count < SSendBatch::kHeld && CPlatformServices::MutexTryLock(m_hHandlerMutex)) {
            // The requester's own answers stay in line with its updates.
            b->Held[b->Count++] = this;
            return AddToOutbox(data, length, connection) ||
                   (FlushOutbox(true) && port->SendOn(connection, data, length));
        }
        CSendBatch::FlushOpen();  // a send that may wait holds no other protocol back
        return port->SendOn(connection, data, length);
    }
    // Reports success although nothing is written yet: the handler runs as usual, and
    // HandleOnNotifyingThread decides afterwards what becomes of the data.
    ++h->Sends;
    // A line that cannot be kept marks the whole set unsendable. The record then goes to the
    // update thread, which runs the handler again with real sends.
    if (port != h->Port || data == nullptr || length < 0 || length > SHeldSends::kBytes - h->Length) {
        h->Unsendable = true;
    } else {
        memcpy(h->Data + h->Length, data, static_cast<size_t>(length));
        h->Length += length;
    }
    return true;
}

// True when this thread has the handler mutex by draining the queue or through its open batch;
// both marks are thread-local, so asking needs no lock. The one-record branch of ProcessUpdates
// also holds the mutex but does not count here, so its lines go straight to the port.
bool CProtocol::HoldsOutbox() const
{
    return t_draining == this || (t_batch != nullptr && t_batch->Holds(this));
}

// The handler mutex must be held. False means that the line was not added, and the caller must
// send it another way or queue its record.
bool CProtocol::AddToOutbox(const unsigned char* data, int length, uint32_t connection)
{
    // The outbox holds lines for one connection at a time.
    if (length > kOutboxBytes - m_OutboxLength || (m_OutboxLength > 0 && connection != m_OutboxConnection)) {
        // Only the draining update thread may wait for the connection here. On a notifying thread
        // the flush can leave the old lines in place, and the new line is then refused so that the
        // order stays.
        FlushOutbox(t_draining == this);
        if (m_OutboxLength > 0)
            return false;
    }
    // Tested after the flush: a line longer than the whole outbox does not fit even when it is
    // empty.
    if (length > kOutboxBytes)
        return false;
    m_OutboxConnection = connection;
    memcpy(m_Outbox + m_OutboxLength, data, static_cast<size_t>(length));
    m_OutboxLength += length;
    return true;
}

// True means that the outbox is empty on return. With wait set, the lines are handed to SendOn and
// dropped whatever it returns. Without it, they are kept only on SENDIFREADY_NOTHING, when nothing
// was accepted and they can still be sent whole later.
bool CProtocol::FlushOutbox(bool wait)
{
    if (m_OutboxLength == 0)
        return true;
    // A failed write is the port's to deal with, as a failed line's is; lines
    // for a connection since replaced go nowhere.
    if (PeerPort != nullptr && wait)
        PeerPort->SendOn(m_OutboxConnection, m_Outbox, m_OutboxLength);
    else if (PeerPort != nullptr && PeerPort->SendIfReadyOn(m_OutboxConnection, m_Outbox, m_OutboxLength) ==
                                        IStreamPortIO::SENDIFREADY_NOTHING)
        return false;
    m_OutboxLength = 0;
    return true;
}

// Handler mutex held.
void CProtocol::HandleQueued()
{
    // Makes HoldsOutbox true for this thread, so the handlers' lines collect in the outbox instead
    // of being written one by one.
    t_draining = this;
    // Lines left here by a notifying thread are older than the queued records, so they go out
    // first.
    FlushOutbox(true);
    CUpdate u;
    // The caller's WaitForPost has paid for the first record. Each later one takes its own post,
    // which keeps posts and records in step and spares the thread empty passes.
    for (bool first = true; UpdateThreadAlive() && update_manager.TakeOldest(&u); first = false) {
        if (!first)
            update_manager.TakePost();
        if (!ForThisConnection(u))
            continue;
        SendFor(u.Connection);
        DispatchUpdate(u);
    }
    // What the records produced goes out together, before the mark is cleared and the caller
    // releases the handler mutex.
    FlushOutbox(true);
    t_draining = nullptr;
}

// Only the outermost batch on a thread does any work. A nested one finds t_batch set, keeps
// m_opened false, and leaves flushing and closing to the outer one, whose requester stays in
// force.
CSendBatch::CSendBatch(CProtocol* requester) : m_opened(t_batch == nullptr)
{
    if (!m_opened)
        return;
    SSendBatch* b = &t_batchStore;
    b->Requester = requester;
    b->Count = 0;
    t_batch = b;
    // Lets the update manager have the held handler mutexes released before this thread waits
    // there. Otherwise an update thread that needs one of them would be kept out for as long as
    // the wait lasts.
    CUpdateManager::SetBeforeWriterWaits(&CSendBatch::FlushOpen);
}

CSendBatch::~CSendBatch()
{
    if (!m_opened)
        return;
    // Must come while t_batch is still set, since FlushOpen finds the batch, and the mutexes it
    // has to release, through that pointer.
    FlushOpen();
    CUpdateManager::SetBeforeWriterWaits(nullptr);
    t_batch = nullptr;
}

void CSendBatch::FlushOpen()
{
    SSendBatch* b = t_batch;
    if (b == nullptr || b->Count == 0)
        return;
    // The requester hears last, as it does of each change.
    CProtocol* requester = nullptr;
    // Runs one step past the last index. The normal steps flush the others and merely note the
    // requester; the extra step flushes it. With A, R and B held and R the requester, the order is
    // A, B, R. If the requester is not held, the extra step finds null and ends.
    for (int i = 0; i <= b->Count; ++i) {
        CProtocol* p = i < b->Count ? b->Held[i] : requester;
        if (p == nullptr)
            continue;
        if (p == b->Requester && i < b->Count) {
            requester = p;
            continue;
        }
        // What the connection does not take now, the update thread writes.
        if (!p->FlushOutbox(false))
            p->update_manager.Wake();
        // Released only after the flush or the wake, so no other thread can add to the outbox in
        // between.
        CPlatformServices::MutexUnlock(p->m_hHandlerMutex);
    }
    // The batch stays open and can fill again; the zero count also keeps a second flush from
    // unlocking the same mutexes twice.
    b->Count = 0;
}

// Tries to do the update thread's work on the calling thread. False means that nothing was done
// and the caller must queue the record itself. True means that the record is dealt with: it needed
// no message, its line was written or waits in the outbox, or it was put at the head of the queue.
bool CProtocol::HandleOnNotifyingThread(const CUpdate& u)
{
    // The port is set only for kinds whose updates only tell the peer; a
    // controlled router's handlers keep state of their own (takes in
    // flight, lock answers), so those stay with the update thread.
    if (PeerPort == nullptr || !PeerPort->SendsWithoutWaiting() || !IsStarted() || !UpdateThreadAlive() ||
        IsControllingProtocol(u.Destination) || t_draining == this)
        return false;
    // If the batch already holds this protocol, its handler mutex is locked by this thread: it
    // must not be locked again here, nor released on the way out.
    SSendBatch* batch = t_batch;
    const bool inBatch = batch != nullptr && batch->Holds(this);
    // Checked before locking, because a full batch would have no slot to remember the mutex in for
    // FlushOpen.
    if (!inBatch && batch != nullptr && batch->Count >= SSendBatch::kHeld)
        return false;
    if (!inBatch && !CPlatformServices::MutexTryLock(m_hHandlerMutex))
        return false;  // the update thread is handling a record: queue behind it
    // Read before the handler runs, so if the peer reconnects meanwhile, the line carries the old
    // number and does not reach the new peer.
    const uint32_t connection = update_manager.CurrentConnection();
    // Reserved before the handler runs, so that a record is at hand if the work has to be queued
    // after all. Null means that this change may not go ahead of the queue now, and the caller
    // queues it in the normal way.
    CUpdate* spare = update_manager.SpareIfIdle();
    if (spare == nullptr) {
        if (!inBatch)
            CPlatformServices::MutexUnlock(m_hHandlerMutex);
        return false;
    }
    SHeldSends held;
    held.Owner = this;
    held.Port = PeerPort;
    held.Length = 0;
    held.Sends = 0;
    held.Unsendable = false;
    // From here until it is cleared, this protocol's sends on this thread are only copied into
    // held, so the handler can be run on trial.
    t_held = &held;
    DispatchUpdate(u);
    t_held = nullptr;

    // A handler that sent nothing is done. One message joins the outbox,
    // written when the open batch ends, or else now if the connection takes
    // it; what the connection does not take the update thread writes before
    // anything else. Anything else is left to the update thread, ahead of
    // what was queued meanwhile: nothing of it was written.
    bool done = held.Sends == 0;
    bool handedOver = false;
    bool keep = inBatch;
    if (held.Sends == 1 && !held.Unsendable && AddToOutbox(held.Data, held.Length, connection)) {
        done = true;
        if (batch != nullptr) {
            // Room for this entry was checked before the mutex was taken.
            if (!inBatch)
                batch->Held[batch->Count++] = this;
            // The mutex stays locked because the outbox now has a line in it; FlushOpen writes the
            // line and unlocks.
            keep = true;
        } else if (!FlushOutbox(false)) {
            // The line stays in the outbox and the woken update thread writes it. The change
            // counts as queued although no record was.
            update_manager.Wake();
            handedOver = true;
        }
    }
    if (done) {
        update_manager.GiveBackSpare(spare);
        if (handedOver)
            ++m_InlineQueued;
        else
            ++m_InlineHandled;
    } else {
        // The held data is discarded and the handler runs afresh on the update thread. The record
        // keeps the connection read earlier, so it is dropped there if the peer has changed since.
        spare->CopyFrom(u);
        spare->Connection = connection;
        update_manager.QueueFirst(spare);
        ++m_InlineQueued;
    }
    if (!keep)
        CPlatformServices::MutexUnlock(m_hHandlerMutex);
    return true;
}

bool CProtocol::NotifyRouteTake(TSrcDest dest, TLevel levels, TSrcDest source)
{
    return update_manager.AddRouteTake(dest, levels, source);
}

// A port whose updates are refresh requests gets just the destination to refresh. For others this
// record on the stack serves the inline attempt, and AddRouteUpdate makes a queued one if that is
// refused.
bool CProtocol::NotifyRouteUpdate(TSrcDest dest, TLevel levels)
{
    if (UpdatesAreRefreshRequests()) {
        // The port's range and levels filter these as the update thread's
        // handler does, so a change the port does not show spends no ticket.
        if (HasValidLevel(dest, TriggerOnOut(levels)))
            RequestRefresh(dest);
        return true;
    }
    CUpdate u;
    u.Type = UPDATETYPE_ROUTEUPDATE;
    u.Destination = dest;
    u.Levels = levels;
    if (HandleOnNotifyingThread(u))
        return true;
    return update_manager.AddRouteUpdate(dest, levels);
}

bool CProtocol::NotifyLockTake(TSrcDest dest, TDestLock lockstate)
{
    return update_manager.AddLockTake(dest, NormalLock(lockstate));
}

bool CProtocol::NotifyLockUpdate(TSrcDest dest)
{
    if (UpdatesAreRefreshRequests()) {
        // A lock has no levels, so the range of destinations is the only filter here.
        if (IsDestValid(dest))
            RequestRefresh(dest);
        return true;
    }
    CUpdate u;
    u.Type = UPDATETYPE_LOCKUPDATE;
    u.Destination = dest;
    if (HandleOnNotifyingThread(u))
        return true;
    return update_manager.AddLockUpdate(dest);
}

bool CProtocol::NotifySalvoRequest(int salvoIdx)
{
    return update_manager.AddSalvoRequest(salvoIdx);
}

bool CProtocol::NotifyDeviceStatus(int deviceId, int deviceStatus)
{
    return update_manager.AddDeviceStatusChange(deviceId, deviceStatus);
}

bool CProtocol::SetDeviceStatus(int deviceId, bool online)
{
    if (ProtocolManager == nullptr)
        return false;
    return ProtocolManager->SetDeviceStatus(deviceId, online ? 1 : 0, this);
}

// ------------------------------------------------------------ options

bool CProtocol::IsDestValid(TSrcDest, unsigned)
{
    // Defaults for a protocol without configured options: each destination is accepted, none is
    // controlled, and no update counts as a take. CAdvancedProtocol overrides these queries with
    // its own settings.
    return true;
}
bool CProtocol::IsDestValid(TSrcDest)
{
    return true;
}
bool CProtocol::IsControllingProtocol(TSrcDest, unsigned)
{
    return false;
}
bool CProtocol::IsControllingProtocol(TSrcDest)
{
    return false;
}
bool CProtocol::IsUpdateValidAsTake(TSrcDest, unsigned)
{
    return false;
}
bool CProtocol::IsUpdateValidAsTake(TSrcDest)
{
    return false;
}

TSrcDest CProtocol::GetConnectedSource(TSrcDest dest, unsigned levelIdx)
{
    if (RouteTable == nullptr || dest == SRCDEST_NONE || levelIdx > 15)
        return SRCDEST_NONE;
    return RouteTable->GetXPT(dest, static_cast<int>(levelIdx));
}

// False only in bridge mode without local lock support. Lock requests are then passed on, and the
// table's lock follows what the controlled router reports. RouteTable must be set; the callers
// here test it first.
bool CProtocol::IsLocalLocking() const
{
    return RouteTable->GetRouteTableMode() != RT_MODE_BRIDGE || RouteTable->IsLockSupportLocal();
}

int CProtocol::RouterLevel(unsigned sysLevel) const
{
    // With a shift of 4, system level 5 is router level 1, and system level 2 gives -1 because the
    // router has no such level.
    const int r = static_cast<int>(sysLevel) - LevelShift;
    return (r >= 0 && r < static_cast<int>(SC_MAX_LEVELS)) ? r : -1;
}

int CProtocol::SystemLevel(unsigned routerLevel) const
{
    // The inverse of RouterLevel: with a shift of 4, router level 1 is system level 5, and router
    // level 12 gives 16, which is out of range and becomes -1.
    const int s = static_cast<int>(routerLevel) + LevelShift;
    return (s >= 0 && s < static_cast<int>(SC_MAX_LEVELS)) ? s : -1;
}

// Replaces each level by the set the configuration gives for it, so a level remains only if some
// set contains it. If level 0 gives 0x0003 and level 2 gives 0x0004, a mask of 0x0005 becomes
// 0x0007. Without a configuration the mask is returned unchanged.
TLevel CProtocol::TriggerOnIn(TLevel levels) const
{
    const CScConfig* cfg = ProtocolManager != nullptr ? ProtocolManager->GetConfig() : nullptr;
    if (cfg == nullptr)
        return levels;
    TLevel out = 0;
    for (unsigned i = 0; i < SC_MAX_LEVELS; ++i)
        if (HasLevel(levels, i))
            out = static_cast<TLevel>(out | cfg->GetLevelToTriggerOnIn(static_cast<TLevel>(i)));
    return out;
}

bool CProtocol::HasValidLevel(TSrcDest dest, TLevel levels)
{
    for (unsigned i = 0; i < SC_MAX_LEVELS; ++i)
        if (HasLevel(levels, i) && IsDestValid(dest, i))
            return true;
    return false;
}

// The same replacement as TriggerOnIn, but with the configuration's outgoing sets, for changes
// that are reported to the peer.
TLevel CProtocol::TriggerOnOut(TLevel levels) const
{
    const CScConfig* cfg = ProtocolManager != nullptr ? ProtocolManager->GetConfig() : nullptr;
    if (cfg == nullptr)
        return levels;
    TLevel out = 0;
    for (unsigned i = 0; i < SC_MAX_LEVELS; ++i)
        if (HasLevel(levels, i))
            out = static_cast<TLevel>(out | cfg->GetLevelToTriggerOnOut(static_cast<TLevel>(i)));
    return out;
}

// For a kind marked NeverDuplicate, a repeated take is treated as new and sent on again instead of
// being answered as already made.
bool CProtocol::IsDuplicateXpt(TSrcDest dest, TSrcDest src, unsigned level)
{
    if (Kind != nullptr && Kind->NeverDuplicate)
        return false;
    return RouteTable != nullptr && RouteTable->GetXPT(dest, static_cast<int>(level)) == src;
}

// ------------------------------------------------------------ crosspoints

bool CProtocol::ReceiveXptTake(TSrcDest src, TSrcDest dest, TLevel levels)
{
    if (RouteTable == nullptr || levels == 0 || !CRouteTable::IsValidSource(src) || dest >= SC_MAX_DESTS)
        return false;

    TDestLock lock = LOCK_DISABLED;
    RouteTable->GetLock(dest, &lock);

    // In this mode the take changes the table itself, so an enabled lock refuses it outright and
    // the valid levels go straight into SetXPT.
    if (RouteTable->GetRouteTableMode() == RT_MODE_SC) {
        TLevel valid = 0;
        for (unsigned i = 0; i < SC_MAX_LEVELS; ++i)
            if (HasLevel(levels, i) && IsDestValid(dest, i))
                valid = static_cast<TLevel>(valid | LevelBit(i));
        if (lock == LOCK_ENABLED || valid == 0)
            return false;
        return RouteTable->SetXPT(dest, src, valid, this);
    }

    TLevel valid = 0;
    for (unsigned i = 0; i < SC_MAX_LEVELS; ++i)
        if (HasLevel(levels, i) && IsDestValid(dest, i) && !IsControllingProtocol(dest, i))
            valid = static_cast<TLevel>(valid | LevelBit(i));
    // The table's lock stops the take only when locks are supported locally; otherwise the request
    // is passed on whatever the table holds.
    if ((RouteTable->IsLockSupportLocal() && lock == LOCK_ENABLED) || valid == 0)
        return false;

    // Levels that already have this source are answered at once, as no change will follow to
    // report them; the rest are requested. With valid levels 0x0007 and the source already on
    // level 1, duplicate is 0x0002 and pending is 0x0005.
    TLevel pending = 0;
    TLevel duplicate = 0;
    for (unsigned i = 0; i < SC_MAX_LEVELS; ++i) {
        if (!HasLevel(valid, i))
            continue;
        if (IsDuplicateXpt(dest, src, i))
            duplicate = static_cast<TLevel>(duplicate | LevelBit(i));
        else
            pending = static_cast<TLevel>(pending | LevelBit(i));
    }
    bool result = true;
    if (pending != 0) {
        SC_TRACE(TRACE_TAKE, "XPT TAKE PENDING: Dest %d Levels %x = %d\n", dest + 1, pending, src + 1);
        // Nothing is stored here. The table changes when a controlling protocol's peer reports the
        // route and ReceiveRouteReport sets it.
        RouteTable->NotifyRouteTake(dest, pending, src);
    }
    if (duplicate != 0) {
        SC_TRACE(TRACE_TAKE, "XPT DUPLICATE: Dest %d Levels %x = %d\n", dest + 1, duplicate, src + 1);
        result = SendXptUpdate(src, dest, duplicate);
    }
    return result;
}

bool CProtocol::OnRouteTake(TSrcDest dest, TLevel levels, TSrcDest src)
{
    if (RouteTable == nullptr)
        return false;
    const TLevel in = TriggerOnIn(levels);
    TLevel controlled = 0;
    for (unsigned i = 0; i < SC_MAX_LEVELS; ++i) {
        if (!HasLevel(in, i) || !IsDestValid(dest, i))
            continue;
        // Validity is tested on the system level and control on the router level, so the shift
        // falls between the two tests. With a shift of 4, system levels 0x0030 are sent as 0x0003.
        const int r = RouterLevel(i);
        if (r >= 0 && IsControllingProtocol(dest, static_cast<unsigned>(r)))
            controlled = static_cast<TLevel>(controlled | LevelBit(static_cast<unsigned>(r)));
    }
    // Having nothing to control is a normal outcome, not a failure.
    if (controlled == 0)
        return true;
    SC_TRACE(TRACE_TAKE, "OUTPUT XPT TAKE: Dest %d Levels %x = %d\n", dest + 1, controlled, src + 1);
    SendXptTake(src, dest, controlled);
    return true;
}

bool CProtocol::OnRouteUpdate(TSrcDest dest, TLevel levels)
{
    if (RouteTable == nullptr)
        return false;
    // The routes are read now and not taken from the record, so several changes queued for one
    // destination end in its latest state being sent.
    TSrcDest srcs[SC_MAX_LEVELS];
    void* requesters[SC_MAX_LEVELS];
    if (!RouteTable->GetXPT(dest, srcs, requesters))
        return false;
    const TLevel widened = TriggerOnOut(levels);
    const bool controlling = IsControllingProtocol(dest);
    const bool bridge = RouteTable->GetRouteTableMode() == RT_MODE_BRIDGE;

    CRouteCombiner takes;
    CRouteCombiner updates;
    for (unsigned i = 0; i < SC_MAX_LEVELS; ++i) {
        if (!HasLevel(widened, i) || !IsDestValid(dest, i))
            continue;
        // The requester stored with each level tells whether this protocol made the change; SetXPT
        // is passed this for that purpose.
        const bool ownChange = requesters[i] == this;
        if (controlling && !ownChange) {
            // This protocol's router must follow the table.
            const int r = RouterLevel(i);
            if (CRouteTable::IsValidSource(srcs[i]) && r >= 0)
                takes.AddIndex(srcs[i], static_cast<unsigned>(r));
            continue;
        }
        // A router's own report is not echoed back to it in bridge mode.
        if (bridge && controlling && ownChange)
            continue;
        if (srcs[i] == SRCDEST_NONE)
            continue;  // nothing routed to report (only a widened level can be unset)
        // A controlled router is addressed in its own levels, any other peer in system levels.
        // Levels that the router does not have give -1 and are left out.
        const int peerLevel = controlling ? RouterLevel(i) : static_cast<int>(i);
        if (peerLevel >= 0)
            updates.AddIndex(srcs[i], static_cast<unsigned>(peerLevel));
    }
    // One message goes out per source. Source 4 on levels 0 to 2 and source 9 on level 3 make two
    // sends, with masks 0x0007 and 0x0008.
    TSrcDest s;
    TLevel l;
    for (int k = 0; takes.GetRoute(k, s, l); ++k)
        SendXptTake(s, dest, l);
    for (int k = 0; updates.GetRoute(k, s, l); ++k)
        SendXptUpdate(s, dest, l);
    return true;
}

// Levels of a peer's report that this port may act on, in the peer's
// numbering and in the system's: a controlling protocol's peer speaks router
// levels, so those are shifted and must be controlled here.
void CProtocol::KeptReportLevels(TSrcDest dest, TLevel levels, TLevel* pPeer, TLevel* pSys)
{
    const bool controlling = IsControllingProtocol(dest);
    TLevel keptPeer = 0;
    TLevel keptSys = 0;
    for (unsigned i = 0; i < SC_MAX_LEVELS; ++i) {
        if (!HasLevel(levels, i))
            continue;
        if (controlling) {
            const int s = SystemLevel(i);
            // The destination is checked by range alone, because i is a router level here while
            // valid levels are in system numbering. With a shift of 4, reported levels 0x0003 give
            // 0x0003 for the peer and 0x0030 for the system, provided both are controlled.
            if (IsDestValid(dest) && IsControllingProtocol(dest, i) && s >= 0) {
                keptPeer = static_cast<TLevel>(keptPeer | LevelBit(i));
                keptSys = static_cast<TLevel>(keptSys | LevelBit(static_cast<unsigned>(s)));
            }
        } else if (IsDestValid(dest, i)) {
            keptPeer = static_cast<TLevel>(keptPeer | LevelBit(i));
            keptSys = static_cast<TLevel>(keptSys | LevelBit(i));
        }
    }
    *pPeer = keptPeer;
    *pSys = keptSys;
}

// In controller mode, the levels of a report to be used as a take: none when
// the report repeats what one source already holds on all its levels, or
// when the port does not take updates as takes.
TLevel CProtocol::ReportLevelsAsTake(TSrcDest src, TSrcDest dest, TLevel keptSys, const TSrcDest* srcs)
{
    CRouteCombiner groups;
    TLevel asTake = 0;
    for (unsigned i = 0; i < SC_MAX_LEVELS; ++i) {
        if (!HasLevel(keptSys, i) || !IsDestValid(dest, i))
            continue;
        groups.AddIndex(srcs[i], i);
        if (IsUpdateValidAsTake(dest, i))
            asTake = static_cast<TLevel>(asTake | LevelBit(i));
    }
    // One group equal to src means that the report says nothing new. If the table has source 5 on
    // levels 0 and 1, a report of 5 on both gives 0. If it has 5 and 6, there are two groups and
    // both levels are returned, where the port allows updates as takes.
    TSrcDest gs;
    TLevel gl;
    if (groups.GetCount() == 1 && groups.GetRoute(0, gs, gl) && gs == src)
        return 0;
    return asTake;
}

// A route update and an interrogate answer are both a peer's report of a
// route: they differ only in their trace texts and in what counts as already
// made when a controlling protocol's report confirms a route (an update: a
// duplicate of a take in flight too; an answer: the table's route alone).
struct CProtocol::SRouteReport {
    const char* Received;
    const char* Valid;
    const char* AsTake;
    const char* Confirms;
    bool DuplicatesAreMade;
};

const CProtocol::SRouteReport CProtocol::kUpdateReport = {
    "XPT UPDATE: Update received", "XPT UPDATE: Update remaining valid levels",
    "XPT UPDATE: Update used as TAKE request", "XPT UPDATE: Update confirms XPT request", true};
const CProtocol::SRouteReport CProtocol::kAckReport = {
    "XPT ACK: Interrogate response received", "XPT ACK: Interrogate response valid levels",
    "XPT ACK: Interrogate response used as TAKE request", "XPT ACK: Interrogate response used as XPT request", false};

bool CProtocol::ReceiveXptUpdate(TSrcDest src, TSrcDest dest, TLevel levels)
{
    if (levels == 0)
        return false;
    return ReceiveRouteReport(kUpdateReport, src, dest, levels);
}

bool CProtocol::ReceiveXptAck(TSrcDest src, TSrcDest dest, TLevel levels)
{
    // Unlike an update, an answer with no levels is not refused: it passes through with nothing
    // kept, and succeeds if the destination can be read.
    return ReceiveRouteReport(kAckReport, src, dest, levels);
}

bool CProtocol::ReceiveRouteReport(const SRouteReport& report, TSrcDest src, TSrcDest dest, TLevel levels)
{
    if (RouteTable == nullptr)
        return false;
    SC_TRACE(TRACE_UPDATE, "%s D%d S%d L%x\n", report.Received, dest + 1, src + 1, levels);

    // Kept levels, in the peer's numbering and in the system's: a
    // controlling protocol's peer reports in router levels.
    TLevel keptPeer = 0;
    TLevel keptSys = 0;
    KeptReportLevels(dest, levels, &keptPeer, &keptSys);
    SC_TRACE(TRACE_UPDATE, "%s D%d S%d L%x\n", report.Valid, dest + 1, src + 1, keptPeer);

    TSrcDest srcs[SC_MAX_LEVELS];
    if (!RouteTable->GetXPT(dest, srcs))
        return false;

    // In this mode a report can act only as a take request, under the rules of ReceiveXptTake. In
    // the others it is the controlled router's word on its own routes, and the code below enters
    // it in the table.
    if (RouteTable->GetRouteTableMode() == RT_MODE_SC) {
        const TLevel asTake = ReportLevelsAsTake(src, dest, keptSys, srcs);
        if (asTake == 0)
            return true;
        SC_TRACE(TRACE_UPDATE, "%s D%d S%d L%x\n", report.AsTake, dest + 1, src + 1, asTake);
        return ReceiveXptTake(src, dest, asTake);
    }

    // Collects system levels while the loop walks router levels, because SetXPT and srcs are
    // indexed by system level.
    TLevel confirm = 0;
    for (unsigned i = 0; i < SC_MAX_LEVELS; ++i) {
        if (!HasLevel(keptPeer, i) || !IsControllingProtocol(dest, i))
            continue;
        const int s = SystemLevel(i);
        if (s < 0)
            continue;
        const bool made = report.DuplicatesAreMade ? IsDuplicateXpt(dest, src, static_cast<unsigned>(s))
                                                   : srcs[s] == src;
        if (!made)
            confirm = static_cast<TLevel>(confirm | LevelBit(static_cast<unsigned>(s)));
    }
    if (confirm == 0)
        return true;
    SC_TRACE(TRACE_UPDATE, "%s D%d S%d L%x\n", report.Confirms, dest + 1, src + 1, confirm);
    // Passing this as requester lets OnRouteUpdate recognise the change as the port's own and not
    // send it back to the router as a take.
    return RouteTable->SetXPT(dest, src, confirm, this);
}

// Fills the two arrays in parallel, one entry per source, and returns the number of entries. Both
// need SC_MAX_LEVELS entries, since each level may have a source of its own.
int CProtocol::ReceiveXptInterrogate(TSrcDest dest, TLevel levels, TLevel* OutLevels, TSrcDest* OutSources)
{
    if (OutLevels == nullptr || OutSources == nullptr || RouteTable == nullptr)
        return 0;
    TSrcDest srcs[SC_MAX_LEVELS];
    if (!RouteTable->GetXPT(dest, srcs))
        return 0;
    // Levels without a usable source, 65535 included, are skipped, so an unrouted level is missing
    // from the answer and not reported as none.
    CRouteCombiner groups;
    for (unsigned i = 0; i < SC_MAX_LEVELS; ++i)
        if (HasLevel(levels, i) && IsDestValid(dest, i) && srcs[i] < SC_MAX_SOURCES)
            groups.AddIndex(srcs[i], i);
    for (int k = 0; groups.GetRoute(k, OutSources[k], OutLevels[k]); ++k) {
    }
    return groups.GetCount();
}

bool CProtocol::ReceiveXptInterrogate(TSrcDest dest, TLevel levels)
{
    TLevel lv[SC_MAX_LEVELS];
    TSrcDest sr[SC_MAX_LEVELS];
    // One acknowledge goes out per source. If no level has a usable source, nothing is sent and
    // the result is false.
    const int n = ReceiveXptInterrogate(dest, levels, lv, sr);
    for (int k = 0; k < n; ++k)
        SendXptAcknowledge(sr[k], dest, lv[k]);
    return n > 0;
}

// ------------------------------------------------------------ locks

bool CProtocol::ReceiveLockTake(TSrcDest dest, TDestLock lockState)
{
    if (RouteTable == nullptr || !IsDestValid(dest) || dest >= SC_MAX_DESTS)
        return false;
    const TDestLock lock = NormalLock(lockState);
    // With local locking the table is set at once. Otherwise the request is only passed on, and
    // the table changes when the router's answer comes in through ReceiveLockUpdate or
    // ReceiveLockAck.
    if (IsLocalLocking())
        return RouteTable->SetLock(dest, lock, this);
    RouteTable->NotifyLockTake(dest, lock);
    return true;
}

bool CProtocol::ReceiveLockUpdate(TSrcDest dest, TDestLock lockState)
{
    if (RouteTable == nullptr || !IsDestValid(dest))
        return false;
    const TDestLock lock = NormalLock(lockState);
    // Without local locking, only the port that controls the destination may change the table's
    // lock; a report from another port is accepted and has no effect.
    if (!IsLocalLocking()) {
        if (IsControllingProtocol(dest))
            return RouteTable->SetLock(dest, lock, this);
        return true;
    }
    TDestLock current;
    if (!RouteTable->GetLock(dest, &current))
        return false;
    if (current == lock)
        return true;
    // The peer disagrees with the table. The report becomes a lock request if the port takes
    // updates as takes; otherwise the table stands and false is returned.
    if (IsUpdateValidAsTake(dest))
        return ReceiveLockTake(dest, lock);
    return false;
}

bool CProtocol::ReceiveLockAck(TSrcDest dest, TDestLock lockState)
{
    if (RouteTable == nullptr || !IsDestValid(dest))
        return false;
    if (IsLocalLocking())
        return ReceiveLockUpdate(dest, lockState);
    const TDestLock lock = NormalLock(lockState);
    TDestLock current;
    // An answer that matches the table, or that comes from a port without control, needs no action
    // and still counts as handled.
    if (!IsControllingProtocol(dest) || !RouteTable->GetLock(dest, &current) || current == lock)
        return true;
    return RouteTable->SetLock(dest, lock, this);
}

bool CProtocol::ReceiveLockInterrogate(TSrcDest dest)
{
    TDestLock lock;
    if (!ReceiveLockInterrogate(dest, lock))
        return false;
    return SendLockUpdate(dest, lock);
}

bool CProtocol::ReceiveLockInterrogate(TSrcDest dest, TDestLock& lockstate)
{
    if (RouteTable == nullptr || !IsDestValid(dest))
        return false;
    return RouteTable->GetLock(dest, &lockstate);
}

bool CProtocol::GetLockStatus(TSrcDest dest)
{
    TDestLock lock;
    // A lock that cannot be read counts as not locked; the state is looked at only after a
    // successful read.
    return ReceiveLockInterrogate(dest, lock) && lock == LOCK_ENABLED;
}

bool CProtocol::OnLockTake(TSrcDest dest, TDestLock lockState)
{
    if (RouteTable == nullptr || !IsDestValid(dest))
        return false;
    if (!IsControllingProtocol(dest))
        return false;
    return SendLockTake(dest, NormalLock(lockState));
}

bool CProtocol::OnLockUpdate(TSrcDest dest)
{
    if (RouteTable == nullptr || !IsDestValid(dest))
        return false;
    const bool controlling = IsControllingProtocol(dest);
    const bool ownLock = RouteTable->GetLockLastRequester(dest) == this;
    TDestLock lock;
    // The router reported this lock itself, so it is not told again.
    if (!IsLocalLocking() && controlling && ownLock)
        return true;
    if (!RouteTable->GetLock(dest, &lock))
        return false;
    // The controlled router gets a command when someone else changed the lock. In the remaining
    // cases the peer is only told the state.
    if (IsLocalLocking() && controlling && !ownLock)
        return SendLockTake(dest, lock);  // the controlled router follows the lock
    return SendLockUpdate(dest, lock);
}

// ------------------------------------------------------------ salvos

namespace {
PlatformMutexHandle SalvoMutex()
{
    static PlatformMutexType s_mutex;
    // One mutex shared by all protocols. The language guarantees that a local static is
    // initialised once, even if two threads make the first call together.
    static PlatformMutexHandle s_handle = CPlatformServices::MutexAllocate(&s_mutex);
    return s_handle;
}
}  // namespace

void CProtocol::LockSalvos()
{
    CPlatformServices::MutexLock(SalvoMutex());
}

void CProtocol::UnlockSalvos()
{
    CPlatformServices::MutexUnlock(SalvoMutex());
}

// Gives callers a consistent copy, so that they can compare or take the crosspoints without
// holding the salvo mutex meanwhile.
int CProtocol::CopySalvoXpts(const TSalvo* s, TXpt* out)
{
    if (s == nullptr || out == nullptr)
        return 0;
    LockSalvos();
    int n = s->NumberOfXpts;
    // Keeps the copy inside out, which must have room for SC_MAX_SALVO_XPTS entries: a count of -1
    // becomes 0, and one above the maximum is cut to it.
    n = n < 0 ? 0 : (n > SC_MAX_SALVO_XPTS ? SC_MAX_SALVO_XPTS : n);
    for (int k = 0; k < n; ++k)
        out[k] = s->Xpts[k];
    UnlockSalvos();
    return n;
}

bool CProtocol::IsValidSalvo(int salvoIdx)
{
    if (RouteTable == nullptr)
        return false;
    CScConfig* cfg = ProtocolManager != nullptr ? ProtocolManager->GetConfig() : nullptr;
    if (cfg == nullptr)
        return false;
    // Forwarded salvos are not looked up here, so each index is accepted without a check.
    if (cfg->ForwardSalvoRequest())
        return true;
    const TSalvo* s = cfg->GetSalvo(salvoIdx);
    return s != nullptr && s->NumberOfXpts > 0;
}

bool CProtocol::IsSalvoMade(int salvoIdx)
{
    if (RouteTable == nullptr)
        return false;
    CScConfig* cfg = ProtocolManager != nullptr ? ProtocolManager->GetConfig() : nullptr;
    const TSalvo* s = cfg != nullptr ? cfg->GetSalvo(salvoIdx) : nullptr;
    if (s == nullptr)
        return false;
    TXpt xpts[SC_MAX_SALVO_XPTS];
    const int n = CopySalvoXpts(s, xpts);
    // Stays false until one level has been compared, so an empty salvo, or one with only
    // out-of-range crosspoints, is not reported as made.
    bool compared = false;
    for (int k = 0; k < n; ++k) {
        const TXpt& x = xpts[k];
        if (x.Source >= SC_MAX_SOURCES || x.Dest >= SC_MAX_DESTS)
            continue;
        for (unsigned i = 0; i < SC_MAX_LEVELS; ++i) {
            if (!HasLevel(x.Levels, i))
                continue;
            if (RouteTable->GetXPT(x.Dest, static_cast<int>(i)) != x.Source)
                return false;
            compared = true;
        }
    }
    return compared;
}

bool CProtocol::ReceiveSalvoRequest(int salvoIdx)
{
    if (RouteTable == nullptr)
        return false;
    CScConfig* cfg = ProtocolManager != nullptr ? ProtocolManager->GetConfig() : nullptr;
    if (cfg == nullptr)
        return false;
    if (cfg->ForwardSalvoRequest()) {
        RouteTable->NotifySalvoRequest(salvoIdx);
        return true;
    }
    const TSalvo* s = cfg->GetSalvo(salvoIdx);  // null outside 0..249, at either end
    if (s == nullptr)
        return false;
    TXpt xpts[SC_MAX_SALVO_XPTS];
    const int n = CopySalvoXpts(s, xpts);
    // Each crosspoint goes through ReceiveXptTake and so meets the same lock and level rules as a
    // single take. A refused one does not stop the rest, and the result tells only that the salvo
    // has entries.
    for (int k = 0; k < n; ++k) {
        const TXpt x = xpts[k];
        if (x.Levels != 0 && x.Source < SC_MAX_SOURCES && x.Dest < SC_MAX_DESTS)
            ReceiveXptTake(x.Source, x.Dest, x.Levels);
    }
    return n > 0;
}

bool CProtocol::OnSalvoRequest(int salvo)
{
    // A salvo has no destination of its own, so 0 is passed to ask whether this port controls a
    // router.
    if (!IsControllingProtocol(0))
        return false;
    return SendSalvoRequest(salvo);
}

bool CProtocol::OnDeviceStatus(int, int)
{
    return false;
}

// ------------------------------------------------------------ raw sends

bool CProtocol::SendBuf(unsigned char*, unsigned)
{
    // The base has no transport of its own; false tells the caller that nothing was sent.
    return false;
}
