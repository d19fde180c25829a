// The per-protocol queue of changes for its update thread.
//
// Owned by: each protocol object; lives for the whole process.
// Threads:  any thread that makes a change posts (protocol threads, panel
//           logic, the console); only the protocol's update thread takes,
//           but for the spare a notifying thread sets aside while it
//           handles a record itself (SpareIfIdle).
// Locking:  m_Mutex guards both lists, WaitingOnFree and the flags. A full
//           queue makes the poster wait for the update thread: no change is
//           ever dropped. Semaphores are posted after the mutex is released.
#pragma once

#include <stdint.h>

#include "common/base/linked_list.h"
#include "common/base/sc_types.h"
#include "platform_linux/platform_services.h"
#include "platform_linux/port_io.h"

enum eUpdateType {
    UPDATETYPE_ROUTETAKE = 0,
    UPDATETYPE_ROUTEUPDATE = 1,
    UPDATETYPE_LOCKTAKE = 2,
    UPDATETYPE_LOCKUPDATE = 3,
    UPDATETYPE_SALVOREQ = 4,
    UPDATETYPE_DEVICESTATUS = 5,
    UPDATETYPE_MAX = 6,
};

class CUpdate : public CLinkItem {
public:
    CUpdate() : Destination(0), Levels(0), Type(UPDATETYPE_MAX), UpdateArgument(0), UpdateArgument2(0), Connection(0) {}
    void CopyFrom(const CUpdate& o)
    {
        Destination = o.Destination;
        Levels = o.Levels;
        Type = o.Type;
        UpdateArgument = o.UpdateArgument;
        UpdateArgument2 = o.UpdateArgument2;
        Connection = o.Connection;
    }

    TSrcDest Destination;      // 64 for salvo and device-status updates
    TLevel Levels;             // 0 for lock, salvo and device-status updates
    eUpdateType Type;
    uint32_t UpdateArgument;   // take: source; lock take: state; salvo; device id
    uint32_t UpdateArgument2;  // device status: the new status
    uint32_t Connection;       // the peer's connection when queued (IStreamPortIO::ConnectionNumber); 0: any
};

class CUpdateManager {
public:
    static const int kPoolSize = 1200;

    CUpdateManager();
    CUpdateManager(const CUpdateManager&) = delete;
    CUpdateManager& operator=(const CUpdateManager&) = delete;

    void InitResources();
    // Per configuration: empties the queue. newCancelsOld lets a new record
    // supersede queued ones of the same kind and destination.
    void Init(bool newCancelsOld);

    // Each may wait for a free record; false only if none could be had
    // because the queue was shut down.
    bool AddRouteTake(TSrcDest dest, TLevel levels, TSrcDest source);
    bool AddRouteUpdate(TSrcDest dest, TLevel levels);
    bool AddLockTake(TSrcDest dest, TDestLock state);
    bool AddLockUpdate(TSrcDest dest);
    bool AddSalvoRequest(int salvo);
    bool AddDeviceStatusChange(int deviceId, int status);

    // Update thread: waits for a post, then copies out and frees the oldest
    // record. False for a wake-up without a record (shutdown, or a post
    // whose record was superseded).
    bool WaitForUpdate(CUpdate* pUserUpdate);
    // The same in two steps, for an update thread that must hold a lock of
    // its own while it takes and handles a record: the wait for a post, then
    // the oldest record (false if none).
    void WaitForPost();
    bool TakeOldest(CUpdate* pUserUpdate);
    // Takes the post of a record taken without its own wait, so that it
    // does not wake the update thread again for nothing.
    void TakePost() { CPlatformServices::SemaphorePend(UpdateSemaphore, 0); }
    // Wakes the update thread without a record: it has something of its
    // own to send (its protocol's held lines).
    void Wake() { CPlatformServices::SemaphorePost(UpdateSemaphore); }
    // Runs on this thread whenever it is about to wait for a free record
    // (null: nothing), so that what the thread holds of other protocols is
    // let go before it waits for their update threads.
    static void SetBeforeWriterWaits(void (*hook)());

    // For a record handled on the notifying thread: a free record set aside
    // while nothing is queued (null otherwise, or once shut down), so that
    // the record can still be queued without waiting for the pool. The spare
    // is either given back or queued with QueueFirst.
    CUpdate* SpareIfIdle();
    void GiveBackSpare(CUpdate* pSpare);
    // Queues a record ahead of every queued one (they were all posted after
    // it), superseded by them as it would have been had it been queued when
    // it was posted.
    void QueueFirst(CUpdate* pSpare);

    // Releases waiting writers with failure and wakes the update thread.
    void Shutdown();
    // Each record is stamped with this port's connection at the time it is
    // queued (null: none), so that one queued for a connection is never
    // handled for the next.
    void SetConnectionSource(IStreamPortIO* port) { m_connectionSource = port; }
    uint32_t CurrentConnection() const;

    void Lock() { CPlatformServices::MutexLock(m_hMutex); }
    void Unlock() { CPlatformServices::MutexUnlock(m_hMutex); }

    // Pool figures for tests, traces and menus.
    int QueuedCount();
    int FreeCount();
    int HighWater();      // most records queued at once since InitResources
    int WriterWaits();    // writers that found the pool empty and waited

private:
    CUpdate* AllocatedUpdate();
    bool AddUpdate(CUpdate* pUpdate);
    void ReleaseUpdate(CUpdate* pUpdate);  // mutex held
    void FreeRecord(CUpdate* pUpdate);     // mutex held; not in the queue
    void CancelOldUpdates(CUpdate* pNew);  // mutex held
    // What a newer record does to one older queued record of the same kind
    // and destination; true if the older one went. Mutex held.
    bool Supersede(CUpdate* pOld, CUpdate* pNew);
    void NoteHighWater();                  // mutex held

    CLinkedList ActiveUpdates;  // oldest first
    CLinkedList FreeUpdates;
    CUpdate UpdatePool[kPoolSize];
    bool NewUpdatesCancelOld;
    PlatformMutexType m_Mutex;
    PlatformMutexHandle m_hMutex;
    bool _Init;
    bool _Shutdown;
    PlatformSemaphoreType m_UpdateSem;
    PlatformSemaphoreHandle UpdateSemaphore;  // one post per added record, one per shutdown
    PlatformSemaphoreType m_FreeSem;
    PlatformSemaphoreHandle FreeItemsSem;     // one post per released record a writer waits for
    int WaitingOnFree;
    int m_HighWater;
    int m_WriterWaits;
    IStreamPortIO* m_connectionSource;
};
