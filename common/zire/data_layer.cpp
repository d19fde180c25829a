/*
 * Delivers messages to many peers over datagrams, in order and with resends, using one channel per
 * peer address. A message to be retried is queued as a transmit item; only the head of a channel's
 * queue is in flight, and its acknowledgement drops it and lets the next one go. Received
 * datagrams pass through HandleDatagram to the channel, which settles the acknowledgement, checks
 * the sequence number, delivers the payload and answers. Timer expiries merely set a flag and post
 * an event; HandleDeviceTimeout does the resending. Channels, queues and pools share m_dataLock,
 * which is let go while a payload is delivered.
 */
#include "common/zire/data_layer.h"

#include <string.h>

#include "common/base/sc_assert.h"
#include "platform_linux/port_io.h"

namespace {

// Resend timer expiry, on the timer thread: arg1 the data layer, arg2 the channel.
void OnResendTimer(int, void* arg1, void* arg2)
{
    static_cast<IDataLayer*>(arg1)->OnTimeout(arg2);
}

}  // namespace

// ------------------------------------------------------------ channel

CDataGuarantee::CDataGuarantee()
    : m_nextSequenceNum(0),
      m_lastSequenceNum(255),
      m_lastSeqNumSent(0),
      m_firstMessage(1),
      m_ipAddress{},
      m_bTimeoutInProgress(false),
      m_bInvalidTarget(false),
      m_bChanged(false),
      m_ackMayWait(false),
      m_ackOwed(false),
      m_ackOwedSince(0),
      m_pDataLayer(nullptr),
      m_timer(nullptr),
      m_pDatablockManager(nullptr),
      m_runSent(false),
      m_everSent(false),
      m_peerAck(0),
      m_peerAckKnown(false)
{
}

// Channels are reused, so what was known of the previous peer's acknowledgements is forgotten
// here; ResetDevice keeps it on purpose. The pointers are set before ResetDevice because DropItem
// uses them.
void CDataGuarantee::Init(IDataLayer* pDataLayer, CDataBlockManager* pDbm, CDifferenceTimer* timer,
                          const unsigned char* ip)
{
    m_pDataLayer = pDataLayer;
    m_pDatablockManager = pDbm;
    m_timer = timer;
    memcpy(m_ipAddress, ip, 4);
    m_peerAckKnown = false;
    m_everSent = false;
    ResetDevice();
}

// The order matters: FreeTransmitItem wipes TimerID and DataHandle, so the timer and the block's
// user record must go first, and the item must leave m_list before it joins the free list. The
// caller holds the data lock.
void CDataGuarantee::DropItem(CTransmitItem* item)
{
    if (item->TimerID >= 0)
        m_timer->Remove(item->TimerID);
    item->TimerID = -1;
    if (item->DataHandle != nullptr)
        m_pDatablockManager->RemoveBlockUser(item->DataHandle, this);
    m_list.Remove(item);
    m_pDataLayer->FreeTransmitItem(item);
}

// Drops whatever is queued, sent or not, and starts both directions afresh. m_bChanged tells a
// Receive that is in the middle of a delivery that its channel was reset.
void CDataGuarantee::ResetDevice()
{
    while (CLinkItem* p = m_list.GetFirst())
        DropItem(static_cast<CTransmitItem*>(p));
    // The next run's first number is chosen when it goes out (SendItem).
    m_runSent = false;
    m_nextSequenceNum = 0;
    // With 255 as the last number taken, the peer may begin with either 0 or 1.
    m_lastSequenceNum = 255;
    m_lastSeqNumSent = 0;
    m_firstMessage = 1;
    m_bTimeoutInProgress = false;
    m_bInvalidTarget = false;
    m_bChanged = true;
    m_ackMayWait = false;
    m_ackOwed = false;
}

// Counts 254, 255, 1, 2: after the wrap 0 is left out, since the receiving side reads it as a
// restart.
uint8_t CDataGuarantee::GetNextSequenceNumber()
{
    const uint8_t n = m_nextSequenceNum;
    m_nextSequenceNum = m_nextSequenceNum == 255 ? 1 : static_cast<uint8_t>(m_nextSequenceNum + 1);
    return n;
}

