/*
 * Runs the protocol thread's loop for hosted panels and turns changes in their panel logic into
 * update packets. Each pass of ProcessProtocol receives, sends at most one poll, and then serves a
 * pending refresh, which goes from CheckForUpdates through UpdatePanel to SendPanelUpdate.
 * ConfigurePanel builds what a device needs to be online and FreePanelResources undoes it. Both
 * keep SecondaryHandle, PanelHandles and the buddy groups in step under m_lock. Other threads
 * influence the loop through the ticket count, the refresh flag and a wake of the link.
 */
#include "common/vebus/vebus_dumb_protocol.h"

#include <stdio.h>
#include <string.h>

#include "common/base/trace.h"
#include "common/routing/device_manager.h"
#include "common/routing/protocol_manager.h"
#include "common/system/dumb_panel_manager.h"
#include "config/device_config_source.h"
#include "config/sc_config.h"

#define DUMB_TRACE(...) SC_TRACE(TRACE_VEBUS_DUMB, __VA_ARGS__)

namespace {

// CheckForGeneralReply reads bytes 2 to 5 of a reply, so a shorter message must not be parsed for
// events.
const int kMinReplyLength = 6;

// A legend entry's third row: row code, four spaces, characters 10..14.
void FillThirdRow(CDumbUpdate& u, const char* text, int function, bool blank)
{
    // The spaces fill the gap after the row code and pad a short row. A legend of 15 characters
    // ending in KLMNO gives "2    KLMNO"; a blank row is '0' and nine spaces.
    memset(u.Text, ' ', sizeof u.Text);
    if (blank) {
        u.Text[0] = '0';
        return;
    }
    // The three destination/source functions get row code '5', every other function '2'.
    const bool destSrc = function == KF_DEST_SRC_TAKE || function == KF_DEST_SRC_DISPLAY ||
                         function == KF_DEST_SRC_TAKE_CLR;
    u.Text[0] = destSrc ? '5' : '2';
    for (int i = 0; i < 5 && text != nullptr && text[10 + i] != '\0'; ++i)
        u.Text[5 + i] = text[10 + i];
}

void ClearEntry(CDumbUpdate& u, int id, int key)
{
    // Slots are reused from key to key and from refresh to refresh. Without the clearing, an old
    // TextUpdate or GrfxUpdate flag would make SendPanelUpdate send the wrong kind of entry.
    memset(&u, 0, sizeof u);
    u.Id = id;
    u.Key = key;
}

}  // namespace

CVebusDumbProtocol::CVebusDumbProtocol()
    : CVebusMaster(TRACE_VEBUS_DUMB, TRACE_VEBUS_POLLS, "VEBUS(Hosted): "),
      PanelHandles{},
      buddy_panel_configs{},
      buddy_panels{},
      m_nBpIndex(0),
      m_updateHighWater(0),
      m_updateMisses(0),
      DumbPanelManager(nullptr),
      m_models(&BuiltInPanelModels()),
      m_bDumbUpdateRequired(false),
      m_nUpdateTickets(kMaxTickets),
      m_lastOnPollTime(0),
      m_lastOffPollTime(0),
      m_nOnlinePollTime(20),
      m_curButtonUpdates{}
{
    ProtocolType = PROTOCOL_VEBUS_DUMB;
    ProtocolName = "VB_HOSTED";
}

void CVebusDumbProtocol::Init(IStreamPortIO* port, CProtocolManager* pPm, CDumbPanelManager* pdPM)
{
    if (!m_bInitd)
        return;
    TraceSetName(TRACE_VEBUS_DUMB, "Vebus Dumb");
    TraceDisable(TRACE_VEBUS_DUMB);
    TraceSetName(TRACE_VEBUS_POLLS, "Vebus Dumb polls (with item 3)");
    TraceDisable(TRACE_VEBUS_POLLS);
    {
        // The table, the panel pointers and the groups are reset under one lock, so no holder of
        // it sees them half cleared. The lock is dropped again before the base class Init runs.
        CScopedLock g(m_lock);
        DumbPanelManager = pdPM;
        m_uart.Init(port);
        ResetBus();
        for (void*& h : PanelHandles)
            h = nullptr;
        m_nBpIndex = 0;
        // Zeroing the group configurations below marks every slot free (count 0), so the usage
        // count has to go back to none at the same time.
        m_groupUse.GaveAll();
        memset(buddy_panel_configs, 0, sizeof buddy_panel_configs);
        memset(buddy_panels, 0, sizeof buddy_panels);
        m_nOnlinePollTime = 20;
    }
    CAdvancedProtocol::Init(pPm);
}

