/*
 * Keeps the widget lists in memory and mirrors each in a small XML file: position, recent, user,
 * deleted and running lists in a user's folder, the package information in the configuration
 * folder. The Read methods replace a list from its file. The changing methods edit the list and
 * mark it through Changed, which saves at once unless a batch is open. WriteDocument clears the
 * mark on success, keeps a failed text in m_pendingWrites for a retry and leaves refused files
 * alone. The package information must be loaded before the user list, because ReadUserWidgets
 * drops ids that have no package.
 */
#include "client/core/WidgetListStore.h"

#include "foundation/FileHelpers.h"
#include "platform/BoundedFile.h"
#include "protocol/WidgetInfo.h"
#include "protocol/WidgetPackage.h"
#include "protocol/XmlText.h"

#include <sys/stat.h>
#include <tinyxml.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>

namespace kelo {

namespace {

constexpr char kPositionFile[] = "wget_config.xml";
constexpr char kRecentFile[] = "wget_lt.xml";
constexpr char kUserWidgetsFile[] = "wget_ult.xml";
constexpr char kDeletedFile[] = "wget_delt.xml";
constexpr char kRunningFile[] = "wget_runlt.xml";
constexpr char kPackageInfoFile[] = "wget_info.xml";
constexpr char kListRoot[] = "Widgets";

// How a refusal names a list file.
constexpr char kWhatList[] = "widget list";

// The bytes TinyXML writes for a document into a file.
std::string DocumentText(const TiXmlDocument& doc) {
    char* buffer = nullptr;
    size_t size = 0;
    FILE* memory = open_memstream(&buffer, &size);
    // WriteDocument takes an empty text as a failure and reports it as ENOMEM.
    if (!memory) return {};
    doc.SaveFile(memory);
    // buffer and size are valid only after a flush or close, so the stream is closed before the
    // text is taken. The buffer is then ours to free.
    std::fclose(memory);
    std::string text(buffer, size);
    free(buffer);
    return text;
}

std::string IdListText(const std::vector<std::string>& ids, const int64_t* updateTime) {
    TiXmlDocument doc;
    TiXmlElement* root = doc.LinkEndChild(new TiXmlElement(kListRoot))->ToElement();
    // Passed as text because TinyXML's integer overload takes an int, which would cut a 64-bit
    // time. Only the deleted list carries this attribute; the other id lists pass null.
    if (updateTime) root->SetAttribute("updatetime", std::to_string(*updateTime));
    for (const std::string& id : ids) {
        TiXmlElement* item = root->LinkEndChild(new TiXmlElement("item"))->ToElement();
        item->SetAttribute("id", id);
    }
    return DocumentText(doc);
}

// A temporary name of the older writers: the list's name, a dot and six letters or digits (or, for the
// settings, ".tmp" and a process id).
bool IsOldLeftover(const std::string& name) {
    static const char* const kLists[] = {kPositionFile, kRecentFile,  kUserWidgetsFile,
                                         kDeletedFile,  kRunningFile, kPackageInfoFile};
    for (const char* list : kLists) {
        std::string prefix = std::string(list) + ".";
        // For "wget_lt.xml" the prefix with its dot has 12 characters, so only names of exactly 18
        // match: "wget_lt.xml.a1B2c3" does, the list "wget_lt.xml" itself does not.
        if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) continue;
        return std::all_of(name.begin() + static_cast<long>(prefix.size()), name.end(),
                           [](unsigned char c) { return std::isalnum(c) != 0; });
    }
    const std::string config = "config.xml.tmp";
    // At least one digit must follow: "config.xml.tmp4711" matches, "config.xml.tmp" alone does
    // not.
    return name.size() > config.size() && name.compare(0, config.size(), config) == 0 &&
           std::all_of(name.begin() + static_cast<long>(config.size()), name.end(),
                       [](unsigned char c) { return std::isdigit(c) != 0; });
}

// Visits the direct "item" children in document order. The next sibling is looked up from the item
// after the visit, so visit must not remove or delete the item it is given.
template <typename Visit>
void ForEachItem(TiXmlElement* root, Visit visit) {
    for (TiXmlElement* item = root->FirstChildElement("item"); item;
         item = item->NextSiblingElement("item")) {
        visit(*item);
    }
}

// False for an id already listed; the callers then skip Changed, so a duplicate causes no file
// write.
bool AddUnique(std::vector<std::string>& list, const std::string& id) {
    if (std::find(list.begin(), list.end(), id) != list.end()) return false;
    list.push_back(id);
    return true;
}

bool RemoveFirst(std::vector<std::string>& list, const std::string& id) {
    auto it = std::find(list.begin(), list.end(), id);
    if (it == list.end()) return false;
    list.erase(it);
    return true;
}

// Anything that stat can reach counts, a folder too; an error of any kind reads as not there.
bool PathExists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

}  // namespace

