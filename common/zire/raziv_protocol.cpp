/*
 * Takes each panel from offline through a query and a file download to online, then carries route,
 * lock and salvo traffic between the online panels and the routing side. ProcessProtocol is the
 * thread loop: it receives, polls, times out silent panels and reports state changes, while
 * ProcessResponse moves a panel from one state to the next and ProcessData sends what the new
 * state calls for. Updates go to the online panels through SendOnlineDevicesMessage, which may run
 * on another thread. A device record is either on the free list or on the list of its state, and
 * m_lock guards the records, the lists, the watched destinations and the last updates.
 * InitResources must run once before Init, and Init before devices are added, since Init resets
 * all records.
 */
#include "common/zire/raziv_protocol.h"

#include <stdio.h>
#include <string.h>

#include "common/base/sc_assert.h"
#include "common/base/trace.h"
#include "common/protocols/zelnor/zelnor_interpreter.h"
#include "common/routing/device_manager.h"
#include "common/routing/protocol_manager.h"
#include "config/device_config_source.h"
#include "config/sc_config.h"
#include "platform_linux/port_io.h"

#define RAZIV_TRACE(...) SC_TRACE(TRACE_RAZIV, __VA_ARGS__)
#define IP4(ip) (ip)[0], (ip)[1], (ip)[2], (ip)[3]

namespace {

// These three have PutHeader's layout, a type byte and a two-byte length. The length is zero
// because no body follows.
const unsigned char kOffPoll[3] = {'N', 0, 0};
const unsigned char kOnPoll[3] = {'O', 0, 0};
const unsigned char kQuery[3] = {'P', 0, 0};
// The fixed first five bytes of a configuration block's body. GetDownloadData puts the block
// number and its flags in the sixth byte and the file data after that.
const unsigned char kBlockHeader[5] = {0x01, 0x00, 0x02, 0x00, 0x00};
const int kOnPollMs = 500;
// Limits the silence of a device both while it is queried and while it downloads.
const int kQueryTimeoutMs = 3000;
// Ten on-poll periods: an online device that owes a reply goes offline once nothing at all has
// come from it for this long.
const int kOnlineTimeoutMs = 5000;

// The pools count in int; the census in unsigned.
unsigned U(int n)
{
    // A negative count reads as 0; a plain cast would turn -1 into a huge figure.
    return n > 0 ? static_cast<unsigned>(n) : 0u;
}

// An unchecked downcast, valid for items taken from the device lists, which hold nothing but
// device records. Null stays null.
CZirodozireDevice* AsDevice(CLinkItem* p)
{
    return static_cast<CZirodozireDevice*>(p);
}

// Messages of which a device that lags behind needs only the latest: an
// unsent one queued to it is dropped when a newer one of its key comes.
const unsigned kOnPollKey = 1;

// The top bits tell the kind of message, then come the destination and the levels. Destination 5
// with levels 3 gives 0x20050003. Because the levels are part of the key, an update for one level
// set does not push out an unsent one for another level set of the same destination.
unsigned RouteKey(TSrcDest dest, TLevel levels)
{
    return 2u << 28 | (static_cast<unsigned>(dest) & 0xFFFu) << 16 | levels;
}

// Destination 5 gives 0x30000005. The leading 3 keeps it apart from every route key, which starts
// with 2, and from kOnPollKey, so a lock update never replaces an unsent route update.
unsigned LockKey(TSrcDest dest)
{
    return 3u << 28 | dest;
}

// The length goes high byte first and counts the body without these three bytes: a body of 300
// bytes is written as 0x01, 0x2C.
void PutHeader(unsigned char* msg, unsigned char type, int length)
{
    msg[0] = type;
    msg[1] = static_cast<unsigned char>((length >> 8) & 0xFF);
    msg[2] = static_cast<unsigned char>(length & 0xFF);
}

}  // namespace

// Shared by all instances and atomic, because the protocol thread reads it on each pass without
// taking a lock.
std::atomic<int> CRazivProtocol::s_offPollMs(1000);

// A value out of range gives the default and is not moved to the nearest bound: 0 and 1500 both
// become 1000. The thread is not woken, so a shorter period counts from its next pass on.
void CRazivProtocol::SetOffPollPeriodMs(int ms)
{
    s_offPollMs = ms >= 1 && ms <= 1000 ? ms : 1000;
}

CRazivProtocol::CRazivProtocol()
    : m_lastOfflineDevice(nullptr),
      m_lastOnlineDevice(nullptr),
      m_configProvider(nullptr),
      m_watchedDests{},
      m_lastUpdate{},
      m_staticLock(),
      m_lock(nullptr),
      m_bInitd(false),
      m_lastOffPoll(0),
      m_lastOnPoll(0),
      m_statusDirty(false),
      m_onlineCount(0),
      m_sWake(),
      m_wake(nullptr),
      m_deviceHigh(0),
      m_deviceMisses(0)
{
    ProtocolType = PROTOCOL_ZIRODOZIRE;
    ProtocolName = "RL_SERVER";
    ProtocolCanOwnDevices = true;
    TraceSetName(TRACE_RAZIV, "Raziv");
    TraceDisable(TRACE_RAZIV);
}

// Runs once, before any other thread uses the object, since the lock and the wake semaphore are
// created here. All records start on the free list.
void CRazivProtocol::InitResources()
{
    FATAL_ASSERT(!m_bInitd);
    CProtocol::InitResources();
    m_lock = CPlatformServices::MutexAllocate(&m_staticLock);
    m_wake = CPlatformServices::SemaphoreAllocate(&m_sWake, 0);
    for (CZirodozireDevice& d : m_devicePool)
        FreeDevice(&d);
    InitDataLayerResources();
    // Set last: the figure methods return zeros while it is false, so they touch neither the null
    // lock nor the pools too early.
    m_bInitd = true;
}

// The caller has already taken the record off its state list and out of the address lookup; here
// it is only marked and linked into the free list. PANEL_STATE_END means that it is on no state
// list.
void CRazivProtocol::FreeDevice(CZirodozireDevice* d)
{
    d->DeviceId = -1;
    d->State = PANEL_STATE_END;
    d->Handle = nullptr;
    d->ReplyExpected = false;
    d->Changed = true;
    // Invalidates the copies of this record that a sender took before. Without it, a message under
    // way could go to the next device that gets the same record.
    ++d->Generation;
    m_freeList.InsertLast(static_cast<CLinkItem*>(d));
}

// Starts a new configuration on resources that are kept from one to the next. The figures are
// traced before Reset, which would hand leftover records back and so hide a leak.
void CRazivProtocol::Init(IDatagramPortIO* pPort, CProtocolManager* pPm, IDeviceConfigSource* configProvider)
{
    FATAL_ASSERT(m_bInitd);
    // What the previous configuration left lent out (its threads are parked
    // now): all zero unless a record leaked.
    CDataBlockManager* b = GetBlockManager();
    SC_TRACE(TRACE_CONFIGURATION,
             "Zirodozire - in use at start: devices %d channels %d items %d blocks %d users %d timers %d"
             " (most items %d, blocks %d)\n",
             DevicesInUse(), ChannelsInUse(), TransmitItemsInUse(), b->BlocksInUse(), b->UsersInUse(),
             GetTimer()->InUse(), TransmitItemsHighWater(), b->BlocksHighWater());
    CPlatformServices::MutexLock(m_lock);
    m_configProvider = configProvider;
    m_lastOfflineDevice = nullptr;
    m_lastOnlineDevice = nullptr;
    // Destinations count as watched again only after a panel of the new configuration has
    // interrogated them.
    memset(m_watchedDests, 0, sizeof m_watchedDests);
    for (SLastUpdate& u : m_lastUpdate)
        u = {false, 0, 0};
    // Given up here because Reset takes m_lock itself.
    CPlatformServices::MutexUnlock(m_lock);
    Reset();
    CDataLayer::Init(pPort);
    CProtocol::Init(pPm);
    // A wake-up left from the previous configuration's stop.
    while (CPlatformServices::SemaphorePend(m_wake, 0)) {
    }
    // Both poll clocks start now, so the first polls fall due one full period later and not on the
    // thread's first pass.
    m_lastOffPoll = m_lastOnPoll = CPlatformServices::GetTimeNow();
}

