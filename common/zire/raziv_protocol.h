// Zirodo-Zire server: Ethernet panels and controllers on one UDP port. Each
// configured device is polled while offline ("N", one device a second),
// queried once it answers ("P"), sent its configuration file in numbered
// blocks ("B"), then kept online with polls every 500 ms ("O"). Online
// devices send Zelnor ASCII commands; route and lock changes of the
// destinations they interrogated go back to them as Zelnor text ("Q").
//
// Message: type byte, 16-bit length (high byte first), data.
//
// Owned by: the protocol manager's pool (one object); 128 device records,
//           filled once.
// Threads:  the protocol thread (receive, polls, time-outs, resends; it
//           sleeps until a datagram, a resend time-out, a wake-up or its
//           next poll or reply time-out), the update thread (route and lock
//           updates), the timer thread (via the data layer).
// Locking:  m_lock guards the device records, lists and cursors; taken
//           before the data layer's lock. Released while a device's command
//           goes into the route table (which may send updates); a record
//           reset meanwhile shows in its Changed flag.
#pragma once

#include <stdint.h>

#include <atomic>

#include "common/base/fixed_pool.h"
#include "common/base/hash_table.h"
#include "common/base/linked_list.h"
#include "common/routing/protocol.h"
#include "common/zire/data_layer.h"

class IDeviceConfigSource;
class IDatagramPortIO;

enum ePanelState {
    PANEL_OFFLINE = 0,
    PANEL_QUERYING = 1,
    PANEL_DOWNLOADING = 2,
    PANEL_ONLINE = 3,
    PANEL_STATE_END = 4,
};

enum eResponseType {
    RESPONSE_ACK = 0,
    RESPONSE_NAK = 1,
    RESPONSE_OTHER = 2,
    RESPONSE_TYPE_END = 3,
};

// Why a device last went offline (for the menus).
enum eZireOfflineReason {
    ZIRE_OFFLINE_NEVER_ANSWERED = 0,
    ZIRE_OFFLINE_CONFIG_FILE,        // its file is missing, empty or shorter than measured
    ZIRE_OFFLINE_REFUSED,            // it answered "n"
    ZIRE_OFFLINE_WRONG_ANSWER,       // a query answered with anything but a valid "R"
    ZIRE_OFFLINE_STOPPED_ANSWERING,  // a reply time-out, or its channel gave up resending
    ZIRE_OFFLINE_NO_ROOM,            // no transmit item or data block for it
    ZIRE_OFFLINE_BEHIND,             // its share of the items full while it did not keep up
    ZIRE_OFFLINE_NOT_IN_CONTROL,
    ZIRE_OFFLINE_RECONFIGURED,
};

struct SZireDeviceReport {
    ePanelState State;
    eZireOfflineReason Why;  // while offline
    bool Heard;              // it has sent a message since it was added
    uint32_t SinceLastMs;    // since its last message, when Heard
    int TypeCode;            // from its last query response
    uint16_t Version;
    unsigned char IpAddress[4];
};

const int ZIRE_DEVICES = 128;
const int ZIRE_WATCHED_DESTS = 64;
const int ZIRE_BLOCK_DATA = 500;             // file bytes per configuration block
const int ZIRE_BLOCK_MESSAGE = 3 + 6 + 500;  // type, length, block header, data
const int ZIRE_TEXT_MAX = 256;               // longest command text taken
// How long the update thread waits for a transmit item before it takes the
// device offline.
const int ZIRE_ITEM_WAIT_MS = 2000;
// A device whose share of the items is full is waited for only while the
// message it has in flight left less than this long ago: one answering on
// a LAN takes well under it, and one that does not is behind for good.
const int ZIRE_KEEP_UP_MS = 50;
// How long the acknowledgement of an online device's plain "y" may wait for
// a message to ride on (the next update, when takes come close together).
const int ZIRE_ACK_DELAY_MS = 10;

