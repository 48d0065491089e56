/*
 * Produces byte-exact archives without going through the archive writer, and gives each test an
 * empty folder to put them in. RawIndex packs records into an index string, and RawArchive places
 * a 44-byte header and the data before it. Sizes, offsets and the name length are free inputs, so
 * a test can make the header or a record disagree with the bytes that follow.
 */
#pragma once
// Fixture and helpers of the archive tests: a private folder per test process, file helpers, and a
// builder of raw archive bytes (for golden and hostile archives).

#include "tests/support/TestFiles.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace kelo::xzip_test {

using kelo::test::ReadFile;
using kelo::test::WriteFile;

// Looks at the link itself, so a dangling symbolic link counts as existing. A failed lookup gives
// false instead of throwing.
inline bool Exists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

// Deterministic, not all-equal bytes.
inline std::string Pattern(size_t n, unsigned seed = 1) {
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        // The byte is taken from bits 16 to 23, because the low bits of such a generator repeat
        // after short periods.
        x = x * 1103515245u + 12345u;
        s[i] = static_cast<char>(x >> 16);
    }
    return s;
}

// Low byte first: 0x0102 with width 4 appends 02 01 00 00. Higher bytes of v are dropped, and
// width must not exceed 8, or the shift would be undefined.
inline void Le(std::string& out, uint64_t v, int width) {
    for (int i = 0; i < width; ++i) out += static_cast<char>(v >> (8 * i));
}

struct RawRecord {
    int32_t method;
    uint64_t fileSize;
    uint64_t dataOffset;
    uint64_t storedSize;
    std::string name;
    int64_t nameLength = -1;  // -1: the name's size
};

inline std::string RawIndex(const std::vector<RawRecord>& records) {
    std::string index;
    for (const RawRecord& r : records) {
        Le(index, static_cast<uint32_t>(r.method), 4);
        Le(index, r.fileSize, 8);
        Le(index, r.dataOffset, 8);
        Le(index, r.storedSize, 8);
        Le(index, r.nameLength < 0 ? r.name.size() : static_cast<uint64_t>(r.nameLength), 4);
        index += r.name;
    }
    return index;
}

// Header + data + index, with the index offset and length given or taken from the parts.
inline std::string RawArchive(const std::string& data, const std::string& index, int32_t method = 0,
                              int32_t version = 2, std::optional<uint64_t> indexOffset = {},
                              std::optional<uint64_t> indexLength = {}) {
    std::string out = "XZip";
    Le(out, static_cast<uint32_t>(version), 4);
    Le(out, static_cast<uint32_t>(method), 4);
    // The default offset counts from the end of the header: with 10 bytes of data it is 10,
    // although the index starts at byte 54 of the file.
    Le(out, indexOffset.value_or(data.size()), 8);
    Le(out, indexLength.value_or(index.size()), 4);
    out += std::string(20, '\0');
    return out + data + index;
}

class XZipFixture : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        m_dir = (std::filesystem::temp_directory_path() /
                 ("kelo-xzip-" + std::to_string(::getpid()) + "-" + info->name()))
                    .string();
        // A folder left by an earlier process with the same id and test name would otherwise leak
        // files into this test.
        std::filesystem::remove_all(m_dir);
        std::filesystem::create_directories(m_dir);
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }
    std::string Path(const std::string& rel) const { return m_dir + "/" + rel; }

    std::string m_dir;
};

}  // namespace kelo::xzip_test
