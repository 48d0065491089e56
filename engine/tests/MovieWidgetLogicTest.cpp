// The movie widget window's rules that need no player: the fragment arguments, the message-bus payload,
// the user document, the widget menu, where extra windows go, their ids, and the engine's WebKit switches.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "engine/FlashChildWnd.h"
#include "engine/FlashWidgetWnd.h"
#include "engine/HtmlWidgetWnd.h"
#include "engine/MoviePlayer.h"

namespace kelo::engine_test {
namespace {

// Calls the engine's functions directly and compares what they return, so no window or movie is
// opened. Argument text goes through CallFragment, PrintMessagePayload or ReadExtraWindowRequest,
// while PlaceExtraWindow gets the request, the owner's rectangle, the pointer, the screen and a
// random number as plain values and fills a RECT. MenuText and Request keep the case tables short.
// The tests share no state in this code, but the last one changes the environment of the whole
// process.
TEST(MovieCallFragment, TopLevelElementsGiveTextsAndNumbers) {
    CallFragment fragment(
        "<openfilepath>sub/a.swf</openfilepath><style>1</style><x>-20</x><uid><![CDATA[u<1>]]></uid><cx/>"
        "<outer><cy>7</cy></outer>");
    ASSERT_TRUE(fragment.Parsed());
    EXPECT_EQ(fragment.Text("openfilepath"), "sub/a.swf");
    EXPECT_EQ(fragment.Number("style"), 1);
    EXPECT_EQ(fragment.Number("x"), -20);
    EXPECT_EQ(fragment.Text("uid"), "u<1>");
    // Missing, empty, or not at the top: 0 and the empty text.
    std::string text = "kept?";
    // The two-argument form overwrites the caller's string even when it returns false, so an old
    // value cannot pass for the element's text. Here cx is present but empty.
    EXPECT_FALSE(fragment.Text("cx", text));
    EXPECT_EQ(text, "");
    EXPECT_EQ(fragment.Number("cy"), 0);
    EXPECT_EQ(fragment.Number("type"), 0);

    // A fragment that fails to parse gives no partial tree: the third text opens an a element, yet
    // Element does not find it. Parsed is what tells a broken fragment from a missing element.
    for (const char* broken : {"", "not xml", "<a>", "<a></b>"}) {
        CallFragment bad(broken);
        EXPECT_FALSE(bad.Parsed()) << broken;
        EXPECT_EQ(bad.Element("a"), nullptr);
    }
}

TEST(MovieCallFragment, MessagePayloadIsTheContextAsTinyXmlPrintsIt) {
    struct Case {
        const char* argument;
        const char* payload;
    } const cases[] = {
        {"<context><message id='news'/></context>", "<context>\n    <message id=\"news\" />\n</context>\n"},
        {"<x/><context><message id='m'><to>bob</to><text><![CDATA[a<b]]></text></message></context>",
         "<context>\n    <message id=\"m\">\n        <to>bob</to>\n        <text>\n            "
         "<![CDATA[a<b]]>\n"
         "        </text>\n    </message>\n</context>\n"},
        {"<context/>", "<context />\n"},
        // No context at the top, or no XML: no notice.
        {"<outer><context/></outer>", ""},
        {"<message id='news'/>", ""},
        {"context", ""},
    };
    // The context is printed afresh rather than copied from the argument: single quotes turn into
    // double ones, children are indented by four spaces a level, and a newline ends the text. The
    // x element beside the context in the second case is left out.
    for (const Case& c : cases) EXPECT_EQ(PrintMessagePayload(c.argument), c.payload) << c.argument;
}

TEST(MovieCallFragment, ExtraWindowRequestReadsItsNineElements) {
    ExtraWindowRequest request;
    ASSERT_TRUE(
        ReadExtraWindowRequest("<openfilepath>c.swf</openfilepath><style>1</style><x>1</x><y>2</y>"
                               "<cx>30</cx><cy>40</cy><type>3</type><uid>u</uid><only>1</only>",
                               request));
    EXPECT_EQ(request.openFilePath, "c.swf");
    // y, cx, cy and type have different values, so reading one of them into another's field would
    // fail here.
    EXPECT_EQ(std::vector<int>(
                  {request.style, request.x, request.y, request.cx, request.cy, request.type, request.only}),
              std::vector<int>({1, 1, 2, 30, 40, 3, 1}));
    EXPECT_EQ(request.uid, "u");
    // An element left open makes the whole read fail, although the file path's text is already
    // there.
    EXPECT_FALSE(ReadExtraWindowRequest("<openfilepath>c.swf", request));
}

TEST(MovieUserInfo, DocumentHoldsUserAndLoginEscaped) {
    // The ampersand in the login has to become an entity, or the document would not be well-formed
    // XML. Empty values still give both elements, in self-closing form.
    EXPECT_EQ(BuildUserInfoDocument("1001", "http://h/l?a=1&b=2"),
              "<?xml version=\"1.0\" encoding=\"utf-8\"?><UserInfo>\r\n<user>1001</user>\r\n"
              "<login>http://h/l?a=1&amp;b=2</login>\r\n</UserInfo>");
    EXPECT_EQ(BuildUserInfoDocument("", ""),
              "<?xml version=\"1.0\" encoding=\"utf-8\"?><UserInfo>\r\n<user/>\r\n<login/>\r\n</UserInfo>");
}

// Flattens a menu into one line so that a case is a single string. An entry with command 0 is a
// separator and becomes a dash. A space follows each entry, which is why the expected strings end
// in one.
std::string MenuText(const std::vector<WidgetMenuEntry>& menu) {
    std::string out;
    for (const WidgetMenuEntry& e : menu) {
        out += e.command ? std::to_string(e.command) + ":" + e.text : "-";
        if (!e.enabled) out += "(grey)";
        if (e.checked) out += "(checked)";
        out += " ";
    }
    return out;
}

TEST(MovieWidgetMenu, AboutPreferencesTheWidgetsItemsAndClose) {
    WidgetInstance instance;
    instance.info.name = "Clock";
    struct Case {
        const char* version;
        bool mainWindow;
        const char* menu;
    } const cases[] = {
        {"3.0", true, "32781:关于Clock - 32774:偏好设置 - 32780:关闭 "},
        // Below version 3 (or no version) the preferences are greyed.
        {"2.9.9", true, "32781:关于Clock - 32774:偏好设置(grey) - 32780:关闭 "},
        {"", true, "32781:关于Clock - 32774:偏好设置(grey) - 32780:关闭 "},
        {"3.0", false, "32781:关于 - 32774:偏好设置 - 32780:关闭 "},
    };
    // One instance serves the four cases and gets its version anew before each build. Its
    // menuItems are still empty here, so nothing stands between the preferences and the second
    // separator.
    for (const Case& c : cases) {
        instance.info.version = c.version;
        EXPECT_EQ(MenuText(BuildFlashWidgetMenu(instance, c.mainWindow)), c.menu) << c.version;
    }
    // The widget's own items, together before the last separator; a checked check item shows its mark.
    instance.info.version = "3.1";
    // The fields run id, name, text, function, type, state. The gap at 45001 shows in the result
    // too: the menu passes on the stored ids instead of numbering the items by position.
    instance.menuItems = {{45000, "a", "Alpha", "fa", "normal", "normal"},
                          {45002, "b", "Beta", "fb", "check", "checked"},
                          {45003, "c", "Gamma", "fc", "check", "normal"}};
    EXPECT_EQ(MenuText(BuildFlashWidgetMenu(instance, true)),
              "32781:关于Clock - 32774:偏好设置 45000:Alpha 45002:Beta(checked) 45003:Gamma - 32780:关闭 ");
}

// Leaves openFilePath, uid and only at their defaults; the placement cases vary just the style,
// the geometry and the type.
ExtraWindowRequest Request(int style, int x, int y, int cx, int cy, int type) {
    ExtraWindowRequest request;
    request.style = style;
    request.x = x;
    request.y = y;
    request.cx = cx;
    request.cy = cy;
    request.type = type;
    return request;
}

TEST(MovieExtraWindows, PlacementTypes) {
    const ScreenMetrics screen{800, 600, 4, 4, 19};
    const RECT area{0, 0, 800, 600};
    const RECT owner{100, 100, 400, 300};
    // Type 0 adds x and y to the owner's top-left corner: 100 + 10 and 100 + 20 give 110, 120.
    // With x at 600 the window would end at 900, so it is pulled back to 595, which leaves 5
    // pixels before the screen's right edge.
    struct Case {
        const char* what;
        ExtraWindowRequest request;
        // The random number comes from the caller, which makes type 4 repeatable: 12345 gives 172
        // for both left and top.
        int cursorX, cursorY, random;
        RECT rect;
    } const cases[] = {
        {"beside the owner", Request(0, 10, 20, 200, 100, 0), 0, 0, 0, {110, 120, 310, 220}},
        {"beside the owner, kept on the screen",
         Request(0, 600, 20, 200, 100, 0),
         0,
         0,
         0,
         {595, 120, 795, 220}},
        {"at the pointer", Request(0, 5, 5, 100, 50, 1), 300, 200, 0, {305, 205, 405, 255}},
        // Near the bottom-right corner: x pixels inside the right edge, above the pointer.
        {"at the pointer in the corner", Request(0, 10, 10, 100, 50, 1), 780, 590, 0, {690, 530, 790, 580}},
        {"at a screen place", Request(0, 50, 60, 100, 80, 2), 0, 0, 0, {50, 60, 150, 140}},
        {"at a screen place, kept on the screen", Request(0, 2, 60, 100, 80, 2), 0, 0, 0, {5, 60, 105, 140}},
        // Style 1 adds the caption and the borders.
        {"centred, captioned", Request(1, 0, 0, 200, 100, 3), 0, 0, 0, {299, 240, 501, 360}},
        {"random", Request(0, 0, 0, 200, 100, 4), 0, 0, 12345, {172, 172, 372, 272}},
    };
    // In the corner case 780 + 10 + 100 passes 800, so left is 800 - 10 - 100 = 690 and top is 590
    // - 10 - 50 = 530. The captioned window comes out as 202 by 120 for a request of 200 by 100,
    // and centring gives (800 - 202) / 2 = 299 and (600 - 120) / 2 = 240.
    for (const Case& c : cases) {
        RECT rect;
        ASSERT_TRUE(PlaceExtraWindow(c.request, owner, c.cursorX, c.cursorY, screen, area, c.random, rect))
            << c.what;
        EXPECT_EQ(rect, c.rect) << c.what << ": " << rect.left << "," << rect.top << "," << rect.right << ","
                                << rect.bottom;
    }
    RECT rect;
    // The valid types run from 0 to 4; the values just outside that range are refused.
    for (int type : {-1, 5}) {
        ExtraWindowRequest request;
        request.type = type;
        EXPECT_FALSE(PlaceExtraWindow(request, owner, 0, 0, screen, area, 0, rect)) << type;
    }
}

// A movie's size or place cannot make a window larger than the work area or put it outside: a 30000 x
// 30000 window took the engine to 10 GB. The work area here leaves a 24-pixel panel at the top and bottom.
TEST(MovieExtraWindows, PlacementStaysInsideTheWorkArea) {
    const ScreenMetrics screen{800, 600, 4, 4, 19};
    const RECT area{0, 24, 800, 576};
    const RECT owner{100, 100, 400, 300};
    // Huge windows are cut to the area's 800 by 552 and start at its top-left corner. The largest
    // int must not overflow when the frame is added to it: the width becomes 800, while the height
    // is 100 + 20 and stays centred at 240.
    struct Case {
        const char* what;
        ExtraWindowRequest request;
        int cursorX, cursorY;
        RECT rect;
    } const cases[] = {
        {"beside the owner, huge", Request(0, 10, 20, 30000, 30000, 0), 0, 0, {0, 24, 800, 576}},
        {"at the pointer, huge", Request(0, 10, 10, 30000, 30000, 1), 300, 200, {0, 24, 800, 576}},
        {"at a screen place, huge", Request(0, 50, 60, 30000, 30000, 2), 0, 0, {0, 24, 800, 576}},
        {"centred, captioned, huge", Request(1, 0, 0, 30000, 30000, 3), 0, 0, {0, 24, 800, 576}},
        {"random, huge", Request(0, 0, 0, 30000, 30000, 4), 0, 0, {0, 24, 800, 576}},
        {"as wide as an int can say", Request(1, 0, 0, 2147483647, 100, 3), 0, 0, {0, 240, 800, 360}},
        {"wider only", Request(0, 50, 60, 5000, 100, 2), 0, 0, {0, 60, 800, 160}},
        // Small windows keep their size and are moved off the panels.
        {"at the pointer under the top panel", Request(0, 5, 5, 100, 50, 1), 300, 2, {305, 24, 405, 74}},
        {"at a screen place on the bottom panel", Request(0, 50, 560, 100, 80, 2), 0, 0, {50, 496, 150, 576}},
        {"beside the owner, inside", Request(0, 10, 20, 200, 100, 0), 0, 0, {110, 120, 310, 220}},
    };
    // Small windows are shifted, not shrunk. The pointer at 2 plus an offset of 5 gives a top of
    // 7, which moves down to 24; a top of 560 with a height of 80 would end at 640, so it becomes
    // 576 - 80 = 496.
    for (const Case& c : cases) {
        RECT rect;
        ASSERT_TRUE(PlaceExtraWindow(c.request, owner, c.cursorX, c.cursorY, screen, area, 12345, rect))
            << c.what;
        EXPECT_EQ(rect, c.rect) << c.what << ": " << rect.left << "," << rect.top << "," << rect.right << ","
                                << rect.bottom;
    }
}

// A dock on the right of the work area, short of the screen's edge: a window the screen would hold moves
// left of the dock by its whole width.
TEST(MovieExtraWindows, PlacementStaysLeftOfADockOnTheRight) {
    const ScreenMetrics screen{800, 600, 4, 4, 19};
    const RECT area{0, 0, 760, 600};
    const RECT owner{600, 100, 700, 200};
    // Both requests want a left edge of 690, the second as the owner's 600 plus 90. The window
    // would end at 790, inside the screen but past the area's 760, so left becomes 760 - 100 = 660
    // and the width is kept.
    struct Case {
        const char* what;
        ExtraWindowRequest request;
        RECT rect;
    } const cases[] = {
        {"at a screen place over the dock", Request(0, 690, 60, 100, 80, 2), {660, 60, 760, 140}},
        {"beside the owner, over the dock", Request(0, 90, 0, 100, 80, 0), {660, 100, 760, 180}},
    };
    for (const Case& c : cases) {
        RECT rect;
        ASSERT_TRUE(PlaceExtraWindow(c.request, owner, 0, 0, screen, area, 0, rect)) << c.what;
        EXPECT_EQ(rect, c.rect) << c.what << ": " << rect.left << "," << rect.top << "," << rect.right << ","
                                << rect.bottom;
    }
}

TEST(MovieExtraWindows, WindowIdIsTheHandleInLowerCaseHex) {
    // The low half is padded to eight digits and the high half is not. Without the padding,
    // different pairs of halves could run together into the same text.
    EXPECT_EQ(ExtraWindowId(MakeHwnd(0x1A2B, 0xC)), "1a2b0000000c");
    EXPECT_EQ(ExtraWindowId(nullptr), "0");
}

TEST(MovieWebKit, TheEngineClearsTheSwitchesThatTurnCompositingOff) {
    // Both variables are set first, replacing whatever the environment held, so the checks prove
    // removal and not mere absence. A cleared variable reads as null, not as an empty string.
    setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
    setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
    PrepareWebKitEnvironment();
    EXPECT_EQ(std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE"), nullptr);
    EXPECT_EQ(std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER"), nullptr);
}

}  // namespace
}  // namespace kelo::engine_test
