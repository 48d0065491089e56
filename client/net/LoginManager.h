#pragma once
// The sign-in client: the sign-on request to the single-sign-on service, the manager page's login and
// logout commands, and keyed page requests, each run as a transfer of its own queue. Every reply is
// reported to the registered ILoginCallBack on the transfer's watchdog thread.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "client/net/HttpDownloadQueue.h"
#include "client/net/HttpDownloader.h"

namespace kelo {

// Events reported to ILoginCallBack::OnLoginEvent.
enum : int32_t {
    kLoginEventSignOnReply = 1,
    kLoginEventLoginReply = 2,
    kLoginEventKeyedReply = 3,
    kLoginEventLogoutReply = 4,
    kLoginEventKeyedFailed = 5,
    kLoginEventSignOnFailed = 7,
    kLoginEventLoginFailed = 8,
    kLoginEventLogoutFailed = 9,
};

// Request kinds of ILoginFacility::Request.
enum : int32_t { kLoginKindSignOn = 0, kLoginKindLogin = 1, kLoginKindKeyed = 2, kLoginKindLogout = 3 };

class ILoginCallBack {
public:
    // Called on a transfer thread, with the sign-in client's lock held (so it must not call the client).
    // Replies carry the whole text, failures a null text; the text lives only for the call.
    virtual void OnLoginEvent(int32_t event, const char* text) = 0;

protected:
    ~ILoginCallBack() = default;
};

class ILoginFacility {
public:
    // Stops every transfer, then frees the texts.
    virtual ~ILoginFacility() = default;
    // Kind 0 (sign-on) or 1 (manager login). Returns 1.
    virtual int Request(const std::string& url, int32_t kind) = 0;
    virtual int RequestKeyed(const std::string& url, int32_t key) = 0;
    virtual int RequestLogout(const std::string& url) = 0;
    // Stops the latest Request or RequestKeyed; 0 when its watchdog did not end within 1000 ms.
    virtual int Cancel() = 0;
    virtual void SetCallback(ILoginCallBack* callback) = 0;
    // Forgets the texts and ends every transfer. Returns 1.
    virtual int Reset() = 0;
};

// Each transfer collects its reply in its own context, and a sign-on or login reply is reported only
// when no later sign-on or login request (or Reset) has been made since: two sign-ins in a row never
// mix their replies, and a superseded one reports nothing.
class CLoginManager : public IHttpDownloaderCallBack, public ILoginFacility {
public:
    CLoginManager() = default;
    ~CLoginManager() override;
    CLoginManager(const CLoginManager&) = delete;
    CLoginManager& operator=(const CLoginManager&) = delete;

    // ---- IHttpDownloaderCallBack ----
    bool OnPrepare(CHttpClient* client, CHttpDownloader* downloader, void* context) override;
    bool OnHeader(int index, const char* value, CHttpDownloader* downloader, void* context) override;
    void OnEvent(int type, int code, CHttpDownloader* downloader, void* context, void* data) override;
    bool OnFirstData(ReceivedBlock* block, CHttpDownloader* downloader, void* context) override;
    void OnFreeContext(CHttpDownloader* downloader, void* context) override;

    // ---- ILoginFacility ----
    int Request(const std::string& url, int32_t kind) override;
    int RequestKeyed(const std::string& url, int32_t key) override;
    int RequestLogout(const std::string& url) override;
    int Cancel() override;
    void SetCallback(ILoginCallBack* callback) override;
    int Reset() override;

    // The latest reply texts (for tests and callers that look later).
    std::string GetText(int32_t kind, int32_t key = 0);
    int32_t GetCurrentRequestId() const { return m_currentId; }
    CHttpDownloadQueue& Queue() { return m_queue; }

    // The request context of one transfer.
    struct Context {
        int32_t kind = 0;
        uint8_t https = 0;
        int32_t key = 0;
        uint64_t serial = 0;  // sign-in serial at the time of the request (kinds 0 and 1)
        std::string text;     // this transfer's reply so far
    };

private:
    int Enqueue(const std::string& url, int32_t kind, int32_t key, bool setCurrent);
    std::string* KindText(int32_t kind, int32_t key);

    std::atomic<ILoginCallBack*> m_callback{nullptr};
    CHttpDownloadQueue m_queue;
    std::atomic<int32_t> m_currentId{-1};
    std::mutex m_lock;  // the texts, the map and the sign-in serial
    std::string m_signOnText;
    std::string m_loginText;
    std::map<int32_t, std::string> m_keyedTexts;
    std::string m_logoutText;
    uint64_t m_signInSerial = 0;
    // Contexts not yet freed: a watchdog may outlive its stop, and with it its context and this object
    // as callback, so destruction waits for the last one.
    int m_liveContexts = 0;
    std::condition_variable m_contextsFreed;
    std::atomic<bool> m_closing{false};
};

// Null when memory runs out. Delete with DestroyNetService.
ILoginFacility* CreateLoginManager();
void DestroyNetService(ILoginFacility* service);

}  // namespace kelo
