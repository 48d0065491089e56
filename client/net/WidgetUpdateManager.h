#pragma once
// The manager page's client: every request is a transfer of its own download queue; replies are
// collected per request and reported as WidgetRequestResult. Package downloads go to a temporary file
// of their own and replace the installed package (by rename) only once the new one reads.

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "client/net/HttpDownloadQueue.h"
#include "client/net/WidgetDownloader.h"
#include "foundation/InstallPaths.h"

namespace kelo {

// The context of one transfer; owned by the manager, freed through OnFreeContext.
struct WidgetRequestContext {
    int32_t kind = 0;
    int32_t requestId = -1;  // the queue id for kinds 0 and 9
    std::string uid;
    std::string wid;
    std::vector<std::pair<std::string, std::string>> fields;  // form fields of a POST, in order
    std::string reply;                                        // this request's reply body
    std::string tempPath;                                     // kinds 0 and 9
    std::string packagePath;                                  // kinds 0 and 9
    uint64_t epoch = 0;                                       // the manager's StopAll count when queued
};

// The manager page's address: "http://" + the setting WebServiceSite + "/manager/manager.php".
std::string GetManagerPageUrl();

// A query value as it goes into a request: bytes that would end or change a field (& = # ? + % , space,
// control and non-ASCII bytes and the like) are percent-encoded; ordinary ids, numbers and tokens stay
// as they are.
std::string QueryValue(const std::string& value);

// The context text of SetWidgetConfig before Base64: "<widgets>", "<item wid='ID'/>" per id, "</widgets>".
std::string WidgetConfigText(const std::vector<std::string>& wids);

class CWidgetUpdateManager final : public IHttpDownloaderCallBack,
                                   public IWidgetDownloader,
                                   public IWidgetDownloadCallBack {
public:
    CWidgetUpdateManager();
    ~CWidgetUpdateManager() override;
    CWidgetUpdateManager(const CWidgetUpdateManager&) = delete;
    CWidgetUpdateManager& operator=(const CWidgetUpdateManager&) = delete;

    // IHttpDownloaderCallBack
    bool OnPrepare(CHttpClient* client, CHttpDownloader* downloader, void* context) override;
    bool OnHeader(int index, const char* value, CHttpDownloader* downloader, void* context) override;
    void OnEvent(int type, int code, CHttpDownloader* downloader, void* context, void* data) override;
    bool OnFirstData(ReceivedBlock* block, CHttpDownloader* downloader, void* context) override;
    void OnFreeContext(CHttpDownloader* downloader, void* context) override;

    // IWidgetDownloader
    int GetWidgetList(const std::string& uid, const std::string& tgc) override;
    int DeleteWidget(const std::string& wid, const std::string& uid, const std::string& tgc,
                     const std::string& updatetime) override;
    int DeleteWidgets(const std::vector<std::string>& wids, const std::string& uid, const std::string& tgc,
                      const std::string& updatetime) override;
    int SetWidgetContext(const std::string& wid, const std::string& context, const std::string& uid,
                         const std::string& tgc) override;
    int QueryWidgets(const std::vector<std::string>& wids, const std::string& uid,
                     const std::string& tgc) override;
    int GetMessages(const std::string& lasttime, const std::string& uid, const std::string& tgc) override;
    int DownloadWidget(const std::string& wid, const std::string& uid, const std::string& tgc) override;
    int DownloadWidgetUpdate(const std::string& wid, const std::string& uid, const std::string& tgc) override;
    int SetConfig(const std::string& context, const std::string& uid, const std::string& tgc) override;
    int SetWidgetConfig(const std::vector<std::string>& wids, const std::string& uid,
                        const std::string& tgc) override;
    int CancelDownload(const std::string& wid) override;
    int StopAll() override;
    int StopAllAgain() override;
    void SetCallback(IWidgetDownloadCallBack* callback) override;

    // IWidgetDownloadCallBack: the default receiver, which discards results.
    void OnResult(WidgetRequestResult result) override;

private:
    WidgetRequestContext* NewContext(int32_t kind, const std::string& uid, const std::string& wid);
    // Add then Run; false when the queue refused or no worker runs. The context is the queue's after Add.
    bool Queue(WidgetRequestContext* context, const std::string& url);
    int Download(int32_t kind, const std::string& wid, const std::string& uid, const std::string& tgc);
    void FreeContext(WidgetRequestContext* context);
    // Passes a result on, unless the manager is closing, or StopAll came after the request was made and the
    // result is not its failure.
    void Report(const WidgetRequestContext& context, WidgetRequestResult result);
    // The same for a request whose context may be gone, by the epoch it was queued in.
    void Report(uint64_t epoch, WidgetRequestResult result);
    void FinishPackage(CHttpDownloader* downloader, WidgetRequestContext* context);

    std::atomic<IWidgetDownloadCallBack*> m_callback;
    std::mutex m_reportLock;  // the closing flag and the epoch, against reports in flight
    bool m_closing = false;
    uint64_t m_epoch = 0;
    std::mutex m_lock;  // the live contexts and the download ids
    std::condition_variable m_contextsFreed;
    std::set<WidgetRequestContext*> m_contexts;
    std::map<std::string, int> m_downloadIds;  // widget id -> queue id of its latest DownloadWidget
    // Keeps the install folder once looked up: a synchronisation may queue thousands of downloads.
    CInstallPaths m_paths;
    CHttpDownloadQueue m_queue;
};

}  // namespace kelo
