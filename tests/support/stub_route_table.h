// A route table that tells no one of its changes (no protocol manager
// behind it), and a panel host over such a table: what a panel's keys take
// and lock goes into the table as a controller would put it, and what they
// show is read from it. Header-only: fuzz targets and benchmarks use them
// without the harness.
#pragma once

#include "common/routing/route_table.h"
#include "panel/panel_host.h"

namespace sc_test {

class CStubRouteTable : public CRouteTable {
public:
    void NotifyRouteTake(TSrcDest, TLevel, TSrcDest) override {}
    void NotifyRouteUpdate(TSrcDest, TLevel) override {}
    void NotifyLockTake(TSrcDest, TDestLock) override {}
    void NotifyLockUpdate(TSrcDest) override {}
    void NotifySalvoRequest(int) override {}
};

// Salvos are refused and never made (a host without a configuration); the
// local router is the one given, if any.
class CStubPanelHost : public IPanelHost {
public:
    explicit CStubPanelHost(CRouteTable* routeTable, CRouter* localRouter = nullptr)
        : m_routeTable(routeTable), m_localRouter(localRouter)
    {
    }
    bool PanelTake(TSrcDest src, TSrcDest dest, TLevel levels) override
    {
        return m_routeTable->SetXPT(dest, src, levels, this);
    }
    bool PanelLock(TSrcDest dest, TDestLock state) override { return m_routeTable->SetLock(dest, state, this); }
    bool PanelSalvo(int) override { return false; }
    TSrcDest PanelRoute(TSrcDest dest, int level) override { return m_routeTable->GetXPT(dest, level); }
    bool PanelLockState(TSrcDest dest, TDestLock* state) override { return m_routeTable->GetLock(dest, state); }
    bool PanelSalvoMade(int) override { return false; }
    CRouter* PanelLocalRouter() override { return m_localRouter; }

protected:
    CRouteTable* m_routeTable;
    CRouter* m_localRouter;
};

}  // namespace sc_test
