#pragma once
// The widget lists: per user, the widgets the user has (in display order), the running, locally
// deleted and recently used widgets and the management window's position; for all users, the
// installed packages with their versions. Kept in memory and in six small TinyXML files.

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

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
    int ReadDeleted(const std::string& folder);
    int WriteDeleted(const std::string& folder);
    int ReadRunning(const std::string& folder);  // fills the restart queue, empties the running list
    int WriteRunning(const std::string& folder);

    // The sign-in reads and the saves of all five per-user files, in their fixed order.
    void ReadUserLists(const std::string& folder);
    void WriteUserLists(const std::string& folder);
    // Rebuilds the records after the sign-in reads, pictures extracted and packages unpacked: only
    // the user's widgets when there are any; all packages (and the user list from them) when no user
    // list was ever read; otherwise the records stay.
    void RebuildWidgetInfo(WidgetInfoMap& map);

    // The installed packages (wget_info.xml of the configuration folder).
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
    void SetUpdateTime(int64_t time) { m_updateTime = time; }
    const ManagerPosition& Position() const { return m_position; }
    void SetPosition(const ManagerPosition& position) { m_position = position; }
    uint32_t UserListRead() const { return m_userListRead; }
    const std::string& ConfigFolder() const { return m_configFolder; }
    const std::string& WidgetsFolder() const { return m_widgetsFolder; }

private:
    std::string m_configFolder;
    std::string m_widgetsFolder;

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
