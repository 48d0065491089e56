// Movie windows with the real player and real movies (tests/support/make_swf.py) on an X server with a
// compositing manager: the movie plays, its alpha reaches the screen, calls go both ways (with their
// answers, and nested in each other), fscommand arrives, a click reaches the movie's button, the mask drags
// the window, dropped files reach the movie, and a widget started by the main frame shows its movie. Each
// test loads the player once (compiling it takes seconds), so related checks share a test.
#include "engine/tests/movie/MovieTestSupport.h"
// clang-format off
#include "engine/tests/EngineTestSupport.h"
#include "engine/tests/FrameDoubles.h"
// clang-format on

#include <X11/keysym.h>
#include <webkit2/webkit2.h>

#include <filesystem>

#include "engine/FlashHostWnd.h"
#include "engine/FlashWidgetWnd.h"
#include "engine/MainFrame.h"
#include "engine/MoviePlayer.h"
#include "engine/SettingsMoviePage.h"
#include "platform/Shell.h"
#include "protocol/FenwoCommand.h"
#include "protocol/XmlText.h"
#include "tests/peers/RawHttpPeer.h"

namespace kelo::engine_test {
namespace {

using namespace kelo::gui_test;

// Movie views need WebKit's compositing: the engine program clears the switches that turn it off before
// WebKit starts, whatever its environment holds; this test program does the same.
class CompositingEnvironment : public ::testing::Environment {
public:
    void SetUp() override { PrepareWebKitEnvironment(); }
};
[[maybe_unused]] ::testing::Environment* const g_compositing =
    ::testing::AddGlobalTestEnvironment(new CompositingEnvironment);

const std::string kMovies = KELO_TEST_MOVIES;

struct Call {
    std::string name;
    std::vector<std::string> arguments;
    bool operator==(const Call& other) const { return name == other.name && arguments == other.arguments; }
};
void PrintTo(const Call& call, std::ostream* out) {
    *out << ::testing::PrintToString(call.name) << ::testing::PrintToString(call.arguments);
}

// A movie host window that records the movie's calls and answers some of them.
class RecordingHost : public CFlashHostWnd {
public:
    std::vector<Call> calls;
    std::vector<std::pair<std::string, std::string>> commands;
    std::vector<std::string> answersOfNestedCalls;
    std::vector<LPARAM> menuPoints;
    // Replies by call name.
    std::map<std::string, std::string> answers;

    RecordingHost() {
        OnMessage(WM_WIDGET_CONTEXTMENU, [this](WPARAM source, LPARAM point) {
            if (source == reinterpret_cast<WPARAM>(this)) menuPoints.push_back(point);
            return LRESULT(0);
        });
    }
    bool HasSkinBackground() const { return !m_background.IsNull(); }