bool CVebusDumbProtocol::AttachConfiguredDevice(SDeviceSettings* d, void* configHandle, const SProtocolSetup&)
{
    if (!AddDevice(configHandle, d->DeviceVebus))
        return false;
    SC_TRACE(TRACE_CONFIGURATION, "Device - Device %x attached to Vebus (Hosted Mode) protocol\n", d->DeviceVebus);
    return true;
}

// Empty until InitResources makes the lock.
SPoolFigures CVebusDumbProtocol::UpdateFigures()
{
    SPoolFigures f = {"panel updates", kUpdateEntries, 0, 0, 0};
    if (m_lock == nullptr)
        return f;
    CScopedLock g(m_lock);
    f.HighWater = m_updateHighWater;
    f.Misses = m_updateMisses;
    return f;
}

// ------------------------------------------------------------ devices

bool CVebusDumbProtocol::AddDevice(void* handle, int vebusId)
{
    return AddBusDevice(handle, vebusId, 10);
}

bool CVebusDumbProtocol::AddDevice(void* handle, int vebusId, int offPollResponseTime, int onPollResponseTime)
{
    // The reply windows are set only once the address has been added; if that fails, the second
    // call is not made.
    return AddDevice(handle, vebusId) && SetReplyWindows(vebusId, offPollResponseTime, onPollResponseTime);
}

bool CVebusDumbProtocol::RemoveDevice(int vebusId)
{
    // The id indexes PanelHandles directly, so the range check must come before any use of it.
    if (vebusId < 0 || vebusId >= CVebusDeviceTable::kDevices)
        return false;
    CScopedLock g(m_lock);
    CVebusDevice* d = m_table.ValidDevice(vebusId);
    if (d == nullptr) {
        // Even without a valid device the pointer is dropped, so that PanelAt cannot return a
        // panel for this address.
        PanelHandles[vebusId] = nullptr;
        return false;
    }
    // Must run before Clear, because it reads the panel pointer and the address out of the device
    // entry.
    FreePanelResources(d);
    // Offline first moves a cursor off it; then it leaves its list.
    m_table.SetPanelState(VPANEL_OFFLINE, d, 0);
    m_table.List(VPANEL_OFFLINE).Remove(d);
    d->Clear();
    return true;
}

bool CVebusDumbProtocol::HasOnlineDevices()
{
    return OnlineCount() > 0;
}

CPanel* CVebusDumbProtocol::PanelAt(int vebusId)
{
    if (vebusId < 0 || vebusId >= CVebusDeviceTable::kDevices)
        return nullptr;
    // The lock covers just the lookup. The panel goes back to the pool when its device is freed,
    // so a caller must not keep the pointer beyond that.
    CScopedLock g(m_lock);
    return static_cast<CPanel*>(PanelHandles[vebusId]);
}

int CVebusDumbProtocol::BuddyGroupsInUse()
{
    CScopedLock g(m_lock);
    int n = 0;
    // A count above zero is what marks a slot as used; JoinBuddyGroup looks for a free slot by the
    // same rule.
    for (const buddypanel_config_t& c : buddy_panel_configs)
        n += c.count > 0 ? 1 : 0;
    return n;
}

// m_lock held.
void CVebusDumbProtocol::FreePanelResources(CVebusDevice* device)
{
    // A device that never got a panel, or was freed before, has a null handle here and the call
    // does nothing, so it may be repeated.
    CPanel* panel = static_cast<CPanel*>(device->SecondaryHandle);
    const int address = device->VebusId;
    if (panel == nullptr)
        return;
    CProtocolContext* pm = GetProtocolManager();
    if (pm != nullptr && pm->GetNametableManager() != nullptr)
        pm->GetNametableManager()->ReleaseNameTable(panel->GetPanelNametable());
    // Kept before the panel's own pointer is cleared, because the loop below finds the group's
    // slot by comparing this address. A panel without a group has null here, which matches no
    // slot.
    buddypanel_t* group = panel->GetBuddyPanelData();
    panel->SetBuddyPanelData(nullptr);
    if (DumbPanelManager != nullptr)
        DumbPanelManager->ReleaseDumbPanel(address, panel);
    // Cleared before the members are scanned below; otherwise the leaving panel would count as
    // online and its group would never be freed.
    PanelHandles[address] = nullptr;
    device->SecondaryHandle = nullptr;
    // A group with no member online is freed, so that groups do not run out.
    for (int g = 0; g < kBuddyGroups; ++g) {
        if (&buddy_panels[g] != group)
            continue;
        // With members 5, 6 and 7 of which 5 and 6 are online, the group stays when 5 leaves,
        // because 6 still has a panel. When 6 leaves too, the slot is zeroed and can be taken
        // again.
        bool anyOnline = false;
        for (int m = 0; m < buddy_panel_configs[g].count; ++m)
            anyOnline = anyOnline || PanelHandles[buddy_panel_configs[g].vebusAddress[m]] != nullptr;
        if (!anyOnline) {
            m_groupUse.Gave();
            memset(&buddy_panel_configs[g], 0, sizeof buddy_panel_configs[g]);
            memset(&buddy_panels[g], 0, sizeof buddy_panels[g]);
        }
    }
}

