// Bus master for KRT routers on a Vebus port. Each configured router is
// brought online when it answers an off-poll; online routers are on-polled
// in turn and may answer with one crosspoint or interrogate request; every
// crosspoint change of the system is broadcast to the bus as a single-update
// frame. System numbers throughout: no map, offsets or remapping.
//
// Schedule: a tick every 10 ms; of each 27 ticks one off-polls, 13 on-poll
// and 13 may carry one queued broadcast.
//
// Broadcast ring: 1024 entries. A new change takes its levels out of every
// entry already queued for its destination (entries left with no level go)
// and is appended, so at most one entry per destination and level waits;
// a change that still finds no room is dropped and counted.
//
// Owned by: the protocol manager's pool (one).
// Threads:  the protocol thread polls, receives and broadcasts; the update
//           thread queues broadcasts; the main thread adds devices.
// Locking:  m_lock guards the devices, lists, cursors, the receiver and the
//           ring. It is held while a frame is awaited (up to 5 ms) and
//           released while a router's request is passed to the base, which
//           may call back into the send operations. Device status reports
//           are made after it is released.
#pragma once

#include <atomic>

#include "common/routing/advanced_protocol.h"
#include "common/vebus/vebus_device.h"
#include "common/vebus/vebus_uart_link.h"

struct UpdateQueue {
    int srce;
    int dest;
    int level;
};

struct SKrtRingFigures {
    unsigned InUse;
    unsigned HighWater;
    unsigned Drops;       // changes that found the ring full
    unsigned Broadcasts;  // broadcasts sent
};

class CKRTRouterProtocol : public CAdvancedProtocol {
public:
    static const int kQueueEntries = 1024;
    static const int kTickMs = 9;          // a tick once more than this has passed
    static const int kReceiveMs = 5;
    static const int kOffPollTicks = 25;
    static const int kBroadcastWindowMs = 2;
    static const int kMaxWireNumber = 1024;

    CKRTRouterProtocol();

    using CAdvancedProtocol::InitResources;
    void InitResources() override;
    using CAdvancedProtocol::Init;
    void Init(IStreamPortIO* port, CProtocolManager* pPm);

    void ProcessProtocol() override;

    bool AddDevice(int vebusId);
    bool AddDevice(int vebusId, int offPollResponseTime, int onPollResponseTime);
    void ClearDevices();
    bool SetPanelState(eVPanelState state, CVebusDevice* device, int remainTime);

    bool SendXptTake(TSrcDest src, TSrcDest dest, TLevel levels) override;
    bool SendXptUpdate(TSrcDest src, TSrcDest dest, TLevel levels) override;
    bool SendXptAcknowledge(TSrcDest src, TSrcDest dest, TLevel levels) override;
    bool SendLockTake(TSrcDest dest, TDestLock lockState) override;
    bool SendLockUpdate(TSrcDest dest, TDestLock lockState) override;
    bool SendSalvoRequest(int salvo) override;
    using CAdvancedProtocol::SendLockTake;
    using CAdvancedProtocol::SendLockUpdate;
    using CAdvancedProtocol::SendXptTake;
    using CAdvancedProtocol::SendXptUpdate;
    virtual bool SendXptInterrogate(TSrcDest nDest, TLevel nLevels);
    virtual bool SendLockInterrogate(TSrcDest nDest);

    // The stored valid destination end is capped at 1024 and the valid
    // levels cut to 8 bits (the settings change), then the valid range is set.
    bool StartOnPort(IPortIO* port, const char* portName, SPortSettings* s, const SProtocolSetup& setup) override;
    bool AttachConfiguredDevice(SDeviceSettings* d, void* configHandle, const SProtocolSetup& setup) override;

    // ---- one step each, for the protocol thread and tests (m_lock taken inside)
    bool ProcessDataTimeout(int timeoutMs);
    // One received body as the reply to the outstanding poll.
    bool HandleReply(const BYTE* pMsg, int messageLength);
    void SendOffPoll();
    void SendOnPoll();
    void CheckDeviceTimeouts();
    bool RouteUpdate();
    void SendRouteUpdate(int srce, int dest, int level);

    // ---- state, for the menus, the census and tests
    SKrtRingFigures RingFigures();
    // The broadcast ring in the census (misses: the drops).
    int PoolFigures(SPoolFigures* out, int max) override;
    // Queued broadcasts in order (at most max), returns their number.
    int QueuedBroadcasts(UpdateQueue* out, int max);
    bool IsDeviceOnline(int vebusId);
    int OnlineCount();
    void SetLink(IVebusLink* link) { m_link = link != nullptr ? link : &m_uart; }

private:
    bool ProcessResponse(const BYTE* pMsg, int messageLength);
    void ProcessRequest(BYTE type, BYTE a, BYTE b, BYTE c);
    void PumpVebus();
    void TakeOffline(CVebusDevice* d);
    void CheckTimeoutsLocked();
    // Status reports are queued under m_lock and made after it is released.
    void QueueStatus(int id, bool online);
    void FlushStatus();
    int QueueCount() const { return (m_nUpdateQueueHead - m_nUpdateQueueTail + kQueueEntries) % kQueueEntries; }

    CVebusUartLink m_uart;
    IVebusLink* m_link;
    CVebusDeviceTable m_table;
    PlatformTime m_lastOffPollTime;
    PlatformMutexType m_staticLock;
    PlatformMutexHandle m_lock;
    bool m_bInitd;
    UpdateQueue m_UpdateQueue[kQueueEntries];
    int m_nUpdateQueueHead;
    int m_nUpdateQueueTail;
    unsigned m_highWater;
    unsigned m_drops;
    unsigned m_broadcasts;
    int m_tick;
    struct SStatus {
        int id;
        bool online;
    };
    SStatus m_status[2 * CVebusDeviceTable::kDevices];
    int m_nStatus;
};
