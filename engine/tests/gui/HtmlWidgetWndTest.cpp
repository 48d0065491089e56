// The HTML widget window on a real X server: its frame geometry, hit test and buttons, the animator on
// the window, the page's call of window.external, the link rule, and a translucent widget on screen.
#include "engine/tests/gui/GuiTestSupport.h"
// clang-format off
#include "engine/tests/EngineTestSupport.h"
// clang-format on

#include <unistd.h>
#include <webkit2/webkit2.h>

#include <filesystem>

#include "engine/ConfinedFolderScheme.h"
#include "engine/HtmlWidgetWnd.h"
#include "engine/LoginLink.h"
#include "engine/MainFrame.h"
#include "engine/UserSession.h"
#include "platform/Shell.h"
#include "platform/Trace.h"

namespace kelo::engine_test {
namespace {

using namespace kelo::gui_test;

// A window that records what reaches the main frame.
class FrameRecord : public MessageWindow {
public:
    // Each entry is a pair of notice kind and the text that came with it, in order of arrival. The
    // vector is not cleared between windows, so a test that opens two widgets on one frame finds
    // the first widget's notice at index 0 and the second's at index 1.
    std::vector<std::pair<WPARAM, std::string>> notices;
    FrameRecord() {
        // The record is taken as a pointer to a string just for kinds up to kWidgetStartFailed and
        // when it is not null; other notices are dropped unread, since their parameter need not
        // point to a string. The text is copied here, so the sender's string has to live no longer
        // than this call.
        OnMessage(WM_WIDGET_NOTIFY, [this](WPARAM kind, LPARAM record) {
            if (record && kind <= kWidgetStartFailed)
                notices.emplace_back(kind, *reinterpret_cast<const std::string*>(record));
            return LRESULT(0);
        });
        Create("TestFrame", "frame");
    }
};

// Fixture for tests with one widget window at a time. A test writes a widget folder, makes an
// instance of it and passes that to Open, then waits on the page's title: the pages report their
// results by setting document.title, which is the one channel from script to test that needs none
// of the engine's own calls.
class HtmlWidgetWndTest : public EngineTest {
protected:
    // The base class goes first. A failed ASSERT here makes the test framework skip the test body,
    // so a missing X server shows as its own message and not as a row of timeouts. The opener
    // records addresses in place of a real browser and returns true, so the engine takes the
    // opening as done.
    void SetUp() override {
        EngineTest::SetUp();
        ASSERT_TRUE(XServerEnvironment::Ready()) << XServerEnvironment::Problem();
        SetBrowserOpener([this](const std::string& url) {
            m_opened.push_back(url);
            return true;
        });
    }
    // The window goes first, while the recording opener and the base fixture's folders are still
    // there for anything it does on its way out. The opener holds a pointer to this fixture, so it
    // has to be taken out before the fixture is destroyed.
    void TearDown() override {
        m_window.reset();
        SetBrowserOpener({});
        EngineTest::TearDown();
    }

    // An unpacked widget: the page, and a skin with a 24-pixel caption and 16-pixel buttons.
    std::string MakeWidgetFolder(const std::string& id, const std::string& page) {
        std::string folder = m_root + "unpack/" + id + "/";
        WriteFile(folder + "index.html", page);
        // Colours are given as fractions and later compared as bytes: 0.2, 0.6, 0.2 of 255 is 51,
        // 153, 51 for the caption band, 0.8 gives 204 and 0.5 rounds to 128. The picture's height
        // sets the caption height and its width equals that of kRect. Changing a value here means
        // changing the numbers in the geometry, hit and paint tests.
        WritePng(folder + "bg.png", 300, 24, 0.2, 0.6, 0.2);
        WritePng(folder + "close.png", 16, 16, 0.8, 0.1, 0.1);
        WritePng(folder + "close_hot.png", 16, 16, 1.0, 0.5, 0.5);
        WritePng(folder + "min.png", 16, 16, 0.1, 0.1, 0.8);
        WriteFile(folder + "widget.skin",
                  "<skin><images><image name='background' file='bg.png'/><image name='closenormal' "
                  "file='close.png'/><image name='closeover' file='close_hot.png'/><image name='minnormal' "
                  "file='min.png'/><image name='minover' file='min.png'/></images></skin>");
        return folder;
    }

    // The start target is index.html in the given folder; tests with a remote start page or an
    // unpacked package overwrite it afterwards. An alpha of 255 is opaque, and the translucency
    // test passes 128.
    WidgetInstance MakeInstance(const std::string& id, const std::string& folder, int alpha = 255) {
        WidgetInstance instance;
        instance.info.id = id;
        instance.info.name = "Widget " + id;
        instance.info.kind = kWidgetKindHtml;
        instance.info.version = "3.0";
        instance.info.unpackFolder = folder;
        instance.info.startTarget = folder + "index.html";
        instance.alpha = alpha;
        instance.filled = 1;
        return instance;
    }

    // The order is skin, window, content. The result of LoadSkin is not checked, because the
    // package tests open folders that hold no widget.skin. The new window is built before the
    // assignment destroys the previous one, so a reference from an earlier Open must not be used
    // after the next call.
    CHtmlWidgetWnd& Open(const WidgetInstance& instance, const RECT& rect, uint32_t style = WS_POPUP,
                         HWND frame = nullptr) {
        m_window = std::make_unique<CHtmlWidgetWnd>(frame, instance);
        m_window->LoadSkin(instance.info.unpackFolder);
        EXPECT_TRUE(m_window->Create(style, nullptr, rect, WS_EX_TOOLWINDOW | WS_EX_LAYERED));
        EXPECT_TRUE(m_window->LoadContent(instance.info.startTarget, true));
        return *m_window;
    }

    // Gives an empty string while the window has no view, so that a wait may call it at any moment
    // of the window's life.
    std::string Title() { return m_window->GetView() ? m_window->GetView()->Title() : ""; }