// ------------------------------------------------------------ protocol thread

void CVebusDumbProtocol::ProcessProtocol()
{
    m_uart.Link().ResetReceive();
    PumpVebus();
    m_nOnlinePollTime = 20;
    // The first polls and check fall due at once, wherever the millisecond
    // clock stands (its differences are signed 32-bit).
    const PlatformTime begin = CPlatformServices::GetTimeNow();
    m_lastOffPollTime = begin - static_cast<PlatformTime>(kOffPollMs);
    m_lastOnPollTime = begin - static_cast<PlatformTime>(m_nOnlinePollTime);
    m_bDumbUpdateRequired = false;
    m_nUpdateTickets = kMaxTickets;
    int waitMs = 20;
    PlatformTime lastCheck = begin - static_cast<PlatformTime>(kCheckMs);
    PlatformTime lastRefresh = begin - static_cast<PlatformTime>(kRefreshMs);
    while (ProtocolThreadAlive()) {
        const PlatformTime start = CPlatformServices::GetTimeNow();
        // After a true result the time spent is taken off the wait, so that traffic does not push
        // the next poll back: 7 ms spent of a 20 ms wait leaves 13. The wait never drops below 1
        // ms.
        if (ProcessDataTimeout(waitMs)) {
            const int spent = static_cast<int>(CPlatformServices::GetDifferenceMs(CPlatformServices::GetTimeNow(), start));
            waitMs = waitMs - spent > 1 ? waitMs - spent : 1;
        } else {
            waitMs = m_nOnlinePollTime;
        }
        PlatformTime now = CPlatformServices::GetTimeNow();
        // At most one poll goes out per pass, and a due off-poll comes before a due on-poll. The
        // on-poll is then still due and goes out in a later pass.
        if (CPlatformServices::GetDifferenceMs(now, m_lastOffPollTime) >= kOffPollMs) {
            SendOffPoll();
            m_lastOffPollTime = now;
            waitMs = m_nOnlinePollTime;
            // Gives back one ticket, up to kMaxTickets. Route threads may take tickets at the same
            // moment, so the count changes by compare-exchange; a failed exchange reloads t and
            // the limit is tested again.
            int t = m_nUpdateTickets.load();
            while (t < kMaxTickets && !m_nUpdateTickets.compare_exchange_weak(t, t + 1)) {
            }
        } else if (CPlatformServices::GetDifferenceMs(now, m_lastOnPollTime) >= m_nOnlinePollTime) {
            SendOnPoll();
            m_lastOnPollTime = now;
            waitMs = m_nOnlinePollTime;
        }
        now = CPlatformServices::GetTimeNow();
        if (CPlatformServices::GetDifferenceMs(now, lastCheck) >= kCheckMs) {
            // The search through the online panels takes m_lock, so it is skipped when a refresh
            // is already requested.
            if (!m_bDumbUpdateRequired && RefreshFallsDue(now, lastRefresh))
                m_bDumbUpdateRequired = true;
            CheckDeviceTimeouts();
            lastCheck = now;
        }
        // The flag is taken before the refresh starts, not after it. A change reported while the
        // packets are going out sets it again and gets a refresh of its own in the next pass.
        if (TakeRefreshRequest()) {
            AwaitOpenReply();
            CheckForUpdates();
            // Read after the packets have gone out, so the kRefreshMs period counts from the end
            // of a refresh however long it took.
            lastRefresh = CPlatformServices::GetTimeNow();
        }
        FlushStatus();
        // With no panel online only the next off-poll is due (the checks and
        // refreshes concern online panels): sleep until then.
        if (OnlineCount() == 0) {
            // If the last off-poll was 100 ms ago, the wait is 150 ms. An overdue poll gives zero
            // or less, which is raised to 1 ms.
            const int toOffPoll = kOffPollMs - static_cast<int>(CPlatformServices::GetDifferenceMs(
                                                   CPlatformServices::GetTimeNow(), m_lastOffPollTime));
            waitMs = toOffPoll > 1 ? toOffPoll : 1;
        }
    }
    ClearDevices();
}

bool CVebusDumbProtocol::RefreshFallsDue(PlatformTime now, PlatformTime lastRefresh)
{
    // The elapsed time is tested first, since it needs neither the lock nor a walk over the
    // panels.
    if (CPlatformServices::GetDifferenceMs(now, lastRefresh) >= kRefreshMs)
        return true;
    CScopedLock g(m_lock);
    CVebusDevice* online[CVebusDeviceTable::kDevices];
    const int n = m_table.OnlineDevices(online);
    for (int i = 0; i < n; ++i) {
        const CPanel* p = static_cast<const CPanel*>(online[i]->SecondaryHandle);
        if (p != nullptr && p->TimedChangeDue())
            return true;
    }
    return false;
}

