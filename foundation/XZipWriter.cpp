/*
 * Builds an XZip archive from files on disk in two phases. Adding files or folders just records
 * names, source paths and sizes; the contents are read when Write runs. Write lays down a partial
 * header, then the data of the items, then the index, and finally goes back to fill in where the
 * index lies. WriteItem stores each item's offset and sizes in the shared item list, from which
 * WriteIndex builds its records, so that order is fixed. Encryption of an item and of the index
 * are chosen separately, but both use the one password.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "foundation/FileHelpers.h"
#include "foundation/XZip.h"
#include "foundation/XZipDetail.h"
#include "platform/BoundedFile.h"

namespace kelo {
namespace {

using xzip_detail::PutLE;
using xzip_detail::WriteAll;

// Closes a descriptor when the scope ends.
struct Fd {
    // -1 means there is nothing to close. Code that closes the descriptor itself must put -1 back,
    // or the destructor would close that number a second time.
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

int CXZipWriter::SetPassword(const char* password) {
    // A refused password leaves the previous one in place. The key is derived in Write, so the
    // password may be set before or after files are added.
    if (!password || std::strlen(password) > kXZipMaxPassword) return 0;
    m_password = password;
    return 1;
}

int CXZipWriter::AddFile(const std::string& sourcePath, const std::string& name, int method) {
    if (name.empty() || name.size() > kXZipMaxName) return 0;
    // Levels in stored names are separated by backslashes, so a forward slash is refused;
    // AddFolder converts its paths before calling.
    if (name.find_first_of("/:*?<>|") != std::string::npos) return 0;
    // The comparison ignores ASCII case, so "A.txt" is refused once "a.txt" is in the list.
    if (FindItem(name)) return 0;
    struct stat st {};
    // Opening shows that the source can be read now and gives its size for the progress total. The
    // descriptor closes on return, and WriteItem opens the path again.
    Fd source{OpenBoundedFile(sourcePath, static_cast<size_t>(-1), st)};
    if (source.fd < 0) return 0;
    auto item = std::make_unique<XZipItem2>();
    item->m_name = name;
    item->m_sourcePath = sourcePath;
    item->m_fileSize = static_cast<uint64_t>(st.st_size);
    item->m_method = method;
    m_totalBytes += item->m_fileSize;
    m_items.push_back(std::move(item));
    return 1;
}

int CXZipWriter::AddFolder(const std::string& folder, const std::string& prefix, int method) {
    if (folder.empty()) return 0;
    std::string base = folder;
    if (base.size() > 1 && base.back() == '/') base.pop_back();
    std::vector<std::string> files;
    if (!ListFilesRecursive(base, files, 1)) return 0;
    for (const std::string& path : files) {
        // The listing starts every path with base, so only that prefix is cut. Names keep their case:
        // pages name their files case for case, and lookups in archives ignore it anyway.
        std::string rel = path.substr(std::min(path.size(), base.size()));
        if (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
        if (rel.empty()) continue;
        std::replace(rel.begin(), rel.end(), '/', '\\');
        std::string name = rel;
        // Prefix "web" and "js\a.js" give "web\js\a.js"; a prefix already ending in a backslash
        // gets no second one.
        if (!prefix.empty()) name = prefix + (prefix.back() == '\\' ? "" : "\\") + rel;
        // A file that AddFile refuses is left out, and the folder still counts as added.
        AddFile(path, name, method);
    }
    return 1;
}

XZipItem2* CXZipWriter::FindItem(const std::string& name) const {
    for (const auto& item : m_items)
        if (XZipNameEquals(item->m_name, name)) return item.get();
    return nullptr;
}

void CXZipWriter::Notify(unsigned message, uint64_t wParam, int64_t lParam) const {
    if (m_owner) m_owner(message, wParam, lParam);
}

void CXZipWriter::ReportProgress(uint64_t n) {
    m_bytesDone += n;
    // The total dates from AddFile, so sources that have grown since can push the ratio above 1.
    // The cap of 1e9 keeps the conversion to int32_t in range, and a total of 0 counts as
    // complete.
    double ratio = m_totalBytes ? static_cast<double>(m_bytesDone) / static_cast<double>(m_totalBytes) : 1.0;
    int32_t percent = static_cast<int32_t>(std::min(ratio * 100.0, 1e9));
    // The owner hears only of changes in the whole percentage, not of every chunk. Write resets
    // the last value to -1 so that 0 percent is reported too.
    if (percent != m_lastPercent) {
        m_lastPercent = percent;
        Notify(WM_XZIP_PROGRESS, static_cast<uint64_t>(percent), 0);
    }
}

int CXZipWriter::Write(const std::string& path, int archiveMethod) {
    // Other methods cannot be read back, so nothing is written for them.
    if (archiveMethod != 0 && archiveMethod != 1) return 0;
    // Written beside path and renamed into place only when complete; private to the user like every file
    // of the install tree.
    std::string temp;
    Fd out{CreateTemporaryFile(path, 0600, temp)};
    if (out.fd < 0) return 0;
    // Sets the descriptor to -1 after closing it, so that Fd does not close it again, and removes
    // the temporary file.
    auto fail = [&] {
        ::close(out.fd);
        out.fd = -1;
        ::unlink(temp.c_str());
        return 0;
    };

    m_bytesDone = 0;
    m_lastPercent = -1;
    // The total is split into low and high 32 bits: 5368709120 bytes arrive as 1073741824 and 1.
    Notify(WM_XZIP_BEGIN, m_totalBytes & 0xFFFFFFFFu, static_cast<int64_t>(m_totalBytes >> 32));

    unsigned char head[12];
    std::memcpy(head, "XZip", 4);
    PutLE(head + 4, kXZipVersion, 4);
    PutLE(head + 8, static_cast<uint32_t>(archiveMethod), 4);
    if (!WriteAll(out.fd, head, sizeof head)) return fail();
    // Bytes 12..43 are filled in at the end or left as a hole: an empty archive stays 24 bytes long.
    if (::lseek(out.fd, kXZipHeaderSize, SEEK_SET) != kXZipHeaderSize) return fail();

    AesSchedule schedule;
    unsigned char key[16];
    MakeXZipKey(m_password, key);
    AesSetEncryptKey(key, schedule);
    std::memset(key, 0, sizeof key);

    // Must keep step with the descriptor's own position, since WriteItem records it as the item's
    // data offset.
    uint64_t position = kXZipHeaderSize;
    for (auto& item : m_items)
        if (!WriteItem(out.fd, position, *item, schedule)) return fail();

    // Counted from the end of the 44-byte header, unlike item data offsets, which count from the
    // archive's start. With 100 bytes of item data, position is 144 and this is 100.
    uint64_t indexOffset = position - kXZipHeaderSize;
    long long indexLength = WriteIndex(out.fd, archiveMethod, schedule);
    if (indexLength < 0) return fail();

    unsigned char tail[12];
    PutLE(tail, indexOffset, 8);
    PutLE(tail + 8, static_cast<uint64_t>(indexLength), 4);
    if (!xzip_detail::PWriteAll(out.fd, tail, sizeof tail, 12)) return fail();
    // The data must reach the disk before the rename, or a crash could leave path naming an
    // incomplete archive.
    if (::fsync(out.fd) != 0) return fail();
    // fail() would close the descriptor again, so this case cleans up by itself.
    if (::close(out.fd) != 0) {
        out.fd = -1;
        ::unlink(temp.c_str());
        return 0;
    }
    out.fd = -1;
    if (CommitTemporary(temp, path) != 0) {
        ::unlink(temp.c_str());
        return 0;
    }
    Notify(WM_XZIP_DONE, 0, 0);
    return 1;
}

int CXZipWriter::WriteItem(int fd, uint64_t& position, XZipItem2& item, const AesSchedule& schedule) {
    struct stat st {};
    Fd source{OpenBoundedFile(item.m_sourcePath, static_cast<size_t>(-1), st)};
    if (source.fd < 0) return 0;
    // The size is taken afresh and replaces the one from AddFile. Bytes appended later are not
    // copied, and a file that shrinks during the copy makes the whole Write fail.
    const uint64_t length = static_cast<uint64_t>(st.st_size);
    item.m_fileSize = length;
    item.m_dataOffset = position;
    item.m_storedSize = 0;
    char buffer[kXZipChunk];

    if (item.m_method == 0) {
        uint64_t copied = 0;
        while (copied < length) {
            int want = static_cast<int>(std::min<uint64_t>(kXZipChunk, length - copied));
            ssize_t got = ::read(source.fd, buffer, static_cast<size_t>(want));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            if (!WriteAll(fd, buffer, static_cast<size_t>(got))) return 0;
            copied += static_cast<uint64_t>(got);
            ReportProgress(static_cast<uint64_t>(want));
        }
        item.m_storedSize = copied;
        position += copied;
        return copied == length ? 1 : 0;
    }

    if (item.m_method == 1) {
        // For 100 bytes, whole is 96; the last 4 are padded with 12 zeros to a full block, so 112
        // are stored. m_fileSize stays 100, which tells the reader what to drop.
        const uint64_t whole = length - length % 16;
        uint64_t done = 0;
        while (done < whole) {
            int want = static_cast<int>(std::min<uint64_t>(kXZipChunk, whole - done));
            if (!ReadExact(source.fd, buffer, want)) return 0;
            // Blocks are encrypted independently of each other, so the reader may decrypt in
            // slices of another size. The chunk size must stay a multiple of 16.
            if (!AesEcb(buffer, buffer, want, schedule) || !WriteAll(fd, buffer, static_cast<size_t>(want)))
                return 0;
            done += static_cast<uint64_t>(want);
            ReportProgress(static_cast<uint64_t>(want));
        }
        item.m_storedSize = whole;
        if (length % 16 != 0) {
            unsigned char block[16] = {};
            if (!ReadExact(source.fd, block, static_cast<int>(length % 16))) return 0;
            if (!AesEcb(block, block, 16, schedule) || !WriteAll(fd, block, 16)) return 0;
            item.m_storedSize += 16;
        }
        position += item.m_storedSize;
        return 1;
    }

    // Any other method stores nothing and is accepted just for an empty file, matching the
    // reader's size check.
    return length == 0 ? 1 : 0;
}

// Returns the length written, padding included, or -1 on failure. It needs the offsets and sizes
// that WriteItem has set.
long long CXZipWriter::WriteIndex(int fd, int archiveMethod, const AesSchedule& schedule) {
    std::string index;
    for (const auto& item : m_items) {
        unsigned char record[kXZipRecordSize];
        PutLE(record, static_cast<uint32_t>(item->m_method), 4);
        PutLE(record + 4, item->m_fileSize, 8);
        PutLE(record + 12, item->m_dataOffset, 8);
        PutLE(record + 20, item->m_storedSize, 8);
        PutLE(record + 28, item->m_name.size(), 4);
        index.append(reinterpret_cast<const char*>(record), sizeof record);
        index += item->m_name;
    }
    if (archiveMethod == 1) {
        // 37 bytes grow to 48. The padding is shorter than a record, so the reader's loop stops
        // before taking it for an entry.
        index.resize((index.size() + 15) / 16 * 16, '\0');
        if (!AesEcb(index.data(), index.data(), static_cast<long long>(index.size()), schedule)) return -1;
    } else if (archiveMethod != 0) {
        return -1;
    }
    // The header keeps the length in 32 bits.
    if (index.size() > INT32_MAX) return -1;
    if (!WriteAll(fd, index.data(), index.size())) return -1;
    return static_cast<long long>(index.size());
}

}  // namespace kelo
