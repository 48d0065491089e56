#pragma once
// The widget lists: per user, the widgets the user has (in display order), the running, locally
// deleted and recently used widgets and the management window's position; for all users, the
// installed packages with their versions. Kept in memory and in six small TinyXML files.
//
// Saving: every file is written atomically (a temporary file beside it, flushed to the disk, renamed).
// The package information is saved as it changes, the per-user lists as they change into the user folder
// they are bound to (the folder they were read from at sign-in); unbound (nobody signed in) those live in
// memory only. Changes made while a Batch is open are saved together when the last one closes: the
// changes of one operation, or of a whole synchronisation's downloads, cost one write per file (until
// then the files hold what they held before). A write that fails keeps its document to be written again
// by the next save of any list (and is told to the save observer); the lists in memory stay as they are.
// A list file that was refused when read (no regular file, or too large) is never written over.

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

class TiXmlDocument;
class TiXmlElement;

namespace kelo {

class WidgetInfoMap;

struct PackageInfo {
    std::string id;
    std::string file;  // name inside the widgets folder, normally the id followed by ".fenwo"
    std::string version;
};

struct ManagerPosition {
    int32_t type = 0;
    int32_t x = -1;
    int32_t y = -1;
};

class CWidgetListStore {
public:
    static constexpr size_t kMaxRecent = 10;

    // Both folders end in '/': the configuration folder holds wget_info.xml, the widgets folder the
    // packages.
    CWidgetListStore(std::string configFolder, std::string widgetsFolder);

    // Per-user files in a user's widget folder (ending in '/'); each returns 1 when the file was read
    // or written, else 0. A reader first empties its list; a file it cannot use leaves it so.
    int ReadPosition(const std::string& folder);
    int WritePosition(const std::string& folder);
    int ReadRecent(const std::string& folder);
    int WriteRecent(const std::string& folder);
    int ReadUserWidgets(const std::string& folder);  // keeps only ids with package information
    int WriteUserWidgets(const std::string& folder);
    // Also binds the deleted list (and the update time) to the folder: the sign-in reads it before the rest.
    int ReadDeleted(const std::string& folder);
    int WriteDeleted(const std::string& folder);
    int ReadRunning(const std::string& folder);  // fills the restart queue, empties the running list
    int WriteRunning(const std::string& folder);

    // The sign-in reads and the saves of all five per-user files, in their fixed order. Reading binds
    // the lists to the folder.
    void ReadUserLists(const std::string& folder);
    void WriteUserLists(const std::string& folder);

    // The folder the per-user lists are saved to as they change (ending in '/'); empty: nowhere.
    void BindUserFolder(const std::string& folder);
    const std::string& UserFolder() const { return m_userFolder; }
    // Saves the per-user files changed since they were last written to the bound folder; with nothing
    // bound, only the writes that wait for a retry are tried again.
    void SaveChanges();
    // Changes made while a Batch lives are saved together when the last one ends.
    class Batch {
    public:
        explicit Batch(CWidgetListStore& store) : m_store(store) { ++m_store.m_batchDepth; }
        ~Batch() {
            if (--m_store.m_batchDepth == 0) m_store.SaveChanges();
        }
        Batch(const Batch&) = delete;
        Batch& operator=(const Batch&) = delete;

    private:
        CWidgetListStore& m_store;
    };
    // Told of every write: the file's path and 0, or the errno of a write that failed (its document is
    // kept for a retry).
    using SaveObserver = std::function<void(const std::string& path, int error)>;
    void SetSaveObserver(SaveObserver observer) { m_saveObserver = std::move(observer); }
    // Writes that failed and wait for a retry, by path.
    size_t PendingWrites() const { return m_pendingWrites.size(); }
    void RetryPendingWrites();

    // Removes from a folder of lists the temporary files that writers of earlier runs left behind,
    // in the older naming too; at start-up, while no other writer of the lists can run.
    static void RemoveLeftovers(const std::string& folder);
    // Rebuilds the records after the sign-in reads, pictures extracted and packages unpacked: only
    // the user's widgets when there are any; all packages (and the user list from them) when no user
    // list was ever read; otherwise the records stay.
    void RebuildWidgetInfo(WidgetInfoMap& map);
    // The same in two steps, so that the packages can be read on another thread: which packages the
    // rebuild reads (false: none; else all of them, or those of ids), and taking the records read.
    bool RebuildScope(bool& all, std::set<std::string>& ids) const;
    void AdoptRebuild(WidgetInfoMap& map, WidgetInfoMap&& scanned, bool all);

