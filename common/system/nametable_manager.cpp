/*
 * Lends name tables from a fixed pool under a mutex that the first Init creates. Init must come
 * first, as allocating or releasing a pool table asserts on it. The two system tables are separate
 * members, and releasing them does nothing.
 */
#include "common/system/nametable_manager.h"

#include "common/base/sc_assert.h"
#include "platform_linux/scoped_lock.h"

CNameTableManager::CNameTableManager() : Initd(false), Mutex(nullptr) {}

bool CNameTableManager::Init()
{
    if (Mutex == nullptr)
        Mutex = CPlatformServices::MutexAllocate(&sMutex);
    FATAL_ASSERT(Mutex != nullptr);
    CScopedLock lock(Mutex);
    // Lent tables are taken back as well, so nobody may still be using one.
    _nametables.Reset();
    Initd = true;
    return true;
}

CNameTable* CNameTableManager::AllocateNameTable()
{
    FATAL_ASSERT(Initd);
    CScopedLock lock(Mutex);
    return _nametables.Take();
}

void CNameTableManager::ReleaseNameTable(CNameTable* nt)
{
    if (nt == nullptr || nt == &_global_short_nametable || nt == &_global_long_nametable)
        return;
    FATAL_ASSERT(Initd);
    CScopedLock lock(Mutex);
    if (_nametables.IsLent(nt))
        _nametables.Give(nt);
}

unsigned CNameTableManager::InUse()
{
    return Initd ? _nametables.InUse() : 0;
}

unsigned CNameTableManager::HighWater()
{
    return Initd ? _nametables.HighWater() : 0;
}

unsigned CNameTableManager::Misses()
{
    return Initd ? _nametables.Misses() : 0;
}
