/*
 * Runs the poll cycle of a Vebus that carries KRT routers and turns crosspoint changes into
 * broadcast frames. Requests come in as on-poll replies: HandleOnPollReply cuts them into bytes
 * and ProcessRequest passes them to the base as a take or an interrogate. Changes go out through
 * SendXptUpdate and SendXptAcknowledge, which queue them in the ring by way of SendRouteUpdate;
 * Tick later takes one entry at a time off it with RouteUpdate. The ring joins the two sides and
 * has its own lock, which InitResources must have made before Init or a send uses it.
 */
#include "common/vebus/krt_router_protocol.h"

#include "common/base/trace.h"
#include "common/routing/protocol_manager.h"
#include "config/sc_config.h"

#define KRT_TRACE(...) SC_TRACE(TRACE_KRT_ROUTER, __VA_ARGS__)

namespace {

// Ring indices run from 0 to 1023 and wrap, so 1023 is followed by 0.
inline int NextEntry(int i)
{
    return (i + 1) % CKRTRouterProtocol::kQueueEntries;
}

}  // namespace

CKRTRouterProtocol::CKRTRouterProtocol()
    : CVebusMaster(TRACE_KRT_ROUTER, TRACE_KRT_ROUTER, "KRT Router Prot: "),
      m_link(&m_uart),
      m_lastOffPollTime(0),
      m_onlineRouters(0),
      m_staticRingLock{},
      m_ringLock(nullptr),
      m_UpdateQueue{},
      m_nUpdateQueueHead(0),
      m_nUpdateQueueTail(0),
      m_highWater(0),
      m_drops(0),
      m_broadcasts(0),
      m_tick(0)
{
    ProtocolType = PROTOCOL_VEBUS_KRT_ROUTER;
    ProtocolName = "KRT-PROTOCOL";
    TraceSetName(TRACE_KRT_ROUTER, "Vebus KRT Router Protocol");
    TraceDisable(TRACE_KRT_ROUTER);
}

void CKRTRouterProtocol::InitResources()
{
    CVebusMaster::InitResources();
    // Init, SendRouteUpdate and RouteUpdate take this lock without testing it for null;
    // BroadcastFigures does test it.
    m_ringLock = CPlatformServices::MutexAllocate(&m_staticRingLock);
}

void CKRTRouterProtocol::Init(IStreamPortIO* port, CProtocolManager* pPm)
{
    if (!m_bInitd)
        return;
    {
        CScopedLock g(m_lock);
        m_uart.Init(port, false);
        ResetBus();
        m_tick = 0;
    }
    {
        // The ring is emptied under its own lock after m_lock has been let go, because the two are
        // never nested. Changes queued for the earlier configuration are thereby discarded; the
        // high-water mark and the drop and broadcast counts carry on.
        CScopedLock g(m_ringLock);
        m_nUpdateQueueHead = m_nUpdateQueueTail = 0;
    }
    CAdvancedProtocol::Init(pPm);
}

void CKRTRouterProtocol::BindToPort(IStreamPortIO* port, SPortSettings* s, const SProtocolSetup& setup)
{
    Init(port, setup.ProtocolManager);
    // The caller's settings are changed in place: an end of 2000 becomes 1024, one of 512 stays.
    // The limits match what SendRouteUpdate can queue, destinations 0 to 1023 and eight level
    // bits.
    if (s->ValidDestEnd > kMaxWireNumber)
        s->ValidDestEnd = kMaxWireNumber;
    s->ValidLevels = static_cast<TLevel>(s->ValidLevels & 0xFF);
}

bool CKRTRouterProtocol::AttachConfiguredDevice(SDeviceSettings* d, void*, const SProtocolSetup&)
{
    // The type is tested first, so a device of another kind is refused without taking up a bus
    // address here.
    if (d->DeviceType != DEVTYPE_KRT || !AddDevice(d->DeviceVebus))
        return false;
    SC_TRACE(TRACE_CONFIGURATION, "Device - KRT Device %x attached to Vebus (KRT Router) protocol\n", d->DeviceVebus);
    return true;
}

