/*
 * Reads the kernel's link to the running executable and cuts the file name off it; an unreadable
 * link gives an empty path and the folder "./".
 */
#include "ProgramPath.h"

#include <unistd.h>

#include <climits>

namespace kelo {

std::string GetProgramPath() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    return std::string(buf, static_cast<size_t>(n));
}

std::string GetProgramFolder() {
    std::string path = GetProgramPath();
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
}

}  // namespace kelo
