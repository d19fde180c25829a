// Zirodo-Zire transport over one UDP socket. Each peer (an IPv4 address) has
// a delivery channel that numbers the messages which must arrive, keeps them
// until the peer acknowledges, resends them after a time-out and declares the
// peer failed when it stays silent; plain datagrams bypass the numbering.
//
// Datagram: Flags (bit 0: numbered), SequenceNumber, AckNumber, Offset,
// Spare, then Offset bytes, then the payload; at most 1600 bytes.
//
// Owned by: the Zirodo-Zire server, which derives from CDataLayer; 128
//           channels, 2560 transmit items, the data blocks and the timer are
//           members, filled once.
// Threads:  the protocol thread receives and resends; the update thread
//           sends; the timer thread only marks a channel and posts
//           m_timeoutEvent.
// Locking:  m_dataLock guards the table, the lists, the transmit items and every
//           channel. It is released while a payload is delivered, so the
//           receiver may send; a reset meanwhile shows in m_bChanged. Taken
//           after the protocol's own lock, never before it.
#pragma once

#include <stdint.h>

#include <atomic>

#include "common/base/hash_table.h"
#include "common/base/linked_list.h"
#include "common/zire/data_block.h"
#include "common/zire/difference_timer.h"
#include "platform_linux/platform_services.h"

class IDatagramPortIO;

const int ZIRE_DATAGRAM_MAX = 1600;
const int ZIRE_HEADER_LEN = 5;
const int ZIRE_CHANNELS = 128;
const int ZIRE_TRANSMIT_ITEMS = 128 * 20;
const int ZIRE_RESEND_MS = 320;
const int ZIRE_RESENDS = 10;
// Items each channel may always hold: the pool is 20 for each of 128 peers,
// so a peer that stops answering never takes what the others need.
const int ZIRE_ITEM_SHARE = ZIRE_TRANSMIT_ITEMS / ZIRE_CHANNELS;
// Datagrams taken in one wake-up of the protocol thread, at most.
const int ZIRE_RECEIVE_BATCH = 256;

struct sMsgHeader {
    uint8_t Flags;
    uint8_t SequenceNumber;
    uint8_t AckNumber;
    uint8_t Offset;
    uint8_t Spare;
};

// What the protocols use.
class ISendReceive {
public:
    virtual ~ISendReceive() {}
    virtual bool Receive(unsigned char* ip, unsigned char* data, int length) = 0;
    virtual bool Send(bool retried, unsigned char* ip, unsigned char* data, int length, void* DataHandle) = 0;
    virtual void* AllocateDataBlock(unsigned char** data, int length) = 0;
    virtual bool DeallocateDataBlock(void* block) = 0;
    virtual bool HasFreeDataBlocks() = 0;
    virtual bool ResetDevice(unsigned char* ip) = 0;
};

class CTransmitItem;

// What the channels call back.
class IDataLayer {
public:
    virtual ~IDataLayer() {}
    virtual void OnDeviceFailure(void* arg) = 0;
    virtual void OnTimeout(void* arg) = 0;
    virtual CTransmitItem* AllocatedTransmitItem() = 0;
    virtual void FreeTransmitItem(CTransmitItem* item) = 0;
    virtual bool Receive(unsigned char* ip, unsigned char* data, int length) = 0;
    virtual bool SendPacket(unsigned char* ip, unsigned char* data, int length) = 0;
    // A channel past its share may take an item only from those no other
    // channel may still claim as its own share.
    virtual bool HasSpareTransmitItem() = 0;
};

// One peer's delivery channel; used under the data layer's lock only.
class CDataGuarantee : public CHashItem, public CLinkItem {
public:
    CDataGuarantee();

