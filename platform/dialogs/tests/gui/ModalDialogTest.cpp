// Modal dialogs on a real X server: answers, the ways out that give the "no" answer, the owner going away
// while the dialog runs, the program ending, and the thread's loop going on meanwhile.

// gtest before Xlib: Xlib's macros clash with gtest's names.
#include <gtest/gtest.h>
// clang-format off
#include "tests/support/XServer.h"
// clang-format on
#include <gtk/gtk.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "platform/MessageLoop.h"
#include "platform/MessageWindow.h"
#include "platform/dialogs/MessageBox.h"

#undef None

namespace kelo {
namespace {

class XServerEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // GTK belongs to the thread that first gets through EnsureGuiDisplay, so it is called
        // here, on the thread that later runs the tests. When the server does not start, ready
        // stays false and ModalDialogTest fails each test in its SetUp.
        if (Server().Start(false)) ready = EnsureGuiDisplay();
    }
    void TearDown() override { Server().Stop(); }
    static kelo::test::XServer& Server() {
        static kelo::test::XServer server;
        return server;
    }
    static inline bool ready = false;
};
[[maybe_unused]] ::testing::Environment* const g_xserver =
    ::testing::AddGlobalTestEnvironment(new XServerEnvironment);

// Runs script once a dialog is showing, from inside its modal loop (a timer of this thread).
void WhenDialogShows(std::function<void(ModalDialog&)> script) {
    auto pending = std::make_shared<std::function<void(ModalDialog&)>>(std::move(script));
    // The id is known only once SetThreadTimer has returned, yet the callback needs it to stop its
    // own timer, so both share this cell.
    auto id = std::make_shared<UINT_PTR>(0);
    *id = SetThreadTimer(10, [pending, id](UINT_PTR) {
        ModalDialog* dialog = ModalDialog::Active();
        if (!dialog || !dialog->GetWindow() || !gtk_widget_get_mapped(dialog->GetWindow())) return;
        // Stopped before the script runs: a timer left over would call the script again in a later
        // dialog's loop, when the locals it refers to are gone.
        KillThreadTimer(*id);
        (*pending)(*dialog);
    });
}

