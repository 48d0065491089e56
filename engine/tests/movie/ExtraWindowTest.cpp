// A movie widget's extra windows with the real player on an X server with a compositing manager: a movie
// that opens itself stops at the bound of extra windows, no extra window is larger than the work area, and
// topmost is applied to and remembered by the extra windows.
#include "engine/tests/gui/GuiTestSupport.h"
// clang-format off
#include "engine/tests/EngineTestSupport.h"
// clang-format on

#include <X11/Xatom.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include "engine/FlashChildWnd.h"
#include "engine/FlashWidgetWnd.h"
#include "engine/MoviePlayer.h"
#include "engine/ShockwaveFlash.h"

namespace kelo::engine_test {
namespace {

using namespace kelo::gui_test;

const std::string kMovies = KELO_TEST_MOVIES;

// A call of one of the widget's movies: who made it ("main" or "extra"), and what it was answered.
struct SeenCall {
    std::string who;
    std::string name;
    std::vector<std::string> arguments;
    std::string reply;
};
using SeenCalls = std::vector<SeenCall>;

class LoggingExtra : public CFlashChildWnd {
public:
    LoggingExtra(CFlashWidgetWnd* owner, const std::string& uid, const std::string& data,
                 std::shared_ptr<SeenCalls> log)
        : CFlashChildWnd(owner, uid, data), m_log(std::move(log)) {}
    int32_t OnFlashCall(const std::string& name, const std::vector<std::string>& arguments,
                        std::string& reply, std::string& spare) override {
        int32_t handled = CFlashChildWnd::OnFlashCall(name, arguments, reply, spare);
        m_log->push_back({"extra", name, arguments, reply});
        return handled;
    }

private:
    std::shared_ptr<SeenCalls> m_log;
};

// Also sees the extra windows' NewWindow calls, which they hand to their owner.
class LoggingWidget : public CFlashWidgetWnd {
public:
    LoggingWidget(const WidgetInstance& instance, std::shared_ptr<SeenCalls> log)
        : CFlashWidgetWnd(nullptr, instance), m_log(std::move(log)) {}
    int32_t OnFlashCall(const std::string& name, const std::vector<std::string>& arguments,
                        std::string& reply, std::string& spare) override {
        int32_t handled = CFlashWidgetWnd::OnFlashCall(name, arguments, reply, spare);
        m_log->push_back({"main", name, arguments, reply});
        return handled;
    }

protected:
    std::unique_ptr<CFlashChildWnd> NewExtraWindow(const std::string& uid, const std::string& data) override {
        return std::make_unique<LoggingExtra>(this, uid, data, m_log);
    }

private:
    std::shared_ptr<SeenCalls> m_log;
};

class ExtraWindowTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        ASSERT_TRUE(XServerEnvironment::Ready()) << XServerEnvironment::Problem();
        ASSERT_TRUE(MoviePlayerPresent(MoviePlayerFolder())) << "no player in " << MoviePlayerFolder();
        m_folder = m_root + "widget/";
        std::filesystem::create_directories(m_folder);
        for (const char* name : {"static.swf", "spawn.swf"})
            std::filesystem::copy_file(kMovies + name, m_folder + name);
        m_log = std::make_shared<SeenCalls>();
    }
    void TearDown() override {
        if (m_widget) m_widget->Delete();
        m_widget.reset();
        EngineTest::TearDown();
    }

    // A widget window at the rectangle playing the movie of its folder.
    LoggingWidget& Open(const std::string& movie, const RECT& rect) {
        WidgetInstance instance;
        instance.info.id = "xw";
        instance.info.name = "Extra windows";
        instance.info.unpackFolder = m_folder;
        m_widget = std::make_unique<LoggingWidget>(instance, m_log);
        EXPECT_TRUE(m_widget->Create(WS_POPUP, nullptr, rect, WS_EX_TOOLWINDOW));
        EXPECT_TRUE(m_widget->Reparent(0, nullptr, WS_EX_LAYERED, 0));
        EXPECT_TRUE(m_widget->LoadContent(m_folder + movie, true));
        return *m_widget;
    }

