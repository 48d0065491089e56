#pragma once
// The update library's HTTP downloader: a queue of tasks worked off by one worker thread, resuming an
// interrupted download from a partial file next to its target (HTTP Range: 206 resumes, 200 starts over,
// 416 means the partial file already holds the whole file), checking free space first, pacing itself, and
// reporting through flags that the update flow polls and through optional callbacks.
//
// Partial files: a partial file never grows past the length the server announces; starting over truncates
// it; a partial file that cannot be joined to what the server sends (a range that starts elsewhere, a file
// shorter than the partial one) is discarded and the task ends incomplete, so an existing target is never
// replaced by a file that is not complete; the target is replaced in one step. Too little disk space, or a
// failed write, ends the task incomplete.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kelo::tamsun {

constexpr size_t kTaskTextSize = 256;

// One download, a fixed record of 1026 bytes; each text holds at most 255 bytes and its zero byte.
struct UpdateDownloadTask {
    char url[kTaskTextSize] = {};
    char spare[kTaskTextSize] = {};
    char prefix[kTaskTextSize] = {};
    char localPath[kTaskTextSize] = {};
    uint8_t isFullUrl = 0;
    uint8_t spareFlag = 0;
};
static_assert(sizeof(UpdateDownloadTask) == 1026);

// Copies text into a task field; false (and the field empty) when it does not fit.
bool SetTaskText(char (&field)[kTaskTextSize], const std::string& text);

// Whether a download of length bytes may start on a drive with freeBytes free: the file and a margin of
// 50 MiB, both taken in whole mebibytes.
bool HasRoomForDownload(uint64_t freeBytes, uint64_t length);

using DownloadDoneProc = void (*)(const UpdateDownloadTask& task, int32_t userData, bool lastTask);
using DownloadProgressProc = void (*)(const UpdateDownloadTask& task, int32_t percent, int32_t userData);

class IUpdateDownloader {
public:
    virtual ~IUpdateDownloader() = default;
    virtual void SetBaseUrl(const std::string& url) = 0;
    virtual void SetProxy(const std::string& host, int32_t port, const std::string& user,
                          const std::string& password) = 0;
    virtual void SetTimeouts(int32_t connectMs, int32_t sendMs, int32_t receiveMs) = 0;
    virtual void AddTask(const UpdateDownloadTask& task) = 0;
    virtual void RemoveTask(const std::string& url) = 0;
    virtual void SetPacing(int32_t pauseMs, uint32_t chunkBytes) = 0;
    virtual void Start() = 0;
    virtual void Stop() = 0;
    virtual void StopAndReset() = 0;
    // Ends the worker and destroys the downloader: the pointer is gone afterwards.
    virtual void Shutdown() = 0;
    virtual void SetDownloadFolder(const std::string& folder) = 0;
    virtual bool IsStopping() = 0;
    virtual bool IsDescriptionDone() = 0;
    virtual bool IsPackageDone() = 0;
    virtual bool IsIncomplete() = 0;
    virtual void SetJobKind(int32_t kind) = 0;
    virtual int32_t GetJobKind() = 0;
    virtual std::string GetSpareText() = 0;
    virtual void SetAllowCache(bool allow) = 0;
    virtual void SetCallbacks(DownloadDoneProc onDone, DownloadDoneProc onError,
                              DownloadProgressProc onProgress, int32_t userData) = 0;
};

// What a request raises; the worker turns it into an incomplete task.
class Exception : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

constexpr uint32_t kMaxChunkBytes = 32768;

class CUpdateDownloader final : public IUpdateDownloader {
public:
    CUpdateDownloader();
    ~CUpdateDownloader() override;

    void SetBaseUrl(const std::string& url) override;
    void SetProxy(const std::string& host, int32_t port, const std::string& user,
                  const std::string& password) override;
    void SetTimeouts(int32_t connectMs, int32_t sendMs, int32_t receiveMs) override;
    void AddTask(const UpdateDownloadTask& task) override;
    void RemoveTask(const std::string& url) override;
    void SetPacing(int32_t pauseMs, uint32_t chunkBytes) override;
    void Start() override;
    void Stop() override;
    void StopAndReset() override;
    void Shutdown() override;
    void SetDownloadFolder(const std::string& folder) override;
    bool IsStopping() override { return m_stopping; }
    bool IsDescriptionDone() override { return m_descriptionDone; }
    bool IsPackageDone() override { return m_packageDone; }
    bool IsIncomplete() override { return m_incomplete; }
    void SetJobKind(int32_t kind) override { m_jobKind = kind; }
    int32_t GetJobKind() override { return m_jobKind; }
    std::string GetSpareText() override;
    void SetAllowCache(bool allow) override { m_allowCache = allow; }
    void SetCallbacks(DownloadDoneProc onDone, DownloadDoneProc onError, DownloadProgressProc onProgress,
                      int32_t userData) override;

    uint32_t ChunkBytes() const { return m_chunkBytes; }

private:
    friend struct TransferState;

    void WorkerMain();
    void RunTask(const UpdateDownloadTask& task);
    // Transfers the task; raises Exception when no response came.
    void Transfer(const UpdateDownloadTask& task, const std::string& requestUrl);
    void Callback(DownloadDoneProc proc, const UpdateDownloadTask& task, bool lastTask);
    void Progress(const UpdateDownloadTask& task, uint64_t count, uint64_t length);
    // Sleeps the pause unless the downloader is stopped meanwhile.
    void Pause();
    void JoinWorker();
    void JoinCallbacks();

    std::string m_currentUrl;
    std::string m_downloadFolder = ".";
    std::thread m_worker;
    bool m_workerActive = false;  // under m_taskLock: the worker has not yet decided to end
    std::atomic<bool> m_stopping{false};
    std::atomic<int32_t> m_jobKind{0};
    std::atomic<int32_t> m_pacingMs{0};
    std::atomic<uint32_t> m_chunkBytes{kMaxChunkBytes};
    std::string m_spareText;
    std::string m_baseUrl;
    std::string m_proxyHost;
    int32_t m_proxyPort = 0;
    std::string m_proxyUser;
    std::string m_proxyPassword;
    int32_t m_sendTimeoutMs = 0;
    int32_t m_receiveTimeoutMs = 0;
    int32_t m_connectTimeoutMs = 0;
    DownloadDoneProc m_onDone = nullptr;
    DownloadDoneProc m_onError = nullptr;
    DownloadProgressProc m_onProgress = nullptr;
    int32_t m_userData = 0;
    std::recursive_mutex m_taskLock;  // the queue, the settings and the worker handle
    std::deque<UpdateDownloadTask> m_tasks;
    std::atomic<bool> m_allowCache{false};
    std::atomic<bool> m_descriptionDone{false};
    std::atomic<bool> m_packageDone{false};
    std::atomic<bool> m_incomplete{false};

    std::mutex m_pauseLock;
    std::condition_variable m_pauseWake;
    std::mutex m_callbackLock;
    std::vector<std::thread> m_callbackThreads;
};

}  // namespace kelo::tamsun
