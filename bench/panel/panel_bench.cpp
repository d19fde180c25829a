// Panel logic speed, each as a ratio against a reference measured in the
// same run:
// - a full refresh of a 48-key LCD panel (UpdatePanel with every key marked,
//   then reading every change as the protocol does) against copying the same
//   48 legends and colours (x_copy);
// - a full refresh of an XY panel of model 31 (80 lamps) and of model 36 (47
//   keys, 3 of them windows) against copying the same lamps and texts
//   (x_copy);
// - loading a packed 50-menu panel file against loading the same file plain
//   (x_plain).
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/routing/route_table.h"
#include "common/system/nametable_manager.h"
#include "lib/util/cfg_codec.h"
#include "panel/lcd_panel.h"
#include "panel/panel_config.h"
#include "panel/xy_panel.h"
#include "tests/lib/util/codec_fixtures.h"
#include "tests/support/stub_route_table.h"

namespace {

// Picked by key number modulo 8, so key 1 gets "Destination" and key 8 wraps round to "Source".
const char* const kKeyTypes[] = {"Source", "Destination", "Level", "Take", "Dest Src Take", "Source Preset",
                                 "Current Dst Src Display", "Locks"};

// menus x 80 keys; the names of 64 sources and destinations.
std::string PanelText(int menus)
{
    // Each object's closing brace is written at the start of the next piece, so the pieces only
    // balance when joined in this order.
    std::string s = "object KnownSources() { numSources = 64\n";
    for (int i = 1; i <= 64; ++i)
        s += " obj Source(" + std::to_string(i) + ") { sN = \"CAMERA " + std::to_string(i) + "\" sLevels = VABC }\n";
    s += "}\nobject KnownDestinations() { numDestinations = 64\n";
    for (int i = 1; i <= 64; ++i)
        s += " obj Destination(" + std::to_string(i) + ") { dN = \"STUDIO " + std::to_string(i) + " A\" }\n";
    s += "}\nobject KnownLevels() { numLevels = 4 }\n"
         "object KnownSubpanels() { obj Subpanel(1) { defDest = 1 defLvl = 3 } }\nobject KnownMenus() {\n";
    for (int m = 1; m <= menus; ++m) {
        s += " obj Menu(" + std::to_string(m) + ") { menuName = \"MENU " + std::to_string(m) + "\"\n";
        // Values run from 1 to 64, matching the sources and destinations named above. Menu 1, key
        // 1 gets (1 + 1) % 64 + 1 = 3; menu 1, key 63 wraps to 1.
        for (int k = 1; k <= 80; ++k)
            s += "  obj Button(" + std::to_string(k) + ") { bT = \"" + kKeyTypes[k % 8] + "\" bV = " +
                 std::to_string((k + m) % 64 + 1) + " }\n";
        s += " }\n";
    }
    return s + "}\n";
}

// The LCD panel draws on config and both XY panels on xyConfig, while all three share one name
// table and one panel host. The load benchmarks write into config and table again, so they touch
// the state the LCD panel was set up with.
struct SBench {
    sc_test::CStubRouteTable rt;
    sc_test::CStubPanelHost parent{&rt};  // no key is pressed here
    CNameTableManager nt;
    CPanelConfig config;
    CLcdPanel panel;
    CPanelConfig xyConfig;
    CXyPanel xy31;
    CXyPanel xy36;
    CNameTable* table = nullptr;
    std::string dir;

