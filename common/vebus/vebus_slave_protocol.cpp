/*
 * Runs the controller's end of a polled bus in two directions that share one request ring.
 * Inbound, ProcessProtocol loops on ProcessDataTimeout, which hands a received body to
 * ProcessResponse; broadcasts become route, lock or salvo calls, and messages to the own address
 * are answered. Outbound, the Send operations translate system routes to router numbers and store
 * them through QueueSlaveRequest, and SendSlaveResponse takes one out per ON POLL. The directions
 * meet in the ring and m_masterHolds, both under m_lock, so that a route the master reported is
 * not sent back to it. InitResources has to run before Init, and requests are accepted only once
 * an ON POLL has set the slave online.
 */
#include "common/vebus/vebus_slave_protocol.h"

#include <stdio.h>
#include <string.h>

#include "common/base/sc_assert.h"
#include "common/base/trace.h"
#include "common/routing/protocol_manager.h"
#include "common/routing/route_table.h"
#include "platform_linux/scoped_lock.h"

#define VS_TRACE(...) SC_TRACE(TRACE_VEBUS_SLAVE, __VA_ARGS__)

namespace {

// Wraps at the end of the ring: slot 30 is followed by 31, and 31 by 0.
inline int NextSlot(int i)
{
    return (i + 1) % CVebusSlaveProtocol::kQueueSlots;
}


}  // namespace

// The lock and semaphore handles stay null until InitResources, and m_bInitd records that they
// exist.
CVebusSlaveProtocol::CVebusSlaveProtocol()
    : m_link(&m_uart),
      m_sEvent{},
      m_Event(nullptr),
      m_bWaitOnBufferSpace(false),
      m_staticLock{},
      m_lock(nullptr),
      m_bInitd(false),
      m_bSlaveOnline(false),
      m_tLastOnPollTime(0),
      m_DataBuffer{},
      m_takeQueue{},
      m_masterHolds{},
      m_qHead(0),
      m_qTail(0),
      m_bStopping(false),
      m_highWater(0),
      m_misses(0),
      m_queued(0),
      m_delivered(0)
{
    ProtocolType = PROTOCOL_IVEBUS_SLAVE;
    ProtocolName = "VB_SLAVE";
    ProtocolCanOwnDevices = true;
    TraceSetName(TRACE_VEBUS_SLAVE, "Vebus Slave");
    TraceDisable(TRACE_VEBUS_SLAVE);
}

// Runs once per object; a second call stops at the assert instead of replacing a lock that may be
// in use. The semaphore starts at 0, so a producer that pends on it blocks until a slot is freed
// or its wait runs out.
void CVebusSlaveProtocol::InitResources()
{
    FATAL_ASSERT(!m_bInitd);
    m_Event = CPlatformServices::SemaphoreAllocate(&m_sEvent, 0);
    m_lock = CPlatformServices::MutexAllocate(&m_staticLock);
    m_bWaitOnBufferSpace = false;
    CAdvancedProtocol::InitResources();
    // Set last, because Init takes it as proof that the lock and the base resources exist.
    m_bInitd = true;
}

// Can be called again for a new configuration. It clears the ring and the record of the master's
// routes but keeps the running counters and the data file buffer.
void CVebusSlaveProtocol::Init(IStreamPortIO* port, CProtocolManager* pPm)
{
    if (!m_bInitd)
        return;
    CPlatformServices::MutexLock(m_lock);
    m_uart.Init(port, true);
    m_link->ResetReceive();
    m_bSlaveOnline = false;
    m_bWaitOnBufferSpace = false;
    m_bStopping = false;
    // Moving head and tail together would not be enough: HaveTally scans every slot, so an old
    // SENT entry could still be matched to a broadcast of the new configuration.
    for (sVebusTake& t : m_takeQueue)
        t.State = NONE;
    m_qHead = m_qTail = 0;
    // The constructor leaves zeros here, which would read as source 0 on every crosspoint;
    // SRCDEST_NONE marks the routes as unknown, so the first report to the master is not
    // suppressed.
    for (auto& dest : m_masterHolds)
        for (TSrcDest& s : dest)
            s = SRCDEST_NONE;
    CPlatformServices::MutexUnlock(m_lock);
    CAdvancedProtocol::Init(pPm);
}

