#pragma once
// The client's widget service: what the management interface drives through IFenwoServer, and what the
// main window calls directly (IFrameWidgetService). It keeps no window of its own: whatever must happen in
// the engine or on the window is handed to the main window as a window message.
//
// Threads: everything runs on the user-interface thread (the engine's widget commands and the connectors'
// events reach it as window messages, so the lists, records and pending starts need no lock; Quenta is
// started and used on this thread, as it requires). Only the two transfer callbacks
// (LoginCallbackEvent, DownloadCallbackResult) run on transfer threads; they read the run state under its
// own lock, copy and post, and touch nothing else. Archive work (rewriting and reading packages) runs on
// the archive worker's thread with copies of what it needs; its completions run back on this thread.
//
// Sign-in generations: every start of a sign-in, sign-out, local sign-out and shutdown begins a new
// generation. What the transfers posted in an earlier one (sign-in events, manager results, archive
// completions) is dropped when it arrives, so that nothing of a sign-in that was given up signs a user in.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "client/core/ArchiveWorker.h"
#include "client/core/FrameServices.h"
#include "client/core/MessageService.h"
#include "client/core/SchemeCommand.h"
#include "client/core/WidgetListStore.h"
#include "client/core/WidgetRequestResult.h"
#include "client/net/LoginManager.h"
#include "client/net/ManagerReply.h"
#include "client/net/WidgetDownloader.h"
#include "foundation/InstallPaths.h"
#include "include/IFenwoServer.h"
#include "include/IServerListener.h"
#include "platform/WinTypes.h"
#include "protocol/WidgetInfo.h"

