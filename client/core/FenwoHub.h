#pragma once
// The main window's side of the hub: what the window does with the hub's reports (its receiver) and the
// FenwoCommand documents it sends. The window keeps the session record and the widget service on its own
// thread, so the hub's worker never touches them:
// - a session request is answered from a snapshot of the session that the user-interface thread stores;
// - an engine's widget command is handed to the window as a copy (WM_ENGINE_COMMAND) and runs there. At
//   most kMaxEngineBacklog of them wait for the window: past that the worker, and with it the hub's
//   reading, waits until the window caught up (never longer than kEngineBacklogWaitMs a command, nor once
//   the hub stops), so that an engine that sends faster than the window runs cannot grow the queue.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "client/core/FrameServices.h"
#include "client/core/VorraBinding.h"
#include "platform/MessageWindow.h"

namespace kelo {

// Posted by the hub's worker to the main window: lParam is a std::string record holding an engine's widget
// command document (the layer frees it).
constexpr UINT WM_ENGINE_COMMAND = 0x470;
constexpr size_t kMaxEngineBacklog = 512;
constexpr int kEngineBacklogWaitMs = 200;

// What a session answer needs of the session record.
struct SessionSnapshot {
    bool signedIn = false;
    std::string userId;
    std::string grantTicket;
    std::optional<std::string> fenwoTicket;  // the ticket held for the service "fenwo"
};

struct SessionInfo;

// What the session record holds for the answer; not signed in without a record.
SessionSnapshot SessionSnapshotOf(const SessionInfo* session);
// The session answer for the snapshot; the empty answer unless signed in.
std::string SessionAnswerText(const SessionSnapshot& session);

// The main window's hub: the default factory of CFenwoFrame.
std::unique_ptr<IFrameHub> MakeFrameHub(CFenwoFrame& frame);

class CFenwoHub : public CVorraserver_, public IFrameHub {
public:
    // Reads the session record on the user-interface thread.
    using SessionSource = std::function<SessionSnapshot()>;

    // window: the main window (already created); reports are posted to it and the WM_ENGINE_COMMAND handler
    // joins its table. It must outlive the hub's server, which the destructor destroys.
    CFenwoHub(MessageWindow& window, SessionSource session, std::string libraryPath = DefaultVorraPath());
    ~CFenwoHub() override;

    // Creates the server and, only then, allows the two peers and starts it. False: no hub.
    bool Start() override;
    void Stop() override;

    // A FenwoCommand document as a message of type 100 with its terminating zero byte. False without a hub
    // or when no connection took it.
    bool SendToAll(const std::string& document) override;
    bool SendToEngine(const std::string& document) override;
    // Takes a fresh snapshot of the session, keeps it for the session requests that the worker answers, and
    // sends the answer to the engine.
    void SendSessionAnswer() override;
    // Keeps a snapshot without sending it.
    void SetSession(const SessionSnapshot& session);
    // Takes a fresh snapshot of the session and keeps it, without sending it.
    void UpdateSession() override;

    bool IsEngineConnected() override;
    size_t EngineBacklog() override;
    // The port the server reported when it began to listen; 0 before.
    int HubPort() const override { return m_port.load(); }

    // The widget service's entry for the engine's widget commands; until one is set, commands are dropped.
    void SetEngineCommandHandler(EngineCommandHandler handler) override;

    // The hub's worker thread.
    void OnEvent(int code, int param, const VorraPeer* peer) override;
    void OnData(int type, const char* data, int length, const VorraPeer* from) override;

private:
    bool Send(const std::string& document, const VorraPeer* target);
    void RunEngineCommand(const std::string& document);
    // The window took a command off the backlog, or the hub stops and nothing may wait any more.
    void BacklogTaken();
    void StopWaiting();

    MessageWindow& m_window;
    HWND m_hwnd;
    SessionSource m_sessionSource;
    std::atomic<int> m_port{0};
    std::mutex m_sessionLock;
    std::string m_sessionAnswer;
    EngineCommandHandler m_engineCommandHandler;
    std::mutex m_backlogLock;
    std::condition_variable m_backlogShrank;
    size_t m_backlog = 0;  // commands posted to the window and not run yet
    bool m_stopping = false;
};

}  // namespace kelo
