// Bus-master core of the Vebus protocols that poll devices (KRT routers,
// hosted panels): the lock, the device table, the off- and on-polls, the
// replies every polled device gives (ACK, NAK, silence), taking a device
// offline and clearing the table, and the status reports those make. A
// protocol built on it keeps its own schedule (ProcessProtocol) and the
// replies only its devices give.
//
// Owned by: the protocol object it is the base of.
// Threads:  the protocol thread polls and receives; the main thread adds
//           and clears devices; any thread asks the state.
// Locking:  m_lock guards the devices, lists, cursors, the receiver and the
//           status queue, and is held while a frame is awaited. Device
//           status reports are queued under it and made after it is
//           released, since the device manager calls into other protocols.
//           The hooks below run with m_lock held.
#pragma once

#include <atomic>

#include "common/base/trace.h"
#include "common/routing/advanced_protocol.h"
#include "common/vebus/vebus_device.h"
#include "common/vebus/vebus_link.h"

class CVebusMaster : public CAdvancedProtocol {
public:
    using CAdvancedProtocol::InitResources;
    void InitResources() override;

    // The device goes to the end of the list of state (a cursor on it steps
    // back); an offline device gives up what it held first.
    bool SetPanelState(eVPanelState state, CVebusDevice* device, int remainTime);
    void ClearDevices();

    bool SendXptTake(TSrcDest src, TSrcDest dest, TLevel levels) override;
    bool SendLockTake(TSrcDest dest, TDestLock lockState) override;
    bool SendSalvoRequest(int salvo) override;
    virtual bool SendXptInterrogate(TSrcDest nDest, TLevel nLevels);
    virtual bool SendLockInterrogate(TSrcDest nDest);

    // Binds to the port's stream (BindToPort), sets the valid range and
    // prints the start-up line.
    bool StartOnPort(IPortIO* port, const char* portName, SPortSettings* s, const SProtocolSetup& setup) override;

    // ---- one step each, for the protocol thread and tests (m_lock taken inside)
    // One received body as the reply to the outstanding poll.
    bool HandleReply(const BYTE* pMsg, int messageLength);
    void SendOffPoll();
    void SendOnPoll();
    void CheckDeviceTimeouts();

    // ---- state, for the menus, the census and tests
    bool IsDeviceOnline(int vebusId);
    bool DescribeDevice(int deviceId, char* out, int max) override;
    int OnlineCount();

protected:
    // Traces go to item with prefix before each text; the polls and their
    // plain answers only while pollTraceItem is on too (the same item:
    // always with it).
    CVebusMaster(int traceItem, int pollTraceItem, const char* tracePrefix);
    bool PollTraceOn() const { return TraceEnabled(m_traceItem) && TraceEnabled(m_pollTraceItem); }

    virtual IVebusLink& Link() = 0;
    // The protocol's own initialisation for the port; it may change the
    // settings' valid range before it is set.
    virtual void BindToPort(IStreamPortIO* port, SPortSettings* s, const SProtocolSetup& setup) = 0;
    // The answer to an off-poll came: prepare the device; false leaves it
    // offline for four off-poll turns.
    virtual bool BringOnline(CVebusDevice*) { return true; }
    // An online device's answer other than ACK and NAK; false: not taken.
    virtual bool HandleOnPollReply(CVebusDevice*, const BYTE*, int) { return false; }
    // What a device going offline or being cleared holds goes back.
    virtual void ReleaseDevice(CVebusDevice*) {}
    virtual void OnlineCountChanged(int) {}
    // An online device whose configuration changed goes offline to take it.
    virtual bool ReconfigureRequested(CVebusDevice*) { return false; }
    // What the device is, for the menus ("model 24"); nothing here.
    virtual void DeviceKind(CVebusDevice*, char* out, int) { out[0] = '\0'; }

    // m_lock held: every device gone, no status queued.
    void ResetBus();
    // A free address becomes an offline device with the default off-poll
    // window and onPollMs for on-polls.
    bool AddBusDevice(void* handle, int vebusId, int onPollMs);
    bool SetReplyWindows(int vebusId, int offPollResponseTime, int onPollResponseTime);
    // One off-poll to the card's own address, through a record of its own.
    void PumpVebus();
    // Receives one frame for at most timeoutMs and handles it as a reply;
    // with stop, ends early once it is set and the link woken.
    bool ReceiveOne(int timeoutMs, const std::atomic<bool>* stop);
    bool ProcessResponse(const BYTE* pMsg, int messageLength);  // m_lock held
    void TakeOffline(CVebusDevice* d, eOfflineWhy why);         // m_lock held
    void QueueStatus(int id, bool online);                       // m_lock held
    void FlushStatus();

    // Since start-up: polls sent, NAKs answered, devices that stopped answering.
    std::atomic<unsigned> m_pollsSent{0};
    std::atomic<unsigned> m_naksHeard{0};
    std::atomic<unsigned> m_timeouts{0};
    CVebusDeviceTable m_table;
    PlatformMutexType m_staticLock;
    PlatformMutexHandle m_lock;
    bool m_bInitd;
    const int m_traceItem;
    const int m_pollTraceItem;
    const char* const m_tracePrefix;

private:
    struct SStatus {
        int id;
        bool online;
    };
    SStatus m_status[2 * CVebusDeviceTable::kDevices];
    int m_nStatus;
};
