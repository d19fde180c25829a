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
#include "tests/support/stub_route_table.h"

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

// Salvos alternate between refused and made, so that both answers reach the
// panel logic.
class CParentStub : public sc_test::CStubPanelHost {
public:
    using CStubPanelHost::CStubPanelHost;
    bool PanelSalvo(int salvo) override { return (salvo & 1) != 0; }
};

struct SRig {
    sc_test::CStubRouteTable rt;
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
