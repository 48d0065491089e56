#pragma once
// One running widget as the engine sees it: the package's WidgetInfo plus the window rectangle,
// topmost and alpha settings, the widget's own data text, its menu items and properties, and its
// settings page. The persistent part lives in "data_widget.dat" in the widget's data folder; menu
// items, properties and the settings page come from the "attribute" section of the package manifest.

#include <cstdint>
#include <string>
#include <vector>

#include "engine/WidgetGeometry.h"
#include "protocol/WidgetInfo.h"

namespace kelo {

// Commands of widget menu items start here.
constexpr int kWidgetMenuCommandFirst = 45000;

struct WidgetMenuItem {
    int32_t commandId = 0;
    std::string name;
    std::string text;
    std::string function;
    std::string type = "normal";
    std::string state = "normal";
};

struct WidgetProperty {
    std::string name;
    std::string type = "checkbox";
    std::string value = "checked";
    std::string text;
};

struct WidgetInstance {
    WidgetInfo info;
    RECT rectangle;
    int64_t time = 0;
    int32_t topmost = 0;
    int32_t alpha = 255;
    int32_t settingsPageType = 1;
    std::string settingsPagePath;
    int32_t filled = 0;
    std::vector<WidgetMenuItem> menuItems;
    std::vector<WidgetProperty> properties;
    std::string data;
};

// Reads a package for the engine: unpacked into the private temporary folder (after the free-space
// check) and its pictures extracted beside it; a program widget's program is made runnable. 0 on success,
// else the package reader's code.
int ReadWidgetPackage(WidgetInfo& info, const std::string& packagePath);
// For a program widget (kinds 0 and 3): makes the start file the manifest names executable by its owner,
// when it is a plain file inside the unpacked folder (links resolved). True when it was made so.
bool MakeProgramRunnable(const WidgetInfo& info);

// Copies the info in, reads the data file, and centres a widget that has none.
void FillWidgetInstance(const WidgetInfo& info, WidgetInstance& instance, const std::string& packagePath,
                        const ScreenMetrics& screen = GetScreenMetrics());

// The widget's data folder, per user when a user is known; made when missing. Empty when the user or
// widget id cannot safely name a folder.
std::string GetInstanceFolder(const WidgetInstance& instance);
std::string GetWidgetDataPath(const WidgetInstance& instance);

// 1 when the data file was read (the attribute section is then read too), 0 when it is missing or
// has no root element. The saved place is kept with the manifest's size plus the frame allowances.
int ReadWidgetData(WidgetInstance& instance, const ScreenMetrics& allowances = ScreenMetrics{});
// Writes the whole data file (through a temporary file); 1.
int WriteWidgetData(const WidgetInstance& instance);
void LoadWidgetAttributes(WidgetInstance& instance);

// A popup menu as the widget windows build it: entries in order, each a command with its text.
struct WidgetMenuEntry {
    int command = 0;  // 0: a separator
    std::string text;
    bool checked = false;
    bool enabled = true;
};
using WidgetMenu = std::vector<WidgetMenuEntry>;
// The entry before which the widget's own items go.
constexpr int kWidgetMenuAnchor = 57664;

// Puts the instance's menu items before the anchor entry; 0 when there is no menu or no anchor, else 1.
int InsertWidgetMenuItems(const WidgetInstance& instance, WidgetMenu* menu);

// The call text that selecting a menu item sends to the widget's movie (its function and name
// XML-escaped); flips a check item. 1.
int InvokeWidgetMenuItem(WidgetInstance& instance, int commandId, std::string& out);

// The widget-data calls of a widget's movie; 1 handled, 0 refused.
int HandleWidgetDataCall(WidgetInstance& instance, const std::string& callName,
                         const std::vector<std::string>& arguments, std::string& result);

}  // namespace kelo
