#pragma once
// What the main window uses of the services that it creates: the hub binding, the widget service, the
// online report, the mail-count requester and the update binding. Each comes from a factory, so the window
// runs (taking its "service absent" paths) while a service is not built, and tests can put a recording double
// in its place.

#include <functional>
#include <memory>
#include <string>

#include "include/IFenwoServer.h"
#include "platform/WinTypes.h"

namespace kelo {

class CFenwoFrame;
class IUpdate;
struct WidgetInfo;

// The hub server bound to the main window. Created, started, used and stopped on the user-interface thread.
class IFrameHub {
public:
    virtual ~IFrameHub() = default;
    // Creates the server, allows the two peers and starts it; false when there is no server.
    virtual bool Start() = 0;
    // A FenwoCommand document as a message of type 100 with its terminating zero byte.
    virtual bool SendToAll(const std::string& document) = 0;
    virtual bool SendToEngine(const std::string& document) = 0;
    // The session answer to the engine peer.
    virtual void SendSessionAnswer() = 0;
    // The session changed: what the hub answers the engine's session requests follows it from now on.
    virtual void UpdateSession() {}
    // Waits for the hub's worker; may be called again (the window's destruction stops it once more).
    virtual void Stop() = 0;
    // Whether the engine peer has an authenticated connection; false without a server.
    virtual bool IsEngineConnected() = 0;
    // Bytes sent to the engine that its connection has not taken yet.
    virtual size_t EngineBacklog() { return 0; }
    // The port the server listens on; 0 before it does.
    virtual int HubPort() const = 0;
    // Runs an engine's widget command on the user-interface thread; false when nothing took it. Until a
    // handler is set, the commands are dropped.
    using EngineCommandHandler = std::function<bool(const std::string& document)>;
    virtual void SetEngineCommandHandler(EngineCommandHandler handler) = 0;
};

// The widget service beyond IFenwoServer, as the main window calls it.
class IFrameWidgetService {
public:
    virtual ~IFrameWidgetService() = default;
    virtual IFenwoServer* Server() = 0;
    virtual int LoadPackageInfo() = 0;
    virtual int SavePackageInfo() = 0;
    // Transfers and connectors stopped, lists saved, the listener told and cleared.
    virtual void Shutdown() = 0;
    virtual void NotifyListener(int code) = 0;
    // 0 when nothing more is queued.
    virtual int StartNextQueued() = 0;
    // WM_LOGOUT_COMMAND: 0 the local sign-out, 1 the sign-out.
    virtual void RunLogout(WPARAM kind) = 0;
    // WM_COPYDATA kinds 0 and 2: the answer of the SchemeCommand (text zero-terminated).
    virtual int ExecuteSchemeCommand(const char* text) = 0;
    // An engine's widget command document, run on the user-interface thread.
    virtual int OnEngineCommand(const std::string& document) = 0;

    // What the window's widget commands use.
    // Has the listener told about the user's widgets.
    virtual void AnnounceWidgets() = 0;
    // Takes the first pending start: 1 and a copy of its record; 0 when none is pending or it has no record.
    virtual int TakePendingStart(WidgetInfo& out) = 0;
    // 1 and a copy of the record, or 0.
    virtual int CopyWidgetInfo(WidgetInfo& out, const std::string& widgetId) = 0;
    // A fresh service ticket by a synchronous sign-on: the ticket and the ticket-granting text on success.
    virtual bool FetchServiceTicket(std::string& ticket, std::string& tgt) = 0;
    // Has the management interface present a message; its answer, 0 without a listener.
    virtual int ShowMessage(const std::string& text, const std::string& caption, int style) = 0;
    // The engine's hub peer left: none of its widgets runs any longer.
    virtual void OnEnginePeerLeft() = 0;
    // WM_QUENTA_EVENT and WM_GALVO_EVENT: the connector binders' records (lent for the call).
    virtual void OnQuentaEvent(WPARAM, LPARAM) {}
    virtual void OnGalvoEvent(WPARAM, LPARAM) {}
    // A file of the client could not be saved (path, errno): the user is told.
    virtual void ReportSaveFailure(const std::string& /*path*/, int /*error*/) {}
    // While an operation waits for its archive job (serving the window's messages meanwhile), the service
    // must not go away: then runs once the wait is over, and the answer is true. False: no wait, go on.
    virtual bool DeferWhileWaiting(std::function<void()> /*then*/) { return false; }
};

// The online report.
class IFrameOnlineReport {
public:
    virtual ~IFrameOnlineReport() = default;
    virtual void ReportOnline(const std::string& userId, const std::string& version) = 0;
    virtual void ReportDone() = 0;
};

// The mail-count requester; it lives as long as the window.
class IFrameMailCount {
public:
    virtual ~IFrameMailCount() = default;
    virtual void Request() = 0;
};

struct FrameServiceFactories {
    std::function<std::unique_ptr<IFrameHub>(CFenwoFrame& frame)> hub;
    std::function<std::unique_ptr<IFrameWidgetService>(HWND window, UINT widgetCommandMessage)> widgetService;
    std::function<std::unique_ptr<IFrameOnlineReport>(HWND window)> onlineReport;
    std::function<std::unique_ptr<IFrameMailCount>()> mailCount;
    // The update binding (client/net/FenwoUpdate.h).
    std::function<std::unique_ptr<IUpdate>()> update;
};

}  // namespace kelo
