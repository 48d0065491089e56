#pragma once
// Things put in a file's place that no reader may wait on, hold whole or change: a FIFO without a writer,
// a link to /dev/zero, a 1 GiB sparse file and a private twin of /dev/zero made with mknod (root only).
// The readers' tests run each kind through a table of cases.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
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

// Reading one of these takes no time and no memory: a reader that waits on a FIFO or reads /dev/zero
// never returns, one that reads the sparse file takes seconds and a gigabyte.
constexpr auto kOddReadTime = std::chrono::seconds(5);
constexpr long kOddReadMemoryKiB = 64 << 10;

// The line that a refusal of the kind names path with: "<path> is not a regular file". A link is refused
// as a link by the readers that do not follow one (linkAsLink: the settings and registry files).
inline std::string OddRefusal(const OddFile& odd, const std::string& path, bool linkAsLink) {
    return path + " " +
           (linkAsLink && std::string(odd.kind) == "zero link" ? "is a symbolic link" : odd.refusal);
}

// Makes the kind at each path, runs reads and checks that it took no time nor memory, that standard error
// named each path once with the kind's refusal, and that each path is as it was. False, with why, when
// the kind cannot be made here.
template <typename Reads>
bool ExpectOddFilesLeftAsTheyWere(const OddFile& odd, const std::vector<std::string>& paths, bool linkAsLink,
                                  Reads reads, std::string& why) {
    std::vector<std::string> before;
    for (const std::string& path : paths) {
        why = MakeOddFile(odd.kind, path);
        if (!why.empty()) return false;
        before.push_back(OddFileState(path));
    }
    const long peakBefore = PeakResidentKiB();
    testing::internal::CaptureStderr();
    const auto start = std::chrono::steady_clock::now();
    reads();
    const auto took = std::chrono::steady_clock::now() - start;
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_LT(took, kOddReadTime);
    EXPECT_LT(PeakResidentKiB() - peakBefore, kOddReadMemoryKiB);
    for (size_t i = 0; i < paths.size(); ++i) {
        EXPECT_EQ(LinesNaming(said, paths[i]), 1u) << paths[i] << "\n" << said;
        EXPECT_NE(said.find(OddRefusal(odd, paths[i], linkAsLink)), std::string::npos) << said;
        EXPECT_EQ(OddFileState(paths[i]), before[i]) << paths[i] << " was changed";
    }
    return true;
}

}  // namespace kelo::test