// Called with m_lock held, and the result is good only while it stays held. The lookup key is the
// four address bytes; a null or unknown address gives null.
CZirodozireDevice* CRazivProtocol::FindDevice(const unsigned char* ip)
{
    if (ip == nullptr)
        return nullptr;
    CHashItem* h = m_ipLookup.GetItem(CHashKey(ip, 4));
    return h != nullptr ? static_cast<CZirodozireDevice*>(h) : nullptr;
}

// Claims a channel in the data layer first and a record second. It returns false, leaving nothing
// claimed, for a null address, an address already in use or a full pool. On success the device is
// offline and waits for its turn at the off poll.
bool CRazivProtocol::AddDevice(int deviceId, void* handle, const unsigned char* ipAddress)
{
    FATAL_ASSERT(m_bInitd);
    if (ipAddress == nullptr)
        return false;
    CPlatformServices::MutexLock(m_lock);
    bool added = false;
    if (AddClient(ipAddress)) {
        CLinkItem* p = m_freeList.GetFirst();
        if (p != nullptr) {
            CZirodozireDevice* d = AsDevice(p);
            m_freeList.Remove(p);
            memcpy(d->IpAddress, ipAddress, 4);
            d->DeviceId = deviceId;
            d->TypeCode = 0;
            d->DownloadIndex = 0;
            d->Handle = handle;
            d->Version = 0;
            d->Changed = true;
            d->ReplyExpected = false;
            d->ReportedOnline = false;
            d->ChannelFailed = false;
            d->Heard = false;
            // Stays until the device has left the offline state once, because GoOffline does not
            // overwrite the reason of a device that is already offline.
            d->OfflineReason = ZIRE_OFFLINE_NEVER_ANSWERED;
            d->State = PANEL_STATE_END;
            ++d->Generation;
            m_ipLookup.AddItem(CHashKey(ipAddress, 4), d);
            // The old state is PANEL_STATE_END, so the record is linked into the offline list
            // without resetting its fresh channel. The 0 lets the first off-poll turn poll it at
            // once.
            SetPanelState(PANEL_OFFLINE, d, 0);
            // Counted after the record has left the free list, so the device just added is
            // included.
            const int inUse = ZIRE_DEVICES - m_freeList.GetQuickCount();
            if (inUse > m_deviceHigh)
                m_deviceHigh = inUse;
            added = true;
            RAZIV_TRACE("RAZIV: AddDevice - Device %d.%d.%d.%d added\n", IP4(ipAddress));
        } else {
            ++m_deviceMisses;
            // Gives the channel back. Otherwise the address would stay taken in the data layer
            // with no record behind it.
            RemoveClient(ipAddress);
            SC_TRACE(TRACE_CONFIGURATION, "Could not add Zirodozire device %x: all %d in use\n", deviceId, ZIRE_DEVICES);
        }
    } else if (FindDevice(ipAddress) != nullptr) {
        SC_TRACE(TRACE_CONFIGURATION, "Could not add Zirodozire device %x: address %d.%d.%d.%d already in use\n",
                 deviceId, IP4(ipAddress));
    } else {
        // Channels and records come in pairs of 128.
        ++m_deviceMisses;
        SC_TRACE(TRACE_CONFIGURATION, "Could not add Zirodozire device %x: all %d in use\n", deviceId, ZIRE_DEVICES);
    }
    CPlatformServices::MutexUnlock(m_lock);
    return added;
}

// Works only on a port that offers a datagram interface; with any other, or none, it returns false
// before Init has changed anything.
bool CRazivProtocol::StartOnPort(IPortIO* port, const char*, SPortSettings*, const SProtocolSetup& setup)
{
    IDatagramPortIO* datagram = port != nullptr ? port->getDatagram() : nullptr;
    if (datagram == nullptr)
        return false;
    Init(datagram, setup.ProtocolManager, setup.DeviceConfigs);
    SC_TRACE(TRACE_CONFIGURATION, "Protocol - Zirodozire protocol started\n");
    return true;
}

bool CRazivProtocol::AttachConfiguredDevice(SDeviceSettings* device, void* configHandle, const SProtocolSetup&)
{
    if (device == nullptr || !AddDevice(device->DeviceVebus, configHandle, device->DeviceIpAddress))
        return false;
    SC_TRACE(TRACE_CONFIGURATION, "Device - Device %x attached to Zirodozire protocol\n", device->DeviceVebus);
    return true;
}

// Both the data layer and the lookup must know the address, otherwise nothing is freed and false
// comes back.
bool CRazivProtocol::RemoveDevice(const unsigned char* ipAddress)
{
    FATAL_ASSERT(m_bInitd);
    CPlatformServices::MutexLock(m_lock);
    CZirodozireDevice* d = RemoveClient(ipAddress) ? FindDevice(ipAddress) : nullptr;
    if (d != nullptr) {
        RAZIV_TRACE("RAZIV: RemoveDevice - Device %d.%d.%d.%d removed\n", IP4(ipAddress));
        m_ipLookup.RemoveItem(d->Key);
        // Read now because FreeDevice overwrites the state. OnlineSetChanged must come after the
        // removal, as it counts the online list.
        const bool wasOnline = d->State == PANEL_ONLINE;
        // The off-poll cursor names a record, which stays valid when freed.
        if (m_lastOnlineDevice == d) {
            CZirodozireDevice* prev = AsDevice(ListOf(d->State).GetPrevious(d, true));
            m_lastOnlineDevice = prev != d ? prev : nullptr;
        }
        if (d->State < PANEL_STATE_END)
            ListOf(d->State).Remove(static_cast<CLinkItem*>(d));
        FreeDevice(d);
        if (wasOnline)
            OnlineSetChanged();
    }
    CPlatformServices::MutexUnlock(m_lock);
    return d != nullptr;
}

// Hands every record still lent out back to the free list, together with its channel and its
// lookup entry. It is run at the start of a configuration and again when the protocol thread ends.
void CRazivProtocol::Reset()
{
    FATAL_ASSERT(m_bInitd);
    CPlatformServices::MutexLock(m_lock);
    m_lastOfflineDevice = nullptr;
    m_lastOnlineDevice = nullptr;
    for (CZirodozireDevice& d : m_devicePool) {
        if (m_freeList.IsMemberOf(&d))
            continue;
        RemoveClient(d.IpAddress);
        m_ipLookup.RemoveItem(d.Key);
        // A record in PANEL_STATE_END is on no state list, and ListOf has no list for that value.
        if (d.State < PANEL_STATE_END)
            ListOf(d.State).Remove(static_cast<CLinkItem*>(&d));
        FreeDevice(&d);
    }
    // Set directly and not through OnlineSetChanged, so a reset neither asks for a status report
    // nor wakes the thread.
    m_onlineCount = 0;
    RAZIV_TRACE("RAZIV: Reset all devices\n");
    // A record missing here was lost from the lists, and the pool would shrink with every
    // configuration.
    FATAL_ASSERT(m_freeList.GetCount() == 128);
    CPlatformServices::MutexUnlock(m_lock);
}

bool CRazivProtocol::IsDeviceOnline(const unsigned char* ip)
{
    CPlatformServices::MutexLock(m_lock);
    CZirodozireDevice* d = FindDevice(ip);
    const bool online = d != nullptr && d->State == PANEL_ONLINE;
    CPlatformServices::MutexUnlock(m_lock);
    return online;
}

// The answer can be out of date as soon as the lock is released. SendOnlineDevicesMessage uses it
// only to save itself a block, and reads the list again under the lock.
bool CRazivProtocol::HasOnlineDevices()
{
    CPlatformServices::MutexLock(m_lock);
    const bool any = ListOf(PANEL_ONLINE).HasItems();
    CPlatformServices::MutexUnlock(m_lock);
    return any;
}

// ------------------------------------------------------------ states

bool CRazivProtocol::SetPanelState(ePanelState state, CZirodozireDevice* device)
{
    // Called with m_lock held. PANEL_STATE_END is refused as a target: a record gets it from
    // FreeDevice, not by a change of state.
    if (state >= PANEL_STATE_END || device == nullptr)
        return false;
    const ePanelState old = device->State;
    // The record leaves its old list before it is appended to the new one. Setting the state it
    // already has moves it to the end of the same list, as happens with each acknowledged block of
    // a download that goes on.
    if (old < PANEL_STATE_END) {
        CLinkedList& l = ListOf(old);
        if (m_lastOnlineDevice == device) {
            CZirodozireDevice* prev = AsDevice(l.GetPrevious(device, true));
            m_lastOnlineDevice = prev != device ? prev : nullptr;
        }
        l.Remove(static_cast<CLinkItem*>(device));
    }
    // The channel is reset only when a session ends. A device just added, or one already offline,
    // has no session to end.
    if (state == PANEL_OFFLINE && old != PANEL_OFFLINE && old != PANEL_STATE_END) {
        CDataLayer::ResetDevice(device->IpAddress);
        device->ChannelFailed = false;
        // A new session: a sender that captured the device before must not
        // deliver an older message into the next one.
        ++device->Generation;
    }
    device->State = state;
    ListOf(state).InsertLast(static_cast<CLinkItem*>(device));
    // Fires only when the device enters or leaves the online list, and after both lists are up to
    // date, since the count is taken from them.
    if ((old == PANEL_ONLINE) != (state == PANEL_ONLINE))
        OnlineSetChanged();
    return true;
}

