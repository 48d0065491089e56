#include "engine/FlashWidgetWnd.h"

#include <gtk/gtk.h>

#include <algorithm>

#include "engine/MainFrame.h"
#include "engine/MoviePlayer.h"
#include "platform/Trace.h"

namespace kelo {

namespace {
constexpr char kCloseWindowCall[] = "<invoke name='onCloseWindow'><arguments></arguments></invoke>";
}

CFlashWidgetWnd::CFlashWidgetWnd(HWND mainFrame, const WidgetInstance& instance)
    : m_instance(instance), m_mainFrame(mainFrame) {
    OnMessage(WM_TIMER, [this](WPARAM id, LPARAM) { return OnTimer(id); });
    OnMessage(WM_CLOSE, [this](WPARAM, LPARAM) {
        CloseHandling();
        return LRESULT(0);
    });
    OnMessage(WM_MOVE, [this](WPARAM, LPARAM point) {
        RepaintAfterMove(static_cast<int16_t>(point & 0xFFFF), static_cast<int16_t>((point >> 16) & 0xFFFF));
        if (GetGtkWindow()) m_instance.rectangle = GetWindowRect();
        return LRESULT(0);
    });
    OnMessage(WM_WIDGET_CONTEXTMENU, [this](WPARAM source, LPARAM) {
        if (source) Trace("engine: widget menu of %s\n", m_instance.info.id.c_str());
        return LRESULT(0);
    });
}

CFlashWidgetWnd::~CFlashWidgetWnd() {
    KillTimer(kFlashHoverTimer);
}

LRESULT CFlashWidgetWnd::OnCreateWindow() {
    if (CFlashHostWnd::OnCreateWindow() == -1) return -1;
    m_embedded = (GetStyle() & WS_CHILD) ? 1 : 0;
    if (Windowed() == 0) SetTimer(kFlashHoverTimer, kFlashHoverMs);
    return 0;
}

void CFlashWidgetWnd::OnFlashCallEvent(const std::string& request) {
    HandleFlashCallRequest(request);
}

int32_t CFlashWidgetWnd::OnFlashCall(const std::string& name, const std::vector<std::string>& arguments,
                                     std::string& reply, std::string&) {
    Trace("Flash调用C++主窗口的：%s\n", name.c_str());
    return HandleWidgetDataCall(m_instance, name, arguments, reply);
}

// --- IWidgetStartupWnd ---

bool CFlashWidgetWnd::Create(uint32_t style, HWND, const RECT& rect, uint32_t exStyle) {
    if (!CreateHostWindow(style, rect, exStyle)) return false;
    SetWindowText(m_instance.info.name);
    gtk_window_set_title(GTK_WINDOW(GetGtkWindow()), m_instance.info.name.c_str());
    return true;
}

int CFlashWidgetWnd::IsEmbedded() {
    return m_embedded;
}

bool CFlashWidgetWnd::LoadContent(const std::string& path, bool show) {
    // A file the player cannot play would leave an empty window that reports a start.
    if (!LooksLikeMovie(path)) {
        Trace("engine: not a movie file: %s\n", path.c_str());
        return false;
    }
    Control().SetContentFolder(m_instance.info.unpackFolder);
    Control().SetMovie(path);
    if (show && GetGtkWindow()) {
        PaintNow();
        ShowFrameWindow();
    }
    LoadMask(path);
    return true;
}

void CFlashWidgetWnd::GetRect(RECT& out) {
    out = m_instance.rectangle;
}

void CFlashWidgetWnd::SetRect(const RECT& rect) {
    m_instance.rectangle = rect;
}

bool CFlashWidgetWnd::Reparent(uint32_t style, HWND, uint32_t, int mode) {
    if (!GetGtkWindow()) return false;
    // GTK has no child windows across toplevels: only the styles and the embedded flag change.
    if (mode == 0) {
        SetStyleBits(style | (GetStyle() & ~WS_CHILD));
        m_embedded = 0;
        return true;
    }
    if (mode == 1) {
        SetStyleBits((GetStyle() & ~style) | WS_CHILD);
        m_embedded = 1;
        return true;
    }
    return false;
}

bool CFlashWidgetWnd::Animate(int steps, int intervalMs, const RECT* start, const RECT* target,
                              uint32_t flags) {
    if (!GetGtkWindow()) return false;
    if (!m_animator) {
        m_animator = std::make_unique<WindowAnimator>();
        m_animator->window = this;
    }
    return StartAnimation(start, target, m_animator.get(), steps, kFlashAnimationTimer,
                          static_cast<UINT>(std::max(1, intervalMs)), flags) == 1;
}

int CFlashWidgetWnd::BringToTop() {
    if (GtkWidget* window = GetGtkWindow()) {
        if (GdkWindow* gdk = gtk_widget_get_window(window)) gdk_window_raise(gdk);
    }
    SetTopmost(m_instance.topmost);
    return 1;
}

int CFlashWidgetWnd::SetTopmost(int value) {
    if (GtkWidget* window = GetGtkWindow()) gtk_window_set_keep_above(GTK_WINDOW(window), value != 0);
    m_instance.topmost = value;
    return 1;
}

void CFlashWidgetWnd::SetAllTopmost(int value) {
    if (value) {
        if (GtkWidget* window = GetGtkWindow()) gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
    } else {
        SetTopmost(m_instance.topmost);
    }
}

bool CFlashWidgetWnd::ReapplyTopmost() {
    if (!m_instance.filled) return false;
    SetTopmost(m_instance.topmost);
    return true;
}

std::string CFlashWidgetWnd::GetWidgetId() {
    return m_instance.info.id;
}

int CFlashWidgetWnd::GetWidgetType() {
    return m_instance.info.kind;
}

void CFlashWidgetWnd::Delete() {
    KillTimer(kFlashHoverTimer);
    if (m_animator) KillTimer(kFlashAnimationTimer);
    Control().DestroyControl();
    DestroyFrameWindow();
}

void CFlashWidgetWnd::Close() {
    CloseHandling();
}

void CFlashWidgetWnd::CloseAsHide() {
    m_closeKind = 1;
    Close();
}

void CFlashWidgetWnd::Update(int, const char*) {}

void CFlashWidgetWnd::DeliverMessage(const std::string& text) {
    if (text.empty()) return;
    CallMovie("<invoke name=\"onRecieveMessage\" returntype=\"xml\"><arguments><string>" + text +
              "</string></arguments></invoke>");
}

// --- Handlers ---

LRESULT CFlashWidgetWnd::OnTimer(WPARAM id) {
    if (id == kFlashHoverTimer) {
        OnHoverTick();
        return 0;
    }
    if (id == kFlashAnimationTimer) return m_animator ? StepAnimation(m_animator.get()) : 0;
    return DefWindowProc(WM_TIMER, id, 0);
}

void CFlashWidgetWnd::CloseHandling() {
    // Once closed the window is gone; a second close must not report again.
    if (!GetGtkWindow()) return;
    if (Windowed() == 0) KillTimer(kFlashHoverTimer);
    Trace("C++主窗口调用Flash：onCloseWindow\n");
    CallMovie(kCloseWindowCall);
    // The movie's answer may have closed the window already.
    if (!GetGtkWindow()) return;
    m_instance.rectangle = GetWindowRect();
    WriteWidgetData(m_instance);
    if (m_animator) KillTimer(kFlashAnimationTimer);
    Control().DestroyControl();
    DestroyFrameWindow();
    if (m_mainFrame)
        PostWidgetNotify(m_mainFrame, static_cast<WidgetNotifyKind>(m_closeKind), m_instance.info.id);
}

}  // namespace kelo
