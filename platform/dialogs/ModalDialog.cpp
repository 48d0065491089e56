#include "platform/dialogs/ModalDialog.h"

#include <dlfcn.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/MessageLoop.h"
#include "platform/MessageWindow.h"
#include "platform/Trace.h"

namespace kelo {

namespace {

// Innermost last.
thread_local std::vector<ModalDialog*> t_running;

// A library that uses the dialogs may be loaded and freed at run time, but GTK cannot be unloaded once it
// ran (its types stay registered with GLib): it stays for the life of the process.
void KeepGtkLoaded() {
    for (const char* name : {"libgtk-3.so.0", "libgdk-3.so.0"})
        dlopen(name, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
}

}  // namespace

// A display that could not be opened is tried again at the next call: an X server that was busy or
// resetting must not keep every later window from being made.
bool EnsureGuiDisplay() {
    static std::mutex lock;
    static bool ready = false;
    static std::thread::id owner;
    std::lock_guard<std::mutex> hold(lock);
    if (!ready) {
        // GDK's events come through GLib's default context, so GTK can run only on the thread whose loop
        // serves that context (the main thread); another thread asking first starts nothing.
        if (ThreadMainContext() != g_main_context_default()) return false;
        owner = std::this_thread::get_id();
        ready = gtk_init_check(nullptr, nullptr);
        KeepGtkLoaded();
    }
    return ready && owner == std::this_thread::get_id();
}

ModalDialog::ModalDialog(HWND owner, GtkWidget* ownerWindow)
    : m_owner(owner), m_ownerWindow(ownerWindow), m_hadOwnerWindow(ownerWindow != nullptr) {}

ModalDialog::~ModalDialog() {
    DestroyDialogWindow();
}

ModalDialog* ModalDialog::Active() {
    return t_running.empty() ? nullptr : t_running.back();
}

bool ModalDialog::OwnerAlive() const {
    if (m_owner && !IsWindow(m_owner)) return false;
    return !m_hadOwnerWindow || m_ownerWindow != nullptr;
}

void ModalDialog::EndDialog(int answer) {
    if (!m_running || m_ended) return;
    m_answer = answer;
    m_ended = true;
    // The loop may be waiting for a source; let it look again.
    g_main_context_wakeup(ThreadMainContext());
}

const char* ModalDialog::LoopEndReason() const {
    if (!OwnerAlive()) return "its owner window was destroyed";
    if (IsQuitPosted()) return "the program is ending";
    if (!m_window) return "its window was destroyed";
    return nullptr;
}

int ModalDialog::DoModal() {
    if (m_running) return -1;
    m_ended = false;
    m_answer = m_cancelAnswer;
    if (!EnsureGuiDisplay()) {
        Trace("%s: no display on this thread; answered %d without showing it\n", Name().c_str(),
              m_cancelAnswer);
        return m_cancelAnswer;
    }
    if (!OwnerAlive() || IsQuitPosted()) {
        Trace("%s: not shown, %s; answered %d\n", Name().c_str(),
              OwnerAlive() ? "the program is ending" : "its owner window is gone", m_cancelAnswer);
        return m_cancelAnswer;
    }
    m_window = CreateDialogWindow();
    if (!m_window) return -1;

    GtkWindow* dialog = GTK_WINDOW(m_window);
    g_signal_connect(m_window, "delete-event", G_CALLBACK(OnDeleteThunk), this);
    g_signal_connect(m_window, "key-press-event", G_CALLBACK(OnKeyThunk), this);
    g_object_add_weak_pointer(G_OBJECT(m_window), reinterpret_cast<gpointer*>(&m_window));

    // The dialog blocks its owner only: both go into a group of their own for the time of the dialog.
    GtkWindowGroup* group = gtk_window_group_new();
    GtkWindowGroup* ownerGroup = nullptr;
    if (m_ownerWindow) {
        g_object_add_weak_pointer(G_OBJECT(m_ownerWindow), reinterpret_cast<gpointer*>(&m_ownerWindow));
        GtkWindow* owner = GTK_WINDOW(m_ownerWindow);
        if (gtk_window_has_group(owner))
            ownerGroup = GTK_WINDOW_GROUP(g_object_ref(gtk_window_get_group(owner)));
        gtk_window_set_transient_for(dialog, owner);
        gtk_window_group_add_window(group, owner);
    }
    gtk_window_group_add_window(group, dialog);
    gtk_window_set_modal(dialog, TRUE);
    gtk_widget_show(m_window);

    m_running = true;
    t_running.push_back(this);
    GMainContext* context = ThreadMainContext();
    const char* reason = nullptr;
    while (!m_ended && !(reason = LoopEndReason())) g_main_context_iteration(context, TRUE);
    t_running.erase(std::find(t_running.begin(), t_running.end(), this));
    m_running = false;
    if (!m_ended) {
        Trace("%s: closed because %s; answered %d\n", Name().c_str(), reason, m_cancelAnswer);
        m_answer = m_cancelAnswer;
    }

    DestroyDialogWindow();
    if (m_ownerWindow) {
        g_object_remove_weak_pointer(G_OBJECT(m_ownerWindow), reinterpret_cast<gpointer*>(&m_ownerWindow));
        GtkWindow* owner = GTK_WINDOW(m_ownerWindow);
        if (ownerGroup)
            gtk_window_group_add_window(ownerGroup, owner);
        else
            gtk_window_group_remove_window(group, owner);
    }
    if (ownerGroup) g_object_unref(ownerGroup);
    g_object_unref(group);
    m_ended = false;
    return m_answer;
}

void ModalDialog::DestroyDialogWindow() {
    if (!m_window) return;
    GtkWidget* window = m_window;
    OnDestroyWindow();
    g_object_remove_weak_pointer(G_OBJECT(window), reinterpret_cast<gpointer*>(&m_window));
    m_window = nullptr;
    g_signal_handlers_disconnect_by_data(window, this);
    gtk_widget_destroy(window);
}

int ModalDialog::OnDeleteThunk(GtkWidget*, void*, void* self) {
    static_cast<ModalDialog*>(self)->OnCancel();
    return TRUE;  // the window stays until DoModal takes it down
}

int ModalDialog::OnKeyThunk(GtkWidget*, void* event, void* self) {
    auto* key = static_cast<GdkEventKey*>(event);
    if (key->keyval != GDK_KEY_Escape) return FALSE;
    static_cast<ModalDialog*>(self)->OnCancel();
    return TRUE;
}

}  // namespace kelo
