/*
 * Opens, places and runs the extra windows that a widget's movie asks for. A request is parsed
 * into fields and turned into a rectangle inside the work area; Open then makes the window, and
 * Play, which needs that window, loads the movie and shows it. From then on the movie steers its
 * window through OnFlashCall, while the owner hears of buttons and closing through posted messages
 * that carry the window's handle. The owner may delete the object while a call into the movie is
 * running, which the shared m_alive flag makes visible.
 */
#include "engine/FlashChildWnd.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "engine/FlashWidgetWnd.h"
#include "engine/UserSession.h"
#include "engine/WidgetContainer.h"
#include "platform/Trace.h"
#include "protocol/XmlText.h"

namespace kelo {

namespace {
constexpr char kCloseWindowCall[] = "<invoke name='onCloseWindow'><arguments></arguments></invoke>";
}

// Returns false, with out untouched, only when the argument cannot be parsed; the fields
// themselves are not checked here.
bool ReadExtraWindowRequest(const std::string& argument, ExtraWindowRequest& out) {
    CallFragment fragment(argument);
    if (!fragment.Parsed()) return false;
    out.openFilePath = fragment.Text("openfilepath");
    out.style = fragment.Number("style");
    out.x = fragment.Number("x");
    out.y = fragment.Number("y");
    out.cx = fragment.Number("cx");
    out.cy = fragment.Number("cy");
    out.type = fragment.Number("type");
    out.uid = fragment.Text("uid");
    out.only = fragment.Number("only");
    return true;
}

// The size is cut first and the position clamped after, which keeps the clamp's lower bound from
// passing its upper one as long as the area is not inverted. In an area from 0 to 1920, a rect
// from 1800 to 2100 keeps its width of 300 and moves to 1620.
void FitIntoWorkArea(RECT& rect, const RECT& area) {
    const int width = std::min(rect.right - rect.left, area.right - area.left);
    const int height = std::min(rect.bottom - rect.top, area.bottom - area.top);
    rect.left = std::clamp(rect.left, area.left, area.right - std::max(width, 0));
    rect.top = std::clamp(rect.top, area.top, area.bottom - std::max(height, 0));
    rect.right = rect.left + width;
    rect.bottom = rect.top + height;
}

bool PlaceExtraWindow(const ExtraWindowRequest& request, const RECT& owner, int cursorX, int cursorY,
                      const ScreenMetrics& screen, const RECT& area, int random, RECT& out) {
    // Bounded first, so that the placements below work with the size the window gets.
    int64_t width = request.cx, height = request.cy;
    // The requested size is that of the content, so the frame is added here; Open takes the same
    // amounts off again before it creates a captioned window. The sums are 64-bit, so a huge cx or
    // cy cannot overflow before it is cut to the area.
    if (request.style == 1) {
        height += FrameSystemMetrics::kCaption + FrameSystemMetrics::kBorder;
        width += 2 * FrameSystemMetrics::kBorder;
    }
    const int w = static_cast<int>(std::min<int64_t>(width, area.right - area.left));
    const int h = static_cast<int>(std::min<int64_t>(height, area.bottom - area.top));
    const int x = request.x, y = request.y, sw = screen.cx, sh = screen.cy;
    RECT r;
    switch (request.type) {
        case 0:
            r.left = owner.left + x;
            r.top = owner.top + y;
            r.right = r.left + w;
            r.bottom = r.top + h;
            ClampWidgetRect(r, sw, sh);
            break;
        case 1:
            r.left = cursorX + x;
            r.top = cursorY + y;
            r.right = r.left + w;
            r.bottom = r.top + h;
            // Near the right or bottom edge it opens left of and above the pointer.
            if (r.right > sw) {
                // The width is kept and the right edge ends x short of the screen's. With sw 1920,
                // the pointer at 1900, x 10 and w 200, left goes from 1910 to 1710 and right
                // becomes 1910.
                r.left += sw - r.right - x;
                r.right = sw - x;
            }
            if (r.bottom > sh) {
                // Vertically the bottom edge ends y above the pointer: with sh 1080, the pointer
                // at 1000, y 10 and h 200, top goes from 1010 to 790 and bottom becomes 990.
                r.top += cursorY - r.bottom - y;
                r.bottom = cursorY - y;
            }
            break;
        case 2:
            r = RECT{x, y, x + w, y + h};
            // Kept on the screen like the owner-relative and random places.
            ClampWidgetRect(r, sw, sh);
            break;
        case 3:
            r.left = (sw - w) / 2;
            r.top = (sh - h) / 2;
            r.right = r.left + w;
            r.bottom = r.top + h;
            break;
        case 4:
            // The halving keeps the corner in the upper left quarter of the screen: random 3000 on
            // a width of 1920 gives 1080, then 540. A screen size of zero would otherwise divide
            // by zero.
            r.left = (sw > 0 ? random % sw : 0) / 2;
            r.top = (sh > 0 ? random % sh : 0) / 2;
            r.right = r.left + w;
            r.bottom = r.top + h;
            ClampWidgetRect(r, sw, sh);
            break;
        default:
            return false;
    }
    // Applied to every type; the pointer and centred places have not been through ClampWidgetRect
    // before this.
    FitIntoWorkArea(r, area);
    out = r;
    return true;
}

// The handle in lower-case hexadecimal without a prefix, so 255 gives "ff"; 64 bits take at most
// 16 digits, which the buffer holds.
std::string ExtraWindowId(HWND window) {
    char text[24];
    std::snprintf(text, sizeof text, "%" PRIx64, static_cast<uint64_t>(HwndToInt(window)));
    return text;
}

CFlashChildWnd::CFlashChildWnd(CFlashWidgetWnd* owner, std::string uid, std::string data)
    : m_data(std::move(data)), m_uid(std::move(uid)), m_owner(owner), m_alive(std::make_shared<bool>(true)) {
    OnMessage(WM_TIMER, [this](WPARAM id, LPARAM) { return OnTimer(id); });
    OnMessage(WM_CLOSE, [this](WPARAM, LPARAM) {
        CloseHandling();
        return LRESULT(0);
    });
    OnMessage(WM_MOVE, [this](WPARAM, LPARAM point) {
        // The position comes as two signed 16-bit halves, x in the low one; the casts keep places
        // left of or above the screen negative, 0xFFF6 being -10.
        RepaintAfterMove(static_cast<int16_t>(point & 0xFFFF), static_cast<int16_t>((point >> 16) & 0xFFFF));
        return LRESULT(0);
    });
}

// Clears the flag that a CloseHandling still on the stack holds a copy of, and stops the timer,
// whose handler uses this object.
CFlashChildWnd::~CFlashChildWnd() {
    *m_alive = false;
    KillTimer(kFlashHoverTimer);
}

bool CFlashChildWnd::Open(int style, const RECT& rect, const std::string& title) {
    if (style == 0) {
        if (!CreateHostWindow(WS_POPUP | WS_SYSMENU | WS_MINIMIZEBOX, rect, WS_EX_TOOLWINDOW)) return false;
        // A layered top-level window.
        SetExStyleBits(GetExStyle() | WS_EX_LAYERED);
        SetStyleBits(GetStyle() & ~WS_CHILD);
        m_embedded = 0;
        return true;
    }
    if (style != 1) return false;
    // Set before the window is made, because OnCreateWindow starts the hover timer only when
    // Windowed() is 0.
    SetWindowed(1);
    SetSkinned(0);
    // The window manager draws the caption and borders around what the window is given.
    RECT content{rect.left, rect.top, rect.right - 2 * FrameSystemMetrics::kBorder,
                 rect.bottom - FrameSystemMetrics::kCaption - FrameSystemMetrics::kBorder};
    if (!CreateHostWindow(WS_POPUP | WS_CAPTION | WS_SYSMENU, content, WS_EX_TOOLWINDOW)) return false;
    SetWindowTitle(title);
    return true;
}

void CFlashChildWnd::Play(const std::string& contentFolder, const std::string& moviePath) {
    Control().SetContentFolder(contentFolder);
    Control().SetMovie(moviePath);
    // A frameless window is painted before it is shown, so it does not first appear without its
    // picture.
    if (Windowed() == 0) PaintNow();
    ShowFrameWindow();
    LoadMask(moviePath);
}

LRESULT CFlashChildWnd::OnCreateWindow() {
    if (CFlashHostWnd::OnCreateWindow() == -1) return -1;
    m_embedded = (GetStyle() & WS_CHILD) ? 1 : 0;
    if (Windowed() == 0) SetTimer(kFlashHoverTimer, kFlashHoverMs);
    // Kept apart from the window, since CloseHandling still has to report this handle after the
    // window is destroyed.
    m_handle = GetHwnd();
    m_windowId = ExtraWindowId(m_handle);
    return 0;
}

void CFlashChildWnd::OnFlashCallEvent(const std::string& request) {
    HandleFlashCallRequest(request);
}

// Posted rather than sent, so the owner acts on it after the movie's current call has returned;
// without an owner nothing happens.
void CFlashChildWnd::Report(FlashChildReport kind) {
    if (m_owner)
        PostMessage(m_owner->GetHwnd(), WM_FLASH_CHILD_NOTIFY, kind, reinterpret_cast<LPARAM>(m_handle));
}

// Carries out one call from the movie. The result is 0 when the window is gone, a needed argument
// is missing or the call is refused, and 1 otherwise, also for names not known here. Answers go
// into reply as an XML string element.
int32_t CFlashChildWnd::OnFlashCall(const std::string& name, const std::vector<std::string>& arguments,
                                    std::string& reply, std::string& spare) {
    if (!GetGtkWindow()) return 0;
    Trace("Flash调用C++子窗口的：%s\n", name.c_str());
    const std::string* argument = arguments.empty() ? nullptr : &arguments[0];
    // These calls act on a top-level window; in an embedded one they fall through to the end and
    // return 1 without effect.
    if (!(GetStyle() & WS_CHILD)) {
        if (name == "SetWindowAlpha") {
            if (!argument) return 0;
            SetWindowAlpha(std::atoi(argument->c_str()));
            return 1;
        }
        if (name == "CloseWindow") {
            // Posted, so that the movie's call returns before CloseHandling takes its control
            // down.
            PostMessage(GetHwnd(), WM_CLOSE, 0, 0);
            return 1;
        }
        if (name == "CloseSuperWindow" || name == "OnOk" || name == "OnCancel" || name == "OnApply") {
            Report(name == "OnOk"       ? kChildOk
                   : name == "OnCancel" ? kChildCancel
                   : name == "OnApply"  ? kChildApply
                                        : kChildCloseSuper);
            return 1;
        }
        if (name == "Minimize") {
            MinimizeWindow();
            return 1;
        }
        if (name == "SetTopWindow") {
            if (!argument) return 0;
            std::string value;
            if (CallFragment(*argument).Text("istop", value)) PlaceTopmost(std::atoi(value.c_str()) != 0);
            return 1;
        }
        if (name == "SetShowAlpha") {
            if (!argument) return 0;
            std::string value;
            if (CallFragment(*argument).Text("alpha", value)) {
                // Percent to the 0 to 255 range in whole numbers: 50 gives 127.
                SetBlendAlpha(std::atoi(value.c_str()) * 255 / 100);
                PaintNow();
            }
            return 1;
        }
        if (name == "SetWindowSize") {
            if (!argument) return 0;
            CallFragment fragment(*argument);
            int cx = fragment.Number("cx"), cy = fragment.Number("cy");
            if (cx && cy) {
                // No larger than the work area, as when the window was opened.
                const RECT area = GetWorkArea();
                ResizeWindow(std::min(cx, area.right - area.left), std::min(cy, area.bottom - area.top));
            }
            return 1;
        }
        if (name == "SetWindowPos") {
            if (!argument) return 0;
            CallFragment fragment(*argument);
            int x = fragment.Number("x"), y = fragment.Number("y");
            if (x && y) MoveWindowTopLeft(x, y);
            return 1;
        }
    }
    if (name == "NewWindow") {
        if (!m_owner) return 0;
        // Further windows are opened by the widget's own window, whose result and reply go back to
        // the movie unchanged.
        return m_owner->OnFlashCall(name, arguments, reply, spare);
    }
    if (name == "GetWinState") {
        reply = Windowed() == 0 ? "<string>desktop</string>" : "<string>web</string>";
        return 1;
    }
    if (name == "GetWidgetData") {
        // The data is free text, so it is escaped to keep a '<' or '&' in it from breaking the
        // element.
        reply = "<string>" + XmlEscape(m_data) + "</string>";
        return 1;
    }
    if (name == "SetWidgetData") {
        if (!argument) return 0;
        m_data = *argument;
        return 1;
    }
    if (name == "GetUserAuthed") {
        // The user's session data goes only to a movie that the owner recognises as its own. The
        // check is made at each call, on the movie the control holds at that moment.
        if (!m_owner || !m_owner->IsOwnMovie(Control().GetMovie())) {
            Trace("engine: GetUserAuthed of a movie outside the widget refused\n");
            return 0;
        }
        const UserSession* session = GetUserSession();
        reply =
            "<string>" + XmlEscape(BuildUserInfoDocument(session->user, session->loginContext)) + "</string>";
        return 1;
    }
    if (name == "AcceptDropFiles") {
        DragAcceptFiles(true);
        return 1;
    }
    return 1;
}

void CFlashChildWnd::BringForward() {
    RaiseWindow();
}

// A non-zero value raises the window and remembers whether it was topmost before; zero restores
// that state. Calls should alternate, as a second raise in a row would remember the raised state.
void CFlashChildWnd::ApplyTopmost(int value) {
    if (value) {
        m_wasTopmost = IsTopmost() ? 1 : 0;
        PlaceTopmost(true);
    } else {
        PlaceTopmost(m_wasTopmost != 0);
    }
}

LRESULT CFlashChildWnd::OnTimer(WPARAM id) {
    if (id == kFlashHoverTimer) OnHoverTick();
    return 0;
}

// Does nothing once the window is gone, so a repeated WM_CLOSE is harmless.
void CFlashChildWnd::CloseHandling() {
    if (!GetGtkWindow()) return;
    if (Windowed() == 0) KillTimer(kFlashHoverTimer);
    // A copy on the stack, because m_alive itself goes with the object if the movie call leads to
    // its deletion.
    std::shared_ptr<bool> alive = m_alive;
    Trace("C++子窗口调用Flash：onCloseWindow\n");
    CallMovie(kCloseWindowCall);
    // The call turns the loop: the owner may have removed this window meanwhile.
    if (!*alive || !GetGtkWindow()) return;
    // The control goes before the window that holds it, and the report comes last, when nothing of
    // the window is left to use.
    Control().DestroyControl();
    DestroyFrameWindow();
    Report(kChildClosed);
}

}  // namespace kelo
