#include "platform/Shell.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/RuntimeFolder.h"
#include "platform/ThreadName.h"

extern char** environ;

namespace kelo {
namespace {

// The descriptor a program started from an open file is run from, and its path in the child.
constexpr int kProgramDescriptor = 3;
constexpr const char* kProgramPath = "/proc/self/fd/3";

pid_t Spawn(const std::vector<std::string>& argv, int programFd = -1) {
    if (argv.empty() || argv[0].empty()) return -1;
    // The program's descriptor goes to 3 in the child; one that is 3 already is moved out of the way first.
    int movedFd = -1;
    if (programFd == kProgramDescriptor) {
        movedFd = fcntl(programFd, F_DUPFD_CLOEXEC, kProgramDescriptor + 1);
        if (movedFd < 0) return -1;
        programFd = movedFd;
    }
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    // The child starts with no blocked signals and default handling of those a program commonly ignores,
    // whatever the spawning thread has set up for itself.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGCHLD, SIGINT, SIGTERM, SIGHUP, SIGXFSZ}) sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // Only the standard descriptors go to the child, as a program started by the shell gets them: a socket
    // or lock of ours must not outlive us in it.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    pid_t pid = -1;
    int rc;
    if (programFd >= 0) {
        // Run from the open file, not by its name, so what runs is what the caller read from it. The child
        // keeps it as descriptor 3 (a script's interpreter reads the script through it).
        posix_spawn_file_actions_adddup2(&actions, programFd, kProgramDescriptor);
        posix_spawn_file_actions_addclosefrom_np(&actions, kProgramDescriptor + 1);
        rc = posix_spawn(&pid, kProgramPath, &actions, &attributes, args.data(), environ);
    } else {
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
        rc = posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (movedFd >= 0) close(movedFd);
    return rc == 0 ? pid : -1;
}

int WaitStatus(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// A value of a desktop entry: backslash and line breaks escaped.
std::string DesktopValue(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else
            out += c;
    }
    return out;
}

// One argument of an Exec line: double-quoted, with the characters the format reserves escaped.
std::string ExecArgument(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
        if (c == '%') out += '%';
        out += c;
    }
    return out + "\"";
}

bool WriteFileAtomically(const std::string& path, const std::string& text, mode_t mode) {
    std::string temp = path + ".tmp" + std::to_string(getpid());
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return false;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (close(fd) != 0) ok = false;
    if (ok) ok = rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) unlink(temp.c_str());
    return ok;
}

// A detached program is reaped by a thread of its own, so it never stays a zombie.
void ReapInBackground(pid_t pid) {
    std::thread([pid] {
        NameThisThread("child-wait");
        WaitStatus(pid);
    }).detach();
}

}  // namespace

pid_t SpawnDetached(const std::vector<std::string>& argv) {
    pid_t pid = Spawn(argv);
    if (pid > 0) ReapInBackground(pid);
    return pid;
}

int SpawnAndWait(const std::vector<std::string>& argv) {
    pid_t pid = Spawn(argv);
    return pid > 0 ? WaitStatus(pid) : -1;
}

pid_t SpawnFileDetached(int programFd, const std::vector<std::string>& argv) {
    if (programFd < 0) return -1;
    pid_t pid = Spawn(argv, programFd);
    if (pid > 0) ReapInBackground(pid);
    return pid;
}

int SpawnFileAndWait(int programFd, const std::vector<std::string>& argv) {
    if (programFd < 0) return -1;
    pid_t pid = Spawn(argv, programFd);
    return pid > 0 ? WaitStatus(pid) : -1;
}

namespace {

// Begins with the scheme (given in lower case; any case matches) and has no control characters.
bool HasScheme(const std::string& url, const char* scheme) {
    size_t length = std::strlen(scheme);
    if (url.size() < length) return false;
    for (size_t i = 0; i < length; ++i) {
        char c = url[i];
        if ((c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c) != scheme[i]) return false;
    }
    for (unsigned char c : url)
        if (c < 0x20 || c == 0x7f) return false;
    return true;
}

}  // namespace

bool IsWebAddress(const std::string& url) {
    return HasScheme(url, "http://") || HasScheme(url, "https://");
}

bool OpenUrl(const std::string& url) {
    bool mail = HasScheme(url, "mailto:") && url.size() > 7;
    return (IsWebAddress(url) || mail) && SpawnDetached({"xdg-open", url}) > 0;
}

std::string GetAutostartFolder() {
    // Other programs keep their entries there too: it need not be private, only the user's.
    GuardedWalk walk;
    walk.rule = FolderRule::Unchangeable;
    std::string base = XdgBaseFolder("XDG_CONFIG_HOME", "/.config");
    return GuardedFolder(base.empty() ? base : base + "/autostart", "autostart folder", walk);
}

bool CreateShortcut(const std::string& targetPath, const std::string& shortcutPath) {
    if (targetPath.empty() || shortcutPath.empty()) return false;
    size_t slash = targetPath.rfind('/');
    std::string folder = slash == std::string::npos ? targetPath : targetPath.substr(0, slash);
    size_t nameStart = shortcutPath.rfind('/');
    std::string name = shortcutPath.substr(nameStart == std::string::npos ? 0 : nameStart + 1);
    if (size_t dot = name.rfind('.'); dot != std::string::npos && dot > 0) name.resize(dot);
    std::string text = "[Desktop Entry]\nType=Application\nName=" + DesktopValue(name) +
                       "\nExec=" + DesktopValue(ExecArgument(targetPath)) + "\nPath=" + DesktopValue(folder) +
                       "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
    return WriteFileAtomically(shortcutPath, text, 0644);
}

std::string GetSpecialFolder(SpecialFolder which) {
    switch (which) {
        case SpecialFolder::CommonDocuments: {
            GuardedWalk walk;
            walk.rule = FolderRule::Unchangeable;
            return GuardedFolder(XdgBaseFolder("XDG_DATA_HOME", "/.local/share"), "data folder", walk);
        }
        case SpecialFolder::Temp: {
            // Packages are unpacked there and their pages run from it: no other user may swap a file.
            std::string base = XdgBaseFolder("XDG_CACHE_HOME", "/.cache");
            GuardedWalk walk;
            walk.repairOwnMode = true;
            return GuardedFolder(base.empty() ? base : base + "/kelofenwo/tmp", "unpack folder", walk);
        }
    }
    return {};
}

}  // namespace kelo