class CZirodozireDevice : public CLinkItem, public CHashItem {
public:
    bool Changed = false;
    int DeviceId = -1;
    unsigned char IpAddress[4] = {};
    int TypeCode = 0;
    bool ReplyExpected = false;
    ePanelState State = PANEL_STATE_END;
    int RemainInState = 0;
    bool FirstBlock = false;
    uint8_t BlockNumber = 0;
    bool ConfigComplete = false;
    uint32_t DownloadIndex = 0;
    void* Handle = nullptr;
    PlatformTime LastRxComms = 0;
    PlatformTime LastTxComms = 0;
    PlatformTime LastDownloadTime = 0;
    uint16_t Version = 0;
    unsigned Generation = 0;     // grows at every (re)initialisation and at going offline
    bool ReportedOnline = false; // as last told to the device manager
    bool ChannelFailed = false;  // its channel dropped queued messages while online
    bool Heard = false;          // a message came since it was added
    eZireOfflineReason OfflineReason = ZIRE_OFFLINE_NEVER_ANSWERED;
};

class CRazivProtocol : public CProtocol, public CDataLayer {
public:
    CRazivProtocol();

    void InitResources() override;
    void Init(IDatagramPortIO* pPort, CProtocolManager* pPm, IDeviceConfigSource* configProvider);
    bool AddDevice(int deviceId, void* handle, const unsigned char* ipAddress);
    bool RemoveDevice(const unsigned char* ipAddress);
    void Reset();
    bool IsDeviceOnline(const unsigned char* ip);
    bool HasOnlineDevices();
    // With no device online an update reaches nobody, and a device coming
    // online asks for what it shows: the fan-out passes this server by.
    bool HasUpdateListeners() override { return m_onlineCount.load() > 0; }

    // The configuration's start on a UDP port and attach of a device.
    bool StartOnPort(IPortIO* port, const char* portName, SPortSettings* settings,
                     const SProtocolSetup& setup) override;
    bool AttachConfiguredDevice(SDeviceSettings* device, void* configHandle, const SProtocolSetup& setup) override;

    void ProcessProtocol() override;
    void ProcessShutdown() override;
    bool Receive(unsigned char* address, unsigned char* data, int length) override;
    virtual bool ProcessRequest(unsigned char* ip, unsigned char* data, int length);

    bool SendXptTake(TSrcDest, TSrcDest, TLevel) override { return true; }
    bool SendXptUpdate(TSrcDest src, TSrcDest dest, TLevel levels) override;
    bool SendXptAcknowledge(TSrcDest src, TSrcDest dest, TLevel levels) override;
    bool SendLockTake(TSrcDest, TDestLock) override { return true; }
    bool SendLockUpdate(TSrcDest dest, TDestLock lockState) override;
    bool SendSalvoRequest(int) override { return false; }
    virtual bool SendXptInterrogate(TSrcDest, TLevel) { return true; }
    virtual bool SendLockInterrogate(TSrcDest) { return true; }

    // The protocol thread's steps, public for tests that drive them.
    void ProcessData(unsigned char* ipAddress, unsigned char* data, int length);
    void SendOffPoll();
    void SendOnPoll();
    void CheckDeviceTimeouts();
    // A channel that gave up resending dropped what it had queued: a silent
    // device still goes offline by its reply time-out, but one that answers
    // again goes offline at its next message and starts clean, rather than
    // staying online without the updates it lost.
    void DropFailedDevices();
    // Tells the device manager of devices that came or went online (outside
    // every lock: the report queues updates on every protocol).
    void ReportDeviceStates();
    // Milliseconds until the protocol thread's next job falls due (an off or
    // on poll, a reply time-out), 0 if one is due now.
    int NextJobDueMs(PlatformTime now);

    // Period of the off polls (1000 ms, one offline device each); a
    // development switch shortens it so many stand-in panels come online
    // quickly. Values outside 1..1000 are taken as 1000.
    static void SetOffPollPeriodMs(int ms);

