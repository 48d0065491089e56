// New windows that an HTML widget's pages ask for (links and forms aimed at no frame of the page,
// window.open): what reaches the user's browser, how often, from which pages, and that the engine makes no
// window for them. Clicks are real pointer clicks (XTest) on the widget's page.
#include "engine/tests/gui/GuiTestSupport.h"
// clang-format off
#include "engine/tests/EngineTestSupport.h"
// clang-format on

#include <webkit2/webkit2.h>

#include "engine/HtmlWidgetWnd.h"
#include "engine/LoginLink.h"
#include "engine/UserSession.h"

namespace kelo::engine_test {
namespace {

using namespace kelo::gui_test;

const RECT kRect{100, 120, 400, 320};
// What the page's element covers, so that a click in the middle of the widget lands on it.
const char kFill[] = "style='position:fixed;left:0;top:0;right:0;bottom:0;display:block;margin:0'";

// The top-level windows the X server shows.
int ViewableTopLevels() {
    Display* x = XDisplay();
    XSync(x, False);
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(x, DefaultRootWindow(x), &root, &parent, &children, &count)) return -1;
    int viewable = 0;
    for (unsigned i = 0; i < count; ++i) {
        XWindowAttributes attributes{};
        if (XGetWindowAttributes(x, children[i], &attributes) && attributes.map_state == IsViewable)
            ++viewable;
    }
    if (children) XFree(children);
    return viewable;
}

class HtmlNewWindowTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        ASSERT_TRUE(XServerEnvironment::Ready()) << XServerEnvironment::Problem();
        ASSERT_TRUE(m_input.Ready());
        WriteSettings("LoginPageUrl=http://login.example/loginr.php\n");
        GetUserSession()->user = "u7";
        GetUserSession()->verifyToken = "secret";
        SetBrowserOpener([this](const std::string& url) {
            m_opened.push_back(url);
            return true;
        });
    }
    void TearDown() override {
        m_asking.disconnect();
        m_window.reset();
        SetBrowserOpener({});
        EngineTest::TearDown();
    }

    // A widget whose start page is the given body; the page's onload sets the title "ready".
    CHtmlWidgetWnd& Open(const std::string& id, const std::string& body) {
        m_folder = m_root + "unpack/" + id + "/";
        WriteFile(m_folder + "index.html", "<html><body style='margin:0' onload=\"document.title='ready'\">" +
                                               body + "</body></html>");
        WidgetInstance instance;
        instance.info.id = id;
        instance.info.name = "Widget " + id;
        instance.info.kind = kWidgetKindHtml;
        instance.info.version = "3.0";
        instance.info.unpackFolder = m_folder;
        instance.info.startTarget = m_folder + "index.html";
        instance.alpha = 255;
        instance.filled = 1;
        m_asking.disconnect();
        m_window = std::make_unique<CHtmlWidgetWnd>(nullptr, instance);
        EXPECT_TRUE(m_window->Create(WS_POPUP, nullptr, kRect, WS_EX_TOOLWINDOW));
        // After the window's own handler: once a request is here, the window has decided it.
        m_asked.clear();
        m_opened.clear();
        m_asking = m_window->GetView()->newWindowSignal.connect(
            [this](const std::string& url, const std::string&) { m_asked.push_back(url); });
        EXPECT_TRUE(m_window->LoadContent(instance.info.startTarget, true));
        return *m_window;
    }

    std::string Title() const { return m_window->GetView()->Title(); }
    bool Ready() const { return XViewable(m_window->GetGtkWindow()) && Title() == "ready"; }
    void ClickPage() { m_input.Click((kRect.left + kRect.right) / 2, (kRect.top + kRect.bottom) / 2); }
    bool Asked(const std::string& url) const {
        return std::find(m_asked.begin(), m_asked.end(), url) != m_asked.end();
    }
    std::string LoginLink() const {
        std::string login;
        EXPECT_TRUE(BuildLoginUrl(login));
        return login;
    }

    FakeInput m_input;
    std::unique_ptr<CHtmlWidgetWnd> m_window;
    std::string m_folder;
    std::vector<std::string> m_opened;
    std::vector<std::string> m_asked;
    boost::signals2::scoped_connection m_asking;
};

