/*
 * Runs the main window of a movie widget: it answers the calls its movie makes, owns the extra
 * windows that movie opens, and carries out timers, menu commands and closing. A movie request
 * goes through HandleFlashCallRequest to OnFlashCall, which works on the window, the extra windows
 * or m_instance, the widget record that is saved with WriteWidgetData. Extra windows report back
 * through OnChildNotify, and data they change is handed to the other movies with onInitAgain. A
 * call into a movie can run the message loop and destroy this object, so such code keeps a copy of
 * m_alive and tests it before touching members again.
 */
#include "engine/FlashWidgetWnd.h"

#include <gtk/gtk.h>
#include <tinyxml.h>

#include <algorithm>
#include <cstdlib>

#include "engine/EnginePaths.h"
#include "engine/FlashChildWnd.h"
#include "engine/HtmlViewEx.h"
#include "engine/LoginLink.h"
#include "engine/MainFrame.h"
#include "engine/MoviePlayer.h"
#include "engine/UserSession.h"
#include "foundation/XmlDocument.h"
#include "platform/Trace.h"
#include "platform/dialogs/MessageBox.h"
#include "protocol/WidgetPackage.h"
#include "protocol/XmlText.h"

namespace kelo {

namespace {

// Requests without arguments, passed to CallMovie as they stand. The name has to match the movie's
// function letter for letter, so the spelling of onOpenSeting is part of the interface.
constexpr char kCloseWindowCall[] = "<invoke name='onCloseWindow'><arguments></arguments></invoke>";
constexpr char kInitAgainCall[] = "<invoke name='onInitAgain'><arguments></arguments></invoke>";
constexpr char kOpenSettingsCall[] = "<invoke name='onOpenSeting'><arguments></arguments></invoke>";

// OnAllInit's calls into the extra windows' movies, made once the main movie's call has been answered: all
// movies share one web process, which runs nothing else while a movie waits for the engine.
constexpr UINT WM_FLASH_REINIT = WM_APP + 0x122;

}  // namespace

// --- Call arguments ---

CallFragment::CallFragment(const std::string& text) : m_doc(std::make_unique<TiXmlDocument>()) {
    // The result is kept because Element answers null for a text that did not parse; callers then
    // see the same as for a missing element.
    m_parsed = ParseXmlExact(*m_doc, text);
}

CallFragment::~CallFragment() = default;

// Finds top-level elements only. The pointer belongs to m_doc, so it must not be used after the
// fragment is gone.
const TiXmlElement* CallFragment::Element(const char* name) const {
    return m_parsed ? m_doc->FirstChildElement(name) : nullptr;
}

// True only for an element with text in it: "<istop>0</istop>" gives true and "0", while
// "<istop></istop>" and a missing element both give false.
bool CallFragment::Text(const char* name, std::string& out) const {
    out.clear();
    return ElementText(Element(name), out) && !out.empty();
}

std::string CallFragment::Text(const char* name) const {
    std::string out;
    Text(name, out);
    return out;
}

// Text that is missing or does not start with a number gives 0, which a caller cannot tell from a
// real 0; "12px" gives 12.
int CallFragment::Number(const char* name) const {
    return std::atoi(Text(name).c_str());
}

// Returns the context element with its own tags, printed anew from the parsed tree, so its white
// space may differ from what the movie sent. Empty when there is no top-level context, which
// MessageCall takes as nothing to post.
std::string PrintMessagePayload(const std::string& argument) {
    CallFragment fragment(argument);
    const TiXmlElement* context = fragment.Element("context");
    if (!context) return {};
    TiXmlPrinter printer;
    context->Accept(&printer);
    return printer.Str();
}

// The result is itself an XML document, so UserInfoReply has to escape it before putting it into a
// string element.
std::string BuildUserInfoDocument(const std::string& user, const std::string& login) {
    CXmlDocument document;
    document.SetDocument("<?xml version=\"1.0\" encoding=\"utf-8\"?><UserInfo></UserInfo>");
    if (document.FindElement("UserInfo") && document.EnterElement()) {
        document.AddElement("user", user.c_str(), false, false);
        document.AddElement("login", login.c_str(), false, false);
    }
    return document.GetDocumentText();
}

std::vector<WidgetMenuEntry> BuildFlashWidgetMenu(const WidgetInstance& instance, bool engineHasMainWindow) {
    uint32_t high = 0, low = 0;
    ParseManifestVersion(instance.info.version, high, low);
    // The widget's own items go where the anchor stands: together, before the menu's last entries.
    WidgetMenu menu = {
        {kCommandAbout, engineHasMainWindow ? "关于" + instance.info.name : "关于"},
        {0, ""},
        {kCommandPreferences, "偏好设置", false, high >= 0x30000},
        {kWidgetMenuAnchor, ""},
        {0, ""},
        {kCommandClose, "关闭"},
    };
    InsertWidgetMenuItems(instance, &menu);
    // The anchor only marks a position, so it is dropped after the insertion has used it, whether
    // or not the widget added items.
    std::erase_if(menu, [](const WidgetMenuEntry& entry) { return entry.command == kWidgetMenuAnchor; });
    return menu;
}

// --- The window ---

CFlashWidgetWnd::CFlashWidgetWnd(HWND mainFrame, const WidgetInstance& instance)
    : CWidgetStartupWnd(*this, mainFrame, instance, kFlashAnimationTimer),
      m_alive(std::make_shared<bool>(true)) {
    // The handlers capture this, so they may run only while the object lives. WM_FLASH_REINIT
    // passes null as the exception, which makes ReinitExtraWindows reach each extra window.
    OnMessage(WM_TIMER, [this](WPARAM id, LPARAM) { return OnTimer(id); });
    OnMessage(WM_COMMAND, [this](WPARAM id, LPARAM) { return OnCommand(id); });
    OnMessage(WM_FLASH_CHILD_NOTIFY, [this](WPARAM w, LPARAM l) { return OnChildNotify(w, l); });
    OnMessage(WM_FLASH_REINIT, [this](WPARAM, LPARAM) {
        ReinitExtraWindows(nullptr);
        return LRESULT(0);
    });
}

// Clearing the flag comes first: a method further up the stack that holds a copy of m_alive then
// knows the object is gone. The extra windows were given a pointer to this window, so they are
// destroyed here while its members still exist.
CFlashWidgetWnd::~CFlashWidgetWnd() {
    *m_alive = false;
    KillTimer(kFlashHoverTimer);
    DestroyMenu();
    m_extraWindows.clear();
}

void CFlashWidgetWnd::OnMoved(int x, int y) {
    RepaintAfterMove(x, y);
}

LRESULT CFlashWidgetWnd::OnCreateWindow() {
    // The base must succeed before the style is read or a timer set; -1 is passed on and fails the
    // creation.
    if (CFlashHostWnd::OnCreateWindow() == -1) return -1;
    m_embedded = (GetStyle() & WS_CHILD) ? 1 : 0;
    if (Windowed() == 0) SetTimer(kFlashHoverTimer, kFlashHoverMs);
    return 0;
}

void CFlashWidgetWnd::OnFlashCallEvent(const std::string& request) {
    HandleFlashCallRequest(request);
}

bool CFlashWidgetWnd::IsOwnMovie(const std::string& path) const {
    return IsUrlInsideFolder(path, m_instance.info.unpackFolder);
}

// Returns non-zero for a handled call and 0 for one that lacks a needed argument or is refused. A
// reply is itself XML, such as "<string>desktop</string>". Names not settled here end in
// HandleWidgetDataCall, whose result is returned.
int32_t CFlashWidgetWnd::OnFlashCall(const std::string& name, const std::vector<std::string>& arguments,
                                     std::string& reply, std::string&) {
    Trace("Flash调用C++主窗口的：%s\n", name.c_str());
    // Points into the caller's vector, or is null when the movie gave no arguments, so each branch
    // that reads it tests it first.
    const std::string* argument = arguments.empty() ? nullptr : &arguments[0];
    // Calls on the window itself; a child window leaves them to the widget-data calls, which do nothing.
    if (!(GetStyle() & WS_CHILD)) {
        if (name == "SetWindowAlpha") {
            if (!argument) return 0;
            SetWindowAlpha(std::atoi(argument->c_str()));
            return 1;
        }
        if (name == "CloseWindow") {
            // Posted, so that the close is handled by the message loop after this call has
            // returned to the movie that made it.
            PostMessage(GetHwnd(), WM_CLOSE, 0, 0);
            return 1;
        }
        if (name == "Minimize") return 1;
        if (name == "ShowHide") {
            HideFrameWindow();
            return 1;
        }
        if (name == "ShowWindow") {
            ShowFrameWindow();
            return 1;
        }
        if (name == "BringWindowToTop") {
            BringToTop();
            return 1;
        }
        if (name == "SetTopWindow") {
            if (!argument) return 0;
            std::string value;
            // A missing or empty istop leaves the placement as it was, and the call still counts
            // as handled.
            if (CallFragment(*argument).Text("istop", value)) SetTopmost(std::atoi(value.c_str()));
            return 1;
        }
        if (name == "SetShowAlpha") {
            if (!argument) return 0;
            std::string value;
            if (CallFragment(*argument).Text("alpha", value)) {
                // The window takes the blend alpha; the instance keeps the percent the movie gave.
                int percent = std::atoi(value.c_str());
                // Whole-number scaling from percent to the 0 to 255 range: 100 gives 255, and 50
                // gives 12750 / 100 = 127. The paint that follows makes the new alpha visible
                // without waiting for the movie's next frame.
                SetBlendAlpha(percent * 255 / 100);
                PaintNow();
                m_instance.alpha = percent;
            }
            return 1;
        }
    }
    if (name == "GetWinState") {
        reply = Windowed() == 0 ? "<string>desktop</string>" : "<string>web</string>";
        return 1;
    }
    if (name == "CloseChildWindow") {
        if (!argument) return 0;
        // An id that no open window has closes nothing; the movie still gets 1.
        CloseExtraWindow(CallFragment(*argument).Text("window"));
        return 1;
    }
    if (name == "NewWindow") {
        if (!argument) return 0;
        // A refused window gives an empty id, so the movie receives
        // "<string><window></window></string>" and can tell from that.
        reply = "<string><window>" + OpenExtraWindow(*argument) + "</window></string>";
        return 1;
    }
    if (name == "GetUserAuthed") {
        // The user's id and login token go to the widget's own movies only.
        if (!IsOwnMovie(Control().GetMovie())) {
            Trace("engine: GetUserAuthed of a movie outside the widget refused\n");
            return 0;
        }
        reply = UserInfoReply();
        return 1;
    }
    if (name == "OnAllInit") {
        PostMessage(GetHwnd(), WM_FLASH_REINIT, 0, 0);
        return 1;
    }
    if (name == "SubscibeMessage" || name == "SendMessage" || name == "UnSubscibeMessage")
        return MessageCall(name, arguments);
    if (name == "AcceptDropFiles") DragAcceptFiles(true);
    if (name == "GetWidgetData") {
        // The data is the string's text, escaped: the movie gets back exactly what it stored.
        reply = "<string>" + XmlEscape(m_instance.data) + "</string>";
        return 1;
    }
    return HandleWidgetDataCall(m_instance, name, arguments, reply);
}

int32_t CFlashWidgetWnd::MessageCall(const std::string& name, const std::vector<std::string>& arguments) {
    if (!arguments.empty()) Trace("Flash调用C++主窗口的%s,参数：%s\n", name.c_str(), arguments[0].c_str());
    // 0 means the call could not be taken, for want of a main frame or an argument. An argument
    // without a context element gives 1 below, though nothing is posted.
    if (!m_mainFrame || arguments.empty()) return 0;
    std::string payload = PrintMessagePayload(arguments[0]);
    if (payload.empty()) return 1;
    // Anything that is neither of the first two names becomes an unsubscribe, so a new message
    // call in OnFlashCall needs its own case here.
    WidgetNotifyKind kind = name == "SubscibeMessage" ? kWidgetSubscribe
                            : name == "SendMessage"   ? kWidgetSend
                                                      : kWidgetUnsubscribe;
    PostWidgetRequest(m_mainFrame, kind, m_instance.info.id, payload);
    return 1;
}

std::string CFlashWidgetWnd::UserInfoReply() {
    std::string login;
    BuildLoginUrl(login);
    // The document is the string's text: escaped, so that the movie gets it whole.
    return "<string>" + XmlEscape(BuildUserInfoDocument(GetUserSession()->user, login)) + "</string>";
}

// --- IWidgetStartupWnd ---

bool CFlashWidgetWnd::Create(uint32_t style, HWND, const RECT& rect, uint32_t exStyle) {
    if (!CreateHostWindow(style, rect, exStyle)) return false;
    SetWindowTitle(m_instance.info.name);
    return true;
}

bool CFlashWidgetWnd::LoadContent(const std::string& path, bool show) {
    // A file the player cannot play would leave an empty window that reports a start.
    if (!LooksLikeMovie(path)) {
        Trace("engine: not a movie file: %s\n", path.c_str());
        return false;
    }
    // The folder goes in before the movie, so that it is already known when the movie starts
    // loading.
    Control().SetContentFolder(m_instance.info.unpackFolder);
    Control().SetMovie(path);
    // Painting comes before showing, so that the window does not first appear without its picture.
    // With show false the movie is loaded and the window's visibility is left alone.
    if (show && GetGtkWindow()) {
        PaintNow();
        ShowFrameWindow();
    }
    // The result is not tested: a movie for which no mask could be loaded still counts as started.
    LoadMask(path);
    return true;
}

bool CFlashWidgetWnd::Reparent(uint32_t style, HWND, uint32_t exStyle, int mode) {
    if (!GetGtkWindow()) return false;
    // GTK has no child windows across toplevels: only the styles and the embedded flag change.
    if (mode == 0) {
        SetExStyleBits(GetExStyle() | exStyle);
        // Only the old style loses WS_CHILD. This bit also decides whether OnFlashCall answers
        // calls on the window itself, such as CloseWindow and SetShowAlpha.
        SetStyleBits(style | (GetStyle() & ~WS_CHILD));
        m_embedded = 0;
        return true;
    }
    if (mode == 1) {
        SetExStyleBits(GetExStyle() & ~exStyle);
        // WS_CHILD is added last, so it stays set even if the bits being removed include it.
        SetStyleBits((GetStyle() & ~style) | WS_CHILD);
        m_embedded = 1;
        return true;
    }
    return false;
}

int CFlashWidgetWnd::BringToTop() {
    RaiseWindow();
    SetTopmost(m_instance.topmost);
    // The extra windows come forward after the main window, so that they are not left behind it.
    for (const auto& window : m_extraWindows) window->BringForward();
    return 1;
}

// Stores the value as the widget's own setting, which BringToTop and SetAllTopmost(0) apply again
// later.
int CFlashWidgetWnd::SetTopmost(int value) {
    PlaceTopmost(value != 0);
    m_instance.topmost = value;
    return 1;
}

// A temporary override: a non-zero value raises the main window without changing
// m_instance.topmost, and 0 returns to that setting. With a saved 0, SetAllTopmost(1) puts it on
// top and SetAllTopmost(0) takes it down; with a saved 1 it stays on top throughout.
void CFlashWidgetWnd::SetAllTopmost(int value) {
    if (value)
        PlaceTopmost(true);
    else
        SetTopmost(m_instance.topmost);
    for (const auto& window : m_extraWindows) {
        if (window->GetGtkWindow()) window->ApplyTopmost(value);
    }
}

// Takes everything down without calling the movie, saving the data or reporting a close, all of
// which CloseHandling does. The control goes before the window that hosts it.
void CFlashWidgetWnd::Delete() {
    KillTimer(kFlashHoverTimer);
    StopMoveAnimation();
    m_extraWindows.clear();
    Control().DestroyControl();
    DestroyFrameWindow();
}

void CFlashWidgetWnd::DeliverMessage(const std::string& text) {
    if (text.empty()) return;
    // The text is the string's content, escaped when the call is made: the movie gets it as it was sent,
    // and a sender cannot add elements to the call.
    PostMovieCall("onRecieveMessage", text);
}

// --- Extra windows ---

std::string CFlashWidgetWnd::OpenExtraWindow(const std::string& argument) {
    // Returns the id of the window opened or reused, or an empty text when the request is refused
    // at any step.
    ExtraWindowRequest request;
    if (!ReadExtraWindowRequest(argument, request)) return {};
    // A request for a single window brings forward the open one with the same uid. An empty uid
    // identifies nothing, so it opens a new window each time.
    if (request.only && !request.uid.empty()) {
        for (const auto& window : m_extraWindows) {
            if (window->Uid() != request.uid) continue;
            window->BringForward();
            return window->WindowId();
        }
    }
    if (m_extraWindows.size() >= kMaxExtraWindows) {
        Trace("engine: extra window refused, %zu are open\n", m_extraWindows.size());
        return {};
    }
    // Only movies of the widget's own folder, whatever the name says.
    const std::string& folder = m_instance.info.unpackFolder;
    std::string movie = ResolveUnpackedFile(folder, request.openFilePath);
    if (movie.empty() || !IsUrlInsideFolder(movie, folder) || !LooksLikeMovie(movie)) {
        Trace("engine: extra window movie not in the widget's folder\n");
        return {};
    }
    if (request.style != 0 && request.style != 1) return {};
    // The pointer position stays 0, 0 when there is no display or no seat to ask.
    int cursorX = 0, cursorY = 0;
    if (GdkDisplay* display = gdk_display_get_default()) {
        if (GdkSeat* seat = gdk_display_get_default_seat(display))
            gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &cursorX, &cursorY);
    }
    RECT rect;
    if (!PlaceExtraWindow(request, GetWindowRect(), cursorX, cursorY, GetScreenMetrics(), GetWorkArea(),
                          std::rand(), rect))
        return {};

