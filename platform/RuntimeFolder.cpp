#include "platform/RuntimeFolder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kelo {
namespace {

// A folder only this user can enter: a real directory (no link), ours, no access for group or others.
bool MakePrivateFolder(const std::string& path, std::string& problem) {
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        problem = "cannot make " + path + ": " + strerror(errno);
        return false;
    }
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        problem = path + " is not a folder";
        return false;
    }
    if (st.st_uid != getuid()) {
        problem = path + " belongs to another user (uid " + std::to_string(st.st_uid) + ")";
        return false;
    }
    if ((st.st_mode & 077) != 0 && chmod(path.c_str(), 0700) != 0) {
        problem = "cannot make " + path + " private: " + strerror(errno);
        return false;
    }
    return true;
}

std::string Mode(mode_t mode) {
    char text[8];
    snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// The walk of GuardedFolder and IsGuardedFolder: every level, made when `make`, must be a folder that no
// other user can make, replace or change.
bool WalkGuardedFolder(const std::string& path, bool make, bool repairOwnMode, std::string& problem) {
    if (path.empty() || path[0] != '/') {
        problem = "\"" + path + "\" is not an absolute path";
        return false;
    }
    const uid_t self = getuid();
    bool parentSticky = false;
    for (size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos < path.size() && path[pos] != '/') continue;
        const std::string current = path.substr(0, pos);
        const bool last = pos == path.size();
        if (make && mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) {
            problem = "cannot make " + current + ": " + strerror(errno);
            return false;
        }
        struct stat link {};
        if (lstat(current.c_str(), &link) != 0) {
            // Nothing below a missing level exists yet to be swapped; it is made guarded when it is needed.
            if (!make && errno == ENOENT) return true;
            problem = "cannot read " + current + ": " + strerror(errno);
            return false;
        }
        // One of root's is safe on the way, but not below a folder others may write to (a sticky one:
        // there the name is ours to take first) and not as the folder itself.
        auto trusted = [&](uid_t owner) { return owner == self || (owner == 0 && !parentSticky && !last); };
        if (S_ISLNK(link.st_mode)) {
            // Links on the way are followed (a home folder may be one), but only links no other user can
            // point elsewhere; the folder itself must not be one.
            if (last) {
                problem = current + " is not a folder but a link";
                return false;
            }
            if (!trusted(link.st_uid)) {
                problem = current + " is a link of another user (uid " + std::to_string(link.st_uid) + ")";
                return false;
            }
        }
        struct stat st {};
        if (stat(current.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            problem = current + " is not a folder";
            return false;
        }
        if (!trusted(st.st_uid)) {
            problem = current + " belongs to another user (uid " + std::to_string(st.st_uid) + ")";
            return false;
        }
        const bool othersMayChange = (st.st_mode & 022) != 0;
        // A folder of ours that others may only read or enter is made private when asked to.
        if (make && last && repairOwnMode && !othersMayChange && (st.st_mode & 077) != 0 &&
            chmod(current.c_str(), 0700) == 0)
            st.st_mode &= ~077;
        if (make && last ? (st.st_mode & 077) != 0 : othersMayChange && (last || !(st.st_mode & S_ISVTX))) {
            problem = current + " has mode " + Mode(st.st_mode) + ", which lets other users in";
            return false;
        }
        parentSticky = othersMayChange;
    }
    return true;
}

std::string ResolveRuntimeFolder(std::string& problem) {
    problem.clear();
    const char* runtime = getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/') {
        std::string base = runtime;
        while (base.size() > 1 && base.back() == '/') base.pop_back();
        MakeFolders(base, 0700);
        std::string folder = base + "/kelofenwo";
        return MakePrivateFolder(folder, problem) ? folder + "/" : std::string();
    }
    // Not a shared folder like /tmp, where another user could take the name first.
    std::string folder = XdgBaseFolder("XDG_CACHE_HOME", "/.cache") + "/kelofenwo/run";
    return MakeGuardedFolder(folder, problem) ? folder + "/" : std::string();
}

}  // namespace

bool MakeGuardedFolder(const std::string& path, std::string& problem, bool repairOwnMode) {
    return WalkGuardedFolder(path, true, repairOwnMode, problem);
}

bool IsGuardedFolder(const std::string& path, std::string& problem) {
    return WalkGuardedFolder(path, false, false, problem);
}

bool MakeFolders(const std::string& path, unsigned mode) {
    if (path.empty()) return false;
    for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1))
        mkdir(path.substr(0, pos).c_str(), mode);
    mkdir(path.c_str(), mode);
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string GetRuntimeFolder() {
    std::string problem;
    return ResolveRuntimeFolder(problem);
}

std::string RuntimeFolderProblem() {
    std::string problem;
    if (!ResolveRuntimeFolder(problem).empty()) return {};
    return "the runtime folder cannot be used: " + problem;
}

std::string NameToFileName(const std::string& name) {
    std::string out;
    for (unsigned char c : name) {
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.' || c == '{' || c == '}';
        if (keep) {
            out += static_cast<char>(c);
        } else {
            char buf[4];
            snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        }
    }
    if (out.empty() || out == "." || out == "..") out = "%" + out;
    return out;
}

std::string XdgBaseFolder(const char* variable, const char* homeFallback, bool tmpWithoutHome) {
    if (const char* value = getenv(variable); value && value[0] == '/') return value;
    const char* home = getenv("HOME");
    if (!(home && *home) && !tmpWithoutHome) return {};
    return std::string(home && *home ? home : "/tmp") + homeFallback;
}

}  // namespace kelo
