/*
 * Holds the service's shared ground: set-up and teardown, session getters, list saving, pending
 * starts and the hand-over from transfer threads. Session data is not kept here; each getter asks
 * the window for the record with a synchronous message. Transfer callbacks stamp what they post
 * with the current generation under m_postLock, and CancelSignIn raises that number so that older
 * posts can be told apart on arrival. Archive jobs serve the window while they wait, so operations
 * can nest, and a depth counter decides when deferred work may run.
 */
#include "client/core/FenwoWidget.h"

#include <dirent.h>

#include <cstdlib>
#include <cstring>

#include "client/core/FenwoFrame.h"
#include "client/core/SessionInfo.h"
#include "client/core/WidgetStart.h"
#include "client/net/ConnectorBinders.h"
#include "foundation/FileHelpers.h"
#include "platform/MessageWindow.h"
#include "platform/Registry.h"
#include "platform/Trace.h"
#include "protocol/WidgetPackage.h"

namespace kelo {
namespace {

constexpr const char* kClientKey = "SOFTWARE\\Kelo\\KeloFenwo";
constexpr const char* kCurrentUidValue = "Current_UID";
constexpr int32_t kClosingCode = 1000;
constexpr int32_t kErrorFileNotFound = 2;
// What the session getters hand out when the window answers no session record.
constexpr const char* kNoText = "";
// WM_SESSION_COMMAND: keep the hub's session current.
constexpr WPARAM kSessionRefresh = 1;

// Turns a getter that fills a string into one that returns it, so that the constructor can use it
// in its initializer list.
std::string FolderOf(CInstallPaths& paths, void (CInstallPaths::*get)(std::string&)) {
    std::string folder;
    (paths.*get)(folder);
    return folder;
}

}  // namespace

const char* LoginErrorText(int32_t code) {
    switch (code) {
        case kLoginErrorCredentials:
            return "用户名或密码错误";
        case kLoginErrorSignOn:
        case kLoginErrorManager:
            return "服务器忙，请稍后再试";
        // Any other code lands here, including 0, which GetLoginError also gives when there is no
        // session record.
        default:
            return "连接服务器失败";
    }
}

int32_t CFenwoWidget::LoginStateMgr::Get() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_state;
}

void CFenwoWidget::LoginStateMgr::Set(int32_t state) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_state = state;
}

CFenwoWidget::CFenwoWidget(HWND window, UINT widgetCommandMessage)
    : m_window(window),
      m_widgetCommandMessage(widgetCommandMessage),
      m_lists(FolderOf(m_paths, &CInstallPaths::GetConfigFolder),
              FolderOf(m_paths, &CInstallPaths::GetWidgetsFolder)),
      m_msgClient(std::make_unique<CMsgClient>()),
      m_galvoClient(std::make_unique<CGalvoClient>()) {
    m_downloader = CreateWidgetUpdateManager();
    // The manager may be null, so its uses must allow for that. Results come back through OnResult
    // on transfer threads.
    if (m_downloader) m_downloader->SetCallback(this);
    m_records = std::make_unique<WidgetInfoMap>();
    CreateLoginClient();
    m_lists.SetSaveObserver([this](const std::string& path, int error) { OnListSaved(path, error); });
    RemoveLeftovers();
    // Desktop programs may connect from now on; they are bound once a user has signed in.
    if (m_galvoClient->Create(m_window, WM_GALVO_EVENT)) m_galvoClient->Open();
}

CFenwoWidget::~CFenwoWidget() {
    // Saved while the members it tells of the save are still there.
    CloseDownloadBatch();
    // Closing the batch comes before the archive worker stops because a failed save queues its
    // message with m_archive.RunLater.
    KillListTimer();
    // No archive completion may reach the members while they go.
    m_archive.Stop();
    m_msgClient->Destroy();
    // Before the members go: the clients' transfers call back into the run state until they end.
    DestroyLoginClient();
    DestroyNetService(m_downloader);
    m_downloader = nullptr;
}

std::unique_ptr<IFrameWidgetService> MakeFrameWidgetService(HWND window, UINT widgetCommandMessage) {
    return std::make_unique<CFenwoWidget>(window, widgetCommandMessage);
}

// ---- IFenwoServer ----

void CFenwoWidget::SetListener(IServerListener* listener) {
    m_listener = listener;
}

void CFenwoWidget::ReservedOperation(int32_t, int32_t) {}

int32_t CFenwoWidget::SetAllTopmost(int32_t flag) {
    if (!IsWindow(m_window)) return 0;
    // The result says whether the message was queued, not whether the window has acted on it.
    return PostMessage(m_window, m_widgetCommandMessage, 11, flag);
}

