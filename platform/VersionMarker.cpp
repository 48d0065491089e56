#include "platform/VersionMarker.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "platform/BoundedFile.h"

KELO_DEFINE_FILE_VERSION(KELO_PROJECT_FILE_VERSION);

namespace kelo {

bool ReadFileVersionMarker(const std::string& path, std::string& text) {
    // The key is assembled at run time so that this reader's own code holds no copy of it.
    std::string key =
        "\x7e"
        "KELO-FILE-VERSION\x01";
    key[0] = '\x7f';
    constexpr size_t kMaxText = 128;
    // A program or library; never a FIFO or device at its name.
    constexpr size_t kMaxModuleBytes = 1u << 30;
    struct stat st {};
    int fd = OpenBoundedFile(path, kMaxModuleBytes, st);
    if (fd < 0) return false;
    if (st.st_size <= 0) {
        close(fd);
        return false;
    }
    size_t size = static_cast<size_t>(st.st_size);
    void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    close(fd);
    if (map == MAP_FAILED) return false;
    const char* data = static_cast<const char*>(map);
    const char* end = data + size;
    bool found = false;
    for (const char* at = data; at < end;) {
        auto* hit =
            static_cast<const char*>(memmem(at, static_cast<size_t>(end - at), key.data(), key.size()));
        if (!hit) break;
        const char* start = hit + key.size();
        const char* stop = static_cast<const char*>(memchr(start, '\0', static_cast<size_t>(end - start)));
        if (stop && stop > start && static_cast<size_t>(stop - start) <= kMaxText) {
            text.assign(start, stop);
            found = true;
            break;
        }
        at = hit + 1;
    }
    munmap(map, size);
    return found;
}

}  // namespace kelo