CWidgetListStore::CWidgetListStore(std::string configFolder, std::string widgetsFolder)
    : m_configFolder(std::move(configFolder)), m_widgetsFolder(std::move(widgetsFolder)) {}

// Gives the root element, or null when the file does not load or its root has another name. The
// element belongs to doc, so the caller's document must outlive its use. parsed is set as soon as
// the document loads, even if the root is wrong, and is otherwise left untouched.
TiXmlElement* CWidgetListStore::LoadList(TiXmlDocument& doc, const std::string& path, const char* rootName,
                                         bool* parsed) {
    int read = 0;
    bool loaded = LoadXmlFileExact(doc, path, &read);
    // Something else in a list's place (a FIFO, a device, a huge file) is told once and never written over.
    if (read != 0 && read != ENOENT) {
        ReportRefusedFile(kWhatList, path, read, kMaxXmlBytes);
        m_refusedFiles.insert(path);
        // A text still waiting for this path would otherwise be written over the refused file by
        // RetryPendingWrites.
        m_pendingWrites.erase(path);
    } else {
        // The refusal is lifted once the path reads normally or is gone, so saving works again.
        m_refusedFiles.erase(path);
    }
    if (!loaded) return nullptr;
    if (parsed) *parsed = true;
    TiXmlElement* root = doc.RootElement();
    return root && root->ValueStr() == rootName ? root : nullptr;
}

int CWidgetListStore::ReadPosition(const std::string& folder) {
    m_position = ManagerPosition{};
    TiXmlDocument doc;
    TiXmlElement* root = LoadList(doc, folder + kPositionFile, "config");
    if (!root) return 0;
    TiXmlElement* position = root->FirstChildElement("position");
    TiXmlElement* late = position ? position->FirstChildElement("late") : nullptr;
    // Taken only when all three attributes are there; otherwise the default position set above
    // stays whole. The answer is 1 in both cases, since the file itself was read.
    if (late && late->Attribute("type") && late->Attribute("x") && late->Attribute("y")) {
        m_position.type = std::atoi(late->Attribute("type"));
        m_position.x = std::atoi(late->Attribute("x"));
        m_position.y = std::atoi(late->Attribute("y"));
    }
    return 1;
}

int CWidgetListStore::WritePosition(const std::string& folder) {
    TiXmlDocument doc;
    // LinkEndChild hands each new element to its parent, so the document frees them all.
    TiXmlNode* position =
        doc.LinkEndChild(new TiXmlElement("config"))->LinkEndChild(new TiXmlElement("position"));
    TiXmlElement* late = position->LinkEndChild(new TiXmlElement("late"))->ToElement();
    late->SetAttribute("type", m_position.type);
    late->SetAttribute("x", m_position.x);
    late->SetAttribute("y", m_position.y);
    return WriteDocument(folder, kPositionList, folder + kPositionFile, DocumentText(doc));
}

int CWidgetListStore::ReadRecent(const std::string& folder) {
    m_recent.clear();
    TiXmlDocument doc;
    TiXmlElement* root = LoadList(doc, folder + kRecentFile, kListRoot);
    if (!root) return 0;
    ForEachItem(root, [&](TiXmlElement& item) {
        const char* id = item.Attribute("id");
        const char* name = item.Attribute("name");
        // An item without id or name is dropped. The length is not limited here; PutRecent trims
        // the list at the next addition.
        if (id && name) m_recent.emplace_back(id, name);
    });
    return 1;
}

