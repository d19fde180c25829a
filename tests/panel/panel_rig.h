// In-process rig for the panel logic: a route table, a scripted parent
// protocol that records every request the panel makes (and applies takes and
// locks to the table, as a controller would), the panel and name-table
// pools, a test clock, and panel files written to a temporary folder, plain
// or packed by cfgpack.
#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "common/protocols/protocol_table.h"
#include "common/routing/protocol.h"
#include "common/routing/protocol_manager.h"
#include "common/routing/route_table.h"
#include "common/routing/router.h"
#include "common/system/dumb_panel_manager.h"
#include "common/system/nametable_manager.h"
#include "panel/lcd_panel.h"
#include "panel/panel_config.h"
#include "panel/xy_panel.h"
#include "platform_linux/platform_services.h"
#include "tests/support/harness.h"
#include "tests/support/stub_protocol.h"
#include "tests/support/stub_route_table.h"

namespace panel_test {

enum eForm { FORM_PLAIN, FORM_PACKED };

inline const char* FormName(const ::testing::TestParamInfo<eForm>& info)
{
    return info.param == FORM_PLAIN ? "Plain" : "Packed";
}

struct SRequest {
    std::string what;  // "take", "lock", "salvo"
    unsigned a;        // source, lock state or salvo
    unsigned dest;
    unsigned levels;
    bool operator==(const SRequest& o) const
    {
        return what == o.what && a == o.a && dest == o.dest && levels == o.levels;
    }
};

inline std::ostream& operator<<(std::ostream& os, const SRequest& r)
{
    return os << r.what << "(" << r.a << ", dest " << r.dest << ", levels 0x" << std::hex << r.levels << std::dec
              << ")";
}

inline SRequest Take(unsigned src, unsigned dest, unsigned levels)
{
    return {"take", src, dest, levels};
}

// A model's line of the card's table; null for one it does not host.
inline const SPanelModel* Model(int type)
{
    return BuiltInPanelModels().Find(type);
}

// The panel's host: records each request and answers as scripted; reads
// routes and locks from the table and salvos as a protocol does.
class CScriptedParent : public sc_test::CStubProtocol, public IPanelHost {
public:
    CScriptedParent(CRouteTable* rt, CProtocolManager* pm) : sc_test::CStubProtocol(PROTOCOL_VEBUS_DUMB, "PANELS")
    {
        RouteTable = rt;
        ProtocolManager = pm;
    }
    bool PanelTake(TSrcDest src, TSrcDest dest, TLevel levels) override
    {
        requests.push_back({"take", src, dest, levels});
        if (applyTakes)
            RouteTable->SetXPT(dest, src, levels, this);
        return takeResult;
    }
    bool PanelLock(TSrcDest dest, TDestLock state) override
    {
        requests.push_back({"lock", static_cast<unsigned>(state), dest, 0});
        if (lockResult)
            RouteTable->SetLock(dest, state, this);
        return lockResult;
    }
    bool PanelSalvo(int salvo) override
    {
        requests.push_back({"salvo", static_cast<unsigned>(salvo), 0, 0});
        return salvoResult;
    }
    TSrcDest PanelRoute(TSrcDest dest, int level) override { return RouteTable->GetXPT(dest, level); }
    bool PanelLockState(TSrcDest dest, TDestLock* state) override { return RouteTable->GetLock(dest, state); }
    bool PanelSalvoMade(int salvo) override { return IsSalvoMade(salvo); }
    CRouter* PanelLocalRouter() override { return ProtocolManager->GetLocalRouter(); }
    void ProcessShutdown() override {}  // never started: nothing to stop

    std::vector<SRequest> requests;
    bool applyTakes = true;
    bool takeResult = true;
    bool lockResult = true;
    bool salvoResult = true;
};

// Sets the platform's test clock.
inline void SetClock(PlatformTime now)
{
    CPlatformServices::UseTestClock(now);
}

// Writes a panel file and, for the packed form, packs it with cfgpack.
class CPanelFiles {
public:
    CPanelFiles()
    {
        char tmpl[] = "/tmp/panelXXXXXX";
        const char* d = mkdtemp(tmpl);
        m_dir = d != nullptr ? std::string(d) + "/" : "/tmp/";
    }
    ~CPanelFiles()
    {
        for (const std::string& f : m_files)
            unlink((m_dir + f).c_str());
        rmdir(m_dir.c_str());
    }
    const std::string& Dir() const { return m_dir; }

