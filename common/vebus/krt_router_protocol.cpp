#include "common/vebus/krt_router_protocol.h"

#include "common/base/sc_assert.h"
#include "common/base/trace.h"
#include "common/routing/protocol_manager.h"
#include "common/vebus/vebus_poll.h"
#include "config/sc_config.h"

#define KRT_TRACE(...) SC_TRACE(TRACE_KRT_ROUTER, __VA_ARGS__)

namespace {

inline int NextEntry(int i)
{
    return (i + 1) % CKRTRouterProtocol::kQueueEntries;
}

}  // namespace

CKRTRouterProtocol::CKRTRouterProtocol()
    : m_link(&m_uart),
      m_lastOffPollTime(0),
      m_staticLock{},
      m_lock(nullptr),
      m_bInitd(false),
      m_UpdateQueue{},
      m_nUpdateQueueHead(0),
      m_nUpdateQueueTail(0),
      m_highWater(0),
      m_drops(0),
      m_broadcasts(0),
      m_tick(0),
      m_status{},
      m_nStatus(0)
{
    ProtocolType = PROTOCOL_VEBUS_KRT_ROUTER;
    ProtocolName = "KRT-PROTOCOL";
    ProtocolCanOwnDevices = true;
    TraceSetName(TRACE_KRT_ROUTER, "Vebus KRT Router Protocol");
    TraceDisable(TRACE_KRT_ROUTER);
}

void CKRTRouterProtocol::InitResources()
{
    FATAL_ASSERT(!m_bInitd);
    m_lock = CPlatformServices::MutexAllocate(&m_staticLock);
    CAdvancedProtocol::InitResources();
    m_bInitd = true;
}

void CKRTRouterProtocol::Init(IStreamPortIO* port, CProtocolManager* pPm)
{
    if (!m_bInitd)
        return;
    {
        CVebusLockGuard g(m_lock);
        m_uart.Init(port, false);
        m_table.Reset();
        m_nUpdateQueueHead = m_nUpdateQueueTail = 0;
        m_nStatus = 0;
        m_tick = 0;
    }
    CAdvancedProtocol::Init(pPm);
}

bool CKRTRouterProtocol::StartOnPort(IPortIO* port, const char* portName, SPortSettings* s,
                                     const SProtocolSetup& setup)
{
    if (port->getStream() == nullptr || s == nullptr)
        return false;
    Init(port->getStream(), setup.ProtocolManager);
    if (s->ValidDestEnd > kMaxWireNumber)
        s->ValidDestEnd = kMaxWireNumber;
    s->ValidLevels = static_cast<TLevel>(s->ValidLevels & 0xFF);
    SetValidRange(s->ValidDestStart, s->ValidDestEnd, s->ValidLevels);
    TraceStarted(portName);
    return true;
}

bool CKRTRouterProtocol::AttachConfiguredDevice(SDeviceSettings* d, void*, const SProtocolSetup&)
{
    if (d->DeviceType != DEVTYPE_KRT || !AddDevice(d->DeviceVebus))
        return false;
    SC_TRACE(TRACE_CONFIGURATION, "Device - KRT Device %x attached to Vebus (KRT Router) protocol\n", d->DeviceVebus);
    return true;
}

// ------------------------------------------------------------ devices

bool CKRTRouterProtocol::AddDevice(int vebusId)
{
    if (vebusId < 0 || vebusId >= CVebusDeviceTable::kDevices)
        return false;
    CVebusLockGuard g(m_lock);
    CVebusDevice* d = m_table.Device(vebusId);
    if (d->Valid) {
        KRT_TRACE("KRT Router Prot: Device id %x already in use", vebusId);
        return false;
    }
    d->Clear();
    d->VebusId = vebusId;
    d->Valid = true;
    d->MaxOffPollResponseMs = 5;
    d->MaxOnPollResponseMs = 40;
    return m_table.SetPanelState(VPANEL_OFFLINE, d, 0);
}

bool CKRTRouterProtocol::AddDevice(int vebusId, int offPollResponseTime, int onPollResponseTime)
{
    if (!AddDevice(vebusId))
        return false;
    CVebusLockGuard g(m_lock);
    CVebusDevice* d = m_table.Device(vebusId);
    d->MaxOffPollResponseMs = offPollResponseTime;
    d->MaxOnPollResponseMs = onPollResponseTime;
    return true;
}

