/*
 * Moves change records between a free list and an oldest-first active list, both fed from one
 * fixed pool and guarded by one mutex. A poster takes a record with AllocatedUpdate, fills it and
 * hands it to AddUpdate, which queues it and posts UpdateSemaphore; the update thread pends on
 * that semaphore, copies the oldest record out and returns it to the pool. Writers that find the
 * pool empty pend on FreeItemsSem, which FreeRecord posts while WaitingOnFree is above zero.
 * InitResources creates the mutex and the semaphores, so it has to run before Init or any use of
 * the queue.
 */
#include "common/routing/update_manager.h"

#include "common/base/fixed_pool.h"
#include "common/base/sc_assert.h"

namespace {
// Thread-local, so a hook set on one thread does not run when another thread waits.
thread_local void (*t_beforeWriterWaits)() = nullptr;
}  // namespace

void CUpdateManager::SetBeforeWriterWaits(void (*hook)())
{
    t_beforeWriterWaits = hook;
}

CUpdateManager::CUpdateManager()
    : NewUpdatesCancelOld(false),
      m_hMutex(nullptr),
      _Init(false),
      _Shutdown(false),
      UpdateSemaphore(nullptr),
      FreeItemsSem(nullptr),
      WaitingOnFree(0),
      m_HighWater(0),
      m_WriterWaits(0),
      m_connectionSource(nullptr)
{
}

void CUpdateManager::InitResources()
{
    // A second call would link the pool's records into FreeUpdates twice, so it is refused.
    FATAL_ASSERT(!_Init);
    m_hMutex = CPlatformServices::MutexAllocate(&m_Mutex);
    UpdateSemaphore = CPlatformServices::SemaphoreAllocate(&m_UpdateSem, 0);
    FreeItemsSem = CPlatformServices::SemaphoreAllocate(&m_FreeSem, 0);
    for (CUpdate& u : UpdatePool)
        FreeUpdates.InsertLast(&u);
    _Init = true;
}

void CUpdateManager::Init(bool newCancelsOld)
{
    FATAL_ASSERT(_Init);
    Lock();
    while (ActiveUpdates.HasItems())
        ReleaseUpdate(static_cast<CUpdate*>(ActiveUpdates.GetFirst()));
    // With the queue emptied the whole pool must be back. A lower count means a record is still
    // held outside both lists, for example a spare from SpareIfIdle.
    FATAL_ASSERT(FreeUpdates.GetCount() == 1200);
    NewUpdatesCancelOld = newCancelsOld;
    WaitingOnFree = 0;
    _Shutdown = false;
    Unlock();
}

// Loops because a wake-up reserves nothing: another writer can take the freed record before this
// one has the mutex again, and this one then counts itself and waits once more. Both null returns
// release the mutex first.
CUpdate* CUpdateManager::AllocatedUpdate()
{
    Lock();
    for (;;) {
        CUpdate* p = static_cast<CUpdate*>(FreeUpdates.GetFirst());
        // A take failed on purpose counts as a wait that ended at once: an
        // empty pool makes the writer wait, it never drops the change.
        if (p != nullptr && PoolTakeFails())
            ++m_WriterWaits;
        if (p != nullptr) {
            FreeUpdates.Remove(p);
            Unlock();
            return p;
        }
        if (_Shutdown) {
            Unlock();
            return nullptr;
        }
        // Counted before the mutex is released, so a record freed between Unlock and the pend
        // still leaves a post for this writer.
        ++WaitingOnFree;
        ++m_WriterWaits;
        Unlock();
        if (t_beforeWriterWaits != nullptr)
            t_beforeWriterWaits();
        CPlatformServices::SemaphorePend(FreeItemsSem);
        Lock();
        if (_Shutdown) {
            Unlock();
            return nullptr;
        }
    }
}

bool CUpdateManager::AddUpdate(CUpdate* pUpdate)
{
    Lock();
    // Cancelling comes before the insert, so pUpdate is not yet in the list and cannot be matched
    // against itself.
    if (NewUpdatesCancelOld)
        CancelOldUpdates(pUpdate);
    ActiveUpdates.InsertLast(pUpdate);
    NoteHighWater();
    Unlock();
    CPlatformServices::SemaphorePost(UpdateSemaphore);
    return true;
}