    std::unique_ptr<CHtmlWidgetWnd> m_window;
    std::vector<std::string> m_opened;
};

// 300 by 200 pixels with its corner at (100, 120). Mouse positions passed to the window in these
// tests count from that corner, while ScreenPixel takes screen positions: (287, 12) in the window
// is (387, 132) on the screen.
const RECT kRect{100, 120, 400, 320};

TEST_F(HtmlWidgetWndTest, FrameGeometryAsTheXServerHasIt) {
    std::string folder =
        MakeWidgetFolder("geo", "<html><body onload=\"document.title='ready'\"></body></html>");
    CHtmlWidgetWnd& window = Open(MakeInstance("geo", folder), kRect);
    // Two separate things have to happen: the X server maps the window, and the page's onload runs
    // in the web process. Neither implies the other, so tests that look at both the frame and the
    // page wait for both.
    ASSERT_TRUE(WaitFor([&] { return XViewable(window.GetGtkWindow()) && Title() == "ready"; }));
    RECT onScreen;
    // The X server's rectangle is polled because moves and resizes take effect asynchronously; a
    // single read after mapping could still see an earlier geometry.
    ASSERT_TRUE(WaitFor([&] { return XWindowRect(window.GetGtkWindow(), onScreen) && onScreen == kRect; }))
        << onScreen.left << "," << onScreen.top << "," << onScreen.right << "," << onScreen.bottom;

    // The caption band is the background picture's height; the page fills the rest inside the borders.
    EXPECT_EQ(window.CaptionHeight(), 24);
    EXPECT_EQ(window.LeftWidth(), 2);
    EXPECT_EQ(window.RightWidth(), 2);
    EXPECT_EQ(window.BottomHeight(), 2);
    // The web view's place follows from the four frame sizes: it starts at (2, 24), is 300 - 2 - 2
    // = 296 wide and 200 - 24 - 2 = 174 high. There is no border above the page other than the
    // caption itself.
    GtkAllocation page;
    gtk_widget_get_allocation(GTK_WIDGET(window.GetView()->GetWebView()), &page);
    EXPECT_EQ(page.x, 2);
    EXPECT_EQ(page.y, 24);
    EXPECT_EQ(page.width, 300 - 4);
    EXPECT_EQ(page.height, 200 - 24 - 2);
    EXPECT_EQ(std::string(gtk_window_get_title(GTK_WINDOW(window.GetGtkWindow()))), "Widget geo");
}

TEST_F(HtmlWidgetWndTest, HitTestOfTheFrame) {
    std::string folder = MakeWidgetFolder("hit", "<html></html>");
    // Points are relative to the window's corner. The pairs at y 2 and 5 and at y 23 and 100 tell
    // the caption apart from what lies above and below it. The point (270, 10) appears under both
    // styles: it is plain caption without WS_MINIMIZEBOX and the minimise button with it.
    struct Case {
        uint32_t style;
        int x, y, hit;
    } cases[] = {
        {WS_POPUP, 285, 10, HTCLOSE},
        {WS_POPUP, 150, 2, HTCLIENT},  // the 5-pixel band above the caption
        {WS_POPUP, 150, 5, HTCAPTION},
        {WS_POPUP, 150, 23, HTCAPTION},
        {WS_POPUP, 1, 10, HTCLIENT},     // left border
        {WS_POPUP, 270, 10, HTCAPTION},  // where a minimise button would be: none without its style
        {WS_POPUP, 150, 100, HTCLIENT},
        {WS_POPUP | WS_MINIMIZEBOX, 270, 10, HTMINBUTTON},
        {WS_POPUP | WS_MINIMIZEBOX, 285, 10, HTCLOSE},
    };
    for (const Case& c : cases) {
        // The style is fixed when the window is created, so each case opens a window of its own,
        // which also destroys that of the case before.
        CHtmlWidgetWnd& window = Open(MakeInstance("hit", folder), kRect, c.style);
        ASSERT_TRUE(WaitFor([&] { return XViewable(window.GetGtkWindow()); }));
        EXPECT_EQ(window.HasMinimizeButton(), (c.style & WS_MINIMIZEBOX) != 0);
        EXPECT_EQ(window.NcHitTest(c.x, c.y), c.hit) << c.x << "," << c.y << " style " << std::hex << c.style;
    }
}

TEST_F(HtmlWidgetWndTest, ButtonClickPostsTheSystemCommandOnlyWhenReleasedOnTheButton) {
    std::string folder = MakeWidgetFolder("btn", "<html></html>");
    CHtmlWidgetWnd& window = Open(MakeInstance("btn", folder), kRect);
    ASSERT_TRUE(WaitFor([&] { return XViewable(window.GetGtkWindow()); }));
    RECT onScreen;
    ASSERT_TRUE(WaitFor([&] { return XWindowRect(window.GetGtkWindow(), onScreen) && onScreen == kRect; }));
    std::vector<std::pair<WPARAM, LPARAM>> commands;
    // The command is recorded from the message queue and not from the return value of OnLButtonUp,
    // since the button posts it. The two parameters are kept apart to check both the command and
    // the position sent with it.
    window.OnMessage(WM_SYSCOMMAND, [&](WPARAM w, LPARAM l) {
        commands.emplace_back(w, l);
        return LRESULT(0);
    });

    // Hover, press, leave the button and release outside: nothing.
    window.OnNcMouseMove(window.NcHitTest(285, 10));
    EXPECT_TRUE(window.IsTracking());
    EXPECT_EQ(window.HotPart(), HTCLOSE);
    EXPECT_TRUE(window.OnLButtonDown(285, 10));
    EXPECT_EQ(window.PressedPart(), HTCLOSE);
    // Leaving the button clears the pressed part at once. The release that follows then finds
    // nothing pressed, so it ends the tracking without posting a command.
    window.OnMouseMove(150, 100);
    EXPECT_EQ(window.PressedPart(), 0);
    EXPECT_TRUE(window.OnLButtonUp(150, 100));
    EXPECT_FALSE(window.IsTracking());
    // A posted message arrives only when the loop runs. Checking for no commands straight after
    // the release would pass even if one were waiting in the queue, so the loop gets 50 ms first.
    Settle(50);
    EXPECT_TRUE(commands.empty());

    // Hover, press and release on the button: the close command with the window's corner.
    window.OnNcMouseMove(HTCLOSE);
    window.OnLButtonDown(285, 10);
    // The release is two pixels away from the press in both directions. What counts is that both
    // points hit the same button, not that the pointer stood still.
    window.OnLButtonUp(287, 12);
    ASSERT_TRUE(WaitFor([&] { return !commands.empty(); }));
    EXPECT_EQ(commands[0].first, SC_CLOSE);
    // The low word is x and the high word is y of the window's corner on the screen, not of the
    // pointer: 120 * 65536 + 100 = 7864420 for kRect.
    EXPECT_EQ(commands[0].second, MAKELPARAM(100, 120));

    // A move off the buttons while hovering ends the tracking.
    window.OnNcMouseMove(HTCLOSE);
    // The point (150, 10) lies in the caption band but on no button, so leaving a button ends the
    // hover even when the pointer stays within the frame.
    window.OnMouseMove(150, 10);
    EXPECT_FALSE(window.IsTracking());
    EXPECT_EQ(window.HotPart(), 0);
}

TEST_F(HtmlWidgetWndTest, FrameIsPaintedFromTheSkinAndTheHoveredButtonShowsItsHotPicture) {
    std::string folder =
        MakeWidgetFolder("pnt", "<html><body onload=\"document.title='ready'\"></body></html>");
    CHtmlWidgetWnd& window = Open(MakeInstance("pnt", folder), kRect);
    ASSERT_TRUE(WaitFor([&] { return XViewable(window.GetGtkWindow()) && Title() == "ready"; }));
    // Caption band from the background picture, close button (279..295, 4..20 in the window) from its own.
    const Rgb band{51, 153, 51}, closeNormal{204, 26, 26}, closeHot{255, 128, 128};
    // Screen positions. The band is sampled at x 100 in the window, well away from the buttons.
    // The close button is sampled at its centre: 279 + 8 = 287 and 4 + 8 = 12, which gives (387,
    // 132) on the screen.
    const int bx = kRect.left + 100, by = kRect.top + 12;
    const int cx = kRect.left + 287, cy = kRect.top + 12;
    Rgb seen;
    // Painting follows some time after mapping, so the pixel is polled. The lambda stores its last
    // reading in seen, which lets the failure message show the colour that was really there. The
    // tolerance of 8 absorbs rounding in the drawing.
    EXPECT_TRUE(WaitFor([&] { return Near(seen = ScreenPixel(bx, by), band, 8); }))
        << seen.r << "," << seen.g;
    EXPECT_TRUE(WaitFor([&] { return Near(seen = ScreenPixel(cx, cy), closeNormal, 8); }))
        << seen.r << "," << seen.g;
    // The hover goes through the window's own hit test here, so a wrong button rectangle would
    // show as a picture that does not change.
    window.OnNcMouseMove(window.NcHitTest(287, 12));
    EXPECT_TRUE(WaitFor([&] { return Near(seen = ScreenPixel(cx, cy), closeHot, 8); }))
        << seen.r << "," << seen.g;
    // The reverse step matters too: dropping the hover has to repaint the button, or the hot
    // picture would stay on the screen after the pointer has left.
    window.OnMouseMove(150, 100);
    EXPECT_TRUE(WaitFor([&] { return Near(seen = ScreenPixel(cx, cy), closeNormal, 8); }))
        << seen.r << "," << seen.g;
}

TEST_F(HtmlWidgetWndTest, CloseButtonClosesTheWidgetAndReportsIt) {
    FrameRecord frame;
    std::string folder = MakeWidgetFolder("cls", "<html></html>");
    // The frame's handle is what the window reports to. Tests that pass none open the same window
    // with nobody listening.
    CHtmlWidgetWnd& window = Open(MakeInstance("cls", folder), kRect, WS_POPUP, frame.GetHwnd());
    ASSERT_TRUE(WaitFor([&] { return XViewable(window.GetGtkWindow()); }));
    window.OnNcMouseMove(HTCLOSE);
    window.OnLButtonDown(285, 10);
    window.OnLButtonUp(285, 10);
    // The click only posts the close command, so the notice comes after the loop has run. By then
    // the GTK window is gone, while the C++ object still lives in m_window and can be asked about
    // its state.
    ASSERT_TRUE(WaitFor([&] { return !frame.notices.empty(); }));
    EXPECT_EQ(frame.notices[0], (std::pair<WPARAM, std::string>{kWidgetClosed, "cls"}));
    EXPECT_EQ(window.GetGtkWindow(), nullptr);
    // The data file holds the rectangle the window had.
    std::string data = ReadFile(m_install + "widgets/cls/data_widget.dat");
    EXPECT_NE(data.find("left=\"100\" top=\"120\" right=\"400\" bottom=\"320\""), std::string::npos) << data;

    // The Delete command closes at once, reported as kind 1.
    CHtmlWidgetWnd& second = Open(MakeInstance("del", folder), kRect, WS_POPUP, frame.GetHwnd());
    // Posted like a menu choice, so it runs from the message loop. The second widget has the id
    // "del" but reuses the folder of the first, since only the id appears in the notice. The wait
    // is for two notices because the first one is still in the list.
    PostMessage(second.GetHwnd(), WM_COMMAND, kCommandDelete, 0);
    ASSERT_TRUE(WaitFor([&] { return frame.notices.size() == 2; }));
    EXPECT_EQ(frame.notices[1], (std::pair<WPARAM, std::string>{kWidgetHidden, "del"}));
    EXPECT_EQ(second.CloseKind(), 1);
}

TEST_F(HtmlWidgetWndTest, AnimationMovesAndFadesTheWindow) {
    std::string folder = MakeWidgetFolder("ani", "<html></html>");
    CHtmlWidgetWnd& window = Open(MakeInstance("ani", folder), kRect);
    ASSERT_TRUE(WaitFor([&] { return XViewable(window.GetGtkWindow()); }));
    // The same size as kRect, moved by 100 to the right and 30 down, so the wait below can be met
    // only once the window has really moved.
    RECT target{200, 150, 500, 350};
    ASSERT_TRUE(window.Animate(5, 10, &kRect, &target, kAnimateMove | kAnimateFadeIn));
    EXPECT_FALSE(window.Animate(5, 10, &kRect, &target, kAnimateMove));  // one at a time
    // The window takes no input while the animation runs. The test uses this as its sign of the
    // end: being at the target is not enough, since the last move can reach the X server before
    // the window is made sensitive again.
    EXPECT_FALSE(gtk_widget_get_sensitive(window.GetGtkWindow()));
    RECT onScreen;
    ASSERT_TRUE(WaitFor([&] {
        return XWindowRect(window.GetGtkWindow(), onScreen) && onScreen == target &&
               gtk_widget_get_sensitive(window.GetGtkWindow());
    })) << onScreen.left
        << "," << onScreen.top;
    // This may be read without a wait because the end of the animation was already awaited. The
    // instance's alpha is 255, so the fade ends at full opacity.
    EXPECT_DOUBLE_EQ(gtk_widget_get_opacity(window.GetGtkWindow()), 1.0);
}

TEST_F(HtmlWidgetWndTest, PageCallOfTheExternalObjectReachesTheWindow) {
    std::string folder = MakeWidgetFolder(
        "ext",
        "<html><body><script>try{window.external.OnJSCall('SetWidgetData','hello from page');"
        "document.title='called';}catch(e){document.title='error '+e;}</script></body></html>");
    CHtmlWidgetWnd& window = Open(MakeInstance("ext", folder), kRect);
    // The page catches an exception from the call and puts it into the title, so a missing object
    // shows in the failure message together with the address and the load state. Without that, a
    // script error and a page that never loaded would look the same.
    ASSERT_TRUE(WaitFor([&] { return window.Instance().data == "hello from page"; }))
        << Title() << " " << window.GetView()->CurrentUri() << " loading "
        << webkit_web_view_is_loading(window.GetView()->GetWebView()) << " progress "
        << webkit_web_view_get_estimated_load_progress(window.GetView()->GetWebView());
    // The file is read with no further wait: storing the data and writing the file have to happen
    // in the same turn of the loop.
    EXPECT_NE(ReadFile(m_install + "widgets/ext/data_widget.dat").find("hello from page"), std::string::npos);
}

TEST_F(HtmlWidgetWndTest, PagesReadTheirOwnFilesAndNothingOutsideTheirFolder) {
    std::string folder = MakeWidgetFolder(
        "own",
        "<html><body><script>"
        "var r=[];"
        "var x=new XMLHttpRequest();x.open('GET','data.txt',false);x.send();"
        "r.push(x.status+':'+x.responseText+':'+x.getResponseHeader('Content-Type'));"
        "function get(u){return fetch(u).then(function(p){return "
        "p.status+':'+p.headers.get('Content-Type');},"
        "function(e){return 'failed';});}"
        "Promise.all([get('sub/info.json'),get('link.txt'),get('..%2fsecret.txt'),get('/'+'%2e%2e/"
        "secret.txt'),"
        "get('SUB/INFO.JSON')]).then(function(a){document.title=location.href+' '+r.concat(a).join(' ');});"
        "</script></body></html>");
    // The files are written before Open because the page asks for them as soon as its script runs.
    // A fetch that ends in 404 still resolves, so "failed" would mean that the request itself
    // broke, not that the file was missing.
    WriteFile(folder + "data.txt", "hello");
    WriteFile(folder + "sub/info.json", "{}");
    WriteFile(m_root + "secret.txt", "secret");
    // The link lies inside the folder and its target outside, so the name alone looks harmless;
    // the request can be refused only by following the link. The other climbs differ: a URL parser
    // reads "/%2e%2e/secret.txt" as a climb and cuts it to "/secret.txt", while "..%2fsecret.txt"
    // stays one path segment and reaches the engine as written.
    ASSERT_EQ(symlink((m_root + "secret.txt").c_str(), (folder + "link.txt").c_str()), 0);
    Open(MakeInstance("own", folder), kRect);
    // The title is set once, after the last answer, and the space stands between the address and
    // the first result, so a title with a space is complete. Promise.all keeps the order of the
    // requests, not that of their arrival, which makes the expected text fixed.
    ASSERT_TRUE(WaitFor([&] { return Title().find(' ') != std::string::npos; })) << Title();
    // The widget's own origin; the file beside the page read at once; JSON with its type; a link out of the
    // folder, escaped separators and climbs are not found; names are found regardless of case.
    EXPECT_EQ(Title(),
              "kelo-widget://own/index.html 200:hello:text/plain 200:application/json 404:text/plain "
              "404:text/plain 404:text/plain 200:application/json");
}

// What a page reads with a synchronous request: "status:text", or "error" when the request fails.
constexpr char kSyncGet[] =
    "function sx(u){try{var x=new XMLHttpRequest();x.open('GET',u,false);x.send();"
    "return x.status+':'+x.responseText;}catch(e){return 'error';}}";

TEST_F(HtmlWidgetWndTest, PagesNameTheirFilesAsWindowsDoWithoutLeavingTheirFolder) {
    struct Case {
        const char* reference;  // as the page writes it, relative to "kelo-widget://<id>/Index.html"
        const char* read;       // what it reads
    } cases[] = {
        {"JS\\Clock.js", "200:clock"},  // backslashes
        {"js/clock.js", "200:clock"},   // another case
        {"js\\CLOCK.JS", "200:clock"},  // both
        {"Data/Sub/Info.TXT", "200:info"},
        {"data\\SUB/info.txt", "200:info"},
        {"JS%5CClock.js", "200:clock"},  // an escaped backslash
        {"Data%5csub%5cInfo.txt", "200:info"},
        {"JS%2FClock.js", "404:"},           // an escaped '/' stays refused
        {"JS\\..\\Top.txt", "200:top"},      // a climb that stays inside, as on Windows
        {"JS\\..\\..\\secret.txt", "404:"},  // climbs out in any spelling
        {"..\\..\\secret.txt", "404:"},
        {"%2e%2e%5Csecret.txt", "404:"},
        {"JS/%2E%2E%5C..%5Csecret.txt", "404:"},
        {"%5CTop.txt", "404:"},  // absolute and drive names
        {"./C:%5CTop.txt", "404:"},
        {"Data/Out.txt", "404:"},  // a link out
        {"top.TXT", "200:top"},
        {"JS\\util.js", "200:util"},  // an entry under another spelling of the same folder
    };
    // Builds a JavaScript array out of the cases. A backslash has to be doubled inside a script's
    // string, so the reference JS\Clock.js is written as 'JS\\Clock.js' in the page and read back
    // by the script with a single one. A reference with a quote in it would break the list.
    std::string list;
    for (const Case& c : cases) {
        std::string reference;
        for (const char* p = c.reference; *p; ++p)
            reference += *p == '\\' ? std::string("\\\\") : std::string(1, *p);
        list += (list.empty() ? "'" : ",'") + reference + "'";
    }
    std::string page = std::string("<html><body><script>") + kSyncGet + "var refs=[" + list +
                       "];document.title=refs.map(sx).join('|');</script></body></html>";
    // A package written on Windows: entries under '\\' levels in mixed case.
    std::string package = MakePackage(
        "win.fenwo",
        {{"index.xml", Manifest("ID='win' Name='Win' Version='3.0' type='html' StartupFile='index.html' "
                                "OrigWidth='300' OrigHeight='200'")},
         {"Index.html", page},
         {"JS\\Clock.js", "clock"},
         {"Data\\Sub\\Info.TXT", "info"},
         {"Top.txt", "top"},
         {"js\\Util.js", "util"}});
    // ReadWidgetPackage returns 0 on success and fills in the folder and the start page. Both are
    // taken from it and not built by the test, since unpacking decides where the files land and
    // how their names are spelled.
    WidgetInfo info;
    ASSERT_EQ(ReadWidgetPackage(&info, package.c_str(), 0, 1), 0);
    WriteFile(m_root + "secret.txt", "secret");
    // The link can be made only after unpacking, when the Data folder exists. That the path with
    // "Data/" works here also shows that the backslash levels of the entries became real folders.
    ASSERT_EQ(symlink((m_root + "secret.txt").c_str(), (info.unpackFolder + "Data/Out.txt").c_str()), 0);
    WidgetInstance instance = MakeInstance("win", info.unpackFolder);
    // MakeInstance assumed index.html, but the package holds Index.html while its manifest says
    // index.html. The last check of this test expects the address with the entry's spelling.
    instance.info.startTarget = info.startTarget;
    Open(instance, kRect);
    // The requests are synchronous and the title is assigned once from the joined results, so one
    // separator means that all of them are there, in the order of the cases. A refused request
    // gives a status and no text, hence "404:" with nothing behind it.
    ASSERT_TRUE(WaitFor([&] { return Title().find('|') != std::string::npos; })) << Title();
    std::string expected;
    for (const Case& c : cases) expected += (expected.empty() ? "" : "|") + std::string(c.read);
    EXPECT_EQ(Title(), expected);
    EXPECT_EQ(m_window->GetView()->CurrentUri(), "kelo-widget://win/Index.html");
}

// A package written on Windows names its files with '\\' (entries, and the pages' and sheets' references, in
// cases of their own). Each page, frame and sheet takes its relative references from its own folder, as on
// Windows, and no request misses: the engine's trace of a miss does not appear.
//
// Whether traces are on is read once, at the first trace, which the test environment's start without a
// display writes: this program's tests run with traces on from the start (a failed test's output shows
// them too).
[[maybe_unused]] const bool g_tracesOn = setenv("KELO_TRACE", "1", 1) == 0;

// Fixture for whole packages: the test hands over the entries, and Run packs, unpacks and opens
// them and collects the trace written while the page loads. A test then checks two things, what
// the page saw and that no request missed.
class WindowsPackageTest : public HtmlWidgetWndTest {
protected:
    void SetUp() override {
        HtmlWidgetWndTest::SetUp();
        // The tests show the absence of a trace line, which would prove nothing with traces off.
        // This makes such a run fail in place of passing.
        ASSERT_TRUE(TraceEnabled());
        // The picture is made outside any package folder and kept as bytes to be packed as an
        // entry. The uneven size of 7 by 5 lets a page prove through the natural size that it was
        // this picture that loaded.
        WritePng(m_root + "badge.png", 7, 5, 0.9, 0.7, 0.1);
        m_picture = ReadFile(m_root + "badge.png");
    }

