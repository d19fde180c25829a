// Base of every router-control protocol. A subclass only decodes and encodes
// its wire format: it calls a Receive operation when a message arrives, and
// the base calls one of its Send operations when its peer must be told
// something. Everything in between (which levels a port may touch, whether a
// take is applied at once or passed to the protocol controlling the router,
// duplicates, locks, salvos, which peers hear of a change and in which form)
// is decided here once for all protocols.
//
// Level numbering: the peer of a controlling protocol is a router, which
// speaks router levels; router level r is system level r + LevelShift. Every
// place where a level crosses between the system and a controlled router
// converts it, in both directions, and drops levels that fall outside 0..15.
//
// Owned by: the protocol manager's pool; lives for the whole process.
// Threads:  Receive operations run on the protocol thread, the On handlers on
//           the update thread; both may run at once, so a subclass's Send
//           operations must be safe from either thread. A route or lock
//           update may instead be handled on the thread that notifies it
//           (see NotifyRouteUpdate), never at the same time as the update
//           thread handles one.
// Locking:  m_Mutex guards Init; the route table and the update queue have
//           their own mutexes. m_hHandlerMutex is held around every handled
//           record, taken before the update queue's mutex, and guards the
//           outbox.
//
// Outbox: what goes to a TCP peer from a handled record is gathered here
// and written in one go: by the update thread once it has handled every
// record it found queued, by a notifying thread at once, or, while a send
// batch is open on the notifying thread (CSendBatch: the lines of one read),
// when the batch ends. Lines a write without waiting could not place stay
// for the update thread, which writes them before anything else.
#pragma once

#include <atomic>

#include "common/base/linked_list.h"
#include "common/base/protocol_types.h"
#include "common/base/sc_types.h"
#include "common/routing/protocol_thread.h"
#include "common/routing/update_manager.h"
#include "platform_linux/platform_services.h"

class CRouteTable;
class CProtocolContext;
class CProtocolManager;
class CRouterManager;
class CRouterMap;
class CDumbPanelManager;
class IDeviceConfigSource;
class IPortIO;
class IStreamPortIO;
struct SPortSettings;
struct SDeviceSettings;
struct SSalvo;
typedef SSalvo TSalvo;
struct SProtocolKind;

// Groups the levels of one destination by source, in first-seen order.
class CRouteCombiner {
public:
    CRouteCombiner() : m_nSources{}, m_nBitmaps{}, m_nCount(0) {}
    bool AddIndex(TSrcDest nSource, unsigned nLevelIndex);
    bool GetRoute(int nIndex, TSrcDest& source, TLevel& levels) const;  // false past the entries
    int GetCount() const { return m_nCount; }

private:
    TSrcDest m_nSources[SC_MAX_LEVELS];
    TLevel m_nBitmaps[SC_MAX_LEVELS];
    int m_nCount;
};

// What a configuration hands a protocol it starts on a configured port or
// attaches a device to.
struct SProtocolSetup {
    CProtocolManager* ProtocolManager;
    CRouterManager* RouterManager;  // the configuration's routers and maps
    CDumbPanelManager* DumbPanelManager;
    IDeviceConfigSource* DeviceConfigs;  // the devices' files and options
};

class CProtocol : public CProtocolThread, public CLinkItem {
public:
    // A 16 KiB read of takes makes about as many bytes of updates for
    // each peer; the rest is room for the answers in between.
    static const int kOutboxBytes = 16384 + 1024;

    CProtocol();

    // CProtocolThread
    void ProcessUpdates() override;
    // Runs the handler of one queued update on the calling thread.
    void DispatchUpdate(const CUpdate& u);
    void ProcessShutdown() override;
    using CProtocolThread::InitResources;
    // Once: the mutex, the update queue and the two parked threads.
    virtual void InitResources();

    // Sends to the peer (source, destination, levels; system numbers unless
    // a subclass remaps them for the wire).
    virtual bool SendXptTake(TSrcDest src, TSrcDest dest, TLevel levels) = 0;
    virtual bool SendXptUpdate(TSrcDest src, TSrcDest dest, TLevel levels) = 0;
    virtual bool SendXptAcknowledge(TSrcDest src, TSrcDest dest, TLevel levels) = 0;
    virtual bool SendLockTake(TSrcDest dest, TDestLock lockState) = 0;
    virtual bool SendLockUpdate(TSrcDest dest, TDestLock lockState) = 0;
    virtual bool SendSalvoRequest(int salvo) = 0;