// True means queued, not delivered. A refusal comes from bad arguments, from the item share or
// pool, or from a lack of user records.
bool CDataGuarantee::Send(unsigned char* data, int length, int timeout, int retries, void* DataHandle,
                          unsigned supersedeKey)
{
    if (data == nullptr || length < 1)
        return false;
    // Only items never sent are replaced; one in flight has its number and may already have
    // reached the peer. This runs before the allocation, so the freed places count for the new
    // message.
    if (supersedeKey != 0) {
        CLinkItem* p = m_list.GetFirst();
        while (p != nullptr) {
            CTransmitItem* old = static_cast<CTransmitItem*>(p);
            // Fetched before DropItem moves the item to another list.
            p = m_list.GetNext(p, false);
            if (old->SendCount == 0 && old->SupersedeKey == supersedeKey)
                DropItem(old);
        }
    }
    bool queued = false;
    // Below its share a channel takes an item without asking; from there on, the items owed to
    // other channels have to remain free.
    CTransmitItem* item = QueuedCount() < ZIRE_ITEM_SHARE || m_pDataLayer->HasSpareTransmitItem()
                              ? m_pDataLayer->AllocatedTransmitItem()
                              : nullptr;
    if (item != nullptr) {
        item->Initialise();
        item->SetDataPointer(data, length);
        item->Timeout = timeout;
        item->MaxRetries = retries;
        item->DataHandle = DataHandle;
        item->SupersedeKey = supersedeKey;
        // The user record keeps the block from being reused while the item points into it, so
        // without one the item is not queued.
        if (DataHandle != nullptr && !m_pDatablockManager->SetBlockUser(DataHandle, this)) {
            m_pDataLayer->FreeTransmitItem(item);
        } else {
            m_list.InsertLast(item);
            queued = true;
        }
    }
    // Sends the new item at once if it is the head; otherwise it looks whether the head is due for
    // a resend.
    ProcessTransmit();
    return queued;
}

// The head must have been sent exactly once and be younger than both limits: with a timeout of 320
// and withinMs of 100, it counts at 99 ms and no longer at 100. An empty queue gives false.
bool CDataGuarantee::KeepingUp(int withinMs) const
{
    CLinkItem* p = m_list.GetFirst();
    if (p == nullptr)
        return false;
    const CTransmitItem* item = static_cast<const CTransmitItem*>(p);
    const int since = CPlatformServices::GetDifferenceMs(CPlatformServices::GetTimeNow(), item->LastSendTime);
    return item->SendCount == 1 && !item->TimedOut && since < item->Timeout && since < withinMs;
}

// Sends once, without queue, number or resend: the zero flags make the receiving side skip
// acknowledgement and sequence check. Data beyond the datagram's limit is cut off.
bool CDataGuarantee::SendDirect(unsigned char* data, int length)
{
    if (data == nullptr || length < 0)
        return false;
    if (length > ZIRE_DATAGRAM_MAX - ZIRE_HEADER_LEN)
        length = ZIRE_DATAGRAM_MAX - ZIRE_HEADER_LEN;
    unsigned char frame[ZIRE_DATAGRAM_MAX];
    memset(frame, 0, ZIRE_HEADER_LEN);
    memcpy(frame + ZIRE_HEADER_LEN, data, static_cast<size_t>(length));
    return m_pDataLayer->SendPacket(m_ipAddress, frame, length + ZIRE_HEADER_LEN);
}

// The number is chosen at the first send and kept for resends, so that the peer can recognise a
// repeat; the acknowledgement is taken anew each time.
void CDataGuarantee::SendItem(CTransmitItem* item)
{
    if (item->SendCount == 0) {
        // A peer holding 0 as the last number it took from us drops a new 0
        // as a repeat and would never hear of the new run. Its latest
        // acknowledgement says what it holds (a peer silent since is taken
        // not to have had what followed): 0, and the run starts at 1, which
        // that peer takes in order and one that has taken nothing takes as
        // the 1 after its 255; anything else, or nothing heard, and it
        // starts at 0, which such a peer takes as our restart.
        if (!m_runSent)
            m_nextSequenceNum = m_everSent && m_peerAckKnown && m_peerAck == 0 ? 1 : 0;
        m_runSent = m_everSent = true;
        item->SequenceNumber = GetNextSequenceNumber();
    }
    item->SetDataHeader(1, item->SequenceNumber, CurrentAck());
    unsigned char frame[ZIRE_DATAGRAM_MAX];
    const int n = item->GetData(frame, sizeof frame);
    if (n > 0 && m_pDataLayer->SendPacket(m_ipAddress, frame, n)) {
        // Used as a flag: an acknowledgement has gone out since the last payload came in. Receive
        // clears it.
        m_lastSeqNumSent = 1;
        m_ackOwed = false;  // it rode along
    }
    // A failed send counts as well, so a peer that cannot be reached runs through the same resends
    // to the same failure.
    ++item->SendCount;
    item->TimedOut = false;
    item->LastSendTime = CPlatformServices::GetTimeNow();
    // Each item has at most one timer running; a resend replaces it.
    if (item->TimerID >= 0)
        m_timer->Remove(item->TimerID);
    item->TimerID = m_timer->Add(item->Timeout, OnResendTimer, m_pDataLayer, this);
}

