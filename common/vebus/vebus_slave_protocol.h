// The controller as a slave on the Vebus, answering a bus master at its own
// Vebus address. The master polls it, broadcasts crosspoint changes, may
// load the whole crosspoint state as a data file, and collects this
// controller's own requests (takes, interrogates, locks) one per ON POLL from
// a ring of 32 slots.
//
// Direction of crosspoint traffic follows the port's controlling flag: a
// controlling port sends takes to the master and hears its broadcasts as
// updates; otherwise broadcasts are takes here and changes are reported to
// the master as requests. What the master itself reported (a broadcast, a
// data file) is never reported back to it: a route it reports that the
// table already holds changes nothing, and a request still waiting for a
// crosspoint the master has since reported is withdrawn.
//
// Owned by: the protocol manager's pool (one, as the advanced class).
// Threads:  the protocol thread receives, answers and delivers requests; the
//           update thread produces requests through the Send operations.
// Locking:  m_lock guards the ring (m_takeQueue, m_qHead, m_qTail and the
//           entries' states); it is never held while a frame is sent or
//           received. m_Event hands a freed slot to a producer waiting on a
//           full ring, and m_masterHolds. Online state and the poll time
//           are atomics written by the protocol thread.
#pragma once

#include <atomic>

#include "common/base/fixed_pool.h"
#include "common/routing/advanced_protocol.h"
#include "common/vebus/vebus_uart_link.h"

enum eTakeState {
    NONE = 0,
    READY_TO_SEND = 1,
    SENT = 2,
    WITHDRAWN = 3,  // superseded by the master's own report before delivery
};

struct sVebusTake {
    BYTE Cmnd;                   // 0 crosspoint, 5 interrogate, 3 unlock, 0x83 lock
    TSrcDest logicalSrce;
    TSrcDest logicalDest;
    TLevelIndex logicalLevIdx;   // system level + 1
    TInput physicalInput;
    TOutput physicalOutput;
    TLevelIndex physicalLevIdx;  // router level + 1, 0 for a lock
    eTakeState State;
};

// Request ring figures, for the census and tests.
struct SVebusRingFigures {
    unsigned InUse;
    unsigned HighWater;
    unsigned Misses;     // requests given up: offline, stopped, or no room
    unsigned Queued;
    unsigned Delivered;
};

class CVebusSlaveProtocol : public CAdvancedProtocol {
public:
    static const int kQueueSlots = 32;          // holds at most 31 requests
    static const int kDataFileSize = 4096;      // 16 router levels x 256 outputs
    static const int kDataBlock = 250;
    static const int kDataBlocks = 16;
    static const int kOnlineTimeoutMs = 2999;
    static const int kReceiveRoundMs = 10;
    static const int kProducerWaitMs = 100;
    static const unsigned kMaxRouterLevel = 8;  // the level byte carries router levels 1..8

    CVebusSlaveProtocol();

    using CAdvancedProtocol::InitResources;
    void InitResources() override;
    using CAdvancedProtocol::Init;
    // Binds the port for one configuration: empties the ring, offline.
    void Init(IStreamPortIO* port, CProtocolManager* pPm);

    void ProcessProtocol() override;
    void ProcessShutdown() override;

    bool SendXptTake(TSrcDest src, TSrcDest dest, TLevel levels) override;
    bool SendXptUpdate(TSrcDest src, TSrcDest dest, TLevel levels) override;
    bool SendXptAcknowledge(TSrcDest src, TSrcDest dest, TLevel levels) override;
    bool SendLockTake(TSrcDest dest, TDestLock lockState) override;
    bool SendLockUpdate(TSrcDest dest, TDestLock lockState) override;
    bool SendSalvoRequest(int salvo) override;
    virtual bool SendXptInterrogate(TSrcDest dest, TLevel level);
    virtual bool SendLockInterrogate(TSrcDest dest);
    // One received body: byte 0 the type, byte 1 the address, then data.
    virtual void ProcessResponse(const BYTE* pMsg, int messageLength);

