/*
 * Holds the dialog's state and rules without creating a widget: which tab is selected or under the
 * pointer, which private page may be offered, and what OK changes in the instance. OnInitDialog
 * comes first and fills the strip and the general page's values from the instance. Mouse calls
 * then change tab states and return whether to redraw or which command to send, and OnTabCommand
 * turns that command into a page. PrivatePageData stands apart, as a small property store that a
 * settings movie reads and writes through XML.
 */
#include "engine/SettingsDialogModel.h"

#include <tinyxml.h>

#include "engine/HtmlViewEx.h"
#include "protocol/XmlText.h"

namespace kelo {

namespace {

// Left, top, right and bottom, so the tab is 60 wide and 38 high. Its bottom of 50 meets the place
// where the dialog's pages begin.
constexpr int32_t kGeneralTabLayout[4] = {10, 12, 70, 50};
// The widget's own page gets the next place along the strip.
constexpr int32_t kPrivateTabLayout[4] = {80, 12, 140, 50};

// The right and bottom edges are outside: for the general tab x = 69 hits and x = 70 does not, so
// tabs that touch would never share a point.
bool Inside(const RECT& rect, int x, int y) {
    return x >= rect.left && x < rect.right && y >= rect.top && y < rect.bottom;
}

}  // namespace

// --- SetTabModel ---

void SetTabModel::OnCreate(bool privateTab) {
    // Tabs are appended and earlier ones are not cleared, so this is to run once per model.
    AddItem(kGeneralTabLayout, kTabSelected, kTabCommandGeneral, "基本设置");
    if (privateTab) AddItem(kPrivateTabLayout, kTabNormal, kTabCommandPrivate, "高级设置");
}

void SetTabModel::AddItem(const int32_t layout[4], int32_t state, int32_t command, const std::string& text) {
    SetTabItem item;
    for (int i = 0; i < 4; ++i) item.layout[i] = layout[i];
    item.rect = RECT{layout[0], layout[1], layout[2], layout[3]};
    item.state = state;
    item.command = command;
    item.text = text;
    m_items.push_back(item);
    // Taken after the push, so the index is that of the new item; if several were added as
    // selected, the last would count.
    if (state == kTabSelected) m_selected = static_cast<int>(m_items.size()) - 1;
}

void SetTabModel::OnSize() {
    for (SetTabItem& item : m_items)
        item.rect = RECT{item.layout[0], item.layout[1], item.layout[2], item.layout[3]};
}

int SetTabModel::ItemAt(int x, int y) const {
    for (size_t i = 0; i < m_items.size(); ++i) {
        if (Inside(m_items[i].rect, x, y)) return static_cast<int>(i);
    }
    return -1;
}

// Returns whether to redraw. With the general tab selected, moving to (90, 20) makes the private
// tab hot; moving on to (75, 20), between the two, makes it normal again. The selected tab keeps
// its state throughout, and a disabled tab counts as empty space.
bool SetTabModel::OnMouseMove(int x, int y) {
    int under = ItemAt(x, y);
    if (under >= 0 && m_items[under].state == kTabDisabled) under = -1;
    bool changed = under != m_hot;
    if (m_hot >= 0 && m_hot != under && m_hot != m_selected) m_items[m_hot].state = kTabNormal;
    m_hot = under;
    // Also after a leave, which took the state but kept the item.
    if (m_hot >= 0 && m_hot != m_selected && m_items[m_hot].state != kTabHot) {
        m_items[m_hot].state = kTabHot;
        changed = true;
    }
    return changed;
}

bool SetTabModel::OnMouseLeave() {
    if (m_hot < 0 || m_hot == m_selected || m_items[m_hot].state != kTabHot) return false;
    m_items[m_hot].state = kTabNormal;
    return true;
}

// Returns the command of the newly selected tab, or 0 for no change, so a tab's own command must
// not be 0. The old tab becomes normal first, which leaves one selected.
int SetTabModel::OnLButtonDown(int x, int y) {
    int under = ItemAt(x, y);
    if (under < 0 || under == m_selected || m_items[under].state == kTabDisabled) return 0;
    if (m_selected >= 0) m_items[m_selected].state = kTabNormal;
    m_selected = under;
    m_items[under].state = kTabSelected;
    return m_items[under].command;
}

// --- The dialog ---

PrivatePageKind GetPrivatePageKind(const WidgetInstance& instance, bool moviePageAvailable) {
    // Without a setup entry the path is the package's own, which lies outside the unpacked folder.
    if (!IsUrlInsideFolder(instance.settingsPagePath, instance.info.unpackFolder))
        return PrivatePageKind::None;
    if (instance.settingsPageType == 2) return PrivatePageKind::Html;
    // Without a movie factory a type 1 page yields None, and the strip then has no second tab.
    if (instance.settingsPageType == 1 && moviePageAvailable) return PrivatePageKind::Movie;
    return PrivatePageKind::None;
}

// Expects the kind of page that was really made, or None after a failed attempt, because both the
// second tab and OnTabCommand depend on it.
void SetBaseModel::OnInitDialog(PrivatePageKind privatePage) {
    m_windowText = m_instance.info.name;
    m_privatePage = privatePage;
    m_strip.pageType = m_instance.settingsPageType;
    m_strip.OnCreate(privatePage != PrivatePageKind::None);
    m_general.topmost = m_instance.topmost;
    m_general.alpha = m_instance.alpha;
    // A movie widget's transparency is not offered here.
    if (m_instance.info.kind == kWidgetKindSwf) m_general.showTransparency = false;
}

void SetBaseModel::OnOK(int trackbarPosition, bool topmostChecked, bool normalChecked) {
    m_instance.alpha = trackbarPosition;
    // If neither button is reported as checked, the instance keeps its earlier topmost value.
    if (topmostChecked)
        m_instance.topmost = 1;
    else if (normalChecked)
        m_instance.topmost = 0;
}

// The output shown is written only when the result is true; callers must test the result before
// using it.
bool SetBaseModel::OnTabCommand(int command, Page& shown) const {
    if (command == kTabCommandGeneral) {
        shown = Page::General;
        return true;
    }
    if (command != kTabCommandPrivate) return false;
    // Only a page that was made can show: an HTML page, or a movie page once the movie control offers one.
    bool acts = m_privatePage != PrivatePageKind::None;
    if (acts) shown = Page::Private;
    return acts;
}

// --- PrivatePageData ---

std::string PrivatePageData::OnFSCommand(const std::string& command, const std::string& argument) {
    // The strings stay empty when the argument does not parse, and parsed also guards each use of
    // the root element.
    TiXmlDocument doc;
    bool parsed = ParseXmlExact(doc, argument);
    std::string property, context;
    if (parsed) {
        ElementText(doc.RootElement()->FirstChildElement("property"), property);
        ElementText(doc.RootElement()->FirstChildElement("context"), context);
    }
    if (command == "GetWidgetData") {
        if (!parsed) return "<string><property></property><context></context></string>";
        // A property that was never stored is answered with an empty context, just like one stored
        // empty. After "volume" was set to "5", the answer holds "volume" and "5".
        auto it = m_values.find(property);
        // Escaped as the widget window's answers are: the movie reads back exactly what it stored.
        return "<string><property>" + XmlEscape(property) + "</property><context>" +
               XmlEscape(it == m_values.end() ? std::string() : it->second) + "</context></string>";
    }
    // Storing replaces an earlier value, and a call without a property element is ignored. Like an
    // unknown command, it returns an empty string, meaning there is no answer for the movie.
    if (command == "SetWidgetData" && parsed && doc.RootElement()->FirstChildElement("property"))
        m_values[property] = context;
    return {};
}

}  // namespace kelo
