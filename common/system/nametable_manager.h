// The name tables of the system: the short-name and long-name tables that
// every port and panel shares, and a pool of 16 tables lent to panels whose
// configuration brings names or a numbering of their own.
//
// Owned by: the program (one instance, constructed before main).
// Threads:  Init on the main task at start-up; allocation and release by the
//           configuration thread; the tables are read by any thread.
// Locking:  Mutex guards the pool's free list; the figures are read without
//           it. The tables carry no lock of their own (see CNameTable).
#pragma once

#include "common/base/fixed_pool.h"
#include "panel/name_table.h"
#include "platform_linux/platform_services.h"

const int NAME_TABLE_POOL_SIZE = 16;

class CNameTableManager : public INameTables {
public:
    CNameTableManager();
    CNameTableManager(const CNameTableManager&) = delete;
    CNameTableManager& operator=(const CNameTableManager&) = delete;

    // First call allocates the mutex; every call puts all 16 pool tables on
    // the free list in their order and clears the figures.
    bool Init();

    // First free table, or null when none is free. The table is not cleared
    // here: its loader clears it.
    CNameTable* AllocateNameTable() override;
    // Returns a handed-out pool table to the end of the free list. Null, the
    // system tables and tables not handed out change nothing, so releasing
    // twice cannot corrupt the free list.
    void ReleaseNameTable(CNameTable* nt) override;

    CNameTable* GetSystemShortNameTable() override { return &_global_short_nametable; }
    CNameTable* GetSystemLongNameTable() override { return &_global_long_nametable; }

    // Pool use: tables handed out now, most ever handed out at once, and
    // allocations that found the pool empty.
    unsigned InUse();
    unsigned HighWater();
    unsigned Misses();

private:
    bool Initd;
    PlatformMutexType sMutex;
    PlatformMutexHandle Mutex;
    CFixedPool<CNameTable, NAME_TABLE_POOL_SIZE> _nametables{"name tables", CENSUS_NAME_TABLES, POOL_FAULT_HOOK};
    CNameTable _global_short_nametable;
    CNameTable _global_long_nametable;
};