namespace kelo {

struct SessionInfo;
class CMsgClient;    // the message-server binder
class CGalvoClient;  // the application-widget binder

// Run states of the service.
enum : int32_t {
    kRunStarted = 0,    // never signed in
    kRunSigningIn = 1,  // sign-on request sent
    kRunSignedOut = 2,  // signed out or shutting down: transfer results are dropped
    kRunSignedIn = 3,   // the user's widget list arrived
};

// Login error codes kept in the session record.
enum : int32_t {
    kLoginErrorNone = 0,
    kLoginErrorManagerAccepted = 2,
    kLoginErrorCredentials = 6,
    kLoginErrorSignOn = 7,
    kLoginErrorManager = 8,
};

// The text the management interface shows for a login error code.
const char* LoginErrorText(int32_t code);

class CFenwoWidget : public IFenwoServer,
                     public IWidgetDownloadCallBack,
                     public IFrameWidgetService,
                     public ISchemeCommandTarget {
public:
    // The run state under a lock of its own; read and written by the transfer threads too.
    class LoginStateMgr {
    public:
        virtual ~LoginStateMgr() = default;
        int32_t Get() const;
        void Set(int32_t state);

    private:
        mutable std::mutex m_lock;
        int32_t m_state = kRunStarted;
    };

    // window: the main window (may be null: nothing is sent or posted then); widgetCommandMessage: the
    // number of its widget-command message. The folders come from the install folder.
    CFenwoWidget(HWND window, UINT widgetCommandMessage);
    ~CFenwoWidget() override;
    CFenwoWidget(const CFenwoWidget&) = delete;
    CFenwoWidget& operator=(const CFenwoWidget&) = delete;

    // ---- IFenwoServer, in slot order ----
    void SetListener(IServerListener* listener) override;
    void StartWidget(std::string widgetId, int32_t startCode, const WidgetStartPoint* position) override;
    void ReservedOperation(int32_t first, int32_t second) override;
    void RemoveWidget(const std::string& widgetId) override;
    void UpdateWidget(const std::string& widgetId) override;
    void UpdateRunningWidget(const std::string& widgetId) override;
    int32_t SetAllTopmost(int32_t flag) override;
    int32_t StopWidget(const std::string& widgetId) override;
    void Login(const std::string& userName, const std::string& password) override;
    int32_t Logout() override;
    void LocalLogout(int32_t unused) override;
    int32_t Exit(int32_t unused) override;
    void SwapWidgets(std::string firstId, std::string secondId) override;
    void OpenDownloadPage() override;
    void OpenDownloadPageAgain() override;
    void OpenHelpPage() override;
    LRESULT SendFrameMessage(UINT msg, WPARAM wParam, LPARAM lParam) override;
    LRESULT PostFrameMessage(UINT msg, WPARAM wParam, LPARAM lParam) override;
    int32_t IsSignedIn() override;
    int32_t GetLoginError() override;
    const char* GetUserName() override;
    const char* GetPassword() override;
    const char* GetLoginErrorText() override;
    ManagerPosition GetPosition() override;
    void SetPosition(ManagerPosition position) override;
    const RecentWidgetList* GetRecentWidgets() override;
    const char* GetUserId() override;
    const char* GetGrantTicket() override;
    const char* GetManagerToken() override;
    const char* GetServiceTicket(const std::string& serviceName) override;
    void SaveCurrentUid() override;
    int32_t ClearCurrentUid() override;
    void OnLoginEvent(int32_t event, const char* text) override;
    void OnDownloadResult(WidgetRequestResult result) override;

    // ---- IFrameWidgetService: what the main window calls directly ----
    IFenwoServer* Server() override { return this; }
    int LoadPackageInfo() override;
    int SavePackageInfo() override;
    void Shutdown() override;
    void NotifyListener(int code) override;
    int StartNextQueued() override;
    void RunLogout(WPARAM kind) override;
    int ExecuteSchemeCommand(const char* text) override;
    int OnEngineCommand(const std::string& document) override;
    void AnnounceWidgets() override;
    int TakePendingStart(WidgetInfo& out) override;
    int CopyWidgetInfo(WidgetInfo& out, const std::string& widgetId) override;
    bool FetchServiceTicket(std::string& ticket, std::string& tgt) override;
    int ShowMessage(const std::string& text, const std::string& caption, int style) override;
    void OnEnginePeerLeft() override;
    void OnQuentaEvent(WPARAM event, LPARAM record) override;
    void OnGalvoEvent(WPARAM event, LPARAM record) override;
    // Traced every time; the user is told (after the operation under way, through the listener's message)
    // when no other save failure is outstanding.
    void ReportSaveFailure(const std::string& path, int error) override;
    bool DeferWhileWaiting(std::function<void()> then) override;

    // ---- widget operations (FenwoWidgetOps.cpp) ----
    void StartQueued(const std::string& widgetId, const std::string& user);
    void RemoveWidgetLocally(const std::string& widgetId);
    void DownloadWidget(const std::string& widgetId);
    // 0 when the widget has no record.
    int32_t SetWidgetFlag(std::string widgetId, uint32_t bits, int32_t set);
    // The SchemeCommand methods.
    int32_t InstallPackage(const std::string& widgetId, const std::string& user, const std::string& path,
                           const std::string& version) override;
    int32_t StartFromPage(const std::string& widgetId, const std::string& user) override;
    int32_t OfferPackage(const std::string& widgetId, const std::string& version) override;
    int32_t IsListFull(const std::string& user) override;
    void SetListTime(const std::string& user, const std::string& updateTime) override;
    int32_t CancelFromPage(const std::string& widgetId) override;
    // The widgets' message-bus requests and a message pushed by the message server.
    void OnWidgetMessages(const TiXmlElement* root);
    void DeliverPushedMessage(const std::string& messageType, const std::string& messageText);
    CMessageService& Messages() { return m_messageService; }

    // ---- the connectors' events and the application widgets' registration (FenwoWidgetConnectors.cpp) ----
    void OnMessageServerLogin(int32_t result);
    void OnMessageSent(const std::string& to, const std::string& message, int32_t result);
    void OnApplicationConnected(const std::string& widgetId);
    void OnApplicationDisconnected(const std::string& widgetId);
    void OnApplicationIcon(const std::string& widgetId, const std::string& iconFile);
    // Tells the application-widget binder the signed-in user and the user's application widgets.
    void RegisterApplicationUser();
    void RemoveApplicationWidgets();
    // The sign-out's first steps: the application widgets unregistered, the message server left.
    void LeaveConnectors();
    // A new record of an application widget is registered with the application-widget binder.
    void RegisterApplicationWidget(const WidgetInfo& record);
    CMsgClient* MessageServerBinder() { return m_msgClient.get(); }
    CGalvoClient* ApplicationBinder() { return m_galvoClient.get(); }

    // ---- the transfer threads' callbacks: drop in run state 2, else copy and post ----
    void LoginCallbackEvent(int32_t event, const char* text);
    void DownloadCallbackResult(const WidgetRequestResult& result);
    // IWidgetDownloadCallBack: the widget manager client's results.
    void OnResult(WidgetRequestResult result) override { DownloadCallbackResult(result); }

    // ---- widget manager requests and results (FenwoWidgetResults.cpp) ----
    void RequestWidgetList();
    void RequestPendingDeletions();
    void StopRequests();
    void ResetWidgets();
    // Reconciles the user's widgets, as read from the user's folder, with the list of a reply; false
    // when a sign-out or a newer sign-in came while it read packages (nothing is changed then).
    bool SyncWithServerList(const WidgetListReply& reply);
    // The sign-in load of the user's lists from the user's widget folder; 1, or 0 when a sign-out or a
    // newer sign-in came while it read the packages (the records are not taken then).
    int LoadUserLists(const std::string& folder);
    // The sign-in's step after the manager's login reply and the wait: the pending deletions or the list.
    void RequestListAfterSignIn();
    void KillListTimer();
    // Whether the sign-in of that generation is still the one under way.
    bool SignInGoesOn(uint32_t generation);
    // A download of the synchronisation ended (its result was handled); the last one closes the batch.
    void DownloadEnded(const std::string& wid);
    // Forgets the downloads under way and saves what they changed.
    void CloseDownloadBatch();
    IWidgetDownloader* Downloader() { return m_downloader; }

    // ---- the user's lists ----
    // Saves the lists to the user folder they were read from at sign-in (all five files); nothing when
    // they belong to nobody.
    void SaveUserLists();
    // Removes what interrupted writers of earlier runs left in the client's folders.
    void RemoveLeftovers();

    // ---- signing in and out (FenwoWidgetLogin.cpp) ----
    // The sign-out asked by the management interface (WM_LOGOUT_COMMAND 1).
    void SignOut();
    // Run when the user's widget list has arrived after a sign-in.
    void ConnectMessageServer();
    // Puts (ticket, service) into the session's service tickets, in place of an earlier ticket of that
    // service: each sign-in carries its own.
    void AddServiceTicket(const std::string& ticket, const std::string& serviceName);
    ILoginFacility* LoginFacility() { return m_loginFacility; }

    // The session record, as the main window answers WM_GET_SESSION; null without one.
    SessionInfo* Session();
    int32_t RunState() const { return m_state.Get(); }
    void SetRunState(int32_t state) { m_state.Set(state); }
    // The generation the transfers' posts are stamped with now.
    uint32_t Generation();

    HWND Window() const { return m_window; }
    IServerListener* Listener() const { return m_listener; }
    WidgetInfoMap& Records() { return *m_records; }
    CWidgetListStore& Lists() { return m_lists; }
    std::deque<std::string>& PendingStarts() { return m_pendingStarts; }

private:
    // Hands the sign-in client's events (transfer threads) to LoginCallbackEvent.
    class LoginRelay : public ILoginCallBack {
    public:
        explicit LoginRelay(CFenwoWidget* owner) : m_owner(owner) {}
        void OnLoginEvent(int32_t event, const char* text) override;

    private:
        CFenwoWidget* m_owner;
    };

    void CreateLoginClient();
    void DestroyLoginClient();
    void OnSignOnReply(const std::string& text);
    void OnManagerLoginReply(const std::string& text);
    void FailSignIn(int32_t error);
    void OpenTicketPage(const std::string& page);
    // The session record changed: the main window's hub answers from it from now on.
    void SessionChanged();
    // Stops every sign-in step under way (the sign-in client's and the manager's transfers) and begins a
    // new generation, so that what they already posted is dropped.
    void CancelSignIn();
    // Whether a posted sign-in event's text belongs to the current generation (texts not posted by the
    // service, such as a direct call's, do).
    bool IsCurrentPost(const void* text);
    // Runs archive work off this thread and waits for it, serving the window meanwhile.
    bool RunArchiveJob(std::function<void()> work);
    // The end of a package download and of an update download, after their archive work.
    void FinishDownload(const WidgetRequestResult& result, int rewritten, int read, const WidgetInfo& record);
    void FinishUpdate(const WidgetRequestResult& result, int read, const WidgetInfo& record);
    void OnListSaved(const std::string& path, int error);

    HWND m_window;
    UINT m_widgetCommandMessage;
    CInstallPaths m_paths;
    IServerListener* m_listener = nullptr;
    std::unique_ptr<WidgetInfoMap> m_records;
    CWidgetListStore m_lists;
    // The downloads of the synchronisation under way (by widget id) and the batch that holds the list
    // changes of their results until the last has ended: a sign-in of N widgets writes each list once,
    // not N times.
    std::map<std::string, int> m_pendingDownloads;
    std::unique_ptr<CWidgetListStore::Batch> m_downloadBatch;
    std::deque<std::string> m_pendingStarts;
    ILoginFacility* m_loginFacility = nullptr;
    LoginRelay m_loginRelay{this};
    IWidgetDownloader* m_downloader = nullptr;
    LoginStateMgr m_state;
    CMessageService m_messageService;
    std::unique_ptr<CMsgClient> m_msgClient;
    std::unique_ptr<CGalvoClient> m_galvoClient;
    // Refused messages sent once more and not yet answered, by (receiver, text): a refusal of one of
    // these is final.
    std::map<std::pair<std::string, std::string>, int> m_resent;

    // The generation and the sign-in texts posted in it and not yet handled (by address).
    std::mutex m_postLock;
    uint32_t m_generation = 1;
    // The wait before the list request (a thread timer of the user-interface thread), 0 when none.
    UINT_PTR m_listTimer = 0;
    std::map<const void*, uint32_t> m_postedTexts;
    // Files whose save failed and that were not saved since.
    std::set<std::string> m_reportedSaves;
    // Operations waiting for their archive job, and what waits for them to end.
    int m_waitDepth = 0;
    std::vector<std::function<void()>> m_afterWait;
    // Last: it goes first, with the completions that would reach the members above.
    CArchiveWorker m_archive;
};

// The main window's factory of the widget service.
std::unique_ptr<IFrameWidgetService> MakeFrameWidgetService(HWND window, UINT widgetCommandMessage);

}  // namespace kelo