// m_lock held.
void CRazivProtocol::OnlineSetChanged()
{
    const int online = ListOf(PANEL_ONLINE).GetQuickCount();
    // While nobody was online, updates were not handed to this protocol: the
    // last one sent per destination says nothing about the table any more.
    if (m_onlineCount.load() == 0 && online > 0) {
        for (SLastUpdate& u : m_lastUpdate)
            u.Valid = false;
    }
    m_onlineCount = online;
    m_statusDirty = true;
    // The protocol thread reports it, whichever thread made the change.
    CPlatformServices::SemaphorePost(m_wake);
}

// remainTime counts off-poll turns, not milliseconds. With 2, SendOffPoll passes over the device
// on its first two turns and polls it on the third.
bool CRazivProtocol::SetPanelState(ePanelState state, CZirodozireDevice* device, int remainTime)
{
    if (device != nullptr)
        device->RemainInState = remainTime;
    return SetPanelState(state, device);
}

void CRazivProtocol::GoOffline(CZirodozireDevice* device, eZireOfflineReason why)
{
    // The reason is why it went: a second step of the same failure keeps it.
    if (device->State != PANEL_OFFLINE)
        device->OfflineReason = why;
    // Cleared so that a late acknowledgement from the ended session is not taken for the answer to
    // an off poll, which alone may lead an offline device to the query.
    device->ReplyExpected = false;
    SetPanelState(PANEL_OFFLINE, device);
}

// Compares each record with what was last reported. A device that went online and offline again
// between two passes therefore gives no report. The array cannot overflow, as a record adds at
// most one entry.
void CRazivProtocol::ReportDeviceStates()
{
    struct SReport {
        int Id;
        bool Online;
    } reports[ZIRE_DEVICES];
    int n = 0;
    CPlatformServices::MutexLock(m_lock);
    if (m_statusDirty) {
        m_statusDirty = false;
        for (CZirodozireDevice& d : m_devicePool) {
            const bool online = d.State == PANEL_ONLINE;
            // A free record has id -1 and is passed over, so a device removed while online is not
            // reported from here.
            if (d.DeviceId < 0 || online == d.ReportedOnline)
                continue;
            d.ReportedOnline = online;
            reports[n++] = {d.DeviceId, online};
        }
    }
    // SetDeviceStatus is called from the copies after unlocking, so it neither holds up other
    // threads nor depends on records that may change meanwhile.
    CPlatformServices::MutexUnlock(m_lock);
    for (int i = 0; i < n; ++i)
        SetDeviceStatus(reports[i].Id, reports[i].Online);
}

// ------------------------------------------------------------ thread

void CRazivProtocol::ProcessProtocol()
{
    // Only this thread sends what waits: while it runs, a device's plain
    // answers are acknowledged with the next message to it.
    SetAckDelay(ZIRE_ACK_DELAY_MS);
    // Negative means that no acknowledgement is owed, so none shortens the wait.
    int ackDue = -1;
    while (ProtocolThreadAlive()) {
        // Data first, then the resend and failure event, then the wake-up (a
        // stop, a device state to report). With none posted the thread
        // sleeps until its next poll, reply time-out or owed acknowledgement
        // falls due.
        PlatformSemaphoreHandle h[3] = {GetOnDataHandle(), GetTimeoutEventHandle(), m_wake};
        // The wait is the shortest of the next poll, the next reply time-out and the next owed
        // acknowledgement.
        int due = NextJobDueMs(CPlatformServices::GetTimeNow());
        if (ackDue >= 0 && ackDue < due)
            due = ackDue;
        const int wait = IStreamPortIO::WaitForJobMs(due);
        // The multi-semaphore wait counts its bound in tenths of a millisecond.
        const int got = CPlatformServices::SemaphorePend(h, 3, wait * 10);
        // A wake-up and a plain time-out need no branch: the jobs below run on every pass,
        // whatever ended the wait.
        if (got == 0) {
            OnReceiveData();
        } else if (got == 1) {
            // A card that lost control since the last pass takes its devices
            // offline before any of their messages is sent again.
            CheckDeviceTimeouts();
            HandleDeviceTimeout();
            DropFailedDevices();
        }
        const PlatformTime now = CPlatformServices::GetTimeNow();
        if (CPlatformServices::GetDifferenceMs(now, m_lastOffPoll) >= s_offPollMs.load()) {
            // Taken from the clock and not advanced by one period, so a late pass causes no burst.
            // If 2500 ms have gone by with a period of 1000, one poll is sent and the next is due
            // 1000 ms from now.
            m_lastOffPoll = now;
            SendOffPoll();
        }
        if (CPlatformServices::GetDifferenceMs(now, m_lastOnPoll) >= kOnPollMs) {
            m_lastOnPoll = now;
            SendOnPoll();
        }
        // Done on every pass and before the report, so a device that goes offline here is reported
        // in the same pass.
        CheckDeviceTimeouts();
        ReportDeviceStates();
        // Last in the pass, after the polls that may go to the same devices. The result bounds the
        // next wait.
        ackDue = SendDueAcks();
    }
    // This loop was what sent delayed acknowledgements; with it over, none may be left waiting.
    SetAckDelay(0);
    // Every record goes back now, so the pools are full while no
    // configuration runs; a thread waiting for a block wakes up empty.
    GetBlockManager()->Shutdown();
    Reset();
    RemoveAllClients();
}

// Returns the ms until the protocol thread must act. With an off-poll period of 1000 and 700 ms
// gone it starts from 300; a device online and 450 ms since the last on poll bring it down to 50.
int CRazivProtocol::NextJobDueMs(PlatformTime now)
{
    int due = s_offPollMs.load() - CPlatformServices::GetDifferenceMs(now, m_lastOffPoll);
    CPlatformServices::MutexLock(m_lock);
    // On polls only matter with a device online; their clock runs on
    // regardless, at the passes the thread makes anyway.
    if (ListOf(PANEL_ONLINE).HasItems()) {
        const int onPoll = kOnPollMs - CPlatformServices::GetDifferenceMs(now, m_lastOnPoll);
        if (onPoll < due)
            due = onPoll;
    }
    // A device that owes a reply goes offline when its time-out passes. One
    // marked by the update thread since is looked at by the next on poll.
    for (int s = PANEL_QUERYING; s <= PANEL_ONLINE; ++s) {
        // Must match the limits in CheckDeviceTimeouts: a longer one here lets a time-out pass
        // unnoticed for a while, a shorter one makes the thread wake with nothing to do. The loop
        // relies on querying, downloading and online following one another in ePanelState.
        const int limit = s == PANEL_ONLINE ? kOnlineTimeoutMs : kQueryTimeoutMs;
        CLinkedList& l = ListOf(static_cast<ePanelState>(s));
        for (CLinkItem* p = l.GetFirst(); p != nullptr; p = l.GetNext(p, false)) {
            const CZirodozireDevice* d = AsDevice(p);
            // A device that owes nothing cannot time out, however long it is silent, so it sets no
            // deadline.
            if (!d->ReplyExpected)
                continue;
            const int left = limit - CPlatformServices::GetDifferenceMs(now, d->LastRxComms);
            if (left < due)
                due = left;
        }
    }
    CPlatformServices::MutexUnlock(m_lock);
    // A job that is overdue gives a negative number; 0 makes the thread look at its handles
    // without sleeping.
    return due < 0 ? 0 : due;
}

// Shutting down the block manager frees a sender that waits for a block. The wake-up is posted
// last, so the protocol thread finds the rest of the shutdown done when it leaves its wait.
void CRazivProtocol::ProcessShutdown()
{
    CProtocol::ProcessShutdown();
    GetBlockManager()->Shutdown();
    CPlatformServices::SemaphorePost(m_wake);
}

