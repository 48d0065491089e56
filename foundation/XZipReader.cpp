#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

#include "foundation/XZip.h"
#include "foundation/XZipDetail.h"
#include "platform/BoundedFile.h"

namespace kelo {
namespace {

using xzip_detail::GetLE;
using xzip_detail::PReadAll;
using xzip_detail::WriteAll;

// Reads and writes of extraction; larger than the format's chunk since nothing outside sees them.
constexpr size_t kExtractChunk = 256 * 1024;

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Whether an entry's sizes are those the format allows for its method; what extraction relies on to
// stay inside the caller's buffer and the archive.
bool SizesConsistent(const XZipItem2& item) {
    switch (item.m_method) {
        case 0:
            return item.m_storedSize == item.m_fileSize;
        case 1:
            return item.m_storedSize % 16 == 0 && item.m_fileSize <= item.m_storedSize &&
                   item.m_storedSize - item.m_fileSize < 16;
        default:
            return item.m_storedSize == 0;
    }
}

// Splits an entry name at either separator into its levels; false for a name that could leave the
// target folder (absolute, drive, ".." level, embedded zero) or has no file name at its end.
bool SplitSafeName(const std::string& name, std::vector<std::string>& levels) {
    levels.clear();
    if (name.empty() || name[0] == '\\' || name[0] == '/') return false;
    if (name.find(':') != std::string::npos || name.find('\0') != std::string::npos) return false;
    std::string level;
    for (size_t i = 0; i <= name.size(); ++i) {
        if (i == name.size() || name[i] == '\\' || name[i] == '/') {
            if (level == "..") return false;
            if (!level.empty() && level != ".") levels.push_back(level);
            level.clear();
        } else {
            level += name[i];
        }
    }
    char last = name.back();
    return !levels.empty() && last != '\\' && last != '/';
}

bool HasDotDotLevel(const std::string& path) {
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find_first_of("/\\", start);
        if (end == std::string::npos) end = path.size();
        if (path.compare(start, end - start, "..") == 0 && end - start == 2) return true;
        start = end + 1;
    }
    return false;
}

// Opens (creating when missing) the folder levels below dirFd without following links.
int OpenLevels(int dirFd, const std::vector<std::string>& levels, size_t count) {
    int current = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    for (size_t i = 0; i < count && current >= 0; ++i) {
        ::mkdirat(current, levels[i].c_str(), 0700);
        int next = ::openat(current, levels[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(current);
        current = next;
    }
    return current;
}

// Gives each level the spelling that the archive's first entry under the same path (compared without
// regard to case) gave it: a package made on Windows may name one folder "JS" in one entry and "js" in the
// next, and there both land in one folder.
void TakeFirstSpelling(std::map<std::string, std::string>& spellings, std::vector<std::string>& levels) {
    std::string key;
    for (std::string& level : levels) {
        std::string lower = level;
        for (char& c : lower) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        key += '/' + lower;
        level = spellings.emplace(key, level).first->second;
    }
}

}  // namespace

CXZipReader::CXZipReader() {
    SetPassword("");
}

CXZipReader::~CXZipReader() {
    Close();
}

void CXZipReader::SetPassword(const char* password) {
    m_password = password ? password : "";
    unsigned char key[16];
    MakeXZipKey(m_password, key);
    AesSetDecryptKey(key, m_schedule);
    std::memset(key, 0, sizeof key);
}

void CXZipReader::Close() {
    m_archiveMethod = 0;
    m_version = 0;
    m_indexOffset = 0;
    m_indexLength = 0;
    m_archivePath.clear();
    m_open = false;
    m_items.clear();
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
}

int CXZipReader::Open(const std::string& path, int64_t baseOffset) {
    if (m_open || m_fd >= 0) Close();
    struct stat st {};
    m_fd = OpenBoundedFile(path, static_cast<size_t>(-1), st);
    if (m_fd < 0 || baseOffset < 0) {
        Close();
        return 0;
    }
    if (!ReadIndex(baseOffset, static_cast<uint64_t>(st.st_size))) {
        Close();
        return 0;
    }
    m_open = true;
    m_archivePath = path;
    return 1;
}

bool CXZipReader::ReadIndex(int64_t baseOffset, uint64_t fileLength) {
    const uint64_t base = static_cast<uint64_t>(baseOffset);
    unsigned char head[24];
    if (base > fileLength || fileLength - base < sizeof head) return false;
    if (!PReadAll(m_fd, head, sizeof head, base) || std::memcmp(head, "XZip", 4) != 0) return false;
    m_version = static_cast<int32_t>(GetLE(head + 4, 4));
    m_archiveMethod = static_cast<int32_t>(GetLE(head + 8, 4));
    m_indexOffset = static_cast<int64_t>(GetLE(head + 12, 8));
    m_indexLength = static_cast<int32_t>(GetLE(head + 20, 4));
    if (m_version != kXZipVersion || (m_archiveMethod != 0 && m_archiveMethod != 1)) return false;
    if (m_indexLength < 0 || m_indexOffset < 0) return false;

    // The index must lie inside the file, which also bounds what is allocated for it.
    const uint64_t archiveLength = fileLength - base;
    const uint64_t indexLength = static_cast<uint64_t>(m_indexLength);
    const uint64_t indexStart = kXZipHeaderSize + static_cast<uint64_t>(m_indexOffset);
    if (indexLength > 0 && (static_cast<uint64_t>(m_indexOffset) > archiveLength ||
                            indexStart > archiveLength || indexLength > archiveLength - indexStart))
        return false;
    std::vector<unsigned char> index(indexLength);
    if (indexLength > 0 && !PReadAll(m_fd, index.data(), index.size(), base + indexStart)) return false;
    if (m_archiveMethod == 1 &&
        !AesDecryptBuffer(index.data(), index.data(), static_cast<int>(index.size()), m_schedule))
        return false;

    size_t pos = 0;
    while (index.size() - pos >= kXZipRecordSize) {
        const unsigned char* r = index.data() + pos;
        auto item = std::make_unique<XZipItem2>();
        item->m_method = static_cast<int32_t>(GetLE(r, 4));
        item->m_fileSize = GetLE(r + 4, 8);
        uint64_t dataOffset = GetLE(r + 12, 8);
        item->m_storedSize = GetLE(r + 20, 8);
        uint32_t nameLength = static_cast<uint32_t>(GetLE(r + 28, 4));
        pos += kXZipRecordSize;
        if (nameLength < 1 || nameLength > kXZipMaxName || index.size() - pos < nameLength) return false;
        item->m_name.assign(reinterpret_cast<const char*>(index.data() + pos), nameLength);
        pos += nameLength;
        // Every entry's data lies inside the archive, and no entry holds more than it stores: callers
        // size their buffers by the file size.
        if (dataOffset > archiveLength || item->m_storedSize > archiveLength - dataOffset) return false;
        if (item->m_fileSize > item->m_storedSize) return false;
        item->m_dataOffset = base + dataOffset;
        m_items.push_back(std::move(item));
    }
    return true;
}

XZipItem2* CXZipReader::FindItem(const char* name) const {
    if (!name) return nullptr;
    std::string wanted = name;
    for (const auto& item : m_items)
        if (XZipNameEquals(item->m_name, wanted)) return item.get();
    return nullptr;
}

int CXZipReader::ExtractItemToFd(const XZipItem2& item, int fd) {
    if (!SizesConsistent(item)) return 0;
    if (item.m_method != 0 && item.m_method != 1) return 1;  // stores nothing (checked above)
    std::vector<unsigned char> buffer(
        std::min<uint64_t>(kExtractChunk, std::max<uint64_t>(item.m_storedSize, 16)));
    uint64_t done = 0;
    while (done < item.m_storedSize) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(buffer.size(), item.m_storedSize - done));
        if (!PReadAll(m_fd, buffer.data(), n, item.m_dataOffset + done)) return 0;
        if (item.m_method == 1 &&
            !AesDecryptBuffer(buffer.data(), buffer.data(), static_cast<int>(n), m_schedule))
            return 0;
        // The padding of the last block is not part of the file.
        size_t keep =
            static_cast<size_t>(std::min<uint64_t>(n, item.m_fileSize - std::min(item.m_fileSize, done)));
        if (keep > 0 && !WriteAll(fd, buffer.data(), keep)) return 0;
        done += n;
    }
    return 1;
}

