// The widget menu's settings dialog and about box on a real X server, opened from the menu of an HTML
// widget that the main frame started: what they show, what OK and Cancel do to the real window, where the
// widget's own settings page may come from, the about box's pixels, pointer, links, drag and Escape, and a
// close or quit command arriving while a dialog is open. Screenshots go to build/test-artifacts.
#include "engine/tests/gui/GuiTestSupport.h"
// clang-format off
#include "engine/tests/EngineTestSupport.h"
#include "engine/tests/FrameDoubles.h"
// clang-format on

#include <X11/keysym.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <memory>

#include "engine/AboutDialog.h"
#include "engine/HtmlWidgetWnd.h"
#include "engine/LoginLink.h"
#include "engine/MainFrame.h"
#include "engine/SettingsDialog.h"
#include "platform/Shell.h"
#include "protocol/FenwoCommand.h"

namespace kelo::engine_test {
namespace {

using namespace kelo::gui_test;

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

std::string ArtifactPath(const std::string& name) {
    std::string folder = std::string(KELO_BIN_DIR) + "/../test-artifacts/";
    std::filesystem::create_directories(folder);
    return folder + name;
}

void Screenshot(const std::string& name) {
    EXPECT_EQ(SpawnAndWait({"import", "-window", "root", ArtifactPath(name)}), 0) << name;
}

std::string PngBytes(const std::string& path, double r, double g, double b) {
    WritePng(path, 64, 64, r, g, b);
    return ReadFile(path);
}

// The labels and buttons of a container, in order, with their texts.
void CollectTexts(GtkWidget* widget, std::vector<std::string>& texts) {
    if (GTK_IS_LABEL(widget) && gtk_widget_get_visible(widget))
        texts.emplace_back(gtk_label_get_text(GTK_LABEL(widget)));
    if (GTK_IS_CONTAINER(widget)) {
        GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
        for (GList* l = children; l; l = l->next) CollectTexts(GTK_WIDGET(l->data), texts);
        g_list_free(children);
    }
}

bool Contains(const std::vector<std::string>& texts, const std::string& text) {
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

class DialogsTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        ASSERT_TRUE(XServerEnvironment::Ready()) << XServerEnvironment::Problem();
        // The shipped skin, in this test's install folder.
        std::filesystem::copy(std::string(KELO_BIN_DIR) + "/skin", m_install + "skin");
        WriteSettings(
            "PublisherHomeUrl=http://publisher.example/home\nPublisherMailAddress=help@publisher.example\n"
            "ServiceHomeUrl=https://service.example/\nAuthorTeamName=Kelo\n");
        SetBrowserOpener([this](const std::string& url) {
            m_opened.push_back(url);
            return true;
        });
        PaintRoot(0x0000FF);
        m_hub = std::make_shared<HubRecord>();
        FrameServices services = DefaultFrameServices();
        services.clientRunning = [] { return true; };
        services.screen = [] { return ScreenMetrics{800, 600, 4, 4, 19}; };
        m_frame = std::make_unique<CMainFrame>(std::make_unique<RecordingHub>(m_hub), services);
        m_frame->Launch().hubPort = 5000;
        ASSERT_TRUE(m_frame->CreateFrame(false));
    }
    void TearDown() override {
        m_frame.reset();
        SetBrowserOpener({});
        EngineTest::TearDown();
    }

    void FromClient(const std::string& text) {
        m_frame->OnData(100, text.c_str(), static_cast<int>(text.size() + 1), nullptr);
    }