    // The extra window with the id, on the screen.
    CFlashChildWnd* Shown(const std::string& id) {
        for (const auto& window : m_widget->ExtraWindows()) {
            if (window->WindowId() != id) continue;
            CFlashChildWnd* found = window.get();
            return WaitFor([&] { return XViewable(found->GetGtkWindow()); }) ? found : nullptr;
        }
        return nullptr;
    }

    // The calls of the name by any of the widget's movies (with only that argument, when one is given).
    size_t Count(const std::string& name, const std::string* argument = nullptr) const {
        return std::count_if(m_log->begin(), m_log->end(), [&](const SeenCall& c) {
            return c.name == name && (!argument || c.arguments == std::vector<std::string>{*argument});
        });
    }
    size_t Count(const std::string& name, const std::string& argument) const {
        return Count(name, &argument);
    }

    std::string m_folder;
    std::shared_ptr<SeenCalls> m_log;
    std::unique_ptr<LoggingWidget> m_widget;
};

std::string Describe(const RECT& r) {
    return std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right) + "," +
           std::to_string(r.bottom);
}

// spawn.swf opens itself three times as an extra window, and each window's movie does the same: without a
// bound the engine opened windows until its memory ran out. The widget's movie opens three, their movies
// ask for nine more, of which five open and four are refused.
TEST_F(ExtraWindowTest, AMovieThatOpensItselfStopsAtTheBoundOfExtraWindows) {
    LoggingWidget& w = Open("spawn.swf", RECT{10, 10, 310, 210});
    const std::string refused = "<window/>";
    // The players load one after another in one web process: the test's whole time, and an early end once the
    // bound is passed.
    auto accepted = [&] { return Count("Opened") - Count("Opened", refused); };
    ASSERT_TRUE(WaitFor([&] {
        return (Count("Opened", refused) > 0 && accepted() >= kMaxExtraWindows) ||
               w.ExtraWindows().size() > kMaxExtraWindows;
    })) << w.ExtraWindows().size()
        << " extra windows";
    EXPECT_EQ(w.ExtraWindows().size(), kMaxExtraWindows);
    EXPECT_EQ(accepted(), kMaxExtraWindows);
    // The refusal answers as a window that could not be made.
    auto last = std::find_if(m_log->rbegin(), m_log->rend(),
                             [](const SeenCall& c) { return c.who == "main" && c.name == "NewWindow"; });
    ASSERT_NE(last, m_log->rend());
    EXPECT_EQ(last->reply, "<string><window></window></string>");
}

// Only open windows count: once one has closed, another opens; bringing one forward by its uid still
// answers at the bound.
TEST_F(ExtraWindowTest, OnlyOpenExtraWindowsCountTowardsTheBound) {
    LoggingWidget& w = Open("static.swf", RECT{10, 10, 310, 210});
    auto request = [](size_t n) {
        return "<openfilepath>static.swf</openfilepath><cx>60</cx><cy>40</cy><uid>u" + std::to_string(n) +
               "</uid>";
    };
    std::vector<std::string> ids;
    for (size_t n = 0; n < kMaxExtraWindows; ++n) ids.push_back(w.OpenExtraWindow(request(n)));
    EXPECT_EQ(std::count(ids.begin(), ids.end(), ""), 0);
    EXPECT_EQ(w.ExtraWindows().size(), kMaxExtraWindows);
    EXPECT_EQ(w.OpenExtraWindow(request(kMaxExtraWindows)), "");
    EXPECT_EQ(w.OpenExtraWindow(request(3) + "<only>1</only>"), ids[3]);
    // The widget's movie asks through its call, and is answered as for a window that could not be made.
    std::string reply, spare;
    EXPECT_EQ(w.OnFlashCall("NewWindow", {request(kMaxExtraWindows)}, reply, spare), 1);
    EXPECT_EQ(reply, "<string><window></window></string>");
    w.CloseExtraWindow(ids[0]);
    EXPECT_EQ(w.ExtraWindows().size(), kMaxExtraWindows - 1);
    EXPECT_NE(w.OpenExtraWindow(request(kMaxExtraWindows)), "");
    EXPECT_EQ(w.ExtraWindows().size(), kMaxExtraWindows);
}

