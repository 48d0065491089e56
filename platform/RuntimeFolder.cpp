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

// The fallback folder: made level by level, and refused unless no other user can make, replace or enter
// any level of it.
bool MakeGuardedFolder(const std::string& path, std::string& problem) {
    const uid_t self = getuid();
    bool parentSticky = false;
    for (size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos < path.size() && path[pos] != '/') continue;
        const std::string current = path.substr(0, pos);
        const bool last = pos == path.size();
        if (mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) {
            problem = "cannot make " + current + ": " + strerror(errno);
            return false;
        }
        struct stat st {};
        // Links on the way are followed (a home folder may be one); the folder itself must not be one.
        if ((last ? lstat(current.c_str(), &st) : stat(current.c_str(), &st)) != 0 || !S_ISDIR(st.st_mode)) {
            problem = current + " is not a folder";
            return false;
        }
        // One of root's is safe on the way, but not below a folder others may write to (a sticky one:
        // there the name is ours to take first) and not as the folder itself.
        if (st.st_uid != self && (st.st_uid != 0 || parentSticky || last)) {
            problem = current + " belongs to another user (uid " + std::to_string(st.st_uid) + ")";
            return false;
        }
        const bool othersMayChange = (st.st_mode & 022) != 0;
        if (last ? (st.st_mode & 077) != 0 : othersMayChange && !(st.st_mode & S_ISVTX)) {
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

std::string XdgBaseFolder(const char* variable, const char* homeFallback) {
    if (const char* value = getenv(variable); value && value[0] == '/') return value;
    const char* home = getenv("HOME");
    return std::string(home && *home ? home : "/tmp") + homeFallback;
}

}  // namespace kelo