void PressKey(GtkWidget* window, guint keyval) {
    GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
    // gdk_event_free drops a reference on the event's window, and gtk_widget_get_window hands none
    // over, so the event needs one of its own.
    event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
    event->key.send_event = TRUE;
    event->key.time = GDK_CURRENT_TIME;
    event->key.keyval = keyval;
    // GTK 3 warns about a key event that carries no device.
    gdk_event_set_device(event,
                         gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
    // The handlers run before this call returns, and the X server is not involved, so the dialog
    // needs no keyboard focus.
    gtk_main_do_event(event);
    gdk_event_free(event);
}

class ModalDialogTest : public ::testing::Test {
protected:
    // A fatal failure in SetUp makes gtest skip the test's body, so no dialog is tried without a
    // display.
    void SetUp() override {
        ASSERT_TRUE(XServerEnvironment::ready) << XServerEnvironment::Server().Problem();
    }
};

TEST_F(ModalDialogTest, TheButtonsAnswerAndEveryOtherWayOutIsNo) {
    struct Case {
        const char* what;
        UINT type;
        std::function<void(MessageBoxDialog&)> act;
        int answer;
    } cases[] = {
        {"yes", MB_YESNO | MB_ICONQUESTION,
         [](MessageBoxDialog& b) { gtk_button_clicked(GTK_BUTTON(b.AnswerButton(IDYES))); }, IDYES},
        {"no", MB_YESNO, [](MessageBoxDialog& b) { gtk_button_clicked(GTK_BUTTON(b.AnswerButton(IDNO))); },
         IDNO},
        {"escape", MB_YESNO, [](MessageBoxDialog& b) { PressKey(b.GetWindow(), GDK_KEY_Escape); }, IDNO},
        {"close button", MB_YESNO, [](MessageBoxDialog& b) { gtk_window_close(GTK_WINDOW(b.GetWindow())); },
         IDNO},
        {"ok", MB_OKCANCEL, [](MessageBoxDialog& b) { gtk_button_clicked(GTK_BUTTON(b.AnswerButton(IDOK))); },
         IDOK},
        {"escape ok/cancel", MB_OKCANCEL,
         [](MessageBoxDialog& b) { PressKey(b.GetWindow(), GDK_KEY_Escape); }, IDCANCEL},
        {"escape ok", MB_OK, [](MessageBoxDialog& b) { PressKey(b.GetWindow(), GDK_KEY_Escape); }, IDOK},
    };
    for (const Case& c : cases) {
        MessageBoxDialog box(nullptr, nullptr, "您确定要删除时钟组件吗？", "删除", c.type);
        std::string title;
        WhenDialogShows([&](ModalDialog&) {
            // Read while the dialog runs: DoModal destroys the window before it returns, and
            // GetWindow is null from then on.
            title = gtk_window_get_title(GTK_WINDOW(box.GetWindow()));
            c.act(box);
        });
        EXPECT_EQ(box.DoModal(), c.answer) << c.what;
        EXPECT_EQ(title, "删除") << c.what;
        EXPECT_EQ(box.GetWindow(), nullptr) << c.what;
        EXPECT_EQ(ModalDialog::Active(), nullptr);
    }
}

TEST_F(ModalDialogTest, OwnerDestroyedWhileTheDialogRunsEndsItWithNo) {
    // The owner's message window goes (a widget closed by a command), or only its GTK window.
    for (bool messageWindow : {true, false}) {
        auto owner = std::make_unique<MessageWindow>();
        ASSERT_TRUE(owner->Create("Owner", "owner"));
        GtkWidget* ownerWindow = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_widget_show(ownerWindow);
        MessageBoxDialog box(owner->GetHwnd(), ownerWindow, "text", "caption", MB_YESNO);
        bool transient = false;
        WhenDialogShows([&](ModalDialog& dialog) {
            transient =
                gtk_window_get_transient_for(GTK_WINDOW(dialog.GetWindow())) == GTK_WINDOW(ownerWindow);
            // GLib clears the dialog's weak pointer to this window. The next check in DoModal's
            // loop then finds the owner gone, and the cleanup leaves the owner's window group
            // alone.
            gtk_widget_destroy(ownerWindow);
            if (messageWindow) owner.reset();
        });
        EXPECT_EQ(box.DoModal(), IDNO);
        EXPECT_TRUE(transient);
        // In the second pass the message window still exists, so only the cleared GTK pointer
        // makes this false.
        EXPECT_FALSE(box.OwnerAlive());
        EXPECT_EQ(box.GetWindow(), nullptr);
    }
    // Gone before it was asked: nothing is shown.
    MessageWindow owner;
    ASSERT_TRUE(owner.Create("Owner", "owner"));
    HWND hwnd = owner.GetHwnd();
    // The handle keeps its value but names no window any more, so DoModal answers before it builds
    // anything.
    owner.Destroy();
    EXPECT_EQ(MessageBox(hwnd, nullptr, "text", "caption", MB_OKCANCEL), IDCANCEL);
}

TEST_F(ModalDialogTest, QuitWhileTheDialogRunsEndsItAndStaysPosted) {
    MessageBoxDialog box(nullptr, nullptr, "text", "caption", MB_YESNO);
    WhenDialogShows([](ModalDialog&) { PostQuitMessage(3); });
    EXPECT_EQ(box.DoModal(), IDNO);
    EXPECT_TRUE(IsQuitPosted());
    // The outer loop ends on it.
    EXPECT_EQ(RunMessageLoop(), 3);
    // The quit belongs to the thread: left posted, it would make DoModal in the next test return
    // without showing its dialog.
    EXPECT_FALSE(IsQuitPosted());
}

TEST_F(ModalDialogTest, TheThreadsWindowsAreServedWhileTheDialogRuns) {
    MessageWindow window;
    std::vector<WPARAM> seen;
    window.OnMessage(WM_USER, [&](WPARAM w, LPARAM) {
        seen.push_back(w);
        return LRESULT(w * 2);
    });
    ASSERT_TRUE(window.Create("Served", "served"));
    MessageBoxDialog box(nullptr, nullptr, "text", "caption", MB_YESNO);
    LRESULT sent = 0;
    std::thread other;
    WhenDialogShows([&](ModalDialog& dialog) {
        PostMessage(window.GetHwnd(), WM_USER, 1, 0);
        // SendMessage blocks its thread until this one serves the window, so it needs a thread of
        // its own and is joined only after the loops have run.
        other = std::thread([&] { sent = SendMessage(window.GetHwnd(), WM_USER, 2, 0); });
        // A second dialog over the first: the inner one ends first.
        MessageBoxDialog inner(nullptr, nullptr, "inner", "inner", MB_OKCANCEL);
        // This timer first gets a turn inside inner.DoModal, when Active already gives the inner
        // dialog, so the outer one, also mapped, is not taken for it.
        WhenDialogShows([&](ModalDialog& active) {
            EXPECT_EQ(&active, &inner);
            PumpMessagesUntil([&] { return seen.size() == 2; }, 30000);
            gtk_button_clicked(GTK_BUTTON(inner.AnswerButton(IDOK)));
        });
        EXPECT_EQ(inner.DoModal(), IDOK);
        EXPECT_EQ(ModalDialog::Active(), &dialog);
        dialog.EndDialog(IDYES);
    });
    EXPECT_EQ(box.DoModal(), IDYES);
    // The other thread writes sent after its reply arrives, so it must have finished before sent
    // is read.
    other.join();
    std::sort(seen.begin(), seen.end());  // sends are served before posts
    EXPECT_EQ(seen, (std::vector<WPARAM>{1, 2}));
    // The handler doubles wParam, so the send of 2 brings back 4.
    EXPECT_EQ(sent, 4);
}

}  // namespace
}  // namespace kelo