int CWidgetListStore::WriteRecent(const std::string& folder) {
    TiXmlDocument doc;
    TiXmlElement* root = doc.LinkEndChild(new TiXmlElement(kListRoot))->ToElement();
    for (const auto& [id, name] : m_recent) {
        TiXmlElement* item = root->LinkEndChild(new TiXmlElement("item"))->ToElement();
        item->SetAttribute("id", id);
        item->SetAttribute("name", name);
    }
    return WriteDocument(folder, kRecentList, folder + kRecentFile, DocumentText(doc));
}

int CWidgetListStore::ReadUserWidgets(const std::string& folder) {
    m_userWidgets.clear();
    TiXmlDocument doc;
    bool parsed = false;
    TiXmlElement* root = LoadList(doc, folder + kUserWidgetsFile, kListRoot, &parsed);
    // Remembers that a list was there even if it turns out empty. RebuildScope uses this to tell a
    // user without widgets from one whose list was never read.
    if (parsed) m_userListRead = 1;
    if (!root) return 0;
    ForEachItem(root, [&](TiXmlElement& item) {
        const char* id = item.Attribute("id");
        // An id without package information is left out here and so disappears from the file at
        // the next save.
        if (id && HasPackage(id)) m_userWidgets.push_back(id);
    });
    return 1;
}

int CWidgetListStore::WriteUserWidgets(const std::string& folder) {
    return WriteDocument(folder, kUserList, folder + kUserWidgetsFile, IdListText(m_userWidgets, nullptr));
}

int CWidgetListStore::ReadDeleted(const std::string& folder) {
    m_deleted.clear();
    m_deletedFolder = folder;
    // The list in memory now comes from this folder, so an unsaved change to the former one must
    // not be written here.
    m_changed &= ~kDeletedList;
    TiXmlDocument doc;
    TiXmlElement* root = LoadList(doc, folder + kDeletedFile, kListRoot);
    if (!root) return 0;
    // Without the attribute, or without a readable file, m_updateTime keeps its earlier value.
    if (const char* time = root->Attribute("updatetime")) m_updateTime = std::strtoll(time, nullptr, 10);
    ForEachItem(root, [&](TiXmlElement& item) {
        if (const char* id = item.Attribute("id")) m_deleted.push_back(id);
    });
    return 1;
}

int CWidgetListStore::WriteDeleted(const std::string& folder) {
    return WriteDocument(folder, kDeletedList, folder + kDeletedFile, IdListText(m_deleted, &m_updateTime));
}

// The ids in the file go to m_restartQueue, not to m_running. m_running starts empty and is filled
// by AddRunning, and it alone is what WriteRunning saves.
int CWidgetListStore::ReadRunning(const std::string& folder) {
    m_restartQueue.clear();
    m_running.clear();
    TiXmlDocument doc;
    TiXmlElement* root = LoadList(doc, folder + kRunningFile, kListRoot);
    if (!root) return 0;
    ForEachItem(root, [&](TiXmlElement& item) {
        if (const char* id = item.Attribute("id")) m_restartQueue.push_back(id);
    });
    return 1;
}

int CWidgetListStore::WriteRunning(const std::string& folder) {
    return WriteDocument(folder, kRunningList, folder + kRunningFile, IdListText(m_running, nullptr));
}

void CWidgetListStore::ReadUserLists(const std::string& folder) {
    ReadPosition(folder);
    ReadRecent(folder);
    ReadUserWidgets(folder);
    ReadDeleted(folder);
    ReadRunning(folder);
    BindUserFolder(folder);
}