    std::unique_ptr<CFlashChildWnd> window = NewExtraWindow(request.uid, m_instance.data);
    window->LoadSkin(folder);
    // On failure the local unique_ptr destroys the half-made window, which has not yet entered the
    // list.
    if (!window->Open(request.style, rect, m_instance.info.name)) return {};
    window->Play(folder, movie);
    // The id is read before the move, because the pointer is null afterwards.
    std::string id = window->WindowId();
    m_extraWindows.push_back(std::move(window));
    return id;
}

std::unique_ptr<CFlashChildWnd> CFlashWidgetWnd::NewExtraWindow(const std::string& uid,
                                                                const std::string& data) {
    return std::make_unique<CFlashChildWnd>(this, uid, data);
}

// Looks a window up by handle because a posted report can arrive after its window was removed;
// null then tells the caller so. The list keeps ownership of what is returned.
CFlashChildWnd* CFlashWidgetWnd::FindExtraWindow(HWND handle) const {
    for (const auto& window : m_extraWindows) {
        if (window->Handle() == handle) return window.get();
    }
    return nullptr;
}

void CFlashWidgetWnd::CloseExtraWindow(const std::string& windowId) {
    for (const auto& window : m_extraWindows) {
        if (window->WindowId() == windowId) {
            // Return follows at once, since the removal erases from the vector this loop walks and
            // its iterators are no longer valid.
            RemoveExtraWindow(window.get());
            return;
        }
    }
}