    void Init(IDataLayer* pDataLayer, CDataBlockManager* pDbm, CDifferenceTimer* timer, const unsigned char* ip);
    void ResetDevice();
    // supersedeKey (0 none): an unsent message queued with the same key is
    // dropped first, so a peer that lags holds only the latest of a kind.
    bool Send(unsigned char* data, int length, int timeout, int retries, void* DataHandle,
              unsigned supersedeKey = 0);
    bool SendDirect(unsigned char* data, int length);
    // lock is held on entry and on return; released while delivering.
    // ackDelayMs: see CDataLayer::SetAckDelay.
    bool Receive(PlatformMutexHandle lock, unsigned char* data, int length, int ackDelayMs = 0);
    // An acknowledgement let wait that has waited delayMs by now is sent;
    // the ms until the one owed falls due, -1 when none is owed.
    int SendAckIfDue(PlatformTime now, int delayMs);
    uint8_t GetNextSequenceNumber();
    bool ProcessTransmit();
    void ProcessResend();

    const unsigned char* GetAddress() const { return m_ipAddress; }
    int QueuedCount() const { return m_list.GetQuickCount(); }
    // The message in flight was sent once, less than withinMs ago and
    // before its time-out: the peer may still answer in time.
    bool KeepingUp(int withinMs) const;

    uint8_t m_nextSequenceNum;
    uint8_t m_lastSequenceNum;
    uint8_t m_lastSeqNumSent;
    uint8_t m_firstMessage;
    unsigned char m_ipAddress[4];
    bool m_bTimeoutInProgress;
    bool m_bInvalidTarget;
    bool m_bChanged;
    bool m_ackMayWait;  // set during a delivery: its acknowledgement may wait
    bool m_ackOwed;     // a pure acknowledgement is owed unless a message carries it first
    PlatformTime m_ackOwedSince;

private:
    void SendItem(CTransmitItem* item);
    void NoteAcknowledgement(uint8_t ackNumber);
    void SendAck();
    void ProcessAck(uint8_t ackNumber);
    bool ProcessSequenceNumber(uint8_t sequenceNumber);
    void DropItem(CTransmitItem* item);
    uint8_t CurrentAck() const { return m_firstMessage ? 0 : m_lastSequenceNum; }

    CLinkedList m_list;
    IDataLayer* m_pDataLayer;
    CDifferenceTimer* m_timer;
    CDataBlockManager* m_pDatablockManager;
    // How a run starts (SendItem): what the peer said it holds.
    bool m_runSent;       // a message has gone out since the numbering restarted
    bool m_everSent;      // one has gone out since Init: a new channel starts at 0
    uint8_t m_peerAck;    // the acknowledgement number of its latest numbered datagram
    bool m_peerAckKnown;  // m_peerAck is from this peer since it last restarted
};

class CDataLayer : public ISendReceive, public IDataLayer {
public:
    CDataLayer();

    // Once: the lock, the time-out event, the timer and the blocks.
    void InitDataLayerResources();
    // Every configuration: stores the socket, drops every channel, restarts
    // the timer and the blocks.
    void Init(IDatagramPortIO* pSocket);

    bool AddClient(const unsigned char* ip);
    bool RemoveClient(const unsigned char* ip);
    void RemoveAllClients();

    // ISendReceive (Receive stays with the protocol)
    bool Send(bool retried, unsigned char* ip, unsigned char* data, int length, void* DataHandle) override;
    // A guaranteed message that replaces an unsent one of the same key
    // (0 none) still queued to ip.
    bool SendSuperseding(const unsigned char* ip, unsigned char* data, int length, void* DataHandle,
                         unsigned supersedeKey);
    // The same to each of count addresses, under one hold of the lock: a
    // message to every online device goes out without handing the lock to
    // the protocol thread between devices. taken[i]: the channel queued it;
    // keepingUp[i], for one that did not: PeerKeepingUp(ip, keepUpMs).
    void SendSupersedingToEach(const unsigned char (*ips)[4], int count, unsigned char* data, int length,
                               void* DataHandle, unsigned supersedeKey, int keepUpMs, bool* taken, bool* keepingUp);
    void* AllocateDataBlock(unsigned char** data, int length) override;
    bool DeallocateDataBlock(void* block) override;
    bool HasFreeDataBlocks() override;
    bool ResetDevice(unsigned char* ip) override;

    // IDataLayer
    void OnDeviceFailure(void* arg) override;
    void OnTimeout(void* arg) override;
    CTransmitItem* AllocatedTransmitItem() override;
    void FreeTransmitItem(CTransmitItem* item) override;
    bool SendPacket(unsigned char* ip, unsigned char* data, int length) override;
    bool HasSpareTransmitItem() override;