    // Unpacks the package and opens its start page; the page's title once it holds "|", and what the engine
    // wrote meanwhile.
    std::string Run(const std::string& id, const std::string& start,
                    std::map<std::string, std::string> entries, std::string& written) {
        // The map is a copy, so adding the manifest leaves the caller's entries alone. The start
        // name goes in as the test spells it, backslashes included.
        entries["index.xml"] = Manifest("ID='" + id + "' Name='W' Version='3.0' type='html' StartupFile='" +
                                        start + "' OrigWidth='300' OrigHeight='200'");
        WidgetInfo info;
        EXPECT_EQ(ReadWidgetPackage(&info, MakePackage(id + ".fenwo", entries).c_str(), 0, 1), 0);
        WidgetInstance instance = MakeInstance(id, info.unpackFolder);
        instance.info.startTarget = info.startTarget;
        // Capture starts after unpacking and before the window opens, so the text holds what was
        // written from the first request on. Moving it below Open could lose an early miss.
        OutputToFile output;
        Open(instance, kRect);
        // The result is kept and checked later, after the output has been taken, so that the
        // failure message can show the trace. An ASSERT is not possible here, as it needs a
        // function that returns void.
        bool loaded = WaitFor([&] { return Title().find('|') != std::string::npos; });
        written = output.Take();
        EXPECT_TRUE(loaded) << Title() << "\n" << written;
        return Title();
    }

