// The dialogs' logic without a display: the settings dialog's tab strip, general page, OK and tab commands,
// the widget's own settings page and where it may come from, a movie page's data answers; the about box's
// skin, background plan, pointer and commands.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "engine/AboutBoxModel.h"
#include "engine/LoginLink.h"
#include "engine/SettingsDialogModel.h"
#include "engine/tests/EngineTestSupport.h"

namespace kelo::engine_test {
namespace {

// --- Settings dialog ---

TEST(SetTabModelTest, PointerStatesAndCommands) {
    SetTabModel strip;
    // With true the strip gets the private tab as well as the general one; the general tab starts
    // out selected.
    strip.OnCreate(true);
    ASSERT_EQ(strip.Items().size(), 2u);
    EXPECT_EQ(strip.Items()[0].text, "基本设置");
    EXPECT_EQ(strip.Items()[0].rect, (RECT{10, 12, 70, 50}));
    EXPECT_EQ(strip.Items()[0].command, kTabCommandGeneral);
    EXPECT_EQ(strip.Items()[1].command, kTabCommandPrivate);
    EXPECT_EQ(strip.Selected(), 0);
    // The low byte is red, as in a Windows COLORREF.
    EXPECT_EQ(strip.background, 0x00D6CCCCu);

    enum Act { Move, Leave, Click };
    // The steps run in order on one strip, so each row starts from the states the row before left.
    // In states, 0 is at rest, 1 is under the pointer and 2 is selected, the general tab first. A
    // selected tab stays 2 under the pointer. A click on the tab already selected sends nothing
    // and leaves the light on the other tab alone, and x = 75 lies in the gap after the first tab,
    // which ends at 70.
    struct Step {
        const char* what;
        Act act;
        int x, y;
        std::vector<int> states;
        int sent;  // the command sent, 0 for none
    } steps[] = {
        {"over the selected tab", Move, 20, 20, {2, 0}, 0},
        {"over the other tab", Move, 100, 20, {2, 1}, 0},
        {"leave", Leave, 0, 0, {2, 0}, 0},
        {"back over it", Move, 100, 21, {2, 1}, 0},
        {"click the selected one", Click, 20, 20, {2, 1}, 0},
        {"click the other", Click, 100, 20, {0, 2}, kTabCommandPrivate},
        {"click it again", Click, 100, 20, {0, 2}, 0},
        {"between the tabs", Click, 75, 20, {0, 2}, 0},
        {"over the first", Move, 30, 30, {1, 2}, 0},
        {"away from both", Move, 200, 5, {0, 2}, 0},
        {"back to the first", Click, 30, 30, {2, 0}, kTabCommandGeneral},
    };
    for (const Step& step : steps) {
        // Reset for each step, so that a move or a leave is held to sending no command.
        int sent = 0;
        if (step.act == Move) strip.OnMouseMove(step.x, step.y);
        if (step.act == Leave) strip.OnMouseLeave();
        if (step.act == Click) sent = strip.OnLButtonDown(step.x, step.y);
        EXPECT_EQ(sent, step.sent) << step.what;
        EXPECT_EQ((std::vector<int>{strip.Items()[0].state, strip.Items()[1].state}), step.states)
            << step.what;
    }

    // A disabled tab neither lights up nor selects.
    SetTabModel disabled;
    // The point 5, 5 lies inside this item, so it is the disabled state that makes the strip
    // ignore it, not a miss.
    const int32_t layout[4] = {0, 0, 10, 10};
    disabled.AddItem(layout, kTabDisabled, 5, "x");
    EXPECT_FALSE(disabled.OnMouseMove(5, 5));
    EXPECT_EQ(disabled.OnLButtonDown(5, 5), 0);
    EXPECT_EQ(disabled.Items()[0].state, kTabDisabled);
}

// Sets only what the settings dialog tests vary, plus the name that the window text is checked
// against; everything else keeps its default.
WidgetInstance Instance(int kind, int alpha, int topmost) {
    WidgetInstance instance;
    instance.info.name = "时钟";
    instance.info.kind = kind;
    instance.alpha = alpha;
    instance.topmost = topmost;
    return instance;
}

// OnInitDialog fills the general page from the widget, and OnOK writes the controls back to the
// model's instance. In the first row a widget with alpha 200 that is not topmost opens with those
// values; OK with the trackbar at 0 and topmost checked leaves alpha 0 and topmost 1.
TEST(SetBaseModelTest, OpeningAndOk) {
    struct Case {
        const char* what;
        int kind, alpha, topmost;
        bool showTransparency;
        // What the controls show on OK: trackbar, topmost checked, normal checked.
        int trackbar;
        // The two act as a radio pair: in each row exactly one of them is checked.
        bool topmostChecked, normalChecked;
        int alphaAfter, topmostAfter;
    } cases[] = {
        {"html, left end and on top", kWidgetKindHtml, 200, 0, true, 0, true, false, 0, 1},
        {"html, as it was", kWidgetKindHtml, 200, 1, true, 200, true, false, 200, 1},
        {"html, back to normal", kWidgetKindHtml, 255, 1, true, 128, false, true, 128, 0},
        // The movie's trackbar is hidden and stays where the alpha put it.
        {"movie keeps its alpha", kWidgetKindSwf, 90, 0, false, 90, false, true, 90, 0},
    };
    for (const Case& c : cases) {
        SetBaseModel model(Instance(c.kind, c.alpha, c.topmost));
        model.OnInitDialog(PrivatePageKind::None);
        EXPECT_EQ(model.WindowText(), "时钟") << c.what;
        EXPECT_EQ(model.General().alpha, c.alpha) << c.what;
        EXPECT_EQ(model.General().topmost, c.topmost) << c.what;
        EXPECT_EQ(model.General().showTransparency, c.showTransparency) << c.what;
        // Without a private page the strip holds the general tab alone.
        EXPECT_EQ(model.Strip().Items().size(), 1u) << c.what;
        model.OnOK(c.trackbar, c.topmostChecked, c.normalChecked);
        EXPECT_EQ(model.Instance().alpha, c.alphaAfter) << c.what;
        EXPECT_EQ(model.Instance().topmost, c.topmostAfter) << c.what;
    }
}

TEST(SetBaseModelTest, TabCommandsShowOnlyAPageThatWasMade) {
    for (PrivatePageKind kind : {PrivatePageKind::None, PrivatePageKind::Html, PrivatePageKind::Movie}) {
        WidgetInstance instance = Instance(kWidgetKindHtml, 255, 0);
        // For None the type is 2 as well, so that row shows that a page type in the widget does
        // not bring a tab by itself; the kind given to OnInitDialog decides. The strip still takes
        // over the type.
        instance.settingsPageType = kind == PrivatePageKind::Movie ? 1 : 2;
        SetBaseModel model(instance);
        model.OnInitDialog(kind);
        EXPECT_EQ(model.Strip().Items().size(), kind == PrivatePageKind::None ? 1u : 2u);
        EXPECT_EQ(model.Strip().pageType, instance.settingsPageType);
        // Starts as General, so a successful private command has to change it to pass the check
        // below.
        SetBaseModel::Page page = SetBaseModel::Page::General;
        EXPECT_EQ(model.OnTabCommand(kTabCommandPrivate, page), kind != PrivatePageKind::None);
        if (kind != PrivatePageKind::None) {
            EXPECT_EQ(page, SetBaseModel::Page::Private);
        }
        EXPECT_TRUE(model.OnTabCommand(kTabCommandGeneral, page));
        EXPECT_EQ(page, SetBaseModel::Page::General);
        // A command that belongs to neither tab is refused.
        EXPECT_FALSE(model.OnTabCommand(32774, page));
    }
}

class PrivatePageTest : public EngineTest {};

// The setup entry's file is taken only when it is a file of the widget's own folder; the page is offered
// only then, and a movie page only once a movie page can be made.
TEST_F(PrivatePageTest, TheSetupEntryStaysInsideTheWidgetFolder) {
    // The widget's folder sits one level below unpack, which makes outside.html a neighbour that a
    // single ".." reaches. The two links lead to the same file, one directly and one through a
    // linked folder.
    std::string folder = m_root + "unpack/w/";
    WriteFile(folder + "setup.html", "<html></html>");
    WriteFile(folder + "Sub/Page.HTML", "<html></html>");
    WriteFile(folder + "movie.swf", "movie");
    WriteFile(m_root + "unpack/outside.html", "<html></html>");
    std::filesystem::create_symlink(m_root + "unpack/outside.html", folder + "link.html");
    std::filesystem::create_symlink(m_root + "unpack", folder + "up");
    // The page path a widget holds before its attributes are read. An entry that is refused leaves
    // it in place, which is how the rows below tell a refusal from an accepted path.
    const std::string package = m_install + "widgets/w.fenwo";

    // Accepting the path and offering the page are separate decisions. A missing file inside the
    // folder is accepted as a path, yet no page is offered for it, and type 3 has a good file but
    // no kind of page. The entry sub\page.html is found as Sub/Page.HTML, since backslashes
    // separate levels and case is ignored.
    struct Case {
        const char* file;
        int type;
        std::string path;  // the settings page path afterwards
        PrivatePageKind kind, kindWithMovies;
    } cases[] = {
        {"setup.html", 2, folder + "setup.html", PrivatePageKind::Html, PrivatePageKind::Html},
        {"sub\\page.html", 2, folder + "Sub/Page.HTML", PrivatePageKind::Html, PrivatePageKind::Html},
        {"movie.swf", 1, folder + "movie.swf", PrivatePageKind::None, PrivatePageKind::Movie},
        {"setup.html", 3, folder + "setup.html", PrivatePageKind::None, PrivatePageKind::None},
        {"missing.html", 2, folder + "missing.html", PrivatePageKind::None, PrivatePageKind::None},
        {"../outside.html", 2, package, PrivatePageKind::None, PrivatePageKind::None},
        {"sub/../../outside.html", 2, package, PrivatePageKind::None, PrivatePageKind::None},
        {"/etc/passwd", 2, package, PrivatePageKind::None, PrivatePageKind::None},
        {"\\etc\\passwd", 2, package, PrivatePageKind::None, PrivatePageKind::None},
        {"C:\\setup.html", 2, package, PrivatePageKind::None, PrivatePageKind::None},
        {"link.html", 2, package, PrivatePageKind::None, PrivatePageKind::None},
        {"up/outside.html", 2, package, PrivatePageKind::None, PrivatePageKind::None},
        {"", 2, package, PrivatePageKind::None, PrivatePageKind::None},
    };
    for (const Case& c : cases) {
        // The manifest is written anew for each row, so LoadWidgetAttributes reads just this row's
        // type and file.
        WriteFile(folder + "index.xml",
                  Manifest("ID='w'", std::string("<attribute><setup type='") + std::to_string(c.type) +
                                         "' file='" + c.file + "'/></attribute>"));
        WidgetInstance instance;
        instance.info.unpackFolder = folder;
        instance.settingsPagePath = package;
        LoadWidgetAttributes(instance);
        EXPECT_EQ(instance.settingsPagePath, c.path) << c.file;
        // The type goes with the path: when the file is refused, the type named beside it is
        // dropped too and 1 remains, although these rows say 2 in the manifest.
        EXPECT_EQ(instance.settingsPageType, c.path == package ? 1 : c.type) << c.file;
        // The second argument says whether a movie page can be made. It changes the answer only
        // for the movie.swf row, from None to Movie.
        EXPECT_EQ(GetPrivatePageKind(instance, false), c.kind) << c.file;
        EXPECT_EQ(GetPrivatePageKind(instance, true), c.kindWithMovies) << c.file;
    }

    // A page that was inside when read but is a link out by the time the dialog opens is not offered.
    WidgetInstance instance;
    // The fields are filled directly instead of from the manifest, standing for a widget whose
    // entry was accepted earlier. The same path and type gave Html in the first row above, so None
    // here can only come from looking at the file again.
    instance.info.unpackFolder = folder;
    instance.settingsPageType = 2;
    instance.settingsPagePath = folder + "setup.html";
    std::filesystem::remove(folder + "setup.html");
    std::filesystem::create_symlink(m_root + "unpack/outside.html", folder + "setup.html");
    EXPECT_EQ(GetPrivatePageKind(instance, false), PrivatePageKind::None);
}

// All steps talk to one object, so a value set in one step is what a later one gets. The name of
// the root element does not matter. A property that was never set is answered with an empty
// context, and text that is not XML with both elements empty, while SetWidgetData and unknown
// commands answer with an empty string.
TEST(PrivatePageDataTest, AMoviePagesDataCalls) {
    PrivatePageData data;
    struct Step {
        const char* command;
        const char* argument;
        const char* answer;
    } steps[] = {
        {"GetWidgetData", "<a><property>colour</property></a>",
         "<string><property>colour</property><context></context></string>"},
        {"SetWidgetData", "<a><property>colour</property><context>red</context></a>", ""},
        {"GetWidgetData", "<a><property>colour</property></a>",
         "<string><property>colour</property><context>red</context></string>"},
        {"SetWidgetData", "<a><property>colour</property><context>blue</context></a>", ""},
        {"GetWidgetData", "<x><property>colour</property></x>",
         "<string><property>colour</property><context>blue</context></string>"},
        // Texts go back escaped, as they were before they were read.
        {"SetWidgetData", "<a><property>a&amp;b</property><context>&lt;x&gt; &amp; y</context></a>", ""},
        {"GetWidgetData", "<a><property>a&amp;b</property></a>",
         "<string><property>a&amp;b</property><context>&lt;x&gt; &amp; y</context></string>"},
        {"GetWidgetData", "not xml", "<string><property></property><context></context></string>"},
        {"SetWidgetData", "not xml", ""},
        {"SetWidgetData", "<a><context>lost</context></a>", ""},
        {"Other", "<a><property>colour</property></a>", ""},
    };
    for (const Step& step : steps)
        EXPECT_EQ(data.OnFSCommand(step.command, step.argument), step.answer)
            << step.command << " " << step.argument;
    // The values are kept unescaped, and a second set replaces the first. There is no entry with
    // an empty name, so neither the context without a property nor the calls that were not XML
    // stored anything.
    EXPECT_EQ(data.Values(), (std::map<std::string, std::string>{{"colour", "blue"}, {"a&b", "<x> & y"}}));
}

// --- About box ---

class AboutBoxTest : public EngineTest {
protected:
    // The widget whose texts the skin's items show. The tests compare only the picture's path, so
    // no thumbnail is written here.
    WidgetInstance Widget() {
        WidgetInstance instance;
        instance.info.name = "时钟";
        instance.info.version = "3.1";
        instance.info.pubDate = "2009-05-01";
        instance.info.pictures[kPictureThumbNormal] = m_root + "thumb_normal.png";
        return instance;
    }
    // Puts the text where ReadAboutSkin looks for the skin under the install folder, replacing an
    // earlier one.
    void WriteSkin(const std::string& text) { WriteFile(m_install + "skin/aboutskin.xml", text); }
};

// Has gaps on purpose to bring out the reader's rules: the background is not the first image, so
// it must be found by name; the border gives no side width; the icon and the last item lack some
// edges; and one item has a name the reader does not know.
const char kSkin[] =
    "<skin><images><image name='other' file='x.png'/><image name='background' file='sub\\bg.png'/></images>"
    "<window><border corner='20' cornerside='8'/>"
    "<title left='0' top='0' right='300' bottom='30'><text left='30' top='5' right='250' bottom='25'/>"
    "<icon left='8' top='7'/><closebutton left='270' top='5' right='294' bottom='25' "
    "file='close.png'/></title>"
    "<items><item name='logo' left='10' top='40' right='74' bottom='104'/>"
    "<item name='name' left='80' top='40' right='300' bottom='60'/>"
    "<item name='pubtime' left='80' top='60' right='300' bottom='80'/>"
    "<item name='author' left='80' top='80' right='300' bottom='100'/>"
    "<item name='webtext' left='10' top='110' right='60' bottom='130'/>"
    "<item name='weburl' left='60' top='110' right='300' bottom='130'/>"
    "<item name='mailtext' left='10' top='130' right='60' bottom='150'/>"
    "<item name='mailurl' left='60' top='130' right='300' bottom='150'/>"
    "<item name='unknown' left='0' top='0' right='10' bottom='10'/>"
    "<item name='other' left='10' top='170' right='100'/></items></window></skin>";

TEST_F(AboutBoxTest, SkinBecomesItemsWithTheWidgetsTexts) {
    WriteSettings(
        "PublisherHomeUrl=http://publisher.example/\nPublisherMailAddress=help@publisher.example\n"
        "AuthorTeamName=表盘小组\n");
    WriteSkin(kSkin);
    AboutSkin skin;
    ASSERT_TRUE(ReadAboutSkin(m_install, Widget(), skin));
    // A picture's file is taken relative to the skin folder, with its backslash turned into a
    // slash.
    EXPECT_EQ(skin.background, m_install + "skin/sub/bg.png");
    EXPECT_EQ(skin.corner, 20);
    // The skin names no side width, so this is the default, while corner and roundCorner come from
    // the border's two attributes.
    EXPECT_EQ(skin.side, 5);
    EXPECT_EQ(skin.roundCorner, 8);
    EXPECT_TRUE(skin.hasTitle);
    EXPECT_EQ(skin.title, (RECT{0, 0, 300, 30}));
    EXPECT_TRUE(skin.hasIcon);
    // Edges that the skin leaves out read as 0.
    EXPECT_EQ(skin.icon, (RECT{8, 7, 0, 0}));
    EXPECT_TRUE(skin.hasLogo);
    EXPECT_EQ(skin.logo, (RECT{10, 40, 74, 104}));
    EXPECT_EQ(skin.logoPicture, m_root + "thumb_normal.png");

    // The order matters, since the pointer test addresses items by index: first the title's text
    // and close button, then the known items as the skin lists them. The logo goes into fields of
    // its own and the unknown name is dropped, so ten items in the skin give eight here, plus the
    // two of the title. Plain texts carry command -1. A link has its own colour, 0x00BD0000 being
    // blue and 235 red.
    struct Expected {
        int kind, command;
        std::string text;
        uint32_t colour;
        int fontHeight, bold;
        RECT rect;
    } expected[] = {
        {kAboutText, -1, "关于时钟", 0, 15, 1, {30, 5, 250, 25}},
        {kAboutPictureButton, 2, "", 0, 12, 0, {270, 5, 294, 25}},
        {kAboutText, -1, "时钟 3.1", 0, 20, 1, {80, 40, 300, 60}},
        {kAboutText, -1, "发布时间：2009-05-01", 0, 12, 0, {80, 60, 300, 80}},
        {kAboutText, -1, "创建者：表盘小组", 0, 12, 0, {80, 80, 300, 100}},
        {kAboutText, -1, "网址：", 0, 12, 0, {10, 110, 60, 130}},
        {kAboutLink, 1002, "http://publisher.example/", 0x00BD0000, 12, 0, {60, 110, 300, 130}},
        {kAboutText, -1, "邮件地址：", 0, 12, 0, {10, 130, 60, 150}},
        {kAboutLink, 1006, "help@publisher.example", 0x00BD0000, 12, 0, {60, 130, 300, 150}},
        {kAboutLink, 1001, "其他信息", 235, 12, 0, {10, 170, 100, 0}},
    };
    // Stops here on a wrong count, because the loop indexes expected by the skin's items.
    ASSERT_EQ(skin.items.size(), std::size(expected));
    for (size_t i = 0; i < skin.items.size(); ++i) {
        const AboutItem& item = skin.items[i];
        EXPECT_EQ(item.kind, expected[i].kind) << i;
        EXPECT_EQ(item.command, expected[i].command) << i;
        EXPECT_EQ(item.text, expected[i].text) << i;
        EXPECT_EQ(item.colour, expected[i].colour) << i;
        EXPECT_EQ(item.fontHeight, expected[i].fontHeight) << i;
        EXPECT_EQ(item.bold, expected[i].bold) << i;
        EXPECT_EQ(item.rect, expected[i].rect) << i;
        EXPECT_EQ(item.state, kAboutNormal) << i;
    }
    EXPECT_EQ(skin.items[1].picture, m_install + "skin/close.png");
}

TEST_F(AboutBoxTest, MissingOrPartialSkins) {
    struct Case {
        const char* what;
        const char* text;  // null: no file
        bool read;
        size_t items;
        bool title, logo;
        // Null means the row has no close button to look at; an empty string means there is one,
        // as item 0, with no picture.
        const char* closePicture;
    } cases[] = {
        {"no file", nullptr, false, 0, false, false, nullptr},
        {"no root", "<?xml version='1.0'?>", false, 0, false, false, nullptr},
        {"not xml", "<skin><window>", false, 0, false, false, nullptr},
        {"no window", "<skin><images/></skin>", true, 0, false, false, nullptr},
        {"close button without a picture",
         "<a><window><title><closebutton right='9' bottom='9'/></title></window></a>", true, 1, true, false,
         ""},
        {"logo and nothing else", "<a><window><items><item name='logo'/></items></window></a>", true, 0,
         false, true, nullptr},
    };
    for (const Case& c : cases) {
        // Removes the skin of the row before, so that a row without text really finds no file.
        std::filesystem::remove_all(m_install + "skin");
        if (c.text) WriteSkin(c.text);
        AboutSkin skin;
        EXPECT_EQ(ReadAboutSkin(m_install, Widget(), skin), c.read) << c.what;
        EXPECT_EQ(skin.items.size(), c.items) << c.what;
        EXPECT_EQ(skin.hasTitle, c.title) << c.what;
        EXPECT_EQ(skin.hasLogo, c.logo) << c.what;
        EXPECT_EQ(skin.background, "") << c.what;
        // The corner defaults hold in every row, also after a failed read, since none of these
        // skins has a border.
        EXPECT_EQ(skin.corner, 30) << c.what;
        EXPECT_EQ(skin.roundCorner, 6) << c.what;
        if (c.closePicture) {
            EXPECT_EQ(skin.items[0].picture, c.closePicture) << c.what;
        }
    }
}

// The corners keep their size, the edges stretch along one direction and the middle along both.
// The top edge, for instance, takes x 30 to 70 of the picture and fills 30 to 336, which is 366
// less the corner of 30. The left and right edges are only 5 wide.
TEST(AboutBoxPlanTest, NineSlices) {
    // A 100 x 80 picture on a 366 x 249 box, corner 30, side 5.
    std::vector<SliceCopy> plan = NineSlicePlan(100, 80, 366, 249, 30, 5);
    // The middle comes first and covers the whole box, not just the part inside the corners,
    // because the 5 wide sides leave a strip up to the corner width of 30 that nothing else fills.
    // The other pieces must therefore be copied after it, or it would paint over them.
    std::vector<std::pair<RECT, RECT>> expected = {
        {{30, 30, 70, 50}, {0, 0, 366, 249}},      {{30, 0, 70, 30}, {30, 0, 336, 30}},
        {{30, 50, 70, 80}, {30, 219, 336, 249}},   {{0, 30, 5, 50}, {0, 30, 5, 219}},
        {{95, 30, 100, 50}, {361, 30, 366, 219}},  {{0, 0, 30, 30}, {0, 0, 30, 30}},
        {{70, 0, 100, 30}, {336, 0, 366, 30}},     {{0, 50, 30, 80}, {0, 219, 30, 249}},
        {{70, 50, 100, 80}, {336, 219, 366, 249}},
    };
    ASSERT_EQ(plan.size(), expected.size());
    for (size_t i = 0; i < plan.size(); ++i) {
        EXPECT_EQ(plan[i].source, expected[i].first) << i;
        EXPECT_EQ(plan[i].target, expected[i].second) << i;
    }
}

TEST_F(AboutBoxTest, PointerOverItemsHitTestAndCommands) {
    WriteSettings(
        "PublisherHomeUrl=http://publisher.example/\nPublisherMailAddress=help@publisher.example\n"
        "ServiceHomeUrl=https://service.example/\n");
    WriteSkin(kSkin);
    AboutSkin skin;
    ASSERT_TRUE(ReadAboutSkin(m_install, Widget(), skin));
    AboutBoxModel box(skin);
    // Positions in the item list that this skin gives, counting the title's text as 0. A change to
    // the order of the skin's items has to be followed here.
    const int close = 1, web = 6, mail = 8;
    auto state = [&](int item) { return box.Skin().items[item].state; };

    // Texts do not react; a link lights up and shows red 189.
    EXPECT_FALSE(box.OnMouseMove(100, 50));
    EXPECT_EQ(box.Hot(), -1);
    EXPECT_TRUE(box.OnMouseMove(100, 120));
    EXPECT_EQ(state(web), kAboutHot);
    EXPECT_EQ(box.TextColour(box.Skin().items[web]), 189u);
    EXPECT_EQ(box.TextColour(box.Skin().items[mail]), 0x00BD0000u);
    // A click on it sends its command and leaves it hot.
    EXPECT_TRUE(box.OnLButtonDown(100, 120));
    EXPECT_EQ(state(web), kAboutPressed);
    // The release is a pixel away from the press: it is enough that both fall on the same item.
    EXPECT_EQ(box.OnLButtonUp(101, 121), 1002);
    EXPECT_EQ(state(web), kAboutHot);
    EXPECT_EQ(box.Pressed(), -1);

    // A click that starts on the link and ends outside it sends nothing; back over it, it is hot again.
    EXPECT_TRUE(box.OnLButtonDown(100, 120));
    // At y = 160 the pointer is in the gap between the mail link, which ends at 150, and the last
    // link, which starts at 170. The pressed link goes back to normal while the button is still
    // down.
    EXPECT_TRUE(box.OnMouseMove(100, 160));
    EXPECT_EQ(state(web), kAboutNormal);
    EXPECT_EQ(box.OnLButtonUp(100, 160), 0);
    EXPECT_TRUE(box.OnMouseMove(100, 121));
    // Hot and not pressed: the release outside has ended the press, so coming back does not resume
    // it.
    EXPECT_EQ(state(web), kAboutHot);
    // Leaving clears both.
    EXPECT_TRUE(box.OnMouseLeave());
    EXPECT_EQ(state(web), kAboutNormal);
    EXPECT_EQ(box.Hot(), -1);
    EXPECT_EQ(box.Pressed(), -1);

    // The close button's frames, and its command.
    box.OnMouseMove(280, 10);
    // Hot, pressed and normal map to frames 1, 2 and 3 in that order, so the resting picture is
    // the last one.
    EXPECT_EQ(AboutBoxModel::ButtonFrame(state(close)), 1);
    box.OnLButtonDown(280, 10);
    EXPECT_EQ(AboutBoxModel::ButtonFrame(state(close)), 2);
    EXPECT_EQ(box.OnLButtonUp(280, 10), kAboutCommandClose);
    box.OnMouseLeave();
    EXPECT_EQ(AboutBoxModel::ButtonFrame(state(close)), 3);

    // The title band drags, except over the close button.
    struct Hit {
        // The title is 0, 0, 300, 30 with right and bottom outside, so 299, 29 is its last point
        // and y = 30 is already client area. The close button lies within the band and must answer
        // client, or a press on it would start a drag instead of reaching the button.
        int x, y, hit;
    } hits[] = {{100, 10, kAboutHitCaption},
                {280, 10, kAboutHitClient},
                {299, 29, kAboutHitCaption},
                {100, 30, kAboutHitClient},
                {100, 120, kAboutHitClient}};
    for (const Hit& h : hits) EXPECT_EQ(box.HitTest(h.x, h.y), h.hit) << h.x << "," << h.y;
    // Without a title in the skin nothing drags.
    EXPECT_EQ(AboutBoxModel(AboutSkin{}).HitTest(100, 10), kAboutHitClient);

    // The links open through the opener: web pages and the mail address.
    std::vector<std::string> opened;
    SetBrowserOpener([&](const std::string& url) {
        opened.push_back(url);
        return true;
    });
    // RunAboutCommand is given only the number, not the skin, so the addresses come from the
    // settings written at the start of the test.
    for (int command : {1002, 1006, 1001}) EXPECT_TRUE(RunAboutCommand(command));
    // A number that no link uses opens nothing and reports false.
    EXPECT_FALSE(RunAboutCommand(1003));
    // Taken out before the local list it refers to goes away.
    SetBrowserOpener({});
    // The mail address gains a mailto: scheme on the way to the opener, while the web addresses go
    // through unchanged.
    EXPECT_EQ(opened, (std::vector<std::string>{"http://publisher.example/", "mailto:help@publisher.example",
                                                "https://service.example/"}));
}

}  // namespace
}  // namespace kelo::engine_test
