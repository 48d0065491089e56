#pragma once
// What both browser helpers share: the download manager behind the nine scripted operations. It keeps one
// task per widget id, downloads packages into the client's folders on worker threads (three at a time),
// hands finished packages to the running client and asks the client before it downloads.
//
// Threads: the operations, OnDownloadComplete and the stops run on the host's thread, the one that owns the
// host window. Each transfer runs on a worker of its own whose progress reports write the task under the
// manager's lock; its completion is posted to the host window as WM_DOWNLOAD_COMPLETE.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/WinTypes.h"

namespace kelo {

// The completion of a transfer, posted to the host window; lParam is a DownloadCompletion that the
// message owns.
constexpr UINT WM_DOWNLOAD_COMPLETE = WM_USER + 101;

// DownloadStatus codes, as pages read them through GetStatus.
enum DownloadStatus : int32_t {
    kDownloadCreated = 0,
    kDownloadFinding = 1,
    kDownloadConnecting = 2,
    kDownloadRedirecting = 3,
    kDownloadBegun = 4,
    kDownloadEnded = 6,
    kDownloadCached = 7,
    kDownloadRequestSent = 8,
    kDownloadFailed = 9,
    kDownloadDone = 10,
};

// A transfer's completion names its task by id and serial: the serial tells a task from a later one of the
// same id.
struct DownloadCompletion {
    std::string id;
    uint64_t serial = 0;
};

// The host's side of the reports. OnTaskStatus and OnTaskProgress come from worker threads, each time a
// value is set (also the same one again); OnTaskFinish comes on the host's thread.
class IDownloadReports {
public:
    virtual void OnTaskStatus(int32_t status, const std::string& id) = 0;
    virtual void OnTaskProgress(int32_t progress, const std::string& id) = 0;
    virtual void OnTaskFinish(int32_t result, const std::string& id) = 0;

protected:
    ~IDownloadReports() = default;
};

class TransferSignal;

struct DownloadTask {
    std::string id;
    std::string url;
    std::string version;
    std::string userId;
    std::string packagePath;  // install folder + "widgets/" + id + ".fenwo"
    std::string tempPath;     // install folder + "tmp/" + id + ".fenwo.tmp"
    int32_t progress = 0;
    int32_t status = kDownloadCreated;
    uint32_t finished = 0;
    uint64_t serial = 0;
    std::shared_ptr<TransferSignal> signal;  // the cancel flag, shared with the worker
    std::thread thread;                      // joinable while a worker runs
};

// How a page's call went, before any result of its own.
enum class PageCall {
    kDone,
    kMissing,  // an argument the operation needs was not passed; nothing was sent
    kRefused,  // a value could change a path or a command field; nothing happened
};

class CDownloadManager {
public:
    // reports: the host (may be null), borrowed for the manager's life.
    explicit CDownloadManager(IDownloadReports* reports = nullptr);
    // Stops every transfer (StopAllDownloads).
    ~CDownloadManager();
    CDownloadManager(const CDownloadManager&) = delete;
    CDownloadManager& operator=(const CDownloadManager&) = delete;

    // The window that receives WM_DOWNLOAD_COMPLETE.
    void SetHostWindow(HWND window) { m_hostWindow = window; }
    HWND GetHostWindow() const { return m_hostWindow; }
    // Whether a package the client refused (its answer 0 to the install command) is deleted again.
    void SetDeleteRefusedPackage(bool remove) { m_deleteRefusedPackage = remove; }

    // The nine operations. A null text is an argument the page did not pass.
    PageCall Download(const char* url, const char* id, const char* version, const char* userId,
                      int32_t& result);
    PageCall Cancel(const char* id);
    // False, and out untouched, for an id not in the table.
    bool GetProgress(const char* id, int32_t& out);
    PageCall Execute(const char* id, const char* userId, int32_t& answer);
    bool GetStatus(const char* id, int32_t& out);
    bool Finished(const char* id, int32_t& out);
    int32_t GetClientStatus();
    // False, and out untouched, when Current_UID cannot be read.
    bool GetUserID(std::string& out);
    PageCall UpdateListTime(const char* userId, int64_t time);

    // The install folder with a trailing separator; false when Install_Dir cannot be read.
    bool GetInstallDir(std::string& out);
    void StartPendingDownloads();
    // The handler of WM_DOWNLOAD_COMPLETE.
    void OnDownloadComplete(const DownloadCompletion& completion);
    void StopDownload(const std::string& id);
    void StopAllDownloads();

    // Task look-ups by id, used by the transfers.
    void SetTaskStatus(const std::string& id, int32_t status);
    void SetTaskProgress(const std::string& id, uint64_t done, uint64_t total);
    int IsCancelled(const std::string& id);
    bool IsPackagePresent(const std::string& id);
    void DeleteTempFile(const std::string& id);

    int32_t RunningCount() const { return m_runningCount; }
    // Whether a worker runs for the id (tests).
    bool HasThread(const std::string& id);

private:
    void Finish(DownloadTask& task, int32_t result);

    IDownloadReports* m_reports;
    HWND m_hostWindow = nullptr;
    bool m_deleteRefusedPackage = false;
    std::mutex m_lock;  // the table and the tasks' fields; never held across a send or a join
    std::map<std::string, std::unique_ptr<DownloadTask>> m_tasks;
    int32_t m_runningCount = 0;
    uint64_t m_nextSerial = 1;
    std::string m_installDir;
};

}  // namespace kelo