void CDataGuarantee::SendAck()
{
    // The 0 in the sequence place does not mean a restart, because Receive looks at the number
    // only when there is a payload.
    unsigned char frame[ZIRE_HEADER_LEN] = {1, 0, CurrentAck(), 0, 0};
    if (m_pDataLayer->SendPacket(m_ipAddress, frame, sizeof frame))
        m_lastSeqNumSent = 1;
    // Cleared even if the send failed: when the peer repeats its message, Receive answers again.
    m_ackOwed = false;
}

// Returns the milliseconds still to wait, or -1 when nothing is owed any more. With a delay of 50
// and 30 ms gone it gives 20; from 50 on it sends.
int CDataGuarantee::SendAckIfDue(PlatformTime now, int delayMs)
{
    if (!m_ackOwed)
        return -1;
    const int left = delayMs - CPlatformServices::GetDifferenceMs(now, m_ackOwedSince);
    if (left > 0)
        return left;
    SendAck();
    return -1;
}

// Looks at the head only, which keeps one message in flight for each peer. True means an item was
// put out, carrying the acknowledgement, so Receive sends none of its own.
bool CDataGuarantee::ProcessTransmit()
{
    CLinkItem* p = m_list.GetFirst();
    if (p == nullptr)
        return false;
    CTransmitItem* item = static_cast<CTransmitItem*>(p);
    if (item->SendCount == 0) {
        SendItem(item);
        return true;
    }
    const int since = CPlatformServices::GetDifferenceMs(CPlatformServices::GetTimeNow(), item->LastSendTime);
    if (!item->TimedOut && since < item->Timeout)
        return false;
    // The first send is counted too: with MaxRetries 3 an item goes out four times before the peer
    // is given up.
    if (item->SendCount > item->MaxRetries) {
        // ResetDevice clears m_bInvalidTarget, so the failure must be reported after it.
        ResetDevice();
        m_pDataLayer->OnDeviceFailure(this);
        return false;
    }
    SendItem(item);
    return true;
}

void CDataGuarantee::ProcessResend()
{
    if (!m_bTimeoutInProgress)
        return;
    m_bTimeoutInProgress = false;
    if (CLinkItem* p = m_list.GetFirst()) {
        CTransmitItem* item = static_cast<CTransmitItem*>(p);
        // The timer may have belonged to an item acknowledged since, with an unsent one now at the
        // head. For a sent head the mark forces the resend even if the clock shows slightly less
        // than the timeout.
        if (item->SendCount > 0)
            item->TimedOut = true;
    }
    ProcessTransmit();
}

void CDataGuarantee::NoteAcknowledgement(uint8_t ackNumber)
{
    // Kept across a reset: the answer to the last run often comes after it.
    m_peerAck = ackNumber;
    m_peerAckKnown = true;
}

void CDataGuarantee::ProcessAck(uint8_t ackNumber)
{
    // Only the head is ever in flight, and every number before it is done:
    // an acknowledgement names the head or tells nothing new. A later number
    // has not been sent, so a stale or forged datagram naming one must not
    // pass for the head's, which the peer may never have had.
    CLinkItem* p = m_list.GetFirst();
    if (p == nullptr)
        return;
    CTransmitItem* item = static_cast<CTransmitItem*>(p);
    // The next item is started by the ProcessTransmit call later in Receive.
    if (item->SendCount > 0 && item->SequenceNumber == ackNumber)
        DropItem(item);
}

// True means a new payload, next in order, to be delivered. After 7 only 8 is taken, or 0 as a
// restart; 7 again or 9 is refused, and Receive still acknowledges so that the peer learns where
// we stand.
bool CDataGuarantee::ProcessSequenceNumber(uint8_t sequenceNumber)
{
    if (sequenceNumber == 0) {
        if (m_lastSequenceNum == 0)
            return false;  // a repeat of the restart message
        // A 0 in the middle of a run means the peer began again: what we had queued for it is
        // dropped and the failure is reported, yet the message itself is accepted.
        if (!m_firstMessage) {
            ResetDevice();
            // It restarted and holds nothing of ours (or, forged, the real
            // peer holds a number other than 0): either takes a 0.
            m_peerAckKnown = false;
            m_pDataLayer->OnDeviceFailure(this);
        }
        m_firstMessage = 0;
        m_lastSequenceNum = 0;
        return true;
    }
    if (sequenceNumber == m_lastSequenceNum)
        return false;
    // Mirrors GetNextSequenceNumber: 255 is followed by 1.
    const uint8_t expected = m_lastSequenceNum == 255 ? 1 : static_cast<uint8_t>(m_lastSequenceNum + 1);
    if (sequenceNumber != expected)
        return false;
    m_firstMessage = 0;
    m_lastSequenceNum = sequenceNumber;
    return true;
}