// Marks of unsaved user lists are dropped, because they meant the former folder; save those
// changes before binding. Texts in m_pendingWrites stay, as they are kept by full path and still
// go to the folder they were meant for.
void CWidgetListStore::BindUserFolder(const std::string& folder) {
    m_userFolder = m_deletedFolder = folder;
    m_changed &= kPackageList;  // the package information is nobody's: it waits for its save
}

// While a batch is open the marks only add up, and one later SaveChanges writes each marked list
// once.
void CWidgetListStore::Changed(unsigned lists) {
    m_changed |= lists;
    if (m_batchDepth == 0) SaveChanges();
}

void CWidgetListStore::SaveChanges() {
    // With no folder bound the marks stay set and nothing is written.
    if (!m_userFolder.empty()) {
        // A copy, so that an observer that binds another folder during one write cannot redirect
        // the writes that follow.
        const std::string folder = m_userFolder;
        if (m_changed & kPositionList) WritePosition(folder);
        if (m_changed & kRecentList) WriteRecent(folder);
        if (m_changed & kUserList) WriteUserWidgets(folder);
        if (m_changed & kRunningList) WriteRunning(folder);
    }
    // Has a folder of its own because ReadDeleted can bind it without the other user lists.
    if (!m_deletedFolder.empty() && (m_changed & kDeletedList)) WriteDeleted(std::string(m_deletedFolder));
    if (m_changed & kPackageList) SavePackageInfo();
    // Runs last: by now a list saved above has removed or replaced its older waiting text, so an
    // outdated document cannot overwrite the new one.
    RetryPendingWrites();
}

void CWidgetListStore::RetryPendingWrites() {
    for (auto it = m_pendingWrites.begin(); it != m_pendingWrites.end();) {
        // Copied because the erase below destroys the key, and the observer still needs the path
        // afterwards.
        const std::string path = it->first;
        int error = WriteFileAtomically(path, it->second, 0600);
        it = error ? std::next(it) : m_pendingWrites.erase(it);
        if (m_saveObserver) m_saveObserver(path, error);
    }
}

int CWidgetListStore::WriteDocument(const std::string& folder, unsigned list, const std::string& path,
                                    const std::string& text) {
    // The refusal was reported when the file was read. The mark in m_changed stays, and the
    // observer is not called.
    if (m_refusedFiles.count(path)) return 0;
    int error = text.empty() ? ENOMEM : WriteFileAtomically(path, text, 0600);
    if (error) {
        // Replaces any older text for this path, so only the latest state is retried. The mark is
        // not cleared either.
        m_pendingWrites[path] = text;
    } else {
        m_pendingWrites.erase(path);  // an older document that failed is out of date now
        // A mark speaks for the bound folder only. A copy written elsewhere, for example by
        // WriteUserLists with another folder, does not make the bound folder's file current, so
        // the mark must stay. The package list has just one place and needs no such test.
        if (list == kPackageList ||
            (list && folder == (list == kDeletedList ? m_deletedFolder : m_userFolder)))
            m_changed &= ~list;
    }
    if (m_saveObserver) m_saveObserver(path, error);
    return error ? 0 : 1;
}

void CWidgetListStore::RemoveLeftovers(const std::string& folder) {
    RemoveStaleTemporaries(folder);
    std::error_code ignored;
    // A folder that cannot be opened gives an empty walk instead of an exception.
    for (const auto& entry : std::filesystem::directory_iterator(folder, ignored)) {
        if (entry.is_regular_file(ignored) && IsOldLeftover(entry.path().filename().string()))
            std::filesystem::remove(entry.path(), ignored);
    }
}

// Writes all five lists whether marked or not. Nothing is returned; a write that fails waits in
// m_pendingWrites.
void CWidgetListStore::WriteUserLists(const std::string& folder) {
    WritePosition(folder);
    WriteRecent(folder);
    WriteUserWidgets(folder);
    WriteDeleted(folder);
    WriteRunning(folder);
}

