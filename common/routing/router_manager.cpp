#include "common/routing/router_manager.h"

#include <stdio.h>

#include "common/base/pool_use.h"
#include "common/base/sc_assert.h"

CRouterManager::CRouterManager() : Initd(false), Parser(&m_fileReader), m_highWater(0), m_misses(0) {}

bool CRouterManager::Init()
{
    if (Initd)
        return true;
    FreeRouters.Reset();
    AllocatedRouters.Reset();
    for (CRouter& rtr : Router)
        FreeRouters.InsertLast(&rtr);
    Initd = true;
    return true;
}

void CRouterManager::Shutdown()
{
    if (!Initd)
        return;
    for (CRouter& rtr : Router) {
        if (FreeRouters.IsMemberOf(&rtr))
            continue;
        if (AllocatedRouters.IsMemberOf(&rtr))
            AllocatedRouters.Remove(&rtr);
        FreeRouters.InsertLast(&rtr);
    }
}

bool CRouterManager::IsPoolRouter(const CRouter* rtr) const
{
    for (const CRouter& own : Router) {
        if (rtr == &own)
            return true;
    }
    return false;
}

CRouter* CRouterManager::AllocateRouter()
{
    FATAL_ASSERT(Initd);
    CRouter* rtr = static_cast<CRouter*>(FreeRouters.GetFirst());
    if (rtr == nullptr || PoolTakeFails()) {
        ++m_misses;
        return nullptr;
    }
    FreeRouters.Remove(rtr);
    const unsigned inUse = InUse();
    if (inUse > m_highWater)
        m_highWater = inUse;
    return rtr;
}

bool CRouterManager::ReleaseRouter(CRouter* rtr)
{
    if (rtr == nullptr || !IsPoolRouter(rtr) || FreeRouters.IsMemberOf(rtr))
        return false;
    if (AllocatedRouters.IsMemberOf(rtr))
        AllocatedRouters.Remove(rtr);
    FreeRouters.InsertLast(rtr);
    return true;
}

bool CRouterManager::AddRouter(CRouter* rtr)
{
    if (rtr == nullptr || !IsPoolRouter(rtr) || rtr->Parent != nullptr)
        return false;
    return AllocatedRouters.InsertLast(rtr);
}

CRouter* CRouterManager::FindRouterById(int id) const
{
    for (CLinkItem* item = AllocatedRouters.GetFirst(); item != nullptr; item = AllocatedRouters.GetNext(item, false)) {
        CRouter* rtr = static_cast<CRouter*>(item);
        if (rtr->GetRouterId() == id)
            return rtr;
    }
    return nullptr;
}

bool CRouterManager::RouterFileName(int id, char* pName, int size)
{
    if (pName == nullptr || size <= 0)
        return false;
    const int n = snprintf(pName, static_cast<size_t>(size), "router%02x.kesl", static_cast<unsigned>(id));
    return n > 0 && n < size;
}

bool CRouterManager::ParseRouterMap(CRouter* rtr, const char* path, int id)
{
    if (rtr == nullptr || path == nullptr || Parser == nullptr)
        return false;
    char file[ROUTER_FILE_NAME_SIZE];
    if (!RouterFileName(id, file, sizeof(file)))
        return false;
    if (!Parser->Init(path, file, rtr->GetRouterMap()))
        return false;
    rtr->SetRouterId(id);
    for (int mon = 0; mon < ROUTER_MAP_MONITORS; ++mon) {
        rtr->SetOutputMonitorDest(static_cast<unsigned>(mon), Parser->GetOutputMonitor(mon));
        rtr->SetInputMonitorDest(static_cast<unsigned>(mon), Parser->GetInputMonitor(mon));
    }
    return true;
}

unsigned CRouterManager::InUse() const
{
    if (!Initd)
        return 0;
    return static_cast<unsigned>(ROUTER_POOL_SIZE - FreeRouters.GetQuickCount());
}