    // One receive round: a frame within timeoutMs goes to ProcessResponse.
    bool ProcessDataTimeout(int timeoutMs);

    // ---- state, for the menus, the census and tests
    bool IsSlaveOnline() const { return m_bSlaveOnline.load(); }
    SVebusRingFigures RingFigures();
    // Whether the master polls, and what came from it since start-up.
    bool CardDetailLine(int n, char* out, int max) override;
    virtual bool InScMode() const { return false; }
    int QueuedRequests();
    // Replaces the bus (tests); null restores the frame layer.
    void SetLink(IVebusLink* link) { m_link = link != nullptr ? link : &m_uart; }

protected:
    BYTE OwnAddress() const;
    bool ForUs(const BYTE* pMsg) const { return pMsg[1] == OwnAddress(); }
    void Reply(BYTE type);
    void ReplyXpt(BYTE type, BYTE function, int level, int dest, int srce);
    void MarkOnline();
    void MarkAlive() { m_tLastOnPollTime = CPlatformServices::GetTimeNow(); }
    void HandleOnPoll();
    bool HandleBaseMessage(const BYTE* pMsg, int messageLength);
    void ProcessSingleUpdate(const BYTE* p, int length);
    void ProcessDataFile(const BYTE* pMsg, int messageLength);
    void ProcessFwControl(const BYTE* pMsg, int messageLength);
    void ApplyDataFile();
    bool QueueSlaveRequest(const sVebusTake* take, bool toMaster);
    bool SendSlaveResponse();
    // toMaster: a change of the table reported to a master that controls
    // it; levels whose source the master reported itself are left out.
    bool SendXpt(TSrcDest src, TSrcDest dest, TLevel levels, bool toMaster);
    // One system route the master reported (broadcast or data file).
    void ApplyMasterRoute(TSrcDest src, TSrcDest dest, TLevelIndex levIdx, bool controlling);
    int RemapOnInputForTally(TInput input, TOutput output, TLevel levels, TSrcDest* logSrces, TSrcDest* logDests,
                             TLevelIndex* logLevIdx);
    bool HaveTally(TInput input, TOutput output, TLevelIndex levIdx, TSrcDest& src, TSrcDest& dest,
                   TLevelIndex& lev);
    bool Stopping() const { return m_bStopping.load(); }

    CVebusUartLink m_uart;
    IVebusLink* m_link;
    PlatformSemaphoreType m_sEvent;
    PlatformSemaphoreHandle m_Event;
    std::atomic<bool> m_bWaitOnBufferSpace;
    PlatformMutexType m_staticLock;
    PlatformMutexHandle m_lock;
    bool m_bInitd;
    std::atomic<bool> m_bSlaveOnline;
    std::atomic<PlatformTime> m_tLastOnPollTime;
    BYTE m_DataBuffer[kDataFileSize];
    sVebusTake m_takeQueue[kQueueSlots];
    // The source the master last reported per system destination and level,
    // SRCDEST_NONE when unknown or since asked to change.
    TSrcDest m_masterHolds[SC_MAX_DESTS][SC_MAX_LEVELS];
    int m_qHead;
    int m_qTail;
    std::atomic<bool> m_bStopping;   // the protocol is being shut down
    std::atomic<bool> m_everPolled{false};
    std::atomic<unsigned> m_polls{0};       // ON POLLs to this address
    std::atomic<unsigned> m_naks{0};        // NAKs answered
    std::atomic<unsigned> m_timeouts{0};    // online time-outs
    std::atomic<unsigned> m_broadcasts{0};  // crosspoint broadcasts from the master
    unsigned m_highWater;
    unsigned m_misses;
    unsigned m_queued;
    unsigned m_delivered;
    SPoolFigures RequestFigures();
    CCensusLineOf<CVebusSlaveProtocol> m_requestsLine{CENSUS_KIND_POOLS, this, &CVebusSlaveProtocol::RequestFigures};
};