TEST_F(HtmlNewWindowTest, AClickedNewWindowOpensItsAddressInTheBrowserAndNoWindow) {
    struct Case {
        const char* name;
        std::string element;
        std::string opens;  // after the login link when login is set
        bool login;
    } cases[] = {
        {"link with target _blank",
         "<a target='_blank' href='http://news.example/item?id=1' " + std::string(kFill) + ">x</a>",
         "http://news.example/item?id=1", false},
        {"link to a frame the page lacks",
         "<a target='elsewhere' href='https://news.example/more' " + std::string(kFill) + ">x</a>",
         "https://news.example/more", false},
        {"window.open in a click handler",
         "<div onclick=\"window.open('http://news.example/opened')\" " + std::string(kFill) + ">x</div>",
         "http://news.example/opened", false},
        {"form with target _blank",
         "<form target='_blank' action='http://news.example/search'><input type='hidden' name='q' value='a "
         "b'>"
         "<input type='submit' value='go' " +
             std::string(kFill) + "></form>",
         "http://news.example/search?q=a+b", false},
        {"login link for a new window",
         "<a target='_blank' href='LOGIN://news.example/Some/Page/' " + std::string(kFill) + ">x</a>",
         "http://news.example/some/page", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The page first opens one address by itself: what the click then opens passes only by the click.
        CHtmlWidgetWnd& window =
            Open("clk", c.element + "<script>window.open('http://news.example/at-load');</script>");
        ASSERT_TRUE(WaitFor([&] { return Ready() && m_asked.size() == 1; })) << Title();
        ASSERT_EQ(m_opened, std::vector<std::string>{"http://news.example/at-load"});
        int windows = ViewableTopLevels();

        ClickPage();
        ASSERT_TRUE(WaitFor([&] { return m_opened.size() == 2; }));
        EXPECT_EQ(m_opened[1], (c.login ? LoginLink() : "") + c.opens);
        Settle(200);
        EXPECT_EQ(m_opened.size(), 2u);
        EXPECT_EQ(m_asked.size(), 2u);
        // No window came, and the widget still shows its own page.
        EXPECT_EQ(ViewableTopLevels(), windows);
        EXPECT_EQ(window.GetView()->CurrentUri(), "kelo-widget://clk/index.html");
    }
}

TEST_F(HtmlNewWindowTest, OpeningsNoClickCausedPassOnePerPeriod) {
    // At load: two window.open, a script's click on a new-window link and a form sent to a new window.
    Open("flo",
         "<a id='l' target='_blank' href='http://news.example/link'>l</a>"
         "<form id='f' target='_blank' action='http://news.example/form'><input name='q' value='1'></form>"
         "<a id='c' target='_blank' href='http://news.example/clicked' " +
             std::string(kFill) +
             ">c</a><script>window.open('http://news.example/first');window.open('http://news.example/"
             "second');"
             "document.getElementById('l').click();document.getElementById('f').submit();</script>");
    ASSERT_TRUE(WaitFor([&] { return Ready() && m_asked.size() == 4; })) << Title();
    Settle(100);
    EXPECT_EQ(m_opened, std::vector<std::string>{"http://news.example/first"});
    // Within the period a click still opens what it asked for.
    ClickPage();
    ASSERT_TRUE(WaitFor([&] { return m_opened.size() == 2; }));
    EXPECT_EQ(m_opened[1], "http://news.example/clicked");
}

TEST_F(HtmlNewWindowTest, OnlyWebAddressesReachTheBrowser) {
    // Each of these, asked for at load, opens nothing and leaves the period alone.
    std::string folderFile = "file://" + m_root + "unpack/sch/index.html";
    CHtmlWidgetWnd& window =
        Open("sch",
             "<form id='p' target='_blank' method='post' action='http://news.example/post'>"
             "<input name='q' value='1'></form><script>"
             "window.open('javascript:document.title=\\'ran\\'');"
             "window.open('" +
                 folderFile +
                 "');"
                 "window.open('data:text/html,<b>x</b>');"
                 "window.open(URL.createObjectURL(new Blob(['x'],{type:'text/html'})));"
                 "window.open('kelo-widget://sch/index.html');"
                 "window.open('about:blank');"
                 "window.open();"
                 "document.getElementById('p').submit();</script>");
    ASSERT_TRUE(WaitFor([&] { return Ready() && m_asked.size() == 8; })) << Title();
    // Every one reached the window's decision.
    EXPECT_TRUE(Asked("javascript:document.title='ran'"));
    EXPECT_TRUE(Asked(folderFile));
    EXPECT_TRUE(Asked("data:text/html,<b>x</b>"));
    EXPECT_TRUE(std::any_of(m_asked.begin(), m_asked.end(),
                            [](const std::string& url) { return url.rfind("blob:", 0) == 0; }));
    EXPECT_TRUE(Asked("kelo-widget://sch/index.html"));
    EXPECT_TRUE(Asked("about:blank"));
    EXPECT_TRUE(Asked("http://news.example/post"));
    Settle(100);
    EXPECT_TRUE(m_opened.empty());
    EXPECT_EQ(Title(), "ready");
    // The first web address after them still opens.
    webkit_web_view_evaluate_javascript(window.GetView()->GetWebView(),
                                        "window.open('http://news.example/web')", -1, nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
    ASSERT_TRUE(WaitFor([&] { return Asked("http://news.example/web"); }));
    EXPECT_EQ(m_opened, std::vector<std::string>{"http://news.example/web"});
}

TEST_F(HtmlNewWindowTest, ARemotePageInTheWidgetOpensWebAddressesButNoLoginLink) {
    PageServer server(
        "<html><body><script>window.open('login://news.example/x');window.open('http://news.example/remote');"
        "</script></body></html>");
    CHtmlWidgetWnd& window = Open("rem", "");
    ASSERT_TRUE(WaitFor([&] { return Ready(); }));
    window.GetView()->Navigate(server.Url("/page.html"));
    ASSERT_TRUE(WaitFor([&] { return Asked("http://news.example/remote"); })) << Title();
    EXPECT_TRUE(Asked("login://news.example/x"));
    EXPECT_EQ(m_opened, std::vector<std::string>{"http://news.example/remote"});
}

TEST_F(HtmlNewWindowTest, ALoginLinkForANewWindowOnlyWhileNoFrameOfAnotherSiteShowsInTheWidgetsPage) {
    // The remote frame asks for a login link of its choosing and a web address, then tells the widget's
    // page, which asks for its own login link.
    PageServer server(
        "<html><body><script>window.open('login://evil.example/steal');window.open('http://news.example/"
        "frame');"
        "parent.postMessage('done','*');</script></body></html>");
    const std::string asksOnMessage =
        "<script>addEventListener('message',function(){window.open('login://news.example/own');});</script>";
    struct Case {
        const char* name;
        std::string frames;
        std::vector<std::string> opens;  // "{login}" stands for the login link
    } cases[] = {
        {"frames of the widget's own",
         "<iframe></iframe><iframe src='own.html'></iframe>",
         {"{login}http://news.example/own"}},
        {"a frame of another site",
         "<iframe src='" + server.Url("/frame.html") + "'></iframe>",
         {"http://news.example/frame"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(m_root + "unpack/frm/own.html",
                  "<html><body><script>parent.postMessage('done','*');</script></body></html>");
        Open("frm", asksOnMessage + c.frames);
        ASSERT_TRUE(WaitFor([&] { return Asked("login://news.example/own"); })) << Title();
        std::vector<std::string> expected;
        for (std::string url : c.opens) {
            if (url.rfind("{login}", 0) == 0) url = LoginLink() + url.substr(7);
            expected.push_back(url);
        }
        EXPECT_EQ(m_opened, expected);
    }
}

}  // namespace
}  // namespace kelo::engine_test
