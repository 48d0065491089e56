#pragma once
// Message boxes: a text, a caption, buttons and an icon, asked modally (ModalDialog.h). Escape, the
// window's close button, the owner's end, the program's end and a missing display all give the box's
// "no" answer: IDNO for MB_YESNO, IDCANCEL for MB_OKCANCEL, IDOK for MB_OK.

#include <string>

#include "platform/WinTypes.h"
#include "platform/dialogs/ModalDialog.h"

namespace kelo {

// Buttons.
constexpr UINT MB_OK = 0x0000;
constexpr UINT MB_OKCANCEL = 0x0001;
constexpr UINT MB_YESNO = 0x0004;
// Icons.
constexpr UINT MB_ICONERROR = 0x0010;
constexpr UINT MB_ICONQUESTION = 0x0020;
constexpr UINT MB_ICONWARNING = 0x0030;
constexpr UINT MB_ICONINFORMATION = 0x0040;

class MessageBoxDialog : public ModalDialog {
public:
    MessageBoxDialog(HWND owner, GtkWidget* ownerWindow, std::string text, std::string caption, UINT type);
    std::string Name() const override { return "message box \"" + m_caption + "\""; }
    // While it runs: the button that gives an answer (for tests), or null.
    GtkWidget* AnswerButton(int answer) const;

protected:
    GtkWidget* CreateDialogWindow() override;

private:
    static void OnResponseThunk(GtkWidget*, int response, void* self);

    std::string m_text;
    std::string m_caption;
    UINT m_type;
};

// Asks and returns IDOK, IDCANCEL, IDYES or IDNO. After it returns, the caller checks that its own window
// still exists (IsWindow(owner)) before touching it.
int MessageBox(HWND owner, GtkWidget* ownerWindow, const std::string& text, const std::string& caption,
               UINT type);

}  // namespace kelo
