// Resident memory over many reconfigurations of the full sample card: the
// controller in this process on a card root served by fpgasim, its three
// hosted panels played by vebussim and its four Ethernet panels by zzsim,
// every reconfiguration waiting until the hosted panels are lent again (so
// that the panel pool turns as on a card in use). Reported: the resident
// size after the first reconfiguration, the most after any later one, the
// last, and the growth against the first (goal: at most 256 KiB).
//
// make bench runs 1,000 reconfigurations; the CI's smoke run
// (--benchmark_min_time=0) runs 20, which turns the panel pool once (three
// of its 48 objects are lent per configuration). SC_RSS_SERIES=1 prints the
// resident size and heap in use after each one.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "bench/support/bench_main.h"
#include "common/sc_main.h"
#include "common/system/config_manager.h"
#include "common/system/dumb_panel_manager.h"
#include "platform_linux/card_root.h"
#include "platform_linux/platform_services.h"
#include "tests/support/harness.h"

namespace {

const char* const kSampleLive = SC_SOURCE_DIR "/examples/card/mnt/flash/home/kivet3g/config.d/live/";
const char* const kSampleFiles[] = {"frame_config.txt", "system01.kesl", "router01.kesl", "sysnames.kesl",
                                    "disnames.kesl",    "panel10.kesl",  "panel11.pak",   "panel12.kesl",
                                    "zzpanel.cfg"};
const int kWaitMs = 10000;
// A smoke run (the CI's) does 20.
int Reconfigurations()
{
    return sc_bench::SmokeRun() ? 20 : 1000;
}

long ResidentKb()
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, 6, "VmRSS:") == 0)
            return std::stol(line.substr(6));
    return -1;
}

void BM_ReconfigurationResidentMemory(benchmark::State& state)
{
    sc_test::CardRoot root;
    for (const char* f : kSampleFiles) {
        std::ifstream in(std::string(kSampleLive) + f, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        root.WriteFile(std::string("mnt/flash/home/kivet3g/config.d/live/") + f, text.str());
    }
    // The stand-ins write to files: their output kept in this process would
    // grow with every reconfiguration and be counted as the card's.
    sc_test::Child fpga;
    sc_test::Child bus;
    sc_test::Child ethernet;
    sc_test::Child::Options withStdin;
    withStdin.pipeStdin = true;
    auto toFile = [&](const char* log) { return std::vector<std::string>{"-c", std::string("exec \"$0\" \"$@\" > ") + root.Path() + "/" + log + " 2>&1"}; };
    auto args = [&](const char* log, const std::string& program, std::vector<std::string> rest) {
        std::vector<std::string> a = toFile(log);
        a.push_back(sc_test::BinPath(program));
        a.insert(a.end(), rest.begin(), rest.end());
        return a;
    };
    auto ready = [&](const char* log) {
        return sc_test::Eventually([&] {
            std::string text;
            return root.ReadFile(log, &text) && text.find("ready") != std::string::npos;
        }, kWaitMs);
    };
    if (!fpga.Start("/bin/sh", args("fpgasim.log", "fpgasim", {"--root", root.Path(), "--no-pacing"})) ||
        !ready("fpgasim.log") ||
        !bus.Start("/bin/sh",
                   args("vebussim.log", "vebussim",
                        {"--root", root.Path(), "--unpaced", "--quiet-polls", "panel", "10:26", "11:24", "12:32"}),
                   withStdin) ||
        !ready("vebussim.log") ||
        !ethernet.Start("/bin/sh", args("zzsim.log", "zzsim", {"--port", "4040", "--panels", "4", "--quiet"}),
                        withStdin)) {
        state.SkipWithError("the stand-ins did not start");
        return;
    }
    CardRootSet(root.Path().c_str());
    // The card's own lines would drown the figures.
    fflush(stdout);
    const int savedStdout = dup(1);
    const int devNull = open("/dev/null", O_WRONLY);
    dup2(devNull, 1);
    close(devNull);
    ScStartup();

    long first = -1;
    long most = 0;
    long last = 0;
    int late = 0;  // reconfigurations after which the panels were not lent in time
    const int reconfigurations = Reconfigurations();
    for (auto _ : state) {
        for (int i = 0; i < reconfigurations; ++i) {
            _configManager.ActivateNewConfiguration();
            ScMainLoopOnce();
            if (!sc_test::Eventually([] { return _dumbPanelManager.InUse() == 3; }, kWaitMs))
                ++late;
            last = ResidentKb();
            if (first < 0)
                first = last;
            most = last > most ? last : most;
            if (getenv("SC_RSS_SERIES") != nullptr)
                fprintf(stderr, "%d %ld %zu\n", i, last, mallinfo2().uordblks + mallinfo2().hblkhd);
        }
    }
    _configManager.Shutdown();
    fflush(stdout);
    dup2(savedStdout, 1);
    close(savedStdout);
    state.counters["reconfigurations"] = reconfigurations;
    state.counters["rss_first_kb"] = static_cast<double>(first);
    state.counters["rss_most_kb"] = static_cast<double>(most);
    state.counters["rss_last_kb"] = static_cast<double>(last);
    state.counters["growth_kb"] = static_cast<double>(most - first);
    state.counters["goal_kb"] = 256;
    state.counters["panels_late"] = late;
    if (late > 0)
        state.SkipWithError("hosted panels did not come back after some reconfigurations");
}
BENCHMARK(BM_ReconfigurationResidentMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
