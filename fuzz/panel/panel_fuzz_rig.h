// What the panel fuzz targets share: a route table, a parent protocol that
// applies takes and locks to it, the name-table pool and a settable clock.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "common/routing/protocol.h"
#include "common/routing/protocol_manager.h"
#include "common/routing/route_table.h"
#include "common/routing/router.h"
#include "common/system/nametable_manager.h"
#include "panel/panel_clock.h"

namespace panel_fuzz {

class CRouteTableStub : public CRouteTable {
public:
    void NotifyRouteTake(TSrcDest, TLevel, TSrcDest) override {}
    void NotifyRouteUpdate(TSrcDest, TLevel) override {}
    void NotifyLockTake(TSrcDest, TDestLock) override {}
    void NotifyLockUpdate(TSrcDest) override {}
    void NotifySalvoRequest(int) override {}
};

class CParentStub : public CProtocol {
public:
    CParentStub(CRouteTable* rt, CProtocolManager* pm)
    {
        RouteTable = rt;
        ProtocolManager = pm;
    }
    bool ReceiveXptTake(TSrcDest src, TSrcDest dest, TLevel levels) override
    {
        return RouteTable->SetXPT(dest, src, levels, this);
    }
    bool ReceiveLockTake(TSrcDest dest, TDestLock state) override { return RouteTable->SetLock(dest, state, this); }
    bool ReceiveSalvoRequest(int salvo) override { return (salvo & 1) != 0; }
    void ProcessProtocol() override {}
    void ProcessShutdown() override {}
    bool SendXptTake(TSrcDest, TSrcDest, TLevel) override { return true; }
    bool SendXptUpdate(TSrcDest, TSrcDest, TLevel) override { return true; }
    bool SendXptAcknowledge(TSrcDest, TSrcDest, TLevel) override { return false; }
    bool SendLockTake(TSrcDest, TDestLock) override { return true; }
    bool SendLockUpdate(TSrcDest, TDestLock) override { return true; }
    bool SendSalvoRequest(int) override { return false; }
    using CProtocol::SendLockTake;
    using CProtocol::SendLockUpdate;
    using CProtocol::SendXptTake;
    using CProtocol::SendXptUpdate;
};

inline PlatformTime& FuzzNow()
{
    static PlatformTime now = 0xFFFFFF00u;  // wraps during a run
    return now;
}
inline PlatformTime FuzzClock()
{
    return FuzzNow();
}

struct SRig {
    CRouteTableStub rt;
    CProtocolManager pm;
    CRouter router;
    CParentStub parent{&rt, &pm};
    CNameTableManager nt;
    std::string dir;

    SRig()
    {
        rt.Init();
        nt.Init();
        router.Init();
        router.SetOutputMonitorDest(0, 40);
        pm.SetLocalRouter(&router);
        PanelSetClock(FuzzClock);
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
