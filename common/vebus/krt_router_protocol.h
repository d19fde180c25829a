// Bus master for KRT routers on a Vebus port. Each configured router is
// brought online when it answers an off-poll; online routers are on-polled
// in turn and may answer with one crosspoint or interrogate request; every
// crosspoint change of the system is broadcast to the bus as a single-update
// frame. System numbers throughout: no map, offsets or remapping.
//
// Schedule: a tick every 10 ms, each due 10 ms after the one before (a tick
// more than one late starts the count again from now); of each 27 ticks one
// off-polls, 13 on-poll and 13 may carry one queued broadcast. A receive
// waits at most 5 ms and never past the next tick's time.
//
// Broadcast ring: 1024 entries. A new change takes its levels out of every
// entry already queued for its destination (entries left with no level go)
// and is appended, so at most one entry per destination and level waits;
// a change that still finds no room is dropped and counted.
//
// Owned by: the protocol manager's pool (one).
// Threads:  the protocol thread polls, receives and broadcasts; the update
//           thread queues broadcasts; the main thread adds devices.
// Locking:  m_lock (CVebusMaster's) is held while a frame is awaited (up to
//           5 ms) and released while a router's request is passed to the
//           base, which may call back into the send operations. The ring
//           and its figures have m_ringLock, never held with m_lock, so a
//           broadcast is queued without waiting for a receive; the online
//           count it checks is a copy kept under m_lock.
#pragma once

#include <stdio.h>

#include <atomic>

#include "common/base/fixed_pool.h"
#include "common/vebus/vebus_master.h"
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

class CKRTRouterProtocol : public CVebusMaster {
public:
    static const int kQueueEntries = 1024;
    static const int kTickMs = 10;
    static const int kReceiveMs = 5;
    static const int kOffPollTicks = 25;
    static const int kBroadcastWindowMs = 2;
    static const int kMaxWireNumber = 1024;

    CKRTRouterProtocol();

    void InitResources() override;
    using CAdvancedProtocol::Init;
    void Init(IStreamPortIO* port, CProtocolManager* pPm);

    void ProcessProtocol() override;

    bool AddDevice(int vebusId);
    bool AddDevice(int vebusId, int offPollResponseTime, int onPollResponseTime);
    bool AttachConfiguredDevice(SDeviceSettings* d, void* configHandle, const SProtocolSetup& setup) override;

    bool SendXptUpdate(TSrcDest src, TSrcDest dest, TLevel levels) override;
    bool SendXptAcknowledge(TSrcDest src, TSrcDest dest, TLevel levels) override;
    bool SendLockUpdate(TSrcDest dest, TDestLock lockState) override;

    // ---- one step each, for the protocol thread and tests (m_lock taken inside)
    bool ProcessDataTimeout(int timeoutMs);
    bool RouteUpdate();
    void SendRouteUpdate(int srce, int dest, int level);

    // ---- state, for the menus, the census and tests
    SKrtRingFigures RingFigures();
    // Routers online, and the bus's figures since start-up.
    bool CardDetailLine(int n, char* out, int max) override;
    // Queued broadcasts in order (at most max), returns their number.
    int QueuedBroadcasts(UpdateQueue* out, int max);
    void SetLink(IVebusLink* link) { m_link = link != nullptr ? link : &m_uart; }

private:
    IVebusLink& Link() override { return *m_link; }
    // The stored valid destination end is capped at 1024 and the valid
    // levels cut to 8 bits (the settings change).
    void BindToPort(IStreamPortIO* port, SPortSettings* s, const SProtocolSetup& setup) override;
    bool HandleOnPollReply(CVebusDevice* d, const BYTE* pMsg, int messageLength) override;
    void DeviceKind(CVebusDevice*, char* out, int max) override
    {
        snprintf(out, static_cast<size_t>(max), "KRT router");
    }
    void OnlineCountChanged(int online) override { m_onlineRouters = online; }
    // A tick's work: off-poll, on-poll and timeout check, or a broadcast.
    void Tick();
    void ProcessRequest(BYTE type, BYTE a, BYTE b, BYTE c);
    int QueueCount() const { return (m_nUpdateQueueHead - m_nUpdateQueueTail + kQueueEntries) % kQueueEntries; }

    CVebusUartLink m_uart;
    IVebusLink* m_link;
    PlatformTime m_lastOffPollTime;  // when the last tick was due
    std::atomic<int> m_onlineRouters;
    PlatformMutexType m_staticRingLock;
    PlatformMutexHandle m_ringLock;
    UpdateQueue m_UpdateQueue[kQueueEntries];
    int m_nUpdateQueueHead;
    int m_nUpdateQueueTail;
    unsigned m_highWater;
    unsigned m_drops;
    unsigned m_broadcasts;
    int m_tick;
    SPoolFigures BroadcastFigures();
    CCensusLineOf<CKRTRouterProtocol> m_broadcastsLine{CENSUS_KIND_POOLS, this, &CKRTRouterProtocol::BroadcastFigures};
};
