/*
 * Runs the client's life around one window: messages come in through a handler table and are
 * passed to the hub, the widget service and the other services, which the window owns. CreateFrame
 * makes the window, whose WM_CREATE starts the update check, the hub and two timers, and then
 * CreateServices adds the settings, the management interface and the widget service. Handlers test
 * a service's pointer before using it, since messages and timers can still arrive after a release.
 * The hub's worker reaches the services through RunHubDispatch, and shutdown closes that gate
 * before it frees them.
 */
#include "client/core/FenwoFrame.h"

#include <cstring>

#include "client/core/FenwoApp.h"
#include "client/core/FenwoConfig.h"
#include "client/core/FenwoHub.h"
#include "client/core/FenwoWidget.h"
#include "client/core/PluginInstaller.h"
#include "client/core/SchemeCommand.h"
#include "client/net/FenwoUpdate.h"
#include "client/net/GetMailCount.h"
#include "client/net/WebOnlineReport.h"
#include "platform/MessageLoop.h"
#include "platform/RegisteredMessage.h"
#include "platform/Registry.h"
#include "platform/Settings.h"
#include "platform/Trace.h"

namespace kelo {
namespace {

constexpr long long kMailPeriodMs = 300000;
constexpr UINT kQueuePeriodMs = 1000;
constexpr long long kReportPeriodMs = 90000;
constexpr const char* kReportVersion = "2.0";
constexpr const char* kClientRegistryKey = "SOFTWARE\\Kelo\\KeloFenwo";
// WM_VORRA_PEER: the engine's peer index and the hub's code for a peer that left.
constexpr WPARAM kEnginePeerIndex = 1;
constexpr LPARAM kPeerLeftCode = 3;
constexpr const char* kQuitDocument = "<fenwo cmd='quit' type='set' id=''/>";

// The mail and report periods are settings, so that a test need not wait minutes.
UINT TimerPeriod(const char* setting, long long fallback) {
    // The upper bound fits a UINT, so the cast loses nothing, and the lower bound of 1 rules out a
    // zero or negative period.
    return static_cast<UINT>(Settings::GetIntInRange(setting, fallback, 1, 0x7fffffff));
}

}  // namespace

UINT ClientProbeMessage() {
    // The number is registered at the first call and kept. Another process that registers the same
    // name gets the same number.
    static const UINT message = RegisterWindowMessage(kClientProbeName);
    return message;
}

FrameServiceFactories CFenwoFrame::DefaultFactories() {
    // A caller can take this set and replace or empty single members; the window tests a factory
    // before it calls it.
    FrameServiceFactories factories;
    factories.hub = MakeFrameHub;
    factories.widgetService = MakeFrameWidgetService;
    factories.onlineReport = MakeFrameOnlineReport;
    factories.mailCount = MakeFrameMailCount;
    factories.update = MakeUpdateBinding;
    return factories;
}

CFenwoFrame::CFenwoFrame(FrameServiceFactories factories) : m_factories(std::move(factories)) {
    // The mail counter needs no window, so it is made here and outlives ReleaseServices; it goes
    // with the object.
    if (m_factories.mailCount) m_mailCount = m_factories.mailCount();
    // Other processes may ask the window to close (the updater) or to quit; nothing else of the private
    // range, whose lParams are pointers, is served from outside.
    AllowRemoteMessage(WM_UPDATER_CLOSE);
    AllowRemoteMessage(WM_CLIENT_QUIT);
    // The handlers are in place before the window exists, so that its WM_CREATE finds OnCreate.
    InstallHandlers();
}

CFenwoFrame::~CFenwoFrame() {
    // Destroy below brings a WM_NCDESTROY to WindowProc, which would delete the object a second
    // time without this flag.
    m_deleting = true;
    ReleaseUpdate();
    Destroy();
    // The hub is stopped and freed while the session and the widget service still exist, because
    // its worker may be using them. After OnClose much of this is already released, and the resets
    // then do nothing.
    if (m_hub) m_hub->Stop();
    CloseHubDispatch();
    m_hub.reset();
    m_widget.reset();
    m_halvex.reset();
    // The settings save once more as they go. The widget service is already null by then, so a
    // failed save is traced instead of being reported through it.
    m_config.reset();
    m_report.reset();
    m_session.reset();
    m_mailCount.reset();
    CFenwoApp::MainWindowDeleted(this);
}

void CFenwoFrame::InstallHandlers() {
    OnMessage(WM_SYSCOMMAND, [](WPARAM, LPARAM) -> LRESULT { return 0; });
    OnMessage(WM_CLOSE, [this](WPARAM, LPARAM) { return OnClose(); });
    OnMessage(WM_CREATE, [this](WPARAM, LPARAM) { return OnCreate(); });
    OnMessage(WM_COPYDATA, [this](WPARAM wParam, LPARAM lParam) { return OnCopyData(wParam, lParam); });
    // Answering with the message's own number tells this window from others, which answer 0 to a
    // message they do not know.
    OnMessage(ClientProbeMessage(), [](WPARAM, LPARAM) -> LRESULT { return ClientProbeMessage(); });
    OnMessage(RegisterWindowMessage("TaskbarCreated"), [](WPARAM, LPARAM) -> LRESULT { return 0; });
    OnMessage(WM_VORRA_STATE, [this](WPARAM wParam, LPARAM) -> LRESULT {
        // Closing is posted, not called, so that this handler returns before the services are
        // taken down.
        if (wParam == 0) PostMessage(GetHwnd(), WM_CLOSE, 0, 0);
        return 0;
    });
    OnMessage(WM_UPDATER_CLOSE, [this](WPARAM, LPARAM) -> LRESULT {
        PostMessage(GetHwnd(), WM_CLOSE, 0, 0);
        return 0;
    });
    OnMessage(WM_VORRA_PEER, [this](WPARAM index, LPARAM code) -> LRESULT {
        if (index == kEnginePeerIndex && code == kPeerLeftCode && m_widget) m_widget->OnEnginePeerLeft();
        return 0;
    });
    OnMessage(WM_WIDGET_COMMAND,
              [this](WPARAM wParam, LPARAM lParam) { return OnWidgetCommand(wParam, lParam); });
    OnMessage(WM_GET_SESSION, [this](WPARAM, LPARAM lParam) -> LRESULT {
        // The caller passes the address of its pointer and gets a borrowed record, null before
        // CreateServices and after the release. It must not keep it past the shutdown.
        if (lParam) *reinterpret_cast<SessionInfo**>(lParam) = m_session.get();
        return 0;
    });
    OnMessage(WM_SESSION_COMMAND, [this](WPARAM wParam, LPARAM) -> LRESULT {
        if (wParam == 0 && m_hub)
            m_hub->SendSessionAnswer();
        else if (wParam == 1 && m_hub)
            m_hub->UpdateSession();
        else if (wParam == 2)
            SetTimer(kQueueTimer, kQueuePeriodMs);
        return 0;
    });
    OnMessage(WM_LOGIN_EVENT, [this](WPARAM wParam, LPARAM lParam) -> LRESULT {
        if (IFenwoServer* server = GetServer())
            server->OnLoginEvent(static_cast<int32_t>(wParam), reinterpret_cast<const char*>(lParam));
        return 0;
    });
    OnMessage(WM_DOWNLOAD_RESULT, [this](WPARAM, LPARAM lParam) -> LRESULT {
        IFenwoServer* server = GetServer();
        if (server && lParam) server->OnDownloadResult(*reinterpret_cast<const WidgetRequestResult*>(lParam));
        return 0;
    });
    OnMessage(WM_ENGINE_SEND, [this](WPARAM wParam, LPARAM lParam) -> LRESULT {
        // A plain document goes straight to the hub, past the push queue and its limit on the
        // waiting bytes.
        if (wParam == kEngineSendDocument && lParam && m_hub)
            m_hub->SendToEngine(*reinterpret_cast<const std::string*>(lParam));
        if (wParam == kEngineSendPush && lParam) {
            // The content is moved into the queue; the emptied record is still freed by the
            // message layer.
            m_pushes.Add(std::move(*reinterpret_cast<EnginePush*>(lParam)));
            SendPushes();
        }
        return 0;
    });
    // The connector binders' records: the layer frees them after the handler.
    OnMessage(WM_QUENTA_EVENT, [this](WPARAM wParam, LPARAM lParam) -> LRESULT {
        if (lParam && m_widget) m_widget->OnQuentaEvent(wParam, lParam);
        return 0;
    });
    OnMessage(WM_GALVO_EVENT, [this](WPARAM wParam, LPARAM lParam) -> LRESULT {
        if (lParam && m_widget) m_widget->OnGalvoEvent(wParam, lParam);
        return 0;
    });
    OnMessage(WM_LOGOUT_COMMAND, [this](WPARAM wParam, LPARAM) -> LRESULT {
        if (m_widget) m_widget->RunLogout(wParam);
        return 0;
    });
    OnMessage(WM_REPORT_DONE, [this](WPARAM, LPARAM) -> LRESULT {
        if (m_report) m_report->ReportDone();
        return 0;
    });
    OnMessage(WM_TIMER, [this](WPARAM wParam, LPARAM) -> LRESULT {
        OnTimer(wParam);
        return 0;
    });
}

LRESULT CFenwoFrame::WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) {
    // These two may end with the object deleted, so they do not run from the handler table.
    if (msg == WM_NCDESTROY) {
        // When the window goes first, the object follows it here. Nothing may touch a member after
        // the delete, hence the plain return.
        if (!m_deleting) delete this;
        return 0;
    }
    if (msg == WM_CLIENT_QUIT) return OnClientQuit();
    return MessageWindow::WindowProc(msg, wParam, lParam);
}

