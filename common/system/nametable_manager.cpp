#include "common/system/nametable_manager.h"

#include "common/base/pool_use.h"

#include "common/base/sc_assert.h"

CNameTableManager::CNameTableManager() : Initd(false), Mutex(nullptr), m_highWater(0), m_misses(0) {}

bool CNameTableManager::Init()
{
    if (Mutex == nullptr)
        Mutex = CPlatformServices::MutexAllocate(&sMutex);
    FATAL_ASSERT(Mutex != nullptr);
    CPlatformServices::MutexLock(Mutex);
    _freeNametables.Reset();
    _activeNametables.Reset();
    for (CNameTable& nt : _nametable)
        _freeNametables.InsertLast(&nt);
    m_highWater = 0;
    m_misses = 0;
    Initd = true;
    CPlatformServices::MutexUnlock(Mutex);
    return true;
}

CNameTable* CNameTableManager::AllocateNameTable()
{
    FATAL_ASSERT(Initd);
    CPlatformServices::MutexLock(Mutex);
    CNameTable* nt = static_cast<CNameTable*>(_freeNametables.GetFirst());
    if (nt != nullptr && PoolTakeFails())
        nt = nullptr;
    if (nt == nullptr) {
        ++m_misses;
    } else {
        _freeNametables.Remove(nt);
        _activeNametables.InsertLast(nt);
        const unsigned inUse = static_cast<unsigned>(_activeNametables.GetQuickCount());
        if (inUse > m_highWater)
            m_highWater = inUse;
    }
    CPlatformServices::MutexUnlock(Mutex);
    return nt;
}

void CNameTableManager::ReleaseNameTable(CNameTable* nt)
{
    if (nt == nullptr || nt == &_global_short_nametable || nt == &_global_long_nametable)
        return;
    FATAL_ASSERT(Initd);
    CPlatformServices::MutexLock(Mutex);
    if (_activeNametables.IsMemberOf(nt)) {
        _activeNametables.Remove(nt);
        _freeNametables.InsertLast(nt);
    }
    CPlatformServices::MutexUnlock(Mutex);
}

unsigned CNameTableManager::InUse()
{
    if (!Initd)
        return 0;
    CPlatformServices::MutexLock(Mutex);
    const unsigned n = static_cast<unsigned>(_activeNametables.GetQuickCount());
    CPlatformServices::MutexUnlock(Mutex);
    return n;
}

unsigned CNameTableManager::HighWater()
{
    if (!Initd)
        return 0;
    CPlatformServices::MutexLock(Mutex);
    const unsigned n = m_highWater;
    CPlatformServices::MutexUnlock(Mutex);
    return n;
}

unsigned CNameTableManager::Misses()
{
    if (!Initd)
        return 0;
    CPlatformServices::MutexLock(Mutex);
    const unsigned n = m_misses;
    CPlatformServices::MutexUnlock(Mutex);
    return n;
}