    std::string m_picture;  // a PNG of 7 x 5 pixels
};

// Has to match the wording of the engine's trace. If that wording changes, the searches below find
// nothing and pass without checking anything, so change both together.
constexpr char kMiss[] = "a page asked for a file its folder does not hold";

TEST_F(WindowsPackageTest, ASheetReachedByABackslashAddressTakesItsReferencesFromItsOwnFolder) {
    // The page waits for the sheet's colour, the picture the sheet names, its frame, its script's fetch and
    // its own read of the sheet's text (a script reads the file as it is).
    std::string page = R"(<html><head><link rel="stylesheet" href="Style\Main.css"></head><body>
<div id="base" class="base"></div><div id="badge" class="badge"></div>
<script>var got={};function done(){if(got.badge&&got.frame&&got.script&&got.text)
document.title=[got.base,got.badge,got.script,got.frame,got.text].join(' | ');}
window.onmessage=function(e){got.frame=e.data;done();};
window.onload=function(){got.base=getComputedStyle(document.getElementById('base')).color;
var url=getComputedStyle(document.getElementById('badge')).backgroundImage;var img=new Image();
img.onload=function(){got.badge=url+' '+img.naturalWidth+'x'+img.naturalHeight;done();};
img.onerror=function(){got.badge=url+' not loaded';done();};img.src=url.slice(5,-2);
fetch('Style\\Main.css').then(function(r){return r.text();})
.then(function(t){got.text=t.split('\n')[0];done();});};
</script><script src="JS\App.js"></script><iframe src="Frames\Inner.htm"></iframe></body></html>)";
    // Two files are named data.txt and differ in content, one beside the start page and one beside
    // the frame's page. Which text comes back tells the folder a relative reference was taken
    // from. The script in JS asks for data.txt too and must get the page's copy.
    std::string written;
    std::string title = Run(
        "sheet", "Index.html",
        {{"Index.html", page},
         {"data.txt", "the page's data"},
         {"Style\\Main.css",
          "@import url(\"Base.CSS\");\n.badge{width:7px;height:5px;background-image:url(images/badge.png);}"},
         {"Style\\Base.CSS", ".base{color:rgb(1, 2, 3);}"},
         {"Style\\Images\\Badge.png", m_picture},
         // A script's relative fetch is taken from its page, on Windows as here.
         {"JS\\App.js",
          "fetch('data.txt').then(function(r){return r.text();}).then(function(t){got.script=t;done();});"},
         {"Frames\\Inner.htm",
          "<html><head><link rel='stylesheet' href='inner.css'></head><body><p id='p' class='inner'></p>"
          "<script>window.onload=function(){"
          "var x=new XMLHttpRequest();x.open('GET','Data.txt',false);x.send();"
          "parent.postMessage(location.pathname+' '+x.responseText+' '+"
          "getComputedStyle(document.getElementById('p')).color,'*');};</script></body></html>"},
         {"Frames\\Inner.css", ".inner{color:rgb(4, 5, 6);}"},
         {"Frames\\data.txt", "the frame's data"}},
        written);
    // The address of the picture shows the base folder: images/badge.png in Style/Main.css becomes
    // /Style/images/badge.png, although the entry is spelled Images\Badge.png. The colour 1, 2, 3
    // comes through the import of Base.CSS. The last part is the first line of the sheet as a
    // script reads it, which must be the author's text with no address rewritten.
    EXPECT_EQ(title,
              "rgb(1, 2, 3) | url(\"kelo-widget://sheet/Style/images/badge.png\") 7x5 | the page's data | "
              "/Frames/Inner.htm the frame's data rgb(4, 5, 6) | @import url(\"Base.CSS\");");
    EXPECT_EQ(written.find(kMiss), std::string::npos) << written;
}

TEST_F(WindowsPackageTest, AStartPageInASubfolderFindsTheFilesBesideIt) {
    // The start page hands what it found to the page it then opens with a Windows-written link, which adds
    // what it found itself.
    std::string main = R"(<html><head><link rel="stylesheet" href="style.css">
<link rel="stylesheet" href="..\Common.css"></head><body><p id="p" class="own common"></p>
<img id="logo" src="Pics\Logo.png"><script>window.onload=function(){
var p=getComputedStyle(document.getElementById('p'));var logo=document.getElementById('logo');
location.href='..\\Other\\Next.htm?'+encodeURIComponent(location.pathname+' '+p.color+' '+p.fontSize+' '+
logo.naturalWidth+'x'+logo.naturalHeight);};</script></body></html>)";
    std::string next =
        R"(<html><head><link rel="stylesheet" href="next.css"></head><body><p id="p" class="next"></p>
<script>window.onload=function(){document.title=decodeURIComponent(location.search.substr(1))+' | '+
location.pathname+' '+getComputedStyle(document.getElementById('p')).color;};</script></body></html>)";
    std::string written;
    // The start page is two levels down. Its style.css is taken from Skin/Default and
    // ..\Common.css from Skin, and the paragraph has both classes, so its colour proves the first
    // sheet and its font size the second.
    std::string title = Run("skin", "Skin\\Default\\Main.htm",
                            {{"Skin\\Default\\Main.htm", main},
                             {"Skin\\Default\\Style.css", ".own{color:rgb(7, 8, 9);}"},
                             {"Skin\\Common.css", ".common{font-size:31px;}"},
                             {"Skin\\Default\\Pics\\logo.PNG", m_picture},
                             {"Skin\\Other\\Next.htm", next},
                             {"Skin\\Other\\next.css", ".next{color:rgb(10, 11, 12);}"}},
                            written);
    // The part before the bar was measured by the first page and travels in the query string,
    // because a navigation discards the page's variables. Only the second page writes a bar, so
    // the wait in Run does not stop at the first one.
    EXPECT_EQ(title, "/Skin/Default/Main.htm rgb(7, 8, 9) 31px 7x5 | /Skin/Other/Next.htm rgb(10, 11, 12)");
    EXPECT_EQ(written.find(kMiss), std::string::npos) << written;
}

