// kelo_test_run PROGRAM [ARG...]: runs one test program the way every test must run.
//
// - The program gets a private home: HOME, the XDG folders and TMPDIR point into a fresh folder under the
//   system's temporary folder, removed at the end, so no test reads or writes the real user's files.
// - Every process the test starts ends with it: this process is the child subreaper of the whole tree, so
//   whatever the test leaves behind (also when it crashes) comes back here and is ended, gently first.
//   Nothing is left holding CTest's output pipe.
// - The exit status is the test program's own; a program ended by a signal gives 128 + the signal.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

volatile sig_atomic_t g_child = 0;

void Forward(int signal) {
    if (g_child > 0) kill(g_child, signal);
}

// Removes a tree without following links; folders a test made unwritable are opened up first.
void RemoveTree(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        chmod(path.c_str(), 0700);
        if (DIR* dir = opendir(path.c_str())) {
            std::vector<std::string> names;
            while (dirent* entry = readdir(dir)) {
                std::string name = entry->d_name;
                if (name != "." && name != "..") names.push_back(name);
            }
            closedir(dir);
            for (const std::string& name : names) RemoveTree(path + "/" + name);
        }
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

// The children of this process, as the kernel lists them (orphans of the tree included).
std::set<pid_t> Children() {
    std::set<pid_t> pids;
    std::string self = std::to_string(getpid());
    std::ifstream in("/proc/" + self + "/task/" + self + "/children");
    pid_t pid = 0;
    while (in >> pid) pids.insert(pid);
    return pids;
}

std::string Name(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

void ReapAll() {
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

// Ends what the test left: SIGTERM, a grace period in which newly orphaned processes get the same, then
// SIGKILL. Returns the names of what had to be ended.
std::string EndLeftovers() {
    std::string ended;
    std::set<pid_t> told;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    for (;;) {
        ReapAll();
        std::set<pid_t> children = Children();
        if (children.empty()) return ended;
        bool late = std::chrono::steady_clock::now() >= deadline;
        for (pid_t pid : children) {
            if (!told.count(pid)) {
                ended += " " + Name(pid) + "(" + std::to_string(pid) + ")";
                told.insert(pid);
                kill(pid, SIGTERM);
            } else if (late) {
                kill(pid, SIGKILL);
            }
        }
        if (late && std::chrono::steady_clock::now() >= deadline + std::chrono::seconds(10)) {
            // Unkillable (uninterruptible sleep): give up rather than hang the suite.
            return ended + " (some did not end)";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Folders of launchers that were killed (CTest ends a test that runs past its time with SIGKILL, which
// leaves no chance to clean up): named kelo-test-<pid>-..., ours, and their launcher gone.
void RemoveFoldersOfEndedRuns(const std::string& base) {
    DIR* dir = opendir(base.c_str());
    if (!dir) return;
    std::vector<std::string> stale;
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        const std::string prefix = "kelo-test-";
        if (name.rfind(prefix, 0) != 0) continue;
        char* end = nullptr;
        long pid = std::strtol(name.c_str() + prefix.size(), &end, 10);
        if (pid <= 0 || *end != '-') continue;
        struct stat st {};
        if (lstat((base + "/" + name).c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid())
            continue;
        if (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
        stale.push_back(base + "/" + name);
    }
    closedir(dir);
    for (const std::string& path : stale) RemoveTree(path);
}

bool MakeFolder(const std::string& path) {
    return mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: kelo_test_run PROGRAM [ARG...]\n");
        return 2;
    }
    const char* tmp = getenv("TMPDIR");
    std::string base = tmp && *tmp ? tmp : "/tmp";
    RemoveFoldersOfEndedRuns(base);
    std::string root = base + "/kelo-test-" + std::to_string(getpid()) + "-XXXXXX";
    if (!mkdtemp(root.data())) {
        std::fprintf(stderr, "kelo_test_run: cannot make a folder in %s: %s\n", base.c_str(),
                     strerror(errno));
        return 2;
    }
    const std::pair<const char*, const char*> folders[] = {{"HOME", "home"},
                                                           {"XDG_CONFIG_HOME", "config"},
                                                           {"XDG_DATA_HOME", "data"},
                                                           {"XDG_CACHE_HOME", "cache"},
                                                           {"XDG_STATE_HOME", "state"},
                                                           {"XDG_RUNTIME_DIR", "runtime"},
                                                           {"TMPDIR", "tmp"}};
    for (const auto& [variable, folder] : folders) {
        std::string path = root + "/" + folder;
        if (!MakeFolder(path)) {
            std::fprintf(stderr, "kelo_test_run: cannot make %s\n", path.c_str());
            RemoveTree(root);
            return 2;
        }
        setenv(variable, path.c_str(), 1);
    }
    // Nothing of the caller's desktop: tests that need a display start their own.
    for (const char* variable : {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XAUTHORITY",
                                 "KELO_REGISTRY", "KELO_SETTINGS"})
        unsetenv(variable);

    prctl(PR_SET_CHILD_SUBREAPER, 1);
    pid_t child = fork();
    if (child < 0) {
        RemoveTree(root);
        return 2;
    }
    if (child == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        execvp(argv[1], argv + 1);
        std::fprintf(stderr, "kelo_test_run: cannot run %s: %s\n", argv[1], strerror(errno));
        _exit(127);
    }
    g_child = child;
    struct sigaction forward {};
    forward.sa_handler = Forward;
    for (int s : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaction(s, &forward, nullptr);

    // Orphans of the tree are reaped as they end, so a test that watches one sees it go.
    int status = 0;
    for (;;) {
        int s = 0;
        pid_t ended = waitpid(-1, &s, 0);
        if (ended == child) {
            status = s;
            break;
        }
        if (ended < 0 && errno != EINTR) break;
    }
    g_child = 0;
    std::string ended = EndLeftovers();
    if (!ended.empty())
        std::fprintf(stderr, "kelo_test_run: ended what the test left running:%s\n", ended.c_str());
    RemoveTree(root);

    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) {
        std::fprintf(stderr, "kelo_test_run: %s ended by signal %d (%s)\n", argv[1], WTERMSIG(status),
                     strsignal(WTERMSIG(status)));
        return 128 + WTERMSIG(status);
    }
    return 1;
}