    void OnFlashCallEvent(const std::string& request) override { HandleFlashCallRequest(request); }
    void OnFSCommand(const std::string& command, const std::string& argument) override {
        commands.emplace_back(command, argument);
        CFlashHostWnd::OnFSCommand(command, argument);
    }
    int32_t OnFlashCall(const std::string& name, const std::vector<std::string>& arguments,
                        std::string& reply, std::string&) override {
        calls.push_back({name, arguments});
        if (answers.count(name)) reply = answers.at(name);
        if (name == "Hello") reply = "<string>pong</string>";
        // A call into the movie while its own call waits for the answer; "z" nests once more.
        if (name == "Inner" && !arguments.empty()) {
            std::string inner = arguments[0] == "z"
                                    ? "<invoke name=\"deep\" returntype=\"xml\"><arguments><string>y</string>"
                                      "</arguments></invoke>"
                                    : "<invoke name=\"echo\" returntype=\"xml\"><arguments><string>" +
                                          arguments[0] + "</string></arguments></invoke>";
            reply = Control().CallFunction(inner);
            answersOfNestedCalls.push_back(reply);
        }
        return 1;
    }
    bool Called(const std::string& name) const {
        for (const Call& c : calls) {
            if (c.name == name) return true;
        }
        return false;
    }
    std::vector<Call> CallsOf(const std::string& name) const {
        std::vector<Call> out;
        for (const Call& c : calls) {
            if (c.name == name) out.push_back(c);
        }
        return out;
    }
};

std::string Calls(const RecordingHost& host) {
    std::string out;
    for (const Call& c : host.calls) {
        out += c.name + "(";
        for (const std::string& a : c.arguments) out += a + ",";
        out += ") ";
    }
    for (const auto& [command, argument] : host.commands)
        out += "fscommand " + command + " " + argument + " ";
    return out;
}

std::string Invoke(const std::string& name, const std::string& arguments) {
    return "<invoke name=\"" + name + "\" returntype=\"xml\"><arguments>" + arguments +
           "</arguments></invoke>";
}

// What a synchronous request of the movie's page for the address gives: "status:text", or "error".
std::string PageFetch(WebKitWebView* view, const std::string& address) {
    return PageScript(view, "(function(){var q=new XMLHttpRequest();try{q.open('GET','" + address +
                                "',false);q.send();}catch(e){return 'error';}"
                                "return q.status+':'+q.responseText.slice(0,20);})()");
}

class MovieWindowTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        ASSERT_TRUE(XServerEnvironment::Ready()) << XServerEnvironment::Problem();
        ASSERT_TRUE(MoviePlayerPresent(MoviePlayerFolder())) << "no player in " << MoviePlayerFolder();
        m_folder = m_root + "movie/";
        std::filesystem::create_directories(m_folder);
        for (const char* name : {"bridge.swf", "static.swf", "settings.swf", "broken.swf", "names.swf",
                                 "web.swf", "settings_readback.swf", "ticker.swf", "story3.swf"})
            std::filesystem::copy_file(kMovies + name, m_folder + name);
        WriteFile(m_folder + "inside.txt", "in the folder");
        WriteFile(m_folder + "Sub/Deep.txt", "deeper");
        WriteFile(m_root + "outside.txt", "outside");
        std::filesystem::create_symlink(m_root + "outside.txt", m_folder + "link.txt");
    }
    void TearDown() override {
        m_host.reset();
        EngineTest::TearDown();
    }

    RecordingHost& Open(const std::string& movie, const RECT& rect,
                        std::map<std::string, std::string> answers = {}) {
        m_host = std::make_unique<RecordingHost>();
        m_host->answers = std::move(answers);
        EXPECT_TRUE(m_host->CreateHostWindow(WS_POPUP, rect, WS_EX_TOOLWINDOW | WS_EX_LAYERED));
        m_host->Control().SetContentFolder(m_folder);
        m_host->Control().SetMovie(m_folder + movie);
        m_host->LoadMask(m_folder + movie);
        gtk_widget_show(m_host->GetGtkWindow());
        return *m_host;
    }

    bool WaitPlaying(RecordingHost& host) {
        return WaitFor([&] { return host.FirstFramePainted() && XViewable(host.GetGtkWindow()); });
    }

    std::string m_folder;
    std::unique_ptr<RecordingHost> m_host;
};

const RECT kRect{100, 100, 400, 300};