void CVebusDumbProtocol::AwaitOpenReply()
{
    const int left = m_uart.Uart().ReplyWindowLeftMs();
    // Null is passed in place of the refresh flag, so a new refresh request does not cut this wait
    // short. With no reply window open there is nothing to wait for.
    if (left > 0)
        ReceiveOne(left, nullptr);
}

bool CVebusDumbProtocol::ProcessDataTimeout(int timeoutMs)
{
    return ReceiveOne(timeoutMs, &m_bDumbUpdateRequired);
}

// m_lock held.
bool CVebusDumbProtocol::ReconfigureRequested(CVebusDevice* d)
{
    // Without a protocol manager or device manager there is nobody to ask, and the answer is that
    // no reconfiguration is wanted.
    CDeviceManager* dm = GetProtocolManager() != nullptr ? GetProtocolManager()->GetDeviceManager() : nullptr;
    return dm != nullptr && dm->GetDeviceReconfigureRequired(d->VebusId);
}

// ------------------------------------------------------------ replies

// m_lock held.
bool CVebusDumbProtocol::HandleOnPollReply(CVebusDevice* d, const BYTE* pMsg, int messageLength)
{
    // Both known message types count as handled. A data message only clears the error counter and
    // its content is ignored. A general reply is handled whether or not CheckForGeneralReply
    // accepts it, as its result is not used here.
    switch (pMsg[0]) {
    case VB_DATA:
        DUMB_TRACE("VEBUS(Hosted): - DATA to ON POLL [INVALID CONDITION]\n");
        d->ErrorCounter = 0;
        return true;
    case VB_GENERAL_REPLY:
        if (PollTraceOn())
            TracePrint(TRACE_VEBUS_DUMB, "VEBUS(Hosted): - GENERAL_REPLY %x\n", d->VebusId);
        CheckForGeneralReply(pMsg, messageLength, d->VebusId);
        return true;
    default:
        return false;
    }
}

// m_lock held.
bool CVebusDumbProtocol::CheckForGeneralReply(const BYTE* pMsg, int messageLength, int targetId)
{
    if (pMsg == nullptr || messageLength < 2)
        return false;
    // The sender's address comes from the message, not from targetId. A reply from another panel
    // is therefore still credited to that panel and its events are delivered; only the return
    // value says whether the target itself answered.
    const int address = pMsg[1];
    CVebusDevice* d = m_table.ValidDevice(address);
    if (d == nullptr)
        return false;
    d->Heard(CPlatformServices::GetTimeNow());
    d->ReplyExpected = false;
    d->OnlinePollCount = 0;
    // Two bytes are enough to mark the device as heard, but key and joystick events are taken only
    // from a general reply of full length.
    if (pMsg[0] == VB_GENERAL_REPLY && messageLength >= kMinReplyLength) {
        d->ErrorCounter = 0;
        const int action = pMsg[2];
        const int key = pMsg[3];
        const BYTE joystick = pMsg[4];
        CPanel* panel = static_cast<CPanel*>(d->SecondaryHandle);
        // Action 1 reaches the panel logic as true and action 2 as false. Any other action but 0
        // only requests a refresh, and action 0 means there is no key event. The joystick byte is
        // passed on in each case.
        if (action != 0) {
            DUMB_TRACE("VEBUS(Hosted): - GENERAL_REPLY: Action %d Window %d Joystick %d Reply %d\n", action, key,
                       joystick, pMsg[5] & 1);
            if (panel != nullptr && (action == 1 || action == 2))
                panel->OnButtonEvent(key, action == 1);
            m_bDumbUpdateRequired = true;
        }
        if (panel != nullptr)
            panel->ProcessJoystick(joystick);
    }
    return address == targetId;
}

bool CVebusDumbProtocol::WaitForReplyAck(int targetId, int waitTimeMs)
{
    int length = 0;
    const BYTE* body = m_uart.Link().Receive(waitTimeMs, length);
    if (body == nullptr) {
        DUMB_TRACE("VEBUS(Hosted): No reply received when expected\n");
        return false;
    }
    // Reads a single message: anything but an acknowledgement from the target counts as a failure,
    // and SendWithAck then sends the command again.
    if (length < 2 || body[0] != VB_ACK || body[1] != targetId)
        return false;
    CVebusDevice* d = m_table.ValidDevice(targetId);
    if (d != nullptr) {
        d->Heard(CPlatformServices::GetTimeNow());
        d->ReplyExpected = false;
    }
    return true;
}

