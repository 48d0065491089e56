#include "update/library/UpdatePrompt.h"

#include <dlfcn.h>
#include <gtk/gtk.h>

#include <cstdlib>

#include "update/library/UpdateFiles.h"

namespace kelo::tamsun {
namespace {

constexpr int kPromptWidth = 330;
constexpr int kPromptHeight = 290;
constexpr int kNotesHeight = 150;

// The result of the last prompt of this process: closing a prompt keeps it.
int32_t g_promptResult = 0;

void SetId(GtkWidget* widget, const char* id) {
    gtk_widget_set_name(widget, id);
}

}  // namespace

bool HaveDisplay() {
    static int state = -1;
    if (state >= 0) return state == 1;
    const char* display = getenv("DISPLAY");
    const char* wayland = getenv("WAYLAND_DISPLAY");
    if ((!display || !*display) && (!wayland || !*wayland)) {
        state = 0;
        return false;
    }
    if (!gdk_display_get_default()) {
        // The host's number formatting stays as it is.
        gtk_disable_setlocale();
        if (!gtk_init_check(nullptr, nullptr)) {
            state = 0;
            return false;
        }
    }
    // GTK cannot be unloaded once it ran: it stays when the library is freed.
    dlopen("libgtk-3.so.0", RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
    dlopen("libgdk-3.so.0", RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
    state = 1;
    return true;
}

int32_t RunUpdatePrompt(const PromptTexts& texts, const std::string& notes, int32_t type) {
    if (!HaveDisplay()) {
        UpdateTrace("update: no display for the prompt; install at the next start\n");
        return 0;
    }
    GtkWidget* dialog = gtk_dialog_new();
    gtk_window_set_title(GTK_WINDOW(dialog), texts.caption.c_str());
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    gtk_window_set_resizable(GTK_WINDOW(dialog), FALSE);
    gtk_window_set_default_size(GTK_WINDOW(dialog), kPromptWidth, kPromptHeight);
    gtk_window_set_role(GTK_WINDOW(dialog), "update-prompt");

    GtkWidget* area = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
    gtk_container_set_border_width(GTK_CONTAINER(area), 8);
    gtk_box_set_spacing(GTK_BOX(area), 6);

    GtkWidget* top = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    GtkWidget* headline = gtk_label_new(texts.headline.c_str());
    SetId(headline, "1011");
    gtk_widget_set_halign(headline, GTK_ALIGN_START);
    gtk_box_pack_start(GTK_BOX(top), headline, TRUE, TRUE, 0);
    GtkWidget* picture = gtk_image_new_from_icon_name("software-update-available", GTK_ICON_SIZE_DND);
    SetId(picture, "1009");
    gtk_box_pack_end(GTK_BOX(top), picture, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(area), top, FALSE, FALSE, 0);

    GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_AUTOMATIC, GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_shadow_type(GTK_SCROLLED_WINDOW(scroller), GTK_SHADOW_IN);
    gtk_widget_set_size_request(scroller, -1, kNotesHeight);
    GtkWidget* view = gtk_text_view_new();
    SetId(view, "1010");
    gtk_text_view_set_editable(GTK_TEXT_VIEW(view), FALSE);
    gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(view), GTK_WRAP_WORD_CHAR);
    gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view)), notes.c_str(), -1);
    gtk_container_add(GTK_CONTAINER(scroller), view);
    gtk_box_pack_start(GTK_BOX(area), scroller, TRUE, TRUE, 0);

    GtkWidget* choice = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    GtkWidget* label = gtk_label_new("选择升级方式：");
    SetId(label, "1007");
    GtkWidget* now = gtk_radio_button_new_with_label(nullptr, "立即升级");
    SetId(now, "1001");
    GtkWidget* later = gtk_radio_button_new_with_label_from_widget(GTK_RADIO_BUTTON(now), "下次启动时升级");
    SetId(later, "1002");
    gtk_box_pack_start(GTK_BOX(choice), label, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(choice), now, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(choice), later, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(area), choice, FALSE, FALSE, 0);

    GtkWidget* ok = gtk_dialog_add_button(GTK_DIALOG(dialog), "确定", GTK_RESPONSE_OK);
    SetId(ok, "1");
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);

    gtk_widget_show_all(dialog);
    gtk_widget_hide(label);
    const bool forced = type == 1;
    if (forced) {
        gtk_label_set_text(GTK_LABEL(label), texts.forcedText.c_str());
        gtk_widget_show(label);
        gtk_widget_hide(now);
        gtk_widget_hide(later);
        g_promptResult = 1;
    }
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(now), TRUE);
    gtk_widget_grab_focus(ok);

    gint response = gtk_dialog_run(GTK_DIALOG(dialog));
    if (response == GTK_RESPONSE_OK && g_promptResult != 1)
        g_promptResult = gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(now)) ? 3 : 0;
    gtk_widget_destroy(dialog);
    gdk_display_flush(gdk_display_get_default());
    return g_promptResult;
}

void ShowMessageBox(const std::string& text, const std::string& caption, bool errorIcon) {
    UpdateTrace("%s: %s\n", caption.c_str(), text.c_str());
    if (!HaveDisplay()) return;
    GtkWidget* box =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, errorIcon ? GTK_MESSAGE_ERROR : GTK_MESSAGE_OTHER,
                               GTK_BUTTONS_OK, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(box), caption.c_str());
    gtk_window_set_keep_above(GTK_WINDOW(box), TRUE);
    gtk_window_set_position(GTK_WINDOW(box), GTK_WIN_POS_CENTER);
    gtk_dialog_run(GTK_DIALOG(box));
    gtk_widget_destroy(box);
    gdk_display_flush(gdk_display_get_default());
}

}  // namespace kelo::tamsun