int32_t CFenwoWidget::Logout() {
    // Posted, so the caller returns before the sign-out starts. Without a window the result is -1.
    return static_cast<int32_t>(PostFrameMessage(WM_LOGOUT_COMMAND, 1, 0));
}

int32_t CFenwoWidget::Exit(int32_t) {
    return PostMessage(m_window, WM_CLOSE, 0, 0);
}

void CFenwoWidget::OpenDownloadPageAgain() {
    OpenDownloadPage();
}

LRESULT CFenwoWidget::SendFrameMessage(UINT msg, WPARAM wParam, LPARAM lParam) {
    if (!m_window) return -1;
    // Blocks until the window has handled the message, unlike PostFrameMessage, so lParam may
    // point to the caller's locals here.
    return SendMessage(m_window, msg, wParam, lParam);
}

LRESULT CFenwoWidget::PostFrameMessage(UINT msg, WPARAM wParam, LPARAM lParam) {
    if (!m_window) return -1;
    return PostMessage(m_window, msg, wParam, lParam);
}

SessionInfo* CFenwoWidget::Session() {
    SessionInfo* session = nullptr;
    // The window writes the record's address into the local variable, which works because the
    // message is sent, not posted. The pointer stays null without a window or an answer.
    SendFrameMessage(WM_GET_SESSION, 0, reinterpret_cast<LPARAM>(&session));
    return session;
}

int32_t CFenwoWidget::IsSignedIn() {
    SessionInfo* session = Session();
    return session ? session->signedIn : 0;
}

int32_t CFenwoWidget::GetLoginError() {
    SessionInfo* session = Session();
    return session ? session->loginError : 0;
}

const char* CFenwoWidget::GetUserName() {
    SessionInfo* session = Session();
    // The pointer leads into the session's own string: copy the text if it must survive a change
    // of the record. The other text getters work alike.
    return session ? session->userName.c_str() : kNoText;
}

const char* CFenwoWidget::GetPassword() {
    SessionInfo* session = Session();
    return session ? session->password.c_str() : kNoText;
}

const char* CFenwoWidget::GetLoginErrorText() {
    return LoginErrorText(GetLoginError());
}

ManagerPosition CFenwoWidget::GetPosition() {
    return m_lists.Position();
}

void CFenwoWidget::SetPosition(ManagerPosition position) {
    m_lists.SetPosition(position);
}

const RecentWidgetList* CFenwoWidget::GetRecentWidgets() {
    return &m_lists.Recent();
}

const char* CFenwoWidget::GetUserId() {
    SessionInfo* session = Session();
    return session ? session->userId.c_str() : kNoText;
}

const char* CFenwoWidget::GetGrantTicket() {
    SessionInfo* session = Session();
    return session ? session->grantTicket.c_str() : kNoText;
}

const char* CFenwoWidget::GetManagerToken() {
    SessionInfo* session = Session();
    return session ? session->managerToken.c_str() : kNoText;
}

const char* CFenwoWidget::GetServiceTicket(const std::string& serviceName) {
    SessionInfo* session = Session();
    // Unlike the other text getters this one answers null, both without a session and without a
    // ticket for the service, so callers must test for it.
    if (!session) return nullptr;
    for (const auto& [ticket, service] : session->serviceTickets)
        if (service == serviceName) return ticket.c_str();
    return nullptr;
}

void CFenwoWidget::SaveCurrentUid() {
    auto key =
        RegistryKey::Open(HKEY_LOCAL_MACHINE, kClientKey, KEY_READ | KEY_CREATE_SUB_KEY | KEY_SET_VALUE);
    if (!key) return;
    key->SetString(kCurrentUidValue, GetUserId());
}

int32_t CFenwoWidget::ClearCurrentUid() {
    auto key =
        RegistryKey::Open(HKEY_LOCAL_MACHINE, kClientKey, KEY_READ | KEY_CREATE_SUB_KEY | KEY_SET_VALUE);
    if (!key) return kErrorFileNotFound;
    key->SetString(kCurrentUidValue, "");
    return 0;
}

// ---- IFrameWidgetService ----

int CFenwoWidget::LoadPackageInfo() {
    return m_lists.LoadPackageInfo();
}

int CFenwoWidget::SavePackageInfo() {
    return m_lists.SavePackageInfo();
}

