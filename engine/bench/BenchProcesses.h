#pragma once
// What the engine's benchmarks measure of a process and everything it started (its web and network
// processes): memory (PSS), processor time, the processes by name; and small helpers for their figures.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kelo::bench {

inline long PssKb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Pss:", 0) == 0) return std::atol(line.c_str() + 4);
    }
    return 0;
}

// The text of /proc/<pid>/stat after the command's closing parenthesis, and the command.
inline bool ReadStat(pid_t pid, std::string& command, std::string& rest) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    size_t open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 > text.size()) return false;
    command = text.substr(open + 1, close - open - 1);
    rest = text.substr(close + 2);
    return true;
}

// This process and every process below it.
inline std::vector<pid_t> ProcessTree(pid_t top = getpid()) {
    std::vector<pid_t> tree{top};
    for (size_t i = 0; i < tree.size(); ++i) {
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::string command, rest;
            if (!ReadStat(std::stoi(name), command, rest)) continue;
            std::istringstream fields(rest);
            char state;
            pid_t parent = 0;
            fields >> state >> parent;
            if (parent == tree[i]) tree.push_back(std::stoi(name));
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