TEST_F(MovieWindowTest, MoviePlaysWithItsAlphaOnScreenAndCallsGoBothWays) {
    PaintRoot(0x0000FF);  // blue desktop
    RecordingHost& host = Open("bridge.swf", kRect);
    ASSERT_TRUE(WaitPlaying(host));
    // The movie's first frame: its calls to the engine, each answer handed on.
    ASSERT_TRUE(WaitFor([&] { return host.Called("Report") && !host.commands.empty(); })) << Calls(host);
    EXPECT_EQ(host.calls[0], (Call{"Hello", {"ping", "5", "1"}}));
    EXPECT_EQ(host.calls[1], (Call{"Report", {"pong"}}));
    EXPECT_EQ(host.commands[0], (std::pair<std::string, std::string>{"cmd", "arg"}));

    // Alpha of the composed picture: opaque red, half green, clear.
    ASSERT_TRUE(WaitFor(
        [&] { return host.ResultPicture() && (PixelAt(host.ResultPicture(), 50, 50) >> 24) == 255; }));
    uint32_t opaque = PixelAt(host.ResultPicture(), 50, 50);
    uint32_t half = PixelAt(host.ResultPicture(), 150, 50);
    uint32_t clear = PixelAt(host.ResultPicture(), 250, 50);
    EXPECT_EQ(opaque, 0xFFFF0000u);
    EXPECT_NEAR(static_cast<int>(half >> 24), 128, 3);
    EXPECT_NEAR(static_cast<int>((half >> 8) & 0xFF), 128, 3);
    EXPECT_EQ(clear >> 24, 0u);

    // On the screen, blended by the compositor over the blue desktop.
    Rgb red, blend, desktop;
    bool shown = WaitFor([&] {
        red = ScreenPixel(kRect.left + 50, kRect.top + 50);
        blend = ScreenPixel(kRect.left + 150, kRect.top + 50);
        desktop = ScreenPixel(kRect.left + 250, kRect.top + 50);
        return Near(red, Rgb{255, 0, 0}, 8) && Near(blend, Rgb{0, 128, 127}, 12) &&
               Near(desktop, Rgb{0, 0, 255}, 8);
    });
    std::string artifacts = std::string(KELO_BIN_DIR) + "/../test-artifacts/";
    std::filesystem::create_directories(artifacts);
    EXPECT_EQ(SpawnAndWait({"import", "-window", "root", artifacts + "movie_widget_translucent.png"}), 0);
    EXPECT_TRUE(shown) << red.r << "," << red.g << "," << red.b << " / " << blend.r << "," << blend.g << ","
                       << blend.b << " / " << desktop.r << "," << desktop.g << "," << desktop.b;

    // Calls into the movie with their results.
    CFlashCtrlEx& control = host.Control();
    EXPECT_EQ(control.CallFunction(Invoke("echo", "<string>a&amp;b</string>")),
              "<string>echo:a&amp;b</string>");
    EXPECT_EQ(control.CallFunction(Invoke("sum", "<number>2</number><number>3</number>")),
              "<number>5</number>");
    // A function the movie does not have is an error of the control: the empty text.
    EXPECT_EQ(control.CallFunction(Invoke("nothing", "")), "");
    EXPECT_THROW(control.CShockwaveflash::CallFunction(Invoke("nothing", "")), FlashControlError);

    // Nested both ways: deep(z) asks the engine (Inner z), which calls deep(y) in the movie while the
    // movie waits, which asks the engine again (Inner y), which calls echo(y).
    host.calls.clear();
    EXPECT_EQ(control.CallFunction(Invoke("deep", "<string>z</string>")), "<string>echo:y</string>");
    EXPECT_EQ(host.calls, (std::vector<Call>{{"Inner", {"z"}}, {"Inner", {"y"}}}));
    EXPECT_EQ(host.answersOfNestedCalls,
              (std::vector<std::string>{"<string>echo:y</string>", "<string>echo:y</string>"}));
    // The movie still answers after all of that.
    EXPECT_EQ(control.CallFunction(Invoke("echo", "<string>again</string>")), "<string>echo:again</string>");

    // What the page (and so the movie) can load: its folder and the player, nothing else.
    WebKitWebView* view = control.GetWebView();
    EXPECT_EQ(PageFetch(view, "/inside.txt"), "200:in the folder");
    // The folder's check is the page views' one: names are decoded once, and found in another case too.
    EXPECT_EQ(PageFetch(view, "/Inside.TXT"), "200:in the folder");
    // Levels named as on Windows: '\\' (escaped or not) between them, in any case; no climb that way.
    EXPECT_EQ(PageFetch(view, "/sub%5Cdeep.TXT"), "200:deeper");
    EXPECT_EQ(PageFetch(view, "/SUB\\\\Deep.txt"), "200:deeper");
    EXPECT_EQ(PageFetch(view, "/Sub%5C..%5C..%5Coutside.txt"), "error");
    EXPECT_EQ(PageFetch(view, "/in%2573ide.txt"), "error");
    EXPECT_EQ(PageFetch(view, "/.kelo/player/ruffle.js").substr(0, 4), "200:");
    EXPECT_EQ(PageFetch(view, "/%2e%2e/outside.txt"), "error");
    EXPECT_EQ(PageFetch(view, "/link.txt"), "error");
    EXPECT_EQ(PageFetch(view, "/.kelo/player/%2e%2e%2fmovie%2finside.txt"), "error");
    EXPECT_EQ(PageFetch(view, "kelomovie://w0000000000000000/inside.txt"), "error");
    EXPECT_EQ(PageFetch(view, "file://" + m_folder + "inside.txt"), "error");
}

// A function's source as a call name (make_swf.py's CALL_NAME_CODE): run in the page, it would set the
// page's title.
const std::string kCodeName = "function(a) {\n\tdocument.title = 'ran';\n\treturn a < 1 && a > 0;\n}";

