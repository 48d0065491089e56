/*
 * Does the small file jobs of the update library through POSIX calls, reporting most failures as a
 * false or empty result, or not at all, instead of raising. CopyFileOver writes a temporary
 * neighbour and renames it, and MoveFileOver falls back on it when a plain rename cannot cross
 * file systems. The two text helpers work for addresses as well as paths, since both only look at
 * '/' and '.'. The functions share no state, so there is no order of calls to keep.
 */
#include "update/library/UpdateFiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "platform/BoundedFile.h"
#include "platform/Trace.h"

namespace kelo::tamsun {

void UpdateTrace(const char* format, ...) {
    if (!TraceEnabled()) return;
    va_list args;
    va_start(args, format);
    TraceTo(stdout, format, args);
    va_end(args);
}

void DeleteMatchingFiles(std::string folder, const char* pattern, const std::string& keep) {
    if (!folder.empty() && folder.back() != '/') folder += '/';
    const bool every = std::string(pattern) == "*.*";
    DIR* dir = opendir(folder.c_str());
    int matched = 0;
    if (dir) {
        errno = 0;
        while (dirent* item = readdir(dir)) {
            std::string name = item->d_name;
            // lstat judges a link itself, so a link to a folder counts as a file here and is
            // unlinked, while the folder behind it stays.
            struct stat st {};
            if (lstat((folder + name).c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
            if (!every && fnmatch(pattern, name.c_str(), 0) != 0) continue;
            if (!keep.empty() && name == keep) continue;
            ++matched;
            unlink((folder + name).c_str());
            // readdir returns null both at the end and on an error, told apart by errno alone, so
            // a failed unlink must not leave its code behind for the next read.
            errno = 0;
        }
        int error = errno;
        closedir(dir);
        if (error != 0) {
            UpdateTrace("Could not find next file.\n");
            return;
        }
    }
    UpdateTrace(matched == 0 ? "No text files found.\n" : "Copied all text files.\n");
}

void EnsureFolder(const std::string& filePath) {
    size_t slash = filePath.rfind('/');
    if (slash == std::string::npos || slash == 0) return;
    std::string folder = filePath.substr(0, slash);
    struct stat st {};
    if (stat(folder.c_str(), &st) == 0) return;
    // The search starts at 1 to skip a leading '/': for "/a/b/c.txt" the loop makes "/a" and the
    // last call "/a/b". Results are ignored because a parent that exists already makes mkdir fail
    // too.
    for (size_t at = folder.find('/', 1); at != std::string::npos; at = folder.find('/', at + 1))
        mkdir(folder.substr(0, at).c_str(), 0700);
    mkdir(folder.c_str(), 0700);
}

bool FileExists(const std::string& path) {
    struct stat st {};
    return !path.empty() && stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string FileCreationDay(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return {};
    struct tm local {};
    localtime_r(&st.st_mtime, &local);
    UpdateTrace("文件时间 %d-%.2d-%.2d %.2d:%.2d\n", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                local.tm_hour, local.tm_min);
    // tm_year counts from 1900 and tm_mon from 0, hence the additions; month 3 and day 7 end the
    // number in 0307, so equal texts mean the same local day.
    return std::to_string((local.tm_year + 1900) * 10000 + (local.tm_mon + 1) * 100 + local.tm_mday);
}

void MakeWritable(const std::string& path) {
    struct stat st {};
    int fd = OpenBoundedFile(path, static_cast<size_t>(-1), st, O_RDONLY | O_NOFOLLOW);
    if (fd < 0) return;
    // Works on the open descriptor, so the file checked is the file changed. The other mode bits
    // stay: 0444 becomes 0644.
    if (st.st_uid == geteuid() && !(st.st_mode & S_IWUSR)) fchmod(fd, (st.st_mode & 07777) | S_IWUSR);
    close(fd);
}

bool CopyFileOver(const std::string& source, const std::string& target) {
    struct stat st {};
    int in = OpenBoundedFile(source, static_cast<size_t>(-1), st);
    if (in < 0) return false;
    // The temporary file lies beside the target so that rename stays within one file system and
    // replaces the target in one step.
    std::string temp = target + ".copy" + std::to_string(getpid());
    int out = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    bool ok = out >= 0;
    char buffer[65536];
    while (ok) {
        ssize_t n = read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        for (ssize_t done = 0; ok && done < n;) {
            ssize_t w = write(out, buffer + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            ok = w > 0;
            if (ok) done += w;
        }
    }
    close(in);
    // The data is flushed before the rename, so the target's name is not given to contents whose
    // writing failed.
    if (out >= 0 && (fsync(out) != 0 || close(out) != 0)) ok = false;
    if (ok) ok = rename(temp.c_str(), target.c_str()) == 0;
    if (!ok) unlink(temp.c_str());
    return ok;
}

bool MoveFileOver(const std::string& source, const std::string& target) {
    if (rename(source.c_str(), target.c_str()) == 0) return true;
    // Only a move across file systems is worth copying; any other rename error is final and leaves
    // the source in place.
    if (errno != EXDEV) return false;
    if (!CopyFileOver(source, target)) return false;
    unlink(source.c_str());
    return true;
}

std::string CutAfterExtension(const std::string& text) {
    size_t slash = text.rfind('/');
    size_t start = slash == std::string::npos ? 0 : slash + 1;
    // "setup.exe03-12" has its dot at 5, so nine characters remain: "setup.exe". A dot before
    // start belongs to a folder or host and leaves the text whole.
    size_t dot = text.rfind('.');
    if (dot == std::string::npos || dot < start) return text;
    return text.substr(0, std::min(text.size(), dot + 4));
}

std::string LastElement(const std::string& text) {
    size_t slash = text.rfind('/');
    return slash == std::string::npos ? text : text.substr(slash + 1);
}

}  // namespace kelo::tamsun
