/*
 * Shows a modal GTK message box for callers that use Windows-style type bits and answers.
 * MessageBox keeps the dialog on its stack while DoModal runs; CreateDialogWindow turns the type
 * bits into GTK icon and buttons, and the click returns through OnResponseThunk, which translates
 * it back and ends the dialog. Button bits not handled here fall back to a single OK.
 */
#include "platform/dialogs/MessageBox.h"

#include <gtk/gtk.h>

namespace kelo {

namespace {

constexpr UINT kButtonMask = 0x000F;
constexpr UINT kIconMask = 0x00F0;

// The answer registered for cancelling must be one the caller expects from these buttons. A Yes/No
// box has no Cancel, so it gives IDNO, and a box with OK alone gives IDOK.
int NoAnswer(UINT type) {
    switch (type & kButtonMask) {
        case MB_YESNO:
            return IDNO;
        case MB_OKCANCEL:
            return IDCANCEL;
        default:
            return IDOK;
    }
}

GtkMessageType MessageType(UINT type) {
    switch (type & kIconMask) {
        case MB_ICONERROR:
            return GTK_MESSAGE_ERROR;
        case MB_ICONQUESTION:
            return GTK_MESSAGE_QUESTION;
        case MB_ICONWARNING:
            return GTK_MESSAGE_WARNING;
        case MB_ICONINFORMATION:
            return GTK_MESSAGE_INFO;
        default:
            return GTK_MESSAGE_OTHER;
    }
}

GtkButtonsType Buttons(UINT type) {
    switch (type & kButtonMask) {
        case MB_YESNO:
            return GTK_BUTTONS_YES_NO;
        case MB_OKCANCEL:
            return GTK_BUTTONS_OK_CANCEL;
        default:
            return GTK_BUTTONS_OK;
    }
}

// The reverse of the mapping in OnResponseThunk; the two must be kept in step.
int ResponseOf(int answer) {
    switch (answer) {
        case IDYES:
            return GTK_RESPONSE_YES;
        case IDNO:
            return GTK_RESPONSE_NO;
        case IDOK:
            return GTK_RESPONSE_OK;
        case IDCANCEL:
            return GTK_RESPONSE_CANCEL;
        default:
            return GTK_RESPONSE_NONE;
    }
}

}  // namespace

MessageBoxDialog::MessageBoxDialog(HWND owner, GtkWidget* ownerWindow, std::string text, std::string caption,
                                   UINT type)
    : ModalDialog(owner, ownerWindow), m_text(std::move(text)), m_caption(std::move(caption)), m_type(type) {
    SetCancelAnswer(NoAnswer(type));
}

GtkWidget* MessageBoxDialog::CreateDialogWindow() {
    // The text goes in as an argument to "%s", so a percent sign in it is shown and not read as a
    // format.
    GtkWidget* box = gtk_message_dialog_new(nullptr, GtkDialogFlags(0), MessageType(m_type), Buttons(m_type),
                                            "%s", m_text.c_str());
    gtk_window_set_title(GTK_WINDOW(box), m_caption.c_str());
    gtk_window_set_position(GTK_WINDOW(box), GTK_WIN_POS_CENTER);
    g_signal_connect(box, "response", G_CALLBACK(OnResponseThunk), this);
    return box;
}

// Null before the window exists, and also when the box has no button for that answer.
GtkWidget* MessageBoxDialog::AnswerButton(int answer) const {
    GtkWidget* window = GetWindow();
    return window ? gtk_dialog_get_widget_for_response(GTK_DIALOG(window), ResponseOf(answer)) : nullptr;
}

void MessageBoxDialog::OnResponseThunk(GtkWidget*, int response, void* self) {
    auto* box = static_cast<MessageBoxDialog*>(self);
    switch (response) {
        case GTK_RESPONSE_YES:
            box->EndDialog(IDYES);
            break;
        case GTK_RESPONSE_NO:
            box->EndDialog(IDNO);
            break;
        case GTK_RESPONSE_OK:
            box->EndDialog(IDOK);
            break;
        // Takes the Cancel button as well as closing the window, which GTK reports as a delete
        // event.
        default:
            box->OnCancel();
            break;
    }
}

int MessageBox(HWND owner, GtkWidget* ownerWindow, const std::string& text, const std::string& caption,
               UINT type) {
    MessageBoxDialog box(owner, ownerWindow, text, caption, type);
    return box.DoModal();
}

}  // namespace kelo