void CFlashWidgetWnd::RemoveExtraWindow(CFlashChildWnd* window) {
    auto it = std::find_if(m_extraWindows.begin(), m_extraWindows.end(),
                           [window](const auto& w) { return w.get() == window; });
    if (it == m_extraWindows.end()) return;
    // Out of the list first: the window's destruction must not find itself there.
    std::unique_ptr<CFlashChildWnd> gone = std::move(*it);
    m_extraWindows.erase(it);
    gone.reset();
}

void CFlashWidgetWnd::ReinitExtraWindows(CFlashChildWnd* except) {
    // Each call turns the loop, which may close windows (or this one): the list is looked at afresh.
    std::vector<HWND> handles;
    for (const auto& window : m_extraWindows) {
        if (window.get() != except) handles.push_back(window->Handle());
    }
    std::shared_ptr<bool> alive = m_alive;
    for (HWND handle : handles) {
        // Tested before FindExtraWindow, which reads a member: the previous round's call may have
        // destroyed this object. The local copy keeps the flag itself readable.
        if (!*alive) return;
        CFlashChildWnd* window = FindExtraWindow(handle);
        if (!window) continue;
        // The new data is in place before the movie is told to start over, so that it does not
        // work from the old data.
        window->SetData(m_instance.data);
        Trace("C++子窗口调用Flash：onInitAgain\n");
        window->CallMovie(kInitAgainCall);
    }
}