// ------------------------------------------------------------ devices

bool CKRTRouterProtocol::AddDevice(int vebusId)
{
    return AddBusDevice(nullptr, vebusId, 40);
}

bool CKRTRouterProtocol::AddDevice(int vebusId, int offPollResponseTime, int onPollResponseTime)
{
    return AddDevice(vebusId) && SetReplyWindows(vebusId, offPollResponseTime, onPollResponseTime);
}

// ------------------------------------------------------------ protocol thread

void CKRTRouterProtocol::ProcessProtocol()
{
    m_link->ResetReceive();
    PumpVebus();
    // The first tick falls due at once, wherever the millisecond clock stands.
    m_lastOffPollTime = CPlatformServices::GetTimeNow() - static_cast<PlatformTime>(kTickMs);
    m_tick = 0;
    while (ProtocolThreadAlive()) {
        const PlatformTime now = CPlatformServices::GetTimeNow();
        const int sinceTick = CPlatformServices::GetDifferenceMs(now, m_lastOffPollTime);
        if (sinceTick < kTickMs) {
            // Bounded by the next tick, so that its poll or broadcast is not
            // late by what is left of a receive.
            const int left = kTickMs - sinceTick;
            ProcessDataTimeout(left < kReceiveMs ? left : kReceiveMs);
            continue;
        }
        // Due times step by a tick, so late wake-ups do not stretch the
        // cycle; a tick missed altogether is not made up for.
        m_lastOffPollTime += static_cast<PlatformTime>(kTickMs);
        // With 13 ms since the last due time, the due time moves on by 10 and the next tick comes
        // 7 ms from now. From 20 ms on it is set to now instead, or the loop would run several
        // ticks back to back to catch up.
        if (sinceTick >= 2 * kTickMs)
            m_lastOffPollTime = now;
        Tick();
    }
    ClearDevices();
}

void CKRTRouterProtocol::Tick()
{
    bool polled = false;
    // m_tick counts 1 to 26 and the 27th tick finds it at 26, sends the off-poll and sets it to 0.
    // Zero is even, so no on-poll follows in the same tick. The odd values 1 to 25 give the 13
    // on-polls, the even values 2 to 26 the 13 broadcast turns.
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
    // A broadcast gets only a tick without a poll. At 13 in every 270 ms, a full ring of 1023
    // entries needs about 21 seconds to drain.
    if (!polled)
        RouteUpdate();
    FlushStatus();
}

bool CKRTRouterProtocol::ProcessDataTimeout(int timeoutMs)
{
    return ReceiveOne(timeoutMs, nullptr);
}

// m_lock held.
bool CKRTRouterProtocol::HandleOnPollReply(CVebusDevice* d, const BYTE* pMsg, int messageLength)
{
    // False tells the caller that this was no data reply. Data too short to hold a request still
    // returns true, since the router did answer, and ends its run of NAKs.
    if (pMsg[0] != VB_DATA)
        return false;
    KRT_TRACE("KRT Router Prot: - DATA to ON POLL\n");
    d->ErrorCounter = 0;
    // A request is four data bytes after type and address.
    if (messageLength < 6)
        return true;
    const BYTE f = pMsg[2], l = pMsg[3], dd = pMsg[4], s = pMsg[5];
    // The four bytes are copied out before the lock is dropped. The request must run without
    // m_lock because the base may call back into the send operations; the lock is taken again
    // because the caller expects to hold it still on return.
    CPlatformServices::MutexUnlock(m_lock);
    ProcessRequest(f, l, dd, s);
    CPlatformServices::MutexLock(m_lock);
    return true;
}

