/*
 * Runs one HTML widget as a desktop window and rules on where its page may go. Create stores its
 * arguments and triggers WM_CREATE, whose handler OnCreate builds the frame window and the page
 * view; LoadContent works only after that. The view's signals lead to HandleNavigation and
 * HandleNewWindow, which keep an address in the view, refuse it, or pass it through the shared
 * browser gate. Window messages lead to the timer, command and script handlers. Each way of taking
 * the window down disconnects the signals before it frees the view.
 */
#include "engine/HtmlWidgetWnd.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <cstdlib>

#include "engine/EnginePaths.h"
#include "engine/LoginLink.h"
#include "engine/MainFrame.h"
#include "engine/SettingsDialog.h"
#include "engine/UserSession.h"
#include "platform/Trace.h"
#include "protocol/WidgetPackage.h"
#include "protocol/XmlText.h"

namespace kelo {

namespace {

constexpr char kHtmlClassName[] = "KeloWidgetHtmlClassWnd";
constexpr int kViewId = 100;

// The search goes on behind the inserted text, so a replacement that contains the searched text is
// not replaced again: "a" to "aa" turns "aba" into "aabaa".
void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
    // An empty search text matches at every position, and the loop would never reach the end.
    if (from.empty()) return;
    for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
        text.replace(pos, from.size(), to);
}

std::string AsciiLowerText(std::string text) {
    for (char& c : text) {
        // Bytes outside A to Z stay as they are, so UTF-8 text survives and the locale plays no
        // part.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// The address as the link rule reads it: spaces, "\" and "/" trimmed from both ends, lower case.
std::string LinkRuleText(const std::string& url) {
    auto trimmed = [](char c) { return c == ' ' || c == '\\' || c == '/'; };
    // last is one past the final character kept. A text of nothing but trimmed characters brings
    // it to 0 and yields an empty result, which HandleNavigation cancels; "/ABC/ " yields "abc".
    size_t last = url.size();
    while (last > 0 && trimmed(url[last - 1])) --last;
    size_t first = 0;
    while (first < last && trimmed(url[first])) ++first;
    return AsciiLowerText(url.substr(first, last - first));
}

bool IsLoginText(const std::string& text) {
    // Searching backwards from position 0 can match only at the start. The test is case-sensitive
    // and so relies on text from LinkRuleText.
    return text.rfind("login://", 0) == 0;
}

}  // namespace

WidgetMenu BuildHtmlWidgetMenu(const WidgetInstance& instance) {
    // Both halves start at 0, which is below the limit for preferences. That limit, 0x30000, is 3
    // shifted left by 16 bits.
    uint32_t high = 0, low = 0;
    ParseManifestVersion(instance.info.version, high, low);
    return {
        {kCommandAbout, "关于" + instance.info.name},
        {0, ""},
        {kCommandPreferences, "偏好设置", false, high >= 0x30000},
        {0, ""},
        {kCommandClose, "关闭"},
    };
}

std::string ReplaceStartPlaceholders(const std::string& path) {
    std::string result = path;
    const UserSession* session = GetUserSession();
    // With nobody signed in the placeholders stay in the path as written.
    if (session->user.empty()) return result;
    std::string login;
    // When no link can be made login is left empty, and "{login}" is then replaced by nothing.
    BuildLoginUrl(login);
    ReplaceAll(result, "{uid}", session->user);
    ReplaceAll(result, "{login}", login);
    return result;
}

// CWidgetContainer is the first base in the class declaration, so it is already built when *this
// is handed to CWidgetStartupWnd. The handlers are registered here because WM_CREATE arrives
// during Create.
CHtmlWidgetWnd::CHtmlWidgetWnd(HWND mainFrame, const WidgetInstance& instance)
    : CWidgetStartupWnd(*this, mainFrame, instance, kHtmlAnimationTimer) {
    OnMessage(WM_CREATE, [this](WPARAM, LPARAM) { return OnCreate(); });
    OnMessage(WM_TIMER, [this](WPARAM id, LPARAM) { return OnTimer(id); });
    OnMessage(WM_COMMAND, [this](WPARAM id, LPARAM) { return OnCommand(id); });
    OnMessage(WM_JSCALL, [this](WPARAM, LPARAM l) { return OnJsCall(l); });
}

CHtmlWidgetWnd::~CHtmlWidgetWnd() {
    // The slots capture this, so they are cut off before any part they use is torn down. The view
    // goes before the frame window whose client area it was created in.
    DisconnectView();
    DestroyMenu();
    m_view.reset();
    DestroyFrameWindow();
}

void CHtmlWidgetWnd::LoadSkin(const std::string& widgetFolder) {
    // The four borders are read by OnCreate, so the skin has to be loaded before Create. Only when
    // LoadSkinFile reports failure are the single images looked up in the widget's folder.
    if (LoadSkinFile(widgetFolder, m_skinBorders[0], m_skinBorders[1], m_skinBorders[2], m_skinBorders[3]))
        return;
    std::string folder = FolderWithSlash(widgetFolder);
    m_closeNormal.Load(ResolveUnpackedFileInside(folder, "close_0_new.bmp"));
    m_closeHot.Load(ResolveUnpackedFileInside(folder, "close_1_new.bmp"));
    m_minimizeNormal.Load(ResolveUnpackedFileInside(folder, "min_0_new.bmp"));
    m_minimizeHot.Load(ResolveUnpackedFileInside(folder, "min_1_new.bmp"));
    m_background.Load(ResolveUnpackedFileInside(folder, "background.png"));
}

int32_t CHtmlWidgetWnd::OnScriptCall(const std::string& name, const std::vector<std::string>& arguments,
                                     std::string& reply, std::string&) {
    return HandleWidgetDataCall(m_instance, name, arguments, reply);
}

// --- IWidgetStartupWnd ---

bool CHtmlWidgetWnd::Create(uint32_t style, HWND, const RECT& rect, uint32_t exStyle) {
    // One object holds one window at a time: a second Create while the first lives is refused.
    if (GetHwnd() || !EnsureGtk()) return false;
    // Stored before MessageWindow::Create, because OnCreate takes the styles and the rectangle
    // from these members.
    m_createStyle = style;
    m_createExStyle = exStyle;
    m_createRect = rect;
    if (!MessageWindow::Create(kHtmlClassName, "")) return false;
    // The frame's part of the creation: the window's transparency and its title.
    if (exStyle & WS_EX_LAYERED) SetLayeredAlpha(static_cast<uint8_t>(std::clamp(m_instance.alpha, 0, 255)));
    SetWindowText(m_instance.info.name);
    gtk_window_set_title(GTK_WINDOW(GetGtkWindow()), m_instance.info.name.c_str());
    return true;
}

LRESULT CHtmlWidgetWnd::OnCreate() {
    if (!CreateFrameWindow(m_createStyle, m_createExStyle, m_createRect)) return -1;
    // A skin's borders take effect; where it names none the defaults apply.
    InitFrameMetrics(m_skinBorders[0], m_skinBorders[1], m_skinBorders[2], m_skinBorders[3]);
    SetStyleBits(GetStyle() | WS_CLIPCHILDREN);
    // The flag mirrors WS_CHILD; Reparent changes both together to keep them in step.
    m_embedded = (GetStyle() & WS_CHILD) ? 1 : 0;

    m_view = std::make_unique<CHtmlViewEx>();
    m_view->SetContextMenuMode(3);
    if (!m_view->Create(GetClientArea(), GetHwnd(), m_instance.info.unpackFolder, m_instance.info.id)) {
        Trace("engine: the page view of %s could not be made\n", m_instance.info.id.c_str());
        // The GTK window already exists here. It is destroyed with the failed view so that no
        // frame without a page remains, and -1 reports the failed creation.
        m_view.reset();
        DestroyGtkWindow();
        return -1;
    }
    (void)kViewId;
    m_view->SetInFrame(0);
    m_view->SetSilent(true);
    m_navigation = m_view->navigationSignal.connect(
        [this](const std::string& url, int* cancel) { HandleNavigation(url, cancel); });
    m_newWindow = m_view->newWindowSignal.connect(
        [this](const std::string& url, const std::string& method) { HandleNewWindow(url, method); });
    // Presses are noted in the same gate that is later handed to OpenForWidget for new windows and
    // login links.
    m_press = m_view->pressSignal.connect([this] { m_browserGate.NoteClick(); });
    return 0;
}

bool CHtmlWidgetWnd::LoadContent(const std::string& path, bool show) {
    // The main frame takes false as a failed start and deletes the window.
    if (!m_view || !m_view->IsCreated() || path.empty()) return false;
    m_view->Navigate(ReplaceStartPlaceholders(path));
    if (show && GetGtkWindow()) ShowFrameWindow();
    return true;
}

bool CHtmlWidgetWnd::Reparent(uint32_t style, HWND, uint32_t exStyle, int mode) {
    if (!GetGtkWindow()) return false;
    // GTK has no child windows across toplevels: only the styles and the embedded flag change.
    if (mode == 0) {
        // In mode 0 style names bits to add: 0x80000000 on a current 0x42000000 drops WS_CHILD and
        // gives 0x82000000.
        SetStyleBits(style | (GetStyle() & ~WS_CHILD));
        m_embedded = 0;
        if (exStyle & WS_EX_LAYERED)
            SetLayeredAlpha(static_cast<uint8_t>(std::clamp(m_instance.alpha, 0, 255)));
        return true;
    }
    if (mode == 1) {
        // In mode 1 style names bits to remove: 0x80000000 on a current 0x82000000 leaves
        // 0x02000000, and WS_CHILD makes it 0x42000000.
        SetStyleBits((GetStyle() & ~style) | WS_CHILD);
        m_embedded = 1;
        return true;
    }
    return false;
}

int CHtmlWidgetWnd::BringToTop() {
    if (GtkWidget* window = GetGtkWindow()) {
        // A GTK widget has no GdkWindow until it is realized, so there may be nothing to raise
        // yet.
        if (GdkWindow* gdk = gtk_widget_get_window(window)) gdk_window_raise(gdk);
    }
    // Setting the widget's own value again also ends a keep-above state that SetAllTopmost had
    // forced.
    SetTopmost(m_instance.topmost);
    return 1;
}

int CHtmlWidgetWnd::SetTopmost(int value) {
    if (GtkWidget* window = GetGtkWindow()) gtk_window_set_keep_above(GTK_WINDOW(window), value != 0);
    // Kept even when there is no window, so later calls of BringToTop apply it.
    m_instance.topmost = value;
    return 1;
}

void CHtmlWidgetWnd::SetAllTopmost(int value) {
    // A non-zero value lifts the window but leaves m_instance.topmost alone, so that 0 can restore
    // the widget's own choice: a widget with topmost 0 goes up on 1 and back down on 0.
    if (value) {
        if (GtkWidget* window = GetGtkWindow()) gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
    } else {
        SetTopmost(m_instance.topmost);
    }
}

// The main frame also calls this after CloseHandling has reported, when view and window are
// already gone, so every step must bear being repeated.
void CHtmlWidgetWnd::Delete() {
    DisconnectView();
    StopMoveAnimation();
    m_view.reset();
    DestroyFrameWindow();
}

void CHtmlWidgetWnd::DeliverMessage(const std::string&) {}

// --- Handlers ---

void CHtmlWidgetWnd::CloseHandling() {
    // Once closed the window is gone; a second close must not report again.
    if (!GetGtkWindow()) return;
    // The rectangle is taken while the window still exists and before the data is written, so the
    // saved position is the last one.
    m_instance.rectangle = GetWindowRect();
    WriteWidgetData(m_instance);
    DestroyMenu();
    DisconnectView();
    StopMoveAnimation();
    m_view.reset();
    DestroyFrameWindow();
    // Reported last, since the main frame answers the report by dropping this object.
    ReportClose();
}

WidgetMenu CHtmlWidgetWnd::MenuEntries() {
    return BuildHtmlWidgetMenu(m_instance);
}

void CHtmlWidgetWnd::DisconnectView() {
    m_navigation.disconnect();
    m_newWindow.disconnect();
    m_press.disconnect();
}

void CHtmlWidgetWnd::HandleNavigation(const std::string& url, int* cancel) {
    if (!cancel) return;
    // The lowered text serves the scheme tests only; the checks for the widget's own files get the
    // original url, because file paths are case-sensitive.
    std::string text = LinkRuleText(url);
    if (text.empty()) {
        *cancel = 1;
        return;
    }
    // A login address never loads in the view: it is cancelled first and then either opened in the
    // browser or refused.
    if (IsLoginText(text)) {
        *cancel = 1;
        // The link carries the user's token: only the widget's own pages may ask for it.
        if (!m_view || !m_view->CurrentPageTrusted()) {
            Trace("engine: login link from a page outside the widget refused\n");
            return;
        }
        OpenLoginLink(text);
        return;
    }
    // Inside the window: web pages, and files of the widget's own folder (its origin, or file addresses).
    bool allowed = text.rfind("http://", 0) == 0 || text.rfind("https://", 0) == 0 || text == "about:blank" ||
                   (m_view && m_view->IsTrustedUri(url)) ||
                   IsUrlInsideFolder(url, m_instance.info.unpackFolder);
    *cancel = allowed ? 0 : 1;
}

void CHtmlWidgetWnd::HandleNewWindow(const std::string& url, const std::string& method) {
    std::string text = LinkRuleText(url);
    if (IsLoginText(text)) {
        // Which frame asks for a new window is not told: while a frame of another site shows in the
        // widget's page, none may have the link.
        if (!m_view || !m_view->CurrentPageTrusted() || m_view->ForeignFrameShown()) {
            Trace(
                "engine: login link for a new window of widget %s refused: its page is not the widget's own "
                "alone\n",
                TraceEscaped(m_instance.info.id).c_str());
            return;
        }
        OpenLoginLink(text);
        return;
    }
    // The browser would get the address without the form's data: another request than the one sent.
    if (method != "GET") {
        Trace(
            "engine: widget %s posts a form into a new window; the browser cannot take it, nothing opened\n",
            TraceEscaped(m_instance.info.id).c_str());
        return;
    }
    // The address goes on as the page gave it, since trimming or lowering could change its path;
    // text was needed only for the login test.
    OpenForWidget(m_browserGate, m_instance.info.id, url);
}

void CHtmlWidgetWnd::OpenLoginLink(std::string text) {
    // BuildLoginUrl ends its result with an open redirect parameter, so the target has to be
    // appended last. When the token cannot be made, nothing is opened.
    ReplaceAll(text, "login://", "http://");
    std::string login;
    if (BuildLoginUrl(login)) OpenForWidget(m_browserGate, m_instance.info.id, login + text);
}

LRESULT CHtmlWidgetWnd::OnTimer(WPARAM id) {
    if (id == kHtmlAnimationTimer) return StepMoveAnimation();
    return DefWindowProc(WM_TIMER, id, 0);
}

LRESULT CHtmlWidgetWnd::OnCommand(WPARAM id) {
    switch (static_cast<int>(id)) {
        case kCommandAbout:
            ShowAboutBox();
            break;
        case kCommandPreferences:
            ShowSettingsDialog();
            break;
        case kCommandDelete:
            // Set ahead of CloseHandling so that the value is in place when the close is reported;
            // a plain close leaves it unchanged.
            m_closeKind = 1;
            CloseHandling();
            break;
        case kCommandClose:
            CloseHandling();
            break;
        default:
            break;
    }
    return 0;
}

void CHtmlWidgetWnd::ShowSettingsDialog() {
    CSetBaseDlg dialog(m_instance, GetHwnd(), GetGtkWindow());
    int answer = dialog.DoModal();
    // A close or quit command may have taken the window (and this object) while the dialog ran.
    if (!dialog.OwnerAlive() || answer != IDOK) return;
    const WidgetInstance& chosen = dialog.Instance();
    // SetTopmost stores the value itself, while the alpha has to be stored here; CloseHandling
    // later writes m_instance out.
    if (chosen.topmost != m_instance.topmost) SetTopmost(chosen.topmost);
    if (chosen.alpha != m_instance.alpha) {
        // Only the window gets the clamped value: a chosen 300 shows as 255 but is stored as 300,
        // so each use clamps again.
        SetLayeredAlpha(static_cast<uint8_t>(std::clamp(chosen.alpha, 0, 255)));
        m_instance.alpha = chosen.alpha;
    }
}

// The page's call; its promise resolves to the reply (GetWidgetData's "<string>...</string>").
LRESULT CHtmlWidgetWnd::OnJsCall(LPARAM raw) {
    if (!raw) return 0;
    const auto& record = *reinterpret_cast<const JsCallRecord*>(raw);
    std::string reply, spare;
    OnScriptCall(record.name, record.arguments, reply, spare);
    // The answer is sent whatever OnScriptCall returned, so a call with no result gets an empty
    // reply.
    if (record.reply) record.reply->Answer(reply);
    return 0;
}

}  // namespace kelo
