#include "foundation/FileHelpers.h"

#include <glob.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cstring>
#include <string>

namespace kelo {

bool FileExists(const char* path) {
    if (!path || !*path) return false;
    if (strpbrk(path, "*?")) {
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
    return S_ISDIR(st.st_mode) ? 0 : 1;
}

int EnsureFolder(const char* path) {
    if (!path || !*path) return 0;
    int kind = IsPlainFile(path);
    if (kind >= 0) return kind == 0 ? 1 : 0;
    return mkdir(path, 0755) == 0 ? 1 : 0;
}

bool IsPlainFileName(const std::string& name) {
    if (name.empty() || name == "." || name.find("..") != std::string::npos) return false;
    for (unsigned char c : name)
        if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return false;
    return true;
}

std::uint64_t GetDiskFreeBytes(const char* path) {
    if (!path || !*path) return 0;
    std::string probe = path;
    struct statvfs fs {};
    while (statvfs(probe.c_str(), &fs) != 0) {
        size_t slash = probe.find_last_of('/', probe.size() > 1 ? probe.size() - 2 : 0);
        if (slash == std::string::npos) return 0;
        probe = slash == 0 ? "/" : probe.substr(0, slash);
    }
    return static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
}

}  // namespace kelo