// Marks the devices but changes no state. An online device that is marked goes offline when its
// next message comes in, see ProcessResponse; a silent one is left to the time-outs.
void CRazivProtocol::DropFailedDevices()
{
    unsigned char failed[ZIRE_CHANNELS][4];
    const int n = TakeFailedClients(failed, ZIRE_CHANNELS);
    if (n == 0)
        return;
    CPlatformServices::MutexLock(m_lock);
    for (int i = 0; i < n; ++i) {
        CZirodozireDevice* d = FindDevice(failed[i]);
        // An offline device is not marked. The flag is cleared when a device goes offline, so a
        // mark set afterwards would last into the next session and end it at the first message
        // received online.
        if (d != nullptr && d->State != PANEL_OFFLINE)
            d->ChannelFailed = true;
    }
    CPlatformServices::MutexUnlock(m_lock);
}

// Gives a turn to at most one offline device per call, so with ten offline devices and a period of
// 1000 ms each gets a turn about every 10 seconds.
void CRazivProtocol::SendOffPoll()
{
    if (!CPlatformServices::IsCardMaster())
        return;
    CPlatformServices::MutexLock(m_lock);
    // The turn goes round the records, not the offline list: a device that
    // fails and rejoins the list at once would otherwise come straight
    // after the cursor again and starve every other.
    CZirodozireDevice* d = nullptr;
    // With no cursor the search starts at record 0. Otherwise it starts after the record that had
    // the last turn and ends with that record itself, so a device that is alone offline is found
    // again each time.
    const int last = m_lastOfflineDevice != nullptr ? static_cast<int>(m_lastOfflineDevice - m_devicePool) : -1;
    for (int i = 1; i <= ZIRE_DEVICES && d == nullptr; ++i) {
        CZirodozireDevice* c = &m_devicePool[(last + i) % ZIRE_DEVICES];
        if (c->DeviceId >= 0 && c->State == PANEL_OFFLINE)
            d = c;
    }
    if (d != nullptr) {
        m_lastOfflineDevice = d;
        // Waiting uses up the turn: no other device is polled in its place.
        if (d->RemainInState > 0) {
            --d->RemainInState;
        } else {
            RAZIV_TRACE("RAZIV: Off poll device %d.%d.%d.%d\n", IP4(d->IpAddress));
            // Sent as not retried, unlike queries and blocks, because the device's next turn polls
            // it again anyway. SendMessage also sets ReplyExpected, without which the answer would
            // be ignored.
            SendMessage(d, kOffPoll, sizeof kOffPoll, false);
        }
    }
    CPlatformServices::MutexUnlock(m_lock);
}

// Polls all online devices in one call. The shared key means that a device which has not yet been
// sent the last poll has the new one take its place, so polls do not pile up.
void CRazivProtocol::SendOnPoll()
{
    if (!CPlatformServices::IsCardMaster())
        return;
    CPlatformServices::MutexLock(m_lock);
    CLinkedList& l = ListOf(PANEL_ONLINE);
    for (CLinkItem* p = l.GetFirst(); p != nullptr; p = l.GetNext(p, false)) {
        CZirodozireDevice* d = AsDevice(p);
        RAZIV_TRACE("RAZIV: On poll device %d.%d.%d.%d\n", IP4(d->IpAddress));
        // The fixed message lives in constant storage for as long as it is queued.
        SendSuperseding(d->IpAddress, const_cast<unsigned char*>(kOnPoll), sizeof kOnPoll, nullptr, kOnPollKey);
        d->LastTxComms = CPlatformServices::GetTimeNow();
        // Set whether or not the poll was taken, so a device with a full queue is timed like the
        // others.
        d->ReplyExpected = true;
    }
    CPlatformServices::MutexUnlock(m_lock);
}

// ReplyExpected is set even when Send refuses the message; the result tells the caller, and
// ProcessData then takes the device offline. Called with m_lock held.
bool CRazivProtocol::SendMessage(CZirodozireDevice* device, const unsigned char* data, int length, bool retried)
{
    // The fixed messages live in constant storage for as long as they are queued.
    const bool sent = Send(retried, device->IpAddress, const_cast<unsigned char*>(data), length, nullptr);
    device->LastTxComms = CPlatformServices::GetTimeNow();
    device->ReplyExpected = true;
    return sent;
}

bool CRazivProtocol::SendQuery(CZirodozireDevice* device)
{
    return SendMessage(device, kQuery, sizeof kQuery, true);
}

// Runs on every pass of the protocol thread, and also before the resends. Silence is measured from
// the last message received, so any traffic from the device, not just the awaited answer, puts off
// its time-out.
void CRazivProtocol::CheckDeviceTimeouts()
{
    CPlatformServices::MutexLock(m_lock);
    const PlatformTime now = CPlatformServices::GetTimeNow();
    const bool master = CPlatformServices::IsCardMaster();
    CDeviceManager* dm = ProtocolManager != nullptr ? ProtocolManager->GetDeviceManager() : nullptr;
    for (int s = PANEL_QUERYING; s <= PANEL_ONLINE; ++s) {
        CLinkedList& l = ListOf(static_cast<ePanelState>(s));
        CLinkItem* p = l.GetFirst();
        while (p != nullptr) {
            CZirodozireDevice* d = AsDevice(p);
            // Fetched before the device is looked at, because GoOffline moves it to another list
            // and its link would then lead there.
            p = l.GetNext(p, false);
            const int silent = CPlatformServices::GetDifferenceMs(now, d->LastRxComms);
            // Comes before the time-outs, so losing control is recorded as the reason even for a
            // device that is also overdue.
            if (!master) {
                RAZIV_TRACE("RAZIV: Device %d.%d.%d.%d now offline as card not in-control\n", IP4(d->IpAddress));
                GoOffline(d, ZIRE_OFFLINE_NOT_IN_CONTROL);
            } else if (s == PANEL_QUERYING && d->ReplyExpected && silent >= kQueryTimeoutMs) {
                RAZIV_TRACE("RAZIV: Query Device stopped responding %d.%d.%d.%d\n", IP4(d->IpAddress));
                GoOffline(d, ZIRE_OFFLINE_STOPPED_ANSWERING);
            } else if (s == PANEL_DOWNLOADING && d->ReplyExpected && silent >= kQueryTimeoutMs) {
                RAZIV_TRACE("RAZIV: Download Device stopped responding %d.%d.%d.%d\n", IP4(d->IpAddress));
                GoOffline(d, ZIRE_OFFLINE_STOPPED_ANSWERING);
            } else if (s == PANEL_ONLINE) {
                // Going offline sends the device through the query again and, with a configuration
                // source set, through a new download from the first block.
                if (dm != nullptr && dm->GetDeviceReconfigureRequired(d->DeviceId)) {
                    RAZIV_TRACE("VEBUS: Online device reconfiguration requested %d.%d.%d.%d\n", IP4(d->IpAddress));
                    GoOffline(d, ZIRE_OFFLINE_RECONFIGURED);
                } else if (d->ReplyExpected && silent >= kOnlineTimeoutMs) {
                    RAZIV_TRACE("RAZIV: Online Device stopped responding %d.%d.%d.%d\n", IP4(d->IpAddress));
                    GoOffline(d, ZIRE_OFFLINE_STOPPED_ANSWERING);
                }
            }
        }
    }
    CPlatformServices::MutexUnlock(m_lock);
}

// ------------------------------------------------------------ receiving

bool CRazivProtocol::Receive(unsigned char* address, unsigned char* data, int length)
{
    // Reports the message as handled even when ProcessData ignores it, as it does for an unknown
    // address.
    ProcessData(address, data, length);
    return true;
}

// Looks at the first byte alone. A query response and a panel's request both come out as
// RESPONSE_OTHER, and the device's state decides which of them is meant.
eResponseType CRazivProtocol::DecodeResponse(const unsigned char* msg, int length)
{
    if (msg == nullptr || length < 1)
        return RESPONSE_OTHER;
    if (msg[0] == 'y')
        return RESPONSE_ACK;
    if (msg[0] == 'n')
        return RESPONSE_NAK;
    return RESPONSE_OTHER;
}