    // For tests and menus.
    ePanelState GetDeviceState(const unsigned char* ip);
    // The device of the system file's identifier: its state, why it last
    // went offline and the time since its last message; false if no device
    // of this server has the identifier (never added: all 128 in use).
    bool GetDeviceReport(int deviceId, SZireDeviceReport* out);
    static const char* OfflineReasonText(eZireOfflineReason why);
    // The menus' line: type and version as its query answered, the state
    // (why, when offline) and the time since its last message.
    bool DescribeDevice(int deviceId, char* out, int max) override;
    int DevicesInUse();
    int DevicesHighWater();
    unsigned DevicesMissed();
    int CountInState(ePanelState s);
    bool IsWatched(TSrcDest dest);

private:
    CZirodozireDevice* FindDevice(const unsigned char* ip);
    void FreeDevice(CZirodozireDevice* d);
    bool SetPanelState(ePanelState state, CZirodozireDevice* device);
    bool SetPanelState(ePanelState state, CZirodozireDevice* device, int remainTime);
    void GoOffline(CZirodozireDevice* device, eZireOfflineReason why);
    void OnlineSetChanged();
    bool SendMessage(CZirodozireDevice* device, const unsigned char* data, int length, bool retried);
    bool ProcessResponse(CZirodozireDevice* device, unsigned char* msg, int length);
    static eResponseType DecodeResponse(const unsigned char* msg, int length);
    bool DecodeQueryResponse(CZirodozireDevice* device, const unsigned char* msg, int length);
    bool SendConfigBlock(CZirodozireDevice* device);
    int GetDownloadData(CZirodozireDevice* device, unsigned char* buffer, int blockSize);
    bool SendQuery(CZirodozireDevice* device);
    // Zelnor text to every online device (mayWait: the update thread, which
    // may wait for pool records) or to one.
    // key: see SendSuperseding.
    void SendOnlineDevicesMessage(unsigned char* data, int length, unsigned key, bool mayWait);
    bool SendDeviceMessage(unsigned char* data, int length, unsigned char* ip);
    bool SendLockUpdateToDevice(TSrcDest dest, TDestLock lockState, unsigned char* ip);
    bool SendXptAck(TSrcDest src, TSrcDest dest, TLevel levels, unsigned char* ip);
    bool EncodeAndBroadcast(void* zelnorMessage);
    CLinkedList& ListOf(ePanelState s) { return m_deviceList[s]; }

    CZirodozireDevice m_devicePool[ZIRE_DEVICES];
    CHashTable m_ipLookup;
    CLinkedList m_freeList;
    CLinkedList m_deviceList[PANEL_STATE_END];
    CZirodozireDevice* m_lastOfflineDevice;
    CZirodozireDevice* m_lastOnlineDevice;
    IDeviceConfigSource* m_configProvider;
    unsigned int m_watchedDests[ZIRE_WATCHED_DESTS];
    struct SLastUpdate {
        bool Valid;
        TSrcDest Source;
        TLevel Levels;
    } m_lastUpdate[ZIRE_WATCHED_DESTS];  // the route update last sent per destination
    PlatformMutexType m_staticLock;
    PlatformMutexHandle m_lock;
    bool m_bInitd;
    PlatformTime m_lastOffPoll;
    PlatformTime m_lastOnPoll;
    bool m_statusDirty;
    std::atomic<int> m_onlineCount;  // devices online; read without the lock by the fan-out
    PlatformSemaphoreType m_sWake;
    PlatformSemaphoreHandle m_wake;  // ends the protocol thread's wait: a stop, a state to report
    static std::atomic<int> s_offPollMs;
    int m_deviceHigh;
    unsigned m_deviceMisses;
    // Its six pools in the census: device records, channels, transmit
    // items, data blocks, block users, timers; empty until InitResources.
    SPoolFigures DeviceFigures();
    SPoolFigures ChannelFigures();
    SPoolFigures ItemFigures();
    SPoolFigures BlockFigures();
    SPoolFigures UserFigures();
    SPoolFigures TimerFigures();
    CCensusLineOf<CRazivProtocol> m_devicesLine{CENSUS_KIND_POOLS, this, &CRazivProtocol::DeviceFigures};
    CCensusLineOf<CRazivProtocol> m_channelsLine{CENSUS_KIND_POOLS, this, &CRazivProtocol::ChannelFigures};
    CCensusLineOf<CRazivProtocol> m_itemsLine{CENSUS_KIND_POOLS, this, &CRazivProtocol::ItemFigures};
    CCensusLineOf<CRazivProtocol> m_blocksLine{CENSUS_KIND_POOLS, this, &CRazivProtocol::BlockFigures};
    CCensusLineOf<CRazivProtocol> m_usersLine{CENSUS_KIND_POOLS, this, &CRazivProtocol::UserFigures};
    CCensusLineOf<CRazivProtocol> m_timersLine{CENSUS_KIND_POOLS, this, &CRazivProtocol::TimerFigures};
};
