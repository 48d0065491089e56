/*
 * Decides whether a folder can be used by following its path one level at a time from '/',
 * resolving links itself and checking owner and mode on the way, since whoever may change one
 * level can swap what lies below it. The functions around the walk choose its options, shape its
 * result and report refusals; others work out where the runtime, home and XDG folders are. An
 * unknown home travels as an empty string until it is reported as such. Only the set of messages
 * already told is kept between calls.
 */
#include "platform/RuntimeFolder.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <vector>

namespace kelo {
namespace {

// Links resolved in one walk before it gives up (the kernel's own limit).
constexpr int kMaxLinks = 40;

std::string Mode(mode_t mode) {
    char text[8];
    snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

std::string Uid(uid_t uid) {
    return "(uid " + std::to_string(uid) + ")";
}

// Puts the parts of path in front of those still waiting, so that a link's target is walked before
// the rest: with x waiting, ../c gives .., c, x. Empty parts from doubled or trailing slashes are
// left out.
void AddComponents(std::deque<std::string>& pending, const std::string& path) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        if (slash > start) parts.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    pending.insert(pending.begin(), parts.begin(), parts.end());
}

// One checked level of the real path.
struct Level {
    std::string path;  // "" for '/'
    bool othersMayWrite = false;
};

std::string Shown(const std::string& path) {
    return path.empty() ? "/" : path;
}

constexpr char kNoHome[] = "no home folder is known (HOME is not set and the account has none)";

// Every use of a folder asks again: each refusal is told once.
void TellUnused(const char* what, const std::string& folder, const std::string& problem) {
    static std::mutex lock;
    static std::set<std::string> told;
    // The whole line is the key, so the same folder is told again when it fails for another
    // reason.
    std::string line = std::string("kelofenwo: the ") + what + (folder.empty() ? "" : " " + folder) +
                       " is not used: " + problem;
    std::lock_guard<std::mutex> hold(lock);
    if (told.insert(line).second) fprintf(stderr, "%s\n", line.c_str());
}

// The runtime folder (without its trailing '/') and whether it may be used.
bool ResolveRuntimeFolder(std::string& folder, std::string& problem) {
    problem.clear();
    const char* runtime = getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/') {
        folder = std::string(runtime) + "/kelofenwo";
        GuardedWalk walk;
        walk.repairOwnMode = true;
        // A refusal here is final: the cache folder is used only when the variable is unset or not
        // an absolute path.
        return WalkGuardedFolder(folder, walk, problem);
    }
    // Not a shared folder like /tmp, where another user could take the name first.
    std::string base = XdgBaseFolder("XDG_CACHE_HOME", "/.cache");
    if (base.empty()) {
        folder.clear();
        problem = kNoHome;
        return false;
    }
    folder = base + "/kelofenwo/run";
    return WalkGuardedFolder(folder, GuardedWalk{}, problem);
}

}  // namespace