void CKRTRouterProtocol::ClearDevices()
{
    CVebusLockGuard g(m_lock);
    m_table.ClearDevices();
}

bool CKRTRouterProtocol::SetPanelState(eVPanelState state, CVebusDevice* device, int remainTime)
{
    return m_table.SetPanelState(state, device, remainTime);
}

bool CKRTRouterProtocol::IsDeviceOnline(int vebusId)
{
    CVebusLockGuard g(m_lock);
    CVebusDevice* d = m_table.ValidDevice(vebusId);
    return d != nullptr && d->State == VPANEL_ONLINE;
}

int CKRTRouterProtocol::OnlineCount()
{
    CVebusLockGuard g(m_lock);
    return m_table.OnlineCount();
}

void CKRTRouterProtocol::QueueStatus(int id, bool online)
{
    if (m_nStatus < static_cast<int>(sizeof m_status / sizeof m_status[0]))
        m_status[m_nStatus++] = SStatus{id, online};
}

void CKRTRouterProtocol::FlushStatus()
{
    SStatus pending[sizeof m_status / sizeof m_status[0]];
    int n;
    {
        CVebusLockGuard g(m_lock);
        n = m_nStatus;
        for (int i = 0; i < n; ++i)
            pending[i] = m_status[i];
        m_nStatus = 0;
    }
    for (int i = 0; i < n; ++i)
        SetDeviceStatus(pending[i].id, pending[i].online);
}

void CKRTRouterProtocol::TakeOffline(CVebusDevice* d)
{
    d->ReplyExpected = false;
    d->ErrorCounter = 0;
    d->OnlinePollCount = 0;
    SetPanelState(VPANEL_OFFLINE, d, 0);
    QueueStatus(d->VebusId, false);
}

// ------------------------------------------------------------ protocol thread

void CKRTRouterProtocol::ProcessProtocol()
{
    m_link->ResetReceive();
    PumpVebus();
    // The first tick falls due at once, wherever the millisecond clock stands.
    m_lastOffPollTime = CPlatformServices::GetTimeNow() - static_cast<PlatformTime>(kTickMs + 1);
    m_tick = 0;
    while (ProtocolThreadAlive()) {
        ProcessDataTimeout(kReceiveMs);
        const PlatformTime now = CPlatformServices::GetTimeNow();
        if (CPlatformServices::GetDifferenceMs(now, m_lastOffPollTime) <= kTickMs)
            continue;
        m_lastOffPollTime = now;
        bool polled = false;
        if (m_tick > kOffPollTicks) {
            SendOffPoll();
            m_tick = 0;
            polled = true;
        } else {
            ++m_tick;
        }
        if ((m_tick & 1) != 0) {
            SendOnPoll();
            CheckDeviceTimeouts();
            polled = true;
        }
        if (!polled)
            RouteUpdate();
        FlushStatus();
    }
    ClearDevices();
}

// One off-poll to the card's own address, through a record of its own.
void CKRTRouterProtocol::PumpVebus()
{
    if (!CPlatformServices::IsCardMaster())
        return;
    CVebusDevice self;
    self.VebusId = CPlatformServices::GetVebusAddress();
    CVebusLockGuard g(m_lock);
    SendDevicePoll(*m_link, &self, VB_OFF_POLL, true, 5);
}

bool CKRTRouterProtocol::ProcessDataTimeout(int timeoutMs)
{
    bool came = false;
    {
        CVebusLockGuard g(m_lock);
        int length = 0;
        const BYTE* body = m_link->Receive(timeoutMs, length);
        came = body != nullptr;
        if (came && CPlatformServices::IsCardMaster())
            ProcessResponse(body, length);
    }
    FlushStatus();
    return came;
}

bool CKRTRouterProtocol::HandleReply(const BYTE* pMsg, int messageLength)
{
    bool r;
    {
        CVebusLockGuard g(m_lock);
        r = ProcessResponse(pMsg, messageLength);
    }
    FlushStatus();
    return r;
}

void CKRTRouterProtocol::SendOffPoll()
{
    if (!CPlatformServices::IsCardMaster())
        return;
    CVebusLockGuard g(m_lock);
    if (CVebusDevice* d = SendNextOffPoll(m_table, *m_link))
        KRT_TRACE("KRT Router Prot: OFF POLL Device %x\n", d->VebusId);
}