void CFlashWidgetWnd::CallInitAgain() {
    Trace("C++主窗口调用Flash：onInitAgain\n");
    CallMovie(kInitAgainCall);
}

LRESULT CFlashWidgetWnd::OnChildNotify(WPARAM kind, LPARAM handle) {
    if (kind > kChildCloseSuper) return 0;
    // A report of a window already removed (closed with CloseChildWindow, say) is ignored.
    CFlashChildWnd* window = FindExtraWindow(reinterpret_cast<HWND>(handle));
    if (!window) return 0;
    std::shared_ptr<bool> alive = m_alive;
    switch (kind) {
        case kChildClosed:
        case kChildCancel:
            RemoveExtraWindow(window);
            break;
        case kChildOk:
        case kChildApply:
            // The child's data becomes the widget's and is saved before any movie hears of it.
            m_instance.data = window->Data();
            WriteWidgetData(m_instance);
            if (kind == kChildOk) {
                RemoveExtraWindow(window);
                // The removal destroyed the window, so the pointer is stale; null also means that
                // no window is left out below. After an apply the window stays open and is
                // skipped, as the data came from it.
                window = nullptr;
            }
            ReinitExtraWindows(window);
            // The flag is tested first, because GetGtkWindow may not be called on a destroyed
            // object.
            if (*alive && GetGtkWindow()) CallInitAgain();
            break;
        case kChildCloseSuper:
            RemoveExtraWindow(window);
            // The widget closes with its last extra window: with two open, the first such report
            // removes only its sender.
            if (m_extraWindows.empty()) CloseHandling();
            break;
    }
    return 0;
}