// A window the size of the movie's request took pictures of that size: 30000 x 30000 ended the engine.
// Here 3000 x 3000 on the 800 x 600 screen (whose work area is the screen: no panels).
TEST_F(ExtraWindowTest, NoExtraWindowIsLargerThanTheWorkArea) {
    LoggingWidget& w = Open("static.swf", RECT{10, 10, 310, 210});
    ASSERT_EQ(GetWorkArea(), (RECT{0, 0, 800, 600}));
    struct Case {
        const char* fragment;
        RECT rect;  // as the X server has it (a captioned window's frame would be the window manager's)
    } const cases[] = {
        {"<type>0</type><x>10</x><y>10</y>", {0, 0, 800, 600}},
        {"<type>1</type><x>10</x><y>10</y>", {0, 0, 800, 600}},
        {"<type>2</type><x>50</x><y>60</y>", {0, 0, 800, 600}},
        {"<type>3</type><style>1</style>", {0, 0, 798, 580}},
        {"<type>4</type>", {0, 0, 800, 600}},
    };
    for (const Case& c : cases) {
        std::string id = w.OpenExtraWindow(std::string("<openfilepath>static.swf</openfilepath>") +
                                           c.fragment + "<cx>3000</cx><cy>3000</cy>");
        CFlashChildWnd* extra = Shown(id);
        ASSERT_NE(extra, nullptr) << c.fragment;
        RECT rect;
        EXPECT_TRUE(WaitFor([&] { return XWindowRect(extra->GetGtkWindow(), rect) && rect == c.rect; }))
            << c.fragment << ": " << Describe(rect);
        // The render pictures are the window's size.
        if (extra->Windowed() == 0) {
            ASSERT_TRUE(WaitFor([&] { return extra->ResultPicture() != nullptr; })) << c.fragment;
            EXPECT_LE(cairo_image_surface_get_width(extra->ResultPicture()), 800) << c.fragment;
            EXPECT_LE(cairo_image_surface_get_height(extra->ResultPicture()), 600) << c.fragment;
        }
        w.CloseExtraWindow(id);
    }

    // A movie that resizes its window keeps it within the work area's size, its top-left where it was.
    CFlashChildWnd* extra = Shown(w.OpenExtraWindow(
        "<openfilepath>static.swf</openfilepath><type>2</type><x>50</x><y>60</y><cx>100</cx><cy>80</cy>"));
    ASSERT_NE(extra, nullptr);
    std::string reply, spare;
    EXPECT_EQ(extra->OnFlashCall("SetWindowSize", {"<cx>3000</cx><cy>3000</cy>"}, reply, spare), 1);
    RECT rect;
    EXPECT_TRUE(WaitFor([&] {
        return XWindowRect(extra->GetGtkWindow(), rect) && rect == RECT{50, 60, 850, 660};
    })) << Describe(rect);

    // A captioned window's size includes its caption and borders: its content (the X window here; the
    // frame would be the window manager's) is that much smaller.
    CFlashChildWnd* captioned =
        Shown(w.OpenExtraWindow("<openfilepath>static.swf</openfilepath><style>1</style>"
                                "<type>2</type><x>50</x><y>60</y><cx>100</cx><cy>80</cy>"));
    ASSERT_NE(captioned, nullptr);
    EXPECT_EQ(captioned->OnFlashCall("SetWindowSize", {"<cx>300</cx><cy>200</cy>"}, reply, spare), 1);
    EXPECT_TRUE(WaitFor([&] {
        return XWindowRect(captioned->GetGtkWindow(), rect) && rect == RECT{50, 60, 348, 240};
    })) << Describe(rect);
}