void CKRTRouterProtocol::SendOnPoll()
{
    if (!CPlatformServices::IsCardMaster())
        return;
    CVebusLockGuard g(m_lock);
    if (CVebusDevice* d = SendNextOnPoll(m_table, *m_link))
        KRT_TRACE("KRT Router Prot: ON POLL Device %x\n", d->VebusId);
}

void CKRTRouterProtocol::CheckDeviceTimeouts()
{
    CheckTimeoutsLocked();
    FlushStatus();
}

void CKRTRouterProtocol::CheckTimeoutsLocked()
{
    CVebusLockGuard g(m_lock);
    const bool inControl = CPlatformServices::IsCardMaster();
    const PlatformTime now = CPlatformServices::GetTimeNow();
    CVebusDevice* online[CVebusDeviceTable::kDevices];
    const int n = m_table.OnlineDevices(online);
    for (int i = 0; i < n; ++i) {
        CVebusDevice* d = online[i];
        if (!inControl) {
            KRT_TRACE("KRT Router Prot: Online device %x now offline as card not in-control\n", d->VebusId);
            TakeOffline(d);
            continue;
        }
        if (!d->ReplyExpected)
            continue;
        const bool quiet = CPlatformServices::GetDifferenceMs(now, d->LastRxComms) > 2999 && d->OnlinePollCount > 1;
        if (quiet || d->OnlinePollCount > 10) {
            KRT_TRACE("KRT Router Prot: Online device %x stopped responding\n", d->VebusId);
            TakeOffline(d);
        }
    }
}

// m_lock held.
bool CKRTRouterProtocol::ProcessResponse(const BYTE* pMsg, int messageLength)
{
    if (pMsg == nullptr || messageLength < 2)
        return false;
    const BYTE command = pMsg[0];
    const int address = pMsg[1];
    CVebusDevice* d = m_table.ValidDevice(address);  // null for 0xEF and above 63
    if (d == nullptr)
        return false;
    d->LastRxComms = CPlatformServices::GetTimeNow();
    if (!d->ReplyExpected)
        return false;
    d->ReplyExpected = false;
    if (d->State != VPANEL_ONLINE) {
        if (command != VB_ACK)
            return false;
        KRT_TRACE("KRT Router Prot: - ACK to OFF POLL\n");
        d->ErrorCounter = 0;
        d->OnlinePollCount = 0;
        SetPanelState(VPANEL_ONLINE, d, 0);
        QueueStatus(address, true);
        return true;
    }
    d->OnlinePollCount = 0;
    switch (command) {
    case VB_ACK:
        d->ErrorCounter = 0;
        KRT_TRACE("KRT Router Prot: - ACK to ON POLL\n");
        return true;
    case VB_NAK:
        KRT_TRACE("KRT Router Prot: - NAK to ON POLL\n");
        if (d->ErrorCounter++ > 5)
            TakeOffline(d);
        return true;
    case VB_DATA: {
        KRT_TRACE("KRT Router Prot: - DATA to ON POLL\n");
        d->ErrorCounter = 0;
        // A request is four data bytes after type and address.
        if (messageLength < 6)
            return true;
        const BYTE f = pMsg[2], l = pMsg[3], dd = pMsg[4], s = pMsg[5];
        CPlatformServices::MutexUnlock(m_lock);
        ProcessRequest(f, l, dd, s);
        CPlatformServices::MutexLock(m_lock);
        return true;
    }
    default:
        return false;
    }
}

void CKRTRouterProtocol::ProcessRequest(BYTE type, BYTE a, BYTE b, BYTE c)
{
    const unsigned dest = VebusWireNumber(b, type, 4);
    const unsigned src = VebusWireNumber(c, type, 6);
    switch (type & 0x0F) {
    case 0:
        KRT_TRACE("KRT Router Prot: XPT: Src %d Dest %d Level %d\n", src + 1, dest + 1, a);
        ReceiveXptTake(static_cast<TSrcDest>(src), static_cast<TSrcDest>(dest), a);
        break;
    case 5:
        KRT_TRACE("KRT Router Prot: INTEROGATE: Dest %d Level %d\n", dest + 1, a);
        ReceiveXptInterrogate(static_cast<TSrcDest>(dest), a);
        break;
    default:
        break;
    }
}