// Entered and left with lock held, but the lock is released around the delivery, so the channel
// can change in between.
bool CDataGuarantee::Receive(PlatformMutexHandle lock, unsigned char* data, int length, int ackDelayMs)
{
    if (data == nullptr || length < ZIRE_HEADER_LEN)
        return false;
    const sMsgHeader h = {data[0], data[1], data[2], data[3], data[4]};
    const int start = ZIRE_HEADER_LEN + h.Offset;
    // An Offset past the datagram's end would point the payload outside it.
    if (start > length)
        return false;
    unsigned char* payload = data + start;
    const int payloadLen = length - start;
    // Sent by SendDirect or its like: delivered as it comes, with no acknowledgement.
    if ((h.Flags & 1) == 0) {
        CPlatformServices::MutexUnlock(lock);
        const bool r = m_pDataLayer->Receive(m_ipAddress, payload, payloadLen);
        CPlatformServices::MutexLock(lock);
        return r;
    }
    // Must come before ProcessSequenceNumber, which forgets this number again if the peer has
    // restarted.
    NoteAcknowledgement(h.AckNumber);
    ProcessAck(h.AckNumber);
    const bool hasPayload = payloadLen > 0;
    if (hasPayload) {
        // Cleared before the delivery, so that an item sent to this peer in the meantime sets it
        // again and saves a separate acknowledgement.
        m_lastSeqNumSent = 0;
        if (ProcessSequenceNumber(h.SequenceNumber)) {
            // Cleared after ProcessSequenceNumber, which may have reset the channel itself; only a
            // reset during the delivery matters below.
            m_bChanged = false;
            // LetAckWait may set this again while the payload is being delivered.
            m_ackMayWait = false;
            CPlatformServices::MutexUnlock(lock);
            m_pDataLayer->Receive(m_ipAddress, payload, payloadLen);
            CPlatformServices::MutexLock(lock);
            // The channel was reset or removed meanwhile and may even serve another peer, so
            // nothing is acknowledged.
            if (m_bChanged)
                return false;
        }
    }
    const bool mayWait = m_ackMayWait && ackDelayMs > 0;
    m_ackMayWait = false;
    // Repeats and messages out of order come here too: the peer may have missed the earlier
    // acknowledgement.
    if (!ProcessTransmit() && hasPayload && !m_lastSeqNumSent) {
        if (mayWait) {
            // The next message to the peer (often the next update) takes it.
            if (!m_ackOwed)
                m_ackOwedSince = CPlatformServices::GetTimeNow();
            // The waiting time runs from the first message still unanswered; later ones do not
            // push it back.
            m_ackOwed = true;
        } else {
            SendAck();
        }
    }
    return true;
}

// ------------------------------------------------------------ data layer

CDataLayer::CDataLayer()
    : m_pSocket(nullptr),
      m_receiveFrame{},
      m_sTimeoutEvent(),
      m_timeoutEvent(nullptr),
      m_sDataLock(),
      m_dataLock(nullptr),
      m_bInit(false),
      m_sItemFreed(),
      m_itemFreed(nullptr),
      m_itemWaiters(0),
      m_resendMs(ZIRE_RESEND_MS),
      m_resends(ZIRE_RESENDS),
      m_ackDelayMs(0),
      m_itemHigh(0),
      m_itemMisses(0),
      m_shareRefusals(0),

      m_clientHigh(0),
      m_clientMisses(0)
{
}

void CDataLayer::InitDataLayerResources()
{
    FATAL_ASSERT(!m_bInit);
    m_dataLock = CPlatformServices::MutexAllocate(&m_sDataLock);
    m_timeoutEvent = CPlatformServices::SemaphoreAllocate(&m_sTimeoutEvent, 0);
    m_itemFreed = CPlatformServices::SemaphoreAllocate(&m_sItemFreed, 0);
    for (CTransmitItem& t : m_transmitPool)
        m_freeTransmitItems.InsertLast(&t);
    for (CDataGuarantee& c : m_staticClients)
        m_freeClientList.InsertLast(static_cast<CLinkItem*>(&c));
    m_timer.InitResources();
    m_dataBlocks.InitResources();
    m_bInit = true;
}

