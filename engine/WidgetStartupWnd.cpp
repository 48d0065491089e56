/*
 * Connects one widget window to the engine: it hooks the window's close, move and context menu
 * messages, keeps the recorded rectangle in step with the window, and runs its popup menu and move
 * animation. Menu choices travel back as posted WM_COMMAND messages, and closing is reported to
 * the main frame with a kind set beforehand. The state is a copy of the instance given to the
 * constructor, so changes made here do not reach the caller's.
 */
#include "engine/WidgetStartupWnd.h"

#include <gtk/gtk.h>

#include <algorithm>

#include "engine/AboutDialog.h"
#include "engine/MainFrame.h"
#include "engine/WidgetContainer.h"

namespace kelo {

namespace {

void OnMenuItemActivate(GtkMenuItem* item, gpointer data) {
    auto command = static_cast<WPARAM>(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(item), "kelo-command")));
    // Posted: the command may destroy the window, which must not happen inside the menu's own signal.
    PostMessage(reinterpret_cast<HWND>(data), WM_COMMAND, command, 0);
}

}  // namespace

CWidgetStartupWnd::CWidgetStartupWnd(CWidgetContainer& window, HWND mainFrame, const WidgetInstance& instance,
                                     UINT_PTR animationTimer)
    : m_instance(instance), m_mainFrame(mainFrame), m_window(window), m_animationTimer(animationTimer) {
    // The handlers capture this object, so it has to stay alive for as long as the window can
    // deliver these messages.
    window.OnMessage(WM_CLOSE, [this](WPARAM, LPARAM) {
        CloseHandling();
        return LRESULT(0);
    });
    window.OnMessage(WM_MOVE, [this](WPARAM, LPARAM point) {
        // Each half is read as a signed 16-bit value, so 0xFFF6 gives -10 for a place left of or
        // above the origin. OnMoved runs before the recorded rectangle is renewed.
        OnMoved(static_cast<int16_t>(point & 0xFFFF), static_cast<int16_t>((point >> 16) & 0xFFFF));
        if (m_window.GetGtkWindow()) m_instance.rectangle = m_window.GetWindowRect();
        return LRESULT(0);
    });
    window.OnMessage(WM_WIDGET_CONTEXTMENU, [this](WPARAM w, LPARAM l) { return OnContextMenu(w, l); });
}

CWidgetStartupWnd::~CWidgetStartupWnd() {
    DestroyMenu();
}

void CWidgetStartupWnd::OnMoved(int, int) {}

int CWidgetStartupWnd::IsEmbedded() {
    return m_embedded;
}

void CWidgetStartupWnd::GetRect(RECT& out) {
    out = m_instance.rectangle;
}

// Changes the record alone; the window is not moved, and its next WM_MOVE writes the real
// rectangle over it.
void CWidgetStartupWnd::SetRect(const RECT& rect) {
    m_instance.rectangle = rect;
}

bool CWidgetStartupWnd::Animate(int steps, int intervalMs, const RECT* start, const RECT* target,
                                uint32_t flags) {
    if (!m_window.GetGtkWindow()) return false;
    if (!m_animator) {
        m_animator = std::make_unique<WindowAnimator>();
        m_animator->window = &m_window;
    }
    return StartAnimation(start, target, m_animator.get(), steps, m_animationTimer,
                          static_cast<UINT>(std::max(1, intervalMs)), flags) == 1;
}

bool CWidgetStartupWnd::ReapplyTopmost() {
    if (!m_instance.filled) return false;
    SetTopmost(m_instance.topmost);
    return true;
}

std::string CWidgetStartupWnd::GetWidgetId() {
    return m_instance.info.id;
}

int CWidgetStartupWnd::GetWidgetType() {
    return m_instance.info.kind;
}

void CWidgetStartupWnd::Close() {
    CloseHandling();
}

void CWidgetStartupWnd::CloseAsHide() {
    // Set before closing because ReportClose reads it as the kind to send.
    m_closeKind = 1;
    Close();
}

void CWidgetStartupWnd::Update(int, const char*) {}

LRESULT CWidgetStartupWnd::StepMoveAnimation() {
    return m_animator ? StepAnimation(m_animator.get()) : 0;
}

void CWidgetStartupWnd::StopMoveAnimation() {
    if (m_animator) m_window.KillTimer(m_animationTimer);
}

// Clearing the pointer lets the destructor and the next context menu both call this without
// destroying a menu twice.
void CWidgetStartupWnd::DestroyMenu() {
    if (!m_menu) return;
    gtk_widget_destroy(m_menu);
    m_menu = nullptr;
}

void CWidgetStartupWnd::ShowAboutBox() {
    CAboutDlg box(m_instance, m_window.GetHwnd(), m_window.GetGtkWindow());
    box.DoModal();
}

void CWidgetStartupWnd::ReportClose() {
    if (m_mainFrame)
        PostWidgetNotify(m_mainFrame, static_cast<WidgetNotifyKind>(m_closeKind), m_instance.info.id);
}

LRESULT CWidgetStartupWnd::OnContextMenu(WPARAM source, LPARAM point) {
    GtkWidget* frameWindow = m_window.GetGtkWindow();
    if (!source || !frameWindow) return 0;
    int x = static_cast<int16_t>(point & 0xFFFF);
    int y = static_cast<int16_t>((point >> 16) & 0xFFFF);
    DestroyMenu();
    m_menu = gtk_menu_new();
    for (const WidgetMenuEntry& entry : MenuEntries()) {
        GtkWidget* item;
        if (!entry.command) {
            item = gtk_separator_menu_item_new();
        } else if (entry.checked) {
            item = gtk_check_menu_item_new_with_label(entry.text.c_str());
            // Done before the signal is connected below: setting a check item active emits
            // "activate", which would post the command while the menu is still being built.
            gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), TRUE);
        } else {
            item = gtk_menu_item_new_with_label(entry.text.c_str());
        }
        if (entry.command) {
            g_object_set_data(G_OBJECT(item), "kelo-command", GINT_TO_POINTER(entry.command));
            gtk_widget_set_sensitive(item, entry.enabled);
            g_signal_connect(item, "activate", G_CALLBACK(OnMenuItemActivate), m_window.GetHwnd());
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(m_menu), item);
        gtk_widget_show(item);
    }
    GdkWindow* gdk = gtk_widget_get_window(frameWindow);
    // A GTK window has no GdkWindow until it is realized; the menu built so far stays in m_menu
    // for DestroyMenu.
    if (!gdk) return 0;
    RECT window = m_window.GetWindowRect();
    // The point is made relative to the window: 500, 400 with the window at 450, 380 gives 50, 20.
    // The popup call returns while the menu is showing, so m_menu has to keep it afterwards.
    GdkRectangle anchor{x - window.left, y - window.top, 1, 1};
    gtk_menu_popup_at_rect(GTK_MENU(m_menu), gdk, &anchor, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST,
                           nullptr);
    return 0;
}

}  // namespace kelo
