// Archive reader on arbitrary bytes: open (plain and embedded at an offset), then extract every entry
// to memory and to a file.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/XZip.h"

namespace {

// One in-memory file per process, reached by path like any archive.
int ArchiveFd() {
    static int fd = memfd_create("fuzz_xzip", MFD_CLOEXEC);
    return fd;
}

void Exercise(const std::string& path, int64_t base, const char* password) {
    kelo::CXZipReader reader;
    reader.SetPassword(password);
    if (!reader.Open(path, base)) return;
    for (const auto& item : reader.Items()) {
        // Extraction is by name, and the first entry of a name wins: size the buffer as a caller does,
        // from the entry the name finds. Open guarantees that no size exceeds the archive's length.
        const kelo::XZipItem2* found = reader.FindItem(item->m_name.c_str());
        if (!found) continue;
        std::vector<char> buffer(found->m_fileSize);
        reader.ExtractToMemory(item->m_name.c_str(), buffer.data());
        reader.ExtractToFile(item->m_name.c_str(), "/dev/null");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    int fd = ArchiveFd();
    if (fd < 0 || ftruncate(fd, 0) != 0) return 0;
    if (size > 0 && pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    Exercise(path, 0, "tRwQmzcvbxlpa731");
    Exercise(path, 0, "");
    // An archive embedded after a prefix whose length the first byte gives.
    if (size > 0) Exercise(path, data[0] % 64, "tRwQmzcvbxlpa731");
    return 0;
}