bool CVebusDumbProtocol::WaitForGeneralReply(int targetId, int waitTimeMs)
{
    // The limit covers the whole wait, not each message. If another panel's message arrives after
    // 60 of 250 ms, the next receive gets 190 ms.
    const PlatformTime start = CPlatformServices::GetTimeNow();
    for (;;) {
        const int spent = static_cast<int>(CPlatformServices::GetDifferenceMs(CPlatformServices::GetTimeNow(), start));
        if (spent >= waitTimeMs)
            break;
        int length = 0;
        const BYTE* body = m_uart.Link().Receive(waitTimeMs - spent, length);
        if (body == nullptr)
            break;
        CVebusDevice* d = m_table.ValidDevice(targetId);
        // Has to be read before CheckForGeneralReply, which clears ReplyExpected. While a poll is
        // still open, the target's first reply is taken as the answer to that poll, and only a
        // later one confirms the packet.
        const bool pollOutstanding = d != nullptr && d->ReplyExpected;
        const bool fromTarget = CheckForGeneralReply(body, length, targetId);
        // The type is tested as well, because CheckForGeneralReply returns true for any message
        // that carries the target's address.
        if (fromTarget && !pollOutstanding && body[0] == VB_GENERAL_REPLY)
            return true;
    }
    DUMB_TRACE("VEBUS(Hosted): No reply received when expected\n");
    return false;
}

// ------------------------------------------------------------ the panels' host

TSrcDest CVebusDumbProtocol::PanelRoute(TSrcDest dest, int level)
{
    // Without a route table a destination reads as having no source.
    return RouteTable != nullptr ? RouteTable->GetXPT(dest, level) : SRCDEST_NONE;
}

bool CVebusDumbProtocol::PanelLockState(TSrcDest dest, TDestLock* state)
{
    return RouteTable != nullptr && RouteTable->GetLock(dest, state);
}

CRouter* CVebusDumbProtocol::PanelLocalRouter()
{
    return ProtocolManager != nullptr ? ProtocolManager->GetLocalRouter() : nullptr;
}

// ------------------------------------------------------------ bringing a panel online

// m_lock held.
void CVebusDumbProtocol::DeviceKind(CVebusDevice* device, char* out, int max)
{
    IDeviceConfigSource* cp = DumbPanelManager != nullptr ? DumbPanelManager->GetConfigProvider() : nullptr;
    // A model below zero means there is no usable configuration, whether the provider is absent or
    // has no record; the text is then empty.
    const int model = cp != nullptr ? cp->GetDeviceType(device->Handle) : -1;
    if (model >= 0)
        snprintf(out, static_cast<size_t>(max), "model %d", model);
    else
        out[0] = '\0';
}

// m_lock held. On failure the device says why it stays offline.
bool CVebusDumbProtocol::ConfigurePanel(CVebusDevice* device)
{
    if (DumbPanelManager == nullptr || DumbPanelManager->GetConfigProvider() == nullptr)
        return false;
    IDeviceConfigSource* cp = DumbPanelManager->GetConfigProvider();
    const int model = cp->GetDeviceType(device->Handle);
    // No record: the provider refused the device's (its file name).
    device->OfflineWhy = model < 0 ? OFFLINE_NO_CONFIGURATION : OFFLINE_MODEL_NOT_HOSTED;
    if (model < 0 || cp->GetDeviceGroup(device->Handle) != DEVTYPE_PANEL)
        return false;
    // The table entry supplies the panel's class and setup code, and panel->Init gets the entry
    // too. A model that is not listed cannot be brought online.
    const SPanelModel* line = m_models->Find(model);
    if (line == nullptr)
        return false;
    const ePanelClass cls = line->Class;
    const int address = device->VebusId;
    CPanel* panel = DumbPanelManager->AllocateDumbPanel(address, cls);
    // Each reason is stored before the step it belongs to, so that a plain return on failure
    // leaves the right one behind. From here on, every failure must also hand the panel back to
    // the pool.
    device->OfflineWhy = OFFLINE_POOL_FULL;
    if (panel == nullptr)
        return false;
    device->OfflineWhy = OFFLINE_NO_CONFIGURATION;
    INameTables* ntm = GetProtocolManager() != nullptr ? GetProtocolManager()->GetNametableManager() : nullptr;
    // Taken before the load because the loader fills it while reading the file. It goes back at
    // once if the load fails or the file made no use of it.
    CNameTable* table = ntm != nullptr ? ntm->AllocateNameTable() : nullptr;
    const char* file = cp->GetConfigFilename(device->Handle);
    if (file == nullptr || !PanelConfigLoader.LoadPanelConfig(cp->GetWorkingFolder(), file, table)) {
        if (ntm != nullptr)
            ntm->ReleaseNameTable(table);
        DumbPanelManager->ReleaseDumbPanel(address, panel);
        // PanelConfigLoader is shared by all panels of the port. A buddy list left over from a
        // failed load must not be there when JoinBuddyGroup next looks.
        PanelConfigLoader.GetBuddyConfig().count = 0;
        return false;
    }
    if (table != nullptr && !PanelConfigLoader.WasNameTableUsed()) {
        ntm->ReleaseNameTable(table);
        table = nullptr;
    }
    // A panel without names of its own uses a system table: the long names for the LCD class, the
    // short ones for every other class.
    if (table == nullptr && ntm != nullptr)
        table = cls == PANEL_CLASS_LCD ? ntm->GetSystemLongNameTable() : ntm->GetSystemShortNameTable();
    device->OfflineWhy = OFFLINE_MODEL_NOT_HOSTED;
    if (!panel->Init(address, line, this, &PanelConfigLoader, table)) {
        if (ntm != nullptr)
            ntm->ReleaseNameTable(table);
        DumbPanelManager->ReleaseDumbPanel(address, panel);
        PanelConfigLoader.GetBuddyConfig().count = 0;
        return false;
    }
    // The two pointers must always be set and cleared together: the refresh works from
    // SecondaryHandle, while the buddy groups and PanelAt look in PanelHandles.
    device->SecondaryHandle = panel;
    PanelHandles[address] = panel;
    JoinBuddyGroup(panel, address);
    panel->SetBreakaway(PanelConfigLoader.GetBreakaway());
    panel->OnBringOnline();
    // The order matters: setup, then clear, then the first update. That update is told the panel
    // is already clear, so it leaves out blank keys without a tally. Missing acknowledgements do
    // not stop the panel from coming online.
    SendDumbSetup(address, line->SetupCode, kReplyWaitMs);
    SendDumbClear(address, kReplyWaitMs);
    UpdatePanel(device, true);
    return true;
}