void CVebusSlaveProtocol::ProcessShutdown()
{
    // Set before the base shuts down, so that a producer waiting on a full ring gives up at its
    // next check, at most about one kProducerWaitMs later.
    m_bStopping = true;
    CAdvancedProtocol::ProcessShutdown();
}

// ------------------------------------------------------------ protocol thread

void CVebusSlaveProtocol::ProcessProtocol()
{
    // Offline from Init until the first ON POLL.
    m_link->ResetReceive();
    // Each round waits about 10 ms at most for a frame, so the online time-out below is checked
    // even on a silent bus.
    while (ProtocolThreadAlive()) {
        ProcessDataTimeout(kReceiveRoundMs);
        if (m_bSlaveOnline &&
            CPlatformServices::GetDifferenceMs(CPlatformServices::GetTimeNow(), m_tLastOnPollTime) >
                kOnlineTimeoutMs) {
            VS_TRACE("VEBUS SLAVE: Slave online timeout, now offline!\n");
            // Only the flag changes. Requests already in the ring stay there and go out when
            // polling resumes, while new ones are refused until then.
            m_bSlaveOnline = false;
            ++m_timeouts;
        }
    }
    // With the thread gone nothing empties the ring, so producers must see the slave as offline.
    m_bSlaveOnline = false;
}

bool CVebusSlaveProtocol::ProcessDataTimeout(int timeoutMs)
{
    // A card that is not master neither receives nor answers. The sleep keeps the loop from
    // spinning, and the online state runs out through the normal time-out.
    if (!CPlatformServices::IsCardMaster()) {
        CPlatformServices::ThreadSleepMs(static_cast<unsigned>(timeoutMs));
        return false;
    }
    int length = 0;
    const BYTE* body = m_link->Receive(timeoutMs, length);
    if (body == nullptr)
        return false;
    ProcessResponse(body, length);
    return true;
}

BYTE CVebusSlaveProtocol::OwnAddress() const
{
    return static_cast<BYTE>(CPlatformServices::GetVebusAddress());
}

// Short answers go through here, which keeps the NAK count in CardDetailLine complete.
void CVebusSlaveProtocol::Reply(BYTE type)
{
    if (type == VB_NAK)
        ++m_naks;
    m_link->SendShort(type, OwnAddress(), 0);
}

void CVebusSlaveProtocol::ReplyXpt(BYTE type, BYTE function, int level, int dest, int srce)
{
    m_link->SendXpt(type, OwnAddress(), function, level, dest, srce, 0);
}

// Called for ON POLL only. Other traffic may refresh the time through MarkAlive, but it does not
// bring the slave online.
void CVebusSlaveProtocol::MarkOnline()
{
    m_everPolled = true;
    if (!m_bSlaveOnline) {
        m_bSlaveOnline = true;
        VS_TRACE("VEBUS SLAVE: Slave now online!\n");
    }
    MarkAlive();
}

// ------------------------------------------------------------ bus messages

void CVebusSlaveProtocol::ProcessResponse(const BYTE* pMsg, int messageLength)
{
    // The type and address bytes are read without further checks from here on, so a body needs at
    // least two bytes.
    if (pMsg == nullptr || messageLength < 2)
        return;
    // The base types go first because broadcasts count whatever address they carry. An unknown
    // type is answered with NAK only when it is addressed to this slave; answering for another
    // address would disturb the bus.
    if (HandleBaseMessage(pMsg, messageLength) || !ForUs(pMsg))
        return;
    VS_TRACE("VEBUS SLAVE: Other Type 0x%x to %x\n", pMsg[0], pMsg[1]);
    Reply(VB_NAK);
}

