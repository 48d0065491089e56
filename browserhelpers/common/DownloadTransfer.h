#pragma once
// One package transfer on a worker thread of its own, on libcurl. The transfer's stages are reported as
// the bind statuses of the browser's download callback, which CDownloadBindStatusCallback turns into the
// task's status and progress.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "browserhelpers/common/DownloadManager.h"

namespace kelo {

// Stages of a transfer, numbered as the browser's bind statuses.
enum BindStatus : uint32_t {
    BINDSTATUS_FINDINGRESOURCE = 1,
    BINDSTATUS_CONNECTING = 2,
    BINDSTATUS_REDIRECTING = 3,
    BINDSTATUS_BEGINDOWNLOADDATA = 4,
    BINDSTATUS_DOWNLOADINGDATA = 5,
    BINDSTATUS_ENDDOWNLOADDATA = 6,
    BINDSTATUS_USINGCACHEDCOPY = 10,
    BINDSTATUS_SENDINGREQUEST = 11,
};

// The stop of one transfer: a flag the worker reads, and the wake-up of its wait, so that a stopped
// transfer ends at once instead of at its next network event.
class TransferSignal {
public:
    void Cancel();
    bool Cancelled() const { return m_cancel.load(); }
    // Worker: the transfer's wait to wake while it exists.
    void Attach(void* multiHandle);
    void Detach();

private:
    std::atomic<bool> m_cancel{false};
    std::mutex m_lock;
    void* m_multi = nullptr;
};

// The progress callback of one task: it holds the manager and the task's id.
class CDownloadBindStatusCallback {
public:
    CDownloadBindStatusCallback(CDownloadManager* manager, std::string id)
        : m_manager(manager), m_id(std::move(id)) {}
    // False (the abort) when the task is being stopped; else the stage is written to the task.
    bool OnProgress(uint64_t done, uint64_t total, uint32_t bindStatus);
    bool Cancelled() const { return m_manager->IsCancelled(m_id) != 0; }

private:
    CDownloadManager* m_manager;
    std::string m_id;
};

// Handed to the worker, which frees it.
struct DownloadStartRecord {
    std::string url;
    std::string tempPath;
    std::unique_ptr<CDownloadBindStatusCallback> callback;
    DownloadCompletion task;
    HWND hostWindow = nullptr;
    std::shared_ptr<TransferSignal> signal;
};

// Downloads url into tempPath and, unless it was stopped, posts WM_DOWNLOAD_COMPLETE to the host window. A
// failed transfer leaves no temporary file; a stopped one leaves what it wrote.
void DownloadThreadProc(std::unique_ptr<DownloadStartRecord> record);

}  // namespace kelo
