// The parts of the HTML widget window that need no display: start placeholders, the widget menu, the
// skin file, the folder check of page addresses, the clip shape of a picture and the frame rectangles.
#include <gtest/gtest.h>

#include <cairo.h>

#include "engine/HtmlViewEx.h"
#include "engine/HtmlWidgetWnd.h"
#include "engine/LoginLink.h"
#include "engine/UserSession.h"
#include "engine/tests/EngineTestSupport.h"

namespace kelo::engine_test {
namespace {

// Adds nothing to the fixture but a suite name of its own; tests below that need neither folder
// nor session use plain TEST.
class HtmlWidgetLogicTest : public EngineTest {};

TEST_F(HtmlWidgetLogicTest, PlaceholdersAreReplacedOnlyWithAUser) {
    std::string path = "/w/index.html?a={uid}&b={uid}&c={login}";
    // SetUp dropped the session, so there is no user yet and the placeholders stay in the text
    // literally.
    EXPECT_EQ(ReplaceStartPlaceholders(path), path);

    GetUserSession()->user = "u42";
    GetUserSession()->verifyToken = "t";
    std::string login;
    // The expected address comes from the same builder the replacement should agree with. ASSERT
    // stops here on failure, as the comparison below would otherwise use a login that was never
    // built.
    ASSERT_TRUE(BuildLoginUrl(login));
    EXPECT_EQ(ReplaceStartPlaceholders(path), "/w/index.html?a=u42&b=u42&c=" + login);
}

TEST_F(HtmlWidgetLogicTest, WidgetMenuGreysPreferencesBelowVersionThree) {
    struct Case {
        const char* version;
        // Expected state of the preferences entry. 10.1.2 shows that the major number is compared
        // as a number, since as text "10" sorts before "3". Versions without a readable number
        // count as too old.
        bool preferences;
    } cases[] = {{"2.9", false}, {"3.0", true}, {"10.1.2", true}, {"junk", false}, {"", false}};
    for (const Case& c : cases) {
        WidgetInstance instance;
        instance.info.name = "Clock";
        instance.info.version = c.version;
        WidgetMenu menu = BuildHtmlWidgetMenu(instance);
        // The entries are indexed below, so a wrong size must end the test. The size is the same
        // for all versions: an old widget gets the preferences entry disabled, not left out.
        ASSERT_EQ(menu.size(), 5u);
        EXPECT_EQ(menu[0].command, kCommandAbout);
        EXPECT_EQ(menu[0].text, "关于Clock");
        EXPECT_EQ(menu[1].command, 0);
        EXPECT_EQ(menu[2].command, kCommandPreferences);
        EXPECT_EQ(menu[2].enabled, c.preferences) << c.version;
        EXPECT_EQ(menu[4].command, kCommandClose);
        EXPECT_EQ(menu[4].text, "关闭");
    }
}

TEST_F(HtmlWidgetLogicTest, SkinFileNamesPicturesAndBordersInsideTheFolder) {
    std::string folder = m_root + "skin/";
    // Six images and three borders, of which two each survive. closeover climbs out of the folder,
    // minover is a link that leads out, maxnormal names no existing file, minnormal has no file
    // attribute, and the last border has no name. The doubled backslashes are C++ escapes; the
    // file holds single ones.
    WriteFile(folder + "Widget.Skin",
              "<skin><images>"
              "<image name='background' file='pictures\\bg.png'/>"
              "<image name='closenormal' file='SKIN/Close.png'/>"
              "<image name='closeover' file='..\\..\\outside.png'/>"
              "<image name='minover' file='skin\\out.png'/>"
              "<image name='maxnormal' file='missing.png'/>"
              "<image name='minnormal'/>"
              "<border name='top' value='30'/><border name='left' value='4'/><border value='9'/>"
              "</images></skin>");
    // Named as a Windows package names them: '\\' between levels, any case.
    WriteFile(folder + "Pictures/BG.png", "png");
    WriteFile(folder + "Skin/close.png", "png");
    WriteFile(m_root + "outside.png", "png");
    // The link itself lies inside the folder and only its target is outside, so a check of the
    // path text alone would accept it.
    ASSERT_EQ(symlink((m_root + "outside.png").c_str(), (folder + "Skin/out.png").c_str()), 0);
    // Results carry the resolved path. The temporary folder may itself be reached through a link,
    // so the expected prefix is resolved too; canonical drops the trailing slash, which is added
    // again.
    std::string real = std::filesystem::canonical(folder).string() + "/";
    WidgetSkinFile skin;
    ASSERT_TRUE(ReadWidgetSkinFile(folder, skin));
    ASSERT_EQ(skin.images.size(), 2u);
    // The picture keeps the spelling found on disk: pictures\bg.png in the skin comes back as
    // Pictures/BG.png.
    EXPECT_EQ(skin.images[0], (std::pair<std::string, std::string>{"background", real + "Pictures/BG.png"}));
    EXPECT_EQ(skin.images[1], (std::pair<std::string, std::string>{"closenormal", real + "Skin/close.png"}));
    ASSERT_EQ(skin.borders.size(), 2u);
    EXPECT_EQ(skin.borders[0], (std::pair<std::string, int>{"top", 30}));
    EXPECT_EQ(skin.borders[1], (std::pair<std::string, int>{"left", 4}));

    WidgetSkinFile none;
    // A folder without a skin file makes the read fail, unlike single bad entries, which are just
    // left out.
    EXPECT_FALSE(ReadWidgetSkinFile(m_root + "noskin/", none));
}

TEST_F(HtmlWidgetLogicTest, PageAddressesInsideTheWidgetFolder) {
    std::string folder = m_root + "unpack/w1/";
    WriteFile(folder + "index.html", "x");
    WriteFile(folder + "sub/page.html", "x");
    // Both outside pages really exist, so their refusal comes from where they lie and not from a
    // missing file.
    WriteFile(m_root + "unpack/other.html", "x");
    // The name w1x begins with w1, so a prefix comparison that ignored the folder's closing slash
    // would let this page in.
    WriteFile(m_root + "unpack/w1x/page.html", "x");
    struct Case {
        std::string url;
        bool inside;
    } cases[] = {
        {"file://" + folder + "index.html", true},
        {"file://" + folder + "sub/page.html?x=1#top", true},
        {folder + "index.html", true},
        {"file://" + folder + "../other.html", false},
        {"file://" + m_root + "unpack/w1x/page.html", false},
        {"file://" + folder, false},
        {"http://127.0.0.1/" + folder + "index.html", false},
        {"", false},
    };
    // The query and fragment in sub/page.html?x=1#top do not count as part of the path, a bare
    // path passes like a file address, and the folder itself is not inside itself.
    for (const Case& c : cases) EXPECT_EQ(IsUrlInsideFolder(c.url, folder), c.inside) << c.url;
    // An empty folder admits nothing, although every path begins with an empty string.
    EXPECT_FALSE(IsUrlInsideFolder("file://" + folder + "index.html", ""));
}

TEST(RegionRectsTest, RunsOfPixelsThatDifferFromTheKey) {
    cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 6, 2);
    auto* data = reinterpret_cast<uint32_t*>(cairo_image_surface_get_data(image));
    // Cairo gives the row length in bytes and may pad rows; divided by the four bytes of a pixel
    // it becomes an index step for the uint32_t pointer.
    int stride = cairo_image_surface_get_stride(image) / 4;
    const uint32_t magenta = 0xFFFF00FF, white = 0xFFFFFFFF;
    uint32_t rows[2][6] = {{magenta, white, white, magenta, white, white},
                           {magenta, magenta, magenta, magenta, magenta, magenta}};
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 6; ++x) data[y * stride + x] = rows[y][x];
    // Cairo has to be told when pixels were written past its own drawing calls.
    cairo_surface_mark_dirty(image);
    // The key as a COLORREF: red 255, green 0, blue 255.
    std::vector<RECT> rects = RegionRectsFromImage(image, 0x00FF00FF);
    cairo_surface_destroy(image);
    // Row 0 has white at columns 1-2 and 4-5, which gives one rectangle each, with right and
    // bottom exclusive. Row 1 is all key colour and adds none.
    ASSERT_EQ(rects.size(), 2u);
    EXPECT_EQ(rects[0], (RECT{1, 0, 3, 1}));
    EXPECT_EQ(rects[1], (RECT{4, 0, 6, 1}));  // a run that reaches the row's end closes there
}