bool CRazivProtocol::DecodeQueryResponse(CZirodozireDevice* device, const unsigned char* msg, int length)
{
    // Checked before anything is stored, so a wrong answer leaves the type and version as they
    // were.
    if (length < 6 || msg[0] != 'R')
        return false;
    device->TypeCode = msg[3];
    // High byte first: 0x01, 0x02 is version 258.
    device->Version = static_cast<uint16_t>((msg[4] << 8) | msg[5]);
    return true;
}

// Handles one received message and sends the follow-up. An acknowledged off poll leads to the
// query, a good query response to the first block, and an acknowledged block to the next one.
void CRazivProtocol::ProcessData(unsigned char* ipAddress, unsigned char* data, int length)
{
    if (data == nullptr || length < 0)
        return;
    CPlatformServices::MutexLock(m_lock);
    // While the card is not in control, messages are dropped as if the device were unknown.
    CZirodozireDevice* d = CPlatformServices::IsCardMaster() ? FindDevice(ipAddress) : nullptr;
    if (d != nullptr) {
        d->Changed = false;
        const unsigned gen = d->Generation;
        // Freeing the record or starting a new session shows in these two fields, and then nothing
        // more is sent on behalf of this message.
        if (ProcessResponse(d, data, length) && !d->Changed && d->Generation == gen) {
            // This is the state after ProcessResponse, so it names the step to take now. An online
            // device needs none: the last block has just been acknowledged.
            if (d->State == PANEL_DOWNLOADING) {
                // A failed block has put the device offline with its reason.
                if (HasFreeDataBlocks() && !SendConfigBlock(d))
                    RAZIV_TRACE("RAZIV: Download Failed %d.%d.%d.%d\n", IP4(d->IpAddress));
            } else if (d->State == PANEL_QUERYING) {
                if (!SendQuery(d))
                    GoOffline(d, ZIRE_OFFLINE_NO_ROOM);
            }
        }
    }
    CPlatformServices::MutexUnlock(m_lock);
}

// Returns true when ProcessData should send the next query or block. It is entered and left with
// m_lock held, but gives the lock up for a while when an online device sends a request.
bool CRazivProtocol::ProcessResponse(CZirodozireDevice* device, unsigned char* msg, int length)
{
    const eResponseType r = DecodeResponse(msg, length);
    // Updated before the message is judged, so even an unexpected one counts as a sign of life.
    device->LastRxComms = CPlatformServices::GetTimeNow();
    device->Heard = true;
    switch (device->State) {
    case PANEL_OFFLINE:
        // An acknowledgement that nobody waits for, such as one from before the device went
        // offline, does not start a session.
        if (r == RESPONSE_ACK && device->ReplyExpected) {
            device->ReplyExpected = false;
            SetPanelState(PANEL_QUERYING, device);
            return true;
        }
        return false;
    case PANEL_QUERYING:
        // The query asks for data, so a bare acknowledgement is as wrong an answer as a refusal;
        // only the recorded reason differs.
        if (r != RESPONSE_OTHER) {
            GoOffline(device, r == RESPONSE_NAK ? ZIRE_OFFLINE_REFUSED : ZIRE_OFFLINE_WRONG_ANSWER);
            return false;
        }
        if (!device->ReplyExpected)
            return false;
        device->ReplyExpected = false;
        // With no source of configuration files there is nothing to download. The device goes
        // online on any answer other than y or n, and its type and version stay unread.
        if (m_configProvider == nullptr) {
            SetPanelState(PANEL_ONLINE, device);
            return false;
        }
        if (!DecodeQueryResponse(device, msg, length)) {
            RAZIV_TRACE("RAZIV: Incorrect Query Response %d.%d.%d.%d\n", IP4(device->IpAddress));
            GoOffline(device, ZIRE_OFFLINE_WRONG_ANSWER);
            return false;
        }
        device->ConfigComplete = false;
        // Makes GetDownloadData begin at the start of the file, even if an earlier download
        // stopped halfway.
        device->FirstBlock = true;
        SetPanelState(PANEL_DOWNLOADING, device);
        return true;
    case PANEL_DOWNLOADING:
        if (!device->ReplyExpected)
            return false;
        if (r == RESPONSE_ACK) {
            device->ReplyExpected = false;
            // ConfigComplete is set when the last block is built, so the acknowledgement that
            // finds it set belongs to that block.
            SetPanelState(device->ConfigComplete ? PANEL_ONLINE : PANEL_DOWNLOADING, device);
            return true;
        }
        if (r == RESPONSE_NAK)
            GoOffline(device, ZIRE_OFFLINE_REFUSED);
        return false;
    case PANEL_ONLINE:
        // The channel gave up on an earlier message, so the device may have missed an update. It
        // must start a new session even though it is talking again.
        if (device->ChannelFailed) {
            RAZIV_TRACE("RAZIV: Device failed %d.%d.%d.%d\n", IP4(device->IpAddress));
            GoOffline(device, ZIRE_OFFLINE_STOPPED_ANSWERING);
            return false;
        }
        if (r == RESPONSE_ACK) {
            device->ReplyExpected = false;
            // A plain answer: nothing waits behind it on the device but its
            // next message, and the next update carries the acknowledgement.
            LetAckWait(device->IpAddress);
        } else if (r == RESPONSE_NAK) {
            // A refusal with no reply outstanding is ignored and does not end the session.
            if (device->ReplyExpected) {
                RAZIV_TRACE("RAZIV: Device NAK %d.%d.%d.%d\n", IP4(device->IpAddress));
                GoOffline(device, ZIRE_OFFLINE_REFUSED);
            }
        } else {
            device->ReplyExpected = false;
            if (length > 3) {
                unsigned char ip[4];
                // Copied because the record may be freed or given to another device while the lock
                // is released.
                memcpy(ip, device->IpAddress, 4);
                // ProcessRequest calls into the routing side and sends answers through methods
                // that take m_lock themselves. After it, the device is not touched again.
                CPlatformServices::MutexUnlock(m_lock);
                ProcessRequest(ip, msg + 3, length - 3);
                CPlatformServices::MutexLock(m_lock);
            }
        }
        return false;
    default:
        return false;
    }
}

// ------------------------------------------------------------ download

int CRazivProtocol::GetDownloadData(CZirodozireDevice* device, unsigned char* buffer, int blockSize)
{
    // Builds the body of the next block and returns its length, or -1 on failure. The buffer must
    // hold six bytes more than blockSize.
    if (device == nullptr || m_configProvider == nullptr || buffer == nullptr)
        return -1;
    bool first = false;
    if (device->FirstBlock) {
        device->DownloadIndex = 0;
        device->FirstBlock = false;
        device->ConfigComplete = false;
        device->BlockNumber = 0;
        first = true;
    }
    memcpy(buffer, kBlockHeader, sizeof kBlockHeader);
    const int length = m_configProvider->GetLength(device->Handle);
    const int read = m_configProvider->GetConfigData(device->Handle, buffer + 6,
                                                     static_cast<int>(device->DownloadIndex), blockSize);
    if (read < 0 || length < 0)
        return -1;
    // A file that shrank or went would otherwise give empty blocks for ever.
    const long left = static_cast<long>(length) - static_cast<long>(device->DownloadIndex);
    const int promised = left < blockSize ? static_cast<int>(left) : blockSize;
    // The second test catches an empty file, for which 0 bytes are promised and 0 are read.
    if (read < promised || read == 0)
        return -1;
    // The index moves on when the block is built, not when it is acknowledged; repeating a lost
    // block is the channel's task. In the 1000-byte example 800 + 200 is not below 1000, so the
    // third block completes the file.
    if (device->DownloadIndex + static_cast<uint32_t>(read) < static_cast<uint32_t>(length))
        device->DownloadIndex += static_cast<uint32_t>(read);
    else
        device->ConfigComplete = true;
    // The first block is marked 0x80 and later ones carry their number, with 0x40 added on the
    // last. Three blocks give 0x80, 0x01 and 0x42.
    buffer[5] = first ? 0x80 : static_cast<unsigned char>(device->BlockNumber | (device->ConfigComplete ? 0x40 : 0));
    RAZIV_TRACE("RAZIV: Sending block %d to %d.%d.%d.%d\n", device->BlockNumber, IP4(device->IpAddress));
    // Wrapping after 63 keeps the number within six bits, clear of the 0x40 flag.
    device->BlockNumber = device->BlockNumber >= 63 ? 0 : static_cast<uint8_t>(device->BlockNumber + 1);
    device->LastDownloadTime = CPlatformServices::GetTimeNow();
    return 6 + read;
}