    // From the peer, on the protocol thread.
    virtual bool ReceiveXptTake(TSrcDest src, TSrcDest dest, TLevel levels);
    virtual bool ReceiveXptUpdate(TSrcDest src, TSrcDest dest, TLevel levels);
    virtual bool ReceiveXptInterrogate(TSrcDest dest, TLevel levels);
    // Arrays of SC_MAX_LEVELS; returns the number of (levels, source) groups written.
    virtual int ReceiveXptInterrogate(TSrcDest dest, TLevel levels, TLevel* OutLevels, TSrcDest* OutSources);
    virtual bool ReceiveXptAck(TSrcDest src, TSrcDest dest, TLevel levels);
    virtual bool ReceiveLockTake(TSrcDest dest, TDestLock lockState);
    virtual bool ReceiveLockUpdate(TSrcDest dest, TDestLock lockState);
    virtual bool ReceiveLockAck(TSrcDest dest, TDestLock lockState);
    virtual bool ReceiveLockInterrogate(TSrcDest dest);
    virtual bool ReceiveLockInterrogate(TSrcDest dest, TDestLock& lockstate);
    virtual bool ReceiveSalvoRequest(int salvo);
    virtual bool GetLockStatus(TSrcDest dest);

    virtual TSrcDest GetConnectedSource(TSrcDest dest, unsigned levelIdx);

    // Per-port options, neutral here (every destination and level valid, not
    // controlling, no updates as takes, no renumbering); the options class of
    // configured ports overrides them.
    virtual bool IsDestValid(TSrcDest dest, unsigned levelIdx);
    virtual bool IsDestValid(TSrcDest dest);
    virtual bool IsControllingProtocol(TSrcDest dest, unsigned levelIdx);  // levelIdx in router levels
    virtual bool IsControllingProtocol(TSrcDest dest);
    virtual bool IsUpdateValidAsTake(TSrcDest dest, unsigned levelIdx);
    virtual bool IsUpdateValidAsTake(TSrcDest dest);
    virtual TSrcDest RemapDestOnInput(TSrcDest d) { return d; }
    virtual TSrcDest RemapDestOnOutput(TSrcDest d) { return d; }
    virtual TSrcDest RemapSrceOnInput(TSrcDest s) { return s; }
    virtual TSrcDest RemapSrceOnOutput(TSrcDest s) { return s; }

    virtual void OnSync() {}

    // Update-thread handlers (destination, levels, source).
    virtual bool OnRouteTake(TSrcDest dest, TLevel levels, TSrcDest src);
    virtual bool OnRouteUpdate(TSrcDest dest, TLevel levels);
    virtual bool OnLockTake(TSrcDest dest, TDestLock lockState);
    virtual bool OnLockUpdate(TSrcDest dest);
    virtual bool OnSalvoRequest(int salvo);
    virtual bool OnDeviceStatus(int deviceId, int deviceStatus);

    virtual bool SendBuf(unsigned char* buf, unsigned data_len);

    // ---- configuration: each kind overrides these two for its own set-up.
    // Starts the protocol on the opened port of a configured port setting
    // (the port gives the stream or datagram interface the kind's table line
    // asks for) and prints its start-up line; false leaves it to be
    // released. Here: the unknown-kind warning and false.
    virtual bool StartOnPort(IPortIO* port, const char* portName, SPortSettings* settings,
                             const SProtocolSetup& setup);
    // Attaches a configured device and prints its attach line; false, and
    // silent, for a device type the kind does not take. Here: the warning
    // that no protocol takes the device, and false.
    virtual bool AttachConfiguredDevice(SDeviceSettings* device, void* configHandle, const SProtocolSetup& setup);
    // The two links every configuration builds, for the kinds that serve
    // them: the fixed Zelnor port (every option at its default) and the link
    // to the frame's own router (controlling every level through the
    // router's map, a refresh on every new connection). Here: false.
    virtual bool StartOnFixedPort(IPortIO*, const SProtocolSetup&) { return false; }
    virtual bool StartAsLocalRouter(IPortIO*, const SProtocolSetup&, CRouterMap*) { return false; }

