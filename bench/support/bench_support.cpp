/*
 * Runs a benchmark program in a fixed order: private network, option parsing, the caller's set-up,
 * the runs, the caller's tear-down. Each caller step may be null and is then skipped.
 */
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "bench/support/bench_main.h"
#include "tests/support/harness.h"

namespace sc_bench {

namespace {
bool g_smokeRun = false;
}

bool SmokeRun()
{
    return g_smokeRun;
}

int Main(int argc, char** argv, const SMainSteps& steps)
{
    std::string why;
    if (!sc_test::EnterPrivateNetwork(&why)) {
        const char* slash = strrchr(argv[0], '/');
        fprintf(stderr, "%s: no private network namespace (%s)%s\n", slash != nullptr ? slash + 1 : argv[0],
                why.c_str(), steps.statusWithoutNetwork == 0 ? ": nothing measured" : "");
        return steps.statusWithoutNetwork;
    }
    // Scanned before the two parsers below, since Initialize removes the flags it knows from argv;
    // only this exact spelling counts, so "=0.0" leaves SmokeRun() false.
    for (int i = 1; i < argc; ++i)
        if (strcmp(argv[i], "--benchmark_min_time=0") == 0)
            g_smokeRun = true;
    if (steps.takeOptions != nullptr)
        steps.takeOptions(&argc, argv);
    benchmark::Initialize(&argc, argv);
    // Leftover arguments end the program here, before beforeRuns has started anything that
    // afterRuns would have to stop.
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    if (steps.beforeRuns != nullptr)
        steps.beforeRuns();
    benchmark::RunSpecifiedBenchmarks();
    if (steps.afterRuns != nullptr)
        steps.afterRuns();
    benchmark::Shutdown();
    return 0;
}

}  // namespace sc_bench
