#pragma once
// The update prompt and the library's message boxes, as small GTK dialogs of their own. Without a display
// the prompt answers "later" (0) and a message box only goes to the trace.
//
// The prompt's widgets carry the control ids of the original dialog as their names ("1001" install now,
// "1002" at the next start, "1007" the forced text, "1010" the notes, "1011" the headline, "1" the OK
// button), so a test can find and press them.

#include <cstdint>
#include <string>

namespace kelo::tamsun {

struct PromptTexts {
    std::string caption;
    std::string headline;
    std::string forcedText;
};

// The modal prompt: 3 install now, 0 at the next start, 1 forced (type 1). Closing it keeps the result of
// the process's last prompt (0 at first).
int32_t RunUpdatePrompt(const PromptTexts& texts, const std::string& notes, int32_t type);

void ShowMessageBox(const std::string& text, const std::string& caption, bool errorIcon);

// Whether GTK could be started on a display (started here the first time).
bool HaveDisplay();

}  // namespace kelo::tamsun