    // Returns the file name to load.
    std::string Write(const std::string& text, eForm form, const std::string& base = "panel")
    {
        const std::string plain = base + ".kesl";
        WriteRaw(plain, "#####\n" + text);
        if (form == FORM_PLAIN)
            return plain;
        const std::string packed = base + ".pak";
        int code = -1;
        std::string out;
        EXPECT_TRUE(sc_test::RunProgram(sc_test::BinPath("cfgpack"), {"pack", m_dir + plain, m_dir + packed}, "",
                                        10000, &out, &code));
        EXPECT_EQ(0, code) << out;
        m_files.push_back(packed);
        return packed;
    }
    void WriteRaw(const std::string& name, const std::string& bytes)
    {
        FILE* f = fopen((m_dir + name).c_str(), "wb");
        ASSERT_NE(nullptr, f);
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
        m_files.push_back(name);
    }

private:
    std::string m_dir;
    std::vector<std::string> m_files;
};

// A route table, pools, a parent and one LCD panel brought online from a
// file. Every test ends with both pools full.
class PanelRig : public ::testing::Test {
protected:
    void SetUp() override
    {
        SetClock(0);
        rt.Init();
        ResetRoutes();
        nt.Init();
        dpm.Init(nullptr);
        router.Init();
        pm.SetLocalRouter(&router);
        FillSystemTable(nt.GetSystemShortNameTable(), "S");
        CNameTable* sys = nt.GetSystemLongNameTable();
        sys->Init();
        sys->SetMaxSources(64);
        sys->SetMaxDests(64);
        sys->SetMaxLevels(16);
        char name[16];
        for (int i = 0; i < 64; ++i) {
            snprintf(name, sizeof name, "SRC %d", i + 1);
            sys->SetName(NAME_SOURCE, i, name);
            snprintf(name, sizeof name, "DST %d", i + 1);
            sys->SetName(NAME_DESTINATION, i, name);
        }
        for (int i = 0; i < 16; ++i) {
            snprintf(name, sizeof name, "LVL %d", i + 1);
            sys->SetName(NAME_LEVEL, i, name);
        }
    }
    void TearDown() override
    {
        Release();
        CPlatformServices::UseSystemClock();
        pm.SetLocalRouter(nullptr);
        EXPECT_EQ(0u, dpm.InUse()) << "panel pool not full";
        EXPECT_EQ(dpm.PoolSize(), dpm.FreeCount()) << "panel pool not full";
        EXPECT_EQ(0u, nt.InUse()) << "name-table pool not full";
    }

    // 64 sources and destinations and 16 levels, named PREFIX-SRC n etc.
    static void FillSystemTable(CNameTable* t, const char* prefix)
    {
        t->Init();
        t->SetMaxSources(64);
        t->SetMaxDests(64);
        t->SetMaxLevels(16);
        char name[16];
        for (int i = 0; i < 64; ++i) {
            snprintf(name, sizeof name, "%sSRC%d", prefix, i + 1);
            t->SetName(NAME_SOURCE, i, name);
            snprintf(name, sizeof name, "%sDST%d", prefix, i + 1);
            t->SetName(NAME_DESTINATION, i, name);
        }
    }

    // Nothing routed (the idle source everywhere) and nothing locked.
    void ResetRoutes()
    {
        for (TSrcDest d = 0; d < 64; ++d) {
            rt.SetXPT(d, SRCDEST_IDLE, 0xFFFF, nullptr);
            rt.SetLock(d, LOCK_DISABLED, nullptr);
        }
    }

    // Loads a file into the shared loader with a pooled table, as the
    // hosted-panel protocol does; the table goes back when the file brought
    // no names.
    bool Load(const std::string& text, eForm form)
    {
        const std::string name = files.Write(text, form);
        return LoadFile(name);
    }
    bool LoadFile(const std::string& name)
    {
        ReleaseTable();
        table = nt.AllocateNameTable();
        const bool ok = config->LoadPanelConfig(files.Dir().c_str(), name.c_str(), table);
        if (!ok || !config->WasNameTableUsed())
            ReleaseTable();
        return ok;
    }
    CNameTable* PanelTable() { return table != nullptr ? table : nt.GetSystemLongNameTable(); }