void CUpdateManager::NoteHighWater()
{
    const int queued = ActiveUpdates.GetQuickCount();
    if (queued > m_HighWater)
        m_HighWater = queued;
}

void CUpdateManager::ReleaseUpdate(CUpdate* pUpdate)
{
    ActiveUpdates.Remove(pUpdate);
    FreeRecord(pUpdate);
}

void CUpdateManager::FreeRecord(CUpdate* pUpdate)
{
    FreeUpdates.InsertLast(pUpdate);
    // Each post is paired with one decrement, so a freed record wakes at most one waiting writer.
    if (WaitingOnFree > 0) {
        --WaitingOnFree;
        CPlatformServices::SemaphorePost(FreeItemsSem);
    }
}

void CUpdateManager::CancelOldUpdates(CUpdate* pNew)
{
    CLinkItem* it = ActiveUpdates.GetFirst();
    while (it != nullptr) {
        CUpdate* q = static_cast<CUpdate*>(it);
        // The next item is fetched before Supersede, which may move q to the free list and change
        // its links.
        it = ActiveUpdates.GetNext(it, false);
        if (q->Type == pNew->Type && q->Destination == pNew->Destination)
            Supersede(q, pNew);
    }
}

bool CUpdateManager::Supersede(CUpdate* q, CUpdate* pNew)
{
    switch (pNew->Type) {
    case UPDATETYPE_ROUTETAKE:
    case UPDATETYPE_ROUTEUPDATE: {
        // If q has levels 0111 in binary and pNew has 0011, left is 0100. A newer take leaves q
        // queued for that one level; a newer update with the same argument absorbs it instead,
        // ends up with 0111 and frees q.
        const TLevel left = static_cast<TLevel>(q->Levels & ~pNew->Levels);
        if (left == 0) {
            ReleaseUpdate(q);
            return true;
        }
        if (pNew->Type == UPDATETYPE_ROUTEUPDATE && pNew->UpdateArgument == q->UpdateArgument) {
            pNew->Levels = static_cast<TLevel>(pNew->Levels | left);
            ReleaseUpdate(q);
            return true;
        }
        q->Levels = left;  // an older take keeps the levels no newer take names
        return false;
    }
    case UPDATETYPE_LOCKTAKE:
    case UPDATETYPE_LOCKUPDATE:
        ReleaseUpdate(q);
        return true;
    default:
        return false;  // salvo requests and device status never supersede
    }
}

CUpdate* CUpdateManager::SpareIfIdle()
{
    Lock();
    CUpdate* p = nullptr;
    if (!_Shutdown && !ActiveUpdates.HasItems()) {
        p = static_cast<CUpdate*>(FreeUpdates.GetFirst());
        if (p != nullptr)
            FreeUpdates.Remove(p);
    }
    Unlock();
    return p;
}

void CUpdateManager::GiveBackSpare(CUpdate* pSpare)
{
    Lock();
    FreeRecord(pSpare);
    Unlock();
}

void CUpdateManager::QueueFirst(CUpdate* pSpare)
{
    Lock();
    ActiveUpdates.InsertFirst(pSpare);
    bool kept = true;
    if (NewUpdatesCancelOld) {
        // The walk starts behind the spare and treats each matching record as the newer one. A
        // spare take for levels 0011 that meets takes for 0001 and then 0010 is first cut to 0010
        // and then freed, which ends the loop.
        CLinkItem* it = ActiveUpdates.GetNext(pSpare, false);
        while (kept && it != nullptr) {
            CUpdate* q = static_cast<CUpdate*>(it);
            it = ActiveUpdates.GetNext(it, false);
            if (q->Type == pSpare->Type && q->Destination == pSpare->Destination)
                kept = !Supersede(pSpare, q);
        }
    }
    NoteHighWater();
    Unlock();
    // A record absorbed by a newer one needs no wake-up: the newer has its own.
    if (kept)
        CPlatformServices::SemaphorePost(UpdateSemaphore);
}

namespace {
CUpdate MakeUpdate(eUpdateType type, TSrcDest dest, TLevel levels, uint32_t arg, uint32_t arg2)
{
    CUpdate u;
    u.Type = type;
    u.Destination = dest;
    u.Levels = levels;
    u.UpdateArgument = arg;
    u.UpdateArgument2 = arg2;
    return u;
}
}  // namespace

