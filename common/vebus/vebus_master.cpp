/*
 * Polls the devices on a Vebus and keeps track of which are online. Offline devices get off-polls
 * and online ones get on-polls; a reply reaches ProcessResponse through ReceiveOne or HandleReply,
 * is matched to its device by address and may change the device's state. CheckDeviceTimeouts takes
 * silent devices offline. Reports of these changes are queued under m_lock, and the methods that
 * cause them end with FlushStatus once the lock is released. InitResources must run first, since
 * it creates the lock.
 */
#include "common/vebus/vebus_master.h"

#include <stdio.h>

#include "common/base/sc_assert.h"
#include "common/vebus/vebus_poll.h"
#include "config/sc_config.h"

#define BUS_TRACE(...) SC_TRACE(m_traceItem, __VA_ARGS__)
#define BUS_POLL_TRACE(...) \
    do { \
        if (PollTraceOn()) \
            TracePrint(m_traceItem, __VA_ARGS__); \
    } while (0)

CVebusMaster::CVebusMaster(int traceItem, int pollTraceItem, const char* tracePrefix)
    : m_staticLock{},
      m_lock(nullptr),
      m_bInitd(false),
      m_traceItem(traceItem),
      m_pollTraceItem(pollTraceItem),
      m_tracePrefix(tracePrefix),
      m_status{},
      m_nStatus(0)
{
    ProtocolCanOwnDevices = true;
}

void CVebusMaster::InitResources()
{
    FATAL_ASSERT(!m_bInitd);
    m_lock = CPlatformServices::MutexAllocate(&m_staticLock);
    CAdvancedProtocol::InitResources();
    m_bInitd = true;
}

bool CVebusMaster::StartOnPort(IPortIO* port, const char* portName, SPortSettings* s, const SProtocolSetup& setup)
{
    if (port->getStream() == nullptr || s == nullptr)
        return false;
    BindToPort(port->getStream(), s, setup);
    SetValidRange(s->ValidDestStart, s->ValidDestEnd, s->ValidLevels);
    TraceStarted(portName);
    return true;
}

// Unlike ClearDevices, this neither takes the lock nor calls ReleaseDevice, and it throws away
// status reports still waiting in the queue.
void CVebusMaster::ResetBus()
{
    m_table.Reset();
    m_nStatus = 0;
    OnlineCountChanged(0);
}

// ------------------------------------------------------------ devices

bool CVebusMaster::AddBusDevice(void* handle, int vebusId, int onPollMs)
{
    if (vebusId < 0 || vebusId >= CVebusDeviceTable::kDevices)
        return false;
    CScopedLock g(m_lock);
    CVebusDevice* d = m_table.Device(vebusId);
    if (d->Valid) {
        BUS_TRACE("%sDevice id %x already in use", m_tracePrefix, vebusId);
        return false;
    }
    d->Clear();
    d->VebusId = vebusId;
    d->Valid = true;
    d->MaxOffPollResponseMs = 5;
    d->MaxOnPollResponseMs = onPollMs;
    d->Handle = handle;
    // SetPanelState calls ReleaseDevice on the way to the offline list, so an override of that
    // hook must cope with a freshly cleared device that holds nothing.
    return SetPanelState(VPANEL_OFFLINE, d, 0);
}

bool CVebusMaster::SetReplyWindows(int vebusId, int offPollResponseTime, int onPollResponseTime)
{
    CScopedLock g(m_lock);
    CVebusDevice* d = m_table.ValidDevice(vebusId);
    if (d == nullptr)
        return false;
    d->MaxOffPollResponseMs = offPollResponseTime;
    d->MaxOnPollResponseMs = onPollResponseTime;
    return true;
}

// m_lock held.
bool CVebusMaster::SetPanelState(eVPanelState state, CVebusDevice* device, int remainTime)
{
    if (device == nullptr || (state != VPANEL_OFFLINE && state != VPANEL_ONLINE))
        return false;
    // Runs also when the device is already offline, as after a failed BringOnline, so whatever
    // that call had taken can be given back.
    if (state == VPANEL_OFFLINE)
        ReleaseDevice(device);
    const bool ok = m_table.SetPanelState(state, device, remainTime);
    OnlineCountChanged(m_table.OnlineCount());
    return ok;
}

void CVebusMaster::ClearDevices()
{
    CScopedLock g(m_lock);
    // Devices give back what they hold while their table entries still exist. No offline reports
    // are queued for them.
    for (int i = 0; i < CVebusDeviceTable::kDevices; ++i) {
        CVebusDevice* d = m_table.ValidDevice(i);
        if (d != nullptr)
            ReleaseDevice(d);
    }
    m_table.ClearDevices();
    OnlineCountChanged(0);
}

