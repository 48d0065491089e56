// The movie widget window with the real player: a test movie (tests/support/make_swf.py, driver.swf) calls
// every function of the main window's table and of the extra windows' table through the engine's real
// bridge and hands back what it was answered; the engine's calls into the movie come back as the movie's
// own Saw calls. The widget runs in the real main frame, whose documents a recording hub keeps. Each
// player load takes seconds, so each test drives one widget through many checks.
#include "engine/tests/gui/GuiTestSupport.h"
// clang-format off
#include "engine/tests/EngineTestSupport.h"
#include "engine/tests/FrameDoubles.h"
// clang-format on

#include <webkit2/webkit2.h>

#include <algorithm>
#include <filesystem>

#include "engine/FlashChildWnd.h"
#include "engine/FlashWidgetWnd.h"
#include "engine/HtmlViewEx.h"
#include "engine/HtmlWidgetWnd.h"
#include "engine/LoginLink.h"
#include "engine/MainFrame.h"
#include "engine/MoviePlayer.h"
#include "engine/UserSession.h"
#include "platform/MessageLoop.h"
#include "platform/dialogs/MessageBox.h"
#include "protocol/FenwoCommand.h"
#include "protocol/XmlText.h"

namespace kelo::engine_test {
namespace {

using namespace kelo::gui_test;

const std::string kMovies = KELO_TEST_MOVIES;

// One call of a movie as its window answered it; who is "main" or the extra window's uid.
struct MovieCall {
    std::string who;
    std::string name;
    std::vector<std::string> arguments;
    int handled = 0;
    std::string reply;
    size_t extraWindows = 0;  // of the widget, when the call came
};
using MovieCallLog = std::vector<MovieCall>;

class RecordingChild : public CFlashChildWnd {
public:
    RecordingChild(CFlashWidgetWnd* owner, const std::string& uid, const std::string& data,
                   std::shared_ptr<MovieCallLog> log)
        : CFlashChildWnd(owner, uid, data), m_log(std::move(log)) {}
    int32_t OnFlashCall(const std::string& name, const std::vector<std::string>& arguments,
                        std::string& reply, std::string& spare) override {
        std::string who = Uid();
        int handled = CFlashChildWnd::OnFlashCall(name, arguments, reply, spare);
        m_log->push_back({who, name, arguments, handled, reply, 0});
        return handled;
    }

private:
    std::shared_ptr<MovieCallLog> m_log;
};

class RecordingWidget : public CFlashWidgetWnd {
public:
    RecordingWidget(HWND frame, const WidgetInstance& instance, std::shared_ptr<MovieCallLog> log)
        : CFlashWidgetWnd(frame, instance), m_log(std::move(log)) {}
    // Runs inside the handling of every call of the main movie, while its page waits for the answer.
    std::function<void(const std::string& name)> duringCall;

    int32_t OnFlashCall(const std::string& name, const std::vector<std::string>& arguments,
                        std::string& reply, std::string& spare) override {
        if (duringCall) duringCall(name);
        size_t extra = ExtraWindows().size();
        int handled = CFlashWidgetWnd::OnFlashCall(name, arguments, reply, spare);
        m_log->push_back({"main", name, arguments, handled, reply, extra});
        return handled;
    }

protected:
    std::unique_ptr<CFlashChildWnd> NewExtraWindow(const std::string& uid, const std::string& data) override {
        return std::make_unique<RecordingChild>(this, uid, data, m_log);
    }

private:
    std::shared_ptr<MovieCallLog> m_log;
};

std::string Invoke(const std::string& name, const std::string& arguments) {
    return "<invoke name=\"" + name + "\" returntype=\"xml\"><arguments>" + arguments +
           "</arguments></invoke>";
}

// The movie calls the engine's function name (with the argument) and gives back what it got, as the
// movie's value in the bridge's XML.
std::string Calls(CFlashHostWnd& window, const std::string& name) {
    return window.Control().CallFunction(Invoke("run0", "<string>" + XmlEscape(name) + "</string>"));
}
std::string Calls(CFlashHostWnd& window, const std::string& name, const std::string& argument) {
    return window.Control().CallFunction(Invoke(
        "run1", "<string>" + XmlEscape(name) + "</string><string>" + XmlEscape(argument) + "</string>"));
}

const MovieCall* Last(const MovieCallLog& log, const std::string& who, const std::string& name) {
    for (auto it = log.rbegin(); it != log.rend(); ++it) {
        if (it->who == who && it->name == name) return &*it;
    }
    return nullptr;
}

// The movie reported that the engine called its function what (with the argument, when given).
bool Saw(const MovieCallLog& log, const std::string& who, const std::string& what,
         const std::string* argument = nullptr) {
    return std::any_of(log.begin(), log.end(), [&](const MovieCall& c) {
        return c.who == who && c.name == "Saw" && !c.arguments.empty() && c.arguments[0] == what &&
               (!argument || (c.arguments.size() > 1 && c.arguments[1] == *argument));
    });
}

std::string Describe(const MovieCallLog& log) {
    std::string out;
    for (const MovieCall& c : log) {
        out += c.who + ":" + c.name + "(";
        for (const std::string& a : c.arguments) out += a + ",";
        out += ")=" + std::to_string(c.handled) + c.reply + " ";
    }
    return out;
}

// Runs script from inside a dialog's modal loop once the dialog is on the screen.
void WhenDialogShows(std::function<void(ModalDialog&)> script) {
    auto pending = std::make_shared<std::function<void(ModalDialog&)>>(std::move(script));
    auto id = std::make_shared<UINT_PTR>(0);
    *id = SetThreadTimer(10, [pending, id](UINT_PTR) {
        ModalDialog* dialog = ModalDialog::Active();
        if (!dialog || !dialog->GetWindow() || !XViewable(dialog->GetWindow())) return;
        KillThreadTimer(*id);
        (*pending)(*dialog);
    });
}

// The labels of a GTK menu, "-" for separators, "(grey)" for insensitive items.
std::string MenuLabels(GtkWidget* menu) {
    std::string out;
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
    for (GList* c = children; c; c = c->next) {
        GtkWidget* item = GTK_WIDGET(c->data);
        if (GTK_IS_SEPARATOR_MENU_ITEM(item)) {
            out += "- ";
            continue;
        }
        out += gtk_menu_item_get_label(GTK_MENU_ITEM(item));
        if (!gtk_widget_get_sensitive(item)) out += "(grey)";
        if (GTK_IS_CHECK_MENU_ITEM(item) && gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item)))
            out += "(checked)";
        out += " ";
    }
    g_list_free(children);
    return out;
}

class MovieWidgetTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        ASSERT_TRUE(XServerEnvironment::Ready()) << XServerEnvironment::Problem();
        ASSERT_TRUE(MoviePlayerPresent(MoviePlayerFolder())) << "no player in " << MoviePlayerFolder();
        WriteSettings("LoginPageUrl=http://127.0.0.1:1/loginr.php\n");
        UserSession* session = GetUserSession();
        session->user = "1001";
        session->verifyToken = "token";
        session->loginContext = "ctx&<1>";
        m_log = std::make_shared<MovieCallLog>();
        m_hub = std::make_shared<HubRecord>();
        FrameServices services = DefaultFrameServices();
        services.clientRunning = [] { return true; };
        services.createWindow =
            [log = m_log](HWND owner, const WidgetInstance& instance) -> std::unique_ptr<IWidgetStartupWnd> {
            auto window = std::make_unique<RecordingWidget>(owner, instance, log);
            window->LoadSkin(instance.info.unpackFolder);
            return window;
        };
        m_frame = std::make_unique<CMainFrame>(std::make_unique<RecordingHub>(m_hub), services);
        m_frame->Launch().hubPort = 5000;
        ASSERT_TRUE(m_frame->CreateFrame(false));
    }
    void TearDown() override {
        m_frame.reset();
        EngineTest::TearDown();
    }

    // Starts a movie widget through the frame at (100, 100) and waits until its movie is ready.
    RecordingWidget* Start(const std::string& id, const std::string& version,
                           std::map<std::string, std::string> files = {}) {
        const std::string driver = ReadFile(kMovies + "driver.swf");
        files["index.xml"] = Manifest("ID='" + id + "' Name='Movie " + id + "' Version='" + version +
                                      "' type='swf' StartupFile='main.swf' OrigWidth='300' OrigHeight='200'");
        files["main.swf"] = driver;
        files["child.swf"] = driver;
        std::string package = MakePackage(id + ".fenwo", files);
        FromClient("<fenwo cmd='widget' type='start' id=''><widget id='" + id + "' type='1'><file><![CDATA[" +
                   package + "]]></file><position x='100' y='100' /></widget></fenwo>");
        if (!WaitFor([&] { return m_frame->RunningWidgets().count(id) == 1; })) return nullptr;
        auto* window = dynamic_cast<RecordingWidget*>(m_frame->RunningWidgets().at(id).get());
        if (!window || !WaitReady("main")) return nullptr;
        return window;
    }
    void FromClient(const std::string& document) {
        m_frame->OnData(100, document.c_str(), static_cast<int>(document.size() + 1), nullptr);
    }
    bool WaitReady(const std::string& who) {
        return WaitFor([&] { return Last(*m_log, who, "Ready") != nullptr; });
    }
    bool Running(const std::string& id) const {
        auto it = m_frame->RunningWidgets().find(id);
        return it != m_frame->RunningWidgets().end() && it->second;
    }
    bool HubSent(const std::string& document) const {
        const auto documents = m_hub->Documents();
        return std::find(documents.begin(), documents.end(), document) != documents.end();
    }
    // The reply the window gave the movie's last call of name.
    std::string Reply(const std::string& who, const std::string& name) const {
        const MovieCall* call = Last(*m_log, who, name);
        return call ? call->reply : "(no call)";
    }
    int Handled(const std::string& who, const std::string& name) const {
        const MovieCall* call = Last(*m_log, who, name);
        return call ? call->handled : -1;
    }
    CFlashChildWnd* Extra(CFlashWidgetWnd& window, const std::string& uid) const {
        for (const auto& extra : window.ExtraWindows()) {
            if (extra->Uid() == uid) return extra.get();
        }
        return nullptr;
    }

    std::shared_ptr<MovieCallLog> m_log;
    std::shared_ptr<HubRecord> m_hub;
    std::unique_ptr<CMainFrame> m_frame;
};

