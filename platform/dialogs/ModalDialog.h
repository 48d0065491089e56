#pragma once
// Modal dialogs on GTK, run on the calling thread's message loop.
//
// DoModal shows the dialog and serves the thread's loop (windows, timers, posted records, sends, GTK) until
// the dialog ends, like a Windows modal loop. The answer is what the dialog gave EndDialog, or the dialog's
// cancel answer when
// - Escape is pressed or the window's close button used (OnCancel),
// - the owner window is destroyed meanwhile: a hub command may close a widget while its dialog is open. The
//   owner's object may be gone then, so the caller must not touch it: check OwnerAlive() first,
// - the thread's loop is asked to quit (the quit stays posted, so the outer loop ends too),
// - there is no display, or the calling thread is not the one GTK runs on: nothing is shown, the answer
//   comes back at once and a trace says so.
//
// Only the owner is blocked while the dialog runs (the dialog and its owner share a window group); the
// program's other windows go on working. Everything here belongs on the thread that runs GTK.
//
// Tests reach a running dialog through Active() from a timer of the thread.

#include <string>

#include "platform/WinTypes.h"

typedef struct _GtkWidget GtkWidget;

namespace kelo {

// Dialog answers (the Windows numbers).
constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
constexpr int IDYES = 6;
constexpr int IDNO = 7;

// Starts GTK once per process, on the first thread that asks whose loop is GLib's default context (the main
// thread: GDK's events arrive there), and again at the next call when no display could be opened; true when
// a display is open and the calling thread is that thread. GTK stays loaded from then on, also when it came
// with a library that is freed later.
bool EnsureGuiDisplay();

class ModalDialog {
public:
    // owner: the window whose command opens the dialog, or null; ownerWindow: its GTK window, or null.
    ModalDialog(HWND owner, GtkWidget* ownerWindow);
    virtual ~ModalDialog();
    ModalDialog(const ModalDialog&) = delete;
    ModalDialog& operator=(const ModalDialog&) = delete;

    // Shows the dialog and returns its answer (above); -1 when its window could not be made.
    int DoModal();
    // Ends the running dialog with the answer (once DoModal's loop turns).
    void EndDialog(int answer);

    bool IsRunning() const { return m_running; }
    // False once the owner window has been destroyed (checked when DoModal returns, and while it runs).
    bool OwnerAlive() const;
    // The dialog's GTK window while it runs.
    GtkWidget* GetWindow() const { return m_window; }
    // For traces.
    virtual std::string Name() const { return "dialog"; }

    // The innermost dialog running on this thread, or null.
    static ModalDialog* Active();

protected:
    // Builds the dialog's window (a GtkWindow, not shown yet); null makes DoModal answer -1.
    virtual GtkWidget* CreateDialogWindow() = 0;
    // Escape and the window's close button.
    virtual void OnCancel() { EndDialog(m_cancelAnswer); }
    // Just before the window is destroyed: let go of what lives in it.
    virtual void OnDestroyWindow() {}
    // The answer of every way out that is not the dialog's own choice; IDCANCEL by default.
    void SetCancelAnswer(int answer) { m_cancelAnswer = answer; }
    int CancelAnswer() const { return m_cancelAnswer; }
    HWND Owner() const { return m_owner; }

private:
    // Why the loop must end without an answer of the dialog's own; null while it may go on.
    const char* LoopEndReason() const;
    void DestroyDialogWindow();

    static int OnDeleteThunk(GtkWidget*, void*, void* self);
    static int OnKeyThunk(GtkWidget*, void* event, void* self);

    HWND m_owner;
    GtkWidget* m_ownerWindow;  // cleared by GLib when the owner's window goes (a weak pointer)
    bool m_hadOwnerWindow;
    GtkWidget* m_window = nullptr;
    int m_cancelAnswer = IDCANCEL;
    int m_answer = IDCANCEL;
    bool m_running = false;
    bool m_ended = false;
};

}  // namespace kelo
