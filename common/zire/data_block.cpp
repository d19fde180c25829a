/*
 * Hands out fixed-size payload blocks from a static pool and counts who still uses each one. A
 * block moves from m_free to m_used when taken and goes back when its last user is removed, or
 * through ReleaseDataBlock if it has no user. The semaphore follows the length of m_free: a taker
 * first claims a count and then fetches the block under m_lock, and each return posts one.
 * InitResources must run once before Init, which opens the pool; Shutdown closes it again.
 */
#include "common/zire/data_block.h"

#include <string.h>

#include "common/base/sc_assert.h"

CDataBlockManager::CDataBlockManager()
    : sDataBlockFreeSem(),
      DataBlockFreeSem(nullptr),
      m_sLock(),
      m_lock(nullptr),
      m_bInitd(false),
      m_bShutdown(true),
      m_blockHigh(0),
      m_blockMisses(0),
      m_userHigh(0),
      m_userMisses(0)
{
}

// Runs once. It posts one count for each block, and the pool stays closed until Init.
void CDataBlockManager::InitResources()
{
    FATAL_ASSERT(!m_bInitd);
    m_lock = CPlatformServices::MutexAllocate(&m_sLock);
    DataBlockFreeSem = CPlatformServices::SemaphoreAllocate(&sDataBlockFreeSem, 0);
    for (int i = 0; i < DATA_BLOCK_COUNT; ++i) {
        m_free.InsertLast(&m_dataPool[i]);
        CPlatformServices::SemaphorePost(DataBlockFreeSem);
    }
    for (int i = 0; i < DATA_BLOCK_USERS; ++i)
        m_freeUsers.InsertLast(&m_userPool[i]);
    m_bShutdown = true;
    m_bInitd = true;
}

void CDataBlockManager::Init()
{
    FATAL_ASSERT(m_bInitd);
    Reset();
    m_bShutdown = false;
}

void CDataBlockManager::Shutdown()
{
    // The flag goes up before the post: a GetDataBlock woken by this extra count then finds the
    // pool closed in TakeBlock and returns null.
    m_bShutdown = true;
    if (m_bInitd)
        CPlatformServices::SemaphorePost(DataBlockFreeSem);
}

// Takes back each block, whoever still holds it, so earlier block pointers no longer count as in
// use.
void CDataBlockManager::Reset()
{
    FATAL_ASSERT(m_bInitd);
    CPlatformServices::MutexLock(m_lock);
    // The count may include the extra post of a Shutdown, so it is emptied and rebuilt: with 2000
    // blocks free and 48 used, 2000 posts follow here and 48 in the loop below.
    while (CPlatformServices::SemaphorePend(DataBlockFreeSem, 0)) {
    }
    for (int i = m_free.GetQuickCount(); i > 0; --i)
        CPlatformServices::SemaphorePost(DataBlockFreeSem);
    while (CLinkItem* p = m_used.GetFirst()) {
        CDataBlock* b = static_cast<CDataBlock*>(p);
        while (CLinkItem* u = b->Users.GetFirst()) {
            b->Users.Remove(u);
            m_freeUsers.InsertLast(u);
        }
        m_used.Remove(b);
        m_free.InsertLast(b);
        CPlatformServices::SemaphorePost(DataBlockFreeSem);
    }
    FATAL_ASSERT(m_free.GetCount() == 2048);
    FATAL_ASSERT(m_used.GetCount() == 0);
    FATAL_ASSERT(m_freeUsers.GetCount() == (512*20));
    CPlatformServices::MutexUnlock(m_lock);
}

// The caller must already have claimed one semaphore count. *data is written only on success.
void* CDataBlockManager::TakeBlock(unsigned char** data)
{
    void* result = nullptr;
    CPlatformServices::MutexLock(m_lock);
    CLinkItem* p = m_bShutdown ? nullptr : m_free.GetFirst();
    if (p != nullptr) {
        CDataBlock* b = static_cast<CDataBlock*>(p);
        m_free.Remove(b);
        m_used.InsertLast(b);
        if (m_used.GetQuickCount() > m_blockHigh)
            m_blockHigh = m_used.GetQuickCount();
        *data = b->Data;
        result = b;
    } else if (!m_bShutdown) {
        // The count said free but the list had none: give the count back.
        CPlatformServices::SemaphorePost(DataBlockFreeSem);
    }
    CPlatformServices::MutexUnlock(m_lock);
    return result;
}

void* CDataBlockManager::GetDataBlock(unsigned char** data, int len)
{
    if (!m_bInitd || data == nullptr || len > DATA_BLOCK_SIZE)
        return nullptr;
    // Waits without holding m_lock, since the threads that return blocks need it.
    CPlatformServices::SemaphorePend(DataBlockFreeSem);
    return TakeBlock(data);
}

void* CDataBlockManager::TryGetDataBlock(unsigned char** data, int len)
{
    if (!m_bInitd || data == nullptr || len > DATA_BLOCK_SIZE)
        return nullptr;
    if (!CPlatformServices::SemaphorePend(DataBlockFreeSem, 0)) {
        CPlatformServices::MutexLock(m_lock);
        ++m_blockMisses;
        CPlatformServices::MutexUnlock(m_lock);
        return nullptr;
    }
    return TakeBlock(data);
}

// Only a snapshot: another thread may take the last block before the caller acts on the answer.
bool CDataBlockManager::HasFreeBlocks()
{
    if (!m_bInitd)
        return false;
    CPlatformServices::MutexLock(m_lock);
    const bool free = !m_bShutdown && m_free.GetQuickCount() > 0;
    CPlatformServices::MutexUnlock(m_lock);
    return free;
}