    // ---- menus: what the protocol knows of one of its devices (model,
    // state and why, time since its last message) as one line without its
    // end; false when it knows nothing of it. The main thread calls it while
    // the protocol runs. Here: nothing.
    virtual bool DescribeDevice(int /*deviceId*/, char* /*out*/, int /*max*/) { return false; }
    // The n-th line (from 0, without its end) of what the protocol counts on
    // its line for "Show card details"; false past the last. Any thread.
    // Here: none.
    virtual bool CardDetailLine(int /*n*/, char* /*out*/, int /*max*/) { return false; }

    // Binds the protocol to the configuration's context (the protocol
    // manager): empties its queue (superseded updates cancelled from now on)
    // and clears the shift.
    void Init(CProtocolContext* pPm);

    // Queue a record on this protocol's update queue; may wait while the
    // queue is full. The protocol manager calls them on every active protocol.
    //
    // A route or lock update for a protocol whose updates only tell its
    // peer, over a port that can send without waiting, is handled on the
    // notifying thread when nothing is queued and the update thread is not
    // handling a record: it runs the same handler, whose one message goes
    // out with a write that never waits. The record is queued as before
    // when the update thread is busy, when the handler would send more than
    // one message, for a destination this protocol controls (its handlers
    // then keep state), or when nothing could be written (the peer is slow).
    bool NotifyRouteTake(TSrcDest dest, TLevel levels, TSrcDest source);
    bool NotifyRouteUpdate(TSrcDest dest, TLevel levels);
    bool NotifyLockTake(TSrcDest dest, TDestLock lockstate);
    bool NotifyLockUpdate(TSrcDest dest);
    bool NotifySalvoRequest(int salvoIdx);
    bool NotifyDeviceStatus(int deviceId, int deviceStatus);

    // Reports a polled device's state; true if the device manager took it
    // (only accepted changes reach the other protocols).
    bool SetDeviceStatus(int deviceId, bool online);

    CProtocolContext* GetProtocolManager() const { return ProtocolManager; }
    CRouteTable* GetRouteTable() const { return RouteTable; }
    bool IsValidSalvo(int salvoIdx);
    bool IsSalvoMade(int salvoIdx);
    // The running configuration's salvos are edited at run time by the
    // ASCII protocol's queue commands while other threads fire and test
    // them: every run-time reader copies the crosspoints under this lock and
    // every run-time writer changes them under it. Never held across a take.
    static void LockSalvos();
    static void UnlockSalvos();
    // Crosspoints of a salvo (at most SC_MAX_SALVO_XPTS) copied under the
    // lock into out; returns their number.
    static int CopySalvoXpts(const TSalvo* s, TXpt* out);
    bool IsDuplicateXpt(TSrcDest dest, TSrcDest src, unsigned level);
    void SetLevelShift(int shift) { LevelShift = shift; }
    int GetLevelShift() const { return LevelShift; }

