/*
 * Answers questions about paths and replaces files so that a half-written one never appears under
 * the target's name. A write goes to a temporary beside the target, is flushed, is renamed over
 * the target, and then the folder is flushed; that order is what makes the result hold after a
 * crash. TemporaryName puts the process id into the name and WriterOf reads it back, so the two
 * must change together. RemoveStaleTemporaries relies on that id to delete only what ended
 * processes left behind.
 */
#include "foundation/FileHelpers.h"

#include <dirent.h>
#include <fcntl.h>
#include <glob.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace kelo {
namespace {

constexpr char kTemporaryMark[] = ".kelotmp-";

// Shared by all threads; the atomic step gives two simultaneous calls for the same target
// different names.
std::atomic<unsigned> g_temporaryCounter{0};

std::string TemporaryName(const std::string& path) {
    return path + kTemporaryMark + std::to_string(getpid()) + "-" + std::to_string(g_temporaryCounter++);
}

// A bare name such as "a" lies in "." and "/a" lies in "/", so the result can always be opened as
// a folder name.
std::string FolderOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The process id in a temporary's name, or 0 when the name is not one of ours.
pid_t WriterOf(const std::string& name) {
    // The last mark counts, as the target's own name may contain one too.
    size_t mark = name.rfind(kTemporaryMark);
    if (mark == std::string::npos) return 0;
    const char* digits = name.c_str() + mark + sizeof kTemporaryMark - 1;
    char* end = nullptr;
    long pid = std::strtol(digits, &end, 10);
    // "x.kelotmp-412-0" gives 412. Zero and negative ids are refused because kill() takes them as
    // process groups, not as one process.
    if (end == digits || *end != '-' || pid <= 0) return 0;
    return static_cast<pid_t>(pid);
}

// Signal 0 delivers nothing and only tests for the process; EPERM means that it exists but belongs
// to another user.
bool ProcessRuns(pid_t pid) {
    return kill(pid, 0) == 0 || errno == EPERM;
}

}  // namespace

bool FileExists(const char* path) {
    if (!path || !*path) return false;
    if (strpbrk(path, "*?")) {
        // Zeroed so that globfree has a valid structure to work on even when glob finds nothing.
        glob_t found{};
        bool any = glob(path, GLOB_NOSORT | GLOB_NOESCAPE, nullptr, &found) == 0 && found.gl_pathc > 0;
        globfree(&found);
        return any;
    }
    struct stat st {};
    return stat(path, &st) == 0;
}

int IsPlainFile(const char* path) {
    struct stat st {};
    if (!path || !*path || stat(path, &st) != 0) return -1;
    // Whatever is not a folder counts as a file, devices and sockets included; stat follows links,
    // so a link to a folder gives 0.
    return S_ISDIR(st.st_mode) ? 0 : 1;
}

int EnsureFolder(const char* path) {
    if (!path || !*path) return 0;
    int kind = IsPlainFile(path);
    if (kind > 0) return 0;
    if (kind == 0) {
        // Folders made before the tree was private; only our own are ours to change.
        struct stat st {};
        // lstat leaves a link to a folder alone. The new mode only takes bits away: 0755 becomes
        // 0700, and 0700 is not touched.
        if (lstat(path, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == getuid() && (st.st_mode & 077) != 0)
            chmod(path, st.st_mode & 0700);
        return 1;
    }
    return mkdir(path, 0700) == 0 ? 1 : 0;
}

bool IsPlainFileName(const std::string& name) {
    // ".." is refused anywhere in the name, so "a..b" fails too.
    if (name.empty() || name == "." || name.find("..") != std::string::npos) return false;
    // Read as unsigned so that UTF-8 bytes from 0x80 up do not turn negative and fall under the
    // control-character test.
    for (unsigned char c : name)
        if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return false;
    return true;
}

std::uint64_t GetDiskFreeBytes(const char* path) {
    if (!path || !*path) return 0;
    std::string probe = path;
    struct statvfs fs {};
    // Climbs one level per failure. The search starts before the last character, so "/a/b/" goes
    // to "/a" and not to "/a/b"; a relative path with no slash left gives 0.
    while (statvfs(probe.c_str(), &fs) != 0) {
        size_t slash = probe.find_last_of('/', probe.size() > 1 ? probe.size() - 2 : 0);
        if (slash == std::string::npos) return 0;
        probe = slash == 0 ? "/" : probe.substr(0, slash);
    }
    return static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
}

std::string TemporaryPathFor(const std::string& path) {
    return TemporaryName(path);
}

int CreateTemporaryFile(const std::string& path, mode_t mode, std::string& temporary) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        temporary = TemporaryName(path);
        // O_EXCL makes the call fail when the name exists, even as a link, so an existing file is
        // never opened or overwritten.
        int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
        if (fd >= 0) {
            fchmod(fd, mode);  // whatever the umask took away or left
            return fd;
        }
        if (errno != EEXIST) return -1;  // a leftover of an earlier process with our id: take the next name
    }
    return -1;
}

bool CreateTemporaryFolder(const std::string& path, std::string& temporary) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        temporary = TemporaryName(path);
        if (mkdir(temporary.c_str(), 0700) == 0) return true;
        // Only a taken name is worth another try; other errors would repeat, and errno is still
        // set for the caller.
        if (errno != EEXIST) return false;
    }
    return false;
}

int CommitTemporary(const std::string& temporary, const std::string& path) {
    if (rename(temporary.c_str(), path.c_str()) != 0) return errno;
    // The new name is durable only once the folder's entry is.
    int dir = open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
    return 0;
}

int WriteFileAtomically(const std::string& path, const std::string& bytes, mode_t mode) {
    std::string temporary;
    int fd = CreateTemporaryFile(path, mode, temporary);
    if (fd < 0) return errno ? errno : EIO;
    int error = 0;
    // write may take only part of the bytes, so done marks where to continue. An interrupted call
    // is repeated, and a call that takes nothing becomes ENOSPC so that the loop ends.
    for (size_t done = 0; done < bytes.size() && !error;) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            error = n < 0 ? errno : ENOSPC;
        else
            done += static_cast<size_t>(n);
    }
    // The first error is the one returned, and the descriptor is closed in either case. The rename
    // runs only after flush and close succeeded.
    if (!error && fsync(fd) != 0) error = errno;
    if (close(fd) != 0 && !error) error = errno;
    if (!error) error = CommitTemporary(temporary, path);
    if (error) unlink(temporary.c_str());
    return error;
}

int RemoveStaleTemporaries(const std::string& folder) {
    DIR* dir = opendir(folder.c_str());
    if (!dir) return 0;
    std::string base = folder.empty() || folder.back() == '/' ? folder : folder + "/";
    int removed = 0;
    while (dirent* entry = readdir(dir)) {
        // "." and ".." carry no mark, so they give 0 and are skipped like other foreign names.
        pid_t writer = WriterOf(entry->d_name);
        if (writer == 0 || ProcessRuns(writer)) continue;
        std::error_code ignored;
        if (std::filesystem::remove_all(base + entry->d_name, ignored) > 0) ++removed;
    }
    closedir(dir);
    return removed;
}

}  // namespace kelo
