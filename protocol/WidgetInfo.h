#pragma once
// WidgetInfo, the record of one installed widget's manifest fields and state, and WidgetInfoMap, the
// records of the installed widgets keyed by widget id.

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace kelo {

// Thumbnail pictures of a package, in the order of WidgetInfo::pictures.
enum WidgetPicture {
    kPictureThumb,
    kPictureThumbOn,
    kPictureThumbNormal,
    kPictureThumbMouseOver,
    kPictureThumbPress,
    kPictureThumbDisable,
    kPictureThumbRunning,
    kPictureThumbFocus,
    kPictureCount
};

struct WidgetPictureEntry {
    const char* entryName;  // name inside the package, matched without regard to case
    uint32_t flag;
};
// Mouse-over and pressed share one flag bit; 0x200 belongs to neither.
extern const std::array<WidgetPictureEntry, kPictureCount> kWidgetPictures;

// Flag bits of WidgetInfo::flags.
constexpr uint32_t kWidgetFlagService1 = 0x1;  // set and cleared by the widget service
constexpr uint32_t kWidgetFlagService2 = 0x2;
constexpr uint32_t kWidgetFlagManifestRead = 0x8;

// Kinds of widget.
constexpr int32_t kWidgetKindExe = 0;
constexpr int32_t kWidgetKindSwf = 1;
constexpr int32_t kWidgetKindHtml = 2;
constexpr int32_t kWidgetKindApp = 6;  // a desktop application bound to the widget

struct WidgetInfo {
    std::string spare1;  // left empty by the package code; copied with the record
    std::string spare2;
    std::string unpackFolder;  // with a trailing '/', when the package was unpacked
    std::string packagePath;
    std::string startTarget;  // application path, web address, or the unpacked start file
    std::string id;
    std::string name;
    std::string description;
    std::array<std::string, kPictureCount> pictures;  // paths of the extracted pictures
    std::string pubDate;
    std::string build;
    std::string version;
    uint32_t flags = 0;
    int32_t kind = kWidgetKindSwf;
    int32_t runEnvironment = 0;  // 3: the application wants the sign-on ticket
    int32_t width = 0;
    int32_t height = 0;
    int32_t serviceValue = 0;  // used by the widget service
    std::string regKey;        // kind 6: registry key below HKEY_LOCAL_MACHINE naming the application
    std::string regName;       // kind 6: value of that key holding the application's path
};

// Whether an id (from a manifest, a command or a reply) may become part of a file name: not empty, no
// folder separators, no "..", no control characters and no '|'.
bool IsSafeWidgetId(const std::string& id);

// A manifest's Version as two words; 1.0 (high 0x10000, low 0) when it cannot be read.
void ParseManifestVersion(const std::string& version, uint32_t& high, uint32_t& low);

// The records stay at their addresses while they remain in the map (the management interface holds
// pointers to them): replacing a record assigns in place.
class WidgetInfoMap {
public:
    using Map = std::map<std::string, WidgetInfo>;

    // Clears, then reads every package of the folder; 1.
    int Fill(const std::string& folder, int extractPictures, int unpack);
    // As Fill, keeping only packages whose id is in ids; 1.
    int FillFiltered(const std::string& folder, const std::set<std::string>& ids, int extractPictures,
                     int unpack);
    // Removes every record whose package lies directly in folder; 0 for an empty folder text, else 1.
    int RemoveByFolder(const std::string& folder);
    // 1 and a copy of the record with that id, or 0.
    int CopyInfo(const std::string& id, WidgetInfo* out) const;
    // 0 for an empty id, else 1.
    int Remove(const std::string& id);
    // Stores a copy under the record's id, replacing an existing one; 1.
    int Insert(const WidgetInfo& record);
    // Empties ids, then appends every id in map order; 1.
    int CollectIds(std::vector<std::string>& ids) const;
    int Clear();

    WidgetInfo* Find(const std::string& id);
    const Map& Records() const { return m_records; }
    size_t Size() const { return m_records.size(); }

private:
    Map m_records;
};

// The record with that id, or null (also for an empty id or no map).
WidgetInfo* FindWidgetInfo(WidgetInfoMap* map, const std::string& id);

}  // namespace kelo
