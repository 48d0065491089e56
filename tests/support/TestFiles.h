#pragma once
// Whole-file reads and writes for tests, and the manifest text of a widget package.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace kelo::test {

// Writes bytes to path, making its folders; replaces what was there.
inline void WriteFile(const std::string& path, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The file's bytes; empty when it cannot be read, also when a read fails after the file was opened (a
// process whose /proc file it is ended meanwhile): a stream would throw from inside its buffer then.
inline std::string ReadFile(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string bytes;
    char buffer[65536];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) bytes.clear();
        if (n <= 0) break;
        bytes.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return bytes;
}

// A manifest root with the given attribute text (for example "ID='w1' Version='1.0'") and children.
inline std::string Manifest(const std::string& attributes, const std::string& children = "") {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<DQWidget " + attributes + ">" + children +
           "</DQWidget>\r\n";
}

// While it lives, no file of this process may grow past `bytes`: writes beyond fail as on a full disk
// (EFBIG instead of the signal). Threads of the process share the limit; so do children started meanwhile.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        m_signal = signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &m_saved);
        rlimit limit = m_saved;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &m_saved);
        signal(SIGXFSZ, m_signal);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit m_saved{};
    sighandler_t m_signal;
};

// The permission bits of a file or folder (not following a link); -1 when nothing is there.
inline int ModeOf(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

}  // namespace kelo::test
