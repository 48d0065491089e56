/*
 * Runs sign-on, login, logout and keyed requests through a download queue, keeps the latest reply
 * text of each and reports the outcome to one callback. Enqueue attaches a Context to each
 * transfer; OnEvent gathers the body in it and publishes the finished text, and OnFreeContext
 * deletes it. Sign-on and login share a serial number, so only the newest of them reports. m_lock
 * guards the stored texts, the serial and the count of live contexts.
 */
#include "client/net/LoginManager.h"

#include <cstring>
#include <new>

namespace kelo {

namespace {

constexpr uint32_t kSecureFlags = INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_SECURE |
                                  INTERNET_FLAG_KEEP_CONNECTION | INTERNET_FLAG_RESYNCHRONIZE |
                                  INTERNET_FLAG_HYPERLINK | INTERNET_FLAG_NO_UI |
                                  INTERNET_FLAG_PRAGMA_NOCACHE | INTERNET_FLAG_CACHE_ASYNC;

// Exactly "https://" or "https:\\" at the start, as written (the transfer itself also accepts other cases).
bool StartsHttps(const std::string& url) {
    return url.size() >= 8 && (url.compare(0, 8, "https://") == 0 || url.compare(0, 8, "https:\\\\") == 0);
}

int32_t DoneEvent(int32_t kind) {
    switch (kind) {
        case kLoginKindSignOn:
            return kLoginEventSignOnReply;
        case kLoginKindLogin:
            return kLoginEventLoginReply;
        case kLoginKindKeyed:
            return kLoginEventKeyedReply;
        default:
            return kLoginEventLogoutReply;
    }
}

int32_t FailedEvent(int32_t kind) {
    switch (kind) {
        case kLoginKindSignOn:
            return kLoginEventSignOnFailed;
        case kLoginKindLogin:
            return kLoginEventLoginFailed;
        case kLoginKindKeyed:
            return kLoginEventKeyedFailed;
        default:
            return kLoginEventLogoutFailed;
    }
}

}  // namespace

CLoginManager::~CLoginManager() {
    // Set first, so events raised while stopping no longer reach the callback. The wait must
    // follow StopAll: freeing a context uses m_lock and m_contextsFreed, which have to exist until
    // the last one is gone.
    m_closing = true;
    m_queue.StopAll();
    std::unique_lock<std::mutex> hold(m_lock);
    m_contextsFreed.wait(hold, [this] { return m_liveContexts == 0; });
}

// Call with m_lock held, and use the pointer only while holding it. The key matters for keyed
// texts alone; null means that this key has no entry.
std::string* CLoginManager::KindText(int32_t kind, int32_t key) {
    switch (kind) {
        case kLoginKindSignOn:
            return &m_signOnText;
        case kLoginKindLogin:
            return &m_loginText;
        case kLoginKindLogout:
            return &m_logoutText;
        default: {
            auto it = m_keyedTexts.find(key);
            return it == m_keyedTexts.end() ? nullptr : &it->second;
        }
    }
}

int CLoginManager::Enqueue(const std::string& url, int32_t kind, int32_t key, bool setCurrent) {
    auto* context = new (std::nothrow) Context();
    if (!context) return 1;
    context->kind = kind;
    context->key = key;
    context->https = StartsHttps(url) ? 1 : 0;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        if (kind == kLoginKindKeyed) {
            // operator[] also creates the entry, and it must exist when the reply arrives: OnEvent
            // drops a keyed reply whose entry is missing.
            m_keyedTexts[key].clear();
        } else {
            KindText(kind, key)->clear();
        }
        // If a sign-on gets serial 1 and a login then gets 2, a late sign-on reply no longer
        // matches and is dropped. Logout and keyed requests are not compared.
        if (kind == kLoginKindSignOn || kind == kLoginKindLogin) context->serial = ++m_signInSerial;
        // Counted before the queue gets the context, so that OnFreeContext cannot lower the count
        // first.
        ++m_liveContexts;
    }
    int id = m_queue.Add(url.c_str(), nullptr, this, context);
    // Cancel acts on this id. Logout passes false, so it leaves the id of the earlier request in
    // place.
    if (setCurrent) m_currentId = id;
    if (id == -1) {
        // The queue took no transfer, so the context is released here, by the same route that
        // lowers the count.
        OnFreeContext(nullptr, context);
        return 1;
    }
    m_queue.Run();
    return 1;
}

int CLoginManager::Request(const std::string& url, int32_t kind) {
    if (kind != kLoginKindSignOn && kind != kLoginKindLogin) return 1;
    return Enqueue(url, kind, 0, true);
}

