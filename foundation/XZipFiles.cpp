// Free helpers of the archive: version probe, folder listing and creation, exact reads, key and names.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "foundation/XZip.h"
#include "foundation/XZipDetail.h"
#include "platform/BoundedFile.h"
#include "platform/Settings.h"

namespace kelo {
namespace xzip_detail {

// write may take fewer bytes than asked for, so the loop goes on from the first byte not yet
// taken. A call interrupted by a signal is repeated, and n of 0 succeeds without a call.
bool WriteAll(int fd, const void* data, size_t n) {
    auto* p = static_cast<const char*>(data);
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// pwrite leaves the descriptor's own position alone, which lets CXZipWriter::Write fill in header
// bytes after the index is out.
bool PWriteAll(int fd, const void* data, size_t n, uint64_t offset) {
    auto* p = static_cast<const char*>(data);
    while (n > 0) {
        ssize_t w = ::pwrite(fd, p, n, static_cast<off_t>(offset));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
        offset += static_cast<uint64_t>(w);
    }
    return true;
}

bool PReadAll(int fd, void* data, size_t n, uint64_t offset) {
    auto* p = static_cast<char*>(data);
    while (n > 0) {
        ssize_t r = ::pread(fd, p, n, static_cast<off_t>(offset));
        if (r < 0 && errno == EINTR) continue;
        // pread gives 0 at the end of the file, so a range running past it fails even if its first
        // bytes have already arrived.
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
        offset += static_cast<uint64_t>(r);
    }
    return true;
}

bool IsDirectory(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void MakeFolders(const std::string& path) {
    if (path.empty() || IsDirectory(path)) return;
    // Starting at 1 skips the slash of an absolute path: "/a/b/c" makes "/a" and "/a/b" here and
    // the full path after the loop. For a level that exists, mkdir fails and the loop goes on.
    for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1))
        ::mkdir(path.substr(0, pos).c_str(), 0700);
    ::mkdir(path.c_str(), 0700);
}

}  // namespace xzip_detail

namespace {
constexpr char kDefaultPackagePassword[] = "tRwQmzcvbxlpa731";

void ListInto(const std::string& folder, std::vector<std::string>& list, bool recurse) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return;
    // Names are gathered and the handle closed before recursing, so a deep tree keeps one
    // directory open at a time. Sorting makes the order independent of the file system.
    std::vector<std::string> names;
    while (dirent* e = ::readdir(dir)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(std::move(n));
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
        std::string path = folder + '/' + n;
        struct stat lst {
        }, st{};
        // Both calls are needed: stat follows links, so a linked file is listed, while lstat
        // reveals a linked folder so it is not entered. A dangling link fails stat and is skipped.
        if (::lstat(path.c_str(), &lst) != 0 || ::stat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            // A link to a folder could lead back up the tree.
            if (recurse && !S_ISLNK(lst.st_mode)) ListInto(path, list, recurse);
        } else if (S_ISREG(st.st_mode)) {
            list.push_back(path);
        }
    }
}
}  // namespace

std::string GetPackagePassword() {
    return Settings::GetString("PackagePassword", kDefaultPackagePassword);
}

int GetXZipVersion(const std::string& path) {
    std::string head;
    if (ReadFileHead(path, 8, head) != 0 || head.size() != 8 || head.compare(0, 4, "XZip") != 0) return 0;
    return static_cast<int32_t>(
        xzip_detail::GetLE(reinterpret_cast<const unsigned char*>(head.data()) + 4, 4));
}

int ListFilesRecursive(const std::string& folder, std::vector<std::string>& list, int recurse) {
    if (!xzip_detail::IsDirectory(folder)) return 0;
    // ListInto adds its own slash, so "data//" becomes "data" and yields "data/x". A lone "/" is
    // kept.
    std::string base = folder;
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    ListInto(base, list, recurse != 0);
    return 1;
}

int CreateItemFolders(const std::string& targetPath) {
    size_t slash = targetPath.find_last_of('/');
    // A bare file name, or one directly under the root, needs no folder.
    if (slash != std::string::npos && slash > 0) xzip_detail::MakeFolders(targetPath.substr(0, slash));
    return 1;
}

// Reads from the descriptor's current position, so successive calls continue through the file. An
// early end gives 0; n of 0 gives 1.
int ReadExact(int fd, void* buffer, int n) {
    if (n < 0) return 0;
    auto* p = static_cast<char*>(buffer);
    int done = 0;
    while (done < n) {
        ssize_t r = ::read(fd, p + done, static_cast<size_t>(n - done));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        done += static_cast<int>(r);
    }
    return done == n ? 1 : 0;
}

int AesDecryptBuffer(const void* in, void* out, int length, const AesSchedule& schedule) {
    // The cipher works on whole 16-byte blocks and needs a schedule set up for decryption. The
    // reader passes the same buffer as in and out.
    if (length < 0 || length % 16 != 0 || !schedule.Decrypts()) return 0;
    if (length == 0) return 1;
    return AesEcb(in, out, length, schedule);
}

bool XZipNameEquals(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        // Only A to Z are folded, byte by byte and without the locale: 'A' (65) becomes 'a' (97),
        // while letters outside ASCII must match exactly.
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

// Shorter passwords are padded with zero bytes and longer ones cut at 16. Reader and writer both
// derive their key here, so a change would make existing encrypted archives unreadable.
void MakeXZipKey(const std::string& password, unsigned char key[16]) {
    std::memset(key, 0, 16);
    std::memcpy(key, password.data(), std::min<size_t>(password.size(), 16));
}

}  // namespace kelo
