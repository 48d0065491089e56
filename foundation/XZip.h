#pragma once
// XZip: the widget package archive. A 44-byte little-endian header ("XZip", version 2, archive method,
// index offset from byte 44, index length), the entries' data one after the other, then the index of
// 32-byte records plus names. Entries and the index are stored plain (method 0) or AES-128-ECB with
// zero padding to whole blocks (method 1). Entry names keep '\' between folder levels inside the
// archive; on disk they use '/'.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/Cipher.h"

namespace kelo {

// Progress messages of CXZipWriter::Write.
constexpr unsigned WM_XZIP_BEGIN = 4025;     // wParam: low 32 bits, lParam: high 32 bits of total bytes
constexpr unsigned WM_XZIP_PROGRESS = 4026;  // wParam: whole percent done
constexpr unsigned WM_XZIP_DONE = 4027;

// Receives the progress messages (message, wParam, lParam) in place of an owner window.
using XZipOwner = std::function<void(unsigned message, uint64_t wParam, int64_t lParam)>;

constexpr int kXZipVersion = 2;
constexpr int kXZipHeaderSize = 44;
constexpr int kXZipRecordSize = 32;  // an index record without its name
constexpr int kXZipMaxName = 260;
constexpr int kXZipMaxPassword = 16;
constexpr int kXZipChunk = 10240;

// The package password (setting "PackagePassword").
std::string GetPackagePassword();

// One entry.
struct XZipItem2 {
    std::string m_name;        // archive path, '\' between levels
    std::string m_sourcePath;  // file to add (writer only)
    uint64_t m_fileSize = 0;
    uint64_t m_dataOffset = 0;  // reader: base offset included
    uint64_t m_storedSize = 0;
    int32_t m_method = 1;
};

using XZipItemList = std::vector<std::unique_ptr<XZipItem2>>;

class CXZipWriter {
public:
    CXZipWriter() = default;
    CXZipWriter(const CXZipWriter&) = delete;
    CXZipWriter& operator=(const CXZipWriter&) = delete;

    // 1, or 0 (the stored password stays) for a null password or one longer than 16 characters.
    int SetPassword(const char* password);
    // Queues one file under an archive name; 0 when the source is not a readable file, or the name is
    // empty, longer than 260 bytes, holds one of "/:*?<>|" or is already queued (ignoring case).
    int AddFile(const std::string& sourcePath, const std::string& name, int method);
    // Queues every file below folder under its relative path as it is spelled ('\' between levels),
    // after prefix + '\' when prefix is not empty. 0 when folder is empty text or not a directory.
    int AddFolder(const std::string& folder, const std::string& prefix, int method);
    // Writes the archive (archive method 0 or 1), mode 0600. The file appears at path only when complete
    // (flushed to the disk): on any failure an earlier file at path is left as it was.
    int Write(const std::string& path, int archiveMethod);
    XZipItem2* FindItem(const std::string& name) const;

    // Progress messages go to owner while it is set; none by default.
    void SetOwner(XZipOwner owner) { m_owner = std::move(owner); }
    const XZipItemList& Items() const { return m_items; }
    size_t GetCount() const { return m_items.size(); }
    uint64_t TotalBytes() const { return m_totalBytes; }

private:
    int WriteItem(int fd, uint64_t& position, XZipItem2& item, const AesSchedule& schedule);
    long long WriteIndex(int fd, int archiveMethod, const AesSchedule& schedule);
    void ReportProgress(uint64_t n);
    void Notify(unsigned message, uint64_t wParam, int64_t lParam) const;

    XZipItemList m_items;
    XZipOwner m_owner;
    uint64_t m_totalBytes = 0;
    uint64_t m_bytesDone = 0;
    int32_t m_lastPercent = -1;
    std::string m_password;
};

class CXZipReader {
public:
    CXZipReader();
    ~CXZipReader();
    CXZipReader(const CXZipReader&) = delete;
    CXZipReader& operator=(const CXZipReader&) = delete;

    // Sets the password (its first 16 bytes make the key); call before Open.
    void SetPassword(const char* password);
    // Opens the archive that begins at baseOffset in path and reads its index; 1 or 0. Every index
    // value is checked against the file: an archive whose index or entries lie outside it, or whose
    // entry stores fewer bytes than its file size, does not open.
    int Open(const std::string& path, int64_t baseOffset = 0);
    void Close();
    bool IsOpen() const { return m_open; }

    // First entry whose name equals name ignoring case, or null.
    XZipItem2* FindItem(const char* name) const;
    // Writes the entry's file to path (created 0600 without following a link there; a path with a ".."
    // level is refused); 1 or 0. A file that could not be written whole is removed.
    int ExtractToFile(const char* name, const char* path);
    // Copies the entry's file into buffer, which holds at least the entry's m_fileSize bytes; 1 or 0.
    int ExtractToMemory(const char* name, char* buffer);
    // Extracts every entry below folder, creating sub-folders. Entries whose names are absolute, hold
    // ':' or a ".." level are passed over; nothing is created through a link. Files are made 0600 and
    // folders 0700; a file that could not be written whole is removed. Names are taken as a case-blind
    // file system takes them: levels that differ only in case are one folder (or file), spelled as the
    // first entry spelled it, and a later entry of the same name replaces the earlier one's bytes. 1 only
    // when every entry was extracted.
    int ExtractAll(const std::string& folder);

    const XZipItemList& Items() const { return m_items; }
    size_t GetCount() const { return m_items.size(); }
    int32_t ArchiveMethod() const { return m_archiveMethod; }
    int32_t Version() const { return m_version; }
    const std::string& ArchivePath() const { return m_archivePath; }

private:
    bool ReadIndex(int64_t baseOffset, uint64_t fileLength);
    int ExtractItemToFd(const XZipItem2& item, int fd);

    XZipItemList m_items;
    int32_t m_archiveMethod = 0;
    int32_t m_version = 0;
    int64_t m_indexOffset = 0;
    int32_t m_indexLength = 0;
    bool m_open = false;
    std::string m_archivePath;
    int m_fd = -1;
    std::string m_password;
    AesSchedule m_schedule;
};

// The version word of the archive at the start of path; 0 when it cannot be read or lacks "XZip".
int GetXZipVersion(const std::string& path);
// Appends the paths of the regular files below folder (names sorted; links to folders are not
// followed); 0 when folder is not a directory.
int ListFilesRecursive(const std::string& folder, std::vector<std::string>& list, int recurse);
// Creates the folders leading to a file path; 1.
int CreateItemFolders(const std::string& targetPath);
// Reads until n bytes arrived or a read gives nothing; 1 only for n bytes.
int ReadExact(int fd, void* buffer, int n);
// ECB decryption of length bytes; 0 when length is not a multiple of 16 or the schedule does not
// decrypt, else 1 (also for length 0).
int AesDecryptBuffer(const void* in, void* out, int length, const AesSchedule& schedule);

// Compares archive names ignoring ASCII case (the bytes of multibyte characters are compared as they are).
bool XZipNameEquals(const std::string& a, const std::string& b);
// The 16-byte archive key: the password's first 16 bytes, zero-filled.
void MakeXZipKey(const std::string& password, unsigned char key[16]);

}  // namespace kelo