// m_lock held. A panel joins the group that already holds its address;
// otherwise its own list of buddies forms a new group in a free slot.
void CVebusDumbProtocol::JoinBuddyGroup(CPanel* panel, int address)
{
    buddypanel_config_t& listed = PanelConfigLoader.GetBuddyConfig();
    int group = -1;
    // A group keeps its member addresses while some of them are offline. A panel that returns
    // finds its old group here, and its own buddy list is then not used.
    for (int g = 0; g < kBuddyGroups && group < 0; ++g) {
        for (int m = 0; m < buddy_panel_configs[g].count; ++m)
            if (buddy_panel_configs[g].vebusAddress[m] == address)
                group = g;
    }
    if (group < 0 && listed.count > 0) {
        for (int g = 0; g < kBuddyGroups && group < 0; ++g)
            if (buddy_panel_configs[g].count == 0)
                group = g;
        if (group < 0)
            m_groupUse.Missed();
        if (group >= 0) {
            m_groupUse.Took();
            buddypanel_config_t& c = buddy_panel_configs[group];
            c = buddypanel_config_t{};
            // The panel's own address is added after the listed ones: a panel at address 5 whose
            // file lists 6 and 7 gives the members 6, 7, 5. All of them can then find the group by
            // their own address.
            for (int m = 0; m < listed.count && m < PANEL_BUDDY_ADDRESSES; ++m)
                c.vebusAddress[c.count++] = listed.vebusAddress[m];
            c.vebusAddress[c.count++] = address;
            buddy_panels[group] = buddypanel_t{};
            if (group >= m_nBpIndex)
                m_nBpIndex = group + 1;
        }
    }
    // The list is used up now, whether or not a group was found, so the next panel cannot inherit
    // it.
    listed.count = 0;
    if (group < 0) {
        panel->SetBuddyPanelData(nullptr);
        return;
    }
    const buddypanel_config_t& c = buddy_panel_configs[group];
    // Members that came online earlier get the group too. If 6 was online without a group and 5
    // now lists it, both end up sharing the same buddypanel_t.
    for (int m = 0; m < c.count; ++m) {
        CPanel* p = static_cast<CPanel*>(PanelHandles[c.vebusAddress[m]]);
        if (p != nullptr)
            p->SetBuddyPanelData(&buddy_panels[group]);
    }
    panel->SetBuddyPanelData(&buddy_panels[group]);
}

bool CVebusDumbProtocol::SendWithAck(int device, const char* what, bool data, BYTE command, BYTE value, int timeout)
{
    // Up to three tries. A send that fails goes straight to the next try without waiting for an
    // acknowledgement. The value byte goes out only when data is true.
    for (int attempt = 0; attempt < 3; ++attempt) {
        m_uart.Link().ResetReceive();
        DUMB_TRACE("VEBUS(Hosted): Sending %s\n", what);
        const bool sent = data ? m_uart.SendVebusMessageData(device, command, &value, 1, timeout)
                               : m_uart.SendVebusMessage(device, command, timeout);
        DUMB_TRACE("VEBUS(Hosted): -Waiting for reply\n");
        if (sent && WaitForReplyAck(device, timeout))
            return true;
        DUMB_TRACE("VEBUS(Hosted): -Performing retry to %x\n", device);
    }
    return false;
}

