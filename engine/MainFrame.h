#pragma once
// The engine's hidden main window: binds the hub as a client, turns the client's FenwoCommand documents
// into actions on the running widget windows, launches widgets from packages, reports starts, closes,
// hides and message-bus requests back to the client, and ends the engine when the client is gone or
// tells it to quit.
//
// Threads: everything runs on the thread that created the frame, except OnEvent and OnData, which the
// hub calls on its worker thread and which only post copies to the frame.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/IWidgetStartupWnd.h"
#include "engine/LaunchState.h"
#include "engine/VorraClientBinding.h"
#include "engine/WidgetInstance.h"
#include "platform/MessageWindow.h"
#include "protocol/FenwoCommandReader.h"

namespace kelo {

constexpr UINT WM_WIDGET_NOTIFY = 2026;
constexpr UINT WM_HUB_MESSAGE = 2046;
constexpr UINT WM_HUB_STATUS = 2047;
// The frame's own: launches the LaunchString's widget once the frame's loop runs (a PendingLaunch).
constexpr UINT WM_LAUNCH_PENDING = 2048;

constexpr UINT_PTR kReconnectTimer = 101;
constexpr UINT kReconnectMs = 20000;
constexpr UINT_PTR kClientProbeTimer = 102;
constexpr UINT kClientProbeMs = 10000;

// wParam of WM_WIDGET_NOTIFY. 0 to 3 carry the widget id (std::string), 4 to 6 a WidgetNotifyRecord.
enum WidgetNotifyKind {
    kWidgetClosed = 0,
    kWidgetHidden = 1,
    kWidgetStarted = 2,
    kWidgetStartFailed = 3,
    kWidgetSubscribe = 4,
    kWidgetSend = 5,
    kWidgetUnsubscribe = 6,
};

struct WidgetNotifyRecord {
    std::string widgetId;
    std::string argument;
};

// What widget windows post to the frame; the record belongs to the message.
void PostWidgetNotify(HWND frame, WidgetNotifyKind kind, const std::string& widgetId);
void PostWidgetRequest(HWND frame, WidgetNotifyKind kind, const std::string& widgetId,
                       const std::string& argument);

struct WidgetPoint {
    int x = 0;
    int y = 0;
};

struct PendingLaunch {
    std::optional<WidgetPoint> position;
    std::string packagePath;
    std::string widgetId;
};

// What the frame needs from outside; the defaults are the real ones.
struct FrameServices {
    // The window object of a widget of kind 1 (Flash) or 2 (HTML), holding a copy of the instance, with
    // its skin loaded. Null while the kind has no window: the start is then reported as failed.
    std::function<std::unique_ptr<IWidgetStartupWnd>(HWND owner, const WidgetInstance& instance)>
        createWindow;
    // Starts the target of a program widget (kinds 0 and 3); false when it cannot run.
    std::function<bool(const std::string& target)> startProgram;
    // Whether a window answers the client's probe message.
    std::function<bool()> clientRunning;
    std::function<ScreenMetrics()> screen;
};
FrameServices DefaultFrameServices();

// The client's probe message: the client's window answers it with the message's own number.
constexpr char kClientProbeMessageName[] = "KeloFenwo-{21435E39-2222-44fb-BBBA-C060E861CD1C}";
bool FindClientWindow();

// The client's texts that the hub's worker has posted to the frame and the frame has not handled yet. The
// worker waits while kMaxBytes of them wait: the engine then reads no more of its hub connection, the link
// fills, and the client's own queue, bounded per widget, keeps or drops the pushes that come faster than
// the engine handles them, instead of the engine holding them all.
class HubBacklog {
public:
    static constexpr size_t kMaxBytes = 4 << 20;
    // On the worker: waits until less than kMaxBytes wait, then counts the text. False once closed.
    bool Admit(size_t bytes);
    void Release(size_t bytes);
    // The frame goes: a waiting worker goes on, and nothing waits from now on.
    void Close();

private:
    std::mutex m_lock;
    std::condition_variable m_room;
    size_t m_bytes = 0;
    bool m_closed = false;
};

class CMainFrame : public MessageWindow, public IVorraReceiver {
public:
    // The hub binding defaults to the real library; its Load runs here.
    explicit CMainFrame(std::unique_ptr<CVorraclient_> hub = nullptr,
                        FrameServices services = DefaultFrameServices());
    ~CMainFrame() override;

    // Creates the window (class "KeloWidgetFrame", title "KeloWidget"); with publish a later engine
    // process can find it. Creation connects to the hub and launches the pending widget.
    bool CreateFrame(bool publish);

    LaunchState& Launch() { return m_launch; }
    // The registry of running widgets; an entry may hold null after DeleteAllWidgets.
    const std::map<std::string, std::unique_ptr<IWidgetStartupWnd>>& RunningWidgets() const {
        return m_widgets;
    }

    IWidgetStartupWnd* LaunchWidget(const std::optional<WidgetPoint>& position,
                                    const std::string& packagePath, const std::string& widgetId);
    void CloseWidgetById(const std::string& id);
    void HideWidgetById(const std::string& id);
    void DeliverToWidget(const std::string& id, const std::string& text);
    void CloseAllWidgets();
    void DeleteAllWidgets();
    void RequestSession();

    // IVorraReceiver, on the hub's worker thread.
    void OnEvent(int code, int param, const VorraPeer* peer) override;
    void OnData(int type, const char* data, int length, const VorraPeer* from) override;

private:
    LRESULT OnCreate();
    LRESULT OnLaunchPending(LPARAM record);
    LRESULT OnHubStatus();
    LRESULT OnWidgetNotify(WPARAM kind, LPARAM record);
    LRESULT OnHubMessage(WPARAM type, LPARAM text);
    LRESULT OnTimer(WPARAM id);
    LRESULT OnCopyData(LPARAM data);
    LRESULT OnClose();

    void HandleCommand(const std::string& text);
    void StartWidgets(const EngineCommand& command);
    IWidgetStartupWnd* Running(const std::string& id) const;
    void ConnectHub();
    bool HubConnected() const;
    bool SendDocument(const std::string& text);
    void ReportStart(const std::string& id, bool started);
    void SendHeldStartReports();
    void PostStartFailed(const std::string& id);

    std::map<std::string, std::unique_ptr<IWidgetStartupWnd>> m_widgets;
    std::unique_ptr<CVorraclient_> m_hub;
    LaunchState m_launch;
    FrameServices m_services;
    // Start results made while the hub did not have the engine yet (the LaunchString's widget is launched
    // before the connection is up): the client learns them once it does. Id and whether it started.
    std::vector<std::pair<std::string, bool>> m_heldStarts;
    // The window the hub's worker thread posts to; null once the frame is going.
    std::atomic<HWND> m_postTarget{nullptr};
    std::shared_ptr<HubBacklog> m_hubBacklog = std::make_shared<HubBacklog>();
};

}  // namespace kelo