TEST_F(MovieWidgetTest, TheMainMoviesCallsAreAnsweredAndTheEngineCallsTheMovie) {
    PaintRoot(0x0000FF);
    RecordingWidget* window = Start("mw", "2.0");
    ASSERT_NE(window, nullptr) << Describe(*m_log);
    RecordingWidget& w = *window;
    const std::string undefined = "<undefined/>";

    // The window's own calls.
    EXPECT_EQ(Calls(w, "GetWinState"), "<string>desktop</string>");
    EXPECT_EQ(Reply("main", "GetWinState"), "<string>desktop</string>");
    EXPECT_EQ(Calls(w, "SetWindowAlpha", "77"), undefined);
    EXPECT_EQ(w.WindowAlpha(), 77);
    EXPECT_EQ(w.BlendAlpha(), 255);
    EXPECT_EQ(Calls(w, "Minimize"), undefined);
    EXPECT_EQ(Handled("main", "Minimize"), 1);
    EXPECT_TRUE(XViewable(w.GetGtkWindow()));
    Calls(w, "ShowHide");
    EXPECT_TRUE(WaitFor([&] { return !XViewable(w.GetGtkWindow()); }));
    Calls(w, "ShowWindow");
    EXPECT_TRUE(WaitFor([&] { return XViewable(w.GetGtkWindow()); }));
    EXPECT_EQ(Calls(w, "BringWindowToTop"), undefined);
    EXPECT_EQ(Handled("main", "BringWindowToTop"), 1);
    struct TopCase {
        const char* argument;
        int topmost;
    } const tops[] = {
        {"<istop>1</istop>", 1}, {"<istop></istop>", 1}, {"<istop>0", 1}, {"<istop>0</istop>", 0}};
    for (const TopCase& c : tops) {
        Calls(w, "SetTopWindow", c.argument);
        EXPECT_EQ(Handled("main", "SetTopWindow"), 1) << c.argument;
        EXPECT_EQ(w.Instance().topmost, c.topmost) << c.argument;
        EXPECT_EQ((w.GetExStyle() & WS_EX_TOPMOST) != 0, c.topmost == 1) << c.argument;
    }

    // Half the alpha: the window blends 127 of 255, the instance keeps the percent, and the desktop shows
    // through the opaque red square.
    Calls(w, "SetShowAlpha", "<alpha>50</alpha>");
    EXPECT_EQ(w.BlendAlpha(), 127);
    EXPECT_EQ(w.Instance().alpha, 50);
    Rgb pixel;
    EXPECT_TRUE(WaitFor([&] {
        pixel = ScreenPixel(150, 150);
        return Near(pixel, Rgb{127, 0, 128}, 10);
    })) << pixel.r
        << "," << pixel.g << "," << pixel.b;
    Calls(w, "SetShowAlpha", "<alpha>100</alpha>");
    EXPECT_TRUE(WaitFor([&] { return Near(ScreenPixel(150, 150), Rgb{255, 0, 0}, 8); }));

    // The user: the document escaped inside the string, which the movie gets whole.
    std::string login;
    ASSERT_TRUE(BuildLoginUrl(login));
    const std::string authed = "<string>" + XmlEscape(BuildUserInfoDocument("1001", login)) + "</string>";
    std::string seen = Calls(w, "GetUserAuthed");
    EXPECT_EQ(Reply("main", "GetUserAuthed"), authed);
    // XML reading turns the document's line ends into plain line feeds.
    std::string unixLines = authed;
    for (size_t at; (at = unixLines.find('\r')) != std::string::npos;) unixLines.erase(at, 1);
    EXPECT_EQ(seen, unixLines);

    // The widget's data, escaped on the way back.
    EXPECT_EQ(Calls(w, "SetWidgetData", "a<b&c"), undefined);
    EXPECT_EQ(Calls(w, "GetWidgetData"), "<string>a&lt;b&amp;c</string>");
    EXPECT_EQ(Reply("main", "GetWidgetData"), "<string>a&lt;b&amp;c</string>");
    EXPECT_NE(ReadFile(GetWidgetDataPath(w.Instance())).find("<![CDATA[a<b&c]]>"), std::string::npos);

    // Menu items the movie adds show in the widget menu (preferences greyed: version 2); selecting one
    // calls its function with its name.
    Calls(w, "AddMenuItem",
          "<item name='n1' type='check' state='normal' text='Pick' function='menuPicked'/>");
    Calls(w, "AddMenuItem",
          "<item name='n2' type='normal' state='normal' text='Gone' function='menuPicked'/>");
    Calls(w, "ModifyMenuItem", "<item name='n1' text='Pick it'/>");
    Calls(w, "DeleteMenuItem", "<item name='n2'/>");
    EXPECT_EQ(Handled("main", "DeleteMenuItem"), 1);
    PostMessage(w.GetHwnd(), WM_WIDGET_CONTEXTMENU, reinterpret_cast<WPARAM>(&w), MAKELPARAM(150, 150));
    ASSERT_TRUE(WaitFor([&] { return w.LastMenu() && gtk_widget_get_visible(w.LastMenu()); }));
    EXPECT_EQ(MenuLabels(w.LastMenu()), "关于Movie mw - 偏好设置(grey) Pick it - 关闭 ");
    gtk_menu_popdown(GTK_MENU(w.LastMenu()));
    PostMessage(w.GetHwnd(), WM_COMMAND, 45000, 0);
    const std::string n1 = "n1";
    EXPECT_TRUE(WaitFor([&] { return Saw(*m_log, "main", "menuPicked", &n1); })) << Describe(*m_log);
    EXPECT_EQ(w.Instance().menuItems[0].state, "checked");
    // A zero source shows nothing.
    GtkWidget* shown = w.LastMenu();
    SendMessage(w.GetHwnd(), WM_WIDGET_CONTEXTMENU, 0, MAKELPARAM(150, 150));
    EXPECT_EQ(w.LastMenu(), shown);

    // Preferences: the movie's own settings, no dialog.
    PostMessage(w.GetHwnd(), WM_COMMAND, kCommandPreferences, 0);
    EXPECT_TRUE(WaitFor([&] { return Saw(*m_log, "main", "onOpenSeting"); }));
    EXPECT_EQ(ModalDialog::Active(), nullptr);

    // The message bus: the context element as TinyXML prints it, in a document to the client.
    struct BusCase {
        const char* name;
        MessageBusRequest request;
        const char* argument;
    } const bus[] = {
        {"SubscibeMessage", MessageBusRequest::Subscribe, "<context><message id='news'/></context>"},
        {"SendMessage", MessageBusRequest::Send,
         "<context><message id='m'><to>bob</to><text>hi &amp; bye</text></message></context>"},
        {"UnSubscibeMessage", MessageBusRequest::Unsubscribe, "<context><message id='news'/></context>"},
    };
    for (const BusCase& c : bus) {
        size_t before = m_hub->sent.size();
        EXPECT_EQ(Calls(w, c.name, c.argument), undefined);
        ASSERT_TRUE(WaitFor([&] { return m_hub->sent.size() == before + 1; })) << c.name;
        EXPECT_EQ(m_hub->Documents().back(),
                  WriteMessageBusRequest("mw", c.request, PrintMessagePayload(c.argument)));
    }
    EXPECT_EQ(m_hub->Documents().back(),
              WriteMessageBusRequest("mw", MessageBusRequest::Unsubscribe,
                                     "<context>\n    <message id=\"news\" />\n</context>\n"));
    // Without a context nothing is sent (still handled); without an argument the call is not handled.
    size_t sent = m_hub->sent.size();
    Calls(w, "UnSubscibeMessage", "<message id='news'/>");
    EXPECT_EQ(Handled("main", "UnSubscibeMessage"), 1);
    Calls(w, "SendMessage");
    EXPECT_EQ(Handled("main", "SendMessage"), 0);
    Settle(100);
    EXPECT_EQ(m_hub->sent.size(), sent);

    // A pushed message reaches the movie as the text the frame made of it.
    FromClient(
        "<fenwo cmd='widget' type='message' id=''><widget id='mw' type='recieve'><context><message id='news'>"
        "<from>x&amp;y</from><text><![CDATA[hi <b>&amp;]]></text></message></context></widget></fenwo>");
    const std::string delivered = "<id>news</id><from>x&amp;y</from><message>hi &lt;b&gt;&amp;amp;</message>";
    EXPECT_TRUE(WaitFor([&] { return Saw(*m_log, "main", "onRecieveMessage", &delivered); }))
        << Describe(*m_log);

    // Dropped files, once the movie accepts them.
    EXPECT_FALSE(w.AcceptsDroppedFiles());
    Calls(w, "AcceptDropFiles");
    EXPECT_TRUE(w.AcceptsDroppedFiles());
    w.OnDroppedFiles({"/d/a<b.txt", "/e.png"});
    const std::string dropped = "/d/a<b.txt|/e.png";
    EXPECT_TRUE(WaitFor([&] { return Saw(*m_log, "main", "OnDropFiles", &dropped); }));

    // Any other name: nothing.
    EXPECT_EQ(Calls(w, "NoSuchCall", "x"), undefined);
    EXPECT_EQ(Handled("main", "NoSuchCall"), 1);
    EXPECT_EQ(Reply("main", "NoSuchCall"), "");

    // As a child window the window's own calls fall through to the widget-data calls, which do nothing.
    ASSERT_TRUE(w.Reparent(0, nullptr, 0, 1));
    EXPECT_EQ(w.IsEmbedded(), 1);
    Calls(w, "SetShowAlpha", "<alpha>10</alpha>");
    EXPECT_EQ(w.BlendAlpha(), 255);
    EXPECT_EQ(Calls(w, "GetWinState"), "<string>desktop</string>");
    ASSERT_TRUE(w.Reparent(0, nullptr, 0, 0));
    EXPECT_EQ(w.IsEmbedded(), 0);

    // Two extra windows are open when the widget is deleted.
    for (const char* uid : {"a", "b"}) {
        std::string reply =
            Calls(w, "NewWindow",
                  std::string("<openfilepath>child.swf</openfilepath><cx>60</cx><cy>40</cy><uid>") + uid +
                      "</uid>");
        EXPECT_NE(reply.find("&lt;window&gt;"), std::string::npos) << reply;
    }
    ASSERT_EQ(w.ExtraWindows().size(), 2u);
    GtkWidget* extraA = w.ExtraWindows()[0]->GetGtkWindow();
    ASSERT_TRUE(WaitFor([&] { return XViewable(extraA); }));
    Window extraX = XidOf(extraA);

    // The delete question answered No: the widget stays.
    std::string title;
    WhenDialogShows([&](ModalDialog& dialog) {
        title = gtk_window_get_title(GTK_WINDOW(dialog.GetWindow()));
        gtk_button_clicked(GTK_BUTTON(static_cast<MessageBoxDialog&>(dialog).AnswerButton(IDNO)));
    });
    PostMessage(w.GetHwnd(), WM_COMMAND, kCommandDelete, 0);
    ASSERT_TRUE(WaitFor([&] { return !title.empty() && ModalDialog::Active() == nullptr; }));
    EXPECT_EQ(title, "删除");
    Settle(100);
    ASSERT_TRUE(Running("mw"));
    EXPECT_EQ(w.CloseKind(), 0);
    EXPECT_EQ(w.ExtraWindows().size(), 2u);

    // Yes: the extra windows go first, then the movie hears of the close, and the frame reports the widget
    // hidden (a deleted widget).
    WhenDialogShows([&](ModalDialog& dialog) {
        gtk_button_clicked(GTK_BUTTON(static_cast<MessageBoxDialog&>(dialog).AnswerButton(IDYES)));
    });
    PostMessage(w.GetHwnd(), WM_COMMAND, kCommandDelete, 0);
    ASSERT_TRUE(WaitFor([&] { return HubSent(WriteWidgetHidden("mw")); })) << Describe(*m_log);
    EXPECT_FALSE(Running("mw"));
    const MovieCall* closing = nullptr;
    for (const MovieCall& c : *m_log) {
        if (c.who == "main" && c.name == "Saw" && c.arguments == std::vector<std::string>{"onCloseWindow"})
            closing = &c;
    }
    ASSERT_NE(closing, nullptr) << Describe(*m_log);
    EXPECT_EQ(closing->extraWindows, 0u);
    EXPECT_FALSE(Saw(*m_log, "a", "onCloseWindow"));
    // Gone from the server (its own connection: asking about a window that has gone is an error).
    EXPECT_EQ(XServerEnvironment::Server().Rect(extraX)[2], 0);
}

