// The update prompt and the message box as real GTK dialogs on an X server of the test's own, answered the
// way a user answers them: by the radio buttons, the OK button and the close box; and the ways they are not
// shown or end without an answer: another thread than GTK's, the program's end.

#include <gtest/gtest.h>
// clang-format off
#include <gtk/gtk.h>
#include "tests/support/XServer.h"
// clang-format on

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/MessageLoop.h"
#include "update/library/UpdatePrompt.h"

namespace {

using namespace kelo::tamsun;

const PromptTexts kTexts{"KeloFenwo在线升级", "KeloFenwo有最新升级", "强制升级包！"};

GtkWidget* FindToplevel(const std::string& title) {
    GtkWidget* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* item = windows; item; item = item->next) {
        GtkWidget* window = GTK_WIDGET(item->data);
        const char* text = gtk_window_get_title(GTK_WINDOW(window));
        if (text && title == text && gtk_widget_get_mapped(window)) found = window;
    }
    g_list_free(windows);
    return found;
}

GtkWidget* FindById(GtkWidget* root, const std::string& id) {
    if (id == gtk_widget_get_name(root)) return root;
    if (!GTK_IS_CONTAINER(root)) return nullptr;
    GtkWidget* found = nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(root));
    for (GList* item = children; item && !found; item = item->next)
        found = FindById(GTK_WIDGET(item->data), id);
    g_list_free(children);
    return found;
}

// Runs the dialog; once it is on the screen, `answer` acts on it as the user would.
int32_t Prompt(const std::string& notes, int32_t type, std::function<void(GtkWidget*)> answer) {
    struct State {
        std::function<void(GtkWidget*)> answer;
        bool done = false;
    } state{std::move(answer)};
    guint source = g_timeout_add(
        20,
        [](gpointer data) -> gboolean {
            auto* s = static_cast<State*>(data);
            GtkWidget* dialog = FindToplevel(kTexts.caption);
            if (!dialog || s->done) return G_SOURCE_CONTINUE;
            s->done = true;
            s->answer(dialog);
            return G_SOURCE_CONTINUE;
        },
        &state);
    int32_t result = RunUpdatePrompt(kTexts, notes, type);
    g_source_remove(source);
    return result;
}

void Click(GtkWidget* dialog, const char* id) {
    GtkWidget* widget = FindById(dialog, id);
    ASSERT_NE(widget, nullptr) << id;
    if (GTK_IS_RADIO_BUTTON(widget))
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(widget), TRUE);
    else
        gtk_button_clicked(GTK_BUTTON(widget));
}

std::string Text(GtkWidget* dialog, const char* id) {
    GtkWidget* widget = FindById(dialog, id);
    if (!widget) return "(missing)";
    if (GTK_IS_LABEL(widget)) return gtk_label_get_text(GTK_LABEL(widget));
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(widget));
    GtkTextIter start, end;
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    char* text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
    std::string out = text;
    g_free(text);
    return out;
}

bool Shown(GtkWidget* dialog, const char* id) {
    GtkWidget* widget = FindById(dialog, id);
    return widget && gtk_widget_get_visible(widget);
}

