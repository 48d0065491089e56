#pragma once
// Things put in a file's place that no reader may wait on, hold whole or change: a FIFO without a writer,
// a link to /dev/zero, a 1 GiB sparse file and a private twin of /dev/zero made with mknod (root only).
// The readers' tests run each kind through a table of cases.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace kelo::test {

struct OddFile {
    const char* kind;
    // The line a reader tells its refusal with ends so ("kelofenwo: the ... <path> is ...").
    const char* refusal;
};

// The four kinds. A link is refused as a link by the readers that open it without following it (the
// settings and registry files), and as what it leads to by the others.
inline const std::vector<OddFile>& OddFiles() {
    static const std::vector<OddFile> kinds = {
        {"fifo", "is not a regular file"},
        {"zero link", "is not a regular file"},
        {"sparse", "is larger than"},
        {"device", "is not a regular file"},
    };
    return kinds;
}

// Makes the kind at path (replacing what was there). Empty when made, else why not: the device needs root.
// Modes are 0644 so that a reader that "repairs" a mode (to 0600) shows.
inline std::string MakeOddFile(const std::string& kind, const std::string& path) {
    unlink(path.c_str());
    if (kind == "fifo") return mkfifo(path.c_str(), 0644) == 0 ? "" : std::strerror(errno);
    if (kind == "zero link") return symlink("/dev/zero", path.c_str()) == 0 ? "" : std::strerror(errno);
    if (kind == "sparse") {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return std::strerror(errno);
        bool made = ftruncate(fd, off_t{1} << 30) == 0;
        close(fd);
        return made ? "" : "cannot make a 1 GiB sparse file";
    }
    if (kind == "device") {
        if (geteuid() != 0) return "a device node needs root";
        mode_t before = umask(0);
        int made = mknod(path.c_str(), S_IFCHR | 0644, makedev(1, 5));
        umask(before);
        return made == 0 ? "" : std::strerror(errno);
    }
    return "unknown kind " + kind;
}

// What a reader must leave as it was: type, mode, owner, size, device number, change time, link target.
inline std::string OddFileState(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return "gone";
    std::string state = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + " " +
                        std::to_string(st.st_size) + " " + std::to_string(st.st_rdev) + " " +
                        std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
    if (S_ISLNK(st.st_mode)) {
        char target[256] = {};
        ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
        state += " -> " + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
    }
    return state;
}

// The peak resident memory of a process in KiB (VmHWM), 0 when unknown.
inline long PeakResidentKiB(pid_t pid = 0) {
    std::ifstream status(pid ? "/proc/" + std::to_string(pid) + "/status" : "/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, 6, "VmHWM:") == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return 0;
}

// The lines of text that name path.
inline size_t LinesNaming(const std::string& text, const std::string& path) {
    size_t count = 0, start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (text.substr(start, end - start).find(path + " ") != std::string::npos) ++count;
        start = end + 1;
    }
    return count;
}

}  // namespace kelo::test