int CLoginManager::RequestKeyed(const std::string& url, int32_t key) {
    return Enqueue(url, kLoginKindKeyed, key, true);
}

int CLoginManager::RequestLogout(const std::string& url) {
    return Enqueue(url, kLoginKindLogout, 0, false);
}

int CLoginManager::Cancel() {
    auto transfer = m_queue.Find(m_currentId);
    if (!transfer) return 1;
    // 0 only when Stop answers -1; having nothing to cancel counts as success.
    return transfer->Stop() == -1 ? 0 : 1;
}

void CLoginManager::SetCallback(ILoginCallBack* callback) {
    m_callback = callback;
}

int CLoginManager::Reset() {
    m_currentId = -1;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_signOnText.clear();
        m_loginText.clear();
        m_logoutText.clear();
        m_keyedTexts.clear();
        // Makes the serial of each earlier sign-on or login stale, and erasing the keyed entries
        // silences successful keyed replies in the same way.
        ++m_signInSerial;  // whatever is still under way reports nothing
    }
    // Outside the lock, because OnEvent and OnFreeContext take it too: holding it while transfers
    // are stopped could deadlock.
    m_queue.StopAll();
    return 1;
}

std::string CLoginManager::GetText(int32_t kind, int32_t key) {
    std::lock_guard<std::mutex> hold(m_lock);
    std::string* text = KindText(kind, key);
    // A copy, so the caller's text stays unchanged when a later request clears or replaces the
    // stored one.
    return text ? *text : std::string();
}

bool CLoginManager::OnPrepare(CHttpClient*, CHttpDownloader* downloader, void* context) {
    downloader->SetTargetKind(0);
    downloader->SetRequestMethod(0);
    // The reply is gathered in memory, hence the cap.
    downloader->SetMaxBytes(HttpMaxReplyBytes());
    auto* c = static_cast<Context*>(context);
    if (c && c->https) downloader->SetRequestFlags(kSecureFlags);
    return true;
}

bool CLoginManager::OnHeader(int, const char*, CHttpDownloader*, void*) {
    return true;
}

bool CLoginManager::OnFirstData(ReceivedBlock*, CHttpDownloader*, void*) {
    return true;
}

void CLoginManager::OnFreeContext(CHttpDownloader*, void* context) {
    if (!context) return;
    delete static_cast<Context*>(context);
    std::lock_guard<std::mutex> hold(m_lock);
    --m_liveContexts;
    // Notified with the lock still held: the waiting destructor cannot return, and so destroy the
    // condition variable, before this call is over.
    m_contextsFreed.notify_all();
}

void CLoginManager::OnEvent(int type, int, CHttpDownloader*, void* context, void* data) {
    ILoginCallBack* callback = m_callback;
    auto* c = static_cast<Context*>(context);
    if (!callback || !c || m_closing) return;
    if (type == kEventStarted || type == kEventHeaders || type == kEventQueued) return;
    if (type == kEventBlock) {
        auto* block = static_cast<ReceivedBlock*>(data);
        // Needs no lock, as the text belongs to this transfer until it is published below. The
        // block's count gives the length, so no ending null is needed.
        if (block && block->count > 0) c->text.append(block->data, static_cast<size_t>(block->count));
        return;
    }
    // Started, header, queue and block events have returned above; whatever else is not a
    // completion is reported as a failure.
    bool done = type == kEventComplete;
    // Checked and reported under one lock: once Reset has moved on, no earlier sign-in step reports.
    std::lock_guard<std::mutex> hold(m_lock);
    bool signIn = c->kind == kLoginKindSignOn || c->kind == kLoginKindLogin;
    if (signIn && c->serial != m_signInSerial) return;  // superseded by a later sign-in, or reset
    if (!done) {
        callback->OnLoginEvent(FailedEvent(c->kind), nullptr);
        return;
    }
    std::string* text = KindText(c->kind, c->key);
    if (!text) return;  // a keyed text that Reset forgot
    *text = c->text;
    // The callback runs with m_lock held, so it must not call GetText, Reset or a request method
    // of this object, which would lock again on the same thread. The text pointer is good only
    // during the call: a later request or Reset changes the string.
    callback->OnLoginEvent(DoneEvent(c->kind), text->c_str());
}

ILoginFacility* CreateLoginManager() {
    // Null when the memory cannot be had.
    return new (std::nothrow) CLoginManager();
}

void DestroyNetService(ILoginFacility* service) {
    // The destructor waits for the live contexts, so this can block, and it must not be called
    // from within the login callback, which holds the lock the destructor needs.
    delete service;
}

}  // namespace kelo
