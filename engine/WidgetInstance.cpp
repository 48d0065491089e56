/*
 * Builds, saves and edits the state of one widget, held in a WidgetInstance that the caller owns.
 * FillWidgetInstance copies the package's info in and lays the saved data file over the defaults;
 * the data reader then adds the menu, properties and settings page from the manifest. The info has
 * to be in place first, because its id selects the data folder and its unpack folder locates the
 * manifest. Menu calls change the instance in memory, while SetWidgetData also rewrites the data
 * file.
 */
#include "engine/WidgetInstance.h"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/stat.h>
#include <tinyxml.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iterator>

#include "engine/EnginePaths.h"
#include "engine/HtmlViewEx.h"
#include "engine/UserSession.h"
#include "foundation/FileHelpers.h"
#include "platform/Trace.h"
#include "protocol/WidgetPackage.h"
#include "protocol/XmlText.h"

namespace kelo {

namespace {

constexpr char kDataFileName[] = "data_widget.dat";
constexpr char kManifestName[] = "index.xml";

// Writes through a temporary file so that an interrupted write leaves the old data; the temporary carries
// this process's id, so that a later reader can tell the leftover of one that was killed meanwhile.
bool WriteWholeFile(const std::string& path, const std::string& bytes) {
    return WriteFileAtomically(path, bytes, 0600) == 0;
}

// Null or non-numeric text gives 0 and trailing characters are ignored, so "12px" reads as 12.
// Callers that narrow the result to int32_t keep the low 32 bits: 4294967297 becomes 1.
long long Decimal(const char* text) {
    return text ? std::strtoll(text, nullptr, 10) : 0;
}

// The nearest start from which size more still fits an int32_t coordinate.
int32_t PlaceFor(int32_t start, int32_t size) {
    // A positive size lowers the upper limit and a negative one raises the lower limit, so the two
    // cannot cross. With size 100 the last start is 2147483547, and a start of 2147483600 is
    // pulled back to it.
    return static_cast<int32_t>(std::clamp<int64_t>(start, int64_t{INT32_MIN} - std::min(size, 0),
                                                    int64_t{INT32_MAX} - std::max(size, 0)));
}

// The manifest in the unpack folder; entry names inside packages do not care about case.
std::string FindManifest(const std::string& folder) {
    // The name is appended directly, so the folder has to end in a slash. When nothing matches,
    // this path is returned anyway.
    std::string exact = folder + kManifestName;
    if (PathExists(exact)) return exact;
    DIR* dir = opendir(folder.c_str());
    if (!dir) return exact;
    std::string found = exact;
    while (dirent* entry = readdir(dir)) {
        if (strcasecmp(entry->d_name, kManifestName) == 0) {
            found = folder + entry->d_name;
            break;
        }
    }
    closedir(dir);
    return found;
}

// Empty when the path does not resolve, for example because a part of it is missing. A folder
// comes back without its trailing slash, so MakeProgramRunnable adds one.
std::string RealPath(const std::string& path) {
    char buffer[PATH_MAX];
    if (!realpath(path.c_str(), buffer)) return {};
    return buffer;
}

// A sum kept within what an int holds: a manifest may name any page size.
int Bounded(int64_t value) {
    return static_cast<int>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
}

// The window's size: the manifest's page size with the frame allowances around it.
int WindowWidth(const WidgetInstance& instance, const ScreenMetrics& allowances) {
    return Bounded(int64_t{instance.info.width} + 2 * int64_t{allowances.frameWidth});
}

int WindowHeight(const WidgetInstance& instance, const ScreenMetrics& allowances) {
    return Bounded(int64_t{instance.info.height} + allowances.captionHeight + allowances.frameHeight);
}

// A 300 by 200 page on the default 1024 by 768 screen gives a window of 308 by 223 (200 + 19 + 4),
// placed at x = 716 / 2 = 358 and y = 545 / 2 = 272. A window larger than the screen gets a
// negative corner, as nothing is clamped here.
void Centre(WidgetInstance& instance, const ScreenMetrics& screen) {
    int w = WindowWidth(instance, screen);
    int h = WindowHeight(instance, screen);
    int x = (screen.cx - w) / 2;
    int y = (screen.cy - h) / 2;
    instance.rectangle = {x, y, x + w, y + h};
}

// Adds the text as CDATA sections that read back whole: an end marker is split across two sections.
void AppendCData(TiXmlElement* element, const std::string& text) {
    // For "a]]>b" the marker is found at 1, so the first piece is "a]]" and the second starts at 3
    // with ">b". Empty text still adds one empty section.
    size_t start = 0;
    for (;;) {
        size_t marker = text.find("]]>", start);
        std::string piece =
            text.substr(start, marker == std::string::npos ? std::string::npos : marker + 2 - start);
        auto* node = new TiXmlText(piece);
        node->SetCDATA(true);
        element->LinkEndChild(node);
        if (marker == std::string::npos) break;
        start = marker + 2;
    }
}

// The argument of a menu call: an element parsed on its own, whatever its name.
bool ParseArgumentElement(const std::vector<std::string>& arguments, TiXmlDocument& doc) {
    // Arguments after the first are ignored. Callers may use RootElement() without a null test
    // once this returns true.
    return !arguments.empty() && ParseXmlExact(doc, arguments[0]) && doc.RootElement();
}

}  // namespace

int ReadWidgetPackage(WidgetInfo& info, const std::string& packagePath) {
    int result = ReadWidgetPackage(&info, packagePath.c_str(), 1, 1);
    if (result == 0) MakeProgramRunnable(info);
    return result;
}

bool MakeProgramRunnable(const WidgetInfo& info) {
    if ((info.kind != kWidgetKindExe && info.kind != 3) || info.unpackFolder.empty() ||
        info.startTarget.empty())
        return false;
    // Only a plain file that lies inside the unpacked folder, links resolved: never something a link or an
    // odd start path would point at elsewhere.
    struct stat st {};
    // lstat describes the last path component itself, so a link there fails the regular-file test;
    // links in the folders above it are resolved by RealPath below.
    if (lstat(info.startTarget.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    std::string file = RealPath(info.startTarget);
    std::string folder = RealPath(info.unpackFolder);
    if (file.empty() || folder.empty()) return false;
    // The slash makes the prefix test stop at a whole folder name: "/t/w1" must not accept
    // "/t/w10/run".
    folder += '/';
    if (file.compare(0, folder.size(), folder) != 0) return false;
    // The existing permission bits stay and owner execute is added, so 0644 becomes 0744.
    return chmod(file.c_str(), (st.st_mode & 07777) | S_IXUSR) == 0;
}

void FillWidgetInstance(const WidgetInfo& info, WidgetInstance& instance, const std::string& packagePath,
                        const ScreenMetrics& screen) {
    // Both assignments come before the read: the data path and window size are derived from info,
    // and a settings page named by the manifest replaces the package path set here.
    instance.info = info;
    instance.settingsPagePath = packagePath;
    if (ReadWidgetData(instance, screen) == 0) {
        Centre(instance, screen);
        instance.time = static_cast<int64_t>(std::time(nullptr));
    } else if (instance.rectangle == RECT{}) {
        // A saved position lacking an edge would give a window without size.
        Centre(instance, screen);
    }
    instance.filled = 1;
}

std::string GetInstanceFolder(const WidgetInstance& instance) {
    const std::string& user = GetUserSession()->user;
    if (!user.empty()) return GetUserWidgetDataFolder(user, instance.info.id);
    return GetWidgetDataFolder(instance.info.id);
}

std::string GetWidgetDataPath(const WidgetInstance& instance) {
    std::string folder = GetInstanceFolder(instance);
    // An empty folder gives an empty path; a bare file name would refer to the current directory.
    return folder.empty() ? std::string() : folder + kDataFileName;
}

// Lays the saved values over the instance: a missing element leaves its field as the caller set
// it. On the early return the instance is untouched and its attributes are not loaded.
int ReadWidgetData(WidgetInstance& instance, const ScreenMetrics& allowances) {
    std::string path = GetWidgetDataPath(instance);
    // What an engine that ended in the middle of a write left beside the file.
    if (!path.empty()) RemoveStaleTemporaries(GetInstanceFolder(instance));
    TiXmlDocument doc;
    if (path.empty() || !LoadXmlFileExact(doc, path)) return 0;
    const TiXmlElement* root = doc.RootElement();

    if (const TiXmlElement* position = root->FirstChildElement("position")) {
        const char* left = position->Attribute("left");
        const char* top = position->Attribute("top");
        const char* right = position->Attribute("right");
        const char* bottom = position->Attribute("bottom");
        if (left && top && right && bottom) {
            RECT& r = instance.rectangle;
            r = {static_cast<int32_t>(Decimal(left)), static_cast<int32_t>(Decimal(top)),
                 static_cast<int32_t>(Decimal(right)), static_cast<int32_t>(Decimal(bottom))};
            // The manifest's size wins; only the saved place stays (moved in where the size would run past
            // the coordinates' range). The size is the one a first launch centres, frame allowances
            // included, so that a window keeps its size from launch to launch.
            int w = WindowWidth(instance, allowances);
            int h = WindowHeight(instance, allowances);
            // The place is limited first so that adding the size below cannot overflow. A saved
            // left of 100 and right of 500 with a window width of 308 end as 100 and 408. The
            // difference is taken in 64 bits because saved edges may lie further apart than an
            // int32_t reaches.
            r.left = PlaceFor(r.left, w);
            r.top = PlaceFor(r.top, h);
            if (int64_t{r.right} - r.left != w) r.right = r.left + w;
            if (int64_t{r.bottom} - r.top != h) r.bottom = r.top + h;
        }
    }
    std::string text;
    if (ElementText(root->FirstChildElement("time"), text)) instance.time = Decimal(text.c_str());
    if (ElementText(root->FirstChildElement("data"), text)) instance.data = text;
    if (const TiXmlElement* properties = root->FirstChildElement("propertys")) {
        for (const TiXmlElement* property = properties->FirstChildElement("property"); property;
             property = property->NextSiblingElement("property")) {
            const char* name = property->Attribute("name");
            const char* value = property->Attribute("value");
            if (!name || !value) continue;
            std::string_view n = name, v = value;
            if (n == "topmost") {
                if (v == "true") instance.topmost = 1;
                if (v == "false") instance.topmost = 0;
            } else if (n == "alpha") {
                instance.alpha = static_cast<int32_t>(Decimal(value));
            }
        }
    }
    LoadWidgetAttributes(instance);
    return 1;
}

// Menu changes made through HandleWidgetDataCall are not written, so they last until the
// attributes are next loaded.
int WriteWidgetData(const WidgetInstance& instance) {
    std::string path = GetWidgetDataPath(instance);
    if (path.empty()) return 1;
    TiXmlDocument doc;
    // LinkEndChild hands each node to its parent, and the document frees the whole tree when it
    // goes out of scope; the nodes must not be deleted by hand.
    doc.LinkEndChild(new TiXmlDeclaration("1.0", "utf-8", ""));
    auto* root = new TiXmlElement("widgetdata");
    doc.LinkEndChild(root);

    auto* position = new TiXmlElement("position");
    position->SetAttribute("left", instance.rectangle.left);
    position->SetAttribute("top", instance.rectangle.top);
    position->SetAttribute("right", instance.rectangle.right);
    position->SetAttribute("bottom", instance.rectangle.bottom);
    root->LinkEndChild(position);

    auto* time = new TiXmlElement("time");
    time->LinkEndChild(new TiXmlText(std::to_string(instance.time)));
    root->LinkEndChild(time);

    auto* data = new TiXmlElement("data");
    AppendCData(data, instance.data);
    root->LinkEndChild(data);

    // ReadWidgetData looks for this same spelling, so a change on one side alone would lose the
    // saved topmost and alpha.
    auto* properties = new TiXmlElement("propertys");
    auto* topmost = new TiXmlElement("property");
    topmost->SetAttribute("name", "topmost");
    topmost->SetAttribute("value", instance.topmost ? "true" : "false");
    properties->LinkEndChild(topmost);
    auto* alpha = new TiXmlElement("property");
    alpha->SetAttribute("name", "alpha");
    alpha->SetAttribute("value", instance.alpha);
    properties->LinkEndChild(alpha);
    root->LinkEndChild(properties);

    TiXmlPrinter printer;
    doc.Accept(&printer);
    WriteWholeFile(path, printer.Str());
    return 1;
}

void LoadWidgetAttributes(WidgetInstance& instance) {
    // Cleared before any early return, so a reload replaces the lists instead of adding to them,
    // and an unreadable manifest leaves them empty. The settings page keeps its earlier value
    // unless a usable one is found.
    instance.menuItems.clear();
    instance.properties.clear();
    if (instance.info.unpackFolder.empty()) return;
    TiXmlDocument doc;
    if (!LoadXmlFileExact(doc, FindManifest(instance.info.unpackFolder))) return;
    const TiXmlElement* attribute = doc.RootElement()->FirstChildElement("attribute");
    if (!attribute) return;

    if (const TiXmlElement* menu = attribute->FirstChildElement("menu")) {
        // Counts every item element, including the incomplete ones skipped below, because the
        // increment sits in the loop header. With three items of which the second lacks an
        // attribute, the other two get commands 45000 and 45002.
        int n = 0;
        for (const TiXmlElement* item = menu->FirstChildElement("item"); item;
             item = item->NextSiblingElement("item"), ++n) {
            const char* name = item->Attribute("name");
            const char* type = item->Attribute("type");
            const char* state = item->Attribute("state");
            const char* text = item->Attribute("text");
            const char* function = item->Attribute("function");
            if (!name || !type || !state || !text || !function) continue;
            instance.menuItems.push_back({kWidgetMenuCommandFirst + n, name, text, function, type, state});
        }
    }
    if (const TiXmlElement* property = attribute->FirstChildElement("property")) {
        for (const TiXmlElement* item = property->FirstChildElement("item"); item;
             item = item->NextSiblingElement("item")) {
            const char* name = item->Attribute("name");
            const char* type = item->Attribute("type");
            const char* value = item->Attribute("value");
            const char* text = item->Attribute("text");
            if (!name || !type || !value || !text) continue;
            instance.properties.push_back({name, type, value, text});
        }
    }
    if (const TiXmlElement* setup = attribute->FirstChildElement("setup")) {
        const char* type = setup->Attribute("type");
        const char* file = setup->Attribute("file");
        if (type && file) {
            // The page must be a file of the widget itself: names and links that lead out are refused (a
            // missing file is kept; it shows nothing).
            std::string path = ResolveUnpackedFile(instance.info.unpackFolder, file);
            bool leadsOut =
                path.empty() || (PathExists(path) && !IsUrlInsideFolder(path, instance.info.unpackFolder));
            if (!leadsOut) {
                // Type and path are set together so that they describe the same page. When the
                // page is refused, both keep their earlier values.
                instance.settingsPageType = static_cast<int32_t>(Decimal(type));
                instance.settingsPagePath = path;
            } else {
                Trace("engine: settings page outside the widget folder not taken\n");
            }
        }
    }
}

int InsertWidgetMenuItems(const WidgetInstance& instance, WidgetMenu* menu) {
    if (!menu) return 0;
    auto anchor = std::find_if(menu->begin(), menu->end(), [](const WidgetMenuEntry& entry) {
        return entry.command == kWidgetMenuAnchor;
    });
    if (anchor == menu->end()) return 0;
    // Collected first and inserted in one call, since an insertion can invalidate the anchor
    // iterator. A menu of A, anchor, B with items X and Y becomes A, X, Y, anchor, B.
    WidgetMenu items;
    for (const WidgetMenuItem& item : instance.menuItems)
        items.push_back({item.commandId, item.text, item.type == "check" && item.state == "checked"});
    menu->insert(anchor, items.begin(), items.end());
    return 1;
}

// An unknown command also returns 1 but leaves out as it was, so a caller that must tell the cases
// apart has to clear out beforehand.
int InvokeWidgetMenuItem(WidgetInstance& instance, int commandId, std::string& out) {
    for (WidgetMenuItem& item : instance.menuItems) {
        if (item.commandId != commandId) continue;
        out = "<invoke name='" + XmlEscape(item.function) + "'><arguments><name>" + XmlEscape(item.name) +
              "</name></arguments></invoke>";
        // Any state other than "checked" turns into "checked". The flip stays in memory and is not
        // part of the text built above.
        if (item.type == "check") item.state = item.state == "checked" ? "normal" : "checked";
        return 1;
    }
    return 1;
}

// Returns 0 for a known call whose arguments are unusable; a name that matches none of the calls
// returns 1 with nothing done. GetWidgetData is the one call that fills result.
int HandleWidgetDataCall(WidgetInstance& instance, const std::string& callName,
                         const std::vector<std::string>& arguments, std::string& result) {
    auto& items = instance.menuItems;
    // Gives the first item with that name. AddMenuItem does not refuse duplicates, so a later one
    // is reached once the earlier is deleted.
    auto findByName = [&items](const char* name) {
        return std::find_if(items.begin(), items.end(),
                            [name](const WidgetMenuItem& i) { return i.name == name; });
    };
    if (callName == "AddMenuItem") {
        TiXmlDocument doc;
        if (!ParseArgumentElement(arguments, doc)) return 0;
        const TiXmlElement* e = doc.RootElement();
        const char* name = e->Attribute("name");
        const char* type = e->Attribute("type");
        const char* state = e->Attribute("state");
        const char* text = e->Attribute("text");
        const char* function = e->Attribute("function");
        if (!name || !type || !state || !text || !function) return 0;
        items.push_back({kWidgetMenuCommandFirst + static_cast<int32_t>(items.size()), name, text, function,
                         type, state});
        return 1;
    }
    if (callName == "DeleteMenuItem") {
        TiXmlDocument doc;
        if (!ParseArgumentElement(arguments, doc)) return 0;
        const char* name = doc.RootElement()->Attribute("name");
        if (!name) return 0;
        auto it = findByName(name);
        if (it != items.end()) items.erase(it);
        return 1;
    }
    if (callName == "ModifyMenuItem") {
        TiXmlDocument doc;
        if (!ParseArgumentElement(arguments, doc)) return 0;
        const TiXmlElement* e = doc.RootElement();
        const char* name = e->Attribute("name");
        if (!name) return 0;
        auto it = findByName(name);
        if (it == items.end()) return 1;
        // Attributes missing from the argument keep their old value. The name serves as the key
        // and cannot be changed this way, and the command id stays the same.
        if (const char* v = e->Attribute("type")) it->type = v;
        if (const char* v = e->Attribute("state")) it->state = v;
        if (const char* v = e->Attribute("text")) it->text = v;
        if (const char* v = e->Attribute("function")) it->function = v;
        return 1;
    }
    if (callName == "GetWidgetData") {
        result = "<string>" + instance.data + "</string>";
        return 1;
    }
    if (callName == "SetWidgetData") {
        if (arguments.empty()) return 0;
        // The instance changes first because WriteWidgetData writes from it. The write covers the
        // whole file, so the current rectangle, topmost and alpha are saved along with the text.
        instance.data = arguments[0];
        WriteWidgetData(instance);
        return 1;
    }
    return 1;
}

}  // namespace kelo
