#pragma once
// The widget service's side of the web service's manager page: requests that list, query, delete and
// download the user's widgets, read messages and store configuration. Each request ends in a
// WidgetRequestResult handed to the registered IWidgetDownloadCallBack on a transfer thread.

#include <cstdint>
#include <string>
#include <vector>

#include "client/core/WidgetRequestResult.h"

namespace kelo {

enum WidgetRequestKind : int32_t {
    kRequestDownload = 0,
    kRequestWidgetList = 1,
    kRequestQuery = 2,
    kRequestMessages = 3,
    kRequestDelete = 4,
    kRequestDeleteList = 5,
    kRequestSetContext = 6,
    kRequestSetConfig = 7,
    kRequestSetWidgetConfig = 8,
    kRequestDownloadUpdate = 9,
};

enum WidgetRequestStatus : int32_t {
    kRequestProgress = 1,
    kRequestDone = 3,
    kRequestFailed = 4,
};

class IWidgetDownloadCallBack {
public:
    // On a transfer thread: copy what is needed and hand it to another thread.
    virtual void OnResult(WidgetRequestResult result) = 0;

protected:
    ~IWidgetDownloadCallBack() = default;
};

// Values are passed as decimal texts (updatetime, lasttime) and ids; request operations return 1 when
// the transfer was queued and the worker runs, else 0. The downloads always return 1.
class IWidgetDownloader {
public:
    // Stops every transfer and waits for them; no result is reported from then on.
    virtual ~IWidgetDownloader() = default;
    virtual int GetWidgetList(const std::string& uid, const std::string& tgc) = 0;
    virtual int DeleteWidget(const std::string& wid, const std::string& uid, const std::string& tgc,
                             const std::string& updatetime) = 0;
    virtual int DeleteWidgets(const std::vector<std::string>& wids, const std::string& uid,
                              const std::string& tgc, const std::string& updatetime) = 0;
    virtual int SetWidgetContext(const std::string& wid, const std::string& context, const std::string& uid,
                                 const std::string& tgc) = 0;
    virtual int QueryWidgets(const std::vector<std::string>& wids, const std::string& uid,
                             const std::string& tgc) = 0;
    virtual int GetMessages(const std::string& lasttime, const std::string& uid, const std::string& tgc) = 0;
    virtual int DownloadWidget(const std::string& wid, const std::string& uid, const std::string& tgc) = 0;
    virtual int DownloadWidgetUpdate(const std::string& wid, const std::string& uid,
                                     const std::string& tgc) = 0;
    virtual int SetConfig(const std::string& context, const std::string& uid, const std::string& tgc) = 0;
    virtual int SetWidgetConfig(const std::vector<std::string>& wids, const std::string& uid,
                                const std::string& tgc) = 0;
    // 1 unless the widget's latest download could not be stopped within a second.
    virtual int CancelDownload(const std::string& wid) = 0;
    // Must not be called from inside OnResult (the transfer thread cannot wait for itself).
    virtual int StopAll() = 0;
    // The same operation in a second slot.
    virtual int StopAllAgain() = 0;
    // Not owned; null restores the default, which discards results.
    virtual void SetCallback(IWidgetDownloadCallBack* callback) = 0;
};

// Null when memory runs out. Delete with DestroyNetService.
IWidgetDownloader* CreateWidgetUpdateManager();
// Accepts null.
void DestroyNetService(IWidgetDownloader* service);

}  // namespace kelo