// True when the type is one of the base's (handled, or ignored for another
// address).
bool CVebusSlaveProtocol::HandleBaseMessage(const BYTE* pMsg, int messageLength)
{
    const BYTE type = pMsg[0];
    if (type == VB_XPT_UPDATE) {
        ++m_broadcasts;
        ProcessSingleUpdate(pMsg + 2, messageLength - 2);
        return true;
    }
    if (type == VB_MULTI_UPDATE) {
        ++m_broadcasts;
        // Records of four bytes follow the two header bytes, up to a first byte of 0xFF or a
        // remainder that is too short. With a length of 11, records at 2 and 6 are used and the
        // byte at 10 is ignored.
        for (int i = 2; i + 4 <= messageLength && pMsg[i] != 0xFF; i += 4)
            ProcessSingleUpdate(pMsg + i, 4);
        MarkAlive();
        return true;
    }
    switch (type) {
    case VB_OFF_POLL:
    case VB_ON_POLL:
    case VB_DATA_FILE:
    case 0x35:
    case VB_FW_CONTROL:
        break;
    default:
        return false;
    }
    // Returning true marks the message as dealt with, so the caller sends no NAK for a message
    // meant for another slave.
    if (!ForUs(pMsg))
        return true;
    switch (type) {
    case VB_OFF_POLL:
        VS_TRACE("VEBUS SLAVE: Off Poll\n");
        Reply(VB_ACK);
        break;
    case VB_ON_POLL:
        ++m_polls;
        HandleOnPoll();
        break;
    case VB_DATA_FILE:
        ProcessDataFile(pMsg, messageLength);
        break;
    case VB_FW_CONTROL:
        ProcessFwControl(pMsg, messageLength);
        break;
    // Accepted without any answer; returning false instead would make ProcessResponse send a NAK.
    default:  // 0x35: nothing
        break;
    }
    return true;
}

// One poll gets one frame: the oldest waiting request, or an ACK when there is none.
void CVebusSlaveProtocol::HandleOnPoll()
{
    if (SendSlaveResponse())
        VS_TRACE("VEBUS SLAVE: On poll with response\n");
    else
        Reply(VB_ACK);
    MarkOnline();
}

void CVebusSlaveProtocol::ProcessFwControl(const BYTE* pMsg, int messageLength)
{
    // Function, level, destination and source: four data bytes.
    if (messageLength < 6) {
        Reply(VB_NAK);
        return;
    }
    const BYTE* d = pMsg + 2;
    VS_TRACE("VEBUS SLAVE: FW_CONTROL Type %02x %02x %02x %02x\n", d[0], d[1], d[2], d[3]);
    // The first data byte must be 0x0D and the second selects the reply. The 0x81 and 0x82 forms
    // echo the level byte in their answer, the 0x01 form sends 0, and anything else gets a NAK.
    if (d[0] != 0x0D) {
        Reply(VB_NAK);
        return;
    }
    switch (d[1]) {
    case 0x01:
        ReplyXpt(VB_FW_CONTROL, 0xD1, 0, 0, 0);
        break;
    case 0x81:
        ReplyXpt(VB_FW_CONTROL, 0xD1, d[2], 0, 0);
        break;
    case 0x82:
        ReplyXpt(VB_FW_CONTROL, 0xD2, d[2], 0, 0);
        break;
    default:
        Reply(VB_NAK);
        break;
    }
}