TEST(FrameRectsTest, EdgeRelativeRectanglesResolveEachCoordinateOnItsOwn) {
    CWidgetContainer container;
    // With this 200 x 100 window a negative coordinate counts back from the far edge: -40 becomes
    // 160 across, -10 becomes 90 down. Positive values stay as they are. Zero depends on the side:
    // a top of 0 stays 0, while a left of 0 becomes 200.
    RECT window{0, 0, 200, 100};
    struct Case {
        RECT in, out;
    } cases[] = {
        {{-40, 2, -20, 18}, {160, 2, 180, 18}},  // measured from the right edge
        {{10, 0, 30, 16}, {10, 0, 30, 16}},      // a top of 0 from the top
        {{0, -20, 0, 0}, {200, 80, 200, 100}},   // left, right and bottom of 0 from the far edge
        {{5, -10, 25, -2}, {5, 90, 25, 98}},
    };
    for (const Case& c : cases) EXPECT_EQ(container.ResolvePartRect(window, c.in), c.out);
}

}  // namespace
}  // namespace kelo::engine_test

namespace kelo::engine_test {
namespace {

TEST(HtmlViewContextMenuTest, ModesChooseBetweenTheBrowsersMenuTheWidgetsAndNone) {
    // true: the browser's own menu is suppressed.
    struct Case {
        int mode, menuId;
        // Mode 0 suppresses in every case and mode 1 in none. Mode 2 suppresses only when the menu
        // id is 0, and mode 3 lets just the text selection menu through.
        bool suppressed;
    } cases[] = {
        {0, kMenuIdControl, true},
        {0, 0, true},
        {1, kMenuIdControl, false},
        {1, 0, false},
        {2, kMenuIdControl, false},
        {2, kMenuIdTextSelection, false},
        {2, 0, true},
        {3, kMenuIdTextSelection, false},
        {3, kMenuIdControl, true},
        {3, 0, true},
    };
    for (const Case& c : cases) {
        // A new view for each case, so no mode carries over from the one before.
        CHtmlViewEx view;
        view.SetContextMenuMode(c.mode);
        EXPECT_EQ(view.OnShowContextMenu(c.menuId, 10, 20), c.suppressed) << c.mode << " " << c.menuId;
    }
}

}  // namespace
}  // namespace kelo::engine_test