    // The installed packages (wget_info.xml of the configuration folder). The setters save as the
    // per-user lists do (at once, or when the last Batch closes); SavePackageInfo writes at once.
    int LoadPackageInfo();
    int SavePackageInfo();
    bool HasPackage(const std::string& id) const;
    // 1 when the id is unknown or version is newer than the stored one, 0 when equal, -1 when older.
    int32_t ComparePackageVersion(const std::string& id, const std::string& version) const;
    // The widgets folder followed by the stored file name; empty for an unknown id.
    std::string GetPackagePath(const std::string& id) const;
    int SetPackageVersion(const std::string& id, const std::string& version);
    int SetPackageInfo(const std::string& id, const PackageInfo& info);
    void RemovePackageInfo(const std::string& id);

    bool ContainsUserWidget(const std::string& id) const;
    bool AddUserWidget(const std::string& id);
    bool RemoveUserWidget(const std::string& id);
    void SwapUserWidgets(const std::string& first, const std::string& second);
    bool AddDeleted(const std::string& id);
    bool RemoveDeleted(const std::string& id);
    bool AddRunning(const std::string& id);
    bool RemoveRunning(const std::string& id);
    // False when either text is empty; else moves (id, name) to the front, keeping at most 10 pairs.
    bool PutRecent(const std::string& id, const std::string& name);
    void RemoveRecent(const std::string& id);

    using RecentList = std::vector<std::pair<std::string, std::string>>;
    const RecentList& Recent() const { return m_recent; }
    std::vector<std::string>& UserWidgets() { return m_userWidgets; }
    const std::vector<std::string>& UserWidgets() const { return m_userWidgets; }
    const std::vector<std::string>& Deleted() const { return m_deleted; }
    const std::vector<std::string>& Running() const { return m_running; }
    std::vector<std::string>& RestartQueue() { return m_restartQueue; }
    const std::map<std::string, PackageInfo>& Packages() const { return m_packages; }
    int64_t UpdateTime() const { return m_updateTime; }
    void SetUpdateTime(int64_t time);
    const ManagerPosition& Position() const { return m_position; }
    void SetPosition(const ManagerPosition& position);
    uint32_t UserListRead() const { return m_userListRead; }
    const std::string& ConfigFolder() const { return m_configFolder; }
    const std::string& WidgetsFolder() const { return m_widgetsFolder; }

private:
    // The per-user files, as bits of the changed set.
    enum : unsigned {
        kPositionList = 1,
        kRecentList = 2,
        kUserList = 4,
        kDeletedList = 8,
        kRunningList = 16,
        kPackageList = 32,  // wget_info.xml, in the configuration folder
    };
    void Changed(unsigned lists);
    // Loads a list file; its root element when it has the expected name, else null. parsed: the file was
    // read and parsed. Something that is no regular file in a list's place, or one larger than the XML
    // readers take, is told on standard error and remembered, so that no write replaces it.
    TiXmlElement* LoadList(TiXmlDocument& doc, const std::string& path, const char* rootName,
                           bool* parsed = nullptr);
    // Writes a document to path; 1, or 0 with the document kept for a retry. A refused file is not
    // written (0, nothing kept).
    int WriteDocument(const std::string& folder, unsigned list, const std::string& path,
                      const std::string& text);

    std::string m_configFolder;
    std::string m_widgetsFolder;
    std::string m_userFolder;
    std::string m_deletedFolder;  // the deleted list's, bound on its own by ReadDeleted
    unsigned m_changed = 0;
    int m_batchDepth = 0;
    std::map<std::string, std::string> m_pendingWrites;  // path -> the document that could not be written
    std::set<std::string> m_refusedFiles;                // paths of lists refused when read
    SaveObserver m_saveObserver;

    RecentList m_recent;
    std::vector<std::string> m_userWidgets;
    std::vector<std::string> m_deleted;
    std::vector<std::string> m_running;
    std::vector<std::string> m_restartQueue;
    std::map<std::string, PackageInfo> m_packages;
    int64_t m_updateTime = 0;
    ManagerPosition m_position;
    uint32_t m_userListRead = 0;
};

}  // namespace kelo