// Called with m_lock held on the protocol thread, so it takes a block only if one is free. Any
// failure puts the device offline with its reason before false is returned.
bool CRazivProtocol::SendConfigBlock(CZirodozireDevice* device)
{
    unsigned char* buf = nullptr;
    void* block = GetBlockManager()->TryGetDataBlock(&buf, ZIRE_BLOCK_MESSAGE);
    if (block == nullptr) {
        GoOffline(device, ZIRE_OFFLINE_NO_ROOM);
        return false;
    }
    // The body is written behind the three bytes kept for the header, and n is its length without
    // them. A read of 200 bytes gives n = 206 and a message of 209.
    const int n = GetDownloadData(device, buf + 3, ZIRE_BLOCK_DATA);
    bool sent = false;
    if (n > 0) {
        PutHeader(buf, 'B', n);
        device->ReplyExpected = true;
        sent = Send(true, device->IpAddress, buf, 3 + n, block);
        device->LastTxComms = CPlatformServices::GetTimeNow();
    }
    // Queued, the channel holds the block; otherwise it goes back now.
    DeallocateDataBlock(block);
    // A positive n means that the block was built but could not be queued; otherwise the file
    // could not be read.
    if (!sent)
        GoOffline(device, n > 0 ? ZIRE_OFFLINE_NO_ROOM : ZIRE_OFFLINE_CONFIG_FILE);
    return sent;
}

// ------------------------------------------------------------ commands

bool CRazivProtocol::ProcessRequest(unsigned char* ip, unsigned char* data, int length)
{
    // Called without m_lock. The data is the body behind the message header; anything without a
    // carriage return or too long is refused before decoding.
    if (ip == nullptr || data == nullptr || length < 1)
        return false;
    // The text up to its CR, copied and terminated in a buffer of its own: a
    // full datagram leaves no byte behind it to terminate in place.
    const unsigned char* cr = static_cast<const unsigned char*>(memchr(data, '\r', static_cast<size_t>(length)));
    if (cr == nullptr)
        return false;
    // Counts the carriage return too. The test below leaves room for the terminator: with "abc"
    // and a CR, textLen is 4 and the zero goes to text[4].
    const int textLen = static_cast<int>(cr - data) + 1;
    if (textLen >= ZIRE_TEXT_MAX)
        return false;
    unsigned char text[ZIRE_TEXT_MAX];
    memcpy(text, data, static_cast<size_t>(textLen));
    text[textLen] = '\0';

    CZelnorInterpreter zi;
    TZelnorMessage m;
    memset(&m, 0, sizeof m);
    if (!zi.Decode(&m, text, textLen))
        return false;
    switch (m.MessageType) {
    case ZELNOR_INTERROGATE: {
        const TSrcDest dest = m.Arguments.Route.Destination;
        const TLevel levels = m.Arguments.Route.Levels;
        RAZIV_TRACE("RAZIV: INTEROGATE from %d.%d.%d.%d: Dest %d Level %d\n", IP4(ip), dest + 1, levels);
        // Bounds the index into m_watchedDests. The traces add 1 because destinations count from 0
        // here.
        if (dest >= ZIRE_WATCHED_DESTS)
            return false;
        CPlatformServices::MutexLock(m_lock);
        // Marked before the table is read, so a change that follows the reading passes IsWatched
        // and is sent. The mark holds for all panels and lasts until the next Init.
        m_watchedDests[dest] = 1;
        CPlatformServices::MutexUnlock(m_lock);
        TLevel outLevels[16];
        TSrcDest outSources[16];
        // Different levels of a destination can have different sources, so one interrogation may
        // need several acknowledgements. They go only to the panel that asked.
        const int n = ReceiveXptInterrogate(dest, levels, outLevels, outSources);
        for (int i = 0; i < n && i < 16; ++i)
            SendXptAck(outSources[i], dest, outLevels[i], ip);
        return true;
    }
    case ZELNOR_DEST_LOCK: {
        const int number = m.Arguments.Lock.LockNumber1;
        RAZIV_TRACE("RAZIV: DEST_LOCK from %d.%d.%d.%d: Commander %d \n", IP4(ip), m.Arguments.Lock.LockCommandType);
        // Lock numbers count from 1 and destinations from 0: lock number 1 is destination 0. Zero
        // would wrap to the highest destination.
        if (number < 1 || number > 0xFFFF)
            return false;
        const TSrcDest dest = static_cast<TSrcDest>(number - 1);
        switch (m.Arguments.Lock.LockCommandType) {
        case ZELNOR_LOCKARG_LOCK:
            return ReceiveLockTake(dest, LOCK_ENABLED);
        case ZELNOR_LOCKARG_UNLOCK:
            return ReceiveLockTake(dest, LOCK_DISABLED);
        case ZELNOR_LOCKARG_INTERROGATE: {
            // The answer if the interrogation leaves the state unset. SendLockUpdateToDevice
            // replies only for a watched destination.
            TDestLock state = LOCK_DISABLED;
            ReceiveLockInterrogate(dest, state);
            return SendLockUpdateToDevice(dest, state, ip);
        }
        default:
            return false;
        }
    }
    case ZELNOR_SET_XPT: {
        const TZelnorRoute& r = m.Arguments.Route;
        RAZIV_TRACE("RAZIV: XPT: Src %d Dest %d Level %d\n", r.Source + 1, r.Destination + 1, r.Levels);
        return ReceiveXptTake(r.Source, r.Destination, r.Levels);
    }
    case ZELNOR_FIRE_SALVO:
        // Salvo numbers count from 1 on the wire and from 0 inside, so 0 has no counterpart.
        if (m.Arguments.qid == 0)
            return false;
        RAZIV_TRACE("RAZIV: SALVO: Num %d\n", m.Arguments.qid);
        return ReceiveSalvoRequest(m.Arguments.qid - 1);
    default:
        return false;
    }
}

// ------------------------------------------------------------ sending

bool CRazivProtocol::IsWatched(TSrcDest dest)
{
    // Checked before the array is read, so callers may pass any destination and can rely on the
    // bound when true comes back. Takes m_lock, so it is called without it.
    if (dest >= ZIRE_WATCHED_DESTS)
        return false;
    CPlatformServices::MutexLock(m_lock);
    const bool w = m_watchedDests[dest] != 0;
    CPlatformServices::MutexUnlock(m_lock);
    return w;
}

namespace {

// Encodes one Zelnor message as a "Q" message into out (3 + 51 bytes).
int BuildTextMessage(TZelnorMessage* m, unsigned char* out)
{
    // The text goes behind the header, so 20 encoded bytes give a message of 23. The caller's
    // buffer must hold 54 bytes; -1 means that nothing usable was encoded.
    CZelnorInterpreter zi;
    const int n = zi.Encode(out + 3, 51, m);
    if (n <= 0)
        return -1;
    PutHeader(out, 'Q', n);
    return 3 + n;
}

int RouteMessage(etZelnorMessageType type, TSrcDest src, TSrcDest dest, TLevel levels, unsigned char* out)
{
    TZelnorMessage m;
    memset(&m, 0, sizeof m);
    m.MessageType = type;
    m.Arguments.Route.Source = src;
    m.Arguments.Route.Destination = dest;
    m.Arguments.Route.Levels = levels;
    return BuildTextMessage(&m, out);
}

// Used for updates and for answers to an interrogation alike. Destination 4 locked is sent as the
// numbers 5 and 255, unlocked as 5 and 0.
int LockMessage(TSrcDest dest, TDestLock lockState, unsigned char* out)
{
    TZelnorMessage m;
    memset(&m, 0, sizeof m);
    m.MessageType = ZELNOR_DEST_LOCK;
    m.Arguments.Lock.LockCommandType = ZELNOR_LOCKARG_ACK;
    m.Arguments.Lock.LockNumber1 = dest + 1;
    m.Arguments.Lock.LockNumber2 = lockState != LOCK_DISABLED ? 255 : 0;
    return BuildTextMessage(&m, out);
}

}  // namespace

