#include "client/core/WidgetListStore.h"

#include "protocol/WidgetInfo.h"
#include "protocol/WidgetPackage.h"
#include "protocol/XmlText.h"

#include <tinyxml.h>
#include <unistd.h>

#include <sys/stat.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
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

// Loads a list file; its root element when it has the expected name, else null.
TiXmlElement* LoadList(TiXmlDocument& doc, const std::string& path, const char* rootName,
                       bool* parsed = nullptr) {
    // TinyXML sizes its buffer by seeking to the end, which means nothing for a folder.
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    if (!LoadXmlFileExact(doc, path)) return nullptr;
    if (parsed) *parsed = true;
    TiXmlElement* root = doc.RootElement();
    return root && root->ValueStr() == rootName ? root : nullptr;
}

// TinyXML's own file layout, written to a temporary file beside the target and renamed over it, so a
// failed write leaves the old list whole.
int SaveList(const TiXmlDocument& doc, const std::string& path) {
    std::string temp = path + ".XXXXXX";
    int fd = mkstemp(temp.data());
    if (fd < 0) return 0;
    FILE* file = fdopen(fd, "w");
    if (!file) {
        close(fd);
        unlink(temp.c_str());
        return 0;
    }
    bool ok = doc.SaveFile(file) && std::fflush(file) == 0 && fsync(fileno(file)) == 0;
    ok = std::fclose(file) == 0 && ok;
    if (!ok || std::rename(temp.c_str(), path.c_str()) != 0) {
        unlink(temp.c_str());
        return 0;
    }
    return 1;
}

int SaveIdList(const std::string& path, const std::vector<std::string>& ids, const int64_t* updateTime) {
    TiXmlDocument doc;
    TiXmlElement* root = doc.LinkEndChild(new TiXmlElement(kListRoot))->ToElement();
    if (updateTime) root->SetAttribute("updatetime", std::to_string(*updateTime));
    for (const std::string& id : ids) {
        TiXmlElement* item = root->LinkEndChild(new TiXmlElement("item"))->ToElement();
        item->SetAttribute("id", id);
    }
    return SaveList(doc, path);
}

template <typename Visit>
void ForEachItem(TiXmlElement* root, Visit visit) {
    for (TiXmlElement* item = root->FirstChildElement("item"); item;
         item = item->NextSiblingElement("item")) {
        visit(*item);
    }
}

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

// A stored package file name must name a file directly inside the widgets folder.
bool IsPlainFileName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

bool PathExists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

}  // namespace

CWidgetListStore::CWidgetListStore(std::string configFolder, std::string widgetsFolder)
    : m_configFolder(std::move(configFolder)), m_widgetsFolder(std::move(widgetsFolder)) {}

int CWidgetListStore::ReadPosition(const std::string& folder) {
    m_position = ManagerPosition{};
    TiXmlDocument doc;
    TiXmlElement* root = LoadList(doc, folder + kPositionFile, "config");
    if (!root) return 0;
    TiXmlElement* position = root->FirstChildElement("position");
    TiXmlElement* late = position ? position->FirstChildElement("late") : nullptr;
    if (late && late->Attribute("type") && late->Attribute("x") && late->Attribute("y")) {
        m_position.type = std::atoi(late->Attribute("type"));
        m_position.x = std::atoi(late->Attribute("x"));
        m_position.y = std::atoi(late->Attribute("y"));
    }
    return 1;
}

int CWidgetListStore::WritePosition(const std::string& folder) {
    TiXmlDocument doc;
    TiXmlNode* position =
        doc.LinkEndChild(new TiXmlElement("config"))->LinkEndChild(new TiXmlElement("position"));
    TiXmlElement* late = position->LinkEndChild(new TiXmlElement("late"))->ToElement();
    late->SetAttribute("type", m_position.type);
    late->SetAttribute("x", m_position.x);
    late->SetAttribute("y", m_position.y);
    return SaveList(doc, folder + kPositionFile);
}