    // Starts an HTML widget 200 x 120 at (5, 5), clear of the dialogs, whose page is red; attributes: the
    // manifest's attribute section, read because a data file is there already.
    CHtmlWidgetWnd* Start(const std::string& id, const std::string& attributes = "",
                          std::map<std::string, std::string> files = {}) {
        files["index.xml"] = Manifest("ID='" + id + "' Name='Clock " + id +
                                          "' Version='3.0' type='html' PubDate='2009-05-01' "
                                          "StartupFile='index.html' "
                                          "OrigWidth='200' OrigHeight='120'",
                                      attributes);
        files["index.html"] =
            "<html><body style='margin:0;background:#ff0000' "
            "onload=\"document.title='shown'\"></body></html>";
        files["thumb_normal.png"] = PngBytes(m_root + "thumb.png", 0, 0.8, 0);
        std::string package = MakePackage(id + ".fenwo", files);
        WriteFile(m_install + "widgets/" + id + "/data_widget.dat",
                  "<?xml version=\"1.0\" encoding=\"utf-8\"?><widgetdata><position left=\"5\" top=\"5\" "
                  "right=\"213\" bottom=\"148\"/></widgetdata>");
        FromClient("<fenwo cmd='widget' type='start' id=''><widget id='" + id + "' type='1'><file><![CDATA[" +
                   package + "]]></file></widget></fenwo>");
        CHtmlWidgetWnd* window = nullptr;
        EXPECT_TRUE(WaitFor([&] {
            window = Running(id);
            return window && XViewable(window->GetGtkWindow()) && window->GetView()->Title() == "shown";
        }));
        return window;
    }

    CHtmlWidgetWnd* Running(const std::string& id) {
        auto it = m_frame->RunningWidgets().find(id);
        return it == m_frame->RunningWidgets().end() ? nullptr
                                                     : dynamic_cast<CHtmlWidgetWnd*>(it->second.get());
    }

    // The widget menu as a right click on the caption shows it; the command's item is chosen as a click
    // would (the menu goes, then the item acts).
    void ChooseFromMenu(CHtmlWidgetWnd* window, int command) {
        RECT rect = window->GetWindowRect();
        ASSERT_TRUE(window->OnNcRButtonUp(HTCAPTION, rect.left + 100, rect.top + 10));
        GtkWidget* menu = window->LastMenu();
        ASSERT_NE(menu, nullptr);
        ASSERT_TRUE(WaitFor([&] { return gtk_widget_get_visible(menu); }));
        GtkWidget* found = nullptr;
        GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
        for (GList* l = children; l; l = l->next) {
            if (GPOINTER_TO_INT(g_object_get_data(G_OBJECT(l->data), "kelo-command")) == command)
                found = GTK_WIDGET(l->data);
        }
        g_list_free(children);
        ASSERT_NE(found, nullptr);
        ASSERT_TRUE(gtk_widget_get_sensitive(found));
        gtk_menu_shell_activate_item(GTK_MENU_SHELL(menu), found, TRUE);
    }

    // Runs script in the dialog that the menu command opens and waits until the dialog is over.
    template <class Dialog>
    void WithDialog(CHtmlWidgetWnd* window, int command, std::function<void(Dialog&)> script) {
        bool ran = false;
        WhenDialogShows([&](ModalDialog& dialog) {
            auto* typed = dynamic_cast<Dialog*>(&dialog);
            EXPECT_NE(typed, nullptr);
            if (typed) script(*typed);
            ran = true;
        });
        ChooseFromMenu(window, command);
        EXPECT_TRUE(WaitFor([&] { return ran && ModalDialog::Active() == nullptr; }));
    }