TEST_F(HtmlWidgetWndTest, AWidgetsFilesAreServedOnlyToItsOwnPages) {
    // The widget whose files are asked for, running.
    std::string own = MakeWidgetFolder(
        "own", std::string("<html><body><script>") + kSyncGet +
                   "fetch('private.txt').then(function(r){return r.text();}).then(function(t){"
                   "var x=new XMLHttpRequest();x.open('POST','private.txt',false);x.send('p');"
                   "document.title=sx('private.txt')+' '+sx('kelo-widget://own/private.txt')+' '+t+' '+"
                   "x.status+':'+x.responseText;},"
                   "function(){document.title='fetch failed';});</script></body></html>");
    WriteFile(own + "private.txt", "mine");
    CHtmlWidgetWnd& owner = Open(MakeInstance("own", own), kRect);
    // The four results in order: a relative synchronous read, the same file by its full address, a
    // fetch, and a POST. The title is set in one step when the last is done, so it is enough to
    // wait until it is not empty.
    ASSERT_TRUE(WaitFor([&] { return !Title().empty(); })) << Title();
    // Its own page reads them, synchronously and not, also with a request that names its origin.
    EXPECT_EQ(Title(), "200:mine 200:mine mine 200:mine");

    // Another widget's page: its own files yes, the other widget's no.
    std::string other = MakeWidgetFolder(
        "oth", std::string("<html><body><script>") + kSyncGet +
                   "var r=[sx('index.html').substr(0,4),sx('kelo-widget://own/private.txt')];"
                   "fetch('kelo-widget://own/private.txt').then(function(p){return p.text();})"
                   ".then(function(t){r.push('read '+t);},function(){r.push('refused');})"
                   ".then(function(){document.title=r.join(' ');});</script></body></html>");
    // Kept in a variable of its own because Open would destroy the owner's window, and the point
    // is that both widgets run at once. Its rectangle starts at x 420, to the right of the owner's
    // edge at 400.
    auto neighbour = std::make_unique<CHtmlWidgetWnd>(nullptr, MakeInstance("oth", other));
    ASSERT_TRUE(
        neighbour->Create(WS_POPUP, nullptr, RECT{420, 120, 720, 320}, WS_EX_TOOLWINDOW | WS_EX_LAYERED));
    ASSERT_TRUE(neighbour->LoadContent(other + "index.html", true));
    auto title = [&] { return neighbour->GetView()->Title(); };
    ASSERT_TRUE(WaitFor([&] { return !title().empty() && title().find(' ') != std::string::npos; }))
        << title();
    // The first part is the status of the widget's own file, cut to four characters. A denied file
    // of the other widget shows in two ways: the synchronous request gets a 404 with no text, and
    // the fetch is rejected.
    EXPECT_EQ(title(), "200: 404: refused");
    neighbour.reset();

    // A remote page, framed in the widget's page or loaded in its window: nothing of the widget's.
    PageServer server(
        std::string("<html><body><script>") + kSyncGet +
        "var r=[sx('kelo-widget://own/private.txt')];"
        "fetch('kelo-widget://own/private.txt').then(function(p){return p.text();})"
        ".then(function(t){r.push('read '+t);},function(){r.push('refused');})"
        ".then(function(){if(window.parent!==window)parent.postMessage('framed '+r.join(' '),'*');"
        "else document.title='remote '+r.join(' ');});</script></body></html>");
    WriteFile(own + "framed.html",
              "<html><body><script>window.onmessage=function(e){document.title=e.data;};</script>"
              "<iframe src='" +
                  server.Url("/frame.html") + "'></iframe></body></html>");
    owner.GetView()->Navigate(own + "framed.html");
    // The owner's title still starts with "200:" when the new page begins to load. Waiting for a
    // prefix that only the new page writes keeps the old title from passing as the result; the two
    // waits below do the same with theirs.
    ASSERT_TRUE(WaitFor([&] { return Title().rfind("framed ", 0) == 0; })) << Title();
    EXPECT_EQ(Title(), "framed 404: refused");
    owner.GetView()->Navigate(server.Url("/page.html"));
    ASSERT_TRUE(WaitFor([&] { return Title().rfind("remote ", 0) == 0; })) << Title();
    EXPECT_EQ(Title(), "remote 404: refused");
    // Back on its own page, the widget reads its files again.
    owner.GetView()->Navigate(own + "index.html");
    // Repeats the first check in the same window, so a refusal given to the remote pages must not
    // stick to the view after it returns to the widget's own page.
    ASSERT_TRUE(WaitFor([&] { return Title().rfind("200:", 0) == 0; })) << Title();
    EXPECT_EQ(Title(), "200:mine 200:mine mine 200:mine");
}