void CVebusSlaveProtocol::ProcessDataFile(const BYTE* pMsg, int messageLength)
{
    // Data type, block number and the block itself.
    if (messageLength < 2 + 2 + kDataBlock) {
        Reply(VB_NAK);
        return;
    }
    // Sent before the block is used, so the master does not wait while up to 4096 routes are
    // applied. Other data types are acknowledged too, but their content is dropped.
    Reply(VB_ACK);
    MarkAlive();
    const BYTE dataType = pMsg[2];
    const int block = pMsg[3];
    if (dataType != 2)
        return;
    // The block number comes from the wire and can be up to 255. The highest one accepted, 15,
    // fills bytes 3750 to 3999, which stays inside the 4096-byte buffer.
    if (block < kDataBlocks)
        memcpy(m_DataBuffer + kDataBlock * block, pMsg + 4, kDataBlock);
    // Block 0 triggers the use of the whole buffer, so the other blocks must have arrived before
    // it. A block that was not sent again keeps its earlier content.
    if (block == 0)
        ApplyDataFile();
}

void CVebusSlaveProtocol::ApplyDataFile()
{
    const bool controlling = IsControllingProtocol(0);
    for (unsigned v = 0; v < 16; ++v) {
        for (unsigned o = 0; o < 256; ++o) {
            TSrcDest src, dst;
            TLevelIndex lev;
            // The buffer holds one input number per output, 256 outputs per router level: level 2,
            // output 5 is byte 517. The level passed in counts from 0, the one returned from 1,
            // hence the subtraction after the range check.
            GetLogicalRoute(m_DataBuffer[256 * v + o], static_cast<TOutput>(o), v, src, dst, lev);
            if (lev < 1 || lev > 16 || !IsDestValid(dst, lev - 1u))
                continue;
            ApplyMasterRoute(src, dst, lev, controlling);
        }
    }
}

// Common end of broadcasts and data files. levIdx counts from 1, so 3 means level 2 in the table.
// On a controlling port the route is passed on as an update, and neither the ring nor
// m_masterHolds is touched.
void CVebusSlaveProtocol::ApplyMasterRoute(TSrcDest src, TSrcDest dest, TLevelIndex levIdx, bool controlling)
{
    if (dest >= SC_MAX_DESTS || levIdx < 1 || levIdx > SC_MAX_LEVELS)
        return;
    const unsigned level = levIdx - 1u;
    if (controlling) {
        ReceiveXptUpdate(src, dest, LevelBit(level));
        return;
    }
    // The master holds this route now: a request of ours for the same
    // crosspoint that it has not collected yet would undo its newer one.
    CPlatformServices::MutexLock(m_lock);
    // Recorded before the take is passed on, so that when the resulting table change comes back
    // through SendXptUpdate, QueueSlaveRequest recognises the route and drops it.
    m_masterHolds[dest][level] = src;
    for (int i = m_qTail; i != m_qHead; i = NextSlot(i)) {
        sVebusTake& t = m_takeQueue[i];
        // The entry keeps its place, since removing one from the middle would mean moving the
        // others; SendSlaveResponse skips it when it reaches the tail. Locks and interrogates are
        // left alone by the Cmnd test.
        if (t.Cmnd == 0 && t.State == READY_TO_SEND && t.logicalDest == dest && t.logicalLevIdx == levIdx)
            t.State = WITHDRAWN;
    }
    // Released before the calls into routing, so that no routing work runs under the ring's lock.
    CPlatformServices::MutexUnlock(m_lock);
    // A report of what the table holds (the master confirming a change
    // it was told of) is no take: the table and every peer stay as they are.
    CRouteTable* table = GetRouteTable();
    if (table != nullptr && table->GetXPT(dest, static_cast<int>(level)) == src)
        return;
    ReceiveXptTake(src, dest, LevelBit(level));
}

