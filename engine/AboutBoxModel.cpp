/*
 * Reads the about box skin into a flat list of items with rectangles, and turns pointer positions
 * into item states and commands. ReadAboutSkin fills an AboutSkin, which AboutBoxModel then owns;
 * the model's hot and pressed indexes point into that item list, so the list must keep its order
 * and size while the model lives. A press marks an item, and a release over the same item returns
 * its command, which the caller handles itself or passes to RunAboutCommand. Nothing here draws: a
 * true result from a pointer method asks for a repaint.
 */
#include "engine/AboutBoxModel.h"

#include <tinyxml.h>

#include <algorithm>
#include <cstdlib>

#include "engine/LoginLink.h"
#include "protocol/XmlText.h"

namespace kelo {

namespace {

// The right and bottom edges lie outside, so of two boxes sharing an edge just one takes the
// point: left 10 and right 20 hold x from 10 to 19.
bool Inside(const RECT& rect, int x, int y) {
    return x >= rect.left && x < rect.right && y >= rect.top && y < rect.bottom;
}

// A missing coordinate reads as 0.
int Number(const TiXmlElement* element, const char* name) {
    const char* value = element->Attribute(name);
    return value ? std::atoi(value) : 0;
}

// All four values are edges, not a position and a size.
RECT ReadRect(const TiXmlElement* element) {
    return RECT{Number(element, "left"), Number(element, "top"), Number(element, "right"),
                Number(element, "bottom")};
}

// Skins are written with Windows separators.
std::string SkinFile(const std::string& installFolder, const char* file) {
    // No separator is added after the folder, so installFolder must end with one: "/opt/k/" and
    // "img\bg.png" give "/opt/k/skin/img/bg.png".
    std::string name = file;
    std::replace(name.begin(), name.end(), '\\', '/');
    return installFolder + "skin/" + name;
}

// State, colour, font height and bold keep the defaults of AboutItem (normal, 0, 12, 0); callers
// change them on the returned item.
AboutItem MakeItem(const RECT& rect, int32_t kind, int32_t command, const std::string& text) {
    AboutItem item;
    item.layout[0] = rect.left;
    item.layout[1] = rect.top;
    item.layout[2] = rect.right;
    item.layout[3] = rect.bottom;
    item.rect = rect;
    item.kind = kind;
    item.command = command;
    item.text = text;
    return item;
}

void ReadItem(const TiXmlElement* element, const WidgetInstance& instance, AboutSkin& skin) {
    const char* rawName = element->Attribute("name");
    if (!rawName) return;
    std::string name = rawName;
    RECT rect = ReadRect(element);
    // The logo goes into fields of its own and not into the list, so it takes no part in the
    // pointer's hit tests.
    if (name == "logo") {
        skin.hasLogo = true;
        skin.logo = rect;
        skin.logoPicture = instance.info.pictures[kPictureThumbNormal];
        return;
    }
    AboutItem item;
    if (name == "name") {
        item = MakeItem(rect, kAboutText, -1, instance.info.name + " " + instance.info.version);
        item.fontHeight = 20;
        item.bold = 1;
    } else if (name == "pubtime") {
        item = MakeItem(rect, kAboutText, -1, "发布时间：" + instance.info.pubDate);
    } else if (name == "author") {
        item = MakeItem(rect, kAboutText, -1, "创建者：" + GetAuthorTeamName());
    } else if (name == "webtext") {
        item = MakeItem(rect, kAboutText, -1, "网址：");
    } else if (name == "weburl") {
        // The address is only the text shown; RunAboutCommand fetches it again when the link is
        // clicked.
        item = MakeItem(rect, kAboutLink, kAboutCommandWeb, GetPublisherHomeUrl());
        item.colour = kAboutLinkColour;
    } else if (name == "mailtext") {
        item = MakeItem(rect, kAboutText, -1, "邮件地址：");
    } else if (name == "mailurl") {
        item = MakeItem(rect, kAboutLink, kAboutCommandMail, GetPublisherMailAddress());
        item.colour = kAboutLinkColour;
    } else if (name == "other") {
        item = MakeItem(rect, kAboutLink, kAboutCommandOther, "其他信息");
        item.colour = kAboutOtherColour;
    } else {
        // An unknown name must leave before the push below, or an empty item would join the list.
        return;
    }
    skin.items.push_back(item);
}

}  // namespace

// Items are appended in the order title text, close button, then the skin's own items, so pass a
// fresh skin. That order decides which item wins where two overlap.
bool ReadAboutSkin(const std::string& installFolder, const WidgetInstance& instance, AboutSkin& skin) {
    TiXmlDocument doc;
    std::string path = installFolder + "skin/aboutskin.xml";
    if (!LoadXmlFileExact(doc, path) || !doc.RootElement()) return false;
    const TiXmlElement* root = doc.RootElement();

    if (const TiXmlElement* images = root->FirstChildElement("images")) {
        for (const TiXmlElement* image = images->FirstChildElement("image"); image;
             image = image->NextSiblingElement("image")) {
            const char* name = image->Attribute("name");
            const char* file = image->Attribute("file");
            // Both pointers are tested first because building a string from null is undefined. If
            // several images are named "background", the last one counts.
            if (name && file && std::string(name) == "background")
                skin.background = SkinFile(installFolder, file);
        }
    }
    const TiXmlElement* window = root->FirstChildElement("window");
    if (!window) return true;
    if (const TiXmlElement* border = window->FirstChildElement("border")) {
        // Each attribute is tested before it is read, since Number gives 0 for a missing one and
        // would overwrite the defaults 30, 5 and 6.
        if (border->Attribute("corner")) skin.corner = Number(border, "corner");
        if (border->Attribute("side")) skin.side = Number(border, "side");
        if (border->Attribute("cornerside")) skin.roundCorner = Number(border, "cornerside");
    }
    if (const TiXmlElement* title = window->FirstChildElement("title")) {
        skin.hasTitle = true;
        skin.title = ReadRect(title);
        if (const TiXmlElement* text = title->FirstChildElement("text")) {
            AboutItem item = MakeItem(ReadRect(text), kAboutText, -1, "关于" + instance.info.name);
            item.fontHeight = 15;
            item.bold = 1;
            skin.items.push_back(item);
        }
        if (const TiXmlElement* icon = title->FirstChildElement("icon")) {
            skin.hasIcon = true;
            skin.icon = ReadRect(icon);
        }
        if (const TiXmlElement* close = title->FirstChildElement("closebutton")) {
            // Without a file attribute the button still reacts to the pointer, but its picture
            // stays empty.
            AboutItem item = MakeItem(ReadRect(close), kAboutPictureButton, kAboutCommandClose, "");
            if (const char* file = close->Attribute("file")) item.picture = SkinFile(installFolder, file);
            skin.items.push_back(item);
        }
    }
    if (const TiXmlElement* items = window->FirstChildElement("items")) {
        for (const TiXmlElement* item = items->FirstChildElement("item"); item;
             item = item->NextSiblingElement("item"))
            ReadItem(item, instance, skin);
    }
    return true;
}

// Corners keep their size c x c, and edges stretch along one direction. For a 100 x 80 picture on
// a 366 x 249 box with c 30 and s 5, the left edge copies (0, 30, 5, 50) to (0, 30, 5, 219), and
// the last corner copies (70, 50, 100, 80) to (336, 219, 366, 249). The middle must come first, as
// it covers the whole box and the other pieces lie on top.
std::vector<SliceCopy> NineSlicePlan(int iw, int ih, int W, int H, int c, int s) {
    auto box = [](int x, int y, int w, int h) { return RECT{x, y, x + w, y + h}; };
    return {
        {box(c, c, iw - 2 * c, ih - 2 * c), box(0, 0, W, H)},
        {box(c, 0, iw - 2 * c, c), box(c, 0, W - 2 * c, c)},
        {box(c, ih - c, iw - 2 * c, c), box(c, H - c, W - 2 * c, c)},
        {box(0, c, s, ih - 2 * c), box(0, c, s, H - 2 * c)},
        {box(iw - s, c, s, ih - 2 * c), box(W - s, c, s, H - 2 * c)},
        {box(0, 0, c, c), box(0, 0, c, c)},
        {box(iw - c, 0, c, c), box(W - c, 0, c, c)},
        {box(0, ih - c, c, c), box(0, H - c, c, c)},
        {box(iw - c, ih - c, c, c), box(W - c, H - c, c, c)},
    };
}

// The first match in list order wins. Plain text is passed over, so it does not shield a link
// beneath it.
int AboutBoxModel::ReactingItemAt(int x, int y) const {
    for (size_t i = 0; i < m_skin.items.size(); ++i) {
        const AboutItem& item = m_skin.items[i];
        bool reacts =
            (item.kind == kAboutPictureButton || item.kind == kAboutLink) && item.state != kAboutDisabled;
        if (reacts && Inside(item.rect, x, y)) return static_cast<int>(i);
    }
    return -1;
}

bool AboutBoxModel::OnMouseMove(int x, int y) {
    int under = ReactingItemAt(x, y);
    std::vector<AboutItem>& items = m_skin.items;
    bool changed = under != m_hot;
    // The old item is reset before m_hot is overwritten. A pressed item that the pointer leaves
    // looks normal again but stays in m_pressed, so coming back to it and releasing there still
    // gives its command.
    if (m_hot >= 0 && m_hot != under) items[m_hot].state = kAboutNormal;
    m_hot = under;
    // A pressed item stays pressed while the pointer is on it.
    if (m_hot >= 0 && items[m_hot].state != kAboutPressed && items[m_hot].state != kAboutHot) {
        items[m_hot].state = kAboutHot;
        changed = true;
    }
    return changed;
}

bool AboutBoxModel::OnLButtonDown(int x, int y) {
    int under = ReactingItemAt(x, y);
    if (under < 0 || under == m_pressed) return false;
    if (m_pressed >= 0) m_skin.items[m_pressed].state = kAboutNormal;
    m_pressed = under;
    m_skin.items[under].state = kAboutPressed;
    return true;
}

int AboutBoxModel::OnLButtonUp(int x, int y) {
    // The command is given on release, and only over the item that took the press.
    if (m_pressed < 0 || ReactingItemAt(x, y) != m_pressed) return 0;
    AboutItem& item = m_skin.items[m_pressed];
    item.state = kAboutHot;
    m_hot = m_pressed;
    m_pressed = -1;
    return item.command;
}

bool AboutBoxModel::OnMouseLeave() {
    bool changed = false;
    // Both indexes may name the same item; resetting it twice does no harm. Clearing m_pressed
    // also cancels the click under way.
    for (int* index : {&m_hot, &m_pressed}) {
        if (*index < 0) continue;
        m_skin.items[*index].state = kAboutNormal;
        *index = -1;
        changed = true;
    }
    return changed;
}

int AboutBoxModel::HitTest(int x, int y) const {
    int under = ReactingItemAt(x, y);
    // The close button is asked first because it may lie inside the title band. Any other item
    // there counts as caption.
    if (under >= 0 && m_skin.items[under].command == kAboutCommandClose) return kAboutHitClient;
    if (m_skin.hasTitle && Inside(m_skin.title, x, y)) return kAboutHitCaption;
    return kAboutHitClient;
}

uint32_t AboutBoxModel::TextColour(const AboutItem& item) const {
    return item.kind == kAboutLink && item.state == kAboutHot ? kAboutHotLinkColour : item.colour;
}

// Frames count from 0. Normal and disabled both show frame 3.
int AboutBoxModel::ButtonFrame(int32_t state) {
    if (state == kAboutHot) return 1;
    if (state == kAboutPressed) return 2;
    return 3;
}

bool RunAboutCommand(int command) {
    switch (command) {
        case kAboutCommandWeb:
            OpenInBrowser(GetPublisherHomeUrl());
            return true;
        case kAboutCommandMail:
            OpenInBrowser("mailto:" + GetPublisherMailAddress());
            return true;
        case kAboutCommandOther:
            OpenInBrowser(GetServiceHomeUrl());
            return true;
        default:
            return false;
    }
}

}  // namespace kelo
