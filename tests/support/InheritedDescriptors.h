#pragma once
// What a program started by this process would inherit without asking for it. WebKit, GLib and most
// libraries that start programs pass every descriptor on that is not close-on-exec; only the standard ones
// are meant to go. The probe starts a child as they do (posix_spawn, no file actions), and the child lists
// its descriptors: those that also name the same thing here under the same number were inherited.
//
// A test process may have been handed descriptors by whatever started it: the probe notes what a child
// inherits when it is made, and tells only what was added since.

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/ProcessFiles.h"

extern char** environ;

namespace kelo::test {

// "N -> target" for every descriptor above 2 that a plainly spawned child holds and shares with this
// process. Empty when the child could not be run.
inline std::set<std::string> InheritedDescriptors() {
    std::set<std::string> inherited;
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return inherited;
    // dash lists its own descriptors; the glob's folder is closed again before the loop runs.
    const char* argv[] = {"/bin/sh", "-c",
                          "cd /proc/$$/fd && for f in *; do echo \"$f $(readlink \"$f\")\"; done", nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    std::string listing;
    char buffer[4096];
    for (ssize_t n; rc == 0 && (n = read(out[0], buffer, sizeof buffer)) != 0;) {
        if (n > 0)
            listing.append(buffer, static_cast<size_t>(n));
        else if (errno != EINTR)
            break;
    }
    close(out[0]);
    if (rc != 0) return inherited;
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    size_t start = 0;
    while (start < listing.size()) {
        size_t end = listing.find('\n', start);
        if (end == std::string::npos) end = listing.size();
        const std::string line = listing.substr(start, end - start);
        start = end + 1;
        const size_t space = line.find(' ');
        if (space == std::string::npos) continue;
        const std::string number = line.substr(0, space), target = line.substr(space + 1);
        if (number.find_first_not_of("0123456789") != std::string::npos || std::stoi(number) <= 2) continue;
        char here[4096];
        const ssize_t length = readlink(("/proc/self/fd/" + number).c_str(), here, sizeof here);
        if (length > 0 && std::string(here, static_cast<size_t>(length)) == target)
            inherited.insert(number + " -> " + target);
    }
    return inherited;
}

class InheritanceProbe {
public:
    InheritanceProbe() : m_before(InheritedDescriptors()) {}
    // What a child inherits now that it did not when the probe was made.
    std::vector<std::string> Added() const {
        std::vector<std::string> added;
        for (const std::string& descriptor : InheritedDescriptors())
            if (!m_before.count(descriptor)) added.push_back(descriptor);
        return added;
    }

private:
    std::set<std::string> m_before;
};

// The descriptors of TCP sockets whose far end is 127.0.0.1:port, connected or connecting, of this process
// or of another.
inline std::vector<int> DescriptorsTo(int port, pid_t pid = getpid()) {
    char remote[32];
    std::snprintf(remote, sizeof remote, "0100007F:%04X", port);
    std::set<std::string> inodes;
    std::ifstream table("/proc/net/tcp");
    std::string slot, local, far, state, queues, timer, retransmits, uid, timeout, inode, rest;
    std::getline(table, rest);
    while (table >> slot >> local >> far >> state >> queues >> timer >> retransmits >> uid >> timeout >>
           inode) {
        std::getline(table, rest);
        if (far == remote) inodes.insert("socket:[" + inode + "]");
    }
    std::vector<int> descriptors;
    DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!dir) return descriptors;
    while (dirent* entry = readdir(dir)) {
        char target[64];
        const ssize_t length = readlinkat(dirfd(dir), entry->d_name, target, sizeof target - 1);
        if (length > 0 && inodes.count(std::string(target, static_cast<size_t>(length))))
            descriptors.push_back(std::atoi(entry->d_name));
    }
    closedir(dir);
    return descriptors;
}

// Whether a program started without closing anything would get the descriptor.
inline bool Inheritable(int fd) {
    const int flags = fcntl(fd, F_GETFD);
    return flags >= 0 && !(flags & FD_CLOEXEC);
}

// The other end of each connected Unix-domain socket now, by inode, from the kernel's socket table as
// `ss -x` shows it; empty when ss cannot be run.
inline std::map<std::string, std::string> UnixSocketPeers() {
    std::map<std::string, std::string> peers;
    FILE* out = popen("ss -x -a -n 2>/dev/null", "r");
    if (!out) return peers;
    std::string listing;
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, out)) > 0;) listing.append(buffer, n);
    pclose(out);
    std::istringstream lines(listing);
    // Netid, state, the two queues, the local address and inode, the peer's address and inode.
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string netid, state, received, sent, local, inode, remote, peer;
        fields >> netid >> state >> received >> sent >> local >> inode >> remote >> peer;
        auto number = [](const std::string& text) {
            return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
        };
        if (number(inode) && number(peer) && peer != "0") peers[inode] = peer;
    }
    return peers;
}

// What the process keeps open when it starts a program: its descriptors above 2 that are not
// close-on-exec, as "N -> target", but for the numbers `meant` to go (an installer's own package). Any
// program it starts gets them; and what it was handed when it was started stays so (no program of ours
// marks a descriptor it did not make), so they include what it inherited. Left out: a socket pair whose
// two ends the process holds, neither close-on-exec, and no other process does: the wake-up pair libcurl
// makes for each transfer (docs/platform.md), which carries no peer's data. Empty when the process is gone.
inline std::vector<std::string> OpenAcrossExec(pid_t pid, const std::set<int>& meant = {}) {
    std::vector<std::string> open;
    const std::vector<ProcessDescriptor> descriptors = Descriptors(pid);
    std::set<std::string> keptOpen;
    for (const ProcessDescriptor& descriptor : descriptors)
        if (!descriptor.closeOnExec) keptOpen.insert(descriptor.target);
    std::map<std::string, std::string> peers;
    std::vector<std::string> heldByOthers;
    bool looked = false;
    for (const ProcessDescriptor& descriptor : descriptors) {
        if (descriptor.number <= 2 || meant.count(descriptor.number) || descriptor.closeOnExec) continue;
        const std::string& target = descriptor.target;
        if (target.rfind("socket:[", 0) == 0 && target.back() == ']') {
            if (!looked) {
                peers = UnixSocketPeers();
                heldByOthers = SocketsHeldByOthers(pid);
                looked = true;
            }
            const std::string inode = target.substr(8, target.size() - 9);
            const auto peer = peers.find(inode);
            auto alone = [&](const std::string& end) {
                for (const std::string& shared : heldByOthers)
                    if (shared.rfind("socket:[" + end + "]", 0) == 0) return false;
                return true;
            };
            if (peer != peers.end() && keptOpen.count("socket:[" + peer->second + "]") && alone(inode) &&
                alone(peer->second))
                continue;
        }
        open.push_back(std::to_string(descriptor.number) + " -> " + target);
    }
    return open;
}

}  // namespace kelo::test
