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
    int32_t OnFlashCall(const std::string& name, const std::vector<std::string>& arguments,
                        std::string& reply, std::string& spare) override {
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
        return WaitFor([&] { return Last(*m_log, who, "Ready") != nullptr; }, 90000);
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

}  // namespace
}  // namespace kelo::engine_test