// Every window tells its movie five times a second that the pointer is away, and waits for the page. All
// movies share one web process: while it was busy, each tick of the widget and its windows waited inside the
// wait before it, and under load they piled up hundreds deep, each holding the calls below it past their time
// and the player loads behind them.
TEST_F(ExtraWindowTest, PointerTicksDoNotPileUpWhileTheMoviesPageIsBusy) {
    LoggingWidget& w = Open("static.swf", RECT{10, 10, 310, 210});
    CFlashChildWnd* extra = Shown(w.OpenExtraWindow(
        "<openfilepath>static.swf</openfilepath><type>2</type><x>400</x><y>300</y><cx>100</cx><cy>80</cy>"));
    ASSERT_NE(extra, nullptr);
    ASSERT_TRUE(WaitFor([&] { return w.Control().IsPlaying() && extra->Control().IsPlaying(); }));

    // The most calls into movies waiting at once, looked at from inside whatever wait the loop turns in.
    int most = 0;
    guint watch = g_timeout_add(
        10,
        [](gpointer data) -> gboolean {
            int& seen = *static_cast<int*>(data);
            seen = std::max(seen, CShockwaveflash::CallsWaiting());
            return G_SOURCE_CONTINUE;
        },
        &most);
    bool busyEnded = false;
    webkit_web_view_evaluate_javascript(
        w.Control().GetWebView(), "for(var t=Date.now();Date.now()-t<3000;);", -1, nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer ended) {
            if (JSCValue* value =
                    webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr))
                g_object_unref(value);
            *static_cast<bool*>(ended) = true;
        },
        &busyEnded);
    EXPECT_TRUE(WaitFor([&] { return busyEnded && CShockwaveflash::CallsWaiting() == 0; }));
    g_source_remove(watch);
    EXPECT_EQ(most, 1);
}

// What a window manager with panels tells its clients: its check window, the work-area hint among those
// it supports, and the work area of its one desktop. Taken away again at the end.
class PanelsOnTheScreen {
public:
    explicit PanelsOnTheScreen(const RECT& area) : m_x(XDisplay()), m_root(DefaultRootWindow(m_x)) {
        m_check = XCreateSimpleWindow(m_x, m_root, -10, -10, 1, 1, 0, 0, 0);
        Atom check = XInternAtom(m_x, "_NET_SUPPORTING_WM_CHECK", False);
        Atom workArea = XInternAtom(m_x, "_NET_WORKAREA", False);
        long values[4] = {area.left, area.top, area.right - area.left, area.bottom - area.top};
        for (Window window : {m_check, m_root})
            XChangeProperty(m_x, window, check, XA_WINDOW, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(&m_check), 1);
        XChangeProperty(m_x, m_root, XInternAtom(m_x, "_NET_SUPPORTED", False), XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&workArea), 1);
        XChangeProperty(m_x, m_root, workArea, XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(values), 4);
        XSync(m_x, False);
    }
    ~PanelsOnTheScreen() {
        for (const char* name : {"_NET_SUPPORTING_WM_CHECK", "_NET_SUPPORTED", "_NET_WORKAREA"})
            XDeleteProperty(m_x, m_root, XInternAtom(m_x, name, False));
        XDestroyWindow(m_x, m_check);
        XSync(m_x, False);
    }

private:
    Display* m_x;
    Window m_root;
    Window m_check = 0;
};

// The work area extra windows are fitted into is the screen less the panels the window manager tells of:
// here one along the top and a dock on the right.
TEST_F(ExtraWindowTest, TheWorkAreaLeavesOutThePanels) {
    const RECT area{0, 30, 760, 600};
    PanelsOnTheScreen panels(area);
    EXPECT_EQ(GetWorkArea(), area) << Describe(GetWorkArea());
}

