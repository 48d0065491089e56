/*
 * Shows the modal GTK update prompt and turns the user's choice into one of the kPrompt results,
 * and also shows the library's message boxes. RunUpdatePrompt keeps the dialog object on its stack
 * while the window is open, and the window's response signal leads to OnOK or OnCancel. The last
 * result lives in a process-wide variable, so one prompt affects what closing the next one
 * answers. The locale guard has to run before GTK is first used, so each entry point calls it
 * ahead of its GTK work.
 */
#include "update/library/UpdatePrompt.h"

#include <gtk/gtk.h>

#include "platform/dialogs/MessageBox.h"
#include "update/library/UpdateFiles.h"
#include "update/library/UpdateJob.h"

namespace kelo::tamsun {
namespace {

constexpr int kPromptWidth = 330;
constexpr int kPromptHeight = 290;
constexpr int kNotesHeight = 150;

// The result of the last prompt of this process: closing a prompt keeps it.
int32_t g_promptResult = kPromptLater;

void SetId(GtkWidget* widget, const char* id) {
    gtk_widget_set_name(widget, id);
}

// The library is a guest in its host's process: the host's number formatting stays as it is when GTK is
// started here.
void KeepHostLocale() {
    // The static initialiser runs once per process, even with several callers.
    static const bool kept = [] {
        // gtk_disable_setlocale works only before GTK is initialised. An open display means the
        // host has already started it, so the call would come too late.
        if (!gdk_display_get_default()) gtk_disable_setlocale();
        return true;
    }();
    (void)kept;
}

}  // namespace

CUpdatePromptDlg::CUpdatePromptDlg(PromptTexts texts, std::string notes, int32_t type)
    : ModalDialog(nullptr, nullptr), m_texts(std::move(texts)), m_notes(std::move(notes)), m_type(type) {
    // A prompt that is never shown installs nothing now.
    SetCancelAnswer(kPromptLater);
}

GtkWidget* CUpdatePromptDlg::CreateDialogWindow() {
    GtkWidget* dialog = gtk_dialog_new();
    gtk_window_set_title(GTK_WINDOW(dialog), m_texts.caption.c_str());
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    gtk_window_set_resizable(GTK_WINDOW(dialog), FALSE);
    gtk_window_set_default_size(GTK_WINDOW(dialog), kPromptWidth, kPromptHeight);
    gtk_window_set_role(GTK_WINDOW(dialog), "update-prompt");

    GtkWidget* area = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
    gtk_container_set_border_width(GTK_CONTAINER(area), 8);
    gtk_box_set_spacing(GTK_BOX(area), 6);

    GtkWidget* top = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    GtkWidget* headline = gtk_label_new(m_texts.headline.c_str());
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
    // A width of -1 leaves the width to the layout; only the height is requested.
    gtk_widget_set_size_request(scroller, -1, kNotesHeight);
    GtkWidget* view = gtk_text_view_new();
    SetId(view, "1010");
    gtk_text_view_set_editable(GTK_TEXT_VIEW(view), FALSE);
    gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(view), GTK_WRAP_WORD_CHAR);
    // The length -1 means the text ends at its null character. GTK expects UTF-8 here.
    gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view)), m_notes.c_str(), -1);
    gtk_container_add(GTK_CONTAINER(scroller), view);
    gtk_box_pack_start(GTK_BOX(area), scroller, TRUE, TRUE, 0);

    GtkWidget* choice = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    GtkWidget* label = gtk_label_new("选择升级方式：");
    SetId(label, "1007");
    // Kept as a member because OnOK reads its state when the dialog is answered.
    m_now = gtk_radio_button_new_with_label(nullptr, "立即升级");
    SetId(m_now, "1001");
    // Joining the first button's group makes the two exclude each other, so OnOK needs to look
    // only at m_now.
    GtkWidget* later = gtk_radio_button_new_with_label_from_widget(GTK_RADIO_BUTTON(m_now), "下次启动时升级");
    SetId(later, "1002");
    gtk_box_pack_start(GTK_BOX(choice), label, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(choice), m_now, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(choice), later, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(area), choice, FALSE, FALSE, 0);

    GtkWidget* ok = gtk_dialog_add_button(GTK_DIALOG(dialog), "确定", GTK_RESPONSE_OK);
    SetId(ok, "1");
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    // The signal carries a plain pointer to this object, which must therefore outlive the window.
    g_signal_connect(dialog, "response", G_CALLBACK(OnResponseThunk), this);

    gtk_widget_show_all(area);
    // Has to follow show_all, which would make the label visible again. In an ordinary prompt it
    // stays hidden; only a forced one shows it, with other text.
    gtk_widget_hide(label);
    // Type 1 leaves no choice: the buttons disappear and the result is set before the user acts.
    // As the cancel answer is taken from it afterwards, closing the window also gives
    // kPromptForced.
    if (m_type == 1) {
        gtk_label_set_text(GTK_LABEL(label), m_texts.forcedText.c_str());
        gtk_widget_show(label);
        gtk_widget_hide(m_now);
        gtk_widget_hide(later);
        g_promptResult = kPromptForced;
    }
    // From here on, closing keeps the last result.
    SetCancelAnswer(g_promptResult);
    // Upgrading now is the preset choice, so pressing Return at once accepts it.
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(m_now), TRUE);
    // Return answers with the OK button.
    gtk_widget_grab_focus(ok);
    return dialog;
}

void CUpdatePromptDlg::OnDestroyWindow() {
    // The button is destroyed with its window, so the pointer must not be kept.
    m_now = nullptr;
}

void CUpdatePromptDlg::OnOK() {
    // In a forced prompt the hidden button is still active and would otherwise turn the answer
    // into kPromptNow.
    if (g_promptResult != kPromptForced)
        g_promptResult = gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(m_now)) ? kPromptNow : kPromptLater;
    EndDialog(g_promptResult);
}

void CUpdatePromptDlg::OnResponseThunk(GtkWidget*, int response, void* self) {
    auto* prompt = static_cast<CUpdatePromptDlg*>(self);
    // Closing the window arrives as a different response and so takes the cancel path.
    if (response == GTK_RESPONSE_OK)
        prompt->OnOK();
    else
        prompt->OnCancel();
}

bool HaveDisplay() {
    // Comes first because the next call may be the one that starts GTK.
    KeepHostLocale();
    return EnsureGuiDisplay();
}

int32_t RunUpdatePrompt(const PromptTexts& texts, const std::string& notes, int32_t type) {
    KeepHostLocale();
    CUpdatePromptDlg prompt(texts, notes, type);
    int answer = prompt.DoModal();
    // A negative answer is no choice by the user, so it counts as "later" and starts no
    // installation now.
    return answer < 0 ? kPromptLater : answer;
}

void ShowMessageBox(const std::string& text, const std::string& caption, bool errorIcon) {
    // Traced before the box opens, so the text is reported even if no box can be shown.
    UpdateTrace("%s: %s\n", caption.c_str(), text.c_str());
    KeepHostLocale();
    MessageBox(nullptr, nullptr, text, caption, MB_OK | (errorIcon ? MB_ICONERROR : 0));
}

}  // namespace kelo::tamsun
