// Polled devices of a Vebus master protocol (KRT routers, hosted panels):
// one record per bus address, kept in an offline and an online list with a
// round-robin cursor each.
//
// Owned by: the protocol that polls them.
// Threads:  every operation runs under that protocol's lock.
#pragma once

#include "common/base/linked_list.h"
#include "platform_linux/platform_services.h"
#include "platform_linux/scoped_lock.h"

enum eVPanelState {
    VPANEL_OFFLINE = 0,
    VPANEL_ONLINE = 1,
    VPANEL_STATE_END = 2,  // in no list: added, not yet put offline
};

// Why a device is offline, for the menus.
enum eOfflineWhy {
    OFFLINE_NEVER_ANSWERED = 0,
    OFFLINE_NO_CONFIGURATION,  // its file missing or refused
    OFFLINE_MODEL_NOT_HOSTED,
    OFFLINE_POOL_FULL,  // no panel object of its class free
    OFFLINE_STOPPED_ANSWERING,
    OFFLINE_NAKS,  // seven NAKs in a row
    OFFLINE_RECONFIGURING,
    OFFLINE_NOT_IN_CONTROL,  // the card left control of the bus
};
const char* OfflineWhyText(eOfflineWhy why);

class CVebusDevice : public CLinkItem {
public:
    CVebusDevice() { Clear(); }
    // Not valid, in no list, every field at its default.
    void Clear();

    int VebusId;               // bus address, 0..63
    bool Valid;                // address in use (device added)
    bool ReplyExpected;        // a poll went out and nothing came back yet
    eVPanelState State;
    int RemainInState;         // off-poll turns still to be skipped
    int ErrorCounter;          // NAKs to on-polls in a row
    void* Handle;              // configuration handle
    void* SecondaryHandle;     // panel-logic object while online
    int MaxOffPollResponseMs;
    int MaxOnPollResponseMs;
    int OnlinePollCount;       // on-polls sent since the last reply
    PlatformTime LastRxComms;
    PlatformTime LastTxComms;
    bool EverHeard;          // a message came since the device was added
    eOfflineWhy OfflineWhy;  // the last reason it went or stayed offline

    void Heard(PlatformTime now)
    {
        LastRxComms = now;
        EverHeard = true;
    }
};

class CVebusDeviceTable {
public:
    static const int kDevices = 64;

    CVebusDeviceTable();
    CVebusDeviceTable(const CVebusDeviceTable&) = delete;
    CVebusDeviceTable& operator=(const CVebusDeviceTable&) = delete;

    // Every record not valid, both lists empty, both cursors cleared.
    void Reset();
    // Takes every valid device out of its list and marks it not valid.
    void ClearDevices();

    // Record of an address 0..63, or null.
    CVebusDevice* Device(int vebusId);
    // Record of a valid address, or null.
    CVebusDevice* ValidDevice(int vebusId);

    // Moves the device to the end of the list of state (offline or online
    // only) with remainTime off-poll turns to skip. A cursor on it moves back
    // to the previous element of its list, so the round robin goes on from
    // where it was. False for another state, no device, or a failed append.
    bool SetPanelState(eVPanelState state, CVebusDevice* device, int remainTime);

    // Advances the cursor of a list (wrapping; from none to the first) and
    // returns the device under it, or null for an empty list.
    CVebusDevice* NextOffline() { return Advance(VPANEL_OFFLINE); }
    CVebusDevice* NextOnline() { return Advance(VPANEL_ONLINE); }

    CLinkedList& List(eVPanelState state) { return m_deviceList[state == VPANEL_ONLINE ? 1 : 0]; }
    int OnlineCount() const { return m_deviceList[1].GetQuickCount(); }
    int OfflineCount() const { return m_deviceList[0].GetQuickCount(); }
    CVebusDevice* OnlineAt(int i) const { return static_cast<CVebusDevice*>(m_deviceList[1].GetAt(i)); }
    // The online devices in list order, copied into out (room for kDevices),
    // so that taking one offline while walking them skips none; how many.
    int OnlineDevices(CVebusDevice** out) const
    {
        int n = 0;
        for (CVebusDevice* d; n < kDevices && (d = OnlineAt(n)) != nullptr;)
            out[n++] = d;
        return n;
    }

private:
    CVebusDevice* Advance(eVPanelState state);
    CVebusDevice*& Cursor(eVPanelState state) { return state == VPANEL_ONLINE ? m_lastOnlineDevice : m_lastOfflineDevice; }

    CLinkedList m_deviceList[2];        // 0 offline, 1 online
    CVebusDevice* m_lastOfflineDevice;
    CVebusDevice* m_lastOnlineDevice;
    CVebusDevice m_devices[kDevices];
};