void CFenwoWidget::Shutdown() {
    m_galvoClient->Destroy();
    // Set before the transfers are stopped, so that callbacks arriving meanwhile drop their
    // results instead of posting them.
    m_state.Set(kRunSignedOut);
    CancelSignIn();
    SaveUserLists();
    // The listener's last call. Once it is forgotten below, NotifyListener does nothing and
    // ShowMessage returns 0.
    if (m_listener) m_listener->OnClientClosing(kClosingCode);
    ClearCurrentUid();
    m_listener = nullptr;
}

void CFenwoWidget::NotifyListener(int code) {
    if (m_listener) m_listener->OnClientEvent(code);
}

void CFenwoWidget::RunLogout(WPARAM kind) {
    if (kind == 0)
        LocalLogout(0);
    else if (kind == 1)
        SignOut();
}

int CFenwoWidget::ShowMessage(const std::string& text, const std::string& caption, int style) {
    if (!m_listener) return 0;
    // Two steps on the listener: the first prepares the message and the second runs it with what
    // the first returned.
    return m_listener->RunPresentedMessage(m_listener->PresentMessage(text.c_str(), caption.c_str(), style));
}

void CFenwoWidget::SaveUserLists() {
    // Into the folder of the user they were read for, whoever the session names now (a sign-in that
    // changed the user id before failing leaves the earlier user's lists in the store).
    const std::string folder = m_lists.UserFolder();
    // An empty folder means that no user's lists are loaded; writes that failed earlier are still
    // retried below.
    if (!folder.empty()) m_lists.WriteUserLists(folder);
    m_lists.RetryPendingWrites();
}

void CFenwoWidget::RemoveLeftovers() {
    std::string configFolder, tempFolder;
    m_paths.GetConfigFolder(configFolder);
    m_paths.GetTempFolder(tempFolder);
    CWidgetListStore::RemoveLeftovers(configFolder);
    RemoveStaleTemporaries(m_lists.WidgetsFolder());
    RemoveStaleTemporaries(tempFolder);
    RemoveStaleTemporaries(GetPackageWorkspace().tempFolder);
    // Joined without a separator, so the install folder must end in a slash: "/opt/k/" and the
    // entry "u1" give "/opt/k/usr/u1/widgets/".
    const std::string users = std::string(m_paths.GetInstallFolder()) + "usr/";
    if (DIR* dir = opendir(users.c_str())) {
        while (dirent* entry = readdir(dir)) {
            std::string name = entry->d_name;
            // Without this test ".." would lead to the "widgets/" folder beside "usr/", outside
            // the users' folders.
            if (name != "." && name != "..") CWidgetListStore::RemoveLeftovers(users + name + "/widgets/");
        }
        closedir(dir);
    }
}

void CFenwoWidget::OnListSaved(const std::string& path, int error) {
    if (error)
        ReportSaveFailure(path, error);
    else
        m_reportedSaves.erase(path);
}

void CFenwoWidget::ReportSaveFailure(const std::string& path, int error) {
    Trace("widget service: could not save %s: %s (kept to be saved again)", path.c_str(), strerror(error));
    // Once while saves fail: told again only after everything was saved meanwhile.
    const bool first = m_reportedSaves.empty();
    m_reportedSaves.insert(path);
    if (!first) return;
    // Not from inside the operation that saved: the management interface may run a dialog.
    std::string text = "无法保存文件 " + path + "（" + strerror(error) + "）。\n更改仍在，稍后会再次保存。";
    // The lambda holds its own copy of the text, since path is a reference that may be gone when
    // it runs.
    m_archive.RunLater([this, text] { ShowMessage(text, kMessageCaption, 0); });
}

bool CFenwoWidget::DeferWhileWaiting(std::function<void()> then) {
    // False means nothing is waiting and the caller carries on itself; true means the work was
    // taken over and runs later.
    if (m_waitDepth == 0) return false;
    m_afterWait.push_back(std::move(then));
    return true;
}

bool CFenwoWidget::RunArchiveJob(std::function<void()> work) {
    // The window is served during the wait, so another operation may start a job inside this one:
    // the depth goes 1, 2, 1, 0, and the deferred work runs at 0, when the outermost job has
    // ended.
    ++m_waitDepth;
    bool ran = m_archive.Run(std::move(work));
    if (--m_waitDepth == 0) {
        std::vector<std::function<void()>> waiting;
        // Swapped into a local list because a deferred function may start a job and defer more
        // work, which would change m_afterWait during the loop.
        waiting.swap(m_afterWait);
        for (auto& then : waiting) then();
    }
    return ran;
}

uint32_t CFenwoWidget::Generation() {
    std::lock_guard<std::mutex> hold(m_postLock);
    return m_generation;
}

