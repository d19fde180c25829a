// Where a benchmark runs the card: with SC_BENCH_CARD_CPU=N in the
// environment, switchctl runs on CPU N alone (through taskset), as on the
// card's single core; the benchmark, its clients and the stand-ins stay
// where the benchmark was started (taskset -c M on the benchmark itself).
#pragma once

#include <stdlib.h>

#include <string>
#include <vector>

#include "tests/support/harness.h"

namespace sc_bench {

// The card's CPU, or -1 when it runs wherever the scheduler puts it.
inline int CardCpu()
{
    const char* e = getenv("SC_BENCH_CARD_CPU");
    return e != nullptr && *e != '\0' ? atoi(e) : -1;
}

inline bool StartCard(sc_test::Child& child, const std::string& program, std::vector<std::string> args)
{
    if (CardCpu() < 0)
        return child.Start(program, args);
    args.insert(args.begin(), {"-c", std::to_string(CardCpu()), program});
    return child.Start("/usr/bin/taskset", args);
}

}  // namespace sc_bench