namespace kelo::engine_test {
namespace {

TEST(HtmlWidgetWndWithoutWindowTest, OperationsThatNeedTheWindowRefuse) {
    WidgetInstance instance;
    instance.info.id = "w";
    instance.info.kind = kWidgetKindHtml;
    instance.rectangle = RECT{1, 2, 3, 4};
    // The object is built but Create is never called, so what follows must cope without a window
    // or an owner.
    CHtmlWidgetWnd window(nullptr, instance);
    EXPECT_FALSE(window.LoadContent("/x/index.html", true));
    EXPECT_FALSE(window.LoadContent("", true));
    RECT r{};
    // The same rectangle serves as both ends; the call must return false rather than start
    // anything.
    EXPECT_FALSE(window.Animate(3, 10, &r, &r, kAnimateMove));
    EXPECT_FALSE(window.Reparent(0, nullptr, WS_EX_LAYERED, 0));
    EXPECT_FALSE(window.ReapplyTopmost());  // the instance is not filled
    EXPECT_EQ(window.IsEmbedded(), 0);
    EXPECT_EQ(window.GetWidgetId(), "w");
    EXPECT_EQ(window.GetWidgetType(), kWidgetKindHtml);
    // Id, kind and rectangle come from the instance given to the constructor, so they can be read,
    // and the rectangle changed, without a window.
    window.GetRect(r);
    EXPECT_EQ(r, (RECT{1, 2, 3, 4}));
    window.SetRect(RECT{5, 6, 7, 8});
    window.GetRect(r);
    EXPECT_EQ(r, (RECT{5, 6, 7, 8}));
    // Closing a window that was never made reports nothing and writes nothing.
    window.Close();
    // Still 0 after Close, so no kind of close was noted.
    EXPECT_EQ(window.CloseKind(), 0);
}

}  // namespace
}  // namespace kelo::engine_test