// pending holds the names still to walk and levels the real folders passed so far, so
// levels.back() is the parent of the next name. With make off, true can also mean that the folder
// does not exist yet. problem is meaningful only after false; success does not clear it.
bool WalkGuardedFolder(const std::string& path, const GuardedWalk& walk, std::string& problem) {
    if (path.empty() || path[0] != '/') {
        problem = "\"" + path + "\" is not an absolute path";
        return false;
    }
    const uid_t self = geteuid();
    // Root's is safe on the way, but not right below a level others may write to: there any user may
    // take a name first, and only one of ours is meant for us.
    auto trusted = [&](uid_t owner, const Level& parent) {
        return owner == self || (owner == 0 && !parent.othersMayWrite);
    };
    std::vector<Level> levels;
    {
        struct stat root {};
        if (stat("/", &root) != 0 || (root.st_uid != 0 && root.st_uid != self) || (root.st_mode & 022)) {
            problem = "/ is not a folder only root may change";
            return false;
        }
        levels.push_back(Level{});
    }
    std::deque<std::string> pending;
    AddComponents(pending, path);
    int links = 0;
    while (!pending.empty()) {
        const std::string name = pending.front();
        pending.pop_front();
        if (name == ".") continue;
        if (name == "..") {
            // Links are already resolved, so the level before is the real parent; at '/' the walk
            // stays put, as the kernel does.
            if (levels.size() > 1) levels.pop_back();
            continue;
        }
        // This reference may dangle once levels changes, so it must not be used after the resize
        // or push_back below.
        const Level& parent = levels.back();
        const std::string current = parent.path + "/" + name;
        struct stat st {};
        if (lstat(current.c_str(), &st) != 0) {
            if (errno != ENOENT) {
                problem = "cannot read " + current + ": " + strerror(errno);
                return false;
            }
            // Nothing below a missing level exists yet to be swapped; only the user or root can make it.
            if (!walk.make) return true;
            // EEXIST means another process made it first; the second lstat and the checks below
            // then judge whatever is there, just as for a folder made here.
            if (mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) {
                if (walk.unmadeIsFine) return true;
                problem = "cannot make " + current + ": " + strerror(errno);
                return false;
            }
            if (lstat(current.c_str(), &st) != 0) {
                problem = "cannot read " + current + ": " + strerror(errno);
                return false;
            }
        }
        if (S_ISLNK(st.st_mode)) {
            if (walk.rule == FolderRule::Private && pending.empty()) {
                problem = current + " is not a folder but a link";
                return false;
            }
            if (!trusted(st.st_uid, parent)) {
                problem = current + " is a link of another user " + Uid(st.st_uid);
                return false;
            }
            if (++links > kMaxLinks) {
                problem = current + ": too many links";
                return false;
            }
            // Links in places such as /proc can report size 0, hence 4096. The extra byte reveals
            // a target that grew since lstat: readlink cuts silently, so a full buffer is refused.
            std::vector<char> target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 4096) + 1);
            ssize_t length = readlink(current.c_str(), target.data(), target.size());
            if (length < 0 || static_cast<size_t>(length) >= target.size()) {
                problem = "cannot read the link " + current;
                return false;
            }
            const std::string to(target.data(), static_cast<size_t>(length));
            // The target's own levels are walked as if they stood in the path.
            if (!to.empty() && to[0] == '/') levels.resize(1);
            // An absolute target has gone back to '/' by now; a relative one goes on from the
            // link's own folder, which is still the last level.
            AddComponents(pending, to);
            continue;
        }
        if (!S_ISDIR(st.st_mode)) {
            problem = current + " is not a folder";
            return false;
        }
        if (!trusted(st.st_uid, parent)) {
            problem = current + " belongs to another user " + Uid(st.st_uid);
            return false;
        }
        const bool othersMayWrite = (st.st_mode & 022) != 0;
        // A sticky folder such as /tmp (mode 1777) may lie on the way, since other users cannot
        // rename or remove our entries in it; the next level must then be ours. As the last level
        // it is refused after the loop.
        if (othersMayWrite && !(st.st_mode & S_ISVTX)) {
            problem = current + " has mode " + Mode(st.st_mode) + ", which lets other users change it";
            return false;
        }
        levels.push_back(Level{current, othersMayWrite});
    }

    // The folder itself, reached through whatever links led to it.
    const Level& folder = levels.back();
    struct stat st {};
    if (folder.path.empty() || lstat(folder.path.c_str(), &st) != 0) {
        problem = Shown(folder.path) + " cannot be the folder";
        return false;
    }
    if (folder.othersMayWrite) {
        problem = folder.path + " has mode " + Mode(st.st_mode) + ", which lets other users change it";
        return false;
    }
    const bool ours = st.st_uid == self;
    if (walk.rule == FolderRule::Private && !ours) {
        problem = folder.path + " belongs to another user " + Uid(st.st_uid);
        return false;
    }
    // Write access for others was refused above, so this takes away what is left, such as read and
    // search rights: 0755 & 0700 gives 0700. When chmod fails, st_mode is unchanged and the next
    // check still sees the open mode.
    if (ours && walk.repairOwnMode && (st.st_mode & 077) != 0 &&
        chmod(folder.path.c_str(), st.st_mode & 0700) == 0)
        st.st_mode &= ~077;
    // Asked only of a walk that may make folders; with make off and no repair, a folder of ours
    // with mode 0755 passes.
    if (walk.rule == FolderRule::Private && walk.make && (st.st_mode & 077) != 0) {
        problem = folder.path + " has mode " + Mode(st.st_mode) + ", which lets other users in";
        return false;
    }
    return true;
}

std::string GuardedFolder(const std::string& path, const char* what, const GuardedWalk& walk) {
    std::string folder = path;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    std::string problem = kNoHome;
    if (!folder.empty() && WalkGuardedFolder(folder, walk, problem)) return folder + "/";
    TellUnused(what, folder, problem);
    return {};
}

std::string GuardedFolderOf(const std::string& filePath, const char* what, const GuardedWalk& walk) {
    size_t slash = filePath.rfind('/');
    // A bare file name goes in whole, to be refused as not absolute; an empty one is refused as
    // having no known home.
    if (slash == std::string::npos) return GuardedFolder(filePath, what, walk);
    return GuardedFolder(slash == 0 ? "/" : filePath.substr(0, slash), what, walk);
}

bool MakeGuardedFolder(const std::string& path, std::string& problem, bool repairOwnMode) {
    GuardedWalk walk;
    walk.repairOwnMode = repairOwnMode;
    return WalkGuardedFolder(path, walk, problem);
}

bool IsGuardedFolder(const std::string& path, std::string& problem) {
    GuardedWalk walk;
    walk.make = false;
    return WalkGuardedFolder(path, walk, problem);
}

std::string GetRuntimeFolder() {
    std::string folder, problem;
    if (ResolveRuntimeFolder(folder, problem)) return folder + "/";
    TellUnused("runtime folder", folder, problem);
    return {};
}

// Makes the same test as GetRuntimeFolder, but hands the reason to the caller and prints nothing;
// empty means the folder can be used.
std::string RuntimeFolderProblem() {
    std::string folder, problem;
    if (ResolveRuntimeFolder(folder, problem)) return {};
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
            // c is unsigned, which keeps this to two digits: the byte C3 as a negative char would
            // print as FFFFFFC3 and be cut.
            snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        }
    }
    // The results %, %. and %.. cannot clash with other names, because a '%' written by the loop
    // is followed by two hex digits ('%' itself becomes %25, '/' becomes %2F).
    if (out.empty() || out == "." || out == "..") out = "%" + out;
    return out;
}

std::string HomeFolder() {
    if (const char* home = getenv("HOME"); home && home[0] == '/') return home;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    // getpwuid_r returns 0 with found null when the user has no entry. pw_dir points into buffer,
    // so the caller gets a copy.
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
        !found->pw_dir || found->pw_dir[0] != '/')
        return {};
    return found->pw_dir;
}

std::string XdgBaseFolder(const char* variable, const char* homeFallback) {
    if (const char* value = getenv(variable); value && value[0] == '/') return value;
    std::string home = HomeFolder();
    return home.empty() ? home : home + homeFallback;
}

}  // namespace kelo