TEST_F(HtmlWidgetWndTest, ServedFolderAddresses) {
    std::string folder = m_root + "served/";
    WriteFile(folder + "sub dir/a b.html", "x");
    WriteFile(m_root + "secret.txt", "x");
    ServedFolder served(kWidgetScheme, "addr", folder);
    EXPECT_EQ(served.BaseUri(), "kelo-widget://addr/");
    // A path on disk becomes an address: the space in the folder name and in the file name turns
    // into %20, while the query and the fragment pass through as they are.
    EXPECT_EQ(served.UriOfPath(folder + "sub dir/a b.html?u=1#top"),
              "kelo-widget://addr/sub%20dir/a%20b.html?u=1#top");
    // The two ".." steps lead from "sub dir" past the served folder to its parent, so this is the
    // same file as on the next line. An empty string stands for a path that cannot be served, and
    // the file's existence makes no difference.
    EXPECT_EQ(served.UriOfPath(folder + "sub dir/../../secret.txt"), "");
    EXPECT_EQ(served.UriOfPath(m_root + "secret.txt"), "");
    EXPECT_TRUE(served.Serves("kelo-widget://addr/sub%20dir/a%20b.html"));
    // The name must match as a whole: "addrx" begins with "addr" but is another host. A comparison
    // by prefix without the slash would accept it.
    EXPECT_FALSE(served.Serves("kelo-widget://addrx/index.html"));
    EXPECT_FALSE(served.Serves("kelo-widget://other/index.html"));
    // The file itself is inside the folder, yet the answer is no, as the question is about the
    // scheme and the host of the address and not about where the file lies.
    EXPECT_FALSE(served.Serves("file://" + folder + "sub dir/a b.html"));
}

TEST_F(HtmlWidgetWndTest, PageGetsTheRepliesOfItsCalls) {
    std::string folder = MakeWidgetFolder(
        "rep",
        "<html><body><script>"
        "var e=window.external;"
        "e.OnJSCall('SetWidgetData','stored <data>').then(function(){return e.OnJSCall('GetWidgetData','');})"
        ".then(function(r){document.title='got '+r;},function(x){document.title='error '+x;});"
        "</script></body></html>");
    WidgetInstance instance = MakeInstance("rep", folder);
    Open(instance, kRect);
    // The page asks for the data only after the reply to its store has come, so the calls cannot
    // overtake each other. An error at either step also ends up in the title and so ends the wait.
    ASSERT_TRUE(WaitFor([&] { return !Title().empty(); })) << Title();
    // The reply wraps the stored text in a string element, and the angle brackets inside come back
    // as the page wrote them.
    EXPECT_EQ(Title(), "got <string>stored <data></string>");
}

