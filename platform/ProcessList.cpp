/*
 * Finds processes by walking the numeric folders of /proc and keeping those that belong to this
 * user and pass a test on their exe link. The searches by name and by path differ only in that
 * test. Nothing is kept between calls, so a result is a snapshot: a process may end before the
 * caller acts on it.
 */
#include "platform/ProcessList.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <functional>

namespace kelo {
namespace {

std::string Lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

bool OwnedByUs(pid_t pid) {
    struct stat st {};
    return stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0 && st.st_uid == getuid();
}

std::string ExecutablePath(pid_t pid) {
    char buf[PATH_MAX];
    ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf - 1);
    // readlink adds no terminating zero, so n gives the length; an unreadable link yields an empty
    // path.
    if (n <= 0) return {};
    std::string path(buf, static_cast<size_t>(n));
    const std::string deleted = " (deleted)";
    if (path.size() > deleted.size() &&
        path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
        path.resize(path.size() - deleted.size());
    return path;
}

std::string ExecutableName(pid_t pid) {
    std::string path = ExecutablePath(pid);
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// This user's processes that match, from /proc.
std::vector<pid_t> OwnProcessesWhere(const std::function<bool(pid_t)>& matches) {
    std::vector<pid_t> found;
    DIR* dir = opendir("/proc");
    if (!dir) return found;
    while (dirent* item = readdir(dir)) {
        char* end = nullptr;
        long pid = strtol(item->d_name, &end, 10);
        // An entry such as "self" parses as 0 and is skipped.
        if (pid <= 0 || *end != '\0') continue;
        if (OwnedByUs(static_cast<pid_t>(pid)) && matches(static_cast<pid_t>(pid)))
            found.push_back(static_cast<pid_t>(pid));
    }
    closedir(dir);
    return found;
}

}  // namespace

std::vector<pid_t> FindProcessesByName(const std::string& exeName) {
    std::string wanted = Lower(exeName);
    if (wanted.size() > 4 && wanted.compare(wanted.size() - 4, 4, ".exe") == 0)
        wanted.resize(wanted.size() - 4);
    // An unreadable exe link gives an empty name, which an empty wanted name would match.
    if (wanted.empty()) return {};
    return OwnProcessesWhere([&](pid_t pid) { return Lower(ExecutableName(pid)) == wanted; });
}

bool IsProcessRunning(const std::string& exeName) {
    return !FindProcessesByName(exeName).empty();
}

std::vector<pid_t> FindProcessesByPath(const std::string& exePath) {
    if (exePath.empty()) return {};
    char resolved[PATH_MAX];
    // When realpath fails, the path is compared as given, which can still find a program whose
    // file was deleted.
    const std::string wanted = realpath(exePath.c_str(), resolved) ? std::string(resolved) : exePath;
    return OwnProcessesWhere([&](pid_t pid) { return ExecutablePath(pid) == wanted; });
}

bool TerminateProcess(pid_t pid) {
    // kill takes 0 and negative numbers as process groups, and -1 as every process it may signal.
    if (pid <= 0 || !OwnedByUs(pid)) return false;
    return kill(pid, SIGKILL) == 0;
}

}  // namespace kelo