    std::shared_ptr<HubRecord> m_hub;
    std::unique_ptr<CMainFrame> m_frame;
    std::vector<std::string> m_opened;
    FakeInput m_input;
};

// --- Settings dialog ---

TEST_F(DialogsTest, SettingsDialogShowsItsTextsAndOkAppliesTopmostAndTransparencyToTheWindow) {
    CHtmlWidgetWnd* window = Start("s1");
    ASSERT_NE(window, nullptr);
    Window xid = XidOf(window->GetGtkWindow());
    WmRequests wm;

    WithDialog<CSetBaseDlg>(window, kCommandPreferences, [&](CSetBaseDlg& dialog) {
        GtkWidget* box = dialog.GetWindow();
        EXPECT_EQ(std::string(gtk_window_get_title(GTK_WINDOW(box))), "Clock s1");
        EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(box)));
        EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(box)), GTK_WINDOW(window->GetGtkWindow()));
        std::vector<std::string> texts;
        CollectTexts(box, texts);
        for (const char* text :
             {"显示方式：", "正常", "总在最上面", "通明度：", "100%", "0%", "确定", "取消"})
            EXPECT_TRUE(Contains(texts, text)) << text;
        ASSERT_EQ(dialog.Strip().Model().Items().size(), 1u);
        EXPECT_EQ(dialog.Strip().Model().Items()[0].text, "基本设置");
        EXPECT_EQ(dialog.Strip().Model().Items()[0].state, kTabSelected);
        EXPECT_TRUE(dialog.General().IsChecked(kRadioNormal));
        EXPECT_EQ(dialog.General().TrackbarPosition(), 255);
        EXPECT_TRUE(gtk_widget_get_visible(dialog.General().Trackbar()));
        // The strip's background and its selected tab, as the screen shows them.
        RECT rect;
        ASSERT_TRUE(XWindowRect(box, rect));
        EXPECT_TRUE(WaitFor([&] {
            return Near(ScreenPixel(rect.left + 300, rect.top + 5), Rgb{204, 204, 214}, 4);
        }));
        EXPECT_TRUE(Near(ScreenPixel(rect.left + 12, rect.top + 14), Rgb{0, 120, 215}, 4));
        Screenshot("settings_dialog.png");

        // Always on top, and the trackbar at its left end: fully transparent.
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(dialog.General().RadioTopmost()), TRUE);
        gtk_range_set_value(GTK_RANGE(dialog.General().Trackbar()), 0);
        gtk_button_clicked(GTK_BUTTON(dialog.OkButton()));
    });

    EXPECT_EQ(window->Instance().topmost, 1);
    EXPECT_EQ(window->Instance().alpha, 0);
    EXPECT_TRUE(WaitFor([&] { return wm.AboveRequests(xid) == std::vector<long>{1}; }));
    // The window paints itself with the opacity (its visual has alpha), and the compositor shows it.
    EXPECT_DOUBLE_EQ(gtk_widget_get_opacity(window->GetGtkWindow()), 0.0);
    // The widget is invisible but stays: the desktop shows where its red page is.
    EXPECT_TRUE(WaitFor([&] { return Near(ScreenPixel(100, 90), Rgb{0, 0, 255}, 8); }));
    EXPECT_TRUE(XViewable(window->GetGtkWindow()));
    EXPECT_EQ(Running("s1"), window);

    // Back to normal at half transparency.
    WithDialog<CSetBaseDlg>(window, kCommandPreferences, [&](CSetBaseDlg& dialog) {
        EXPECT_TRUE(dialog.General().IsChecked(kRadioTopmost));
        EXPECT_EQ(dialog.General().TrackbarPosition(), 0);
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(dialog.General().RadioNormal()), TRUE);
        gtk_range_set_value(GTK_RANGE(dialog.General().Trackbar()), 128);
        gtk_button_clicked(GTK_BUTTON(dialog.OkButton()));
    });
    EXPECT_TRUE(WaitFor([&] { return wm.AboveRequests(xid) == (std::vector<long>{1, 0}); }));
    EXPECT_DOUBLE_EQ(gtk_widget_get_opacity(window->GetGtkWindow()), 128 / 255.0);
    EXPECT_TRUE(WaitFor([&] { return Near(ScreenPixel(100, 90), Rgb{128, 0, 127}, 24); }));
}

TEST_F(DialogsTest, CancelEscapeAndTheCloseButtonChangeNothing) {
    ASSERT_TRUE(m_input.Ready());
    CHtmlWidgetWnd* window = Start("s2");
    ASSERT_NE(window, nullptr);
    Window xid = XidOf(window->GetGtkWindow());
    WmRequests wm;
    struct Case {
        const char* what;
        std::function<void(CSetBaseDlg&)> leave;
    } cases[] = {
        {"cancel", [](CSetBaseDlg& d) { gtk_button_clicked(GTK_BUTTON(d.CancelButton())); }},
        {"escape",
         [this](CSetBaseDlg& d) {
             RECT rect;
             XWindowRect(d.GetWindow(), rect);
             m_input.MoveTo(rect.left + 30, rect.top + 200);
             m_input.Key(XK_Escape);
         }},
        {"close button", [](CSetBaseDlg& d) { gtk_window_close(GTK_WINDOW(d.GetWindow())); }},
    };
    for (const Case& c : cases) {
        bool ended = false;
        WithDialog<CSetBaseDlg>(window, kCommandPreferences, [&](CSetBaseDlg& dialog) {
            gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(dialog.General().RadioTopmost()), TRUE);
            gtk_range_set_value(GTK_RANGE(dialog.General().Trackbar()), 10);
            c.leave(dialog);
            ended = true;
        });
        EXPECT_TRUE(ended) << c.what;
        EXPECT_EQ(window->Instance().topmost, 0) << c.what;
        EXPECT_EQ(window->Instance().alpha, 255) << c.what;
    }
    // A last request that would have come after the others shows that none came before it.
    window->SetTopmost(1);
    EXPECT_TRUE(WaitFor([&] { return !wm.AboveRequests(xid).empty(); }));
    EXPECT_EQ(wm.AboveRequests(xid), std::vector<long>{1});
    EXPECT_DOUBLE_EQ(gtk_widget_get_opacity(window->GetGtkWindow()), 1.0);
    Rgb seen;
    EXPECT_TRUE(WaitFor([&] {
        return Near(seen = ScreenPixel(100, 90), Rgb{255, 0, 0}, 8);
    })) << seen.r
        << "," << seen.g << "," << seen.b;
}