void CFlashWidgetWnd::CloseExtraWindows() {
    // The windows move to a local list, so that anything their destruction sets off finds
    // m_extraWindows already empty.
    std::vector<std::unique_ptr<CFlashChildWnd>> windows = std::move(m_extraWindows);
    m_extraWindows.clear();
    windows.clear();
}

// --- Handlers ---

LRESULT CFlashWidgetWnd::OnTimer(WPARAM id) {
    if (id == kFlashHoverTimer) {
        OnHoverTick();
        return 0;
    }
    if (id == kFlashAnimationTimer) return StepMoveAnimation();
    return DefWindowProc(WM_TIMER, id, 0);
}

LRESULT CFlashWidgetWnd::OnCommand(WPARAM id) {
    if (!GetGtkWindow()) return 0;
    int command = static_cast<int>(id);
    // Tested before the switch: numbers from kWidgetMenuCommandFirst up belong to the widget's own
    // items, so the engine's commands must stay below it. An empty call means the movie has
    // nothing to be told.
    if (command >= kWidgetMenuCommandFirst) {
        std::string call;
        InvokeWidgetMenuItem(m_instance, command, call);
        if (!call.empty()) CallMovie(call);
        return 0;
    }
    switch (command) {
        case kCommandAbout:
            ShowAboutBox();
            break;
        case kCommandPreferences:
            CallMovie(kOpenSettingsCall);
            break;
        case kCommandDelete:
            AskDelete();
            break;
        case kCommandClose:
            CloseHandling();
            break;
        default:
            break;
    }
    return 0;
}