// When CreateServices fails, the window and its hub stay, and ending them is left to the caller.
int CFenwoFrame::CreateFrame() {
    if (!Create(kClientWindowClass, kClientWindowName, true)) return 0;
    return CreateServices();
}

LRESULT CFenwoFrame::OnCreate() {
    // The check only starts here: the version query's answer arrives later, so the hub starts at once.
    if (m_factories.update && (m_update = m_factories.update())) m_update->CheckForUpdate(GetHwnd());
    SetWindowText(kClientWindowTitle);
    if (m_factories.hub) {
        m_hub = m_factories.hub(*this);
        // A hub that did not start is kept, so a non-null m_hub does not mean that it is running.
        if (m_hub && !m_hub->Start()) Trace("client: running without a hub");
    }
    SetTimer(kMailTimer, TimerPeriod("MailCountPeriodMs", kMailPeriodMs));
    WriteInstallDir();
    InstallFirefoxPlugin();
    SetTimer(kReportTimer, TimerPeriod("OnlineReportPeriodMs", kReportPeriodMs));
    return 0;
}

// The order matters: the settings and the widget service exist before Connect receives this
// object, because the management interface can ask for both through GetServer and GetConfig. A
// failure returns 0 and leaves what was made so far for ReleaseServices or the destructor.
int CFenwoFrame::CreateServices() {
    m_session = std::make_unique<SessionInfo>();
    std::string configFolder;
    ClientPaths().GetConfigFolder(configFolder);
    m_config = std::make_unique<CFenwoConfig>(configFolder);
    // The widget service is made further down and released before the settings, so the handler
    // looks for it at the time of the failure and falls back to a trace line.
    m_config->SetSaveFailureHandler([this](const std::string& path, int error) {
        if (m_widget)
            m_widget->ReportSaveFailure(path, error);
        else
            Trace("client: could not save %s: %s", path.c_str(), strerror(error));
    });
    m_config->Load();
    m_halvex = DynamicLibrary::Load(kHalvexLibrary);
    if (!m_halvex) {
        Trace("client: %s", DynamicLibrary::LastError().c_str());
        return 0;
    }
    auto connect = reinterpret_cast<HalvexConnectProc>(m_halvex->GetProcAddress("Connect"));
    if (!connect) {
        Trace("client: the management interface has no Connect");
        return 0;
    }
    if (m_factories.widgetService) {
        m_widget = m_factories.widgetService(GetHwnd(), WM_WIDGET_COMMAND);
        if (m_widget) m_widget->LoadPackageInfo();
    }
    // The engine's widget commands reach the service on this thread, as long as it exists.
    if (m_hub)
        m_hub->SetEngineCommandHandler([this](const std::string& document) {
            // The hub can outlive the widget service, so the pointer is tested at each command;
            // false tells the hub that nobody took it.
            if (!m_widget) return false;
            m_widget->OnEngineCommand(document);
            return true;
        });
    int connected = connect(this);
    // Zero counts as a failure just like a negative answer.
    if (connected <= 0) {
        Trace("client: Connect answered %d", connected);
        return 0;
    }
    if (m_widget) m_widget->NotifyListener(5);
    if (m_factories.onlineReport) m_report = m_factories.onlineReport(GetHwnd());
    return 1;
}