const char kSettingsPage[] =
    "<html><body style='margin:0;background:#00ff00' onload=\"document.title='settings'\">"
    "<p>settings</p></body></html>";

TEST_F(DialogsTest, TheWidgetsOwnSettingsPageShowsInASecondTabAndStaysInItsFolder) {
    ASSERT_TRUE(m_input.Ready());
    WriteFile(m_root + "outside.html", "<html><body onload=\"document.title='outside'\"></body></html>");
    CHtmlWidgetWnd* window =
        Start("s3", "<attribute><setup type='2' file='setup\\page.html'/></attribute>",
              {{"setup\\page.html", kSettingsPage},
               {"setup\\second.html", "<html><body onload=\"document.title='second'\"></body></html>"}});
    ASSERT_NE(window, nullptr);
    std::string folder = window->Instance().info.unpackFolder;
    EXPECT_EQ(window->Instance().settingsPagePath, folder + "setup/page.html");

    WithDialog<CSetBaseDlg>(window, kCommandPreferences, [&](CSetBaseDlg& dialog) {
        ASSERT_EQ(dialog.Strip().Model().Items().size(), 2u);
        EXPECT_EQ(dialog.Strip().Model().Items()[1].text, "高级设置");
        CHtmlViewEx* view = dialog.Private().View();
        ASSERT_NE(view, nullptr);
        EXPECT_FALSE(gtk_widget_get_visible(dialog.Private().Page()));
        ASSERT_TRUE(WaitFor([&] { return view->Title() == "settings"; }));

        // A click on the second tab shows the page in place of the general one.
        RECT rect;
        ASSERT_TRUE(XWindowRect(dialog.GetWindow(), rect));
        m_input.Click(rect.left + 110, rect.top + 30);
        ASSERT_TRUE(WaitFor([&] { return gtk_widget_get_visible(dialog.Private().Page()); }));
        EXPECT_FALSE(gtk_widget_get_visible(dialog.General().Page()));
        EXPECT_EQ(dialog.Strip().Model().Selected(), 1);
        EXPECT_TRUE(WaitFor([&] {
            return Near(ScreenPixel(rect.left + 300, rect.top + 150), Rgb{0, 255, 0}, 8);
        }));
        Screenshot("settings_private_page.png");

        // The page may go to other files of the widget, not out of its folder.
        std::vector<std::string> asked;
        boost::signals2::scoped_connection watch =
            view->navigationSignal.connect([&](const std::string& url, int*) { asked.push_back(url); });
        view->Navigate(m_root + "outside.html");
        ASSERT_TRUE(
            WaitFor([&] { return asked.size() == 1 && !webkit_web_view_is_loading(view->GetWebView()); }));
        EXPECT_EQ(view->Title(), "settings");
        view->Navigate(folder + "setup/second.html");
        EXPECT_TRUE(WaitFor([&] { return view->Title() == "second"; }));

        // And back to the general page.
        m_input.Click(rect.left + 40, rect.top + 30);
        EXPECT_TRUE(WaitFor([&] { return gtk_widget_get_visible(dialog.General().Page()); }));
        EXPECT_FALSE(gtk_widget_get_visible(dialog.Private().Page()));
        gtk_button_clicked(GTK_BUTTON(dialog.CancelButton()));
    });

    // A setup entry that leads out of the folder gives no page and no tab.
    CHtmlWidgetWnd* other =
        Start("s4", "<attribute><setup type='2' file='..\\..\\outside.html'/></attribute>");
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->Instance().settingsPageType, 1);
    WithDialog<CSetBaseDlg>(other, kCommandPreferences, [&](CSetBaseDlg& dialog) {
        EXPECT_EQ(dialog.Strip().Model().Items().size(), 1u);
        EXPECT_EQ(dialog.Private().View(), nullptr);
        dialog.EndDialog(IDCANCEL);
    });
}