uint32_t CUpdateManager::CurrentConnection() const
{
    return m_connectionSource != nullptr ? m_connectionSource->ConnectionNumber() : 0;
}

// CopyFrom also copies Connection, which is 0 in the record MakeUpdate builds, so the stamp has to
// come after it. The returns leave the Add method that uses the macro.
#define SC_ADD_UPDATE(...) \
    do { \
        CUpdate* p = AllocatedUpdate(); \
        if (p == nullptr) \
            return false; \
        p->CopyFrom(MakeUpdate(__VA_ARGS__)); \
        p->Connection = CurrentConnection(); \
        return AddUpdate(p); \
    } while (0)

bool CUpdateManager::AddRouteTake(TSrcDest dest, TLevel levels, TSrcDest source)
{
    SC_ADD_UPDATE(UPDATETYPE_ROUTETAKE, dest, levels, source, 0);
}

bool CUpdateManager::AddRouteUpdate(TSrcDest dest, TLevel levels)
{
    SC_ADD_UPDATE(UPDATETYPE_ROUTEUPDATE, dest, levels, 0, 0);
}

bool CUpdateManager::AddLockTake(TSrcDest dest, TDestLock state)
{
    SC_ADD_UPDATE(UPDATETYPE_LOCKTAKE, dest, 0, static_cast<uint32_t>(state), 0);
}

bool CUpdateManager::AddLockUpdate(TSrcDest dest)
{
    SC_ADD_UPDATE(UPDATETYPE_LOCKUPDATE, dest, 0, 0, 0);
}

bool CUpdateManager::AddSalvoRequest(int salvo)
{
    SC_ADD_UPDATE(UPDATETYPE_SALVOREQ, SC_MAX_DESTS, 0, static_cast<uint32_t>(salvo), 0);
}

bool CUpdateManager::AddDeviceStatusChange(int deviceId, int status)
{
    SC_ADD_UPDATE(UPDATETYPE_DEVICESTATUS, SC_MAX_DESTS, 0, static_cast<uint32_t>(deviceId),
                  static_cast<uint32_t>(status));
}

bool CUpdateManager::WaitForUpdate(CUpdate* pUserUpdate)
{
    WaitForPost();
    return TakeOldest(pUserUpdate);
}

void CUpdateManager::WaitForPost()
{
    CPlatformServices::SemaphorePend(UpdateSemaphore);
}

bool CUpdateManager::TakeOldest(CUpdate* pUserUpdate)
{
    Lock();
    CUpdate* p = static_cast<CUpdate*>(ActiveUpdates.GetFirst());
    if (p != nullptr) {
        // Copied out under the mutex and before the release, since a writer may reuse the record
        // as soon as it is free. A null pUserUpdate discards the record.
        if (pUserUpdate != nullptr)
            pUserUpdate->CopyFrom(*p);
        ReleaseUpdate(p);
    }
    Unlock();
    return p != nullptr;
}

void CUpdateManager::Shutdown()
{
    FATAL_ASSERT(_Init);
    Lock();
    _Shutdown = true;
    // The count is taken and zeroed in one locked step, so a later FreeRecord does not post again
    // for the writers woken below. With 3 waiting, FreeItemsSem gets 3 posts.
    const int waiting = WaitingOnFree;
    WaitingOnFree = 0;
    Unlock();
    for (int i = 0; i < waiting; ++i)
        CPlatformServices::SemaphorePost(FreeItemsSem);
    CPlatformServices::SemaphorePost(UpdateSemaphore);
}

int CUpdateManager::QueuedCount()
{
    Lock();
    const int n = ActiveUpdates.GetQuickCount();
    Unlock();
    return n;
}

int CUpdateManager::FreeCount()
{
    Lock();
    const int n = FreeUpdates.GetQuickCount();
    Unlock();
    return n;
}

int CUpdateManager::HighWater()
{
    Lock();
    const int n = m_HighWater;
    Unlock();
    return n;
}

int CUpdateManager::WriterWaits()
{
    Lock();
    const int n = m_WriterWaits;
    Unlock();
    return n;
}