int CFenwoFrame::ReleaseServices() {
    // Waits for a report that is still running on the hub's worker; the session and the widget
    // service can be freed only after that.
    CloseHubDispatch();
    m_halvex.reset();
    // Skipped when OnClose has already shut the widget service down and released it.
    if (m_widget) {
        m_widget->SavePackageInfo();
        m_widget.reset();
    }
    if (m_config) {
        m_config->Save();
        m_config.reset();
    }
    m_report.reset();
    m_session.reset();
    return 1;
}

void CFenwoFrame::ReleaseUpdate() {
    m_update.reset();
}

IFenwoServer* CFenwoFrame::GetServer() {
    return m_widget ? m_widget->Server() : nullptr;
}

IConfig* CFenwoFrame::GetConfig() {
    return m_config.get();
}

bool CFenwoFrame::RunHubDispatch(const std::function<void()>& work) {
    // The lock is held for the whole of the work, so CloseHubDispatch cannot return in the middle
    // of it. The mutex is not recursive: work that calls back into either method would lock itself
    // out.
    std::lock_guard<std::mutex> hold(m_dispatchLock);
    if (!m_dispatchOpen) return false;
    work();
    return true;
}

void CFenwoFrame::CloseHubDispatch() {
    std::lock_guard<std::mutex> hold(m_dispatchLock);
    m_dispatchOpen = false;
}

