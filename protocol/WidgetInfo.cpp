/*
 * Keeps widget records in a map ordered by id and checks which ids may go into file names. The int
 * results mostly say whether the arguments were usable, not whether a record changed: removing an
 * unknown id still gives 1. Find hands out pointers into the map, which are valid only until that
 * record is removed or the map cleared.
 */
#include "protocol/WidgetInfo.h"

#include "foundation/TextHelpers.h"

namespace kelo {

const std::array<WidgetPictureEntry, kPictureCount> kWidgetPictures = {{
    {"Thumb.png", 0x20},
    {"thumb_on.png", 0x40},
    {"thumb_normal.png", 0x100},
    {"thumb_mouseover.png", 0x400},
    {"thumb_press.png", 0x400},
    {"thumb_disable.png", 0x800},
    {"thumb_runing.png", 0x1000},
    {"thumb_focus.png", 0x2000},
}};

bool IsSafeWidgetId(const std::string& id) {
    // Two dots are refused anywhere, so "a..b" fails as well.
    if (id.empty() || id == "." || id.find("..") != std::string::npos) return false;
    for (unsigned char c : id) {
        if (c < 0x20 || c == 0x7F || c == '/' || c == '\\' || c == '|') return false;
    }
    return true;
}

int WidgetInfoMap::RemoveByFolder(const std::string& folder) {
    if (folder.empty()) return 0;
    std::string wanted = folder;
    if (wanted.back() != '/') wanted += '/';
    for (auto it = m_records.begin(); it != m_records.end();) {
        const std::string& path = it->second.packagePath;
        size_t slash = path.rfind('/');
        // Compares the path up to its last slash: for "/w/", "/w/a.fenwo" goes, while
        // "/w/sub/a.fenwo" stays.
        if (slash != std::string::npos && path.compare(0, slash + 1, wanted) == 0 &&
            slash + 1 == wanted.size()) {
            // erase returns the next position; the old iterator is no longer valid.
            it = m_records.erase(it);
        } else {
            ++it;
        }
    }
    return 1;
}

int WidgetInfoMap::CopyInfo(const std::string& id, WidgetInfo* out) const {
    auto it = m_records.find(id);
    // On 0 the target is left untouched.
    if (it == m_records.end() || !out) return 0;
    *out = it->second;
    return 1;
}

int WidgetInfoMap::Remove(const std::string& id) {
    if (id.empty()) return 0;
    m_records.erase(id);
    return 1;
}

int WidgetInfoMap::Insert(const WidgetInfo& record) {
    m_records[record.id] = record;
    return 1;
}

int WidgetInfoMap::CollectIds(std::vector<std::string>& ids) const {
    ids.clear();
    for (const auto& [id, record] : m_records) ids.push_back(id);
    return 1;
}

int WidgetInfoMap::Clear() {
    m_records.clear();
    return 1;
}

WidgetInfo* WidgetInfoMap::Find(const std::string& id) {
    if (id.empty()) return nullptr;
    auto it = m_records.find(id);
    return it == m_records.end() ? nullptr : &it->second;
}

WidgetInfo* FindWidgetInfo(WidgetInfoMap* map, const std::string& id) {
    return map ? map->Find(id) : nullptr;
}

void ParseManifestVersion(const std::string& version, uint32_t& high, uint32_t& low) {
    // Set before parsing, so a version that cannot be read leaves 1.0.
    high = 0x10000;
    low = 0;
    ParseVersion(version.c_str(), high, low);
}

}  // namespace kelo