// --- About box ---

// Whether some pixel of the screen rectangle satisfies the test.
bool AnyPixel(const RECT& rect, const std::function<bool(const Rgb&)>& test) {
    Display* x = XServerEnvironment::Server().Connection();
    XImage* image = XGetImage(x, DefaultRootWindow(x), rect.left, rect.top, rect.right - rect.left,
                              rect.bottom - rect.top, AllPlanes, ZPixmap);
    if (!image) return false;
    bool found = false;
    for (int py = 0; py < rect.bottom - rect.top && !found; ++py) {
        for (int px = 0; px < rect.right - rect.left && !found; ++px) {
            unsigned long pixel = XGetPixel(image, px, py);
            found = test(Rgb{int((pixel >> 16) & 0xFF), int((pixel >> 8) & 0xFF), int(pixel & 0xFF)});
        }
    }
    XDestroyImage(image);
    return found;
}

bool Reddish(const Rgb& c) {
    return c.r > 120 && c.g < 90 && c.b < 90;
}
bool Bluish(const Rgb& c) {
    return c.b > 120 && c.r < 90 && c.g < 90;
}

TEST_F(DialogsTest, AboutBoxPixelsPointerLinksAndClose) {
    ASSERT_TRUE(m_input.Ready());
    CHtmlWidgetWnd* window = Start("a1");
    ASSERT_NE(window, nullptr);

    m_input.MoveTo(790, 590);
    WithDialog<CAboutDlg>(window, kCommandAbout, [&](CAboutDlg& box) {
        RECT at;
        ASSERT_TRUE(XWindowRect(box.GetWindow(), at));
        // Centred on the screen.
        EXPECT_EQ(at, (RECT{217, 175, 217 + 366, 175 + 249}));
        auto pixel = [&](int x, int y) { return ScreenPixel(at.left + x, at.top + y); };
        ASSERT_TRUE(WaitFor([&] { return Near(pixel(200, 195), Rgb{0xF7, 0xF9, 0xFC}, 4); }));
        Screenshot("about_box.png");
        // The title band's gradient, the border, the logo, the rounded corners (the desktop shows there).
        EXPECT_TRUE(Near(pixel(200, 2), Rgb{0xDC, 0xE8, 0xF6}, 8));
        EXPECT_TRUE(Near(pixel(200, 248), Rgb{0x6F, 0x8D, 0xB8}, 8));
        EXPECT_TRUE(Near(pixel(365, 120), Rgb{0x6F, 0x8D, 0xB8}, 8));
        EXPECT_TRUE(Near(pixel(54, 80), Rgb{0, 204, 0}, 8));
        EXPECT_TRUE(Near(pixel(0, 0), Rgb{0, 0, 255}, 8));
        // The links: blue, red 189 under the pointer.
        const RECT web{at.left + 92, at.top + 136, at.left + 250, at.top + 156};
        EXPECT_TRUE(AnyPixel(web, Bluish));
        EXPECT_FALSE(AnyPixel(web, Reddish));
        m_input.MoveTo(at.left + 120, at.top + 146);
        EXPECT_TRUE(WaitFor([&] { return AnyPixel(web, Reddish); }));
        EXPECT_FALSE(AnyPixel(web, Bluish));
        // The close button's hot frame.
        m_input.MoveTo(at.left + 346, at.top + 15);
        EXPECT_TRUE(WaitFor([&] { return Near(pixel(337, 8), Rgb{0xE8, 0x11, 0x23}, 8); }));
        EXPECT_TRUE(WaitFor([&] { return !AnyPixel(web, Reddish); }));

        // Clicks on the three links reach the opener.
        for (int y : {146, 170, 218}) {
            size_t count = m_opened.size();
            m_input.Click(at.left + 100, at.top + y);
            EXPECT_TRUE(WaitFor([&] { return m_opened.size() == count + 1; })) << y;
        }
        // A press on a link that is let go elsewhere opens nothing; back over the link, it is hot again.
        const int webItem = 6;  // after the title, the close button, name, date, author and "网址："
        ASSERT_EQ(box.Model()->Skin().items[webItem].command, kAboutCommandWeb);
        m_input.MoveTo(at.left + 120, at.top + 146);
        m_input.Button(true);
        ASSERT_TRUE(WaitFor([&] { return box.Model()->Pressed() == webItem; }));
        m_input.MoveTo(at.left + 200, at.top + 195);
        ASSERT_TRUE(WaitFor([&] { return box.Model()->Hot() == -1; }));
        m_input.Button(false);
        m_input.MoveTo(at.left + 120, at.top + 146);
        EXPECT_TRUE(WaitFor([&] { return box.Model()->Skin().items[webItem].state == kAboutHot; }));
        EXPECT_TRUE(WaitFor([&] { return AnyPixel(web, Reddish); }));
        EXPECT_EQ(m_opened.size(), 3u);

        // The close button ends the box.
        m_input.Click(at.left + 346, at.top + 15);
    });
    EXPECT_EQ(m_opened,
              (std::vector<std::string>{"http://publisher.example/home", "mailto:help@publisher.example",
                                        "https://service.example/"}));
}