LRESULT CFenwoFrame::OnClose() {
    // An operation of the service that waits for its archive job finishes first.
    HWND self = GetHwnd();
    // When the service is waiting, it takes the callback and this close is dropped; the callback
    // posts WM_CLOSE again later. It captures the window handle and not this, because the object
    // may be gone by then.
    if (m_widget && m_widget->DeferWhileWaiting([self] { PostMessage(self, WM_CLOSE, 0, 0); })) return 0;
    // Engine reports arriving on the hub's worker must not reach what is released below.
    CloseHubDispatch();
    if (m_widget) {
        m_widget->Shutdown();
        m_widget.reset();
    }
    ReleaseServices();
    if (m_hub) {
        // The quit document has to go out before Stop. The hub object itself stays until the
        // destructor.
        m_hub->SendToAll(kQuitDocument);
        m_hub->Stop();
    }
    // Ends the message loop but not the window, which is destroyed later with this object.
    PostQuitMessage(0);
    return 0;
}

// The shorter way out: no quit document is sent and the services are not released here. Destroy
// leads through WM_NCDESTROY to the destructor, which frees them, so it has to be the last step
// that uses the object.
LRESULT CFenwoFrame::OnClientQuit() {
    HWND self = GetHwnd();
    if (m_widget && m_widget->DeferWhileWaiting([self] { PostMessage(self, WM_CLIENT_QUIT, 0, 0); }))
        return 0;
    if (m_hub) m_hub->Stop();
    PostQuitMessage(0);
    Destroy();  // deletes this
    return 0;
}