// Handles one four-byte record: function, level bits, destination and source. The function byte
// also goes into both numbers, and its low four bits select the request.
void CVebusSlaveProtocol::ProcessSingleUpdate(const BYTE* p, int length)
{
    if (length < 4)
        return;
    const BYTE f = p[0], l = p[1];
    const unsigned dest = VebusWireNumber(p[2], f, 4);
    const unsigned src = VebusWireNumber(p[3], f, 6);
    const bool controlling = IsControllingProtocol(0);
    TSrcDest dests[ADV_REMAP_MAX_ROUTES];
    TLevel levels[ADV_REMAP_MAX_ROUTES];
    switch (f & 0x0F) {
    case 0: {
        VS_TRACE("VEBUS SLAVE: XPT: Srce %d Dest %d Level %d\n", src + 1, dest + 1, l);
        TSrcDest srces[ADV_REMAP_MAX_ROUTES];
        TLevelIndex levIdx[ADV_REMAP_MAX_ROUTES];
        // One broadcast can cover several levels, and each may map to a different system route, so
        // they are applied one by one.
        const int n = RemapOnInputForTally(static_cast<TInput>(src), static_cast<TOutput>(dest), l, srces, dests,
                                           levIdx);
        for (int k = 0; k < n; ++k)
            ApplyMasterRoute(srces[k], dests[k], levIdx[k], controlling);
        break;
    }
    case 3: {
        // A lock has no level of its own, so all levels are offered to the map and the first
        // destination found is used.
        if (RemapOnInput(static_cast<TOutput>(dest), 0xFFFF, dests, levels) < 1)
            break;
        // Bit 7 carries the state: 0x83 locks and 0x03 unlocks, the same codes that SendLockTake
        // queues.
        const TDestLock lock = (f & 0x80) != 0 ? LOCK_ENABLED : LOCK_DISABLED;
        if (controlling)
            ReceiveLockUpdate(dests[0], lock);
        else
            ReceiveLockTake(dests[0], lock);
        break;
    }
    case 4:
        VS_TRACE("VEBUS SLAVE: SALVO: Num %d\n", src);
        // Salvos are numbered from 1 on the wire; 0 names none.
        if (src > 0)
            ReceiveSalvoRequest(static_cast<int>(src) - 1);
        break;
    case 5:
        VS_TRACE("VEBUS SLAVE: INTEROGATE: Dest %d Level %d\n", dest + 1, l);
        if (RemapOnInput(static_cast<TOutput>(dest), l, dests, levels) > 0)
            ReceiveXptInterrogate(dests[0], levels[0]);
        break;
    default:
        VS_TRACE("VEBUS SLAVE: Unknown Request [%d,%d,%d,%d]\n", p[0], p[1], p[2], p[3]);
        break;
    }
}

// Turns a router route into system routes, one per level bit, and returns how many were stored.
// Level bits 0x05, for example, look up router levels 1 and 3. Routes outside the system's ranges
// are skipped without leaving a gap in the arrays.
int CVebusSlaveProtocol::RemapOnInputForTally(TInput input, TOutput output, TLevel levels, TSrcDest* logSrces,
                                              TSrcDest* logDests, TLevelIndex* logLevIdx)
{
    if (input == INPUT_NONE || output == OUTPUT_NONE || levels == 0)
        return 0;
    int n = 0;
    for (unsigned i = 0; i < 16 && n < ADV_REMAP_MAX_ROUTES; ++i) {
        if (!HasLevel(levels, i))
            continue;
        TSrcDest s, d;
        TLevelIndex lev;
        // A request of ours that this broadcast confirms tells exactly which system route was
        // asked for; the map is used only when there is none.
        if (!HaveTally(input, output, static_cast<TLevelIndex>(i + 1), s, d, lev))
            GetLogicalRoute(input, output, i, s, d, lev);
        if (s >= SC_MAX_SOURCES || d >= SC_MAX_DESTS || lev < 1 || lev > 16)
            continue;
        logSrces[n] = s;
        logDests[n] = d;
        logLevIdx[n] = lev;
        ++n;
    }
    return n;
}

