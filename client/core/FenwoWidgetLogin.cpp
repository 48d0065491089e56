// The widget service's side of signing in and out: the sign-on request, the handler of the sign-in
// client's events (sign-on reply -> manager login -> widget list), sign-out and local sign-out, the
// synchronous sign-on for fresh tickets, and the ticket pages. Runs on the user-interface thread.

#include <algorithm>

#include "client/core/ClientHelpers.h"
#include "client/core/FenwoFrame.h"
#include "client/core/FenwoWidget.h"
#include "client/core/SessionInfo.h"
#include "client/net/HttpReqBuffer.h"
#include "client/net/ManagerReply.h"
#include "client/net/SignInRequests.h"
#include "foundation/Digest.h"
#include "platform/MessageLoop.h"
#include "platform/Settings.h"
#include "platform/Trace.h"

namespace kelo {
namespace {

constexpr const char* kFenwoService = "fenwo";
// The manager page needs a moment after the login before it answers the list.
constexpr long long kListDelayMs = 2000;
constexpr long long kSignOnWaitMs = 3000;

uint32_t SettingMs(const char* name, long long fallback) {
    long long ms = Settings::GetInt(name, fallback);
    return static_cast<uint32_t>(std::clamp(ms, 0LL, 600000LL));
}

}  // namespace

void CFenwoWidget::LoginRelay::OnLoginEvent(int32_t event, const char* text) {
    m_owner->LoginCallbackEvent(event, text);
}

void CFenwoWidget::CreateLoginClient() {
    m_loginFacility = CreateLoginManager();
    if (m_loginFacility) m_loginFacility->SetCallback(&m_loginRelay);
}

void CFenwoWidget::DestroyLoginClient() {
    DestroyNetService(m_loginFacility);
    m_loginFacility = nullptr;
}

void CFenwoWidget::Login(const std::string& userName, const std::string& password) {
    if (!m_loginFacility) return;
    SaveUserLists();
    // What an earlier sign-in (or the earlier user) still has under way is not this one's.
    {
        std::lock_guard<std::mutex> hold(m_postLock);
        ++m_generation;
    }
    KillListTimer();
    CloseDownloadBatch();  // the earlier downloads' results are not taken any more
    m_loginFacility->Request(BuildSsoLoginUrl(SsoLoginPage(), userName, password), kLoginKindSignOn);
    m_state.Set(kRunSigningIn);
    if (SessionInfo* session = Session()) {
        session->userName = userName;
        session->password = password;
        session->grantTicket.clear();
        session->loginError = kLoginErrorNone;
        session->signedIn = 0;
        // The earlier user's tickets never go with this sign-in.
        session->serviceTickets.clear();
    }
    SessionChanged();
}

void CFenwoWidget::OnLoginEvent(int32_t event, const char* text) {
    // Posted before a sign-out or a newer sign-in began: that sign-in was given up.
    if (!IsCurrentPost(text)) return;
    if (m_state.Get() == kRunSignedOut) return;
    switch (event) {
        case kLoginEventSignOnReply:
            if (text) OnSignOnReply(text);
            return;
        case kLoginEventLoginReply:
            if (text) OnManagerLoginReply(text);
            return;
        case kLoginEventSignOnFailed:
            FailSignIn(kLoginErrorSignOn);
            return;
        case kLoginEventLoginFailed:
            FailSignIn(kLoginErrorManager);
            return;
        default:
            return;
    }
}

void CFenwoWidget::OnSignOnReply(const std::string& text) {
    std::string ticket, tgt, uid;
    int32_t result = ParseSsoLoginReply(text, ticket, tgt, uid);
    if (result == kSsoReplyBadPassword) return FailSignIn(kLoginErrorCredentials);
    // A reply without a ticket (or not an object) signs nobody on.
    if (result != kSsoReplyOk || ticket.empty()) return FailSignIn(kLoginErrorSignOn);
    // The id becomes a folder name and a request value.
    if (!IsSafeUserId(uid)) {
        Trace("widget service: the sign-on reply's user id is not usable\n");
        return FailSignIn(kLoginErrorSignOn);
    }
    if (SessionInfo* session = Session()) session->userId = uid;
    AddServiceTicket(ticket, kFenwoService);
    SessionChanged();
    if (m_loginFacility)
        m_loginFacility->Request(BuildManagerLoginUrl(ManagerPageAddress(), uid, ticket.c_str()),
                                 kLoginKindLogin);
}

void CFenwoWidget::OnManagerLoginReply(const std::string& text) {
    ManagerReplyHeader header;
    SessionInfo* session = Session();
    // A reply without the manager's object accepts nothing, though it parses.
    if (!ParseManagerReplyHeader(text, header) || !IsManagerReply(text)) {
        if (session) session->loginError = kLoginErrorManager;
        if (m_listener) m_listener->OnLoginFinished(0);
        return;
    }
    if (session) {
        session->grantTicket = header.tgc;
        Md5Hex(session->managerToken, header.tgc.data(), static_cast<int>(header.tgc.size()));
        session->loginError = kLoginErrorManagerAccepted;
        SessionChanged();
    }
    // The wait before the list request runs on a timer, so the window keeps answering meanwhile; a
    // sign-out, a local sign-out or a newer sign-in meanwhile drops it.
    KillListTimer();
    const uint32_t generation = Generation();
    m_listTimer = SetThreadTimer(static_cast<UINT>(SettingMs("SignInListDelayMs", kListDelayMs)),
                                 [this, generation](UINT_PTR) {
                                     KillListTimer();
                                     if (SignInGoesOn(generation)) RequestListAfterSignIn();
                                 });
    if (!m_listTimer) RequestListAfterSignIn();
}

void CFenwoWidget::KillListTimer() {
    if (m_listTimer) KillThreadTimer(m_listTimer);
    m_listTimer = 0;
}

void CFenwoWidget::RequestListAfterSignIn() {
    std::string userId = GetUserId();
    if (!userId.empty()) {
        std::string folder;
        m_paths.GetUserWidgetsFolder(folder, userId.c_str());
        if (!folder.empty()) m_lists.ReadDeleted(folder);
    }
    if (!m_lists.Deleted().empty())
        RequestPendingDeletions();
    else
        RequestWidgetList();
}

void CFenwoWidget::FailSignIn(int32_t error) {
    if (SessionInfo* session = Session()) {
        session->userName.clear();
        session->userId.clear();
        session->signedIn = 0;
        session->loginError = error;
    }
    SessionChanged();
    ClearCurrentUid();
    if (m_listener) m_listener->OnLoginFinished(0);
}

void CFenwoWidget::AddServiceTicket(const std::string& ticket, const std::string& serviceName) {
    SessionInfo* session = Session();
    if (!session) return;
    for (auto& [held, service] : session->serviceTickets) {
        if (service == serviceName) {
            held = ticket;
            return;
        }
    }
    session->serviceTickets.emplace_back(ticket, serviceName);
}

void CFenwoWidget::SignOut() {
    // A sign-in still under way ends here: its late replies must not sign the user back in.
    CancelSignIn();
    LeaveConnectors();
    if (m_loginFacility) {
        std::string userId = GetUserId(), token = GetManagerToken();
        m_loginFacility->RequestLogout(BuildManagerLogoutUrl(ManagerPageAddress(), userId, token));
    }
    SaveUserLists();
    m_lists.BindUserFolder({});  // from now on the lists in memory are nobody's
    if (SessionInfo* session = Session()) {
        session->userName.clear();
        session->userId.clear();
        session->password.clear();
        session->grantTicket.clear();
        session->signedIn = 0;
    }
    SessionChanged();
    ClearCurrentUid();
    ResetWidgets();
    PostFrameMessage(WM_SESSION_COMMAND, 0, 0);
    if (m_listener) m_listener->OnLoggedOut();
}

void CFenwoWidget::LocalLogout(int32_t) {
    m_state.Set(kRunSignedOut);
    if (SessionInfo* session = Session()) {
        session->userName.clear();
        session->userId.clear();
        session->password.clear();
        session->grantTicket.clear();
        session->signedIn = 0;
    }
    SessionChanged();
    ClearCurrentUid();
    CancelSignIn();
    // Saved as they changed; what changes from now on is nobody's.
    m_lists.BindUserFolder({});
    if (m_listener) m_listener->OnLoggedOut();
}

bool CFenwoWidget::FetchServiceTicket(std::string& ticket, std::string& tgt) {
    std::string userName, password;
    if (SessionInfo* session = Session()) {
        userName = session->userName;
        password = session->password;
    }
    std::string body;
    {
        CHttpReqBuffer request;
        std::string url = BuildSsoLoginUrlSync(SsoLoginPage(), userName, password);
        if (CHttpReqThread* worker = request.Request(url.c_str(), nullptr, nullptr, 0))
            worker->Wait(SettingMs("SignOnWaitMs", kSignOnWaitMs));
        request.Stop();
        body = request.Body();
    }
    std::string freshTicket, freshTgt, uid;
    // A reply that is not an object, or has no ticket, gives no ticket.
    if (ParseSsoLoginReply(body, freshTicket, freshTgt, uid) != kSsoReplyOk || freshTicket.empty())
        return false;
    ticket = freshTicket;
    tgt = freshTgt;
    return true;
}

void CFenwoWidget::OpenTicketPage(const std::string& page) {
    std::string userId = GetUserId();
    std::string ticket, tgt;
    if (FetchServiceTicket(ticket, tgt)) {
        OpenUrlInBrowser(BuildSiteTicketUrl(WebSiteAddress(), userId, page, ticket));
    } else {
        OpenUrlInBrowser(WebSiteAddress() + "/" + page);
    }
}

void CFenwoWidget::OpenDownloadPage() {
    OpenTicketPage("download.php");
}

void CFenwoWidget::OpenHelpPage() {
    OpenTicketPage("help.php");
}

}  // namespace kelo