bool CVebusMaster::DescribeDevice(int deviceId, char* out, int max)
{
    if (out == nullptr || max < 1)
        return false;
    CScopedLock g(m_lock);
    CVebusDevice* d = m_table.ValidDevice(deviceId);
    if (d == nullptr)
        return false;
    char kind[40] = "";
    DeviceKind(d, kind, sizeof kind);
    char heard[48];
    if (d->EverHeard) {
        // Whole seconds and tenths, cut and not rounded: 12345 ms gives 12 and 345 / 100 = 3,
        // shown as 12.3 s.
        const unsigned ms =
            static_cast<unsigned>(CPlatformServices::GetDifferenceMs(CPlatformServices::GetTimeNow(), d->LastRxComms));
        snprintf(heard, sizeof heard, "last message %u.%u s ago", ms / 1000, ms % 1000 / 100);
    } else {
        snprintf(heard, sizeof heard, "no message yet");
    }
    const bool online = d->State == VPANEL_ONLINE;
    // An empty kind drops its comma, and an online device shows no reason, as in "model 24,
    // online, last message 0.2 s ago".
    snprintf(out, static_cast<size_t>(max), "%s%s%s%s, %s", kind, kind[0] != '\0' ? ", " : "",
             online ? "online" : "offline: ", online ? "" : OfflineWhyText(d->OfflineWhy), heard);
    return true;
}

bool CVebusMaster::IsDeviceOnline(int vebusId)
{
    CScopedLock g(m_lock);
    CVebusDevice* d = m_table.ValidDevice(vebusId);
    return d != nullptr && d->State == VPANEL_ONLINE;
}

int CVebusMaster::OnlineCount()
{
    CScopedLock g(m_lock);
    return m_table.OnlineCount();
}

void CVebusMaster::QueueStatus(int id, bool online)
{
    if (m_nStatus < static_cast<int>(sizeof m_status / sizeof m_status[0]))
        m_status[m_nStatus++] = SStatus{id, online};
}

void CVebusMaster::FlushStatus()
{
    SStatus pending[sizeof m_status / sizeof m_status[0]];
    int n;
    {
        // Copying and emptying the queue in one hold of the lock keeps a report from being made
        // twice; one queued meanwhile waits for the next flush.
        CScopedLock g(m_lock);
        n = m_nStatus;
        for (int i = 0; i < n; ++i)
            pending[i] = m_status[i];
        m_nStatus = 0;
    }
    for (int i = 0; i < n; ++i)
        SetDeviceStatus(pending[i].id, pending[i].online);
}

void CVebusMaster::TakeOffline(CVebusDevice* d, eOfflineWhy why)
{
    d->OfflineWhy = why;
    // With this cleared, ProcessResponse refuses a late ACK to the last on-poll, which could
    // otherwise bring the device straight back online. The report below is just queued: the caller
    // has to call FlushStatus after releasing the lock.
    d->ReplyExpected = false;
    d->ErrorCounter = 0;
    d->OnlinePollCount = 0;
    SetPanelState(VPANEL_OFFLINE, d, 0);
    QueueStatus(d->VebusId, false);
}

// ------------------------------------------------------------ polls

void CVebusMaster::PumpVebus()
{
    if (!CPlatformServices::IsCardMaster())
        return;
    // A throwaway record takes the reply mark and the send time, so no device in the table is left
    // waiting for this poll's answer.
    CVebusDevice self;
    self.VebusId = CPlatformServices::GetVebusAddress();
    CScopedLock g(m_lock);
    SendDevicePoll(Link(), &self, VB_OFF_POLL, true, 5);
}

void CVebusMaster::SendOffPoll()
{
    if (!CPlatformServices::IsCardMaster())
        return;
    CScopedLock g(m_lock);
    if (CVebusDevice* d = SendNextOffPoll(m_table, Link())) {
        ++m_pollsSent;
        BUS_POLL_TRACE("%sOFF POLL Device %x\n", m_tracePrefix, d->VebusId);
    }
}

void CVebusMaster::SendOnPoll()
{
    if (!CPlatformServices::IsCardMaster())
        return;
    CScopedLock g(m_lock);
    if (CVebusDevice* d = SendNextOnPoll(m_table, Link())) {
        ++m_pollsSent;
        BUS_POLL_TRACE("%sON POLL Device %x\n", m_tracePrefix, d->VebusId);
    }
}