// Where a window stands among the root's children, bottom to top; -1 when it is not one of them.
int StackingIndex(Window window) {
    Display* x = XDisplay();
    XSync(x, False);
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    int index = -1;
    if (XQueryTree(x, DefaultRootWindow(x), &root, &parent, &children, &count)) {
        for (unsigned i = 0; i < count; ++i) {
            if (children[i] == window) index = static_cast<int>(i);
        }
        XFree(children);
    }
    return index;
}

// Keep-above as the window manager is asked for it (1 add, 0 remove) for each window.
TEST_F(ExtraWindowTest, TopmostIsAppliedToAndRememberedByTheExtraWindows) {
    WmRequests wm;
    LoggingWidget& w = Open("static.swf", RECT{10, 10, 310, 210});
    ASSERT_TRUE(WaitFor([&] { return XViewable(w.GetGtkWindow()); }));
    CFlashChildWnd* a = Shown(w.OpenExtraWindow(
        "<openfilepath>static.swf</openfilepath><type>2</type><x>400</x><y>50</y><cx>100</cx><cy>80</cy>"));
    CFlashChildWnd* b = Shown(w.OpenExtraWindow(
        "<openfilepath>static.swf</openfilepath><type>2</type><x>400</x><y>300</y><cx>100</cx><cy>80</cy>"));
    ASSERT_TRUE(a && b);
    const Window main = XidOf(w.GetGtkWindow()), ax = XidOf(a->GetGtkWindow()), bx = XidOf(b->GetGtkWindow());
    using Requests = std::vector<long>;

    // a's movie keeps its window on top; b's does not.
    std::string reply, spare;
    a->OnFlashCall("SetTopWindow", {"<istop>1</istop>"}, reply, spare);
    ASSERT_TRUE(WaitFor([&] { return wm.AboveRequests(ax) == Requests{1}; }));

    // All on top: both extra windows, each remembering what it was.
    w.SetAllTopmost(1);
    EXPECT_TRUE(WaitFor([&] {
        return wm.AboveRequests(ax) == Requests{1, 1} && wm.AboveRequests(bx) == Requests{1};
    })) << wm.AboveRequests(ax).size()
        << " " << wm.AboveRequests(bx).size();
    EXPECT_TRUE(a->IsTopmost());
    EXPECT_TRUE(b->IsTopmost());
    EXPECT_EQ(wm.AboveRequests(main), Requests{1});

    // Back: each returns to what it was; the widget to its own setting (not on top).
    w.SetAllTopmost(0);
    EXPECT_TRUE(WaitFor([&] {
        return wm.AboveRequests(bx) == Requests{1, 0} && wm.AboveRequests(main) == Requests({1, 0});
    }));
    EXPECT_EQ(wm.AboveRequests(ax), (Requests{1, 1, 1}));
    EXPECT_TRUE(a->IsTopmost());
    EXPECT_FALSE(b->IsTopmost());

    // Brought to the top, the widget brings its extra windows above it, each staying on top as it was.
    gdk_window_raise(gtk_widget_get_window(w.GetGtkWindow()));
    ASSERT_TRUE(
        WaitFor([&] { return StackingIndex(main) > std::max(StackingIndex(ax), StackingIndex(bx)); }));
    w.BringToTop();
    EXPECT_TRUE(WaitFor([&] {
        int m = StackingIndex(main);
        return m >= 0 && StackingIndex(ax) > m && StackingIndex(bx) > m;
    })) << StackingIndex(main)
        << " " << StackingIndex(ax) << " " << StackingIndex(bx);
    Settle(100);
    EXPECT_EQ(wm.AboveRequests(ax), (Requests{1, 1, 1}));
    EXPECT_EQ(wm.AboveRequests(bx), (Requests{1, 0}));
}

}  // namespace
}  // namespace kelo::engine_test