TEST_F(MovieWindowTest, EveryCallReachesTheEngineUnderTheNameTheMovieWrote) {
    std::map<std::string, std::string> answers;
    for (const std::string& name :
         {std::string("videojs.Flash.onReady"), std::string("sound Manager ok"), kCodeName})
        answers[name] = "<string>for " + XmlEscape(name) + "</string>";
    RecordingHost& host = Open("names.swf", kRect, answers);
    ASSERT_TRUE(WaitPlaying(host));
    ASSERT_TRUE(WaitFor([&] { return host.CallsOf("Got").size() == 4; })) << Calls(host);
    // Each name as written, with its arguments, and each answer back in the movie; a call the engine does
    // not answer gives undefined (no error in the movie, which goes on to report it).
    EXPECT_EQ(host.calls, (std::vector<Call>{{"videojs.Flash.onReady", {"player1", "7"}},
                                             {"Got", {"dotted", "for videojs.Flash.onReady"}},
                                             {"sound Manager ok", {"a b"}},
                                             {"Got", {"space", "for sound Manager ok"}},
                                             {kCodeName, {"c"}},
                                             {"Got", {"code", "for " + kCodeName}},
                                             {"nobody.answers", {"1"}},
                                             {"Got", {"none", "undefined"}}}))
        << Calls(host);
    // Nothing the movie named ran in the page.
    EXPECT_NE(PageScript(host.Control().GetWebView(), "document.title"), "ran");
}

// ticker.swf opens its story by script addresses in every way a movie opens an address (getURL with each
// target, getURL2 with each method, the headline's link) and in the spellings browsers accept, story3.swf
// by ActionScript 3's navigateToURL; were one run, it would call the engine as Ran and mark the page's
// title. None runs, and the movies' other calls arrive.
TEST_F(MovieWindowTest, AMoviesScriptAddressesRunNothingInItsPage) {
    FakeInput input;
    ASSERT_TRUE(input.Ready()) << "libXtst.so.6 is missing";
    RecordingHost& host = Open("ticker.swf", kRect);
    ASSERT_TRUE(WaitPlaying(host));
    ASSERT_TRUE(WaitFor([&] { return host.Called("TickerReady"); })) << Calls(host);
    // One way at a time: a page runs only the last of the navigations asked for in one turn.
    const std::string ways = host.CallsOf("TickerReady")[0].arguments.at(0);
    for (int n = 0; n < std::stoi(ways); ++n)
        EXPECT_EQ(
            host.Control().CallFunction(Invoke("openStory", "<number>" + std::to_string(n) + "</number>")),
            "<undefined/>");
    // The headline's link, then the button below it, whose call comes after whatever the link did.
    ASSERT_TRUE(WaitFor([&] { return PixelAt(host.ResultPicture(), 50, 150) == 0xFFFFFF00u; }));
    input.MoveTo(kRect.left + 30, kRect.top + 20);
    input.Button(true);
    input.Button(false);
    input.MoveTo(kRect.left + 50, kRect.top + 150);
    input.Button(true);
    input.Button(false);
    ASSERT_TRUE(WaitFor([&] { return host.Called("NextStory"); })) << Calls(host);
    Settle(200);
    EXPECT_EQ(host.calls, (std::vector<Call>{{"TickerReady", {ways}}, {"NextStory", {}}})) << Calls(host);
    WebKitWebView* view = host.Control().GetWebView();
    EXPECT_EQ(PageScript(view, "document.title"), "");
    EXPECT_EQ(PageScript(view, "location.pathname"), "/.kelo/page");

    // An ActionScript 3 movie's navigateToURL (story3.swf), made just before its call.
    RecordingHost& story = Open("story3.swf", kRect);
    ASSERT_TRUE(WaitFor([&] { return story.Called("StoryShown"); }, 60000)) << Calls(story);
    Settle(200);
    EXPECT_EQ(PageScript(story.Control().GetWebView(), "document.title"), "");
    EXPECT_EQ(story.calls, (std::vector<Call>{{"StoryShown", {}}})) << Calls(story);
}

// An HTTP answer with the text, allowed to every origin or to none.
std::string HttpText(const std::string& text, bool allowOthers) {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n" +
           std::string(allowOthers ? "Access-Control-Allow-Origin: *\r\n" : "") +
           "Content-Length: " + std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" + text;
}

