#include "engine/MainFrame.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "engine/EnginePaths.h"
#include "engine/UserSession.h"
#include "engine/WidgetWindows.h"
#include "platform/MessageLoop.h"
#include "platform/RegisteredMessage.h"
#include "platform/Shell.h"
#include "platform/Trace.h"
#include "platform/WindowFinder.h"
#include "protocol/FenwoCommand.h"
#include "protocol/WidgetInfo.h"
#include "protocol/XmlText.h"

namespace kelo {

namespace {

constexpr char kFrameClassName[] = "KeloWidgetFrame";
constexpr char kFrameTitle[] = "KeloWidget";
constexpr int kHubMessageType = 100;
constexpr size_t kMaxHeldStarts = 64;
constexpr char kPackageExtension[] = ".fenwo";

// A text from the client on its way to the frame, counted in the backlog until it has been handled (or
// dropped, when the frame is gone).
struct HubText {
    HubText(const char* data, size_t size, std::shared_ptr<HubBacklog> counted)
        : text(data, size), backlog(std::move(counted)) {}
    ~HubText() { backlog->Release(text.size()); }
    HubText(const HubText&) = delete;
    HubText& operator=(const HubText&) = delete;
    std::string text;
    std::shared_ptr<HubBacklog> backlog;
};

// Package files are named after their widget's id: the id a failure is reported under when the command
// named none and the package could not be read. Empty when the name is no such file name.
std::string IdFromPackagePath(const std::string& path) {
    std::string name = path.substr(path.find_last_of('/') + 1);
    size_t length = sizeof kPackageExtension - 1;
    if (name.size() <= length || name.compare(name.size() - length, length, kPackageExtension) != 0)
        return {};
    name.resize(name.size() - length);
    return IsSafeWidgetId(name) ? name : std::string();
}

bool StartProgramTarget(const std::string& target) {
    if (target.rfind("http://", 0) == 0 || target.rfind("https://", 0) == 0) return OpenUrl(target);
    // The package reader made the program the manifest names runnable when it unpacked it, and nothing else.
    struct stat st {};
    if (stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || access(target.c_str(), X_OK) != 0) {
        Trace("engine: program widget target not runnable\n");
        return false;
    }
    if (SpawnDetached({target}) <= 0) {
        Trace("engine: program widget target could not be started\n");
        return false;
    }
    return true;
}

}  // namespace

void PostWidgetNotify(HWND frame, WidgetNotifyKind kind, const std::string& widgetId) {
    PostMessage(frame, WM_WIDGET_NOTIFY, kind, std::make_unique<std::string>(widgetId));
}

void PostWidgetRequest(HWND frame, WidgetNotifyKind kind, const std::string& widgetId,
                       const std::string& argument) {
    PostMessage(frame, WM_WIDGET_NOTIFY, kind,
                std::make_unique<WidgetNotifyRecord>(WidgetNotifyRecord{widgetId, argument}));
}

bool FindClientWindow() {
    UINT probe = RegisterWindowMessage(kClientProbeMessageName);
    bool found = false;
    EnumWindows([&](HWND window) {
        LRESULT answer = 0;
        if (SendMessageTimeout(window, probe, 0, 0, SMTO_ABORTIFHUNG | SMTO_BLOCK, 10000, &answer) &&
            answer == static_cast<LRESULT>(probe)) {
            found = true;
            return false;
        }
        return true;
    });
    return found;
}

FrameServices DefaultFrameServices() {
    FrameServices services;
    services.createWindow = CreateWidgetWindow;
    services.startProgram = StartProgramTarget;
    services.clientRunning = FindClientWindow;
    services.screen = GetScreenMetrics;
    return services;
}

CMainFrame::CMainFrame(std::unique_ptr<CVorraclient_> hub, FrameServices services)
    : m_hub(hub ? std::move(hub) : std::make_unique<CVorraclient_>()), m_services(std::move(services)) {
    m_hub->Load();
    OnMessage(WM_CREATE, [this](WPARAM, LPARAM) { return OnCreate(); });
    OnMessage(WM_SETFOCUS, [](WPARAM, LPARAM) { return LRESULT(0); });
    OnMessage(WM_WIDGET_NOTIFY, [this](WPARAM w, LPARAM l) { return OnWidgetNotify(w, l); });
    OnMessage(WM_HUB_MESSAGE, [this](WPARAM w, LPARAM l) { return OnHubMessage(w, l); });
    OnMessage(WM_HUB_STATUS, [this](WPARAM, LPARAM) { return OnHubStatus(); });
    OnMessage(WM_LAUNCH_PENDING, [this](WPARAM, LPARAM l) { return OnLaunchPending(l); });
    OnMessage(WM_TIMER, [this](WPARAM w, LPARAM) { return OnTimer(w); });
    OnMessage(WM_COPYDATA, [this](WPARAM, LPARAM l) { return OnCopyData(l); });
    OnMessage(WM_CLOSE, [this](WPARAM, LPARAM) { return OnClose(); });
}

bool HubBacklog::Admit(size_t bytes) {
    std::unique_lock hold(m_lock);
    m_room.wait(hold, [this] { return m_closed || m_bytes < kMaxBytes; });
    if (m_closed) return false;
    m_bytes += bytes;
    return true;
}

void HubBacklog::Release(size_t bytes) {
    std::lock_guard hold(m_lock);
    m_bytes -= std::min(bytes, m_bytes);
    m_room.notify_all();
}

void HubBacklog::Close() {
    std::lock_guard hold(m_lock);
    m_closed = true;
    m_room.notify_all();
}

CMainFrame::~CMainFrame() {
    m_postTarget = nullptr;
    m_hubBacklog->Close();
    // The hub's worker stops before the windows and the frame go.
    m_hub.reset();
    m_widgets.clear();
    Destroy();
}

bool CMainFrame::CreateFrame(bool publish) {
    return Create(kFrameClassName, kFrameTitle, publish);
}

LRESULT CMainFrame::OnCreate() {
    m_postTarget = GetHwnd();
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    m_hub->Create(this);
    ConnectHub();
    // Launched from the loop: making a widget window can take long on a busy machine, and until creation
    // returns the frame cannot be published for later engines, which hand their widgets over to it.
    if (!m_launch.pendingPath.empty()) {
        auto launch = std::make_unique<PendingLaunch>();
        if (m_launch.HasPendingPosition())
            launch->position = WidgetPoint{m_launch.pendingX, m_launch.pendingY};
        launch->packagePath = m_launch.pendingPath;
        launch->widgetId = m_launch.pendingId;
        PostMessage(GetHwnd(), WM_LAUNCH_PENDING, 0, std::move(launch));
    }
    SetTimer(kReconnectTimer, kReconnectMs);
    SetTimer(kClientProbeTimer, kClientProbeMs);
    m_launch.ClearPending();
    return 0;
}

LRESULT CMainFrame::OnLaunchPending(LPARAM record) {
    if (const auto* launch = reinterpret_cast<const PendingLaunch*>(record))
        LaunchWidget(launch->position, launch->packagePath, launch->widgetId);
    return 0;
}

// Connected, and then authenticated: the held start reports go once the hub takes them.
LRESULT CMainFrame::OnHubStatus() {
    if (!m_heldStarts.empty()) SendHeldStartReports();
    return 0;
}

void CMainFrame::ConnectHub() {
    IVorraClient* client = m_hub->Client();
    if (!client || m_launch.hubPort == -1) return;
    VorraPeer self = GetEnginePeer();
    client->Connect(&self, m_launch.hubPort, nullptr);
}

bool CMainFrame::HubConnected() const {
    IVorraClient* client = m_hub->Client();
    return client && client->GetState() == 1;
}

// False when the hub did not take the text: not connected, or connected but not yet authenticated (the
// hub client refuses to send until then). The hub client appends the zero byte that ends the text: with
// the text's own zero as well, the hub server's reader (which ends a message at its first zero byte) would
// take the second zero as the start of the next message.
bool CMainFrame::SendDocument(const std::string& text) {
    if (!HubConnected()) return false;
    return m_hub->Client()->Send(kHubMessageType, text.c_str(), static_cast<int>(text.size()), nullptr) == 0;
}

void CMainFrame::RequestSession() {
    SendDocument(WriteSessionRequest());
}

void CMainFrame::OnEvent(int code, int param, const VorraPeer*) {
    if (HWND target = m_postTarget) PostMessage(target, WM_HUB_STATUS, static_cast<WPARAM>(code), param);
}

void CMainFrame::OnData(int type, const char* data, int length, const VorraPeer* from) {
    // Commands come from the client, the hub server, only; routed messages of other peers are ignored.
    if (from || !data || length <= 0) return;
    HWND target = m_postTarget;
    if (!target) return;
    size_t size = 0;
    while (size < static_cast<size_t>(length) && data[size] != '\0') ++size;
    if (!m_hubBacklog->Admit(size)) return;
    PostMessage(target, WM_HUB_MESSAGE, static_cast<WPARAM>(type),
                std::make_unique<HubText>(data, size, m_hubBacklog));
}

LRESULT CMainFrame::OnHubMessage(WPARAM type, LPARAM text) {
    if (type == kHubMessageType && text) HandleCommand(reinterpret_cast<const HubText*>(text)->text);
    return 0;
}

IWidgetStartupWnd* CMainFrame::Running(const std::string& id) const {
    auto it = m_widgets.find(id);
    return it == m_widgets.end() ? nullptr : it->second.get();
}

void CMainFrame::HandleCommand(const std::string& text) {
    EngineCommand command = ReadEngineCommand(text);
    using Kind = EngineCommand::Kind;
    switch (command.kind) {
        case Kind::SessionAnswer:
            GetUserSession()->ApplySessionAnswer(command.session);
            break;
        case Kind::SessionRequest:
            RequestSession();
            break;
        case Kind::Quit:
            CloseAllWidgets();
            PostMessage(GetHwnd(), WM_CLOSE, 0, 0);
            break;
        case Kind::Start:
            StartWidgets(command);
            break;
        case Kind::CloseAll:
            CloseAllWidgets();
            break;
        case Kind::Close:
            for (const WidgetCloseRequest& close : command.closes) {
                if (close.asHidden)
                    HideWidgetById(close.id);
                else
                    CloseWidgetById(close.id);
            }
            break;
        case Kind::Update:
            for (const WidgetUpdateRequest& update : command.updates) {
                if (IWidgetStartupWnd* window = Running(update.id))
                    window->Update(update.type, update.context ? update.context->c_str() : nullptr);
            }
            break;
        case Kind::AllTopmost:
            for (auto& [id, window] : m_widgets) {
                if (window) window->SetAllTopmost(command.topmost);
            }
            break;
        case Kind::Message:
            // The parts are escaped so that a sender's text cannot add elements of its own.
            for (const WidgetMessageDelivery& message : command.messages) {
                DeliverToWidget(message.widgetId, "<id>" + XmlEscape(message.messageId) + "</id><from>" +
                                                      XmlEscape(message.from) + "</from><message>" +
                                                      XmlEscape(message.text) + "</message>");
            }
            break;
        case Kind::Ignored:
            break;
    }
}

void CMainFrame::StartWidgets(const EngineCommand& command) {
    for (const WidgetStartRequest& start : command.starts) {
        std::optional<WidgetPoint> position;
        if (start.HasPosition()) position = WidgetPoint{start.position.x, start.position.y};
        IWidgetStartupWnd* window = LaunchWidget(position, start.file, start.id);
        if (window && start.update)
            window->Update(start.update->type,
                           start.update->context ? start.update->context->c_str() : nullptr);
    }
}

void CMainFrame::CloseWidgetById(const std::string& id) {
    if (IWidgetStartupWnd* window = Running(id)) window->Close();
}

void CMainFrame::HideWidgetById(const std::string& id) {
    if (IWidgetStartupWnd* window = Running(id)) window->CloseAsHide();
}

void CMainFrame::DeliverToWidget(const std::string& id, const std::string& text) {
    if (IWidgetStartupWnd* window = Running(id)) window->DeliverMessage(text);
}

void CMainFrame::CloseAllWidgets() {
    std::vector<IWidgetStartupWnd*> windows;
    for (auto& [id, window] : m_widgets) {
        if (window) windows.push_back(window.get());
    }
    for (IWidgetStartupWnd* window : windows) window->Close();
}

void CMainFrame::DeleteAllWidgets() {
    for (auto& [id, window] : m_widgets) {
        if (!window) continue;
        window->Delete();
        window.reset();
    }
}

void CMainFrame::PostStartFailed(const std::string& id) {
    if (!id.empty()) PostWidgetNotify(GetHwnd(), kWidgetStartFailed, id);
}

IWidgetStartupWnd* CMainFrame::LaunchWidget(const std::optional<WidgetPoint>& position,
                                            const std::string& packagePath, const std::string& widgetId) {
    // Every failed start leaves a trace and, when an id is known, a failed start report.
    std::string givenId = widgetId.empty() ? IdFromPackagePath(packagePath) : widgetId;
    // Packages are opened only from the package folder, whoever names them.
    if (packagePath.empty() || !PathExists(packagePath) || !IsInsidePackageFolder(packagePath)) {
        Trace("engine: start of %s failed: no package in the package folder at that path\n", givenId.c_str());
        PostStartFailed(givenId);
        return nullptr;
    }
    WidgetInfo info;
    if (int result = ReadWidgetPackage(info, packagePath); result != 0) {
        Trace("engine: start of %s failed: package not read (%d)\n", givenId.c_str(), result);
        PostStartFailed(givenId);
        return nullptr;
    }
    if (IWidgetStartupWnd* running = Running(info.id)) {
        running->BringToTop();
        return running;
    }
    WidgetInstance instance;
    FillWidgetInstance(info, instance, packagePath, m_services.screen());

    int kind = instance.info.kind;
    if (kind == kWidgetKindExe || kind == 3) {
        if (!m_services.startProgram(instance.info.startTarget)) {
            Trace("engine: start of %s failed: its program could not be started\n", info.id.c_str());
            PostStartFailed(info.id);
        }
        return nullptr;
    }
    if (kind != kWidgetKindSwf && kind != kWidgetKindHtml) {
        Trace("engine: start of %s failed: the engine shows no widgets of kind %d\n", info.id.c_str(), kind);
        PostStartFailed(info.id);
        return nullptr;
    }
    std::unique_ptr<IWidgetStartupWnd> window = m_services.createWindow(GetHwnd(), instance);
    if (!window) {
        Trace("engine: start of %s failed: no window for widgets of kind %d\n", info.id.c_str(), kind);
        PostStartFailed(info.id);
        return nullptr;
    }
    RECT rect = instance.rectangle;
    if (position) {
        rect.right += position->x - rect.left;
        rect.bottom += position->y - rect.top;
        rect.left = position->x;
        rect.top = position->y;
    }
    ScreenMetrics screen = m_services.screen();
    ClampWidgetRect(rect, screen.cx, screen.cy);
    bool created;
    if (kind == kWidgetKindSwf) {
        created = window->Create(WS_POPUP, nullptr, rect, WS_EX_TOOLWINDOW);
        if (created) window->Reparent(0, nullptr, WS_EX_LAYERED, 0);
    } else {
        created = window->Create(WS_POPUP, nullptr, rect, WS_EX_TOOLWINDOW | WS_EX_LAYERED);
    }
    // A window that could not be made is a failed start, not a running widget.
    if (!created) {
        Trace("engine: start of %s failed: its window could not be made\n", info.id.c_str());
        window->Delete();
        PostStartFailed(info.id);
        return nullptr;
    }
    // Content that cannot be shown (a file that is no movie) is a failed start, not an empty window.
    if (!window->LoadContent(instance.info.startTarget, true)) {
        window->Delete();
        PostStartFailed(info.id);
        return nullptr;
    }
    IWidgetStartupWnd* result = window.get();
    m_widgets[instance.info.id] = std::move(window);
    result->ReapplyTopmost();
    PostWidgetNotify(GetHwnd(), kWidgetStarted, instance.info.id);
    result->BringToTop();
    return result;
}

// Other reports are dropped, not queued, while the hub does not take them.
void CMainFrame::ReportStart(const std::string& id, bool started) {
    if (SendDocument(WriteStartResult(id, started))) {
        Trace(started ? "引擎向KeloFenwo发送的启动成功,wid:%s\n" : "引擎向KeloFenwo发送的启动失败,wid:%s\n",
              id.c_str());
    } else if (m_heldStarts.size() < kMaxHeldStarts) {
        m_heldStarts.emplace_back(id, started);
    }
}

void CMainFrame::SendHeldStartReports() {
    std::vector<std::pair<std::string, bool>> held = std::move(m_heldStarts);
    m_heldStarts.clear();
    for (const auto& [id, started] : held) ReportStart(id, started);
}

LRESULT CMainFrame::OnWidgetNotify(WPARAM kind, LPARAM record) {
    if (!record || kind > kWidgetUnsubscribe) return 0;
    if (!m_heldStarts.empty()) SendHeldStartReports();
    if (kind <= kWidgetStartFailed) {
        const std::string& id = *reinterpret_cast<const std::string*>(record);
        switch (kind) {
            case kWidgetClosed:
            case kWidgetHidden: {
                auto it = m_widgets.find(id);
                if (it != m_widgets.end()) {
                    std::unique_ptr<IWidgetStartupWnd> window = std::move(it->second);
                    m_widgets.erase(it);
                    if (window) window->Delete();
                }
                if (SendDocument(kind == kWidgetClosed ? WriteWidgetClosed(id) : WriteWidgetHidden(id))) {
                    Trace(kind == kWidgetClosed ? "引擎向KeloFenwo发送的关闭组件消息,wid:%s\n"
                                                : "引擎向KeloFenwo发送的隐藏组件消息,wid:%s\n",
                          id.c_str());
                } else {
                    // Gone before the client could learn it started: it learns neither.
                    std::erase_if(m_heldStarts, [&id](const auto& held) { return held.first == id; });
                }
                break;
            }
            case kWidgetStarted:
            case kWidgetStartFailed:
                ReportStart(id, kind == kWidgetStarted);
                break;
        }
        return 0;
    }
    const auto& request = *reinterpret_cast<const WidgetNotifyRecord*>(record);
    MessageBusRequest bus = kind == kWidgetSubscribe ? MessageBusRequest::Subscribe
                            : kind == kWidgetSend    ? MessageBusRequest::Send
                                                     : MessageBusRequest::Unsubscribe;
    std::string document = WriteMessageBusRequest(request.widgetId, bus, request.argument);
    if (SendDocument(document)) {
        Trace(kind == kWidgetSubscribe ? "引擎向KeloFenwo发送的订阅消息：%s\n"
              : kind == kWidgetSend    ? "引擎向KeloFenwo发送的上行消息：%s\n"
                                       : "引擎向KeloFenwo发送的取消订阅消息：%s\n",
              document.c_str());
    }
    return 0;
}

LRESULT CMainFrame::OnTimer(WPARAM id) {
    if (id == kReconnectTimer) {
        IVorraClient* client = m_hub->Client();
        if (client && client->GetState() != 1 && m_launch.hubPort != -1) ConnectHub();
    } else if (id == kClientProbeTimer) {
        if (!m_services.clientRunning()) {
            CloseAllWidgets();
            PostMessage(GetHwnd(), WM_CLOSE, 0, 0);
        }
    }
    return 0;
}

LRESULT CMainFrame::OnCopyData(LPARAM data) {
    const auto* copy = reinterpret_cast<const COPYDATASTRUCT*>(data);
    if (!copy || !copy->lpData) return 0;
    const char* bytes = static_cast<const char*>(copy->lpData);
    size_t size = 0;
    while (size < copy->cbData && bytes[size] != '\0') ++size;
    ParseLaunchString(m_launch, std::string_view(bytes, size));
    if (!m_launch.pendingPath.empty()) {
        std::optional<WidgetPoint> position;
        if (m_launch.HasPendingPosition()) position = WidgetPoint{m_launch.pendingX, m_launch.pendingY};
        LaunchWidget(position, m_launch.pendingPath, m_launch.pendingId);
    }
    // A handed-over widget is launched once; its values must not ride along with the next hand-over.
    m_launch.ClearPending();
    return 0;
}

LRESULT CMainFrame::OnClose() {
    DeleteAllWidgets();
    m_postTarget = nullptr;
    // A worker waiting for room would keep the hub client from ending.
    m_hubBacklog->Close();
    m_hub->DestroyClient();
    DestroyUserSession();
    PostQuitMessage(0);
    return 0;
}

}  // namespace kelo