void CFlashWidgetWnd::AskDelete() {
    // The handle is kept in a local because the question runs its own loop; afterwards IsWindow
    // can be asked without touching a member.
    HWND self = GetHwnd();
    int answer = MessageBox(self, GetGtkWindow(), "您确定要删除" + m_instance.info.name + "组件吗？", "删除",
                            MB_YESNO | MB_ICONQUESTION);
    // A close command may have taken the window (and this object) while the question was open.
    if (answer != IDYES || !IsWindow(self)) return;
    // Set before closing, since the object may no longer exist when CloseHandling returns.
    m_closeKind = 1;
    CloseHandling();
}

WidgetMenu CFlashWidgetWnd::MenuEntries() {
    return BuildFlashWidgetMenu(m_instance, m_mainFrame != nullptr);
}

void CFlashWidgetWnd::CloseHandling() {
    // Once closed the window is gone; a second close must not report again.
    if (!GetGtkWindow()) return;
    if (Windowed() == 0) KillTimer(kFlashHoverTimer);
    // The extra windows go before the main movie hears of the close.
    CloseExtraWindows();
    // Copied before the call into the movie, so that the check after it does not depend on this
    // object still existing.
    std::shared_ptr<bool> alive = m_alive;
    Trace("C++主窗口调用Flash：onCloseWindow\n");
    CallMovie(kCloseWindowCall);
    // The call turns the loop: the window (or this object) may have been closed meanwhile.
    if (!*alive || !GetGtkWindow()) return;
    // The rectangle can only be read while the window exists, so it is taken and saved before the
    // teardown below.
    m_instance.rectangle = GetWindowRect();
    WriteWidgetData(m_instance);
    DestroyMenu();
    StopMoveAnimation();
    Control().DestroyControl();
    DestroyFrameWindow();
    // Comes last, when the data is saved and the control and window are gone.
    ReportClose();
}

}  // namespace kelo