// ------------------------------------------------------------ broadcasts

void CKRTRouterProtocol::SendRouteUpdate(int srce, int dest, int level)
{
    const int levels = level & 0xFF;
    if (srce < 0 || srce >= kMaxWireNumber || dest < 0 || dest >= kMaxWireNumber || levels == 0 ||
        !CPlatformServices::IsCardMaster())
        return;
    CVebusLockGuard g(m_lock);
    if (m_table.OnlineCount() == 0)
        return;
    // Superseded levels leave the queued entries of this destination.
    int w = m_nUpdateQueueTail;
    for (int r = m_nUpdateQueueTail; r != m_nUpdateQueueHead; r = NextEntry(r)) {
        UpdateQueue e = m_UpdateQueue[r];
        if (e.dest == dest)
            e.level &= ~levels;
        if (e.level == 0)
            continue;
        m_UpdateQueue[w] = e;
        w = NextEntry(w);
    }
    m_nUpdateQueueHead = w;
    if (NextEntry(m_nUpdateQueueHead) == m_nUpdateQueueTail) {
        ++m_drops;
        KRT_TRACE("KRT Router Prot: broadcast queue full, change S%d D%d L%x dropped\n", srce + 1, dest + 1, levels);
        return;
    }
    m_UpdateQueue[m_nUpdateQueueHead] = UpdateQueue{srce, dest, levels};
    m_nUpdateQueueHead = NextEntry(m_nUpdateQueueHead);
    const unsigned inUse = static_cast<unsigned>(QueueCount());
    if (inUse > m_highWater)
        m_highWater = inUse;
}

bool CKRTRouterProtocol::RouteUpdate()
{
    CVebusLockGuard g(m_lock);
    if (m_nUpdateQueueHead == m_nUpdateQueueTail)
        return false;
    const UpdateQueue e = m_UpdateQueue[m_nUpdateQueueTail];
    m_nUpdateQueueTail = NextEntry(m_nUpdateQueueTail);
    ++m_broadcasts;
    return m_link->SendXpt(VB_XPT_UPDATE, VB_BROADCAST_ADDR, 0, e.level, e.dest, e.srce, kBroadcastWindowMs);
}

SKrtRingFigures CKRTRouterProtocol::RingFigures()
{
    CVebusLockGuard g(m_lock);
    return SKrtRingFigures{static_cast<unsigned>(QueueCount()), m_highWater, m_drops, m_broadcasts};
}

int CKRTRouterProtocol::PoolFigures(SPoolFigures* out, int max)
{
    const SKrtRingFigures r = RingFigures();
    const SPoolFigures f = {"krt broadcasts", kQueueEntries - 1, r.InUse, r.HighWater, r.Drops};
    return CopyPoolFigures(out, max, &f, 1);
}

int CKRTRouterProtocol::QueuedBroadcasts(UpdateQueue* out, int max)
{
    CVebusLockGuard g(m_lock);
    int n = 0;
    for (int r = m_nUpdateQueueTail; r != m_nUpdateQueueHead && n < max; r = NextEntry(r))
        out[n++] = m_UpdateQueue[r];
    return n;
}

bool CKRTRouterProtocol::SendXptUpdate(TSrcDest src, TSrcDest dest, TLevel levels)
{
    SendRouteUpdate(src, dest, levels);
    return true;
}

bool CKRTRouterProtocol::SendXptAcknowledge(TSrcDest src, TSrcDest dest, TLevel levels)
{
    SendRouteUpdate(src, dest, levels);
    return false;
}

bool CKRTRouterProtocol::SendXptTake(TSrcDest, TSrcDest, TLevel)
{
    return true;
}

bool CKRTRouterProtocol::SendLockTake(TSrcDest, TDestLock)
{
    return true;
}

bool CKRTRouterProtocol::SendLockUpdate(TSrcDest, TDestLock)
{
    return true;
}

bool CKRTRouterProtocol::SendXptInterrogate(TSrcDest, TLevel)
{
    return false;
}

bool CKRTRouterProtocol::SendLockInterrogate(TSrcDest)
{
    return false;
}

bool CKRTRouterProtocol::SendSalvoRequest(int)
{
    return false;
}
