#pragma once
// What tests and benchmarks read of other processes in /proc. A process may end at any moment, also
// between the opening of one of its files and the read (which then fails with ESRCH): that is normal,
// and every reader here answers "gone" (empty, false, nothing listed) instead of throwing.

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "tests/support/TestFiles.h"

namespace kelo::test {

// The text of /proc/<pid>/<name>; empty when the process or the file is gone.
inline std::string ReadProcessFile(pid_t pid, const std::string& name) {
    return ReadFile("/proc/" + std::to_string(pid) + "/" + name);
}

// The entries of a /proc folder that are numbers: processes in /proc, threads in /proc/<pid>/task.
inline std::vector<pid_t> NumberedEntries(const std::string& folder) {
    std::vector<pid_t> ids;
    DIR* dir = opendir(folder.c_str());
    if (!dir) return ids;
    while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.empty() || name.size() > 9 || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        ids.push_back(static_cast<pid_t>(std::atol(name.c_str())));
    }
    closedir(dir);
    return ids;
}

// The processes /proc lists now; any of them may be gone by the time it is read.
inline std::vector<pid_t> ProcessIds() {
    return NumberedEntries("/proc");
}

// The threads of the process now; empty when it is gone.
inline std::vector<pid_t> ThreadIds(pid_t pid) {
    return NumberedEntries("/proc/" + std::to_string(pid) + "/task");
}

// The text of /proc/<pid>/stat after the command's closing parenthesis (from the state letter on), and
// the command; false when the process is gone.
inline bool ReadStat(pid_t pid, std::string& command, std::string& rest) {
    const std::string text = ReadProcessFile(pid, "stat");
    size_t open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open || close + 2 > text.size())
        return false;
    command = text.substr(open + 1, close - open - 1);
    rest = text.substr(close + 2);
    return true;
}

// The inodes of the sockets the process holds (the N of its descriptors' "socket:[N]"); empty when it is
// gone.
inline std::vector<std::string> SocketInodes(pid_t pid) {
    std::vector<std::string> inodes;
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = opendir(folder.c_str());
    if (!dir) return inodes;
    while (dirent* entry = readdir(dir)) {
        char target[256];
        const ssize_t length = readlinkat(dirfd(dir), entry->d_name, target, sizeof target - 1);
        if (length <= 0) continue;
        const std::string text(target, static_cast<size_t>(length));
        if (text.rfind("socket:[", 0) == 0 && text.back() == ']')
            inodes.push_back(text.substr(8, text.size() - 9));
    }
    closedir(dir);
    return inodes;
}

// The processes that hold a descriptor of the socket with that inode.
inline std::vector<pid_t> SocketHolders(const std::string& inode) {
    std::vector<pid_t> holders;
    for (pid_t pid : ProcessIds())
        for (const std::string& held : SocketInodes(pid))
            if (held == inode) {
                holders.push_back(pid);
                break;
            }
    return holders;
}

// One descriptor of a process: its number, what it names (a path, "socket:[N]", "anon_inode:[eventfd]")
// and whether it is closed when the process starts a program.
struct ProcessDescriptor {
    int number = -1;
    std::string target;
    bool closeOnExec = false;
};

// The descriptors the process holds now; empty when it is gone, and one closed while they are read is left
// out.
inline std::vector<ProcessDescriptor> Descriptors(pid_t pid) {
    std::vector<ProcessDescriptor> descriptors;
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = opendir(folder.c_str());
    if (!dir) return descriptors;
    while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        char target[4096];
        const ssize_t length = readlinkat(dirfd(dir), entry->d_name, target, sizeof target - 1);
        // fdinfo's "flags:" are the open flags in octal; O_CLOEXEC stands for the descriptor's own flag.
        const std::string info = ReadProcessFile(pid, "fdinfo/" + name);
        const size_t flags = info.find("flags:");
        if (length <= 0 || flags == std::string::npos) continue;
        ProcessDescriptor descriptor;
        descriptor.number = std::atoi(name.c_str());
        descriptor.target.assign(target, static_cast<size_t>(length));
        descriptor.closeOnExec = (std::strtoul(info.c_str() + flags + 6, nullptr, 8) & 02000000) != 0;
        descriptors.push_back(descriptor);
    }
    closedir(dir);
    return descriptors;
}

// The sockets of the process that another process holds as well, as "socket:[N] also in P (command)";
// empty when it is gone. A socket belongs to the process that made it: one that another holds too was
// inherited or handed over.
inline std::vector<std::string> SocketsHeldByOthers(pid_t pid) {
    const std::vector<std::string> own = SocketInodes(pid);
    const std::set<std::string> wanted(own.begin(), own.end());
    std::vector<std::string> shared;
    if (wanted.empty()) return shared;
    for (pid_t other : ProcessIds()) {
        if (other == pid) continue;
        for (const std::string& inode : SocketInodes(other)) {
            if (!wanted.count(inode)) continue;
            std::string command, rest;
            ReadStat(other, command, rest);
            shared.push_back("socket:[" + inode + "] also in " + std::to_string(other) + " (" + command +
                             ")");
        }
    }
    return shared;
}

// What a thread did so far: its name, its time on a processor (nanoseconds) and how often it went to
// sleep (each such switch is a wake-up later) or was put aside while it could run.
struct ThreadCounts {
    std::string name;
    unsigned long long cpuNs = 0;
    long long sleeps = 0;
    long long preempted = 0;
};

// The counts of thread `tid` of process `pid`; false when it is gone.
inline bool ReadThreadCounts(pid_t pid, pid_t tid, ThreadCounts& counts) {
    const std::string folder = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/";
    const std::string status = ReadFile(folder + "status");
    const std::string schedstat = ReadFile(folder + "schedstat");
    auto field = [&](const char* key) -> long long {
        size_t at = status.find(key);
        return at == std::string::npos
                   ? -1
                   : std::atoll(status.c_str() + at + std::char_traits<char>::length(key));
    };
    counts.sleeps = field("\nvoluntary_ctxt_switches:");
    counts.preempted = field("\nnonvoluntary_ctxt_switches:");
    if (counts.sleeps < 0 || counts.preempted < 0 || schedstat.empty()) return false;
    counts.cpuNs = std::strtoull(schedstat.c_str(), nullptr, 10);
    counts.name = ReadFile(folder + "comm");
    if (!counts.name.empty() && counts.name.back() == '\n') counts.name.pop_back();
    return true;
}

}  // namespace kelo::test