LRESULT CFenwoFrame::OnCopyData(WPARAM, LPARAM lParam) {
    auto* data = reinterpret_cast<COPYDATASTRUCT*>(lParam);
    if (!data) return -1;
    switch (data->dwData) {
        case 0:
        case 2: {
            // The text ends at the last byte of the data, whatever the sender put there.
            if (data->cbData == 0 || !data->lpData) return -1;
            char* text = static_cast<char*>(data->lpData);
            // Five bytes holding "show" and its zero stay as they are; five bytes "hello" without
            // a zero become "hell".
            text[data->cbData - 1] = '\0';
            // Without a widget service the command still runs, through the free function with a
            // null service.
            return m_widget ? m_widget->ExecuteSchemeCommand(text) : ExecuteSchemeCommand(text, nullptr);
        }
        case 1:
            // This request carries no text, so the data pointer is not looked at.
            if (m_widget) m_widget->NotifyListener(1);
            return 0;
        default:
            return -1;
    }
}

void CFenwoFrame::OnTimer(UINT_PTR id) {
    switch (id) {
        case kMailTimer:
            if (m_mailCount) m_mailCount->Request();
            break;
        case kQueueTimer:
            // The timer ends itself when the queue is empty or the service is gone;
            // WM_SESSION_COMMAND with wParam 2 starts it again.
            if (!m_widget || m_widget->StartNextQueued() == 0) KillTimer(kQueueTimer);
            break;
        case kPushTimer:
            SendPushes();
            break;
        case kReportTimer:
            // Nothing is reported while the session has no user id.
            if (m_session && !m_session->userId.empty() && m_report)
                m_report->ReportOnline(m_session->userId, kReportVersion);
            break;
        default:
            break;
    }
}

void CFenwoFrame::SendPushes() {
    while (!m_pushes.Empty()) {
        if (!m_hub) {
            // Without a hub there is no one to send to, so the waiting pushes are dropped instead
            // of piling up.
            m_pushes.Clear();
            break;
        }
        // The backlog is measured again before each document, because the one just sent adds to
        // it. With 1048576 bytes waiting another still goes; with 1048577 the rest stays queued
        // and is tried again after 20 ms.
        if (m_hub->EngineBacklog() > kEngineLinkRoom) {
            SetTimer(kPushTimer, kPushRetryMs);
            return;
        }
        // Not connected: lost, as any document for an engine that is not there.
        const std::string document = m_pushes.TakeNext();
        if (!document.empty()) m_hub->SendToEngine(document);
    }
    // Reached once the queue is empty, so the retry timer has nothing more to do; the early return
    // above leaves it running.
    KillTimer(kPushTimer);
}

void CFenwoFrame::WriteInstallDir() {
    std::string folder = ClientPaths().GetInstallFolder();
    // stored without its trailing separator
    while (folder.size() > 1 && (folder.back() == '/' || folder.back() == '\\')) folder.pop_back();
    const unsigned access = KEY_READ | KEY_CREATE_SUB_KEY | KEY_SET_VALUE;
    auto kelo = RegistryKey::Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kelo", access);
    if (!kelo) {
        // When the parent key cannot be opened, the full path is created in one step. A key that
        // cannot be made is passed over without a message, and the start-up goes on.
        if (auto key = RegistryKey::Create(HKEY_LOCAL_MACHINE, kClientRegistryKey))
            key->SetString("Install_Dir", folder);
        return;
    }
    if (auto key = kelo->OpenSubKey("KeloFenwo", access)) {
        std::string existing;
        // A value that can be read is kept even when it names another folder; the current folder
        // is written only when the query fails.
        if (!key->QueryString("Install_Dir", existing, 260)) key->SetString("Install_Dir", folder);
        return;
    }
    // The parent key is there but the client's own key could not be opened, so it is created under
    // the parent.
    if (auto key = kelo->CreateSubKey("KeloFenwo")) key->SetString("Install_Dir", folder);
}

void CFenwoFrame::InstallFirefoxPlugin() {
    InstallBrowserPluginFiles(ClientPaths().GetInstallFolder());
}

}  // namespace kelo
