#pragma once
// What tests and benchmarks read of other processes in /proc. A process may end at any moment, also
// between the opening of one of its files and the read (which then fails with ESRCH): that is normal,
// and every reader here answers "gone" (empty, false, nothing listed) instead of throwing.

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/TestFiles.h"

namespace kelo::test {

// The text of /proc/<pid>/<name>; empty when the process or the file is gone.
inline std::string ReadProcessFile(pid_t pid, const std::string& name) {
    return ReadFile("/proc/" + std::to_string(pid) + "/" + name);
}

// The processes /proc lists now; any of them may be gone by the time it is read.
inline std::vector<pid_t> ProcessIds() {
    std::vector<pid_t> pids;
    DIR* dir = opendir("/proc");
    if (!dir) return pids;
    while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.empty() || name.size() > 9 || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        pids.push_back(static_cast<pid_t>(std::atol(name.c_str())));
    }
    closedir(dir);
    return pids;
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

}  // namespace kelo::test
