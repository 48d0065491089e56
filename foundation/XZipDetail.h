#pragma once
// Internals shared by the XZip reader and writer.

#include <cstdint>
#include <cstring>
#include <string>

namespace kelo::xzip_detail {

inline void PutLE(unsigned char* p, uint64_t v, int width) {
    for (int i = 0; i < width; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

inline uint64_t GetLE(const unsigned char* p, int width) {
    uint64_t v = 0;
    for (int i = width - 1; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

// Writes all n bytes at the current position; false on any failure.
bool WriteAll(int fd, const void* data, size_t n);
// Writes all n bytes at offset; false on any failure.
bool PWriteAll(int fd, const void* data, size_t n, uint64_t offset);
// Reads all n bytes at offset; false when fewer arrived.
bool PReadAll(int fd, void* data, size_t n, uint64_t offset);
bool IsDirectory(const std::string& path);
// mkdir -p; failures are left to the caller's next step.
void MakeFolders(const std::string& path);

}  // namespace kelo::xzip_detail