int CWidgetListStore::ReadRecent(const std::string& folder) {
    m_recent.clear();
    TiXmlDocument doc;
    TiXmlElement* root = LoadList(doc, folder + kRecentFile, kListRoot);
    if (!root) return 0;
    ForEachItem(root, [&](TiXmlElement& item) {
        const char* id = item.Attribute("id");
        const char* name = item.Attribute("name");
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
    return SaveList(doc, folder + kRecentFile);
}

int CWidgetListStore::ReadUserWidgets(const std::string& folder) {
    m_userWidgets.clear();
    TiXmlDocument doc;
    bool parsed = false;
    TiXmlElement* root = LoadList(doc, folder + kUserWidgetsFile, kListRoot, &parsed);
    if (parsed) m_userListRead = 1;
    if (!root) return 0;
    ForEachItem(root, [&](TiXmlElement& item) {
        const char* id = item.Attribute("id");
        if (id && HasPackage(id)) m_userWidgets.push_back(id);
    });
    return 1;
}

int CWidgetListStore::WriteUserWidgets(const std::string& folder) {
    return SaveIdList(folder + kUserWidgetsFile, m_userWidgets, nullptr);
}

int CWidgetListStore::ReadDeleted(const std::string& folder) {
    m_deleted.clear();
    TiXmlDocument doc;
    TiXmlElement* root = LoadList(doc, folder + kDeletedFile, kListRoot);
    if (!root) return 0;
    if (const char* time = root->Attribute("updatetime")) m_updateTime = std::strtoll(time, nullptr, 10);
    ForEachItem(root, [&](TiXmlElement& item) {
        if (const char* id = item.Attribute("id")) m_deleted.push_back(id);
    });
    return 1;
}

int CWidgetListStore::WriteDeleted(const std::string& folder) {
    return SaveIdList(folder + kDeletedFile, m_deleted, &m_updateTime);
}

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
    return SaveIdList(folder + kRunningFile, m_running, nullptr);
}

void CWidgetListStore::ReadUserLists(const std::string& folder) {
    ReadPosition(folder);
    ReadRecent(folder);
    ReadUserWidgets(folder);
    ReadDeleted(folder);
    ReadRunning(folder);
}

void CWidgetListStore::WriteUserLists(const std::string& folder) {
    WritePosition(folder);
    WriteRecent(folder);
    WriteUserWidgets(folder);
    WriteDeleted(folder);
    WriteRunning(folder);
}

void CWidgetListStore::RebuildWidgetInfo(WidgetInfoMap& map) {
    if (!m_userWidgets.empty()) {
        map.FillFiltered(m_widgetsFolder, std::set<std::string>(m_userWidgets.begin(), m_userWidgets.end()),
                         1, 1);
    } else if (m_userListRead == 0) {
        map.Fill(m_widgetsFolder, 1, 1);
        map.CollectIds(m_userWidgets);
    }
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
        if (!id || !file || !version || !IsPlainFileName(file)) return;
        std::string path = m_widgetsFolder + file;
        WidgetInfo record;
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
    return SaveList(doc, m_configFolder + kPackageInfoFile);
}

bool CWidgetListStore::HasPackage(const std::string& id) const {
    return m_packages.count(id) != 0;
}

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
    if (it == m_packages.end() || !IsPlainFileName(it->second.file)) return {};
    return m_widgetsFolder + it->second.file;
}

int CWidgetListStore::SetPackageVersion(const std::string& id, const std::string& version) {
    auto it = m_packages.find(id);
    if (it == m_packages.end()) {
        m_packages[id] = PackageInfo{id, id + ".fenwo", version};
    } else {
        it->second.version = version;
    }
    SavePackageInfo();
    return 1;
}

int CWidgetListStore::SetPackageInfo(const std::string& id, const PackageInfo& info) {
    m_packages[id] = info;
    return SavePackageInfo();
}

void CWidgetListStore::RemovePackageInfo(const std::string& id) {
    if (m_packages.erase(id) != 0) SavePackageInfo();
}

bool CWidgetListStore::ContainsUserWidget(const std::string& id) const {
    return std::find(m_userWidgets.begin(), m_userWidgets.end(), id) != m_userWidgets.end();
}

bool CWidgetListStore::AddUserWidget(const std::string& id) {
    return AddUnique(m_userWidgets, id);
}
bool CWidgetListStore::RemoveUserWidget(const std::string& id) {
    return RemoveFirst(m_userWidgets, id);
}

void CWidgetListStore::SwapUserWidgets(const std::string& first, const std::string& second) {
    auto a = std::find(m_userWidgets.begin(), m_userWidgets.end(), first);
    auto b = std::find(m_userWidgets.begin(), m_userWidgets.end(), second);
    if (a != m_userWidgets.end() && b != m_userWidgets.end()) std::iter_swap(a, b);
}

bool CWidgetListStore::AddDeleted(const std::string& id) {
    return AddUnique(m_deleted, id);
}
bool CWidgetListStore::RemoveDeleted(const std::string& id) {
    return RemoveFirst(m_deleted, id);
}
bool CWidgetListStore::AddRunning(const std::string& id) {
    return AddUnique(m_running, id);
}
bool CWidgetListStore::RemoveRunning(const std::string& id) {
    return RemoveFirst(m_running, id);
}

bool CWidgetListStore::PutRecent(const std::string& id, const std::string& name) {
    if (id.empty() || name.empty()) return false;
    RemoveRecent(id);
    m_recent.insert(m_recent.begin(), {id, name});
    while (m_recent.size() > kMaxRecent) m_recent.pop_back();
    return true;
}

void CWidgetListStore::RemoveRecent(const std::string& id) {
    auto it =
        std::find_if(m_recent.begin(), m_recent.end(), [&](const auto& pair) { return pair.first == id; });
    if (it != m_recent.end()) m_recent.erase(it);
}

}  // namespace kelo
