#pragma once
// The logic of a widget's settings dialog, apart from its GTK widgets (SettingsDialog.h): the tab strip's
// items and their states, the general page's values and their read-back on OK, the tab commands, which
// page shows the widget's own settings, and the answers that a movie settings page gets for its data calls.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "engine/WidgetInstance.h"

namespace kelo {

// Commands of the tabs.
constexpr int kTabCommandGeneral = 131;
constexpr int kTabCommandPrivate = 132;
// Controls of the general page.
constexpr int kRadioNormal = 1012;
constexpr int kRadioTopmost = 1013;

// Tab states.
constexpr int32_t kTabNormal = 0;
constexpr int32_t kTabHot = 1;
constexpr int32_t kTabSelected = 2;
constexpr int32_t kTabDisabled = 3;

// Colours are COLORREF values, 0x00BBGGRR.
constexpr uint32_t kTabStripBackground = 0x00D6CCCC;
// The system colours a tab takes per state: button face, button highlight, selection, grey text (the
// usual desktop values).
constexpr uint32_t kTabStateColours[4] = {0x00F0F0F0, 0x00FFFFFF, 0x00D77800, 0x006D6D6D};

struct SetTabItem {
    int32_t layout[4] = {0, 0, 0, 0};  // left, top, right, bottom as given
    RECT rect;                         // where it is drawn
    int32_t state = kTabNormal;
    int32_t layoutKind = 0;
    int32_t command = 0;
    std::string text;
    uint32_t colours[4] = {kTabStateColours[0], kTabStateColours[1], kTabStateColours[2],
                           kTabStateColours[3]};
};

// The tab strip `CSetTabWnd` without its window. Each pointer handler returns true when the strip must be
// repainted.
class SetTabModel {
public:
    uint32_t background = kTabStripBackground;
    int32_t pageType = 1;  // copied from the instance; nothing reads it

    // WM_CREATE: "基本设置", selected; with the widget's own page a second tab after it.
    void OnCreate(bool privateTab);
    void AddItem(const int32_t layout[4], int32_t state, int32_t command, const std::string& text);
    // WM_SIZE.
    void OnSize();
    bool OnMouseMove(int x, int y);
    bool OnMouseLeave();
    // The command the strip sends its parent, 0 for none.
    int OnLButtonDown(int x, int y);

    const std::vector<SetTabItem>& Items() const { return m_items; }
    int Selected() const { return m_selected; }  // an index, or -1
    int Hot() const { return m_hot; }

private:
    int ItemAt(int x, int y) const;

    std::vector<SetTabItem> m_items;
    int m_selected = -1;
    int m_hot = -1;
};

// The general page `CNormalSetDlg`'s values.
struct NormalSetValues {
    int32_t topmost = 0;
    bool showTransparency = true;
    int32_t alpha = 255;
};

// Where a widget's own settings page comes from: nothing, a movie (page type 1, shown once a movie page can
// be made) or an HTML page (page type 2), always a file of the widget's unpacked folder.
enum class PrivatePageKind { None, Movie, Html };
PrivatePageKind GetPrivatePageKind(const WidgetInstance& instance, bool moviePageAvailable);

// `CSetBaseDlg` without its window: the dialog's copy of the instance and what its handlers decide.
class SetBaseModel {
public:
    explicit SetBaseModel(const WidgetInstance& instance) : m_instance(instance) {}

    // Opening: the window text, the strip (page type and tabs) and the general page's values.
    void OnInitDialog(PrivatePageKind privatePage);
    const std::string& WindowText() const { return m_windowText; }
    // "组件设置", the template's title before the widget's name replaces it.
    static const char* TemplateTitle() { return "组件设置"; }

    // OK: the general page's controls as they stand go into the copy.
    void OnOK(int trackbarPosition, bool topmostChecked, bool normalChecked);

    enum class Page { General, Private };
    // A tab command: true, with the page that shows afterwards, when the command acts.
    bool OnTabCommand(int command, Page& shown) const;

    const WidgetInstance& Instance() const { return m_instance; }
    SetTabModel& Strip() { return m_strip; }
    const NormalSetValues& General() const { return m_general; }
    PrivatePageKind PrivatePage() const { return m_privatePage; }

private:
    WidgetInstance m_instance;
    SetTabModel m_strip;
    NormalSetValues m_general;
    PrivatePageKind m_privatePage = PrivatePageKind::None;
    std::string m_windowText;
};

// The values a movie settings page keeps through its "GetWidgetData" and "SetWidgetData" commands. Nothing
// fills them from the instance or takes them back.
class PrivatePageData {
public:
    // A data call of the movie (an FSCommand, or an ExternalInterface.call of the same name and argument);
    // the answer to hand back to the movie (empty: none).
    std::string OnFSCommand(const std::string& command, const std::string& argument);
    const std::map<std::string, std::string>& Values() const { return m_values; }

private:
    std::map<std::string, std::string> m_values;
};

}  // namespace kelo
