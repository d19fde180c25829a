// What a process's threads did, from /proc: per thread name (without its
// trailing digits), context switches (each one a wake-up of a sleeping
// thread, or a thread put off the processor) and on-CPU nanoseconds.
#pragma once

#include <ctype.h>
#include <dirent.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace sc_bench {

struct SThreadFigures {
    double Switches = 0;
    double CpuNs = 0;
};

inline std::string ProcText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline std::map<std::string, SThreadFigures> FiguresByKind(pid_t pid)
{
    std::map<std::string, SThreadFigures> kinds;
    const std::string task = "/proc/" + std::to_string(pid) + "/task/";
    DIR* d = opendir(task.c_str());
    if (d == nullptr)
        return kinds;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::string name = ProcText(task + e->d_name + "/comm");
        while (!name.empty() && (name.back() == '\n' || isdigit(static_cast<unsigned char>(name.back()))))
            name.pop_back();
        const std::string status = ProcText(task + e->d_name + "/status");
        SThreadFigures& f = kinds[name];
        for (const char* key : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
            size_t at = status.find(std::string("\n") + key);
            if (at != std::string::npos)
                f.Switches += atof(status.c_str() + at + 1 + strlen(key));
        }
        f.CpuNs += atof(ProcText(task + e->d_name + "/schedstat").c_str());
    }
    closedir(d);
    return kinds;
}

// What each kind did from before to after (kinds new since count in full).
inline std::map<std::string, SThreadFigures> FiguresSince(const std::map<std::string, SThreadFigures>& before,
                                                          const std::map<std::string, SThreadFigures>& after)
{
    std::map<std::string, SThreadFigures> d;
    for (const auto& k : after) {
        auto b = before.find(k.first);
        SThreadFigures& f = d[k.first];
        f.Switches = k.second.Switches - (b == before.end() ? 0 : b->second.Switches);
        f.CpuNs = k.second.CpuNs - (b == before.end() ? 0 : b->second.CpuNs);
    }
    return d;
}

}  // namespace sc_bench