void CWidgetListStore::RebuildWidgetInfo(WidgetInfoMap& map) {
    bool all = false;
    std::set<std::string> ids;
    if (!RebuildScope(all, ids)) return;
    // Scanned into a map of its own, so the caller's map keeps its old content until the scan is
    // done.
    WidgetInfoMap scanned;
    if (all)
        scanned.Fill(m_widgetsFolder, 1, 1);
    else
        scanned.FillFiltered(m_widgetsFolder, ids, 1, 1);
    AdoptRebuild(map, std::move(scanned), all);
}

// Chooses what to scan. With ids in the user list, only those are scanned. With an empty list that
// was never read, all is true and the whole folder is scanned. With an empty list that was read,
// the answer is false and the caller's map stays as it is, so a user who removed every widget does
// not get them all back.
bool CWidgetListStore::RebuildScope(bool& all, std::set<std::string>& ids) const {
    all = m_userWidgets.empty();
    ids = std::set<std::string>(m_userWidgets.begin(), m_userWidgets.end());
    return !all || m_userListRead == 0;
}

// all must be the value RebuildScope gave for this scan. After a full scan the ids found become
// the user list and are saved; after a filtered one the list stays as it was.
void CWidgetListStore::AdoptRebuild(WidgetInfoMap& map, WidgetInfoMap&& scanned, bool all) {
    map = std::move(scanned);
    if (!all) return;
    map.CollectIds(m_userWidgets);
    Changed(kUserList);
}

int CWidgetListStore::LoadPackageInfo() {
    m_packages.clear();
    TiXmlDocument doc;
    TiXmlElement* root = LoadList(doc, m_configFolder + kPackageInfoFile, kListRoot);
    if (!root) return 0;
    ForEachItem(root, [&](TiXmlElement& item) {
        const char* id = item.Attribute("id");
        const char* file = item.Attribute("file");
        const char* version = item.Attribute("version");
        // The name is appended to m_widgetsFolder below, so an item whose file is not a plain file
        // name is skipped.
        if (!id || !file || !version || !IsPlainFileName(file)) return;
        std::string path = m_widgetsFolder + file;
        WidgetInfo record;
        // The package is read only to see that it can be; record is thrown away and the version
        // kept is the one from the list. If an id appears twice, the later usable item wins.
        if (PathExists(path) && ReadWidgetPackage(&record, path.c_str(), 0, 0) == 0) {
            m_packages[id] = PackageInfo{id, file, version};
        }
    });
    return 1;
}

int CWidgetListStore::SavePackageInfo() {
    TiXmlDocument doc;
    TiXmlElement* root = doc.LinkEndChild(new TiXmlElement(kListRoot))->ToElement();
    for (const auto& [id, info] : m_packages) {
        TiXmlElement* item = root->LinkEndChild(new TiXmlElement("item"))->ToElement();
        item->SetAttribute("id", id);
        item->SetAttribute("file", info.file);
        item->SetAttribute("version", info.version);
    }
    return WriteDocument(m_configFolder, kPackageList, m_configFolder + kPackageInfoFile, DocumentText(doc));
}

bool CWidgetListStore::HasPackage(const std::string& id) const {
    return m_packages.count(id) != 0;
}

// Positive when the given version is newer than the stored one, and also when the package is
// unknown. The high part decides first: (1, 9) against (2, 0) gives -1, while (1, 5) against (1,
// 3) gives 1.
int32_t CWidgetListStore::ComparePackageVersion(const std::string& id, const std::string& version) const {
    auto it = m_packages.find(id);
    if (it == m_packages.end()) return 1;
    uint32_t givenHigh, givenLow, storedHigh, storedLow;
    ParseManifestVersion(version, givenHigh, givenLow);
    ParseManifestVersion(it->second.version, storedHigh, storedLow);
    if (givenHigh != storedHigh) return givenHigh > storedHigh ? 1 : -1;
    if (givenLow != storedLow) return givenLow > storedLow ? 1 : -1;
    return 0;
}

std::string CWidgetListStore::GetPackagePath(const std::string& id) const {
    auto it = m_packages.find(id);
    // Tested again because SetPackageInfo stores whatever file name it is given. Whether the file
    // exists is not checked here.
    if (it == m_packages.end() || !IsPlainFileName(it->second.file)) return {};
    return m_widgetsFolder + it->second.file;
}