// Where an extra window opened, as the X server has it.
RECT OnScreen(CFlashChildWnd* window) {
    RECT rect{};
    if (window && WaitFor([&] { return XViewable(window->GetGtkWindow()); }))
        XWindowRect(window->GetGtkWindow(), rect);
    return rect;
}

std::string WindowIdIn(const std::string& movieView) {
    const std::string open = "&lt;window&gt;", close = "&lt;/window&gt;";
    size_t from = movieView.find(open), to = movieView.find(close);
    if (from == std::string::npos || to == std::string::npos) return "(none)";
    return movieView.substr(from + open.size(), to - from - open.size());
}

TEST_F(MovieWidgetTest, ExtraWindowsOpenWherePlacedAnswerTheirMoviesAndReportToTheWidget) {
    const std::string driver = ReadFile(kMovies + "driver.swf");
    RecordingWidget* window =
        Start("xw", "3.0", {{"sub\\deep.swf", driver}, {"notmovie.swf", "no movie at all"}});
    ASSERT_NE(window, nullptr) << Describe(*m_log);
    RecordingWidget& w = *window;
    const std::string folder = w.Instance().info.unpackFolder;
    WriteFile(m_root + "outside/driver.swf", driver);
    std::filesystem::create_symlink(m_root + "outside/driver.swf", folder + "out.swf");
    Calls(w, "SetWidgetData", "w<1>");
    auto open = [&](const std::string& fragment) { return WindowIdIn(Calls(w, "NewWindow", fragment)); };

    // Only movie files inside the widget's folder open; the reply then names no window.
    for (const std::string& path :
         {std::string("../xw/main.swf"), m_root + "outside/driver.swf", std::string("out.swf"),
          std::string("missing.swf"), std::string("notmovie.swf")}) {
        EXPECT_EQ(Calls(w, "NewWindow", "<openfilepath>" + path + "</openfilepath><cx>50</cx><cy>50</cy>"),
                  "<string>&lt;window/&gt;</string>")
            << path;
        EXPECT_EQ(Reply("main", "NewWindow"), "<string><window></window></string>") << path;
    }
    // An argument that does not parse, a style or a placement type that makes no window.
    for (const char* fragment :
         {"<openfilepath>child.swf", "<openfilepath>child.swf</openfilepath><style>2</style>",
          "<openfilepath>child.swf</openfilepath><type>5</type>"})
        EXPECT_EQ(open(fragment), "(none)") << fragment;
    EXPECT_TRUE(w.ExtraWindows().empty());

    // Placement: beside the owner (at 100, 100), at the pointer near the corner, at a screen place,
    // centred with a caption (windowed, its frame the window manager's), at a random place on the screen.
    XWarpPointer(XDisplay(), 0, DefaultRootWindow(XDisplay()), 0, 0, 0, 0, 780, 590);
    XSync(XDisplay(), False);
    struct PlaceCase {
        const char* fragment;
        RECT rect;  // -1: anywhere on the screen
    } const places[] = {
        {"<type>0</type><x>10</x><y>20</y><cx>200</cx><cy>100</cy>", {110, 120, 310, 220}},
        {"<type>1</type><x>10</x><y>10</y><cx>100</cx><cy>50</cy>", {690, 530, 790, 580}},
        {"<type>2</type><x>50</x><y>60</y><cx>100</cx><cy>80</cy>", {50, 60, 150, 140}},
        {"<type>3</type><style>1</style><cx>200</cx><cy>100</cy>", {299, 240, 499, 340}},
        {"<type>4</type><cx>200</cx><cy>100</cy>", {-1, -1, -1, -1}},
    };
    for (const PlaceCase& c : places) {
        std::string id = open(std::string("<openfilepath>sub/deep.swf</openfilepath>") + c.fragment);
        ASSERT_EQ(w.ExtraWindows().size(), 1u) << c.fragment;
        CFlashChildWnd* extra = w.ExtraWindows()[0].get();
        EXPECT_EQ(id, extra->WindowId());
        RECT rect = OnScreen(extra);
        if (c.rect.left == -1) {
            EXPECT_TRUE(rect.left >= 5 && rect.top >= 5 && rect.right <= 795 && rect.bottom <= 595 &&
                        rect.right - rect.left == 200 && rect.bottom - rect.top == 100);
        } else {
            EXPECT_EQ(rect, c.rect) << c.fragment << ": " << rect.left << "," << rect.top << "," << rect.right
                                    << "," << rect.bottom;
        }
        bool windowed = std::string(c.fragment).find("<style>1") != std::string::npos;
        EXPECT_EQ(extra->Windowed(), windowed ? 1 : 0);
        EXPECT_EQ(gtk_window_get_decorated(GTK_WINDOW(extra->GetGtkWindow())), windowed ? TRUE : FALSE);
        if (windowed) {
            EXPECT_EQ(gtk_window_get_title(GTK_WINDOW(extra->GetGtkWindow())), std::string("Movie xw"));
        }
        Calls(w, "CloseChildWindow", "<window>" + id + "</window>");
        EXPECT_TRUE(w.ExtraWindows().empty()) << c.fragment;
    }

    // Reuse by uid: with only set the window is brought forward and named again; without, a second opens.
    const std::string reused =
        "<openfilepath>child.swf</openfilepath><type>2</type><x>20</x><y>20</y><cx>60</cx>"
        "<cy>40</cy><uid>r</uid>";
    std::string first = open(reused + "<only>1</only>");
    EXPECT_EQ(open(reused + "<only>1</only>"), first);
    EXPECT_EQ(w.ExtraWindows().size(), 1u);
    std::string second = open(reused + "<only>0</only>");
    EXPECT_NE(second, first);
    EXPECT_EQ(w.ExtraWindows().size(), 2u);
    // An unknown id closes nothing; a report of a window no longer open, or of an unknown kind, is ignored.
    Calls(w, "CloseChildWindow", "<window>12345</window>");
    EXPECT_EQ(w.ExtraWindows().size(), 2u);
    HWND gone = w.ExtraWindows()[0]->Handle();
    Calls(w, "CloseChildWindow", "<window>" + first + "</window>");
    Calls(w, "CloseChildWindow", "<window>" + second + "</window>");
    EXPECT_TRUE(w.ExtraWindows().empty());
    PostMessage(w.GetHwnd(), WM_FLASH_CHILD_NOTIFY, kChildCloseSuper, reinterpret_cast<LPARAM>(gone));
    Settle(100);
    EXPECT_TRUE(Running("xw"));

    // An extra window's movie calls every function of its table.
    open(
        "<openfilepath>child.swf</openfilepath><type>2</type><x>400</x><y>300</y><cx>300</cx><cy>200</cy>"
        "<uid>a</uid>");
    ASSERT_TRUE(WaitReady("a")) << Describe(*m_log);
    CFlashChildWnd& a = *Extra(w, "a");
    EXPECT_EQ(Calls(a, "GetWinState"), "<string>desktop</string>");
    EXPECT_EQ(Reply("a", "GetWinState"), "<string>desktop</string>");
    Calls(a, "SetWindowAlpha", "33");
    EXPECT_EQ(a.WindowAlpha(), 33);
    Calls(a, "Minimize");
    EXPECT_EQ(Handled("a", "Minimize"), 1);
    Calls(a, "SetTopWindow", "<istop>1</istop>");
    EXPECT_TRUE(a.IsTopmost());
    Calls(a, "SetTopWindow", "<istop>0</istop>");
    EXPECT_FALSE(a.IsTopmost());
    Calls(a, "SetShowAlpha", "<alpha>50</alpha>");
    EXPECT_EQ(a.BlendAlpha(), 127);
    Calls(a, "SetShowAlpha", "<alpha>100</alpha>");
    EXPECT_EQ(a.BlendAlpha(), 255);
    RECT rect;
    Calls(a, "SetWindowSize", "<cx>0</cx><cy>90</cy>");
    Settle(100);
    ASSERT_TRUE(XWindowRect(a.GetGtkWindow(), rect));
    EXPECT_EQ(rect, (RECT{400, 300, 700, 500}));
    Calls(a, "SetWindowSize", "<cx>250</cx><cy>150</cy>");
    EXPECT_TRUE(WaitFor([&] {
        return XWindowRect(a.GetGtkWindow(), rect) && rect == RECT{400, 300, 650, 450};
    }));
    Calls(a, "SetWindowPos", "<x>0</x><y>40</y>");
    Settle(100);
    ASSERT_TRUE(XWindowRect(a.GetGtkWindow(), rect));
    EXPECT_EQ(rect.left, 400);
    Calls(a, "SetWindowPos", "<x>30</x><y>40</y>");
    EXPECT_TRUE(WaitFor([&] {
        return XWindowRect(a.GetGtkWindow(), rect) && rect == RECT{30, 40, 280, 190};
    }));
    EXPECT_EQ(Calls(a, "GetWidgetData"), "<string>w&lt;1&gt;</string>");
    Calls(a, "SetWidgetData", "a&2");
    EXPECT_EQ(a.Data(), "a&2");
    EXPECT_EQ(w.Instance().data, "w<1>");
    const std::string authed = "<string>" + XmlEscape(BuildUserInfoDocument("1001", "ctx&<1>")) + "</string>";
    Calls(a, "GetUserAuthed");
    EXPECT_EQ(Reply("a", "GetUserAuthed"), authed);
    Calls(a, "AcceptDropFiles");
    EXPECT_TRUE(a.AcceptsDroppedFiles());
    EXPECT_EQ(Calls(a, "NoSuchCall"), "<undefined/>");
    // NewWindow goes to the owner, which opens a further extra window.
    std::string b = WindowIdIn(Calls(a, "NewWindow",
                                     "<openfilepath>child.swf</openfilepath><type>2</type><x>20</x><y>300</y>"
                                     "<cx>300</cx><cy>200</cy><uid>b</uid>"));
    ASSERT_EQ(w.ExtraWindows().size(), 2u);
    EXPECT_EQ(b, Extra(w, "b")->WindowId());
    EXPECT_EQ(Handled("main", "NewWindow"), 1);
    ASSERT_TRUE(WaitReady("b")) << Describe(*m_log);

    // All movies share one web process: while the main movie's page waits for the engine, a call into
    // another movie fails at once instead of waiting for a page that cannot run.
    std::string busy;
    w.duringCall = [&](const std::string& name) {
        if (name != "Probe") return;
        try {
            Extra(w, "a")->Control().CShockwaveflash::CallFunction(
                Invoke("run0", "<string>GetWinState</string>"));
        } catch (const FlashControlError& error) {
            busy = error.what();
        }
    };
    Calls(w, "Probe");
    w.duringCall = nullptr;
    EXPECT_EQ(busy, "another movie waits on the engine");
    EXPECT_EQ(Calls(a, "GetWinState"), "<string>desktop</string>");

    // Apply: the widget takes the window's data (and writes it), the other extra windows and the main movie
    // hear of it; the window stays.
    m_log->clear();
    Calls(a, "OnApply");
    ASSERT_TRUE(WaitFor([&] {
        return Saw(*m_log, "main", "onInitAgain") && Saw(*m_log, "b", "onInitAgain");
    })) << Describe(*m_log);
    EXPECT_FALSE(Saw(*m_log, "a", "onInitAgain"));
    EXPECT_EQ(w.Instance().data, "a&2");
    EXPECT_EQ(Extra(w, "b")->Data(), "a&2");
    EXPECT_NE(ReadFile(GetWidgetDataPath(w.Instance())).find("<![CDATA[a&2]]>"), std::string::npos);
    EXPECT_EQ(w.ExtraWindows().size(), 2u);

    // OnAllInit: every extra window, once the main movie's call has been answered.
    m_log->clear();
    Calls(w, "OnAllInit");
    EXPECT_TRUE(WaitFor([&] { return Saw(*m_log, "a", "onInitAgain") && Saw(*m_log, "b", "onInitAgain"); }))
        << Describe(*m_log);

    // Cancel: the window goes, its data with it.
    Calls(*Extra(w, "b"), "SetWidgetData", "b-data");
    Calls(*Extra(w, "b"), "OnCancel");
    ASSERT_TRUE(WaitFor([&] { return Extra(w, "b") == nullptr; }));
    EXPECT_EQ(w.Instance().data, "a&2");

    // OK: the widget takes the data, the window goes.
    m_log->clear();
    Calls(*Extra(w, "a"), "SetWidgetData", "ok-data");
    Calls(*Extra(w, "a"), "OnOk");
    ASSERT_TRUE(WaitFor([&] { return w.ExtraWindows().empty() && Saw(*m_log, "main", "onInitAgain"); }));
    EXPECT_EQ(w.Instance().data, "ok-data");
    EXPECT_NE(ReadFile(GetWidgetDataPath(w.Instance())).find("<![CDATA[ok-data]]>"), std::string::npos);

    // A window that closes itself hears of it first and reports.
    open(
        "<openfilepath>child.swf</openfilepath><type>2</type><x>400</x><y>300</y><cx>300</cx><cy>200</cy>"
        "<uid>d</uid>");
    ASSERT_TRUE(WaitReady("d"));
    Calls(*Extra(w, "d"), "CloseWindow");
    ASSERT_TRUE(WaitFor([&] { return w.ExtraWindows().empty(); }));
    EXPECT_TRUE(Saw(*m_log, "d", "onCloseWindow")) << Describe(*m_log);

    // CloseSuperWindow from one of two closes only that one; from the last it closes the widget.
    open("<openfilepath>child.swf</openfilepath><uid>e</uid><cx>50</cx><cy>50</cy>");
    open("<openfilepath>child.swf</openfilepath><uid>f</uid><cx>50</cx><cy>50</cy>");
    ASSERT_EQ(w.ExtraWindows().size(), 2u);
    std::string reply, spare;
    EXPECT_EQ(Extra(w, "e")->OnFlashCall("CloseSuperWindow", {}, reply, spare), 1);
    ASSERT_TRUE(WaitFor([&] { return w.ExtraWindows().size() == 1; }));
    Settle(100);
    EXPECT_TRUE(Running("xw"));
    Extra(w, "f")->OnFlashCall("CloseSuperWindow", {}, reply, spare);
    EXPECT_TRUE(WaitFor([&] { return HubSent(WriteWidgetClosed("xw")); }));
    EXPECT_FALSE(Running("xw"));
}