TEST(UpdatePromptTest, AnswersNowLaterForcedAndClosed) {
    kelo::test::XServer server;
    ASSERT_TRUE(server.Start(false)) << server.Problem();
    ASSERT_TRUE(HaveDisplay());

    // Closed before any choice: "later".
    EXPECT_EQ(Prompt("n", 2, [](GtkWidget* d) { gtk_window_close(GTK_WINDOW(d)); }), 0);

    std::string seen;
    EXPECT_EQ(Prompt("first line\nsecond line", 2,
                     [&](GtkWidget* d) {
                         seen = Text(d, "1011") + "|" + Text(d, "1010") + "|" +
                                (Shown(d, "1007") ? "label" : "") +
                                (Shown(d, "1001") && Shown(d, "1002") ? "choice" : "");
                         Click(d, "1");  // "立即升级" is chosen at first
                     }),
              3);
    EXPECT_EQ(seen, "KeloFenwo有最新升级|first line\nsecond line|choice");

    // Closing keeps the process's last answer.
    EXPECT_EQ(Prompt("n", 2, [](GtkWidget* d) { gtk_window_close(GTK_WINDOW(d)); }), 3);

    EXPECT_EQ(Prompt("n", 2,
                     [](GtkWidget* d) {
                         Click(d, "1002");
                         Click(d, "1");
                     }),
              0);

    // Forced: no choice, and the answer is "forced" however the prompt ends.
    EXPECT_EQ(Prompt("n", 1,
                     [&](GtkWidget* d) {
                         seen = Text(d, "1007") + "|" +
                                (Shown(d, "1001") || Shown(d, "1002") ? "choice" : "none");
                         Click(d, "1");
                     }),
              1);
    EXPECT_EQ(seen, "强制升级包！|none");
    EXPECT_EQ(Prompt("n", 1, [](GtkWidget* d) { gtk_window_close(GTK_WINDOW(d)); }), 1);

    // A message box waits for its OK.
    guint source = g_timeout_add(
        20,
        [](gpointer) -> gboolean {
            if (GtkWidget* box = FindToplevel("KeloFenwo提示"))
                gtk_dialog_response(GTK_DIALOG(box), GTK_RESPONSE_OK);
            return G_SOURCE_CONTINUE;
        },
        nullptr);
    ShowMessageBox("升级失败，请重启Fenwo进行升级！", "KeloFenwo提示", true);
    g_source_remove(source);
}

// The host's other threads: nothing is shown there and nothing is installed now.
int32_t PromptOnAnotherThread(int32_t type) {
    int32_t result = -1;
    std::thread other([&] {
        result = RunUpdatePrompt(kTexts, "n", type);
        ShowMessageBox("text", "caption", false);  // returns at once
    });
    other.join();
    return result;
}

TEST(UpdatePromptTest, OnlyTheThreadThatRunsGtkShowsThem) {
    kelo::test::XServer server;
    ASSERT_TRUE(server.Start(false)) << server.Problem();

    // Asked first on another thread: GTK does not start there, so the main thread can still have it.
    EXPECT_EQ(PromptOnAnotherThread(1), 0);
    EXPECT_EQ(gdk_display_get_default(), nullptr);
    ASSERT_TRUE(HaveDisplay());
    EXPECT_EQ(Prompt("n", 1, [](GtkWidget* d) { Click(d, "1"); }), 1);

    // Once GTK runs here, another thread still gets "later", not the forced answer of the last prompt.
    EXPECT_EQ(PromptOnAnotherThread(1), 0);
}

TEST(UpdatePromptTest, TheProgramsEndClosesThePromptAndStaysPosted) {
    kelo::test::XServer server;
    ASSERT_TRUE(server.Start(false)) << server.Problem();
    ASSERT_TRUE(HaveDisplay());

    EXPECT_EQ(Prompt("n", 2, [](GtkWidget*) { kelo::PostQuitMessage(0); }), 0);
    EXPECT_EQ(FindToplevel(kTexts.caption), nullptr);
    // The host's own loop ends on it too.
    EXPECT_TRUE(kelo::IsQuitPosted());
    EXPECT_EQ(kelo::RunMessageLoop(), 0);
    EXPECT_FALSE(kelo::IsQuitPosted());
}

TEST(UpdatePromptTest, WithoutADisplayTheAnswerIsLater) {
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    EXPECT_FALSE(HaveDisplay());
    EXPECT_EQ(RunUpdatePrompt(kTexts, "n", 2), 0);
    EXPECT_EQ(RunUpdatePrompt(kTexts, "n", 1), 0);
    ShowMessageBox("text", "caption", false);  // only traced
}

}  // namespace
