// Where a benchmark runs the card: with SC_BENCH_CARD_CPU=N (or a list,
// N,M) in the environment, switchctl runs on those CPUs alone (through
// taskset), as on the card's single core; the benchmark, its clients and
// the stand-ins stay where the benchmark was started (taskset -c M on the
// benchmark itself).
#pragma once

#include <sched.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "tests/support/harness.h"

namespace sc_bench {

// The card's CPUs as taskset takes them, or empty: wherever the scheduler
// puts it.
inline std::string CardCpus()
{
    const char* e = getenv("SC_BENCH_CARD_CPU");
    return e != nullptr ? e : "";
}

// How many CPUs the card has (0: not pinned), for the figures.
inline int CardCpuCount()
{
    const std::string list = CardCpus();
    if (list.empty())
        return 0;
    int n = 1;
    for (char c : list)
        n += c == ',' ? 1 : 0;
    return n;
}

// Puts the calling thread on the card's CPUs (a reference measured where
// the card runs); false when not pinned.
inline bool RunOnCardCpus()
{
    const std::string list = CardCpus();
    if (list.empty())
        return false;
    cpu_set_t set;
    CPU_ZERO(&set);
    for (size_t at = 0; at < list.size();) {
        CPU_SET(atoi(list.c_str() + at), &set);
        const size_t comma = list.find(',', at);
        at = comma == std::string::npos ? list.size() : comma + 1;
    }
    return sched_setaffinity(0, sizeof set, &set) == 0;
}

inline bool StartCard(sc_test::Child& child, const std::string& program, std::vector<std::string> args)
{
    if (CardCpus().empty())
        return child.Start(program, args);
    args.insert(args.begin(), {"-c", CardCpus(), program});
    return child.Start("/usr/bin/taskset", args);
}

}  // namespace sc_bench