void CKRTRouterProtocol::ProcessRequest(BYTE type, BYTE a, BYTE b, BYTE c)
{
    const unsigned dest = VebusWireNumber(b, type, 4);
    const unsigned src = VebusWireNumber(c, type, 6);
    // Only the low four bits choose the request, so 0x15 is an interrogate just as 0x05 is; the
    // whole byte also goes into both wire numbers above. Other codes are ignored. Numbers are
    // zero-based, and the traces add 1.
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
    // With no router online the change is neither queued nor counted as a drop. The count is
    // atomic, so this test does not need m_lock.
    if (m_onlineRouters.load() == 0)
        return;
    CScopedLock g(m_ringLock);
    // Superseded levels leave the queued entries of this destination.
    int w = m_nUpdateQueueTail;
    // Compacts the ring in place: w never passes r, so no entry is overwritten before it is read,
    // and the order is kept. If destination 7 waits with levels 0x3 and a change for level 0x1
    // arrives, the old entry keeps 0x2 and the new one is appended with 0x1.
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
    // Equal head and tail mean empty, so one slot stays unused and the ring holds at most 1023
    // changes.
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
    UpdateQueue e;
    {
        // The entry is copied and taken off under the ring lock, which is released before m_lock
        // is taken. Other threads can thus queue changes while the frame is being sent.
        CScopedLock g(m_ringLock);
        if (m_nUpdateQueueHead == m_nUpdateQueueTail)
            return false;
        e = m_UpdateQueue[m_nUpdateQueueTail];
        m_nUpdateQueueTail = NextEntry(m_nUpdateQueueTail);
        ++m_broadcasts;
    }
    CScopedLock g(m_lock);
    return m_link->SendXpt(VB_XPT_UPDATE, VB_BROADCAST_ADDR, 0, e.level, e.dest, e.srce, kBroadcastWindowMs);
}

SKrtRingFigures CKRTRouterProtocol::RingFigures()
{
    CScopedLock g(m_ringLock);
    return SKrtRingFigures{static_cast<unsigned>(QueueCount()), m_highWater, m_drops, m_broadcasts};
}

bool CKRTRouterProtocol::CardDetailLine(int n, char* out, int max)
{
    if (n != 0 || out == nullptr || max < 1)
        return false;
    int valid = 0;
    int online = 0;
    {
        CScopedLock g(m_lock);
        for (int a = 0; a < CVebusDeviceTable::kDevices; ++a)
            valid += m_table.ValidDevice(a) != nullptr;
        online = m_table.OnlineCount();
    }
    unsigned broadcasts;
    {
        // Taken after m_lock is released, so the two locks are not nested; the broadcast count may
        // therefore be slightly newer than the device counts. The remaining figures are atomics
        // and need no lock.
        CScopedLock g(m_ringLock);
        broadcasts = m_broadcasts;
    }
    snprintf(out, static_cast<size_t>(max), "routers online %d of %d; polls %u, NAKs %u, time-outs %u, broadcasts %u",
             online, valid, m_pollsSent.load(), m_naksHeard.load(), m_timeouts.load(), broadcasts);
    return true;
}

// The broadcast ring in the census (misses: the drops); empty until
// InitResources makes its lock.
SPoolFigures CKRTRouterProtocol::BroadcastFigures()
{
    const SKrtRingFigures r = m_ringLock != nullptr ? RingFigures() : SKrtRingFigures{};
    return {"krt broadcasts", kQueueEntries - 1, r.InUse, r.HighWater, r.Drops};
}

int CKRTRouterProtocol::QueuedBroadcasts(UpdateQueue* out, int max)
{
    CScopedLock g(m_ringLock);
    int n = 0;
    // Copies from the oldest entry on and removes nothing.
    for (int r = m_nUpdateQueueTail; r != m_nUpdateQueueHead && n < max; r = NextEntry(r))
        out[n++] = m_UpdateQueue[r];
    return n;
}

bool CKRTRouterProtocol::SendXptUpdate(TSrcDest src, TSrcDest dest, TLevel levels)
{
    SendRouteUpdate(src, dest, levels);
    return true;
}

// Queues the same broadcast as SendXptUpdate. The results of both are fixed and do not tell
// whether the change was queued.
bool CKRTRouterProtocol::SendXptAcknowledge(TSrcDest src, TSrcDest dest, TLevel levels)
{
    SendRouteUpdate(src, dest, levels);
    return false;
}

// Nothing goes to the bus for a lock change.
bool CKRTRouterProtocol::SendLockUpdate(TSrcDest, TDestLock)
{
    return true;
}