bool CVebusSlaveProtocol::HaveTally(TInput input, TOutput output, TLevelIndex levIdx, TSrcDest& src, TSrcDest& dest,
                                    TLevelIndex& lev)
{
    CScopedLock lock(m_lock);
    // Searches all slots, not just those between tail and head: a delivered entry lies behind the
    // tail and stays usable until a new request overwrites it.
    for (sVebusTake& t : m_takeQueue) {
        if (t.Cmnd == 0 && t.State == SENT && t.physicalInput == input && t.physicalOutput == output &&
            t.physicalLevIdx == levIdx) {
            src = t.logicalSrce;
            dest = t.logicalDest;
            lev = t.logicalLevIdx;
            // One sent request explains one broadcast; a repeat of the same route is resolved
            // through the map.
            t.State = NONE;
            return true;
        }
    }
    return false;
}

// ------------------------------------------------------------ request ring

bool CVebusSlaveProtocol::QueueSlaveRequest(const sVebusTake* take, bool toMaster)
{
    CPlatformServices::MutexLock(m_lock);
    // Room is checked again after every wake-up: the protocol thread frees
    // the slot before it wakes a producer, and a stale wake-up finds none.
    while (m_bSlaveOnline && !Stopping() && NextSlot(m_qHead) == m_qTail) {
        // Set under the lock under which slots are freed, so SendSlaveResponse cannot free one
        // without seeing that somebody waits.
        m_bWaitOnBufferSpace = true;
        // The protocol thread needs this lock to free a slot; waiting with it held would block
        // both threads.
        CPlatformServices::MutexUnlock(m_lock);
        // Going offline or stopping posts nothing, so the limited wait is what lets the loop
        // notice either.
        CPlatformServices::SemaphorePend(m_Event, kProducerWaitMs);
        CPlatformServices::MutexLock(m_lock);
    }
    // A master that stopped polling (offline) or a protocol that stops
    // would otherwise hold the update thread, and every take behind it.
    if (!m_bSlaveOnline || Stopping()) {
        ++m_misses;
        CPlatformServices::MutexUnlock(m_lock);
        return false;
    }
    if (toMaster) {
        // Checked under the lock that the master's reports take, so a report
        // and this request cannot pass each other.
        TSrcDest& held = m_masterHolds[take->logicalDest][take->logicalLevIdx - 1u];
        // If the master reported source 9 for this destination and level, a table change to 9 is
        // dropped here and a change to 7 is queued. The drop does not count as a miss.
        if (held == take->logicalSrce) {
            CPlatformServices::MutexUnlock(m_lock);
            return false;  // the master reported this route itself
        }
        // From here the master's route is no longer known, so a later change back to its old
        // source is queued as well. A request refused above leaves the record as it was.
        held = SRCDEST_NONE;
    }
    m_takeQueue[m_qHead] = *take;
    m_qHead = NextSlot(m_qHead);
    ++m_queued;
    // The added ring size keeps the difference positive after a wrap: head 2 and tail 30 give 4.
    // Withdrawn entries still count, because they occupy slots.
    const unsigned inUse = static_cast<unsigned>((m_qHead - m_qTail + kQueueSlots) % kQueueSlots);
    if (inUse > m_highWater)
        m_highWater = inUse;
    VS_TRACE("VEBUS SLAVE: QUEUE D%d S%d L%x\n", take->logicalDest + 1, take->logicalSrce + 1, take->logicalLevIdx);
    CPlatformServices::MutexUnlock(m_lock);
    return true;
}