int CXZipReader::ExtractToFile(const char* name, const char* path) {
    if (!m_open || !name || !path || !*path || HasDotDotLevel(path)) return 0;
    const XZipItem2* item = FindItem(name);
    if (!item || !SizesConsistent(*item)) return 0;
    Fd out{::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600)};
    if (out.fd < 0) return 0;
    int ok = ExtractItemToFd(*item, out.fd);
    if (::close(out.fd) != 0) ok = 0;
    out.fd = -1;
    // Half a file would only take room and pass for the whole one.
    if (!ok) ::unlink(path);
    return ok;
}

int CXZipReader::ExtractToMemory(const char* name, char* buffer) {
    if (!m_open || !name || !buffer) return 0;
    const XZipItem2* item = FindItem(name);
    if (!item || !SizesConsistent(*item)) return 0;
    if (item->m_method != 0 && item->m_method != 1) return 1;
    // Straight into the caller's buffer: whole blocks are read and decrypted in place, in slices that
    // stay in the cache between the read and the decryption.
    const uint64_t whole = item->m_method == 1 ? item->m_fileSize - item->m_fileSize % 16 : item->m_fileSize;
    uint64_t done = 0;
    while (done < whole) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(kExtractChunk, whole - done));
        if (!PReadAll(m_fd, buffer + done, n, item->m_dataOffset + done)) return 0;
        if (item->m_method == 1 &&
            !AesDecryptBuffer(buffer + done, buffer + done, static_cast<int>(n), m_schedule))
            return 0;
        done += n;
    }
    if (whole < item->m_fileSize) {
        unsigned char block[16];
        if (!PReadAll(m_fd, block, sizeof block, item->m_dataOffset + whole) ||
            !AesDecryptBuffer(block, block, sizeof block, m_schedule))
            return 0;
        std::memcpy(buffer + whole, block, static_cast<size_t>(item->m_fileSize - whole));
    }
    return 1;
}

int CXZipReader::ExtractAll(const std::string& folder) {
    if (!m_open || folder.empty()) return 0;
    xzip_detail::MakeFolders(folder);
    Fd root{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (root.fd < 0) return 0;
    int result = 1;
    std::vector<std::string> levels;
    std::map<std::string, std::string> spellings;
    for (const auto& item : m_items) {
        if (!SplitSafeName(item->m_name, levels) || !SizesConsistent(*item)) {
            result = 0;
            continue;
        }
        TakeFirstSpelling(spellings, levels);
        Fd dir{OpenLevels(root.fd, levels, levels.size() - 1)};
        if (dir.fd < 0) {
            result = 0;
            continue;
        }
        Fd out{::openat(dir.fd, levels.back().c_str(),
                        O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600)};
        if (out.fd < 0) {
            result = 0;
            continue;
        }
        bool ok = ExtractItemToFd(*item, out.fd) != 0;
        if (::close(out.fd) != 0) ok = false;
        out.fd = -1;
        if (!ok) {
            ::unlinkat(dir.fd, levels.back().c_str(), 0);
            result = 0;
        }
    }
    return result;
}

}  // namespace kelo