// The program's icon, 16 x 16 with its top-left at the skin's icon position (its right and bottom count for
// nothing): the shipped skin's place in the title band, and a skin that puts it in the box's body.
TEST_F(DialogsTest, AboutBoxDrawsTheProgramIconAtTheSkinsIconPosition) {
    CHtmlWidgetWnd* window = Start("a4");
    ASSERT_NE(window, nullptr);
    const std::string skinFile = m_install + "skin/aboutskin.xml";
    const std::string shipped = ReadFile(skinFile);
    const std::string iconLine = "<icon left=\"8\" top=\"7\" right=\"24\" bottom=\"23\" />";
    ASSERT_NE(shipped.find(iconLine), std::string::npos);
    struct Case {
        const char* icon;  // the skin's icon element, none for the shipped one
        int left, top;
    } const cases[] = {
        {nullptr, 8, 7},
        {"<icon left=\"150\" top=\"185\" right=\"0\" bottom=\"0\" />", 150, 185},
    };
    // The icon's blue (its white ring and its edges blend with what lies under it).
    auto iconBlue = [](const Rgb& c) { return Near(c, Rgb{47, 111, 192}, 30); };
    for (const Case& c : cases) {
        std::string skin = shipped;
        if (c.icon) skin.replace(skin.find(iconLine), iconLine.size(), c.icon);
        WriteFile(skinFile, skin);
        WithDialog<CAboutDlg>(window, kCommandAbout, [&](CAboutDlg& box) {
            RECT at;
            ASSERT_TRUE(XWindowRect(box.GetWindow(), at));
            ASSERT_TRUE(WaitFor([&] {
                return Near(ScreenPixel(at.left + 200, at.top + 195), Rgb{0xF7, 0xF9, 0xFC}, 4);
            }));
            const RECT icon{at.left + c.left, at.top + c.top, at.left + c.left + 16, at.top + c.top + 16};
            int inside = 0, around = 0;
            for (int y = icon.top - 6; y < icon.bottom + 6; ++y) {
                for (int x = icon.left - 6; x < icon.right + 6; ++x) {
                    if (!iconBlue(ScreenPixel(x, y))) continue;
                    bool in = x >= icon.left && x < icon.right && y >= icon.top && y < icon.bottom;
                    ++(in ? inside : around);
                }
            }
            EXPECT_GE(inside, 100) << c.left << "," << c.top;
            EXPECT_EQ(around, 0) << c.left << "," << c.top;
            box.EndDialog(IDCANCEL);
        });
    }
}