// Delivers the oldest live request and returns false when there is none, which tells HandleOnPoll
// to send an ACK.
bool CVebusSlaveProtocol::SendSlaveResponse()
{
    CPlatformServices::MutexLock(m_lock);
    bool freed = false;
    // Withdrawn entries are dropped here without using up the poll.
    while (m_qHead != m_qTail && m_takeQueue[m_qTail].State == WITHDRAWN) {
        m_qTail = NextSlot(m_qTail);
        freed = true;
    }
    if (m_qHead == m_qTail) {
        // Dropping withdrawn entries also makes room, so a waiting producer must be woken even
        // though nothing is sent.
        const bool wake = freed && m_bWaitOnBufferSpace.exchange(false);
        CPlatformServices::MutexUnlock(m_lock);
        if (wake)
            CPlatformServices::SemaphorePost(m_Event);
        return false;
    }
    // The slot is freed (and the entry marked delivered, whether or not the
    // send succeeds) before a waiting producer is woken.
    sVebusTake* slot = &m_takeQueue[m_qTail];
    // The mark outlives the entry's place in the ring, so HaveTally can match the master's later
    // broadcast to it.
    slot->State = SENT;
    // Copied because a producer may overwrite the slot as soon as the tail has moved and the lock
    // is released.
    const sVebusTake t = *slot;
    m_qTail = NextSlot(m_qTail);
    ++m_delivered;
    const bool wake = m_bWaitOnBufferSpace.exchange(false);
    CPlatformServices::MutexUnlock(m_lock);
    if (wake)
        CPlatformServices::SemaphorePost(m_Event);

    // The wire wants a level bit: router level 3 becomes 0x04. A lock carries level 0 and sends an
    // empty mask.
    const int mask = t.physicalLevIdx > 0 ? 1 << (t.physicalLevIdx - 1) : 0;
    VS_TRACE("VEBUS SLAVE: DEQUEUE D%d S%d L%x\n", t.physicalOutput + 1, t.physicalInput + 1, mask);
    m_link->ResetReceive();
    m_link->SendXpt(VB_DATA, OwnAddress(), t.Cmnd, mask, t.physicalOutput, t.physicalInput, 0);
    return true;
}

bool CVebusSlaveProtocol::CardDetailLine(int n, char* out, int max)
{
    if (n != 0 || out == nullptr || max < 1)
        return false;
    char last[40];
    // The time starts at 0, so without this test a master that never polled would show a
    // meaningless age.
    if (m_everPolled.load()) {
        const unsigned ms = static_cast<unsigned>(
            CPlatformServices::GetDifferenceMs(CPlatformServices::GetTimeNow(), m_tLastOnPollTime.load()));
        // Whole seconds and tenths, cut off and not rounded: 12345 ms shows as 12.3.
        snprintf(last, sizeof last, "last sign %u.%u s ago", ms / 1000, ms % 1000 / 100);
    } else {
        snprintf(last, sizeof last, "never polled");
    }
    snprintf(out, static_cast<size_t>(max),
             "master %s (%s), SC mode %s; polls %u, NAKs %u, time-outs %u, broadcasts %u",
             IsSlaveOnline() ? "polling" : "not polling", last, InScMode() ? "on" : "off", m_polls.load(),
             m_naks.load(), m_timeouts.load(), m_broadcasts.load());
    return true;
}

int CVebusSlaveProtocol::QueuedRequests()
{
    CScopedLock lock(m_lock);
    int n = 0;
    // Counts what would still be delivered, so it can be lower than InUse in RingFigures, which
    // includes withdrawn entries.
    for (int i = m_qTail; i != m_qHead; i = NextSlot(i))
        n += m_takeQueue[i].State != WITHDRAWN;
    return n;
}

SVebusRingFigures CVebusSlaveProtocol::RingFigures()
{
    CScopedLock lock(m_lock);
    return {static_cast<unsigned>((m_qHead - m_qTail + kQueueSlots) % kQueueSlots), m_highWater, m_misses, m_queued,
            m_delivered};
}

// The request ring in the census; empty until InitResources makes its lock.
SPoolFigures CVebusSlaveProtocol::RequestFigures()
{
    const SVebusRingFigures r = m_lock != nullptr ? RingFigures() : SVebusRingFigures{};
    // One slot always stays empty to tell a full ring from an empty one, so the capacity is 31.
    return {"vebus requests", kQueueSlots - 1, r.InUse, r.HighWater, r.Misses};
}

// ------------------------------------------------------------ requests to the master