    // The files are written first, then loaded into the configs, and only then are the panels
    // initialised and brought online, since Init is handed the config and the table. The routes
    // are set last.
    SBench()
    {
        rt.Init();
        nt.Init();
        // mkdtemp replaces the X characters in place, so this must be a writable array and not a
        // pointer to a literal. If it fails, the files go straight into /tmp/.
        char tmpl[] = "/tmp/panelbenchXXXXXX";
        const char* d = mkdtemp(tmpl);
        dir = d != nullptr ? std::string(d) + "/" : "/tmp/";
        const std::string text = PanelText(50);
        Write("plain.kesl", "#####\n" + text);
        // Same menu text as the plain file apart from the leading marker line, so the two loads
        // differ essentially in the decoding.
        Write("packed.pak", cfg_test::Encode(CFG_CODEC_BOTH, "#\n" + text));
        table = nt.AllocateNameTable();
        config.LoadPanelConfig(dir.c_str(), "plain.kesl", table);
        panel.Init(1, BuiltInPanelModels().Find(PANEL_MODEL_26), &parent, &config, table);
        panel.OnBringOnline();
        Write("xy.kesl", "#####\n" + PanelText(1));
        xyConfig.LoadPanelConfig(dir.c_str(), "xy.kesl", table);
        xy31.Init(2, BuiltInPanelModels().Find(PANEL_MODEL_31), &parent, &xyConfig, table);
        xy31.OnBringOnline();
        xy36.Init(3, BuiltInPanelModels().Find(PANEL_MODEL_36), &parent, &xyConfig, table);
        xy36.OnBringOnline();
        // 7 and 64 share no factor, so each of the 64 destinations gets a source of its own:
        // destination 10 takes 70 % 64 = 6.
        for (TSrcDest dst = 0; dst < 64; ++dst)
            rt.SetXPT(dst, static_cast<TSrcDest>((dst * 7) % 64), 0x000F, nullptr);
    }
    ~SBench()
    {
        unlink((dir + "plain.kesl").c_str());
        unlink((dir + "packed.pak").c_str());
        unlink((dir + "xy.kesl").c_str());
        rmdir(dir.c_str());
    }
    void Write(const std::string& name, const std::string& bytes)
    {
        FILE* f = fopen((dir + name).c_str(), "wb");
        if (f == nullptr)
            return;
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
    }