// Returns true even when nothing is sent: a destination that no panel watches, a repeat or a card
// not in control is no failure.
bool CRazivProtocol::SendXptUpdate(TSrcDest src, TSrcDest dest, TLevel levels)
{
    if (!CPlatformServices::IsCardMaster() || !IsWatched(dest))
        return true;
    // An update handled after a later take on its destination reads the
    // table as that take left it, and the later update then says the same
    // again: every online device has it already (one that came online since
    // asked for the destination itself).
    CPlatformServices::MutexLock(m_lock);
    // IsWatched has already checked dest, so the index is within the array.
    SLastUpdate& last = m_lastUpdate[dest];
    // Compared with the latest update alone: sources 1, 2, 1 on the same levels are all sent,
    // while 1, 1 is sent once.
    const bool repeat = last.Valid && last.Source == src && last.Levels == levels;
    last = {true, src, levels};
    CPlatformServices::MutexUnlock(m_lock);
    if (repeat)
        return true;
    unsigned char msg[64];
    const int n = RouteMessage(ZELNOR_ROUTE_UPDATE, src, dest, levels, msg);
    if (n > 0)
        SendOnlineDevicesMessage(msg, n, RouteKey(dest, levels), true);
    return true;
}

// Goes out whether or not the destination is watched, and repeats are not filtered. It shares its
// key with the route update, so whichever of the two comes later replaces the other while that is
// still unsent.
bool CRazivProtocol::SendXptAcknowledge(TSrcDest src, TSrcDest dest, TLevel levels)
{
    if (!CPlatformServices::IsCardMaster())
        return true;
    unsigned char msg[64];
    const int n = RouteMessage(ZELNOR_ROUTE_ACK, src, dest, levels, msg);
    if (n > 0)
        SendOnlineDevicesMessage(msg, n, RouteKey(dest, levels), true);
    return true;
}

// Repeated states are not held back here, unlike route updates.
bool CRazivProtocol::SendLockUpdate(TSrcDest dest, TDestLock lockState)
{
    if (!CPlatformServices::IsCardMaster() || !IsWatched(dest))
        return true;
    unsigned char msg[64];
    const int n = LockMessage(dest, lockState, msg);
    if (n > 0)
        SendOnlineDevicesMessage(msg, n, LockKey(dest), true);
    return true;
}

bool CRazivProtocol::SendLockUpdateToDevice(TSrcDest dest, TDestLock lockState, unsigned char* ip)
{
    if (!CPlatformServices::IsCardMaster() || !IsWatched(dest))
        return false;
    unsigned char msg[64];
    const int n = LockMessage(dest, lockState, msg);
    return n > 0 && SendDeviceMessage(msg, n, ip);
}

bool CRazivProtocol::SendXptAck(TSrcDest src, TSrcDest dest, TLevel levels, unsigned char* ip)
{
    if (!CPlatformServices::IsCardMaster())
        return false;
    unsigned char msg[64];
    const int n = RouteMessage(ZELNOR_ROUTE_ACK, src, dest, levels, msg);
    return n > 0 && SendDeviceMessage(msg, n, ip);
}

// Sends one message to all online devices from a single shared block. With mayWait it may sleep
// for a block or a transmit item, so it must not be called that way on the protocol thread, which
// frees them, nor with m_lock held.
void CRazivProtocol::SendOnlineDevicesMessage(unsigned char* data, int length, unsigned key, bool mayWait)
{
    if (data == nullptr || length < 1 || length > DATA_BLOCK_SIZE || !HasOnlineDevices())
        return;
    // The block is had before any lock: waiting for one holds up nobody.
    unsigned char* buf = nullptr;
    CDataBlockManager* blocks = GetBlockManager();
    void* block = mayWait ? blocks->GetDataBlock(&buf, length) : blocks->TryGetDataBlock(&buf, length);
    if (block == nullptr)
        return;
    memcpy(buf, data, static_cast<size_t>(length));
    // The sender is a user too, so the block outlives devices that
    // acknowledge before the last one has it queued.
    blocks->SetBlockUser(block, this);

    // The devices are captured once, and one that comes online later is not added. Generation
    // tells whether a record still stands for the same session after the lock was released.
    struct STarget {
        CZirodozireDevice* Device;
        unsigned Generation;
        bool Done;
    } targets[ZIRE_DEVICES];
    int count = 0;
    CPlatformServices::MutexLock(m_lock);
    CLinkedList& online = ListOf(PANEL_ONLINE);
    for (CLinkItem* p = online.GetFirst(); p != nullptr && count < ZIRE_DEVICES; p = online.GetNext(p, false))
        targets[count++] = {AsDevice(p), AsDevice(p)->Generation, false};
    // A device whose share of the transmit items is full (the newest of
    // each kind already supersedes its unsent predecessor) is waited for
    // only while it keeps up with its messages, and only up to one bound for
    // the whole message; one that does not is behind for good: offline, it
    // starts clean. So a silent device never holds up the others.
    const PlatformTime waitStart = CPlatformServices::GetTimeNow();
    for (;;) {
        unsigned char ips[ZIRE_DEVICES][4];
        int index[ZIRE_DEVICES];
        int n = 0;
        for (int i = 0; i < count; ++i) {
            STarget& t = targets[i];
            if (t.Done)
                continue;
            // State alone is not enough: a device that went offline and came back online during a
            // wait is in a new session and must not get this older message.
            if (t.Device->State != PANEL_ONLINE || t.Device->Generation != t.Generation) {
                t.Done = true;
                continue;
            }
            memcpy(ips[n], t.Device->IpAddress, 4);
            // Maps the shortened list back to targets. If only targets 0 and 2 are still open,
            // index holds 0 and 2, and taken[1] speaks for target 2.
            index[n++] = i;
        }
        bool taken[ZIRE_DEVICES], keepingUp[ZIRE_DEVICES];
        SendSupersedingToEach(ips, n, buf, length, block, key, ZIRE_KEEP_UP_MS, taken, keepingUp);
        const PlatformTime now = CPlatformServices::GetTimeNow();
        // Counted from before the first attempt, so all passes share one bound. Once it is used
        // up, each device still open goes offline, which ends the loop.
        const int left = ZIRE_ITEM_WAIT_MS - CPlatformServices::GetDifferenceMs(now, waitStart);
        int behind = 0;
        bool freed = false;  // a device went offline: its items are free now
        for (int k = 0; k < n; ++k) {
            STarget& t = targets[index[k]];
            CZirodozireDevice* d = t.Device;
            if (taken[k]) {
                t.Done = true;
                d->ReplyExpected = true;
                d->LastTxComms = now;
                // Leaves out the three header bytes and the last byte of the text.
                RAZIV_TRACE("Send data %.*s to %d.%d.%d.%d\n", length - 4, reinterpret_cast<const char*>(buf + 3),
                            IP4(d->IpAddress));
            } else if (mayWait && left > 0 && UpdateThreadAlive() && keepingUp[k]) {
                ++behind;
            } else {
                // A missed update would leave the device showing a stale route.
                RAZIV_TRACE("RAZIV: Online Device behind its updates %d.%d.%d.%d\n", IP4(d->IpAddress));
                GoOffline(d, ZIRE_OFFLINE_BEHIND);
                t.Done = true;
                freed = true;
            }
        }
        // Everyone has the message, has left or has been taken offline.
        if (behind == 0)
            break;
        // Tries the remaining devices again at once, since the items just freed may be enough for
        // them.
        if (freed)
            continue;
        // Acknowledgements free items on the protocol thread, which needs
        // the protocol lock: wait holding neither lock.
        CPlatformServices::MutexUnlock(m_lock);
        // A short wait, after which states and generations are checked afresh, because devices may
        // have changed while the lock was free.
        WaitForFreedItem(20);
        CPlatformServices::MutexLock(m_lock);
    }
    CPlatformServices::MutexUnlock(m_lock);
    // Drops the sender's own hold. From here on the block lives as long as devices still have it
    // queued.
    blocks->RemoveBlockUser(block, this);
}

bool CRazivProtocol::SendDeviceMessage(unsigned char* data, int length, unsigned char* ip)
{
    if (data == nullptr || length < 1 || length > DATA_BLOCK_SIZE)
        return false;
    unsigned char* buf = nullptr;
    // Only the protocol thread answers one device: it frees blocks, so it never waits.
    void* block = GetBlockManager()->TryGetDataBlock(&buf, length);
    // The device is looked up even when no block was had, because an online device that misses its
    // answer must go offline.
    CPlatformServices::MutexLock(m_lock);
    CZirodozireDevice* d = FindDevice(ip);
    bool sent = false;
    if (d != nullptr && d->State == PANEL_ONLINE) {
        if (block != nullptr) {
            memcpy(buf, data, static_cast<size_t>(length));
            sent = Send(true, d->IpAddress, buf, length, block);
        }
        if (sent) {
            d->ReplyExpected = true;
            d->LastTxComms = CPlatformServices::GetTimeNow();
            RAZIV_TRACE("\nSend to %d.%d.%d.%d\n sendData is %.*s\n", IP4(d->IpAddress), length - 4,
                        reinterpret_cast<const char*>(buf + 3));
        } else {
            // Without a block, or with no room in the queue, the panel would go on showing old
            // data; a new session makes it start over.
            GoOffline(d, ZIRE_OFFLINE_NO_ROOM);
        }
    }
    CPlatformServices::MutexUnlock(m_lock);
    if (block != nullptr)
        DeallocateDataBlock(block);
    return sent;
}