TEST_F(MovieWindowTest, AMovieReadsTheWebAsAPageMayAndNothingElseOutsideItsFolder) {
    using namespace rawpeer;
    RawHttpPeer open({ReadHead(), Send(HttpText("from=the&web=1", true)), Close()});
    RawHttpPeer closed({ReadHead(), Send(HttpText("secret=1", false)), Close()});
    // A proxy stands in for a server with a real name (no name is looked up: the proxy gets it).
    RawHttpPeer proxy({ReadHead(), Send(HttpText("named=1", true)), Close()});
    const char* const direct[] = {"127.0.0.1", nullptr};
    WebKitNetworkProxySettings* settings =
        webkit_network_proxy_settings_new(proxy.Address("").c_str(), direct);
    WebKitWebsiteDataManager* data =
        webkit_web_context_get_website_data_manager(MoviePlayerContext::Get().Context());
    webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, settings);
    webkit_network_proxy_settings_free(settings);
    // The movie context lives as long as the process: later tests get no proxy, whatever happens here.
    struct NoProxyAfter {
        WebKitWebsiteDataManager* data;
        ~NoProxyAfter() {
            webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_DEFAULT,
                                                                   nullptr);
        }
    } noProxyAfter{data};

    // The movie plays from a folder below the widget's: its relative addresses are taken beside it.
    std::filesystem::copy_file(m_folder + "web.swf", m_folder + "Sub/web.swf");
    RecordingHost& host = Open("Sub/web.swf", kRect);
    ASSERT_TRUE(WaitPlaying(host));
    ASSERT_TRUE(WaitFor([&] { return host.Called("Ready"); })) << Calls(host);
    struct Case {
        std::string address;
        std::vector<std::string> fetched;
    };
    const Case cases[] = {
        {open.Address("/vars.txt"), {"string", "from=the&web=1"}},
        {"http://films.example/vars.txt", {"string", "named=1"}},
        // The server is asked, but its answer is not for other origins.
        {closed.Address("/vars.txt"), {"undefined", ""}},
        {"Deep.txt", {"string", "deeper"}},
        {"../inside.txt", {"string", "in the folder"}},
        // Written as on Windows: the folder above, but never above the widget's.
        {"..\\inside.txt", {"string", "in the folder"}},
        {"Sub\\..\\..\\inside.txt", {"string", "in the folder"}},
        {"..\\..\\outside.txt", {"undefined", ""}},
        {"file://" + m_root + "outside.txt", {"undefined", ""}},
        // The folder above, as another movie's folder would be served.
        {"kelomovie://" + MovieHostFor(m_root) + "/outside.txt", {"undefined", ""}},
    };
    for (const Case& c : cases) {
        size_t before = host.CallsOf("Fetched").size();
        EXPECT_EQ(
            host.Control().CallFunction(Invoke("fetch", "<string>" + XmlEscape(c.address) + "</string>")),
            "<undefined/>");
        ASSERT_TRUE(WaitFor([&] { return host.CallsOf("Fetched").size() == before + 1; })) << c.address;
        EXPECT_EQ(host.CallsOf("Fetched").back().arguments, c.fetched) << c.address;
    }
    ASSERT_TRUE(open.WaitRequest(0));
    EXPECT_EQ(open.Received(0).rfind("GET /vars.txt HTTP/1.1\r\n", 0), 0u) << open.Received(0);
    ASSERT_TRUE(proxy.WaitRequest(0));
    EXPECT_EQ(proxy.Received(0).rfind("GET http://films.example/vars.txt HTTP/1.1\r\n", 0), 0u)
        << proxy.Received(0);
    ASSERT_TRUE(closed.WaitRequest(0));
}

