#pragma once
// Reading a file that someone else may have put in place. The descriptor is close-on-exec (a program
// another thread starts meanwhile gets none of it), a FIFO or device at the path cannot hold the reader
// up, and a file larger than its reader takes is refused before it is held in memory. Every reader of a
// file goes through here: whole texts (ReadBoundedFile), heads (ReadFileHead), and descriptors for
// readers that stream or map (OpenBoundedFile). Header only: the XML reader links nothing of the
// platform layer.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

namespace kelo {

// A descriptor for the regular file at path that holds at most maxBytes, its status in st; -errno when
// there is none: -EINVAL for no regular file (a FIFO, a device, a folder), -EFBIG for a larger one,
// -ELOOP for a link when flags hold O_NOFOLLOW. flags are the access mode (O_RDONLY, O_RDWR) and
// O_NOFOLLOW; the descriptor is always close-on-exec, and the open never waits on a FIFO or device.
inline int OpenBoundedFile(const std::string& path, size_t maxBytes, struct stat& st, int flags = O_RDONLY) {
    int fd = open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return -errno;
    int result = 0;
    if (fstat(fd, &st) != 0)
        result = errno;
    else if (!S_ISREG(st.st_mode))
        result = EINVAL;
    else if (static_cast<unsigned long long>(st.st_size) > maxBytes)
        result = EFBIG;
    if (result == 0) return fd;
    close(fd);
    return -result;
}

// A descriptor for writing the file at path, made with mode when flags hold O_CREAT; -errno when there is
// none: -EINVAL when what stands there is no regular file (a device; a FIFO without a reader gives
// -ENXIO). flags are those of open (O_WRONLY or O_RDWR, O_CREAT, O_TRUNC); the descriptor is close-on-exec
// and blocking, and the open never waits on a FIFO or device.
inline int OpenRegularFileToWrite(const std::string& path, int flags, mode_t mode) {
    int fd = open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, mode);
    if (fd < 0) return -errno;
    struct stat st {};
    int result = fstat(fd, &st) != 0 ? errno : (S_ISREG(st.st_mode) ? 0 : EINVAL);
    if (result == 0 && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) result = errno;
    if (result == 0) return fd;
    close(fd);
    return -result;
}

// Reads the open file from its start into text, within maxBytes also when it grows meanwhile or tells
// no size (/proc). 0, EFBIG (text empty) or the errno of the failure.
inline int ReadBoundedDescriptor(int fd, size_t maxBytes, std::string& text) {
    text.clear();
    int result = 0;
    char buffer[64 << 10];
    for (off_t offset = 0;;) {
        ssize_t n = pread(fd, buffer, sizeof buffer, offset);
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
        offset += n;
    }
    if (result != 0) text.clear();
    return result;
}

// Reads the regular file at path into text. 0 when read whole; EFBIG when it holds more than maxBytes
// (text is then empty); EINVAL when it is no regular file; otherwise the errno of the failure. Files of
// /proc that tell no size are read to their end within the same bound.
inline int ReadBoundedFile(const std::string& path, size_t maxBytes, std::string& text) {
    text.clear();
    struct stat st {};
    int fd = OpenBoundedFile(path, maxBytes, st);
    if (fd < 0) return -fd;
    text.reserve(static_cast<size_t>(st.st_size));
    int result = ReadBoundedDescriptor(fd, maxBytes, text);
    close(fd);
    return result;
}

// Reads up to n bytes from the start of the regular file at path; what it holds may be shorter. 0 or the
// failure as for ReadBoundedFile. flags as for OpenBoundedFile.
inline int ReadFileHead(const std::string& path, size_t n, std::string& head, int flags = O_RDONLY) {
    head.clear();
    struct stat st {};
    int fd = OpenBoundedFile(path, static_cast<size_t>(-1), st, flags);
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

// Why a reader refused a file, as the end of a sentence that names it: "is not a regular file".
inline std::string RefusalReason(int error, size_t maxBytes) {
    switch (error) {
        case EINVAL:
            return "is not a regular file";
        case EFBIG:
            return "is larger than " + std::to_string(maxBytes) + " bytes";
        case ELOOP:
            return "is a symbolic link";
        default:
            return std::string("cannot be read (") + std::strerror(error) + ")";
    }
}

// Tells on standard error, in one line, that the file at path (what it is: "settings file") was refused
// and left as it is: "kelofenwo: the settings file /a/b is not a regular file; it is left as it is,
// unread". Nothing for 0 or a missing file, and once per process for the same file and reason. Control
// characters of the path are escaped, so that no name can add a line.
inline void ReportRefusedFile(const char* what, const std::string& path, int error, size_t maxBytes) {
    if (error == 0 || error == ENOENT) return;
    std::string reason = RefusalReason(error, maxBytes);
    static std::mutex lock;
    static std::set<std::string> told;
    {
        std::lock_guard<std::mutex> hold(lock);
        if (!told.insert(std::string(what) + '\0' + path + '\0' + reason).second) return;
    }
    std::string name;
    for (unsigned char c : path) {
        if (c >= 0x20 && c != 0x7f) {
            name += static_cast<char>(c);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
            name += escaped;
        }
    }
    std::string line =
        "kelofenwo: the " + std::string(what) + " " + name + " " + reason + "; it is left as it is, unread\n";
    std::fflush(stderr);
    ssize_t written = write(STDERR_FILENO, line.data(), line.size());  // one line, at once
    (void)written;
}

}  // namespace kelo
