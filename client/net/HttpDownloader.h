#pragma once
// One HTTP transfer on two threads of its own: a watchdog that reports progress and outcome, and a
// request thread that waits for the response. Everything goes to an IHttpDownloaderCallBack with the
// owner's context value.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "client/net/DXUnknown.h"
#include "client/net/HttpClient.h"
#include "client/net/TransferThreads.h"

class CHttpDownloader;

// The block that event 4 and OnFirstData point to.
struct ReceivedBlock {
    static constexpr int kReadSize = 10239;
    char data[10240];
    int32_t count;
};

class IHttpDownloaderCallBack {
public:
    // Before the threads exist; may set the target kind, method and flags and add form fields.
    virtual bool OnPrepare(CHttpClient* client, CHttpDownloader* downloader, void* context) = 0;
    // Every occurrence of each header of the table, then once more with null; false refuses.
    virtual bool OnHeader(int index, const char* value, CHttpDownloader* downloader, void* context) = 0;
    // `data` is the block for event 4, else null.
    virtual void OnEvent(int type, int code, CHttpDownloader* downloader, void* context, void* data) = 0;
    // The first non-empty block, before it is written or reported; false refuses the body.
    virtual bool OnFirstData(ReceivedBlock* block, CHttpDownloader* downloader, void* context) = 0;
    // Once, when the transfer is destroyed.
    virtual void OnFreeContext(CHttpDownloader* downloader, void* context) = 0;

protected:
    ~IHttpDownloaderCallBack() = default;
};

// The response headers offered to OnHeader, by index.
extern const char* const kHttpHeaderTable[11];

enum HttpDownloaderEvent {
    kEventNew = 0,
    kEventQueued = 1,
    kEventStarted = 2,
    kEventHeaders = 3,
    kEventBlock = 4,
    kEventComplete = 5,
    kEventCancelled = 6,
    kEventTimedOut = 7,
    kEventRefused = 8,
    kEventFailed = 9,
};

// Code of event 9 when the queue could not start a transfer.
constexpr int kStartFailedCode = 14;

// A flag a waiting thread sleeps on until another raises it: what wakes a queue's worker (a transfer added
// or ended, Run, StopAll). Shared between the queue and its transfers, so a transfer that outlives its
// queue still has something to raise.
class CWakeSignal {
public:
    void Raise() {
        {
            std::lock_guard<std::mutex> hold(m_lock);
            m_raised = true;
        }
        m_cv.notify_all();
    }
    // Until raised, or until the deadline when one is given; lowers the flag again.
    void Wait(const std::chrono::steady_clock::time_point* deadline) {
        std::unique_lock<std::mutex> hold(m_lock);
        if (deadline)
            m_cv.wait_until(hold, *deadline, [this] { return m_raised; });
        else
            m_cv.wait(hold, [this] { return m_raised; });
        m_raised = false;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_cv;
    bool m_raised = false;
};

// A running watchdog holds a reference of its own, so the owner's last Release does not wait for it;
// an owner that must not be called back afterwards calls Stop first.
class CHttpDownloader : public DraxilUNIT::CDXUnknown {
public:
    static constexpr uint32_t kDefaultFlags = 0x84400F00;
    static constexpr size_t kMaxUrl = 2083;
    static constexpr size_t kMaxPath = 259;

    CHttpDownloader();

    void SetUrl(const char* url);
    // false when the earlier run could not be stopped, the URL is empty, or OnPrepare refused.
    bool Start();
    // 0: never started; 1: the watchdog ended within 1000 ms; -1: it did not.
    int Stop();
    // Stop, then wait without a time limit until the watchdog has ended: for owners that let the transfer
    // go (the run is aborted, so it ends within moments). false on the watchdog itself, which cannot wait.
    bool StopAndWait();

    void SetCallback(IHttpDownloaderCallBack* callback, void* context);
    void SetTargetKind(int kind) { m_targetKind = kind; }
    int GetTargetKind() const { return m_targetKind; }
    void SetRequestMethod(int method) { m_method = method; }
    int GetRequestMethod() const { return m_method; }
    void SetRequestFlags(uint32_t flags) { m_flags = flags; }
    uint32_t GetRequestFlags() const { return m_flags; }
    void SetWatchdogInterval(uint32_t ms) { m_interval = ms; }
    // The most the body may hold (0: no limit). A longer body, or a Content-Length above it, ends the
    // transfer with event 9 and code EFBIG.
    void SetMaxBytes(uint64_t bytes) { m_maxBytes = bytes; }
    void SetExtraWaits(uint32_t n) { m_extraWaits = n; }
    void SetTargetPath(const char* path);
    // After the target was opened: the path of the file actually created.
    std::string GetTargetPath() const;
    std::string GetUrl() const { return m_url; }
    void CloseTargetFile();

    uint64_t GetReceived() const { return m_received; }
    int64_t GetContentLength() const { return m_contentLength; }
    int GetLastEvent() const { return m_lastEvent; }
    void SetLastEvent(int type) { m_lastEvent = type; }
    bool IsCompleted() const { return m_completed; }
    bool IsFinished() const { return m_finished; }
    int GetId() const { return m_id; }
    void SetId(int id) { m_id = id; }

    // Sends one event to the callback; the queue uses it for a transfer it could not start.
    void FireEvent(int type, int code, void* data = nullptr);
    // Raised each time a run has ended (its last event sent and finished set). Set before Start.
    void SetEndSignal(std::shared_ptr<CWakeSignal> signal) { m_endSignal = std::move(signal); }

private:
    ~CHttpDownloader() override;
    void WatchdogMain(kelo::CTransferThreadSlot slot);
    void RunTransfer();
    void DropResponse();
    bool OpenTarget(int* error);

    int m_targetKind = 1;
    int m_method = 0;
    uint32_t m_flags = kDefaultFlags;
    std::thread m_watchdog;
    std::atomic<std::thread::id> m_watchdogThread{};
    std::recursive_mutex m_runLock;  // orders Start, Stop and destruction among callers
    std::unique_ptr<CHttpClient> m_client;
    std::unique_ptr<CHttpResponse> m_response;
    mutable std::mutex m_lock;  // cancel flag, response, client and target path against Stop
    int m_file = -1;
    IHttpDownloaderCallBack* m_callback = nullptr;
    void* m_context = nullptr;
    uint32_t m_interval = 30000;
    std::atomic<uint64_t> m_maxBytes{0};
    uint32_t m_extraWaits = 0;
    std::string m_targetPath;
    std::string m_url;
    std::atomic<uint64_t> m_received{0};
    std::atomic<int64_t> m_contentLength{0};
    std::atomic<int> m_lastEvent{kEventNew};
    std::atomic<bool> m_completed{false};
    std::atomic<bool> m_cancel{false};
    std::atomic<bool> m_finished{true};
    std::atomic<int> m_id{-1};
    // Under m_runLock: a Stop before the first Start keeps that transfer from ever running.
    bool m_everStarted = false;
    bool m_stoppedBeforeStart = false;

    std::mutex m_doneLock;
    std::condition_variable m_doneCv;
    bool m_watchdogDone = true;
    std::unique_ptr<ReceivedBlock> m_block;
    std::shared_ptr<CWakeSignal> m_endSignal;
};

// The folder for targets without a path, $TMPDIR/kelofenwo-downloads-<uid> (without a trailing '/'): private
// to the user (mode 0700), created when missing, and passed through the guarded walk (GuardedFolder); empty
// when it cannot be made safe.
std::string GetPrivateTempFolder();
