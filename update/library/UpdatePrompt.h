#pragma once
// The update prompt and the library's message boxes, on the platform's modal dialogs (ModalDialog.h): they
// run on the caller's thread, which must be the one that runs GTK (the host's user-interface thread, which
// also runs the job's timers), and serve its loop meanwhile. The prompt is answered "later" (0) whenever it
// is not shown: without a display, on another thread, or when the program is ending before it opens. A
// message box that cannot be shown only goes to the trace.
//
// The prompt's widgets carry the control ids of the original dialog as their names ("1001" install now,
// "1002" at the next start, "1007" the forced text, "1010" the notes, "1011" the headline, "1" the OK
// button), so a test can find and press them.

#include <cstdint>
#include <string>

#include "platform/dialogs/ModalDialog.h"

namespace kelo::tamsun {

struct PromptTexts {
    std::string caption;
    std::string headline;
    std::string forcedText;
};

// UpdatePromptDialog: 3 install now, 0 at the next start, 1 forced (type 1). Closing it, and every other way
// out that is not its OK, keeps the result of the process's last prompt (0 at first).
class CUpdatePromptDlg final : public ModalDialog {
public:
    CUpdatePromptDlg(PromptTexts texts, std::string notes, int32_t type);
    std::string Name() const override { return "update prompt"; }

protected:
    GtkWidget* CreateDialogWindow() override;
    void OnDestroyWindow() override;

private:
    void OnOK();
    static void OnResponseThunk(GtkWidget*, int response, void* self);

    PromptTexts m_texts;
    std::string m_notes;
    int32_t m_type;
    GtkWidget* m_now = nullptr;
};

int32_t RunUpdatePrompt(const PromptTexts& texts, const std::string& notes, int32_t type);

void ShowMessageBox(const std::string& text, const std::string& caption, bool errorIcon);

// Whether the dialogs can be shown on the calling thread (GTK is started here the first time, with the
// host's locale left alone).
bool HaveDisplay();

}  // namespace kelo::tamsun