// The first call builds the pools, later ones reuse them. The channels are emptied first, because
// dropping their items needs the timers and blocks in their old state.
void CDataLayer::Init(IDatagramPortIO* pSocket)
{
    if (!m_bInit)
        InitDataLayerResources();
    CPlatformServices::MutexLock(m_dataLock);
    m_pSocket = pSocket;
    CPlatformServices::MutexUnlock(m_dataLock);
    RemoveAllClients();
    m_timer.Init();
    m_dataBlocks.Init();
    // Expiries posted for the previous session must not wake the new one.
    while (CPlatformServices::SemaphorePend(m_timeoutEvent, 0)) {
    }
}

namespace {
CDataGuarantee* AsChannel(CLinkItem* p)
{
    return static_cast<CDataGuarantee*>(p);
}
}  // namespace

// The key is the four address bytes. Callers hold m_dataLock, since the table and the channel
// found are guarded by it.
CDataGuarantee* CDataLayer::FindClient(const unsigned char* ip)
{
    if (ip == nullptr)
        return nullptr;
    CHashItem* h = m_clientTable.GetItem(CHashKey(ip, 4));
    return h != nullptr ? static_cast<CDataGuarantee*>(h) : nullptr;
}

// False for an address already known as well as for an empty pool; only the latter counts as a
// miss.
bool CDataLayer::AddClient(const unsigned char* ip)
{
    FATAL_ASSERT(m_bInit);
    if (ip == nullptr)
        return false;
    CPlatformServices::MutexLock(m_dataLock);
    bool added = false;
    if (FindClient(ip) == nullptr) {
        CLinkItem* p = m_freeClientList.GetFirst();
        if (p != nullptr) {
            CDataGuarantee* c = AsChannel(p);
            m_freeClientList.Remove(p);
            c->Init(this, &m_dataBlocks, &m_timer, ip);
            m_clientTable.AddItem(CHashKey(ip, 4), c);
            m_clientList.InsertLast(static_cast<CLinkItem*>(c));
            if (m_clientList.GetQuickCount() > m_clientHigh)
                m_clientHigh = m_clientList.GetQuickCount();
            added = true;
        } else {
            ++m_clientMisses;
        }
    }
    CPlatformServices::MutexUnlock(m_dataLock);
    return added;
}

// The reset gives back the channel's items, timers and block records before the channel returns to
// the pool. Called with the lock held.
void CDataLayer::RemoveClientLocked(CDataGuarantee* c)
{
    c->ResetDevice();
    m_clientTable.RemoveItem(c->Key);
    m_clientList.Remove(static_cast<CLinkItem*>(c));
    m_freeClientList.InsertLast(static_cast<CLinkItem*>(c));
}

bool CDataLayer::RemoveClient(const unsigned char* ip)
{
    FATAL_ASSERT(m_bInit);
    CPlatformServices::MutexLock(m_dataLock);
    CDataGuarantee* c = FindClient(ip);
    if (c != nullptr)
        RemoveClientLocked(c);
    CPlatformServices::MutexUnlock(m_dataLock);
    return c != nullptr;
}

void CDataLayer::RemoveAllClients()
{
    FATAL_ASSERT(m_bInit);
    CPlatformServices::MutexLock(m_dataLock);
    while (CLinkItem* p = m_clientList.GetFirst())
        RemoveClientLocked(AsChannel(p));
    // With no channel left, each channel and each transmit item must be back in its pool.
    FATAL_ASSERT(m_freeClientList.GetCount() == 128);
    FATAL_ASSERT(m_clientList.GetCount() == 0);
    FATAL_ASSERT(m_freeTransmitItems.GetCount() == (128 * 20));
    CPlatformServices::MutexUnlock(m_dataLock);
}

// The retried path uses key 0, which replaces nothing. The direct path adds no user to DataHandle,
// as the data is copied into the frame at once.
bool CDataLayer::Send(bool retried, unsigned char* ip, unsigned char* data, int length, void* DataHandle)
{
    FATAL_ASSERT(m_bInit);
    if (retried)
        return SendSuperseding(ip, data, length, DataHandle, 0);
    CPlatformServices::MutexLock(m_dataLock);
    CDataGuarantee* c = FindClient(ip);
    const bool ok = c != nullptr && c->SendDirect(data, length);
    CPlatformServices::MutexUnlock(m_dataLock);
    return ok;
}