TEST_F(HtmlWidgetWndTest, PageShowsNoScrollBarsAndKeepsItsEdges) {
    std::string folder = MakeWidgetFolder(
        "scr",
        "<!DOCTYPE html><html><body style='margin:0;background:#ff0000'>"
        "<div style='width:600px;height:600px'></div><script>"
        "setTimeout(function(){var d=document.documentElement;"
        "document.title='bars '+(innerWidth-d.clientWidth)+','+(innerHeight-d.clientHeight);},300);"
        "</script></body></html>");
    CHtmlWidgetWnd& window = Open(MakeInstance("scr", folder), kRect);
    // The content of 600 by 600 is larger than the 296 by 174 page area, so both bars would be
    // needed. The difference between the inner size and the client size is the width a bar takes
    // up; the page measures it after 300 ms, when layout has settled.
    ASSERT_TRUE(WaitFor([&] { return XViewable(window.GetGtkWindow()) && Title().rfind("bars", 0) == 0; }));
    EXPECT_EQ(Title(), "bars 0,0");
    // The page's own colour right up to the frame's right and bottom borders.
    const Rgb red{255, 0, 0};
    Rgb right, bottom;
    EXPECT_TRUE(WaitFor([&] {
        // Four pixels from the outer edge is two inside the page: the window's x 296 is within the
        // page's 2 to 297, with the border at 298 and 299. The same holds for y 196 with the page
        // ending at 197. A scroll bar drawn over the page would cover these points.
        right = ScreenPixel(kRect.right - 4, kRect.top + 100);
        bottom = ScreenPixel(kRect.left + 150, kRect.bottom - 4);
        return Near(right, red, 8) && Near(bottom, red, 8);
    })) << right.r
        << "," << right.g << "," << right.b << " / " << bottom.r << "," << bottom.g << "," << bottom.b;
}

TEST_F(HtmlWidgetWndTest, LoginLinksOfFramesInsideTheWidgetPageAreIgnored) {
    WriteSettings("LoginPageUrl=http://127.0.0.1:9/loginr.php\n");
    GetUserSession()->user = "u7";
    GetUserSession()->verifyToken = "secret";
    // A remote frame tries the login link with a redirect of its own, then tells its parent, which asks
    // for its own link.
    PageServer server(
        "<html><body><script>location.href='login://evil.example/steal';"
        "setTimeout(function(){parent.postMessage('tried','*');},500);</script></body></html>");
    std::string folder = MakeWidgetFolder(
        "frm",
        "<html><body><script>addEventListener('message',function(){location.href='login://127.0.0.1/ok';"
        "});</script><iframe src='" +
            server.Url("/frame.html") + "'></iframe></body></html>");
    Open(MakeInstance("frm", folder), kRect);
    ASSERT_TRUE(WaitFor([&] { return !m_opened.empty(); })) << Title();
    // The frame tries its link 500 ms before it tells the parent, so an address it got through
    // would already be in the list. The extra wait catches one that comes late. The whole list is
    // compared, which fails on an additional entry as well as on a wrong one.
    Settle(200);
    std::string login;
    ASSERT_TRUE(BuildLoginUrl(login));
    EXPECT_EQ(m_opened, std::vector<std::string>{login + "http://127.0.0.1/ok"});
}

TEST_F(HtmlWidgetWndTest, LoginLinksOpenInTheBrowserAndTheWidgetStays) {
    WriteSettings("LoginPageUrl=http://127.0.0.1:9/loginr.php\n");
    GetUserSession()->user = "u7";
    GetUserSession()->verifyToken = "secret";
    std::string folder = MakeWidgetFolder(
        "lnk",
        "<html><body onload=\"document.title='ready';location.href='LOGIN://127.0.0.1/Some/Page/'\">"
        "</body></html>");
    CHtmlWidgetWnd& window = Open(MakeInstance("lnk", folder), kRect);
    ASSERT_TRUE(WaitFor([&] { return !m_opened.empty(); })) << Title();
    std::string login;
    ASSERT_TRUE(BuildLoginUrl(login));
    EXPECT_EQ(m_opened[0], login + "http://127.0.0.1/some/page");
    // The browser gets the link before the view is known to have stayed where it was, so a
    // navigation that was still under way is given time to show up in the address.
    Settle(100);
    EXPECT_EQ(window.GetView()->CurrentUri(), "kelo-widget://lnk/index.html");
}

TEST_F(HtmlWidgetWndTest, NavigationRule) {
    GetUserSession()->user = "u7";
    std::string folder =
        MakeWidgetFolder("nav", "<html><body onload=\"document.title='ready'\"></body></html>");
    WriteFile(m_root + "elsewhere.html", "x");
    CHtmlWidgetWnd& window = Open(MakeInstance("nav", folder), kRect);
    ASSERT_TRUE(WaitFor([&] { return Title() == "ready"; }));
    struct Case {
        std::string url;
        int cancel;
    } cases[] = {
        {"http://127.0.0.1/page", 0},
        {"https://127.0.0.1/page", 0},
        {"file://" + folder + "index.html", 0},
        {"kelo-widget://nav/other.html", 0},    // the widget's own origin
        {"kelo-widget://other/index.html", 1},  // another widget's
        {" / \\ // ", 1},
        {"", 1},
        {"file://" + m_root + "elsewhere.html", 1},
        {"data:text/html,<p>x</p>", 1},
        {"javascript:alert(1)", 1},
        {"login://127.0.0.1/x", 1},
    };
    for (const Case& c : cases) {
        // Starts at a value that is neither answer, so a call that leaves the flag untouched fails
        // the comparison in both directions.
        int cancel = -1;
        window.HandleNavigation(c.url, &cancel);
        EXPECT_EQ(cancel, c.cancel) << c.url;
    }
    // One address for the whole table: the login link is cancelled in the widget and opened
    // outside, while the other cancelled addresses go nowhere and the allowed ones stay in the
    // widget.
    ASSERT_EQ(m_opened.size(), 1u);
    EXPECT_NE(m_opened[0].find("&redirect_url=http://127.0.0.1/x"), std::string::npos);
}

TEST_F(HtmlWidgetWndTest, RemotePageHasNoExternalObjectAndNoLoginLinks) {
    GetUserSession()->user = "u7";
    PageServer server(
        "<html><body><script>"
        "var has=!!(window.external&&typeof window.external.OnJSCall==='function');"
        "try{for(var k in window.webkit.messageHandlers){has=true;}}catch(e){}"
        "var read='none';"
        "fetch('kelo-widget://rem/index.html').then(function(r){return r.text();})"
        ".then(function(t){read='read';},function(e){read='refused';});"
        "location.href='login://127.0.0.1/x';"
        "setTimeout(function(){document.title=(has?'has':'none')+' '+read;},500);"
        "</script></body></html>");
    std::string folder = MakeWidgetFolder("rem", "<html></html>");
    WidgetInstance instance = MakeInstance("rem", folder);
    // The widget starts on the remote page directly. Its folder still exists, so the refusal below
    // is not due to a missing file.
    instance.info.startTarget = server.Url("/page.html");
    Open(instance, kRect);
    // The page reports after 500 ms, which gives its fetch time to end. A fetch that was still
    // pending would leave the second word at "none" and fail the comparison, so "refused" is a
    // real answer.
    ASSERT_TRUE(WaitFor([&] { return Title().rfind("has", 0) == 0 || Title().rfind("none", 0) == 0; }))
        << Title();
    // No object, and the widget's files are not the remote page's to read.
    EXPECT_EQ(Title(), "none refused");
    Settle(100);
    EXPECT_TRUE(m_opened.empty());
    // The page finding no call object is one half; this checks the other, that nothing reached the
    // widget's stored data.
    EXPECT_TRUE(m_window->Instance().data.empty());
}