TEST_F(MovieWindowTest, ClicksReachTheMovieAndTheMaskDragsTheWindow) {
    FakeInput input;
    ASSERT_TRUE(input.Ready()) << "libXtst.so.6 is missing";
    // Magenta over the movie's green square: that part drags the window.
    cairo_surface_t* mask = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 300, 200);
    cairo_t* cr = cairo_create(mask);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_set_source_rgb(cr, 1, 0, 1);
    cairo_rectangle(cr, 100, 0, 100, 100);
    cairo_fill(cr);
    cairo_destroy(cr);
    cairo_surface_write_to_png(mask, (m_folder + "bridge.swf.mask.png").c_str());
    cairo_surface_destroy(mask);

    RecordingHost& host = Open("bridge.swf", kRect);
    ASSERT_TRUE(WaitPlaying(host));
    ASSERT_TRUE(WaitFor([&] { return host.Called("Report"); }));
    // The button is on the screen (and so takes input).
    ASSERT_TRUE(WaitFor([&] { return PixelAt(host.ResultPicture(), 50, 150) == 0xFFFFFF00u; }))
        << std::hex << PixelAt(host.ResultPicture(), 50, 150) << " " << PixelAt(host.ResultPicture(), 50, 50);
    EXPECT_TRUE(host.HitTestMask(150, 50));
    EXPECT_FALSE(host.HitTestMask(50, 50));
    EXPECT_FALSE(host.HitTestMask(350, 50));
    EXPECT_TRUE(host.PointerOverMask(250, 150));
    EXPECT_FALSE(host.PointerOverMask(300, 0));

    // Every pointer move and press is a hit test, which tells the movie OnMouseOver (and so the engine,
    // Hovered): waiting for it means the event has been handled.
    auto handled = [&](const std::function<void()>& act) {
        host.calls.clear();
        act();
        return WaitFor([&] { return host.Called("Hovered"); });
    };
    // A click on the movie's button (the yellow square).
    ASSERT_TRUE(handled([&] { input.MoveTo(kRect.left + 50, kRect.top + 150); }));
    input.Button(true);
    input.Button(false);
    ASSERT_TRUE(WaitFor([&] { return host.Called("Clicked"); })) << Calls(host);
    for (const Call& c : host.calls) {
        if (c.name == "Clicked") {
            EXPECT_EQ(c.arguments, std::vector<std::string>{"button"});
        }
    }

    // A key press reaches the movie once it has been clicked (the pointer is over the window, which has the
    // keyboard without a window manager).
    host.calls.clear();
    input.Key(XK_a);
    ASSERT_TRUE(WaitFor([&] { return host.Called("Key"); })) << Calls(host);
    for (const Call& c : host.calls) {
        if (c.name == "Key") {
            EXPECT_EQ(c.arguments, std::vector<std::string>{"65"});
        }
    }

    // The right button asks for the widget's menu at the pointer; the movie never sees it.
    host.calls.clear();
    input.Button(true, 3);
    input.Button(false, 3);
    ASSERT_TRUE(WaitFor([&] { return !host.menuPoints.empty(); }));
    EXPECT_EQ(host.menuPoints[0], MAKELPARAM(kRect.left + 50, kRect.top + 150));
    Settle(200);
    EXPECT_FALSE(host.Called("Clicked"));

    // Pressing on the mask's magenta and moving drags the window along.
    RECT before;
    ASSERT_TRUE(XWindowRect(host.GetGtkWindow(), before));
    ASSERT_TRUE(handled([&] { input.MoveTo(kRect.left + 150, kRect.top + 50); }));
    ASSERT_TRUE(handled([&] { input.Button(true); }));
    for (int step = 1; step <= 5; ++step) {
        input.MoveTo(kRect.left + 150 + step * 10, kRect.top + 50 + step * 8);
        Settle(30);
    }
    input.Button(false);
    RECT after;
    EXPECT_TRUE(WaitFor([&] {
        return XWindowRect(host.GetGtkWindow(), after) && after.left == before.left + 50 &&
               after.top == before.top + 40;
    })) << after.left
        << "," << after.top;

    // The hover timer's tick outside the mask tells the movie the pointer left (the tick asks the server
    // where the pointer is).
    input.MoveTo(5, 5);
    host.calls.clear();
    host.OnHoverTick();
    EXPECT_TRUE(std::count(host.calls.begin(), host.calls.end(), Call{"Hovered", {"out"}}) == 1)
        << Calls(host);
    // Over the mask picture (not only its magenta) the tick says nothing.
    input.MoveTo(kRect.left + 250 + 50, kRect.top + 150 + 40);
    host.calls.clear();
    host.OnHoverTick();
    EXPECT_TRUE(std::count(host.calls.begin(), host.calls.end(), Call{"Hovered", {"out"}}) == 0)
        << Calls(host);

    // Dropped files reach the movie as one call, joined and escaped.
    host.DragAcceptFiles(true);
    EXPECT_TRUE(host.AcceptsDroppedFiles());
    host.calls.clear();
    host.OnDroppedFiles({"/a/b&c.txt", "/d/e.png"});
    EXPECT_EQ(host.calls, (std::vector<Call>{{"Dropped", {"/a/b&c.txt|/d/e.png"}}}));
}

