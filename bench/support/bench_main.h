// The main() every benchmark links (bench_main.cpp): a private network
// namespace first, as the tests have (the card's ports are fixed numbers,
// and it must come before any thread), then Google Benchmark. A benchmark
// that needs more around the runs defines main() itself and calls Main with
// its steps; the shared main() is then not linked.
#pragma once

namespace sc_bench {

struct SMainSteps {
    // Options of the benchmark's own, taken out of argv before Google
    // Benchmark reads the rest.
    void (*takeOptions)(int* argc, char** argv) = nullptr;
    // After Google Benchmark has read its options: set-up in the namespace,
    // benchmarks registered at run time.
    void (*beforeRuns)() = nullptr;
    // After the runs: figures of the whole run, stopping what set-up started.
    void (*afterRuns)() = nullptr;
    // The exit status when there is no private network: 2, or 0 for a
    // benchmark that then measures nothing and says so.
    int statusWithoutNetwork = 2;
};

int Main(int argc, char** argv, const SMainSteps& steps = SMainSteps());

// True in a smoke run (--benchmark_min_time=0, as the CI's), where a
// benchmark with long iterations may do fewer of them.
bool SmokeRun();

}  // namespace sc_bench