void CVebusMaster::CheckDeviceTimeouts()
{
    {
        CScopedLock g(m_lock);
        const bool inControl = CPlatformServices::IsCardMaster();
        const PlatformTime now = CPlatformServices::GetTimeNow();
        // TakeOffline changes the online list, so the loop runs over a copy.
        CVebusDevice* online[CVebusDeviceTable::kDevices];
        const int n = m_table.OnlineDevices(online);
        for (int i = 0; i < n; ++i) {
            CVebusDevice* d = online[i];
            if (!inControl) {
                BUS_TRACE("%sOnline device %x now offline as card not in-control\n", m_tracePrefix, d->VebusId);
                TakeOffline(d, OFFLINE_NOT_IN_CONTROL);
            } else if (ReconfigureRequested(d)) {
                BUS_TRACE("%sOnline device %x reconfiguration requested\n", m_tracePrefix, d->VebusId);
                TakeOffline(d, OFFLINE_RECONFIGURING);
            } else if (d->ReplyExpected) {
                // OnlinePollCount holds the polls sent since the last accepted reply. A device
                // heard within the last 3 s is given up once 11 are unanswered, one silent for
                // longer once 2 are, so a device that still talks gets more patience.
                const bool heard = CPlatformServices::GetDifferenceMs(now, d->LastRxComms) < 3000;
                if ((heard && d->OnlinePollCount > 10) || (!heard && d->OnlinePollCount > 1)) {
                    BUS_TRACE("%sOnline device %x stopped responding\n", m_tracePrefix, d->VebusId);
                    ++m_timeouts;
                    TakeOffline(d, OFFLINE_STOPPED_ANSWERING);
                }
            }
        }
    }
    FlushStatus();
}

// ------------------------------------------------------------ replies

bool CVebusMaster::ReceiveOne(int timeoutMs, const std::atomic<bool>* stop)
{
    bool came = false;
    {
        CScopedLock g(m_lock);
        int length = 0;
        const BYTE* body =
            stop != nullptr ? Link().ReceiveUnless(timeoutMs, length, *stop) : Link().Receive(timeoutMs, length);
        // The body is valid until the next receive, so it is handled under the same hold of the
        // lock. The result tells that a frame came, even one ignored because the card is not
        // master; HandleReply instead tells whether the reply was taken.
        came = body != nullptr;
        if (came && CPlatformServices::IsCardMaster())
            ProcessResponse(body, length);
    }
    FlushStatus();
    return came;
}

bool CVebusMaster::HandleReply(const BYTE* pMsg, int messageLength)
{
    bool r;
    {
        CScopedLock g(m_lock);
        r = ProcessResponse(pMsg, messageLength);
    }
    FlushStatus();
    return r;
}

bool CVebusMaster::ProcessResponse(const BYTE* pMsg, int messageLength)
{
    if (pMsg == nullptr || messageLength < 2)
        return false;
    const BYTE command = pMsg[0];
    const int address = pMsg[1];
    CVebusDevice* d = m_table.ValidDevice(address);  // null for 0xEF and above 63
    if (d == nullptr)
        return false;
    // Noted before the reply check, so an unrequested frame also counts as a sign of life in
    // CheckDeviceTimeouts.
    d->Heard(CPlatformServices::GetTimeNow());
    if (!d->ReplyExpected)
        return false;
    // One poll takes one reply: a further frame from the device is refused until it is polled
    // again.
    d->ReplyExpected = false;
    if (d->State != VPANEL_ONLINE) {
        if (command != VB_ACK)
            return false;
        BUS_POLL_TRACE("%s- ACK to OFF POLL\n", m_tracePrefix);
        d->ErrorCounter = 0;
        if (!BringOnline(d)) {
            // The ACK counts as handled although the device stays offline; no report is queued, as
            // its state did not change.
            SetPanelState(VPANEL_OFFLINE, d, 4);
            return true;
        }
        d->OnlinePollCount = 0;
        SetPanelState(VPANEL_ONLINE, d, 0);
        QueueStatus(address, true);
        return true;
    }
    d->OnlinePollCount = 0;
    switch (command) {
    case VB_ACK:
        d->ErrorCounter = 0;
        BUS_POLL_TRACE("%s- ACK to ON POLL\n", m_tracePrefix);
        return true;
    case VB_NAK:
        BUS_TRACE("%s- NAK to ON POLL\n", m_tracePrefix);
        ++m_naksHeard;
        // The old value is compared, so the first six NAKs compare 0 to 5 and the seventh takes
        // the device offline. An ACK sets the counter back to 0.
        if (d->ErrorCounter++ > 5)
            TakeOffline(d, OFFLINE_NAKS);
        return true;
    default:
        return HandleOnPollReply(d, pMsg, messageLength);
    }
}

// ------------------------------------------------------------ what a polling master never sends

bool CVebusMaster::SendXptTake(TSrcDest, TSrcDest, TLevel)
{
    // True without sending a frame, whereas the salvo and interrogate requests below return false.
    return true;
}

bool CVebusMaster::SendLockTake(TSrcDest, TDestLock)
{
    return true;
}

bool CVebusMaster::SendSalvoRequest(int)
{
    return false;
}

bool CVebusMaster::SendXptInterrogate(TSrcDest, TLevel)
{
    return false;
}

bool CVebusMaster::SendLockInterrogate(TSrcDest)
{
    return false;
}