// Adds one record for each call, even for a user already there, so a channel with two items in one
// block holds two records and must be removed twice.
bool CDataBlockManager::SetBlockUser(void* block, void* user)
{
    if (block == nullptr || user == nullptr || !m_bInitd)
        return false;
    CPlatformServices::MutexLock(m_lock);
    CDataBlock* b = static_cast<CDataBlock*>(block);
    CLinkItem* p = m_freeUsers.GetFirst();
    // A block that is not in use gets no user. That refusal is not counted as a miss; only an
    // empty record pool is.
    const bool ok = p != nullptr && m_used.IsMemberOf(b);
    if (ok) {
        m_freeUsers.Remove(p);
        static_cast<CDataBlockUser*>(p)->Ptr = user;
        b->Users.InsertLast(p);
        const int inUse = DATA_BLOCK_USERS - m_freeUsers.GetQuickCount();
        if (inUse > m_userHigh)
            m_userHigh = inUse;
    } else if (p == nullptr) {
        ++m_userMisses;
    }
    CPlatformServices::MutexUnlock(m_lock);
    return ok;
}

// Removes one record of this user, and frees the block if it was the last.
bool CDataBlockManager::RemoveBlockUser(void* block, void* user)
{
    if (block == nullptr || user == nullptr || !m_bInitd)
        return false;
    CPlatformServices::MutexLock(m_lock);
    CDataBlock* b = static_cast<CDataBlock*>(block);
    bool found = false;
    if (m_used.IsMemberOf(b)) {
        for (CLinkItem* p = b->Users.GetFirst(); p != nullptr; p = b->Users.GetNext(p, false)) {
            if (static_cast<CDataBlockUser*>(p)->Ptr == user) {
                b->Users.Remove(p);
                static_cast<CDataBlockUser*>(p)->Ptr = nullptr;
                m_freeUsers.InsertLast(p);
                found = true;
                // The record now hangs in m_freeUsers, so the walk must not go on from it.
                break;
            }
        }
        // A block that never had a user is not freed here; ReleaseDataBlock does that.
        if (found && !b->Users.HasItems()) {
            m_used.Remove(b);
            m_free.InsertLast(b);
            CPlatformServices::SemaphorePost(DataBlockFreeSem);
        }
    }
    CPlatformServices::MutexUnlock(m_lock);
    return found;
}

// For a block that found no taker, for example when each peer refused the message. It returns
// false while users remain and also when the last of them has already freed the block.
bool CDataBlockManager::ReleaseDataBlock(void* block)
{
    if (block == nullptr || !m_bInitd)
        return false;
    CPlatformServices::MutexLock(m_lock);
    CDataBlock* b = static_cast<CDataBlock*>(block);
    const bool released = m_used.IsMemberOf(b) && !b->Users.HasItems();
    if (released) {
        m_used.Remove(b);
        m_free.InsertLast(b);
        CPlatformServices::SemaphorePost(DataBlockFreeSem);
    }
    CPlatformServices::MutexUnlock(m_lock);
    return released;
}

namespace {
template <typename T>
T Locked(PlatformMutexHandle h, const T& v)
{
    // Before InitResources there is no mutex yet, so the value is returned as it stands.
    if (h == nullptr)
        return v;
    CPlatformServices::MutexLock(h);
    // v is a reference, so a counter member is read here, under the lock.
    T copy = v;
    CPlatformServices::MutexUnlock(h);
    return copy;
}
}  // namespace

int CDataBlockManager::BlocksInUse() { return Locked(m_lock, m_used.GetQuickCount()); }
int CDataBlockManager::BlocksHighWater() { return Locked(m_lock, m_blockHigh); }
unsigned CDataBlockManager::BlocksMissed() { return Locked(m_lock, m_blockMisses); }
int CDataBlockManager::UsersInUse() { return DATA_BLOCK_USERS - Locked(m_lock, m_freeUsers.GetQuickCount()); }
int CDataBlockManager::UsersHighWater() { return Locked(m_lock, m_userHigh); }
unsigned CDataBlockManager::UsersMissed() { return Locked(m_lock, m_userMisses); }

// ------------------------------------------------------------ transmit item

void CTransmitItem::Initialise()
{
    m_data = nullptr;
    m_length = 0;
    DataHandle = nullptr;
    TimedOut = false;
    Timeout = 320;
    SendCount = 0;
    SequenceNumber = 0;
    AckNumber = 0;
    SupersedeKey = 0;
    Flags = 0;
    Offset = 0;
    Spare = 0;
    MaxRetries = 3;
    // DropItem treats any id from 0 up as a running timer, so 0 could not stand for none.
    TimerID = -1;
    LastSendTime = 0;
}

// Keeps the pointer and copies nothing: the payload must stay in place until the item is dropped,
// which the user record on its block sees to.
void CTransmitItem::SetDataPointer(unsigned char* data, int length)
{
    m_data = data;
    m_length = length;
}

void CTransmitItem::SetDataHeader(unsigned char flags, unsigned char seq, unsigned char ack)
{
    Flags = flags;
    SequenceNumber = seq;
    AckNumber = ack;
    Offset = 0;
    Spare = 0;
}

int CTransmitItem::GetData(unsigned char* data, int maxLen)
{
    if (data == nullptr || m_length < 0 || (m_length > 0 && m_data == nullptr))
        return 0;
    // Five header bytes, the gap and the payload: 20 bytes with Offset 0 make 25. A length of 0
    // gives the bare header.
    const int total = Offset + m_length + 5;
    if (total > maxLen)
        return 0;
    data[0] = Flags;
    data[1] = SequenceNumber;
    data[2] = AckNumber;
    data[3] = Offset;
    data[4] = Spare;
    if (Offset > 0)
        memset(data + 5, 0, Offset);
    if (m_length > 0)
        memcpy(data + 5 + Offset, m_data, static_cast<size_t>(m_length));
    return total;
}