TEST_F(MovieWindowTest, WindowedModeIsAnOrdinaryWindowWithItsSkin) {
    WritePng(m_folder + "bg.png", 300, 24, 0.2, 0.6, 0.2);
    WriteFile(m_folder + "widget.skin",
              "<skin><images><image name='background' file='bg.png'/></images></skin>");
    // Transparent windows read no skin.
    RecordingHost transparent;
    transparent.LoadSkin(m_folder);
    EXPECT_FALSE(transparent.HasSkinBackground());

    m_host = std::make_unique<RecordingHost>();
    RecordingHost& host = *m_host;
    host.SetWindowed(1);
    host.SetSkinned(0);
    host.LoadSkin(m_folder);
    EXPECT_TRUE(host.HasSkinBackground());
    ASSERT_TRUE(host.CreateHostWindow(WS_POPUP | WS_CAPTION, kRect, WS_EX_TOOLWINDOW));
    EXPECT_FALSE(host.Control().IsWindowless());
    EXPECT_TRUE(gtk_window_get_decorated(GTK_WINDOW(host.GetGtkWindow())));
    host.Control().SetContentFolder(m_folder);
    host.Control().SetMovie(m_folder + "bridge.swf");
    EXPECT_TRUE(host.LoadMask(m_folder + "bridge.swf"));
    gtk_widget_show(host.GetGtkWindow());
    ASSERT_TRUE(WaitFor([&] { return host.Called("Report"); })) << Calls(host);
    EXPECT_EQ(host.calls[1], (Call{"Report", {"pong"}}));
    EXPECT_EQ(host.Control().CallFunction(Invoke("echo", "<string>w</string>")), "<string>echo:w</string>");
    // No layered painting, no mask, no caption areas in the movie.
    EXPECT_EQ(host.ResultPicture(), nullptr);
    EXPECT_FALSE(host.PaintNow());
    EXPECT_EQ(host.FlashHitTest(150, 50), HTCLIENT);
}

TEST_F(MovieWindowTest, AWidgetsSettingsMovieStoresInThePagesDataAndReadsItBack) {
    struct Case {
        const char* movie;
        const char* last;  // the value the movie stores last
        std::map<std::string, std::string> data;
    } cases[] = {
        {"settings.swf", "color", {{"color", "red"}}},
        // Stored with fscommand, asked for with ExternalInterface.call, read out of the answer's XML.
        {"settings_readback.swf", "readback", {{"color", "a&b<c>d"}, {"readback", "a&b<c>d"}}},
    };
    RegisterSettingsMoviePage();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.movie);
        WidgetInstance instance;
        instance.info.unpackFolder = m_folder;
        instance.settingsPageType = 1;
        instance.settingsPagePath = m_folder + c.movie;
        GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        GtkWidget* client = gtk_fixed_new();
        gtk_container_add(GTK_CONTAINER(window), client);
        gtk_window_set_default_size(GTK_WINDOW(window), 320, 300);
        {
            CPrivateSetDlg page;
            ASSERT_TRUE(page.Create(client, PrivatePageKind::Movie, instance));
            gtk_widget_set_size_request(page.Page(), 300, 200);
            gtk_widget_show_all(window);
            EXPECT_TRUE(WaitFor([&] { return page.Data().Values().count(c.last) == 1; }));
            EXPECT_EQ(page.Data().Values(), c.data);
        }
        gtk_widget_destroy(window);
    }
    SetSettingsMoviePageFactory({});
}

