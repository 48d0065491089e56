#include "protocol/WidgetPackage.h"

#include "foundation/FileHelpers.h"
#include "foundation/InstallPaths.h"
#include "foundation/XZip.h"
#include "foundation/XmlDocument.h"
#include "platform/BoundedFile.h"
#include "platform/Registry.h"
#include "platform/Settings.h"
#include "platform/Shell.h"
#include "protocol/XmlText.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <tinyxml.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <vector>

namespace fs = std::filesystem;

namespace kelo {

namespace {

constexpr char kManifestName[] = "index.xml";
constexpr char kPackageExtension[] = ".fenwo";
constexpr long long kDefaultMaxPackageBytes = 100LL * 1024 * 1024;

std::mutex g_workspaceMutex;
PackageWorkspace g_workspace;

std::string AsciiLower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

bool EqualsNoCase(const std::string& a, const std::string& b) {
    return AsciiLower(a) == AsciiLower(b);
}

std::string Trim(const std::string& text) {
    const char* space = " \t\r\n";
    size_t first = text.find_first_not_of(space);
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

bool IsDirectory(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A folder made for one piece of work, removed with everything in it when the work is done.
class WorkFolder {
public:
    explicit WorkFolder(const std::string& beside) { m_made = CreateTemporaryFolder(beside, m_path); }
    ~WorkFolder() {
        if (m_made) Remove();
    }
    WorkFolder(const WorkFolder&) = delete;
    WorkFolder& operator=(const WorkFolder&) = delete;
    bool Made() const { return m_made; }
    std::string Path() const { return m_path + "/"; }
    // The folder now lives elsewhere (or is gone): nothing to remove.
    void Release() { m_made = false; }
    void Remove() {
        std::error_code ignored;
        fs::remove_all(m_path, ignored);
        m_made = false;
    }
    const std::string& Name() const { return m_path; }

private:
    std::string m_path;
    bool m_made = false;
};

// Puts the folder fresh in place of target (a folder or nothing) in one step. After it, fresh names the
// old folder, when there was one; false when target is something else or the rename fails.
bool SwapIntoPlace(const std::string& fresh, const std::string& target, bool& hadOld) {
    hadOld = false;
    struct stat st {};
    if (lstat(target.c_str(), &st) != 0) {
        if (rename(fresh.c_str(), target.c_str()) == 0) return true;
        if (errno != EEXIST && errno != ENOTEMPTY) return false;
        if (lstat(target.c_str(), &st) != 0) return false;  // made meanwhile by another unpack: exchange
    }
    if (!S_ISDIR(st.st_mode)) return false;
    if (renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
        hadOld = true;
        return true;
    }
    if (errno != EINVAL && errno != ENOSYS) return false;
    // A file system without the exchange: the old folder moves aside first, for a moment nothing is there.
    std::string aside;
    if (!CreateTemporaryFolder(target, aside) || rmdir(aside.c_str()) != 0) return false;
    if (rename(target.c_str(), aside.c_str()) != 0) return false;
    if (rename(fresh.c_str(), target.c_str()) != 0) {
        rename(aside.c_str(), target.c_str());
        return false;
    }
    hadOld = rename(aside.c_str(), fresh.c_str()) == 0;
    if (!hadOld) {
        std::error_code ignored;
        fs::remove_all(aside, ignored);
    }
    return true;
}

// Whether a package file is not larger than a package may be.
bool WithinSizeCap(const struct stat& st) {
    return static_cast<uint64_t>(st.st_size) <= MaxPackageBytes();
}

std::string FolderOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
}

// The levels of a start file named inside the package ('\\' or '/' between them); false when it would
// leave the package (absolute, a drive, or a ".." level). An empty name gives no levels.
bool SplitStartFile(const std::string& startFile, std::vector<std::string>& levels) {
    levels.clear();
    if (startFile.empty()) return true;
    if (startFile[0] == '/' || startFile[0] == '\\' || startFile.find(':') != std::string::npos ||
        startFile.find('\0') != std::string::npos)
        return false;
    std::string normalized = startFile;
    std::replace(normalized.begin(), normalized.end(), '\\', '/');
    size_t start = 0;
    while (true) {
        size_t slash = normalized.find('/', start);
        std::string piece =
            normalized.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (piece == "..") return false;
        if (!piece.empty() && piece != ".") levels.push_back(piece);
        if (slash == std::string::npos) return true;
        start = slash + 1;
    }
}

// The start file in the unpacked folder, each level matched without regard to case when it is not found
// as it is (the manifest's name is lower-cased, the archive keeps its own case, and pages written on
// case-blind file systems name files in any case). Of several spellings the first in byte order is taken,
// so the answer does not hang on the order of the folder's listing. Levels that are not found keep the
// given name.
std::string ResolveStartFile(const std::string& folder, const std::vector<std::string>& levels) {
    std::string path = folder;
    for (size_t i = 0; i < levels.size(); ++i) {
        std::string name = levels[i];
        std::error_code ec;
        if (!fs::exists(path + name, ec)) {
            std::string found;
            for (const fs::directory_entry& entry : fs::directory_iterator(path, ec)) {
                std::string candidate = entry.path().filename().string();
                if (EqualsNoCase(candidate, name) && (found.empty() || candidate < found)) found = candidate;
            }
            if (!found.empty()) name = found;
        }
        path += name;
        if (i + 1 < levels.size()) path += '/';
    }
    return path;
}

int KindFromType(const std::string& type) {
    std::string lower = AsciiLower(type);
    if (lower == "html") return kWidgetKindHtml;
    if (lower == "swf") return kWidgetKindSwf;
    if (lower == "exe") return kWidgetKindExe;
    if (lower == "app") return kWidgetKindApp;
    return -1;
}

int KindFromExtension(const std::string& startFile) {
    size_t dot = startFile.rfind('.');
    if (dot == std::string::npos || dot == 0) return -1;
    std::string extension = AsciiLower(startFile.substr(dot + 1));
    if (extension == "html" || extension == "htm") return kWidgetKindHtml;
    if (extension == "swf") return kWidgetKindSwf;
    if (extension == "exe") return kWidgetKindExe;
    return -1;
}

int Dimension(const std::string& text) {
    int value = std::atoi(text.c_str());
    return value < 1 ? 0 : value;
}

std::string ApplicationPath(const std::string& regKey, const std::string& regName) {
    std::string value;
    if (regKey.empty()) return value;
    std::unique_ptr<RegistryKey> key =
        RegistryKey::Open(HKEY_LOCAL_MACHINE, regKey, KEY_READ | KEY_CREATE_SUB_KEY | KEY_SET_VALUE);
    if (key && !key->QueryString(regName, value, 260)) value.clear();
    return value;
}

// Reads the manifest's fields into the record; a WidgetPackageResult.
int ReadManifest(CXZipReader& reader, WidgetInfo& record, const char* path, bool& isAddress,
                 std::string& startFile) {
    XZipItem2* manifest = reader.FindItem(kManifestName);
    if (!manifest) return kPackageNoManifest;
    if (manifest->m_fileSize > kMaxManifestBytes) return kPackageNoMemory;
    std::string buffer(manifest->m_fileSize + 1, '\0');
    if (!reader.ExtractToMemory(manifest->m_name.c_str(), buffer.data())) return kPackageNotParsed;
    buffer.resize(std::strlen(buffer.c_str()));
    return ReadManifestText(buffer, record, path, isAddress, startFile);
}

}  // namespace

int ReadManifestText(const std::string& text, WidgetInfo& record, const char* path, bool& isAddress,
                     std::string& startFile) {
    CXmlDocument doc;
    if (!doc.SetDocument(text.c_str())) return kPackageNotParsed;
    if (!doc.FindElement("DQWidget")) return kPackageNoRoot;

    record.flags = kWidgetFlagManifestRead;
    record.packagePath = path;
    record.id = doc.GetAttribute("ID");
    record.name = doc.GetAttribute("Name");
    if (record.id.empty()) {
        if (record.name.empty()) return kPackageNoId;
        record.id = record.name;
    }
    if (!IsSafeWidgetId(record.id)) return kPackageNoId;

    record.version = doc.GetAttribute("Version");
    record.pubDate = doc.GetAttribute("PubDate");
    record.build = doc.GetAttribute("Build");
    startFile = AsciiLower(Trim(doc.GetAttribute("StartupFile")));
    record.width = Dimension(doc.GetAttribute("OrigWidth"));
    record.height = Dimension(doc.GetAttribute("OrigHeight"));
    record.runEnvironment = std::atoi(doc.GetAttribute("RunEnvironment").c_str());

    uint32_t high = 0, low = 0;
    ParseManifestVersion(record.version, high, low);
    isAddress = false;
    if (high > 0x10000 || (high == 0x10000 && low != 0)) {
        int kind = KindFromType(doc.GetAttribute("type"));
        if (kind < 0) return kPackageBadKind;
        record.kind = kind;
        if (kind == kWidgetKindApp) {
            record.regKey = doc.GetAttribute("regkey");
            record.regName = doc.GetAttribute("regname");
            record.startTarget = ApplicationPath(record.regKey, record.regName);
        }
        isAddress = EqualsNoCase(doc.GetAttribute("srcfrom"), "web");
    } else {
        int kind = KindFromExtension(startFile);
        if (kind < 0) return kPackageBadKind;
        record.kind = kind;
    }

    if (doc.EnterElement() && doc.FindElement("description")) record.description = doc.GetData();
    return kPackageRead;
}

bool SplitPackageStartFile(const std::string& startFile, std::vector<std::string>& levels) {
    return SplitStartFile(startFile, levels);
}

namespace {

// Written into a freshly unpacked folder before it takes its place: the manifest version and the size of
// the package it came from. A later read of a package with the same two leaves the folder as it is.
constexpr char kUnpackStamp[] = ".kelo-unpacked";

std::string UnpackStampText(const WidgetInfo& record, const struct stat& package) {
    return record.version + "\n" + std::to_string(static_cast<uint64_t>(package.st_size)) + "\n";
}

bool WriteUnpackStamp(const std::string& folder, const std::string& text) {
    int fd =
        open((folder + kUnpackStamp).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return close(fd) == 0 && ok;
}

// Whether folder (ending in '/') holds the unpacked files of this package: its stamp names the same
// version and package size, and every entry is there with its size (so files that a crash left empty
// are unpacked again).
bool UnpackedAlready(const std::string& folder, const WidgetInfo& record, const struct stat& package,
                     const CXZipReader& reader) {
    const std::string expected = UnpackStampText(record, package);
    std::string stamp;  // one byte more is read: a longer stamp is another one
    if (ReadFileHead(folder + kUnpackStamp, expected.size() + 1, stamp, O_RDONLY | O_NOFOLLOW) != 0 ||
        stamp != expected)
        return false;
    for (const auto& item : reader.Items()) {
        std::string name = item->m_name;
        std::replace(name.begin(), name.end(), '\\', '/');
        if (name.empty() || name[0] == '/' || name.find("..") != std::string::npos) return false;
        struct stat st {};
        if (lstat((folder + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
            static_cast<uint64_t>(st.st_size) != item->m_fileSize)
            return false;
    }
    return true;
}

// Makes a folder that holds exactly the files of the package at path its unpacked folder target, stamped
// as an unpack of that package, when there is none yet (an existing one, which a running widget may use,
// is left to the next unpack).
void AdoptAsUnpacked(WorkFolder& work, const std::string& path, const std::string& target) {
    struct stat st {};
    if (lstat(target.c_str(), &st) == 0) return;
    CXZipReader reader;
    reader.SetPassword(GetPackagePassword().c_str());
    if (stat(path.c_str(), &st) != 0 || !reader.Open(path)) return;
    WidgetInfo record;
    bool isAddress = false;
    std::string startFile;
    if (ReadManifest(reader, record, path.c_str(), isAddress, startFile) != kPackageRead) return;
    if (!WriteUnpackStamp(work.Path(), UnpackStampText(record, st))) return;
    if (rename(work.Name().c_str(), target.c_str()) == 0) work.Release();
}

// reuse: the package is the one its pictures were taken from before, so a picture already there with the
// entry's size stays.
int ExtractPictures(CXZipReader& reader, WidgetInfo& record, const std::string& packagePath, bool reuse) {
    std::string packageFolder = FolderOf(packagePath);
    std::error_code noFolder;
    if (packageFolder[0] != '/') packageFolder = fs::current_path(noFolder).string() + "/" + packageFolder;
    // Beside the package: in the install tree, where the widget's data file may lie as well.
    std::string pictureFolder = GuardedInstallFolder(packageFolder + record.id, "picture folder");
    if (pictureFolder.empty() || !IsDirectory(pictureFolder)) return kPackagePictureFolder;
    for (size_t i = 0; i < kWidgetPictures.size(); ++i) {
        const WidgetPictureEntry& picture = kWidgetPictures[i];
        if (!reader.FindItem(picture.entryName)) {
            if (i == kPictureThumbOn) record.pictures[i].clear();
            continue;
        }
        std::string target = pictureFolder + picture.entryName;
        struct stat st {};
        const XZipItem2* item = reader.FindItem(picture.entryName);
        bool kept = reuse && item && lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                    static_cast<uint64_t>(st.st_size) == item->m_fileSize;
        if (kept || reader.ExtractToFile(picture.entryName, target.c_str())) {
            record.flags |= picture.flag;
            record.pictures[i] = target;
        }
    }
    return kPackageRead;
}

}  // namespace

uint64_t MaxPackageBytes() {
    long long bytes = Settings::GetInt("MaxPackageBytes", kDefaultMaxPackageBytes);
    return bytes > 0 ? static_cast<uint64_t>(bytes) : static_cast<uint64_t>(kDefaultMaxPackageBytes);
}

PackageWorkspace GetPackageWorkspace() {
    PackageWorkspace workspace;
    {
        std::lock_guard<std::mutex> lock(g_workspaceMutex);
        workspace = g_workspace;
    }
    if (workspace.tempFolder.empty()) workspace.tempFolder = GetSpecialFolder(SpecialFolder::Temp);
    if (!workspace.tempFolder.empty() && workspace.tempFolder.back() != '/') workspace.tempFolder += '/';
    if (!workspace.freeBytes) {
        workspace.freeBytes = [](const std::string& folder) { return GetDiskFreeBytes(folder.c_str()); };
    }
    return workspace;
}

void SetPackageWorkspace(const PackageWorkspace& workspace) {
    std::lock_guard<std::mutex> lock(g_workspaceMutex);
    g_workspace = workspace;
}

namespace {

// Not one of the ids asked for: nothing was unpacked or extracted.
constexpr int kPackageNotWanted = -1;

int ReadPackage(WidgetInfo* record, const char* path, int extractPictures, int unpack,
                const std::set<std::string>* ids) {
    struct stat st {};
    if (!record || !path || stat(path, &st) != 0) return kPackageMissing;
    if (!WithinSizeCap(st)) return kPackageTooLarge;
    if (GetXZipVersion(path) != kXZipVersion) return kPackageNotXZip;
    CXZipReader reader;
    reader.SetPassword(GetPackagePassword().c_str());
    if (!reader.Open(path)) return kPackageNotOpened;

    bool isAddress = false;
    std::string startFile;
    int result = ReadManifest(reader, *record, path, isAddress, startFile);
    if (result != kPackageRead) return result;
    if (ids && ids->count(record->id) == 0) return kPackageNotWanted;

    std::vector<std::string> startLevels;
    bool needsStartFile = record->kind != kWidgetKindApp && !isAddress;
    // A start file may carry a query ("main.htm?uid={uid}"); no Windows file name holds a '?', so the file
    // ends there and the query goes along with the file found.
    std::string startQuery;
    if (size_t mark = needsStartFile ? startFile.find('?') : std::string::npos; mark != std::string::npos) {
        startQuery = startFile.substr(mark);
        startFile.erase(mark);
    }
    if (needsStartFile && !SplitStartFile(startFile, startLevels)) return kPackageBadKind;

    bool unchanged = false;
    if (unpack) {
        PackageWorkspace workspace = GetPackageWorkspace();
        if (workspace.tempFolder.empty()) return kPackageUnpackFailed;
        std::string target = workspace.tempFolder + record->id;
        std::string folder = target + "/";
        // Only what changed since the last unpack is unpacked again.
        unchanged = UnpackedAlready(folder, *record, st, reader);
        if (!unchanged) {
            if (workspace.freeBytes(workspace.tempFolder) < kPackageMinFreeBytes) return kPackageLowSpace;
            WorkFolder fresh(target);
            if (!fresh.Made() || !reader.ExtractAll(fresh.Path()) ||
                !WriteUnpackStamp(fresh.Path(), UnpackStampText(*record, st)))
                return kPackageUnpackFailed;
            bool hadOld = false;
            if (!SwapIntoPlace(fresh.Name(), target, hadOld)) return kPackageUnpackFailed;
            if (!hadOld) fresh.Release();  // fresh now names the old files, when there were any
        }
        record->unpackFolder = folder;
        // An application keeps the path from the registry.
        if (needsStartFile) {
            record->startTarget = ResolveStartFile(folder, startLevels) + startQuery;
        } else if (record->kind != kWidgetKindApp) {
            record->startTarget = startFile;  // an address
        }
    }

    if (extractPictures) {
        result = ExtractPictures(reader, *record, path, unchanged);
        if (result != kPackageRead) return result;
    }
    reader.Close();
    return kPackageRead;
}

}  // namespace

int ReadWidgetPackage(WidgetInfo* record, const char* path, int extractPictures, int unpack) {
    return ReadPackage(record, path, extractPictures, unpack, nullptr);
}

std::string ResolveUnpackedFile(const std::string& folder, const std::string& name) {
    std::vector<std::string> levels;
    if (!SplitStartFile(name, levels) || levels.empty()) return {};
    return ResolveStartFile(folder, levels);
}

std::string ResolveUnpackedFileInside(const std::string& folder, const std::string& name) {
    if (folder.empty()) return {};
    std::string path = ResolveUnpackedFile(folder.back() == '/' ? folder : folder + '/', name);
    if (path.empty()) return {};
    std::error_code ec;
    fs::path real = fs::canonical(path, ec);
    if (ec) return {};
    fs::path base = fs::canonical(folder, ec);
    if (ec) return {};
    std::string file = real.string();
    std::string inside = base.string();
    if (inside.empty() || inside.back() != '/') inside += '/';
    if (file.size() <= inside.size() || file.compare(0, inside.size(), inside) != 0) return {};
    if (!fs::is_regular_file(real, ec)) return {};
    return file;
}

int WriteWidgetPackage(const std::string& path, const std::string& id) {
    struct stat st {};
    if (!IsSafeWidgetId(id) || stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    if (!WithinSizeCap(st) || GetXZipVersion(path) != kXZipVersion) return 0;
    CXZipReader reader;
    reader.SetPassword(GetPackagePassword().c_str());
    if (!reader.Open(path)) return 0;

    PackageWorkspace workspace = GetPackageWorkspace();
    if (workspace.tempFolder.empty() || workspace.freeBytes(workspace.tempFolder) < kPackageMinFreeBytes)
        return 0;

    // A folder of its own, not the unpacked folder of the id, which a running widget may be using.
    WorkFolder work(workspace.tempFolder + id);
    if (!work.Made() || !reader.ExtractAll(work.Path())) return 0;
    std::string manifestName;
    for (const auto& item : reader.Items()) {
        if (EqualsNoCase(item->m_name, kManifestName)) {
            manifestName = item->m_name;
            break;
        }
    }
    reader.Close();
    if (manifestName.empty()) return 0;

    std::replace(manifestName.begin(), manifestName.end(), '\\', '/');
    std::string manifestPath = work.Path() + manifestName;
    std::string text;
    if (ReadBoundedFile(manifestPath, kMaxManifestBytes, text) != 0) return 0;
    TiXmlDocument doc;
    if (!ParseXmlExact(doc, text)) return 0;
    TiXmlElement* root = doc.FirstChildElement("DQWidget");
    if (!root) return 0;
    // The manifest reader matches attribute names without regard to case: an old "id" spelled
    // otherwise would shadow the new ID.
    for (TiXmlAttribute* attribute = root->FirstAttribute(); attribute;) {
        TiXmlAttribute* next = attribute->Next();
        if (EqualsNoCase(attribute->NameTStr(), "ID")) root->RemoveAttribute(attribute->Name());
        attribute = next;
    }
    root->SetAttribute("ID", id);
    if (!doc.SaveFile(manifestPath.c_str())) return 0;

    CXZipWriter writer;
    writer.SetPassword(GetPackagePassword().c_str());
    if (!writer.AddFolder(work.Path(), "", 1)) return 0;
    // The writer puts the new archive beside the package and renames it over the package when complete.
    if (!writer.Write(path, 0)) return 0;
    // The work folder now holds the new package's files as an unpack would leave them: stamped, it becomes
    // the id's unpacked folder when there is none, so the read that follows the rewrite of a new download
    // need not unpack (nor make and remove a folder of files per package). Without it the package is
    // rewritten all the same.
    AdoptAsUnpacked(work, path, workspace.tempFolder + id);
    return 1;
}

int ScanWidgetPackages(const std::string& folder, WidgetInfoMap* map, int extractPictures, int unpack,
                       const std::set<std::string>* ids) {
    if (folder.empty() || !map || !IsDirectory(folder)) return 0;
    std::string base = folder.back() == '/' ? folder : folder + "/";
    std::vector<std::string> names;
    std::error_code ec;
    for (const fs::directory_entry& entry : fs::directory_iterator(base, ec)) {
        std::string name = entry.path().filename().string();
        size_t extension = sizeof(kPackageExtension) - 1;
        if (name.size() < extension ||
            !EqualsNoCase(name.substr(name.size() - extension), kPackageExtension)) {
            continue;
        }
        if (entry.is_directory(ec)) continue;
        names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        WidgetInfo record;
        std::string path = base + name;
        // Packages of other ids are neither unpacked nor their pictures taken.
        if (ReadPackage(&record, path.c_str(), extractPictures, unpack, ids) != kPackageRead) continue;
        map->Insert(record);
    }
    return 1;
}

int WidgetInfoMap::Fill(const std::string& folder, int extractPictures, int unpack) {
    Clear();
    ScanWidgetPackages(folder, this, extractPictures, unpack);
    return 1;
}

int WidgetInfoMap::FillFiltered(const std::string& folder, const std::set<std::string>& ids,
                                int extractPictures, int unpack) {
    Clear();
    ScanWidgetPackages(folder, this, extractPictures, unpack, &ids);
    return 1;
}

}  // namespace kelo
