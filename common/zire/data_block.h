// Shared payload buffers and queued transmissions of the Zirodo-Zire
// transport. A message for many peers is written once into a data block; each
// peer's delivery channel queues a transmit item pointing into it and stays a
// user of the block until the peer acknowledges; the last user out frees it.
//
// Owned by: the data layer (one manager, 2048 blocks, 10240 user records);
//           nothing is allocated after InitResources.
// Threads:  the protocol and update threads take and release blocks; a
//           GetDataBlock caller may wait for a free block (Shutdown wakes it).
// Locking:  m_lock guards the three lists and the counters; the semaphore
//           counts the free blocks.
#pragma once

#include "common/base/linked_list.h"
#include <stdint.h>

#include "common/base/sc_types.h"
#include "platform_linux/platform_services.h"

const int DATA_BLOCK_SIZE = 520;
const int DATA_BLOCK_COUNT = 2048;
const int DATA_BLOCK_USERS = 512 * 20;

class CDataBlockUser : public CLinkItem {
public:
    void* Ptr = nullptr;  // one peer's delivery channel
};

class CDataBlock : public CLinkItem {
public:
    unsigned char Data[DATA_BLOCK_SIZE] = {};
    CLinkedList Users;
};

class CDataBlockManager {
public:
    CDataBlockManager();
    CDataBlockManager(const CDataBlockManager&) = delete;
    CDataBlockManager& operator=(const CDataBlockManager&) = delete;

    void InitResources();
    void Init();
    void Shutdown();
    void Reset();

    // Waits without limit for a free block; none before InitResources, for
    // len above 520, or once shut down.
    void* GetDataBlock(unsigned char** data, int len);
    // The same without waiting: the protocol thread, which is the one that
    // frees blocks, must never wait for one.
    void* TryGetDataBlock(unsigned char** data, int len);
    bool HasFreeBlocks();
    bool SetBlockUser(void* block, void* user);
    bool RemoveBlockUser(void* block, void* user);
    bool ReleaseDataBlock(void* block);

    // Pool use, for traces, menus and tests.
    int BlocksInUse();
    int BlocksHighWater();
    unsigned BlocksMissed();  // TryGetDataBlock calls that found none
    int UsersInUse();
    int UsersHighWater();
    unsigned UsersMissed();   // SetBlockUser calls that found no record

private:
    void* TakeBlock(unsigned char** data);

    CDataBlock m_dataPool[DATA_BLOCK_COUNT];
    CDataBlockUser m_userPool[DATA_BLOCK_USERS];
    CLinkedList m_free;
    CLinkedList m_used;
    CLinkedList m_freeUsers;
    PlatformSemaphoreType sDataBlockFreeSem;
    PlatformSemaphoreHandle DataBlockFreeSem;
    PlatformMutexType m_sLock;
    PlatformMutexHandle m_lock;
    bool m_bInitd;
    volatile bool m_bShutdown;
    int m_blockHigh;
    unsigned m_blockMisses;
    int m_userHigh;
    unsigned m_userMisses;
};

// One queued transmission to one peer. Not locked itself: it belongs to one
// delivery channel and is used under the data layer's lock.
class CTransmitItem : public CLinkItem {
public:
    CTransmitItem() { Initialise(); }

    void Initialise();
    void SetDataPointer(unsigned char* data, int length);
    void SetDataHeader(unsigned char flags, unsigned char seq, unsigned char ack);
    // The datagram (header, Offset gap, payload) into data; its length, or 0
    // without payload or when it does not fit maxLen.
    int GetData(unsigned char* data, int maxLen);

    int SendCount;
    int Timeout;      // ms until a resend
    int MaxRetries;
    bool TimedOut;
    int TimerID;      // running resend timer, -1 none
    void* DataHandle; // block holding the payload, null if it lives elsewhere
    PlatformTime LastSendTime;
    uint8_t Flags;
    uint8_t Offset;
    uint8_t Spare;
    uint8_t SequenceNumber;  // given when first sent, so a superseded item leaves no gap
    uint8_t AckNumber;
    unsigned SupersedeKey;   // 0 none; a newer message of the same key replaces it while unsent
    uint8_t* m_data;
    int m_length;
};
