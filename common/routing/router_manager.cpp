/*
 * Lends routers from a fixed pool, links those in use into a list and fills their maps from files.
 * A router taken with AllocateRouter can be found by id only after AddRouter. ReleaseRouter and
 * Shutdown unlink a router before it goes back to the pool, so the list holds no free router.
 */
#include "common/routing/router_manager.h"

#include <stdio.h>

#include "common/base/sc_assert.h"

// Only the address of m_fileReader is taken here; it is declared after Parser and so is
// constructed later.
CRouterManager::CRouterManager() : Initd(false), Parser(&m_fileReader) {}

bool CRouterManager::Init()
{
    if (Initd)
        return true;
    AllocatedRouters.Reset();
    Initd = true;
    return true;
}

void CRouterManager::Shutdown()
{
    if (!Initd)
        return;
    while (CLinkItem* rtr = AllocatedRouters.GetFirst())
        AllocatedRouters.Remove(rtr);
    Routers.GiveAll();
}

CRouter* CRouterManager::AllocateRouter()
{
    FATAL_ASSERT(Initd);
    return Routers.Take();
}

bool CRouterManager::ReleaseRouter(CRouter* rtr)
{
    if (!Routers.IsLent(rtr))
        return false;
    if (AllocatedRouters.IsMemberOf(rtr))
        AllocatedRouters.Remove(rtr);
    return Routers.Give(rtr);
}

bool CRouterManager::AddRouter(CRouter* rtr)
{
    if (!Routers.Owns(rtr) || rtr->Parent != nullptr)
        return false;
    return AllocatedRouters.InsertLast(rtr);
}

// If two added routers share an id, the first in list order is returned.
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
    // Id 10 gives "router0a.kesl". A negative id prints as eight hex digits, 19 characters in all,
    // which still fits ROUTER_FILE_NAME_SIZE. snprintf returns the full length, so n >= size means
    // the name was cut.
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
    // Reached only after a successful read, so a failed one keeps the router's previous id.
    rtr->SetRouterId(id);
    for (int mon = 0; mon < ROUTER_MAP_MONITORS; ++mon) {
        rtr->SetOutputMonitorDest(static_cast<unsigned>(mon), Parser->GetOutputMonitor(mon));
        rtr->SetInputMonitorDest(static_cast<unsigned>(mon), Parser->GetInputMonitor(mon));
    }
    return true;
}
