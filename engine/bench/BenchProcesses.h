#pragma once
// What the engine's benchmarks measure of a process and everything it started (its web and network
// processes): memory (PSS), processor time, the processes by name; and small helpers for their figures.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/ProcessFiles.h"

namespace kelo::bench {

using test::ReadStat;

// Proportional memory of the process in kB; 0 when it is gone.
inline long PssKb(pid_t pid) {
    const std::string text = test::ReadProcessFile(pid, "smaps_rollup");
    const size_t at = text.find("\nPss:");
    return at == std::string::npos ? 0 : std::atol(text.c_str() + at + 5);
}

// This process and every process below it (those that ended meanwhile are left out).
inline std::vector<pid_t> ProcessTree(pid_t top = getpid()) {
    std::vector<pid_t> tree{top};
    for (size_t i = 0; i < tree.size(); ++i) {
        for (pid_t pid : test::ProcessIds()) {
            std::string command, rest;
            if (!ReadStat(pid, command, rest)) continue;
            std::istringstream fields(rest);
            char state;
            pid_t parent = 0;
            fields >> state >> parent;
            if (parent == tree[i]) tree.push_back(pid);
        }
    }
    return tree;
}

inline long TreePssKb() {
    long total = 0;
    for (pid_t pid : ProcessTree()) total += PssKb(pid);
    return total;
}

// Processor seconds (user and system) the tree has used so far.
inline double TreeCpuSeconds() {
    double ticks = 0;
    for (pid_t pid : ProcessTree()) {
        std::string command, rest;
        if (!ReadStat(pid, command, rest)) continue;
        std::istringstream fields(rest);
        std::string skip;
        for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
        double user = 0, system = 0;
        fields >> user >> system;
        ticks += user + system;
    }
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// How many processes of the tree have a command starting with prefix (the kernel keeps 15 characters).
inline int TreeProcessesNamed(const std::string& prefix) {
    int count = 0;
    for (pid_t pid : ProcessTree()) {
        std::string command, rest;
        if (ReadStat(pid, command, rest) && command.rfind(prefix, 0) == 0) ++count;
    }
    return count;
}

inline double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

inline double NowMs() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace kelo::bench