    // One full refresh read the way the protocol reads it.
    unsigned Refresh()
    {
        // Every key has to be marked before UpdatePanel, or keys that did not change since the
        // last round could be left out and the refresh would not be a full one.
        for (int k = 0; k < 48; ++k)
            panel.ForceUpdate(k);
        panel.UpdatePanel();
        // Each value is fetched only when its own update flag asks for it. The sum ties the
        // fetched values to the result, so the reads cannot be dropped.
        unsigned sum = 0;
        for (int k = 0; k < 48; ++k) {
            if (panel.RequiresTextUpdate(k))
                sum += static_cast<unsigned char>(panel.GetButtonText(k)[0]);
            if (panel.RequiresGrfxUpdate(k))
                sum += static_cast<unsigned>(panel.GetButtonGrfx(k));
            if (panel.RequiresTallyColourUpdate(k))
                sum += static_cast<unsigned>(panel.GetButtonTallyColour(k));
        }
        return sum;
    }
};

// A full refresh of an XY panel: every key and window marked, drawn, read.
unsigned RefreshXy(CXyPanel& p)
{
    // The key count comes from the panel, so one function serves both models.
    const int keys = p.GetPanelKeys();
    for (int k = 0; k < keys; ++k)
        p.ForceUpdate(k);
    p.UpdatePanel();
    unsigned sum = 0;
    for (int k = 0; k < keys; ++k) {
        if (p.RequiresTextUpdate(k))
            sum += static_cast<unsigned char>(p.GetButtonText(k)[0]);
        // Lamps are numbered apart from keys: the text is asked for by key, but the colour check
        // and the colour itself must both use the remapped number.
        const int tally = p.RemapButtonTally(k);
        if (p.RequiresTallyColourUpdate(tally))
            sum += static_cast<unsigned>(p.GetButtonTallyColour(tally));
    }
    return sum;
}

// The reference: the same lamps (and window texts) copied out.
unsigned CopyXy(CXyPanel& p)
{
    // Sized for the largest panel here, 80 keys. A model with more keys would need larger arrays,
    // as the loop runs to GetPanelKeys without a check.
    static char out[80][16];
    static int lamps[80];
    const int keys = p.GetPanelKeys();
    for (int k = 0; k < keys; ++k) {
        // Windows take the lowest key numbers, so only those have text to copy. With 3 windows
        // that is 48 bytes of text beside the 47 lamps of model 36.
        if (k < p.GetWindowCount())
            memcpy(out[k], p.Button[k].PeekText(), 16);
        lamps[k] = p.Button[k].PeekColour();
    }
    // A compiler barrier that makes the writes above count as seen before the function returns.
    benchmark::ClobberMemory();
    return static_cast<unsigned>(lamps[keys - 1]) + static_cast<unsigned>(out[0][0]);
}

// Built on the first call and shared by all benchmarks, so that first call carries the cost of
// writing and loading the files. Code that times something calls it beforehand.
SBench& Bench()
{
    static SBench* s = new SBench;
    return *s;
}

// The reference: the same 48 legends (16 bytes) and colours copied out.
unsigned CopyKeys()
{
    static char out[48][16];
    static int colours[48];
    SBench& b = Bench();
    for (int k = 0; k < 48; ++k) {
        // Copies a fixed 16 bytes whatever the legend's length, so PeekText must point at no fewer
        // than that.
        memcpy(out[k], b.panel.Button[k].PeekText(), 16);
        colours[k] = b.panel.Button[k].PeekColour();
    }
    benchmark::ClobberMemory();
    return static_cast<unsigned>(out[47][0]) + static_cast<unsigned>(colours[47]);
}

// Timed call by call, as Run times each iteration, so both carry the same
// clock overhead.
template <class F>
double SecondsPer(F f, int rounds)
{
    // Only the time around f is added up; the result is the mean in seconds for one call.
    double seconds = 0;
    for (int i = 0; i < rounds; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(f());
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    return seconds / rounds;
}

double CopySeconds()
{
    Bench();  // built before the clock starts
    // A function static, so the 20000 rounds run once and every later caller divides by the same
    // figure.
    static double s = SecondsPer(CopyKeys, 20000);
    return s;
}

bool LoadFile(const char* name)
{
    SBench& b = Bench();
    return b.config.LoadPanelConfig(b.dir.c_str(), name, b.table);
}

double PlainLoadSeconds()
{
    // The constructor loads the plain file itself, so it has to be finished before the five timed
    // loads begin.
    Bench();
    static double s = SecondsPer([] { return LoadFile("plain.kesl"); }, 5);
    return s;
}

// The reference arrives as a finished number, measured while the caller's arguments were evaluated
// and so outside this loop. The counter is the mean time of f over it: 2 us per call against a
// reference of 0.5 us reports 4.
template <class F>
void Run(benchmark::State& state, F f, double reference, const char* counter)
{
    double seconds = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(f());
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    if (state.iterations() > 0)
        state.counters[counter] = seconds / static_cast<double>(state.iterations()) / reference;
}

void BM_CopyLegends48(benchmark::State& state)
{
    // The copy measured against itself, so x_copy should come out near 1; its distance from 1
    // shows the noise in the other ratios.
    Run(state, CopyKeys, CopySeconds(), "x_copy");
}

void BM_FullRefresh48(benchmark::State& state)
{
    Bench();
    Run(state, [] { return Bench().Refresh(); }, CopySeconds(), "x_copy");
}

template <class F>
double SecondsPer(F f, int rounds);

// The first call measures both models, whichever was asked for. Any model other than 31 gets the
// figure for 36.
double XyCopySeconds(int model)
{
    SBench& b = Bench();
    static double s31 = SecondsPer([&b] { return CopyXy(b.xy31); }, 20000);
    static double s36 = SecondsPer([&b] { return CopyXy(b.xy36); }, 20000);
    return model == 31 ? s31 : s36;
}

void BM_CopyXy(benchmark::State& state)
{
    const int model = static_cast<int>(state.range(0));
    // Must choose the panel by the same test as XyCopySeconds, or the ratio would set one model
    // against the other's copy.
    CXyPanel& p = model == 31 ? Bench().xy31 : Bench().xy36;
    Run(state, [&p] { return CopyXy(p); }, XyCopySeconds(model), "x_copy");
}

void BM_FullRefreshXy(benchmark::State& state)
{
    const int model = static_cast<int>(state.range(0));
    CXyPanel& p = model == 31 ? Bench().xy31 : Bench().xy36;
    Run(state, [&p] { return RefreshXy(p); }, XyCopySeconds(model), "x_copy");
}

void BM_LoadPlain50Menus(benchmark::State& state)
{
    // Near 1 by design, as the load is compared with itself; it is the yardstick for the packed
    // load below.
    Run(state, [] { return LoadFile("plain.kesl"); }, PlainLoadSeconds(), "x_plain");
}

void BM_LoadPacked50Menus(benchmark::State& state)
{
    Run(state, [] { return LoadFile("packed.pak"); }, PlainLoadSeconds(), "x_plain");
}

}  // namespace

BENCHMARK(BM_CopyLegends48);
BENCHMARK(BM_FullRefresh48);
// The argument is the panel model, read back through state.range(0).
BENCHMARK(BM_CopyXy)->Arg(31)->Arg(36);
BENCHMARK(BM_FullRefreshXy)->Arg(31)->Arg(36);
BENCHMARK(BM_LoadPlain50Menus)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadPacked50Menus)->Unit(benchmark::kMillisecond);