bool CDataLayer::SendSuperseding(const unsigned char* ip, unsigned char* data, int length, void* DataHandle,
                                 unsigned supersedeKey)
{
    FATAL_ASSERT(m_bInit);
    CPlatformServices::MutexLock(m_dataLock);
    CDataGuarantee* c = FindClient(ip);
    const bool ok = c != nullptr && c->Send(data, length, m_resendMs, m_resends, DataHandle, supersedeKey);
    CPlatformServices::MutexUnlock(m_dataLock);
    return ok;
}

// Queues one shared payload for many peers under a single hold of the lock; each peer that takes
// it becomes a user of the block. keepingUp is set only for a known peer that refused the message.
void CDataLayer::SendSupersedingToEach(const unsigned char (*ips)[4], int count, unsigned char* data, int length,
                                       void* DataHandle, unsigned supersedeKey, int keepUpMs, bool* taken,
                                       bool* keepingUp)
{
    FATAL_ASSERT(m_bInit);
    CPlatformServices::MutexLock(m_dataLock);
    for (int i = 0; i < count; ++i) {
        CDataGuarantee* c = FindClient(ips[i]);
        taken[i] = c != nullptr && c->Send(data, length, m_resendMs, m_resends, DataHandle, supersedeKey);
        keepingUp[i] = !taken[i] && c != nullptr && c->KeepingUp(keepUpMs);
    }
    CPlatformServices::MutexUnlock(m_dataLock);
}

// Adds up what channels below their share could still claim and asks for more free items than
// that. If the share were 4 and two channels had 1 and 6 queued, 3 would be owed and a fourth free
// item needed.
bool CDataLayer::HasSpareTransmitItem()
{
    // Called by a channel, with the lock held.
    int owed = 0;
    for (CLinkItem* p = m_clientList.GetFirst(); p != nullptr; p = m_clientList.GetNext(p, false)) {
        const int queued = static_cast<CDataGuarantee*>(p)->QueuedCount();
        if (queued < ZIRE_ITEM_SHARE)
            owed += ZIRE_ITEM_SHARE - queued;
    }
    if (m_freeTransmitItems.GetQuickCount() > owed)
        return true;
    ++m_shareRefusals;
    return false;
}

bool CDataLayer::PeerKeepingUp(const unsigned char* ip, int withinMs)
{
    CPlatformServices::MutexLock(m_dataLock);
    CDataGuarantee* c = FindClient(ip);
    const bool up = c != nullptr && c->KeepingUp(withinMs);
    CPlatformServices::MutexUnlock(m_dataLock);
    return up;
}

void CDataLayer::OnReceiveData()
{
    if (m_pSocket == nullptr)
        return;
    // Everything that waits, in one wake-up: 128 devices answering one update
    // would otherwise cost a hand-over with the reader thread each. Bounded,
    // so that polls and resends still come between floods.
    unsigned char from[4] = {};
    // One frame buffer serves all datagrams, so each is handled to its end before the next read,
    // and two threads must not run this at once.
    for (int i = 0; i < ZIRE_RECEIVE_BATCH; ++i) {
        const int n = m_pSocket->ReceiveWaitingPacket(m_receiveFrame, sizeof m_receiveFrame, from);
        if (n <= 0)
            break;
        HandleDatagram(from, m_receiveFrame, n);
    }
    // Tried after a full batch too, so one call handles at most ZIRE_RECEIVE_BATCH + 1 datagrams.
    const int n = m_pSocket->ReceivePacket(m_receiveFrame, sizeof m_receiveFrame, from);
    if (n > 0)
        HandleDatagram(from, m_receiveFrame, n);
}

// Datagrams from an address without a channel are dropped. The channel pointer stays valid while
// Receive lets go of the lock, because channels live in a fixed pool.
void CDataLayer::HandleDatagram(const unsigned char* ip, unsigned char* data, int length)
{
    CPlatformServices::MutexLock(m_dataLock);
    if (CDataGuarantee* c = FindClient(ip))
        c->Receive(m_dataLock, data, length, m_ackDelayMs.load());
    CPlatformServices::MutexUnlock(m_dataLock);
}

// A delay of 0 turns waiting off: Receive then acknowledges at once.
void CDataLayer::SetAckDelay(int ms)
{
    m_ackDelayMs = ms < 0 ? 0 : ms;
}

// Has an effect only during a delivery, since Receive clears the mark before and after it.
void CDataLayer::LetAckWait(const unsigned char* ip)
{
    CPlatformServices::MutexLock(m_dataLock);
    if (CDataGuarantee* c = FindClient(ip))
        c->m_ackMayWait = true;
    CPlatformServices::MutexUnlock(m_dataLock);
}

