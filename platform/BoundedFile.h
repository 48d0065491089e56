#pragma once
// Reading a whole file that someone else may have written. The descriptor is close-on-exec (a program
// another thread starts meanwhile gets none of it), a FIFO or device at the path cannot hold the reader
// up, and a file larger than its reader takes is refused before it is held in memory. Header only: the
// XML reader links nothing of the platform layer.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>

namespace kelo {
namespace detail {

// A descriptor for the regular file at path, its size in st; -errno when there is none (-EINVAL: no
// regular file).
inline int OpenRegularFile(const std::string& path, struct stat& st) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return -errno;
    int result = fstat(fd, &st) != 0 ? errno : (S_ISREG(st.st_mode) ? 0 : EINVAL);
    if (result == 0) return fd;
    close(fd);
    return -result;
}

}  // namespace detail

// Reads the regular file at path into text. 0 when read whole; EFBIG when it holds more than maxBytes
// (text is then empty); EINVAL when it is no regular file; otherwise the errno of the failure. Files of
// /proc that tell no size are read to their end within the same bound.
inline int ReadBoundedFile(const std::string& path, size_t maxBytes, std::string& text) {
    text.clear();
    struct stat st {};
    int fd = detail::OpenRegularFile(path, st);
    if (fd < 0) return -fd;
    int result = 0;
    if (static_cast<unsigned long long>(st.st_size) > maxBytes) {
        result = EFBIG;
    } else {
        text.reserve(static_cast<size_t>(st.st_size));
        char buffer[64 << 10];
        for (;;) {
            ssize_t n = read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                result = errno;
                break;
            }
            if (n == 0) break;
            if (text.size() + static_cast<size_t>(n) > maxBytes) {
                result = EFBIG;
                break;
            }
            text.append(buffer, static_cast<size_t>(n));
        }
    }
    close(fd);
    if (result != 0) text.clear();
    return result;
}

// Reads up to n bytes from the start of the regular file at path; what it holds may be shorter. 0 or the
// failure as for ReadBoundedFile.
inline int ReadFileHead(const std::string& path, size_t n, std::string& head) {
    head.clear();
    struct stat st {};
    int fd = detail::OpenRegularFile(path, st);
    if (fd < 0) return -fd;
    int result = 0;
    head.resize(n);
    size_t got = 0;
    while (got < n) {
        ssize_t r = read(fd, head.data() + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) result = errno;
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    head.resize(result == 0 ? got : 0);
    close(fd);
    return result;
}

}  // namespace kelo
