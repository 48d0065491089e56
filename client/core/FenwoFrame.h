#pragma once
// The client's hidden main window and message hub. Worker threads hand their results to it by posting;
// the management interface reaches the services through its IServerFactory; other processes find it by
// the ClientProbeMessage and close it with WM_UPDATER_CLOSE. Creating it starts the client's services,
// closing it stops them. Lives on the user-interface thread.

#include <memory>
#include <mutex>
#include <string>

#include "client/core/EnginePushQueue.h"
#include "client/core/FrameServices.h"
#include "client/core/SessionInfo.h"
#include "include/IServerFactory.h"
#include "platform/DynamicLibrary.h"
#include "platform/MessageWindow.h"
#include "vorra/Vorra"

namespace kelo {

class CFenwoConfig;

// Private messages of the main window. Records posted with them are owned records (PostMessage with a
// unique_ptr): the layer frees them after the handler, also when the window is gone.
constexpr UINT WM_VORRA_STATE = 0x464;
constexpr UINT WM_CLIENT_QUIT = 0x465;
constexpr UINT WM_VORRA_PEER = 0x466;
constexpr UINT WM_WIDGET_COMMAND = 0x467;
constexpr UINT WM_GET_SESSION = 0x468;
constexpr UINT WM_SESSION_COMMAND = 0x469;  // wParam 0 send the session, 1 keep it current, 2 timer 102
constexpr UINT WM_DOWNLOAD_RESULT = 0x46a;
constexpr UINT WM_LOGIN_EVENT = 0x46b;  // lParam: a zero-terminated text record (may be 0)
// wParam kEngineSendDocument: lParam is a std::string record, sent at once; wParam kEngineSendPush: lParam is
// an EnginePush record (EnginePushQueue.h), queued and sent while the engine's link has room.
constexpr UINT WM_ENGINE_SEND = 0x46c;
constexpr WPARAM kEngineSendDocument = 1;
constexpr WPARAM kEngineSendPush = 2;
constexpr UINT WM_LOGOUT_COMMAND = 0x46d;
constexpr UINT WM_QUENTA_EVENT = 0x46e;  // lParam: a QuentaEventRecord (client/net/ConnectorBinders.h)
constexpr UINT WM_GALVO_EVENT = 0x46f;   // lParam: a GalvoEventRecord
constexpr UINT WM_UPDATER_CLOSE = 0x7F0;
constexpr UINT WM_REPORT_DONE = 0xBD1;

constexpr UINT_PTR kMailTimer = 101;
constexpr UINT_PTR kQueueTimer = 102;
constexpr UINT_PTR kReportTimer = 103;
constexpr UINT_PTR kPushTimer = 104;
// A push document waits while more than this waits for the engine in the hub's link. One document at a
// time goes, so at most this and the longest document the push queue gives wait there: well below what
// the hub gives the engine up at, with room left for the window's own documents.
constexpr size_t kEngineLinkRoom = 1 << 20;
static_assert(kEngineLinkRoom + kVorraMaxMessage < kVorraMaxQueued,
              "a push document and what waits before it stay below the hub's cut-off");
constexpr UINT kPushRetryMs = 20;

constexpr const char* kClientWindowClass = "KeloFenwoClassWindow";
constexpr const char* kClientWindowName = "KeloFenwoMainFrameWindow";
constexpr const char* kClientWindowTitle = "KeloFenwo";
constexpr const char* kClientProbeName = "KeloFenwo-{21435E39-2222-44fb-BBBA-C060E861CD1C}";
// The management interface library, beside the program.
constexpr const char* kHalvexLibrary = "Halvex.dll";

// The ClientProbeMessage: the number other programs find the client's window by.
UINT ClientProbeMessage();

class CFenwoFrame : public MessageWindow, public IServerFactory {
public:
    // The factories default to those of the built services; a missing factory means the service is absent.
    explicit CFenwoFrame(FrameServiceFactories factories = DefaultFactories());
    ~CFenwoFrame() override;

    static FrameServiceFactories DefaultFactories();

    // Creates the hidden window and then the services; nonzero only when both succeeded.
    int CreateFrame();
    int CreateServices();
    // Idempotent: a second call finds nothing left to release.
    int ReleaseServices();

    LRESULT WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) override;

    IFenwoServer* GetServer() override;
    IConfig* GetConfig() override;

    // The hub's worker thread runs engine reports against the session record and the widget service
    // through here: work runs only while the window still keeps them, never during or after their release.
    // The work holds the window's shutdown back, so it must not wait for the user-interface thread (no
    // SendMessage to the window): commands for the services are posted, answers built from what is here.
    bool RunHubDispatch(const std::function<void()>& work);

    SessionInfo* Session() const { return m_session.get(); }
    CFenwoConfig* Config() const { return m_config.get(); }
    IFrameWidgetService* WidgetService() const { return m_widget.get(); }
    IFrameOnlineReport* OnlineReport() const { return m_report.get(); }
    IFrameMailCount* MailCount() const { return m_mailCount.get(); }
    IFrameHub* Hub() const { return m_hub.get(); }
    // Pushes a widget lost on their way to the engine so far.
    size_t DroppedPushes() const { return m_pushes.Dropped(); }

    // Releases the update binding (the update library's Release, then its unload). The program calls it once
    // its message loop has ended, so that none of the library's code is on the stack; the window's
    // destruction does it otherwise.
    void ReleaseUpdate();

    // Registers the install folder in the registry unless a value is already there.
    void WriteInstallDir();
    // Copies the browser plug-in files into Firefox's plug-in folder when ours are newer.
    void InstallFirefoxPlugin();

private:
    void InstallHandlers();
    LRESULT OnCreate();
    LRESULT OnClose();
    LRESULT OnCopyData(WPARAM wParam, LPARAM lParam);
    LRESULT OnWidgetCommand(WPARAM code, LPARAM lParam);
    LRESULT OnClientQuit();
    void OnTimer(UINT_PTR id);
    void CloseHubDispatch();
    // Sends the waiting push documents, one at a time while the engine's link has room; retries on
    // kPushTimer.
    void SendPushes();

    FrameServiceFactories m_factories;
    std::unique_ptr<IFrameHub> m_hub;
    std::unique_ptr<SessionInfo> m_session;
    std::unique_ptr<IFrameWidgetService> m_widget;
    std::unique_ptr<CFenwoConfig> m_config;
    std::unique_ptr<IFrameOnlineReport> m_report;
    std::unique_ptr<IFrameMailCount> m_mailCount;
    CEnginePushQueue m_pushes;
    std::unique_ptr<DynamicLibrary> m_halvex;
    std::unique_ptr<IUpdate> m_update;
    bool m_deleting = false;

    std::mutex m_dispatchLock;
    bool m_dispatchOpen = true;
};

}  // namespace kelo