// Returns the shortest time until another acknowledgement falls due, or -1 if none is owed: 20, -1
// and 5 give 5.
int CDataLayer::SendDueAcks()
{
    const int delay = m_ackDelayMs.load();
    int next = -1;
    CPlatformServices::MutexLock(m_dataLock);
    const PlatformTime now = CPlatformServices::GetTimeNow();
    for (CLinkItem* p = m_clientList.GetFirst(); p != nullptr; p = m_clientList.GetNext(p, false)) {
        const int left = AsChannel(p)->SendAckIfDue(now, delay);
        if (left >= 0 && (next < 0 || left < next))
            next = left;
    }
    CPlatformServices::MutexUnlock(m_dataLock);
    return next;
}

// The event does not say which channel expired, so each one is looked at; those without the flag
// return at once.
void CDataLayer::HandleDeviceTimeout()
{
    CPlatformServices::MutexLock(m_dataLock);
    for (CLinkItem* p = m_clientList.GetFirst(); p != nullptr; p = m_clientList.GetNext(p, false))
        AsChannel(p)->ProcessResend();
    CPlatformServices::MutexUnlock(m_dataLock);
}

// Reports each failure once by clearing its mark. Failures that do not fit in max stay marked for
// the next call.
int CDataLayer::TakeFailedClients(unsigned char (*ips)[4], int max)
{
    int n = 0;
    CPlatformServices::MutexLock(m_dataLock);
    for (CLinkItem* p = m_clientList.GetFirst(); p != nullptr && n < max; p = m_clientList.GetNext(p, false)) {
        CDataGuarantee* c = AsChannel(p);
        if (!c->m_bInvalidTarget)
            continue;
        c->m_bInvalidTarget = false;
        memcpy(ips[n++], c->m_ipAddress, 4);
    }
    CPlatformServices::MutexUnlock(m_dataLock);
    return n;
}

// Runs on the timer thread. The flag is set before the post, so the thread that wakes finds it.
void CDataLayer::OnTimeout(void* arg)
{
    CPlatformServices::MutexLock(m_dataLock);
    static_cast<CDataGuarantee*>(arg)->m_bTimeoutInProgress = true;
    CPlatformServices::MutexUnlock(m_dataLock);
    CPlatformServices::SemaphorePost(m_timeoutEvent);
}

void CDataLayer::OnDeviceFailure(void* arg)
{
    // Called with the lock held, from a channel.
    static_cast<CDataGuarantee*>(arg)->m_bInvalidTarget = true;
    // The same event as for resends, so whoever waits on it has to look for failed peers too.
    CPlatformServices::SemaphorePost(m_timeoutEvent);
}

bool CDataLayer::ResetDevice(unsigned char* ip)
{
    CPlatformServices::MutexLock(m_dataLock);
    CDataGuarantee* c = FindClient(ip);
    if (c != nullptr)
        c->ResetDevice();
    CPlatformServices::MutexUnlock(m_dataLock);
    return c != nullptr;
}

// Called with the lock held. The item is on no list afterwards; the channel must queue it or give
// it back.
CTransmitItem* CDataLayer::AllocatedTransmitItem()
{
    CLinkItem* p = m_freeTransmitItems.GetFirst();
    if (p == nullptr) {
        ++m_itemMisses;
        return nullptr;
    }
    m_freeTransmitItems.Remove(p);
    const int inUse = ZIRE_TRANSMIT_ITEMS - m_freeTransmitItems.GetQuickCount();
    if (inUse > m_itemHigh)
        m_itemHigh = inUse;
    return static_cast<CTransmitItem*>(p);
}

void CDataLayer::FreeTransmitItem(CTransmitItem* item)
{
    if (item == nullptr)
        return;
    item->Initialise();
    m_freeTransmitItems.InsertLast(item);
    // Posted only while someone waits, so that the count does not grow with ordinary traffic.
    if (m_itemWaiters > 0)
        CPlatformServices::SemaphorePost(m_itemFreed);
}

// True is only a snapshot and reserves nothing. An item freed between the check and the wait posts
// no wake-up, so the wait goes in slices: a bound of 50 gives about 20, 20 and 10 ms.
bool CDataLayer::WaitForTransmitItem(int boundMs)
{
    const PlatformTime start = CPlatformServices::GetTimeNow();
    for (;;) {
        if (FreeTransmitItemCount() > 0)
            return true;
        const int left = boundMs - CPlatformServices::GetDifferenceMs(CPlatformServices::GetTimeNow(), start);
        if (left <= 0)
            return false;
        WaitForFreedItem(left < 20 ? left : 20);
    }
}