TEST_F(MovieWindowTest, MissingPlayerOrBrokenMovieIsAFailedStartNotAHang) {
    // No player: the window is not made.
    WriteSettings("MoviePlayerFolder=" + m_root + "noplayer/\n");
    {
        RecordingHost host;
        EXPECT_FALSE(host.CreateHostWindow(WS_POPUP, kRect, WS_EX_TOOLWINDOW));
        EXPECT_EQ(host.GetGtkWindow(), nullptr);
    }
    WriteSettings("");
    // Through the main frame: a package whose movie is broken, and one whose movie is missing, both
    // reported as failed starts.
    auto hub = std::make_shared<HubRecord>();
    FrameServices services = DefaultFrameServices();
    services.clientRunning = [] { return true; };
    services.screen = [] { return ScreenMetrics{800, 600, 4, 4, 19}; };
    CMainFrame frame(std::make_unique<RecordingHub>(hub), services);
    frame.Launch().hubPort = 5000;
    ASSERT_TRUE(frame.CreateFrame(false));
    std::string broken = MakePackage(
        "b1.fenwo", {{"index.xml", Manifest("ID='b1' Name='Broken' Version='1.0' StartupFile='main.swf' "
                                            "OrigWidth='300' OrigHeight='200'")},
                     {"main.swf", ReadFile(m_folder + "broken.swf")}});
    frame.LaunchWidget(std::nullopt, broken, "b1");
    WriteSettings("MoviePlayerFolder=" + m_root + "noplayer/\n");
    std::string good = MakePackage(
        "g1.fenwo", {{"index.xml", Manifest("ID='g1' Name='Good' Version='1.0' StartupFile='main.swf' "
                                            "OrigWidth='300' OrigHeight='200'")},
                     {"main.swf", ReadFile(m_folder + "static.swf")}});
    frame.LaunchWidget(std::nullopt, good, "g1");
    ASSERT_TRUE(WaitFor([&] { return hub->sent.size() == 2; }));
    EXPECT_EQ(hub->Documents(),
              (std::vector<std::string>{WriteStartResult("b1", false), WriteStartResult("g1", false)}));
    EXPECT_TRUE(frame.RunningWidgets().empty());
}

TEST_F(MovieWindowTest, MainFrameStartsAMovieWidgetThatClosesWithItsDataWritten) {
    auto hub = std::make_shared<HubRecord>();
    FrameServices services = DefaultFrameServices();
    services.clientRunning = [] { return true; };
    services.screen = [] { return ScreenMetrics{800, 600, 4, 4, 19}; };
    CMainFrame frame(std::make_unique<RecordingHub>(hub), services);
    frame.Launch().hubPort = 5000;
    ASSERT_TRUE(frame.CreateFrame(false));
    std::string package = MakePackage(
        "m1.fenwo", {{"index.xml", Manifest("ID='m1' Name='Movie' Version='1.0' StartupFile='main.swf' "
                                            "OrigWidth='300' OrigHeight='200'")},
                     {"main.swf", ReadFile(m_folder + "bridge.swf")}});
    std::string start = "<fenwo cmd='widget' type='start' id=''><widget id='m1' type='1'><file><![CDATA[" +
                        package + "]]></file><position x='60' y='70' /></widget></fenwo>";
    frame.OnData(100, start.c_str(), static_cast<int>(start.size() + 1), nullptr);
    ASSERT_TRUE(WaitFor([&] { return frame.RunningWidgets().count("m1") == 1; }));
    auto* window = dynamic_cast<CFlashWidgetWnd*>(frame.RunningWidgets().at("m1").get());
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->GetWidgetType(), kWidgetKindSwf);
    ASSERT_TRUE(WaitFor([&] { return window->FirstFramePainted() && !hub->sent.empty(); }));
    EXPECT_EQ(hub->Documents()[0], WriteStartResult("m1", true));
    RECT onScreen;
    ASSERT_TRUE(
        WaitFor([&] { return XWindowRect(window->GetGtkWindow(), onScreen) && onScreen.left == 60; }));
    // The instance's rectangle: the movie's size with the frame allowances, at the commanded position.
    EXPECT_EQ(onScreen, (RECT{60, 70, 60 + 300 + 8, 70 + 200 + 19 + 4}));
    EXPECT_FALSE(window->MovieSuspended());

    // The movie's script registers its functions once its first frame runs.
    EXPECT_TRUE(WaitFor([&] {
        return window->Control().CallFunction(Invoke("echo", "<string>x</string>")) ==
               "<string>echo:x</string>";
    }));
    std::string dataFile = GetWidgetDataPath(window->Instance());
    ASSERT_FALSE(dataFile.empty());
    std::string close = "<fenwo cmd='widget' type='close' id=''><widget id='m1' type='0'/></fenwo>";
    frame.OnData(100, close.c_str(), static_cast<int>(close.size() + 1), nullptr);
    ASSERT_TRUE(WaitFor([&] { return hub->sent.size() == 2; }));
    EXPECT_EQ(hub->Documents()[1], WriteWidgetClosed("m1"));
    EXPECT_EQ(frame.RunningWidgets().count("m1"), 0u);
    // Closing wrote the widget's data with its place on the screen.
    EXPECT_NE(ReadFile(dataFile).find("left=\"60\""), std::string::npos) << ReadFile(dataFile);
}

}  // namespace
}  // namespace kelo::engine_test
