// The controller as master of a router that is itself controlled with the
// Zelnor ASCII protocol: the frame's own crosspoint hardware (TCP client to
// 127.0.0.1:2003) and every port configured for it. The controller sends the
// router takes and learns its crosspoints from the router's updates and
// interrogate replies, translating between the system's logical routes and
// the router's inputs and outputs through the port's router map: one system
// take may become several router takes, one router report several system
// updates. It also knows the router's monitor outputs, to which an output
// (not an input) is routed. Takes, names and salvos from the router are
// refused.
//
// Owned by: the protocol manager's pool (three); lives for the whole process.
// Threads:  ProcessProtocol and everything it calls run on "P:ZELNOR_ROUTER";
//           the send operations on "U:ZELNOR_ROUTER". Both write to the port,
//           one Send per message, which the port serialises.
// Locking:  m_lock guards InitResources only. The line buffer, m_mTakes,
//           m_mUpdates and the link flags belong to the protocol thread; the
//           monitor outputs are written there and read by the update thread,
//           each an atomic 16-bit value.
#pragma once

#include <atomic>

#include "common/protocols/zelnor/zelnor_link.h"

class CProtocolManager;

class CZelnorRouterProtocol : public CZelnorLink {
public:
    static const int kMaxMTakes = 64;          // routes of one multiple route update
    static const int kMaxUpdates = 32;         // system routes collected before a flush
    static const int kFlushAbove = 15;         // a batch is flushed once it holds more
    static const TSrcDest kMonitorUnknown = 65534;  // monitor output not reported yet

    CZelnorRouterProtocol();

    // Once: the mutex, then the protocol base's resources and threads.
    void InitResources() override;
    using CProtocol::InitResources;

    // Binds the object to a port for one configuration: line buffer and link
    // flags reset, every option back to its default, lock level all, monitor
    // outputs unknown. The port options are set afterwards.
    void Init(IStreamPortIO* port, CProtocolManager* pPm);
    // The frame's own router: controlling on every level, its map, a refresh
    // on every new connection.
    bool StartAsLocalRouter(IPortIO* port, const SProtocolSetup& setup, CRouterMap* pMap) override;
    // A configured port: controlling on every level, periodic refresh and
    // poll, refresh on new connection from the setting.
    bool StartOnPort(IPortIO* port, const char* portName, SPortSettings* settings,
                     const SProtocolSetup& setup) override;
    // Takes router devices: the port's attached device, controlling on every
    // level, the router's map.
    bool AttachConfiguredDevice(SDeviceSettings* device, void* configHandle, const SProtocolSetup& setup) override;

    // System levels on which destination locks are passed to the router.
    void SetLockLevel(TLevel lev) { LockLevel = lev; }
    TLevel GetLockLevel() const { return LockLevel; }

    // CProtocolThread
    void ProcessProtocol() override;

    // CProtocol sends, system numbers in; false when nothing was written.
    bool SendXptTake(TSrcDest src, TSrcDest dest, TLevel level) override;
    bool SendXptUpdate(TSrcDest src, TSrcDest dest, TLevel level) override;
    bool SendXptAcknowledge(TSrcDest src, TSrcDest dest, TLevel levels) override;
    bool SendLockTake(TSrcDest dest, TDestLock lockState) override;
    bool SendLockUpdate(TSrcDest dest, TDestLock lockState) override;
    bool SendSalvoRequest(int salvoIdx) override;
    bool SendBuf(unsigned char* buf, unsigned data_len) override;

    using CZelnorLink::ProcessMessage;
    void ProcessMessage(TZelnorMessage* pMsg) override;
    // ".I" for every router output of a system destination on its levels;
    // false if any write failed (or nothing maps).
    bool SendXptInterrogate(TSrcDest dest, TLevel level) override;
    virtual bool SendLockInterrogate(TSrcDest dest);

    // System take -> router routes (arrays of ADV_REMAP_MAX_ROUTES): a take
    // to a monitor output routes, as the router input, the router output of
    // the logical destination the system source names. Returns the entries.
    int RemapOnOutputWithTally(TSrcDest src, TSrcDest dest, TLevel level, TInput* inputs, TOutput* outputs,
                               TLevel* levels);
    // Router report -> system routes (arrays of ADV_REMAP_MAX_ROUTES): a
    // report on an output-monitor destination names a monitored output,
    // reported as that output's logical destination. With a router map,
    // router routes the map does not know give nothing.
    int RemapOnInputWithTally(TInput input, TOutput output, TLevel level, TSrcDest* sources, TSrcDest* dests,
                              TLevel* levels);
    // Every later route with the same source and destination gives its
    // levels to the first one and is left with none.
    static void ConcatenateUpdates(TZelnorRoute* pUpdates, int update_count);

    // Monitor outputs (0-based router outputs), kMonitorUnknown until the
    // router reports them.
    TSrcDest GetVideoMonitorOutput() const { return m_nVideoMonitorOutput.load(); }
    TSrcDest GetAudioMonitorOutput() const { return m_nAudioMonitorOutput.load(); }
    bool IsMonFetched() const { return m_bMonFetched; }

protected:
    // The routes of a decoded multiple route update (wire numbers, 1-based),
    // reported as system updates in batches.
    void ProcessMultipleRouteUpdate(TZelnorRoute* routes);
    void FlushUpdates(int* pCount);
    bool SendLockOutputs(TSrcDest dest, bool update, TDestLock lockState);
    // ".P" to the router, its monitor outputs not fetched yet.
    void OnLinkStart() override;
    void OnPollDue() override;
    void ProcessTextCommand(TZelnorMessage* pMsg);
    bool IsMonitorOutput(TSrcDest dest, TOutput output);

    bool m_bInitd;
    PlatformMutexType m_lockStorage;
    PlatformMutexHandle m_lock;
    TLevel LockLevel;
    TZelnorRoute m_mTakes[kMaxMTakes];
    TZelnorRoute m_mUpdates[kMaxUpdates];
    std::atomic<TSrcDest> m_nVideoMonitorOutput;
    std::atomic<TSrcDest> m_nAudioMonitorOutput;
    bool m_bMonFetched;
};