    // Reads and handles an announced datagram and every other one waiting
    // (at most ZIRE_RECEIVE_BATCH).
    void OnReceiveData();
    // The acknowledgement of a message the protocol lets wait (a device's
    // plain answer) rides on the next message to that peer, or goes out
    // alone ms after the message came; 0 (the default): at once. The peer's
    // next message waits for it, so this stays short.
    void SetAckDelay(int ms);
    // During a delivery, on the delivering thread: the message's
    // acknowledgement may wait.
    void LetAckWait(const unsigned char* ip);
    // Sends the acknowledgements let wait that fell due; the ms until the
    // next one does, -1 when none is owed.
    int SendDueAcks();
    // Handles the datagram in data (length bytes from ip) as if read from the
    // socket; OnReceiveData and the fuzz targets use it.
    void HandleDatagram(const unsigned char* ip, unsigned char* data, int length);
    void HandleDeviceTimeout();
    // Addresses of the channels that failed since the last call (the
    // failure mark is cleared); their count.
    int TakeFailedClients(unsigned char (*ips)[4], int max);

    PlatformSemaphoreHandle GetOnDataHandle();
    PlatformSemaphoreHandle GetTimeoutEventHandle() { return m_timeoutEvent; }
    CDifferenceTimer* GetTimer() { return &m_timer; }
    CDataBlockManager* GetBlockManager() { return &m_dataBlocks; }

    // A non-protocol thread that found no free transmit item waits here,
    // holding no lock, at most boundMs; true when one is free.
    bool WaitForTransmitItem(int boundMs);
    // Waits, holding no lock, until some item is freed or boundMs pass.
    void WaitForFreedItem(int boundMs);
    // Whether the channel of ip has a message in flight sent once, less
    // than withinMs ago (false without channel or message).
    bool PeerKeepingUp(const unsigned char* ip, int withinMs);
    // Resend time-out and resends of guaranteed messages (320 ms, 10);
    // tests shorten them.
    void SetResendTiming(int timeoutMs, int retries);
    int FreeTransmitItemCount();

    // Pool use.
    int TransmitItemsInUse();
    int TransmitItemsHighWater();
    unsigned TransmitItemsMissed();
    int ChannelsInUse();
    int ChannelsHighWater();
    unsigned ChannelsMissed();
    // Messages refused because their channel held its share and no item
    // was spare.
    unsigned ShareRefusals();
    // A resend timer has fired and the protocol thread is still to handle
    // it (for tests that settle the threads on a test clock).
    bool TimeoutPending();
    // Items queued on the channel of ip (-1 none); for tests.
    int QueuedTo(const unsigned char* ip);

protected:
    CDataGuarantee* FindClient(const unsigned char* ip);
    void RemoveClientLocked(CDataGuarantee* c);

    IDatagramPortIO* m_pSocket;
    CHashTable m_clientTable;
    CLinkedList m_clientList;
    CLinkedList m_freeClientList;
    CLinkedList m_freeTransmitItems;
    unsigned char m_receiveFrame[ZIRE_DATAGRAM_MAX];
    CDifferenceTimer m_timer;
    PlatformSemaphoreType m_sTimeoutEvent;
    PlatformSemaphoreHandle m_timeoutEvent;
    CDataBlockManager m_dataBlocks;
    CTransmitItem m_transmitPool[ZIRE_TRANSMIT_ITEMS];
    CDataGuarantee m_staticClients[ZIRE_CHANNELS];
    PlatformMutexType m_sDataLock;
    PlatformMutexHandle m_dataLock;
    bool m_bInit;

private:
    PlatformSemaphoreType m_sItemFreed;
    PlatformSemaphoreHandle m_itemFreed;
    int m_itemWaiters;
    int m_resendMs;
    int m_resends;
    std::atomic<int> m_ackDelayMs;
    int m_itemHigh;
    unsigned m_itemMisses;
    unsigned m_shareRefusals;
    int m_clientHigh;
    unsigned m_clientMisses;
};