    // Brings an LCD panel of the model online at address 5 from the file.
    CLcdPanel* Online(const std::string& text, eForm form, ePanelType model = PANEL_MODEL_26)
    {
        EXPECT_TRUE(Load(text, form));
        panel = static_cast<CLcdPanel*>(dpm.AllocateDumbPanel(5, PANEL_CLASS_LCD));
        EXPECT_NE(nullptr, panel);
        if (panel == nullptr)
            return nullptr;
        EXPECT_TRUE(panel->Init(5, Model(model), &parent, config.get(), PanelTable()));
        panel->SetBreakaway(config->GetBreakaway());
        panel->OnBringOnline();
        panel->UpdatePanel();
        Drain();
        return panel;
    }
    // Brings an XY panel of the model online at address 6, with the system
    // short-name table unless the file brings names.
    CXyPanel* OnlineXy(const std::string& text, eForm form, ePanelType model)
    {
        EXPECT_TRUE(Load(text, form));
        xy = static_cast<CXyPanel*>(dpm.AllocateDumbPanel(6, PANEL_CLASS_XY));
        EXPECT_NE(nullptr, xy);
        if (xy == nullptr)
            return nullptr;
        CNameTable* names = table != nullptr ? table : nt.GetSystemShortNameTable();
        EXPECT_TRUE(xy->Init(6, Model(model), &parent, config.get(), names));
        xy->SetBreakaway(config->GetBreakaway());
        xy->OnBringOnline();
        xy->UpdatePanel();
        for (int k = 0; k < BUTTON_BOARD_KEYS; ++k) {
            xy->GetButtonText(k);
            xy->GetButtonTallyColour(k);
        }
        xy->RequiresBuzzer();
        parent.requests.clear();
        return xy;
    }
    void Release()
    {
        if (panel != nullptr)
            dpm.ReleaseDumbPanel(5, panel);
        panel = nullptr;
        if (xy != nullptr)
            dpm.ReleaseDumbPanel(6, xy);
        xy = nullptr;
        ReleaseTable();
    }
    void ReleaseTable()
    {
        if (table != nullptr)
            nt.ReleaseNameTable(table);
        table = nullptr;
    }
    // Reads every pending change, as the protocol's refresh does.
    void Drain()
    {
        for (int k = 0; k < BUTTON_BOARD_KEYS; ++k) {
            panel->GetButtonText(k);
            panel->GetButtonGrfx(k);
            panel->GetButtonTallyColour(k);
        }
        panel->RequiresBuzzer();
    }
    // Key 1-based, as the bus numbers them.
    void Press(int key)
    {
        panel->OnButtonEvent(key, true);
        panel->OnButtonEvent(key, false);
    }
    std::string Text(int key) { return panel->Button[key - 1].PeekText(); }
    int ColourIndex(int key) { return CButton::ColourConvert(panel->Button[key - 1].PeekColour()); }

    // The protocol manager's pool objects live for the process, so one
    // manager serves every test of the process (reachable, never freed).
    static CProtocolManager& SharedManager()
    {
        static CProtocolManager* s_pm = new CProtocolManager(BuiltInProtocolTable());
        return *s_pm;
    }

    sc_test::CStubRouteTable rt;
    CProtocolManager& pm = SharedManager();
    CRouter router;
    CScriptedParent parent{&rt, &pm};
    CNameTableManager nt;
    CDumbPanelManager dpm;
    std::unique_ptr<CPanelConfig> config{new CPanelConfig};
    CPanelFiles files;
    CLcdPanel* panel = nullptr;
    CXyPanel* xy = nullptr;
    CNameTable* table = nullptr;
};

// One key of the first menu: "obj Button(N) { ... }".
inline std::string Key(int n, const std::string& body)
{
    return "obj Button(" + std::to_string(n) + ") { " + body + " }\n";
}
// The first menu holding the given keys, plus anything else at top level.
inline std::string MenuFile(const std::string& keys, const std::string& rest = "")
{
    return "object KnownMenus() {\n obj Menu(1) {\n" + keys + " }\n}\n" + rest;
}

}  // namespace panel_test