void CFenwoWidget::CancelSignIn() {
    // The transfers first: once these return, none of them posts any more.
    if (m_loginFacility) m_loginFacility->Reset();
    StopRequests();
    KillListTimer();
    // Taken after the transfers have stopped, not around that: their callbacks need this lock, and
    // waiting for them while holding it could block both sides.
    std::lock_guard<std::mutex> hold(m_postLock);
    ++m_generation;
}

bool CFenwoWidget::IsCurrentPost(const void* text) {
    std::lock_guard<std::mutex> hold(m_postLock);
    // The address serves as the key and is not read through. Ask once per text, because the entry
    // is erased below: a later text may get the same address and must not inherit the old
    // generation.
    auto posted = m_postedTexts.find(text);
    if (posted == m_postedTexts.end()) return true;
    bool current = posted->second == m_generation;
    m_postedTexts.erase(posted);
    return current;
}

void CFenwoWidget::SessionChanged() {
    // Sent rather than posted, so the window has dealt with the change before the sign-in or
    // sign-out goes on.
    SendFrameMessage(WM_SESSION_COMMAND, kSessionRefresh, 0);
}

// ---- pending starts ----

void CFenwoWidget::StartWidget(std::string widgetId, int32_t startCode, const WidgetStartPoint* position) {
    WidgetInfo* info = FindWidgetInfo(m_records.get(), widgetId);
    if (!info) return;
    // Both conditions are needed: an application widget without the flag is started through the
    // queue like the others.
    if (info->kind == kWidgetKindApp && (info->flags & kWidgetFlagService2)) {
        // A connected program shows its own window.
        m_galvoClient->ShowAppMainUI(widgetId);
        return;
    }
    // The message has no room for the id, so it waits here and the window fetches it with
    // TakePendingStart. Ids leave in the order they came, matching the order of the messages.
    m_pendingStarts.push_back(widgetId);
    if (!m_window) return;
    // x goes into the low 16 bits and y into the high 16: x 100 and y 50 give 50 * 65536 + 100 =
    // 3276900. No position gives 0, the same as the point (0, 0).
    LPARAM where = position ? MAKELPARAM(static_cast<UINT>(position->x), static_cast<UINT>(position->y)) : 0;
    PostMessage(m_window, m_widgetCommandMessage, static_cast<WPARAM>(startCode), where);
}

int CFenwoWidget::TakePendingStart(WidgetInfo& out) {
    if (m_pendingStarts.empty()) return 0;
    std::string id = std::move(m_pendingStarts.front());
    // The id leaves the queue even if its record has gone meanwhile, so one missing widget does
    // not block the starts behind it.
    m_pendingStarts.pop_front();
    return m_records->CopyInfo(id, &out);
}

int CFenwoWidget::CopyWidgetInfo(WidgetInfo& out, const std::string& widgetId) {
    return m_records->CopyInfo(widgetId, &out);
}

void CFenwoWidget::AnnounceWidgets() {
    if (!m_listener) return;
    for (const std::string& id : m_lists.UserWidgets())
        if (WidgetInfo* info = FindWidgetInfo(m_records.get(), id)) m_listener->OnWidgetAdded(info);
    m_listener->OnWidgetsRefreshed();
}

// ---- transfer threads ----

void CFenwoWidget::LoginCallbackEvent(int32_t event, const char* text) {
    // Held until the post is done: the generation cannot change between stamp and post, and
    // IsCurrentPost on the window's thread waits until the entry is settled.
    std::lock_guard<std::mutex> hold(m_postLock);
    if (m_state.Get() == kRunSignedOut) return;
    // Every event carries a text record of its own (an empty one for a failure), by which its generation
    // is known when it arrives.
    OwnedRecord copy(strdup(text ? text : ""), free);
    if (!copy) return;
    // Taken before the record is moved into the post, after which copy no longer holds the
    // address.
    const void* key = copy.get();
    m_postedTexts[key] = m_generation;
    if (!PostMessageOwned(m_window, WM_LOGIN_EVENT, static_cast<WPARAM>(event), std::move(copy)))
        m_postedTexts.erase(key);
}

void CFenwoWidget::DownloadCallbackResult(const WidgetRequestResult& result) {
    std::lock_guard<std::mutex> hold(m_postLock);
    if (m_state.Get() == kRunSignedOut) return;
    auto copy = std::make_unique<WidgetRequestResult>(result);
    // The result has a field for the generation, so no entry by address is needed as for sign-in
    // texts; the receiver compares this number.
    copy->generation = m_generation;
    PostMessage(m_window, WM_DOWNLOAD_RESULT, 0, std::move(copy));
}

}  // namespace kelo
