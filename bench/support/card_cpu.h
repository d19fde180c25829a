// Where a benchmark runs the card: with SC_BENCH_CARD_CPU=N in the
// environment, switchctl runs on CPU N alone (through taskset), as on the
// card's single core; the benchmark, its clients and the stand-ins stay
// where the benchmark was started (taskset -c M on the benchmark itself).
#pragma once

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/types.h>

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

// On-CPU time of every thread of pid so far (schedstat), in seconds.
inline double CpuSeconds(pid_t pid)
{
    const std::string dir = "/proc/" + std::to_string(pid) + "/task/";
    double ns = 0;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr)
        return 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        if (FILE* f = fopen((dir + e->d_name + "/schedstat").c_str(), "r")) {
            double t = 0;
            if (fscanf(f, "%lf", &t) == 1)
                ns += t;
            fclose(f);
        }
    }
    closedir(d);
    return ns / 1e9;
}

inline bool StartCard(sc_test::Child& child, const std::string& program, std::vector<std::string> args)
{
    if (CardCpu() < 0)
        return child.Start(program, args);
    args.insert(args.begin(), {"-c", std::to_string(CardCpu()), program});
    return child.Start("/usr/bin/taskset", args);
}

}  // namespace sc_bench
