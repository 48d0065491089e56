#pragma once
// The logic of a widget's about box, apart from its GTK window (AboutDialog.h): reading the skin
// "skin/aboutskin.xml" of the install folder into items, the background's nine-slice plan, the pointer's
// state machine over the items, the hit test of the title band, and what each command does.

#include <cstdint>
#include <string>
#include <vector>

#include "engine/WidgetInstance.h"

namespace kelo {

// Commands.
constexpr int kAboutCommandClose = 2;  // IDCANCEL
constexpr int kAboutCommandOther = 1001;
constexpr int kAboutCommandWeb = 1002;
constexpr int kAboutCommandMail = 1006;

// Item kinds and states.
constexpr int32_t kAboutText = 0;
constexpr int32_t kAboutPictureButton = 1;
constexpr int32_t kAboutLink = 2;
constexpr int32_t kAboutNormal = 0;
constexpr int32_t kAboutHot = 1;
constexpr int32_t kAboutPressed = 2;
constexpr int32_t kAboutDisabled = 3;

// COLORREF values, 0x00BBGGRR.
constexpr uint32_t kAboutLinkColour = 0x00BD0000;  // blue 189
constexpr uint32_t kAboutOtherColour = 235;        // red 235
constexpr uint32_t kAboutHotLinkColour = 189;      // red 189

// The box's size in pixels (its template, 244 x 166 dialog units).
constexpr int kAboutWidth = 366;
constexpr int kAboutHeight = 249;

struct AboutItem {
    int32_t layout[4] = {0, 0, 0, 0};
    RECT rect;
    int32_t state = kAboutNormal;
    int32_t layoutKind = 0;
    int32_t kind = kAboutText;
    int32_t command = -1;
    std::string text;
    uint32_t colour = 0;
    int32_t fontHeight = 12;
    int32_t bold = 0;
    std::string picture;  // the picture's file, empty for none
};

struct AboutSkin {
    std::string background;  // the background picture's file, empty for none
    int32_t corner = 30;
    int32_t side = 5;
    int32_t roundCorner = 6;
    uint32_t backgroundColour = 0;
    // Each only when the skin names it.
    bool hasTitle = false;
    RECT title;
    bool hasIcon = false;
    RECT icon;
    bool hasLogo = false;
    RECT logo;
    std::string logoPicture;
    std::vector<AboutItem> items;
};

// Reads installFolder + "skin/aboutskin.xml" with the widget's texts; false, leaving the skin at its
// defaults (no pictures, no items), when the file cannot be loaded or has no root element.
bool ReadAboutSkin(const std::string& installFolder, const WidgetInstance& instance, AboutSkin& skin);

// One copy of the background picture: source and target rectangles (left, top, right, bottom).
struct SliceCopy {
    RECT source;
    RECT target;
};
// The background's pieces for a picture iw x ih on a box W x H: the middle over the whole box, the four
// edges, then the four corners.
std::vector<SliceCopy> NineSlicePlan(int iw, int ih, int W, int H, int corner, int side);

// Hit-test answers.
constexpr int kAboutHitClient = 1;
constexpr int kAboutHitCaption = 2;

// The pointer over the box's items. Only picture buttons and links that are not disabled react.
class AboutBoxModel {
public:
    explicit AboutBoxModel(AboutSkin skin) : m_skin(std::move(skin)) {}

    // Each returns true when the box must be repainted.
    bool OnMouseMove(int x, int y);
    bool OnLButtonDown(int x, int y);
    bool OnMouseLeave();
    // The command the box sends itself, or 0.
    int OnLButtonUp(int x, int y);
    // Caption inside the title band (the box is dragged by it), except over the close button.
    int HitTest(int x, int y) const;

    const AboutSkin& Skin() const { return m_skin; }
    int Hot() const { return m_hot; }  // item indexes, or -1
    int Pressed() const { return m_pressed; }
    // A COLORREF: the item's own, or red 189 for a hot link.
    uint32_t TextColour(const AboutItem& item) const;
    // The frame of a picture button's five-frame strip that its state shows.
    static int ButtonFrame(int32_t state);

private:
    int ReactingItemAt(int x, int y) const;

    AboutSkin m_skin;
    int m_hot = -1;
    int m_pressed = -1;
};

// What a command does; false for a command the box does not know. Close is the caller's.
bool RunAboutCommand(int command);

}  // namespace kelo