void CDataLayer::WaitForFreedItem(int boundMs)
{
    CPlatformServices::MutexLock(m_dataLock);
    ++m_itemWaiters;
    CPlatformServices::MutexUnlock(m_dataLock);
    // The lock is released here because freeing an item needs it.
    CPlatformServices::SemaphorePend(m_itemFreed, boundMs < 1 ? 1 : boundMs);
    CPlatformServices::MutexLock(m_dataLock);
    // The last waiter removes leftover posts, which would otherwise wake a later waiter for
    // nothing.
    if (--m_itemWaiters == 0) {
        while (CPlatformServices::SemaphorePend(m_itemFreed, 0)) {
        }
    }
    CPlatformServices::MutexUnlock(m_dataLock);
}

// Applies to messages queued from now on; an item already queued keeps the values it was given.
void CDataLayer::SetResendTiming(int timeoutMs, int retries)
{
    m_resendMs = timeoutMs < 1 ? 1 : timeoutMs;
    m_resends = retries < 0 ? 0 : retries;
}

bool CDataLayer::SendPacket(unsigned char* ip, unsigned char* data, int length)
{
    return m_pSocket != nullptr && m_pSocket->SendPacket(ip, data, length);
}

PlatformSemaphoreHandle CDataLayer::GetOnDataHandle()
{
    return m_pSocket != nullptr ? m_pSocket->GetEventHandle() : nullptr;
}

// m_dataLock is not taken: this may wait for a block, and acknowledgements, which free blocks, are
// handled under that lock.
void* CDataLayer::AllocateDataBlock(unsigned char** data, int length)
{
    return m_dataBlocks.GetDataBlock(data, length);
}

bool CDataLayer::DeallocateDataBlock(void* block)
{
    return m_dataBlocks.ReleaseDataBlock(block);
}

bool CDataLayer::HasFreeDataBlocks()
{
    return m_dataBlocks.HasFreeBlocks();
}


int CDataLayer::FreeTransmitItemCount()
{
    CPlatformServices::MutexLock(m_dataLock);
    const int n = m_freeTransmitItems.GetQuickCount();
    CPlatformServices::MutexUnlock(m_dataLock);
    return n;
}

// FreeTransmitItemCount takes the lock itself.
int CDataLayer::TransmitItemsInUse() { return ZIRE_TRANSMIT_ITEMS - FreeTransmitItemCount(); }

int CDataLayer::TransmitItemsHighWater()
{
    CPlatformServices::MutexLock(m_dataLock);
    const int n = m_itemHigh;
    CPlatformServices::MutexUnlock(m_dataLock);
    return n;
}

unsigned CDataLayer::TransmitItemsMissed()
{
    CPlatformServices::MutexLock(m_dataLock);
    const unsigned n = m_itemMisses;
    CPlatformServices::MutexUnlock(m_dataLock);
    return n;
}

int CDataLayer::ChannelsInUse()
{
    CPlatformServices::MutexLock(m_dataLock);
    const int n = m_clientList.GetQuickCount();
    CPlatformServices::MutexUnlock(m_dataLock);
    return n;
}

int CDataLayer::ChannelsHighWater()
{
    CPlatformServices::MutexLock(m_dataLock);
    const int n = m_clientHigh;
    CPlatformServices::MutexUnlock(m_dataLock);
    return n;
}

unsigned CDataLayer::ShareRefusals()
{
    CPlatformServices::MutexLock(m_dataLock);
    const unsigned n = m_shareRefusals;
    CPlatformServices::MutexUnlock(m_dataLock);
    return n;
}

unsigned CDataLayer::ChannelsMissed()
{
    CPlatformServices::MutexLock(m_dataLock);
    const unsigned n = m_clientMisses;
    CPlatformServices::MutexUnlock(m_dataLock);
    return n;
}

// True while an expiry is flagged that HandleDeviceTimeout has not yet dealt with.
bool CDataLayer::TimeoutPending()
{
    CPlatformServices::MutexLock(m_dataLock);
    bool pending = false;
    for (CLinkItem* p = m_clientList.GetFirst(); p != nullptr && !pending; p = m_clientList.GetNext(p, false))
        pending = AsChannel(p)->m_bTimeoutInProgress;
    CPlatformServices::MutexUnlock(m_dataLock);
    return pending;
}

// Gives -1 for an unknown peer, to tell it from one with an empty queue.
int CDataLayer::QueuedTo(const unsigned char* ip)
{
    CPlatformServices::MutexLock(m_dataLock);
    CDataGuarantee* c = FindClient(ip);
    const int n = c != nullptr ? c->QueuedCount() : -1;
    CPlatformServices::MutexUnlock(m_dataLock);
    return n;
}