// ------------------------------------------------------------ figures

const char* CRazivProtocol::OfflineReasonText(eZireOfflineReason why)
{
    // The texts are literals, so the caller may keep the pointer and must not free it. A value
    // outside the list gives "unknown".
    switch (why) {
    case ZIRE_OFFLINE_NEVER_ANSWERED:
        return "never answered";
    case ZIRE_OFFLINE_CONFIG_FILE:
        return "configuration file missing or short";
    case ZIRE_OFFLINE_REFUSED:
        return "refused (NAK)";
    case ZIRE_OFFLINE_WRONG_ANSWER:
        return "wrong answer to the query";
    case ZIRE_OFFLINE_STOPPED_ANSWERING:
        return "stopped answering";
    case ZIRE_OFFLINE_NO_ROOM:
        return "no transmit item or block free";
    case ZIRE_OFFLINE_BEHIND:
        return "fell behind its updates";
    case ZIRE_OFFLINE_NOT_IN_CONTROL:
        return "card not in control";
    case ZIRE_OFFLINE_RECONFIGURED:
        return "reconfiguration requested";
    }
    return "unknown";
}

// Fills out under the lock, so its fields belong to one moment. When the id is not found, out is
// left untouched.
bool CRazivProtocol::GetDeviceReport(int deviceId, SZireDeviceReport* out)
{
    if (out == nullptr || deviceId < 0)
        return false;
    CPlatformServices::MutexLock(m_lock);
    const CZirodozireDevice* found = nullptr;
    for (const CZirodozireDevice& d : m_devicePool)
        if (d.DeviceId == deviceId && d.State < PANEL_STATE_END)
            found = &d;
    if (found != nullptr) {
        out->State = found->State;
        out->Why = found->OfflineReason;
        out->Heard = found->Heard;
        // 0 also stands for a device that has sent nothing, so Heard must be checked first.
        out->SinceLastMs =
            found->Heard ? CPlatformServices::GetDifferenceMs(CPlatformServices::GetTimeNow(), found->LastRxComms) : 0;
        out->TypeCode = found->TypeCode;
        out->Version = found->Version;
        memcpy(out->IpAddress, found->IpAddress, 4);
    }
    CPlatformServices::MutexUnlock(m_lock);
    return found != nullptr;
}

// The text is cut to max bytes including the terminator. An offline device that was queried before
// reads, for example, "type 0x02 version 258, offline: stopped answering, last message 12.3 s
// ago".
bool CRazivProtocol::DescribeDevice(int deviceId, char* out, int max)
{
    SZireDeviceReport r;
    if (out == nullptr || max < 1 || !GetDeviceReport(deviceId, &r))
        return false;
    char kind[40] = "";
    // Both are zero until a query has been answered, and the part is then left out. They survive
    // going offline and are cleared when the record is given to a new device.
    if (r.TypeCode != 0 || r.Version != 0)
        snprintf(kind, sizeof kind, "type 0x%02x version %u, ", static_cast<unsigned>(r.TypeCode), r.Version);
    char heard[48];
    // Seconds with one decimal, cut and not rounded: 12380 ms gives 12 and 380 / 100 = 3, so 12.3.
    if (r.Heard)
        snprintf(heard, sizeof heard, "last message %u.%u s ago", r.SinceLastMs / 1000, r.SinceLastMs % 1000 / 100);
    else
        snprintf(heard, sizeof heard, "no message yet");
    const char* state = r.State == PANEL_ONLINE        ? "online"
                        : r.State == PANEL_QUERYING    ? "querying"
                        : r.State == PANEL_DOWNLOADING ? "downloading its file"
                                                       : "offline: ";
    snprintf(out, static_cast<size_t>(max), "%s%s%s, %s", kind, state,
             r.State == PANEL_OFFLINE ? OfflineReasonText(r.Why) : "", heard);
    return true;
}

// An address that is not configured gives PANEL_STATE_END, which no configured device has.
ePanelState CRazivProtocol::GetDeviceState(const unsigned char* ip)
{
    CPlatformServices::MutexLock(m_lock);
    CZirodozireDevice* d = FindDevice(ip);
    const ePanelState s = d != nullptr ? d->State : PANEL_STATE_END;
    CPlatformServices::MutexUnlock(m_lock);
    return s;
}

int CRazivProtocol::DevicesInUse()
{
    CPlatformServices::MutexLock(m_lock);
    const int n = ZIRE_DEVICES - m_freeList.GetQuickCount();
    CPlatformServices::MutexUnlock(m_lock);
    return n;
}

int CRazivProtocol::DevicesHighWater()
{
    CPlatformServices::MutexLock(m_lock);
    const int n = m_deviceHigh;
    CPlatformServices::MutexUnlock(m_lock);
    return n;
}

// Counts devices refused because no channel or no record was free; a duplicate address is not
// counted.
unsigned CRazivProtocol::DevicesMissed()
{
    CPlatformServices::MutexLock(m_lock);
    const unsigned n = m_deviceMisses;
    CPlatformServices::MutexUnlock(m_lock);
    return n;
}

// Before InitResources m_lock is still null, so the counters must not be read. Afterwards each
// figure is read under its own lock, so they may differ by a moment from one another.
SPoolFigures CRazivProtocol::DeviceFigures()
{
    if (!m_bInitd)
        return {"zire devices", ZIRE_DEVICES, 0, 0, 0};
    return {"zire devices", ZIRE_DEVICES, U(DevicesInUse()), U(DevicesHighWater()), DevicesMissed()};
}

SPoolFigures CRazivProtocol::ChannelFigures()
{
    if (!m_bInitd)
        return {"zire channels", ZIRE_CHANNELS, 0, 0, 0};
    return {"zire channels", ZIRE_CHANNELS, U(ChannelsInUse()), U(ChannelsHighWater()), ChannelsMissed()};
}

SPoolFigures CRazivProtocol::ItemFigures()
{
    if (!m_bInitd)
        return {"zire items", ZIRE_TRANSMIT_ITEMS, 0, 0, 0};
    // A refusal for a full share is a take that found its part of the pool empty.
    return {"zire items", ZIRE_TRANSMIT_ITEMS, U(TransmitItemsInUse()), U(TransmitItemsHighWater()),
            TransmitItemsMissed() + ShareRefusals()};
}

// The manager's pointer is fetched before the check but used only after it.
SPoolFigures CRazivProtocol::BlockFigures()
{
    CDataBlockManager* b = GetBlockManager();
    if (!m_bInitd)
        return {"zire blocks", DATA_BLOCK_COUNT, 0, 0, 0};
    return {"zire blocks", DATA_BLOCK_COUNT, U(b->BlocksInUse()), U(b->BlocksHighWater()), b->BlocksMissed()};
}

SPoolFigures CRazivProtocol::UserFigures()
{
    CDataBlockManager* b = GetBlockManager();
    if (!m_bInitd)
        return {"zire users", DATA_BLOCK_USERS, 0, 0, 0};
    return {"zire users", DATA_BLOCK_USERS, U(b->UsersInUse()), U(b->UsersHighWater()), b->UsersMissed()};
}

SPoolFigures CRazivProtocol::TimerFigures()
{
    CDifferenceTimer* t = GetTimer();
    if (!m_bInitd)
        return {"zire timers", DIFFERENCE_TIMER_ITEMS, 0, 0, 0};
    return {"zire timers", DIFFERENCE_TIMER_ITEMS, U(t->InUse()), U(t->HighWater()), t->Misses()};
}

int CRazivProtocol::CountInState(ePanelState s)
{
    // PANEL_STATE_END has no list, so it must not reach ListOf.
    if (s >= PANEL_STATE_END)
        return 0;
    CPlatformServices::MutexLock(m_lock);
    const int n = ListOf(s).GetQuickCount();
    CPlatformServices::MutexUnlock(m_lock);
    return n;
}