TEST_F(HtmlWidgetWndTest, TranslucentWidgetShowsTheDesktopThrough) {
    PaintRoot(0x0000FF);  // blue desktop
    std::string folder = MakeWidgetFolder(
        "alp",
        "<html><body style='margin:0;background:#ff0000' onload=\"document.title='ready'\"></body></html>");
    // With alpha 128 the red page counts for 128/255 and the blue desktop for 127/255, so a pixel
    // should be about (128, 0, 127). The tolerance of 24 is wider than elsewhere in these tests
    // because the blend is done outside the widget.
    CHtmlWidgetWnd& window = Open(MakeInstance("alp", folder, 128), kRect);
    ASSERT_TRUE(WaitFor([&] { return XViewable(window.GetGtkWindow()) && Title() == "ready"; }));
    // Half of the red page over the blue desktop.
    const Rgb expected{128, 0, 127};
    // The point (150, 100) in the window, which is page and not frame: the page begins at y 24.
    const int px = kRect.left + 150, py = kRect.top + 100;
    Rgb seen;
    // The result is held back until the screenshot is written, so that a failed blend leaves a
    // picture to look at.
    bool blended = WaitFor([&] {
        seen = ScreenPixel(px, py);
        return Near(seen, expected, 24);
    });
    // The screenshot stays as an artifact of the run.
    std::string artifacts = std::string(KELO_BIN_DIR) + "/../test-artifacts/";
    std::filesystem::create_directories(artifacts);
    std::string shot = artifacts + "html_widget_translucent.png";
    ASSERT_EQ(SpawnAndWait({"import", "-window", "root", shot}), 0);
    EXPECT_TRUE(blended) << seen.r << "," << seen.g << "," << seen.b;
    GdkPixbuf* picture = gdk_pixbuf_new_from_file(shot.c_str(), nullptr);
    ASSERT_NE(picture, nullptr);
    // A row is addressed by the row stride and not by width times channels, since rows may be
    // padded, and the picture may have three or four channels. The first three bytes of a pixel
    // are red, green and blue in both cases.
    const guchar* pixel = gdk_pixbuf_get_pixels(picture) + py * gdk_pixbuf_get_rowstride(picture) +
                          px * gdk_pixbuf_get_n_channels(picture);
    EXPECT_TRUE(Near(Rgb{pixel[0], pixel[1], pixel[2]}, expected, 24))
        << int(pixel[0]) << "," << int(pixel[1]) << "," << int(pixel[2]);
    // Outside the widget the desktop is untouched.
    const guchar* outside = gdk_pixbuf_get_pixels(picture) + 10 * gdk_pixbuf_get_rowstride(picture) +
                            10 * gdk_pixbuf_get_n_channels(picture);
    EXPECT_TRUE(Near(Rgb{outside[0], outside[1], outside[2]}, Rgb{0, 0, 255}, 8));
    g_object_unref(picture);
}

}  // namespace
}  // namespace kelo::engine_test

namespace kelo::engine_test {
namespace {

using namespace kelo::gui_test;

// Adds nothing to the fixture; it gives the menu tests a suite name of their own while they keep
// its folder, instance and window helpers.
class HtmlWidgetMenuTest : public HtmlWidgetWndTest {};

// The menu's items as (label, sensitive), and the item of a command.
std::vector<std::pair<std::string, bool>> MenuItems(GtkWidget* menu, int command, GtkWidget** found) {
    std::vector<std::pair<std::string, bool>> items;
    // The list returned is the caller's to free, but its items belong to the menu. Freeing the
    // list alone is right, and the item handed out through found stays valid as long as the menu
    // does.
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
    for (GList* l = children; l; l = l->next) {
        auto* item = GTK_WIDGET(l->data);
        if (GTK_IS_SEPARATOR_MENU_ITEM(item)) continue;
        items.emplace_back(gtk_menu_item_get_label(GTK_MENU_ITEM(item)), gtk_widget_get_sensitive(item));
        // An item without the data reads as command 0, so 0 cannot be used to look one up. The
        // output is written only on a match, so the caller has to set it to null beforehand to
        // notice a miss.
        if (GPOINTER_TO_INT(g_object_get_data(G_OBJECT(item), "kelo-command")) == command) *found = item;
    }
    g_list_free(children);
    return items;
}

TEST_F(HtmlWidgetMenuTest, PageAndCaptionRightClicksShowTheWidgetMenuWhoseCloseEndsTheWidget) {
    FrameRecord frame;
    std::string folder =
        MakeWidgetFolder("men", "<html><body onload=\"document.title='ready'\"></body></html>");
    WidgetInstance instance = MakeInstance("men", folder);
    instance.info.version = "2.0";
    CHtmlWidgetWnd& window = Open(instance, kRect, WS_POPUP, frame.GetHwnd());
    ASSERT_TRUE(WaitFor([&] { return XViewable(window.GetGtkWindow()) && Title() == "ready"; }));

    // A right click on the caption band.
    EXPECT_TRUE(window.OnNcRButtonUp(HTCAPTION, 250, 130));
    ASSERT_NE(window.LastMenu(), nullptr);
    GtkWidget* close = nullptr;
    EXPECT_EQ(MenuItems(window.LastMenu(), kCommandClose, &close),
              (std::vector<std::pair<std::string, bool>>{
                  {"关于Widget men", true}, {"偏好设置", false}, {"关闭", true}}));

    // A right click on the page (not on a selection) asks the window for the same menu.
    EXPECT_TRUE(window.GetView()->OnShowContextMenu(0, 200, 200));
    ASSERT_NE(window.LastMenu(), nullptr);
    // Showing the menu is asynchronous, so the test waits until it is visible before it activates
    // an item.
    ASSERT_TRUE(WaitFor([&] { return gtk_widget_get_visible(window.LastMenu()); }));
    // The item is looked up again because the one found earlier came from the menu of the first
    // right click. Here only the lookup counts, so the returned list is dropped.
    MenuItems(window.LastMenu(), kCommandClose, &close);
    ASSERT_NE(close, nullptr);
    gtk_menu_item_activate(GTK_MENU_ITEM(close));
    // Activating the item takes the same way out as the close button: the window closes from the
    // message loop and reports kWidgetClosed with its id to the frame.
    ASSERT_TRUE(WaitFor([&] { return !frame.notices.empty(); }));
    EXPECT_EQ(frame.notices[0], (std::pair<WPARAM, std::string>{kWidgetClosed, "men"}));
}

}  // namespace
}  // namespace kelo::engine_test