bool CVebusDumbProtocol::SendDumbSetup(int device, BYTE deviceType, int timeout)
{
    return SendWithAck(device, "DUMB_SETUP", true, VB_DUMB_SETUP, deviceType, timeout);
}

bool CVebusDumbProtocol::SendDumbClear(int device, int timeout)
{
    return SendWithAck(device, "DUMB_CLEAR", false, VB_DUMB_CLEAR, 0, timeout);
}

// ------------------------------------------------------------ refreshes

void CVebusDumbProtocol::CheckForUpdates()
{
    // Only the card that is master sends updates; on any other card the refresh ends here,
    // although its request has already been taken.
    if (!CPlatformServices::IsCardMaster())
        return;
    {
        // Held for the whole round, including the waits for replies, so no panel can be removed
        // between two of its packets. The status is flushed after the lock is released.
        CScopedLock g(m_lock);
        CVebusDevice* online[CVebusDeviceTable::kDevices];
        const int n = m_table.OnlineDevices(online);
        for (int i = 0; i < n; ++i)
            UpdatePanel(online[i], false);
    }
    FlushStatus();
}

// m_lock held.
bool CVebusDumbProtocol::UpdatePanel(CVebusDevice* device, bool panelAlreadyClear)
{
    CPanel* p = static_cast<CPanel*>(device->SecondaryHandle);
    if (p == nullptr || !p->IsPanelValid())
        return false;
    p->UpdatePanel();
    if (p->RequiresBuzzer())
        m_uart.PanelBeep(device->VebusId);
    CDumbUpdate* list[kUpdateEntries];
    int n = 0;
    for (int key = 0; key < BUTTON_BOARD_KEYS && n < kUpdateEntries; ++key) {
        // Entry n is always built in slot n but counts only once it is put in the list. A key with
        // nothing to send leaves n alone, and the next key overwrites the slot.
        CDumbUpdate& u = m_curButtonUpdates[n];
        // Identifiers start at 1 for the key's main entry and at 65 for its third row: key 4 uses
        // 5 and 69. Both entries keep the same key index, by which a lost packet is repeated.
        ClearEntry(u, key + 1, key);
        const int tally = p->RemapButtonTally(key);
        // A key gets one kind of update per refresh: text before graphics, graphics before colour
        // alone. A text entry carries the colour as well, so nothing is lost by the order.
        if (p->RequiresTextUpdate(key)) {
            const char* text = p->GetButtonText(key);
            const int colour = p->GetButtonTallyColour(tally);
            u.TextUpdate = !(panelAlreadyClear && p->IsButtonBlank(key));
            u.UpdateColour = !(panelAlreadyClear && p->ButtonHasNoTally(key));
            // Set even when UpdateColour is false, because SendPanelUpdate writes a colour byte
            // for every entry.
            u.ColourId = colour;
            memset(u.Text, ' ', sizeof u.Text);
            for (int i = 0; i < BUTTON_LEGEND_LEN && text != nullptr && text[i] != '\0'; ++i)
                u.Text[i] = text[i];
            // On a panel that was just cleared, a blank key without a tally already looks right
            // and needs no entry.
            if (!u.TextUpdate && !u.UpdateColour)
                continue;
            list[n++] = &u;
            if (n == BUTTON_BOARD_KEYS)
                p->ForceUpdate(key);
            // A third row follows only when the main text is really sent and a slot is left for
            // it.
            if (u.TextUpdate && p->RequiresThirdRowUpdate(key) && n < kUpdateEntries) {
                CDumbUpdate& row = m_curButtonUpdates[n];
                ClearEntry(row, 65 + key, key);
                row.TextUpdate = true;
                row.UpdateColour = true;
                row.ColourId = colour;
                FillThirdRow(row, text, p->GetButtonFunction(key), p->IsThirdRowBlank(key));
                list[n++] = &row;
            }
        } else if (p->RequiresGrfxUpdate(key)) {
            u.GrfxUpdate = true;
            u.GrfxId = p->GetButtonGrfx(key);
            u.ColourId = p->GetButtonTallyColour(tally);
            list[n++] = &u;
        } else if (p->RequiresTallyColourUpdate(tally)) {
            u.ColourId = p->GetButtonTallyColour(tally);
            u.UpdateColour = !(panelAlreadyClear && p->ButtonHasNoTally(key));
            if (u.UpdateColour)
                list[n++] = &u;
        }
    }
    if (static_cast<unsigned>(n) > m_updateHighWater)
        m_updateHighWater = static_cast<unsigned>(n);
    // A full work area may have cut the refresh short, so it is counted even if the last key
    // fitted exactly.
    if (n == kUpdateEntries)
        ++m_updateMisses;
    if (n == 0)
        return true;
    return SendPanelUpdate(device->VebusId, list, n, false);
}