    eProtocols GetProtocolType() const { return ProtocolType; }
    // Its kind's line: set by the protocol manager as the object joins the
    // pool (before InitResources, which takes the thread stack from it), or
    // at Init from the context's table for an object of no pool; null when
    // the table has no line for the type (every column then at its default).
    void SetKind(const SProtocolKind* kind) { Kind = kind; }
    const SProtocolKind* GetKind() const { return Kind; }
    const char* GetProtocolName() const { return ProtocolName; }
    bool CanOwnDevices() const { return ProtocolCanOwnDevices; }
    void* GetProtocolInterface() const { return ProtocolInterface; }
    void SetProtocolInterface(void* iface) { ProtocolInterface = iface; }
    // False while nothing could receive an update (a server with no device
    // online): the fan-out then queues this protocol no record, and what
    // comes online later learns the table by itself. Called on the
    // notifying thread for every change, so cheap and never blocking. Here:
    // always true.
    virtual bool HasUpdateListeners() { return true; }
    // True for kinds whose route and lock updates only ask their own thread
    // for a refresh (which reads the table itself): the notifying thread
    // hands each to RequestRefresh at once instead of queueing a record and
    // waking the update thread, and reads nothing of the table for it.
    // RequestRefresh must be safe from any thread and never block.
    virtual bool UpdatesAreRefreshRequests() const { return false; }
    virtual void RequestRefresh(TSrcDest) {}
    // The TCP connection or serial line this protocol's updates go over, or
    // null for a port that always counts as live (Vebus, UDP, none).
    IStreamPortIO* GetPeerPort() const { return PeerPort; }
    void SetPeerPort(IStreamPortIO* port)
    {
        PeerPort = port;
        update_manager.SetConnectionSource(port);
    }
    bool IsInitd() const { return Initd; }
    CUpdateManager& GetUpdateManager() { return update_manager; }
    // Updates handled on the notifying thread, and those it tried and then
    // queued; since InitResources.
    int InlineHandledCount() const { return m_InlineHandled.load(); }
    int InlineQueuedCount() const { return m_InlineQueued.load(); }

protected:
    // Every message a subclass sends to its peer goes through here.
    bool SendToPeer(IStreamPortIO* port, unsigned char* data, int length);
    // What this protocol sends from the calling thread from now on goes to
    // that connection of its port only (0: whichever is open): answers go to
    // the connection that asked, and queued updates to the one they were
    // queued for, never to one that has replaced it.
    void SendFor(uint32_t connection);
    // "Protocol - <start-up name of the kind> on <port> started"; after Init.
    void TraceStarted(const char* portName) const;
    bool IsLocalLocking() const;
    // Router level of system level sysLevel, or -1 outside 0..15; and back.
    int RouterLevel(unsigned sysLevel) const;
    int SystemLevel(unsigned routerLevel) const;
    void KeptReportLevels(TSrcDest dest, TLevel levels, TLevel* pPeer, TLevel* pSys);
    struct SRouteReport;
    static const SRouteReport kUpdateReport;
    static const SRouteReport kAckReport;
    // The one body of ReceiveXptUpdate and ReceiveXptAck.
    bool ReceiveRouteReport(const SRouteReport& report, TSrcDest src, TSrcDest dest, TLevel levels);
    TLevel ReportLevelsAsTake(TSrcDest src, TSrcDest dest, TLevel keptSys, const TSrcDest* srcs);
    TLevel TriggerOnIn(TLevel levels) const;
    TLevel TriggerOnOut(TLevel levels) const;
    // Whether the port shows dest on any of levels (its range and valid levels).
    bool HasValidLevel(TSrcDest dest, TLevel levels);

    eProtocols ProtocolType;
    const SProtocolKind* Kind;
    void* ProtocolInterface;
    IStreamPortIO* PeerPort;
    bool ProtocolCanOwnDevices;
    const char* ProtocolName;
    CUpdateManager update_manager;
    CRouteTable* RouteTable;
    CProtocolContext* ProtocolManager;  // the owner, as far as a protocol reaches it
    PlatformMutexType m_Mutex;
    PlatformMutexHandle m_hMutex;
    bool Initd;
    int LevelShift;

private:
    friend class CSendBatch;

    // True if u was dealt with here (handled, or queued ahead of the rest).
    bool HandleOnNotifyingThread(const CUpdate& u);
    // Handler mutex held: the outbox on this thread.
    bool HoldsOutbox() const;
    // Appends to the outbox lines meant for connection, writing what it
    // holds first when there is no room or it holds another connection's
    // (waiting only on the update thread); false when it still has none.
    bool AddToOutbox(const unsigned char* data, int length, uint32_t connection);
    // Whether u was queued for the connection open now (or for any).
    bool ForThisConnection(const CUpdate& u) const;
    // Writes the outbox: with the port's bounded send (wait) or only if the
    // connection takes it now; true when it is empty afterwards.
    bool FlushOutbox(bool wait);
    // The update thread's pass: what the outbox held, then every queued
    // record, in one write where they fit.
    void HandleQueued();

    PlatformMutexType m_HandlerMutex;
    PlatformMutexHandle m_hHandlerMutex;
    std::atomic<int> m_InlineHandled;
    std::atomic<int> m_InlineQueued;
    unsigned char m_Outbox[kOutboxBytes];
    int m_OutboxLength;
    uint32_t m_OutboxConnection;  // the connection the outbox's lines are meant for
};

// Opens a send batch on the calling thread for the handling of one read:
// the updates it makes for TCP peers on this thread, and what the requester
// sends its own peer meanwhile, are held and written once per peer when the
// batch ends, the requester's last. A protocol is held from its first line
// of the batch (its update thread waits meanwhile); everything held is let
// go before this thread waits for a full queue or sends on a port it does
// not hold. Batches do not nest: an inner one does nothing.
class CSendBatch {
public:
    explicit CSendBatch(CProtocol* requester);
    ~CSendBatch();
    CSendBatch(const CSendBatch&) = delete;
    CSendBatch& operator=(const CSendBatch&) = delete;

    // Writes and lets go what the open batch of this thread holds.
    static void FlushOpen();

private:
    bool m_opened;
};
