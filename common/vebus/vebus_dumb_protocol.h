// Bus master for hosted panels on a Vebus port. Up to 64 addresses are
// off-polled in turn (one every 250 ms); a panel that answers is brought
// online with its file and a panel-logic object from the pool, and is then
// on-polled every 20 ms (10 ms with eight or more online). Its key and
// joystick events go to its panel logic, and every refresh sends it the
// legends, graphics and colours that changed.
//
// Refreshes: key events request one at once; route and lock updates each
// cost one of at most 10 tickets (one comes back per off-poll) and wake the
// protocol thread's receive wait; a refresh runs anyway once 2 s passed
// without one. With no panel online the thread sleeps until the next
// off-poll is due.
//
// Buddy groups: at most 10 at once. A panel whose file lists buddies joins
// the group that already holds its address, else forms a new one; a group
// is freed when its last online member goes offline.
//
// Owned by: the protocol manager's pool (one).
// Threads:  the protocol thread does all bus work; the thread that changed
//           the table calls SendXptUpdate through RequestRefresh (no update
//           record is queued: it only takes a ticket); the configuration thread adds
//           devices before the protocol thread starts.
// Locking:  m_lock (CVebusMaster's) also guards the panels and groups; key
//           events reach the panel logic with it held. The ticket count and
//           the refresh flag are atomic and touched without it.
#pragma once

#include <atomic>

#include "common/base/fixed_pool.h"
#include "common/vebus/vebus_dumb_driver.h"
#include "common/vebus/vebus_master.h"
#include "panel/panel.h"
#include "panel/panel_config.h"
#include "panel/panel_model_table.h"

class CDumbPanelManager;

// One pending key update of a refresh.
struct CDumbUpdate {
    int Id;  // key identifier on the wire
    bool UpdateColour;
    int ColourId;
    bool TextUpdate;
    char Text[10];  // not terminated
    bool GrfxUpdate;
    int GrfxId;
    int Key;  // key index 0..79 the entry came from
};

class CVebusDumbProtocol : public CVebusMaster, public IPanelHost {
public:
    static const int kUpdateEntries = 128;
    static const int kBuddyGroups = 10;
    static const int kMaxTickets = 10;
    static const int kPacketClose = 210;  // a payload past this is closed
    static const int kReplyWaitMs = 250;
    static const int kOffPollMs = 250;
    static const int kCheckMs = 50;
    static const int kRefreshMs = 2000;

    CVebusDumbProtocol();

    using CAdvancedProtocol::Init;
    void Init(IStreamPortIO* port, CProtocolManager* pPm, CDumbPanelManager* pdPM);

    bool AddDevice(void* handle, int vebusId);
    bool AddDevice(void* handle, int vebusId, int offPollResponseTime, int onPollResponseTime);
    bool AttachConfiguredDevice(SDeviceSettings* d, void* configHandle, const SProtocolSetup& setup) override;
    bool RemoveDevice(int vebusId);
    bool HasOnlineDevices();
    // Route and lock updates only take a ticket for a refresh.
    bool UpdatesAreRefreshRequests() const override { return true; }
    void RequestRefresh(TSrcDest dest) override { SendXptUpdate(SRCDEST_NONE, dest, 0); }

    void ProcessProtocol() override;
    // The stop ends the protocol thread's receive wait as a refresh request
    // does, so a reconfiguration does not wait out an off-poll period.
    void ProcessShutdown() override
    {
        CAdvancedProtocol::ProcessShutdown();
        m_bDumbUpdateRequired = true;
        m_uart.Link().Wake();
    }

    bool SendXptUpdate(TSrcDest src, TSrcDest dest, TLevel levels) override;
    bool SendXptAcknowledge(TSrcDest src, TSrcDest dest, TLevel levels) override;
    bool SendLockUpdate(TSrcDest dest, TDestLock lockState) override;

    // IPanelHost: a panel's requests enter as if it had sent them itself.
    bool PanelTake(TSrcDest src, TSrcDest dest, TLevel levels) override { return ReceiveXptTake(src, dest, levels); }
    bool PanelLock(TSrcDest dest, TDestLock state) override { return ReceiveLockTake(dest, state); }
    bool PanelSalvo(int salvo) override { return ReceiveSalvoRequest(salvo); }
    TSrcDest PanelRoute(TSrcDest dest, int level) override;
    bool PanelLockState(TSrcDest dest, TDestLock* state) override;
    bool PanelSalvoMade(int salvo) override { return IsSalvoMade(salvo); }
    CRouter* PanelLocalRouter() override;