bool CVebusSlaveProtocol::SendXpt(TSrcDest src, TSrcDest dest, TLevel levels, bool toMaster)
{
    if (src >= SC_MAX_SOURCES || dest >= SC_MAX_DESTS || levels == 0)
        return false;
    bool queued = false;
    for (unsigned i = 0; i < 16; ++i) {
        if (!HasLevel(levels, i))
            continue;
        TInput in;
        TOutput out;
        TLevelIndex lev;
        GetPhysicalRoute(src, dest, i, in, out, lev);
        // The level byte has a bit for router levels 1 to 8 only.
        if (in >= SC_MAX_SOURCES || out >= SC_MAX_DESTS || lev < 1 || lev > kMaxRouterLevel)
            continue;
        // READY_TO_SEND is what allows ApplyMasterRoute to withdraw the request while it waits.
        const sVebusTake t{0, src, dest, static_cast<TLevelIndex>(i + 1), in, out, lev, READY_TO_SEND};
        if (QueueSlaveRequest(&t, toMaster))
            queued = true;
    }
    return queued;
}

bool CVebusSlaveProtocol::SendXptTake(TSrcDest src, TSrcDest dest, TLevel levels)
{
    // An explicit take skips the m_masterHolds check, so it is sent even for a route the master
    // already has.
    return IsControllingProtocol(dest) && SendXpt(src, dest, levels, false);
}

bool CVebusSlaveProtocol::SendXptUpdate(TSrcDest src, TSrcDest dest, TLevel levels)
{
    return !IsControllingProtocol(dest) && SendXpt(src, dest, levels, true);
}

bool CVebusSlaveProtocol::SendXptInterrogate(TSrcDest dest, TLevel levels)
{
    if (!IsControllingProtocol(dest) || dest >= SC_MAX_DESTS || levels == 0)
        return false;
    bool queued = false;
    for (unsigned i = 0; i < 16; ++i) {
        if (!HasLevel(levels, i))
            continue;
        TInput in;
        TOutput out;
        TLevelIndex lev;
        // Source 0 only serves to look up the output and level; the input that comes back is not
        // used.
        GetPhysicalRoute(0, dest, i, in, out, lev);
        if (out >= SC_MAX_DESTS || lev < 1 || lev > kMaxRouterLevel)
            continue;
        // State NONE together with command 5 keeps this entry out of both the withdrawal and the
        // tally match, which look for command 0.
        const sVebusTake t{5, 0, 0, static_cast<TLevelIndex>(i + 1), 0, out, lev, NONE};
        if (QueueSlaveRequest(&t, false))
            queued = true;
    }
    return queued;
}

bool CVebusSlaveProtocol::SendLockTake(TSrcDest dest, TDestLock lockState)
{
    if (IsControllingProtocol(dest) || dest >= SC_MAX_DESTS)
        return false;
    for (unsigned i = 0; i < 16; ++i) {
        TInput in;
        TOutput out;
        TLevelIndex lev;
        GetPhysicalRoute(0, dest, i, in, out, lev);
        if (out >= SC_MAX_DESTS || lev < 1 || lev > 16)
            continue;
        const sVebusTake t{static_cast<BYTE>(lockState == LOCK_ENABLED ? 0x83 : 3), 0, 0, 0, 0, out, 0, NONE};
        // A lock covers the whole destination, so the first level with a usable output is enough
        // and the loop ends there.
        return QueueSlaveRequest(&t, false);
    }
    return false;
}

// Nothing is queued for this operation or the three below; false tells the caller so.
bool CVebusSlaveProtocol::SendXptAcknowledge(TSrcDest, TSrcDest, TLevel)
{
    return false;
}

bool CVebusSlaveProtocol::SendLockUpdate(TSrcDest, TDestLock)
{
    return false;
}

bool CVebusSlaveProtocol::SendLockInterrogate(TSrcDest)
{
    return false;
}

bool CVebusSlaveProtocol::SendSalvoRequest(int)
{
    return false;
}