int CWidgetListStore::SetPackageVersion(const std::string& id, const std::string& version) {
    auto it = m_packages.find(id);
    if (it == m_packages.end()) {
        // A new package gets its file name from its id, "clock" becoming "clock.fenwo"; a known
        // one keeps its file and changes only its version.
        m_packages[id] = PackageInfo{id, id + ".fenwo", version};
    } else {
        it->second.version = version;
    }
    Changed(kPackageList);
    return 1;
}

int CWidgetListStore::SetPackageInfo(const std::string& id, const PackageInfo& info) {
    m_packages[id] = info;
    Changed(kPackageList);
    return 1;
}

void CWidgetListStore::RemovePackageInfo(const std::string& id) {
    if (m_packages.erase(id) != 0) Changed(kPackageList);
}

bool CWidgetListStore::ContainsUserWidget(const std::string& id) const {
    return std::find(m_userWidgets.begin(), m_userWidgets.end(), id) != m_userWidgets.end();
}

// The id is not checked against the packages here, but the next ReadUserWidgets drops it if its
// package information is missing by then.
bool CWidgetListStore::AddUserWidget(const std::string& id) {
    if (!AddUnique(m_userWidgets, id)) return false;
    Changed(kUserList);
    return true;
}
bool CWidgetListStore::RemoveUserWidget(const std::string& id) {
    if (!RemoveFirst(m_userWidgets, id)) return false;
    Changed(kUserList);
    return true;
}

void CWidgetListStore::SwapUserWidgets(const std::string& first, const std::string& second) {
    auto a = std::find(m_userWidgets.begin(), m_userWidgets.end(), first);
    auto b = std::find(m_userWidgets.begin(), m_userWidgets.end(), second);
    // Both ids must be listed, otherwise the order stays and nothing is saved.
    if (a == m_userWidgets.end() || b == m_userWidgets.end()) return;
    std::iter_swap(a, b);
    Changed(kUserList);
}

bool CWidgetListStore::AddDeleted(const std::string& id) {
    if (!AddUnique(m_deleted, id)) return false;
    Changed(kDeletedList);
    return true;
}
bool CWidgetListStore::RemoveDeleted(const std::string& id) {
    if (!RemoveFirst(m_deleted, id)) return false;
    Changed(kDeletedList);
    return true;
}
bool CWidgetListStore::AddRunning(const std::string& id) {
    if (!AddUnique(m_running, id)) return false;
    Changed(kRunningList);
    return true;
}
bool CWidgetListStore::RemoveRunning(const std::string& id) {
    if (!RemoveFirst(m_running, id)) return false;
    Changed(kRunningList);
    return true;
}

void CWidgetListStore::SetUpdateTime(int64_t time) {
    if (m_updateTime == time) return;
    m_updateTime = time;
    // The time is stored as an attribute of the deleted list's file, so that is the list to save.
    Changed(kDeletedList);
}

void CWidgetListStore::SetPosition(const ManagerPosition& position) {
    m_position = position;
    Changed(kPositionList);
}

bool CWidgetListStore::PutRecent(const std::string& id, const std::string& name) {
    if (id.empty() || name.empty()) return false;
    // Holds back the save that RemoveRecent would start, so the list is not written in between
    // without this entry.
    Batch batch(*this);
    RemoveRecent(id);
    // The newest entry goes first and the oldest fall off the end. Putting B into A, B, C gives B,
    // A, C, with the name given now.
    m_recent.insert(m_recent.begin(), {id, name});
    while (m_recent.size() > kMaxRecent) m_recent.pop_back();
    Changed(kRecentList);
    return true;
}

void CWidgetListStore::RemoveRecent(const std::string& id) {
    auto it =
        std::find_if(m_recent.begin(), m_recent.end(), [&](const auto& pair) { return pair.first == id; });
    if (it == m_recent.end()) return;
    m_recent.erase(it);
    Changed(kRecentList);
}

}  // namespace kelo