TEST_F(DialogsTest, AboutBoxIsDraggedByItsTitleAndEscapeClosesIt) {
    ASSERT_TRUE(m_input.Ready());
    CHtmlWidgetWnd* window = Start("a2");
    ASSERT_NE(window, nullptr);
    WithDialog<CAboutDlg>(window, kCommandAbout, [&](CAboutDlg& box) {
        RECT at;
        ASSERT_TRUE(XWindowRect(box.GetWindow(), at));
        // A press in the title band starts a move that holds the pointer until the button is let go.
        GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default()));
        auto dragging = [&] { return gdk_display_device_is_grabbed(gdk_display_get_default(), pointer); };
        m_input.MoveTo(at.left + 150, at.top + 15);
        m_input.Button(true);
        ASSERT_TRUE(WaitFor(dragging));
        m_input.MoveTo(at.left + 190, at.top + 35);
        RECT moved;
        EXPECT_TRUE(
            WaitFor([&] { return XWindowRect(box.GetWindow(), moved) && moved.left == at.left + 40; }));
        EXPECT_EQ(moved.top, at.top + 20);
        m_input.Button(false);
        m_input.MoveTo(moved.left + 200, moved.top + 195);
        m_input.Key(XK_Escape);
    });
    EXPECT_TRUE(m_opened.empty());
}

TEST_F(DialogsTest, AboutBoxWithoutItsSkinIsABlackRoundedBox) {
    ASSERT_TRUE(m_input.Ready());
    std::filesystem::remove_all(m_install + "skin");
    CHtmlWidgetWnd* window = Start("a3");
    ASSERT_NE(window, nullptr);
    WithDialog<CAboutDlg>(window, kCommandAbout, [&](CAboutDlg& box) {
        RECT at;
        ASSERT_TRUE(XWindowRect(box.GetWindow(), at));
        EXPECT_TRUE(box.Model()->Skin().items.empty());
        EXPECT_TRUE(WaitFor([&] { return Near(ScreenPixel(at.left + 183, at.top + 124), Rgb{0, 0, 0}, 4); }));
        EXPECT_TRUE(Near(ScreenPixel(at.left, at.top), Rgb{0, 0, 255}, 8));
        Screenshot("about_box_without_skin.png");
        m_input.MoveTo(at.left + 183, at.top + 124);
        m_input.Key(XK_Escape);
    });
}

// --- Commands while a dialog is open ---

TEST_F(DialogsTest, CloseCommandWhileADialogIsOpenEndsTheDialogAndTheWidget) {
    for (int command : {kCommandPreferences, kCommandAbout}) {
        SCOPED_TRACE(command);
        m_hub->sent.clear();
        CHtmlWidgetWnd* window = Start("c1", "<attribute><setup type='2' file='page.html'/></attribute>",
                                       {{"page.html", kSettingsPage}});
        ASSERT_NE(window, nullptr);
        std::string title;
        bool ran = false;
        WhenDialogShows([&](ModalDialog& dialog) {
            title = gtk_window_get_title(GTK_WINDOW(dialog.GetWindow()));
            FromClient("<fenwo cmd='widget' type='close' id=''><widget id='c1' type='0'/></fenwo>");
            // The frame deletes the window object before the dialog's own loop looks again.
            EXPECT_TRUE(WaitFor([&] { return !Running("c1"); }));
            ran = true;
        });
        ChooseFromMenu(window, command);
        ASSERT_TRUE(WaitFor([&] { return ran && ModalDialog::Active() == nullptr && !Running("c1"); }));
        // The widget closed as commanded, the dialog went with it, and nothing of the window was touched.
        EXPECT_TRUE(WaitFor(
            [&] { return !m_hub->sent.empty() && m_hub->Documents().back() == WriteWidgetClosed("c1"); }));
        EXPECT_TRUE(WaitFor([&] { return XServerEnvironment::Server().FindTitled(title) == 0; }));
    }
}

TEST_F(DialogsTest, QuitCommandWhileADialogIsOpenEndsItAndTheEngine) {
    CHtmlWidgetWnd* window = Start("q1");
    ASSERT_NE(window, nullptr);
    bool ran = false;
    WhenDialogShows([&](ModalDialog&) {
        FromClient("<fenwo cmd='quit' type='set' id=''/>");
        ran = true;
    });
    ChooseFromMenu(window, kCommandAbout);
    ASSERT_TRUE(WaitFor([&] { return ran && ModalDialog::Active() == nullptr && IsQuitPosted(); }));
    EXPECT_TRUE(m_frame->RunningWidgets().empty() || !Running("q1"));
    // The engine's own loop ends on the quit that the dialog left posted.
    EXPECT_EQ(RunMessageLoop(), 0);
}

}  // namespace
}  // namespace kelo::engine_test