// m_lock held.
bool CVebusDumbProtocol::SendPanelUpdate(int device, CDumbUpdate** pUpdates, int count, bool noReply)
{
    DUMB_TRACE("VEBUS(Hosted): Sending Update to %x\n", device);
    BYTE payload[VB_MAX_DATA];
    int length = 0;
    int first = 0;
    for (int i = 0; i < count; ++i) {
        const CDumbUpdate& u = *pUpdates[i];
        payload[length++] = static_cast<BYTE>(u.Id);
        payload[length++] = static_cast<BYTE>(u.ColourId & 0xFF);
        // Each entry is the identifier, the colour and then its content. Text makes it 12 bytes
        // long; a graphic number or the 0xFF that stands in for a colour-only entry makes it 3.
        // Graphic 130 goes out as 2.
        if (u.TextUpdate) {
            memcpy(payload + length, u.Text, sizeof u.Text);
            length += static_cast<int>(sizeof u.Text);
        } else if (u.GrfxUpdate) {
            payload[length++] = static_cast<BYTE>((u.GrfxId - 128) & 0xFF);
        } else {
            payload[length++] = 0xFF;
        }
        const bool last = i == count - 1;
        // The limit is tested after an entry is added. Seventeen text entries make 204 bytes and
        // the packet stays open; the eighteenth makes 216 and closes it. The longest case is 210 +
        // 12 and the closing zero, 223 bytes, which fits the 252 of a data frame.
        if (length <= kPacketClose && !last)
            continue;
        payload[length++] = 0x00;
        const BYTE command = (!last || noReply) ? VB_DUMB_UPDATE_MORE : VB_DUMB_UPDATE_LAST;
        bool done = false;
        // Each packet has its own three tries, and one that fails does not stop those after it.
        // The function returns true either way; the loss shows only in the keys marked for
        // repetition.
        for (int attempt = 0; attempt < 3 && !done; ++attempt) {
            m_uart.Link().ResetReceive();
            DUMB_TRACE("VEBUS(Hosted): -Packet sent..\n");
            const bool sent = m_uart.SendVebusMessageData(device, command, payload, length, kReplyWaitMs);
            DUMB_TRACE("VEBUS(Hosted): -Waiting for reply\n");
            done = sent && WaitForGeneralReply(device, kReplyWaitMs);
            if (!done)
                DUMB_TRACE("VEBUS(Hosted): -Performing retry to %x\n", device);
        }
        if (!done) {
            DUMB_TRACE("VEBUS(Hosted): FAIILED TO SEND TO DEVICE %x\n", device);
            // The keys of a lost packet go again at the next refresh.
            CPanel* p = device >= 0 && device < CVebusDeviceTable::kDevices ? static_cast<CPanel*>(PanelHandles[device])
                                                                           : nullptr;
            for (int k = first; k <= i && p != nullptr; ++k)
                p->ForceUpdate(pUpdates[k]->Key);
        }
        length = 0;
        // Entries first to i make up the current packet, so the next one starts after i and a
        // later failure repeats only its own keys.
        first = i + 1;
    }
    return true;
}

// ------------------------------------------------------------ route notifications

bool CVebusDumbProtocol::SendXptUpdate(TSrcDest, TSrcDest, TLevel)
{
    // Takes one ticket without a lock; the compare-exchange keeps two threads from both taking the
    // last one. With none left the call still returns true and sends nothing: the change then
    // shows at a refresh raised some other way, such as the periodic one.
    int t = m_nUpdateTickets.load();
    while (t > 0 && !m_nUpdateTickets.compare_exchange_weak(t, t - 1)) {
    }
    if (t > 0) {
        // The flag is set before the wake, so the protocol thread finds the request when its wait
        // ends.
        m_bDumbUpdateRequired = true;
        m_uart.Link().Wake();  // the protocol thread's receive wait ends for it
    }
    return true;
}

bool CVebusDumbProtocol::SendLockUpdate(TSrcDest dest, TDestLock)
{
    // SendXptUpdate ignores its arguments, so the zeros have no effect; a lock change costs a
    // ticket just as a route change does.
    return SendXptUpdate(0, dest, 0);
}

bool CVebusDumbProtocol::SendXptAcknowledge(TSrcDest, TSrcDest, TLevel)
{
    // Hosted panels get no acknowledgement message; they see a new route through a refresh.
    return false;
}
