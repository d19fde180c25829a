// What the panel fuzz targets share: a route table, a host that applies
// takes and locks to it, the name-table pool and a settable clock.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "common/routing/route_table.h"
#include "common/routing/router.h"
#include "common/system/nametable_manager.h"
#include "panel/panel_host.h"
#include "panel/panel_model_table.h"
#include "platform_linux/platform_services.h"

namespace panel_fuzz {

// The n-th model of the class in the card's table (n modulo their count).
inline const SPanelModel* PickModel(ePanelClass cls, unsigned n)
{
    const CPanelModelTable& table = BuiltInPanelModels();
    unsigned count = 0;
    for (unsigned i = 0; i < table.Count(); ++i)
        count += table.Line(i).Class == cls;
    for (unsigned i = 0, seen = 0; i < table.Count() && count > 0; ++i)
        if (table.Line(i).Class == cls && seen++ == n % count)
            return &table.Line(i);
    return nullptr;
}

class CRouteTableStub : public CRouteTable {
public:
    void NotifyRouteTake(TSrcDest, TLevel, TSrcDest) override {}
    void NotifyRouteUpdate(TSrcDest, TLevel) override {}
    void NotifyLockTake(TSrcDest, TDestLock) override {}
    void NotifyLockUpdate(TSrcDest) override {}
    void NotifySalvoRequest(int) override {}
};

class CParentStub : public IPanelHost {
public:
    CParentStub(CRouteTable* rt, CRouter* router) : RouteTable(rt), LocalRouter(router) {}
    bool PanelTake(TSrcDest src, TSrcDest dest, TLevel levels) override
    {
        return RouteTable->SetXPT(dest, src, levels, this);
    }
    bool PanelLock(TSrcDest dest, TDestLock state) override { return RouteTable->SetLock(dest, state, this); }
    bool PanelSalvo(int salvo) override { return (salvo & 1) != 0; }
    TSrcDest PanelRoute(TSrcDest dest, int level) override { return RouteTable->GetXPT(dest, level); }
    bool PanelLockState(TSrcDest dest, TDestLock* state) override { return RouteTable->GetLock(dest, state); }
    bool PanelSalvoMade(int) override { return false; }  // no configuration, so no salvo
    CRouter* PanelLocalRouter() override { return LocalRouter; }

    CRouteTable* RouteTable;
    CRouter* LocalRouter;
};


struct SRig {
    CRouteTableStub rt;
    CRouter router;
    CParentStub parent{&rt, &router};
    CNameTableManager nt;
    std::string dir;

    SRig()
    {
        rt.Init();
        nt.Init();
        router.Init();
        router.SetOutputMonitorDest(0, 40);
        CPlatformServices::UseTestClock(0xFFFFFF00u);  // wraps during a run
        char tmpl[] = "/tmp/panelfuzzXXXXXX";
        const char* d = mkdtemp(tmpl);
        dir = d != nullptr ? std::string(d) + "/" : "/tmp/";
        CNameTable* sys = nt.GetSystemLongNameTable();
        sys->Init();
        sys->SetMaxSources(64);
        sys->SetMaxDests(64);
        sys->SetMaxLevels(16);
    }
    void Write(const std::string& name, const unsigned char* data, size_t size)
    {
        FILE* f = fopen((dir + name).c_str(), "wb");
        if (f == nullptr)
            abort();
        if (size > 0)
            fwrite(data, 1, size, f);
        fclose(f);
    }
};

}  // namespace panel_fuzz