    // ---- one step each, for the protocol thread and tests (m_lock taken inside)
    // Receives one message for at most timeoutMs; a refresh request ends
    // the wait early.
    bool ProcessDataTimeout(int timeoutMs);
    void CheckForUpdates();
    // Whether a refresh falls due without a request: kRefreshMs after the
    // last one, or when an online panel's timed key is due to change.
    bool RefreshFallsDue(PlatformTime now, PlatformTime lastRefresh);
    // Takes the refresh request if one is pending.
    bool TakeRefreshRequest() { return m_bDumbUpdateRequired.exchange(false); }

    // ---- state, for the menus, the census and tests
    int OnlinePollTime() const { return m_nOnlinePollTime; }
    int UpdateTickets() const { return m_nUpdateTickets.load(); }
    void RestoreTickets() { m_nUpdateTickets = kMaxTickets; }  // as at the thread's start
    bool RefreshRequested() const { return m_bDumbUpdateRequired.load(); }
    CPanel* PanelAt(int vebusId);
    // Groups in use now.
    int BuddyGroupsInUse();
    void SetLink(IVebusLink* link) { m_uart.SetLink(link); }
    // The models the panels are brought online by; null goes back to the
    // card's table.
    void SetPanelModels(const CPanelModelTable* models)
    {
        m_models = models != nullptr ? models : &BuiltInPanelModels();
    }

private:
    IVebusLink& Link() override { return m_uart.Link(); }
    void BindToPort(IStreamPortIO* port, SPortSettings*, const SProtocolSetup& setup) override
    {
        Init(port, setup.ProtocolManager, setup.DumbPanelManager);
    }
    bool BringOnline(CVebusDevice* d) override { return ConfigurePanel(d); }
    bool HandleOnPollReply(CVebusDevice* d, const BYTE* pMsg, int messageLength) override;
    void ReleaseDevice(CVebusDevice* d) override { FreePanelResources(d); }
    void OnlineCountChanged(int online) override { m_nOnlinePollTime = online < 8 ? 20 : 10; }
    bool ReconfigureRequested(CVebusDevice* d) override;
    bool CheckForGeneralReply(const BYTE* pMsg, int messageLength, int targetId);
    void FreePanelResources(CVebusDevice* device);
    bool ConfigurePanel(CVebusDevice* device);
    void DeviceKind(CVebusDevice* device, char* out, int max) override;
    void JoinBuddyGroup(CPanel* panel, int address);
    bool SendDumbSetup(int device, BYTE deviceType, int timeout);
    bool SendDumbClear(int device, int timeout);
    bool SendWithAck(int device, const char* what, bool data, BYTE command, BYTE value, int timeout);
    bool WaitForReplyAck(int targetId, int waitTimeMs);
    bool WaitForGeneralReply(int targetId, int waitTimeMs);
    bool UpdatePanel(CVebusDevice* device, bool panelAlreadyClear);
    bool SendPanelUpdate(int device, CDumbUpdate** pUpdates, int count, bool noReply);
    // Takes the answer to a poll still within its reply window, so that a
    // refresh's packet need not wait the window out.
    void AwaitOpenReply();

    void* PanelHandles[CVebusDeviceTable::kDevices];
    buddypanel_config_t buddy_panel_configs[kBuddyGroups];
    buddypanel_t buddy_panels[kBuddyGroups];
    int m_nBpIndex;
    // In the census: "buddy groups" (a miss: a panel listed buddies and no
    // group was free) and "panel updates" (entries of one refresh; a miss:
    // a refresh that filled the work area).
    CPoolCount m_groupUse{"buddy groups", kBuddyGroups, CENSUS_KIND_POOLS};
    unsigned m_updateHighWater;  // under m_lock
    unsigned m_updateMisses;
    SPoolFigures UpdateFigures();
    CCensusLineOf<CVebusDumbProtocol> m_updatesLine{CENSUS_KIND_POOLS, this, &CVebusDumbProtocol::UpdateFigures};
    CVebusDumbDriver m_uart;
    CDumbPanelManager* DumbPanelManager;
    const CPanelModelTable* m_models;
    std::atomic<bool> m_bDumbUpdateRequired;
    std::atomic<int> m_nUpdateTickets;
    PlatformTime m_lastOnPollTime;
    PlatformTime m_lastOffPollTime;
    int m_nOnlinePollTime;
    CDumbUpdate m_curButtonUpdates[kUpdateEntries];
    CPanelConfig PanelConfigLoader;
};