// A movie from outside the widget's folder is not given the user's login; page views run without
// compositing, which movie views need.
TEST_F(MovieWidgetTest, OnlyTheWidgetsOwnMoviesGetTheUserAndPagesDoWithoutCompositing) {
    std::string folder = m_root + "widget/";
    WriteFile(folder + "main.swf", ReadFile(kMovies + "driver.swf"));
    WriteFile(m_root + "elsewhere/main.swf", ReadFile(kMovies + "driver.swf"));
    WidgetInstance instance;
    instance.info.id = "u1";
    instance.info.unpackFolder = folder;
    // A percent that SetShowAlpha stored: the window does not take it for its blend alpha.
    instance.alpha = 10;
    CFlashWidgetWnd window(nullptr, instance);
    ASSERT_TRUE(window.Create(WS_POPUP, nullptr, RECT{10, 10, 310, 210}, WS_EX_TOOLWINDOW));
    ASSERT_TRUE(window.Reparent(0, nullptr, WS_EX_LAYERED, 0));
    EXPECT_NE(window.GetExStyle() & WS_EX_LAYERED, 0u);
    EXPECT_EQ(window.BlendAlpha(), 255);
    std::string reply, spare;
    window.Control().SetMovie(m_root + "elsewhere/main.swf");
    EXPECT_EQ(window.OnFlashCall("GetUserAuthed", {}, reply, spare), 0);
    EXPECT_EQ(reply, "");
    window.Control().SetMovie(folder + "main.swf");
    EXPECT_EQ(window.OnFlashCall("GetUserAuthed", {}, reply, spare), 1);
    EXPECT_NE(reply.find("&lt;user&gt;1001&lt;/user&gt;"), std::string::npos) << reply;
    // Without a main frame the message calls are not handled and send nothing.
    EXPECT_EQ(window.OnFlashCall("SendMessage", {"<context/>"}, reply, spare), 0);
    ASSERT_NE(window.Control().GetWebView(), nullptr);
    EXPECT_EQ(webkit_settings_get_hardware_acceleration_policy(
                  webkit_web_view_get_settings(window.Control().GetWebView())),
              WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
    window.Delete();

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    g_object_ref_sink(box);
    {
        CHtmlViewEx page;
        ASSERT_TRUE(page.Create(box, nullptr, folder));
        EXPECT_EQ(
            webkit_settings_get_hardware_acceleration_policy(webkit_web_view_get_settings(page.GetWebView())),
            WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }
    g_object_unref(box);
}

// A player that dies while it starts, telling nothing but an uncaught error, is started again: here the
// player's script plays such a death the first time the page loads.
TEST_F(MovieWidgetTest, APlayerThatDiesWhileStartingIsStartedAgain) {
    const std::string player = m_root + "player/";
    std::filesystem::create_directories(player);
    for (const auto& entry : std::filesystem::directory_iterator(MoviePlayerFolder())) {
        const std::string name = entry.path().filename().string();
        if (name != "ruffle.js") std::filesystem::create_symlink(entry.path(), player + name);
    }
    WriteFile(
        player + "ruffle.js",
        "if(window.name!=='kelo-again'){window.name='kelo-again';window.RufflePlayer={newest:function(){"
        "return{createPlayer:function(){var e=document.createElement('div');e.ruffle=function(){return{"
        "load:function(){setTimeout(function(){throw new Error('the player died');},0);"
        "return new Promise(function(){});}};};return e;}};}};}else{" +
            ReadFile(MoviePlayerFolder() + "ruffle.js") + "\n}");
    WriteSettings("MoviePlayerFolder=" + player + "\n");
    const std::string folder = m_root + "widget/";
    WriteFile(folder + "main.swf", ReadFile(kMovies + "driver.swf"));
    WidgetInstance instance;
    instance.info.id = "again";
    instance.info.unpackFolder = folder;
    RecordingWidget window(nullptr, instance, m_log);
    ASSERT_TRUE(window.Create(WS_POPUP, nullptr, RECT{10, 10, 310, 210}, WS_EX_TOOLWINDOW));
    ASSERT_TRUE(window.LoadContent(folder + "main.swf", true));
    EXPECT_TRUE(WaitReady("main")) << Describe(*m_log);
    EXPECT_EQ(Calls(window, "GetWinState"), "<string>desktop</string>");
    window.Delete();
}

// All movies share one web process: while one movie's page waits on the engine (here its call "Ping" is
// being answered), the messages that come for the movies wait and then reach them, each movie's in order;
// past the bound of a movie's count or bytes its oldest are lost. What waits is made in the order it came,
// one call at a time: a kept call made inside the wait of another held that one until it returned, so one
// movie could get all its messages while another got none.
TEST_F(MovieWidgetTest, MessagesForAMovieWaitWhileAnotherMoviesPageWaitsOnTheEngine) {
    const std::string folder = m_root + "widget/";
    WriteFile(folder + "main.swf", ReadFile(kMovies + "driver.swf"));
    WidgetInstance instance;
    instance.info.unpackFolder = folder;
    instance.info.id = "caller";
    RecordingWidget caller(nullptr, instance, m_log);
    instance.info.id = "reader";
    RecordingWidget reader(nullptr, instance, m_log);
    ASSERT_TRUE(caller.Create(WS_POPUP, nullptr, RECT{10, 10, 310, 210}, WS_EX_TOOLWINDOW));
    ASSERT_TRUE(reader.Create(WS_POPUP, nullptr, RECT{320, 10, 620, 210}, WS_EX_TOOLWINDOW));
    ASSERT_TRUE(caller.LoadContent(folder + "main.swf", true));
    ASSERT_TRUE(reader.LoadContent(folder + "main.swf", true));
    ASSERT_TRUE(WaitFor([&] {
        return std::count_if(m_log->begin(), m_log->end(),
                             [](const MovieCall& c) { return c.name == "Ready"; }) == 2;
    }));
    // What the movies were given, in the order they reported it (each text names its movie).
    auto received = [&] {
        std::vector<std::string> texts;
        for (const MovieCall& c : *m_log) {
            if (c.name == "Saw" && c.arguments.size() > 1 && c.arguments[0] == "onRecieveMessage")
                texts.push_back(c.arguments[1].substr(0, c.arguments[1].find(':')));
        }
        return texts;
    };

    // By count.
    const size_t sent = CShockwaveflash::kMaxPostedCalls + 2;
    caller.duringCall = [&](const std::string& name) {
        if (name != "Ping") return;
        for (size_t i = 0; i < sent; ++i) reader.DeliverMessage("m" + std::to_string(i));
    };
    Calls(caller, "Ping");
    std::vector<std::string> expected;
    for (size_t i = sent - CShockwaveflash::kMaxPostedCalls; i < sent; ++i)
        expected.push_back("m" + std::to_string(i));
    EXPECT_TRUE(WaitFor([&] { return received().size() >= expected.size(); })) << received().size();
    EXPECT_EQ(received(), expected);

    // By bytes, for both movies: six messages of 1 000 000 bytes each, of which four fit.
    m_log->clear();
    const std::string filler(1'000'000 - 3, '.');
    size_t mostBytes = 0;
    caller.duringCall = [&](const std::string& name) {
        if (name != "Ping") return;
        for (int i = 0; i < 6; ++i) {
            caller.DeliverMessage("a" + std::to_string(i) + ":" + filler);
            reader.DeliverMessage("b" + std::to_string(i) + ":" + filler);
            mostBytes = std::max({mostBytes, caller.Control().PostedBytes(), reader.Control().PostedBytes()});
        }
    };
    Calls(caller, "Ping");
    caller.duringCall = nullptr;
    EXPECT_EQ(mostBytes, 4'000'000u);
    // The most calls into movies waiting at once, looked at from inside whatever wait the loop turns in.
    int most = 0;
    guint watch = g_timeout_add(
        5,
        [](gpointer data) -> gboolean {
            int& seen = *static_cast<int*>(data);
            seen = std::max(seen, CShockwaveflash::CallsWaiting());
            return G_SOURCE_CONTINUE;
        },
        &most);
    expected = {"a2", "b2", "a3", "b3", "a4", "b4", "a5", "b5"};
    EXPECT_TRUE(WaitFor([&] { return received().size() >= expected.size(); })) << received().size();
    g_source_remove(watch);
    EXPECT_EQ(received(), expected);
    EXPECT_EQ(most, 1);
    EXPECT_EQ(caller.Control().PostedCalls() + reader.Control().PostedCalls(), 0u);
    caller.Delete();
    reader.Delete();
}

}  // namespace
}  // namespace kelo::engine_test
