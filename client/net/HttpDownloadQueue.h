#pragma once
// Holds transfers, starts at most five at a time from one worker thread, removes finished ones and
// gives each a numeric id. Each list membership holds one reference to its transfer.
//
// The worker sleeps until something happens (a transfer added or ended, Run, StopAll) and ends once the
// queue has been idle for the idle time-out.
//
// OnPrepare, the event 9 of a transfer that could not start and OnFreeContext of transfers the worker
// removes run with the queue lock held: callbacks must not call StopAll from there.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "client/net/DXList.h"
#include "client/net/HttpDownloader.h"

class CHttpDownloadQueue {
public:
    CHttpDownloadQueue() = default;
    CHttpDownloadQueue(const CHttpDownloadQueue&) = delete;
    CHttpDownloadQueue& operator=(const CHttpDownloadQueue&) = delete;
    ~CHttpDownloadQueue();

    // The new transfer's id, or -1 when the URL is null or the transfer could not be made or listed.
    int Add(const char* url, const char* targetPath, IHttpDownloaderCallBack* callback, void* context);
    // Starts or wakes the worker; true when a worker is there.
    bool Run();
    // The transfer with that id, held for the caller; empty when none.
    DraxilUNIT::CDXPtr<CHttpDownloader> Find(int id);
    // Ends the worker and every transfer: when it returns, no transfer thread of the queue runs.
    void StopAll();

    void SetIdleTimeout(uint32_t ms) { m_idleTimeout = ms; }
    bool IsWorkerRunning();
    int GetRunningCount();
    // How many cycles the worker has made (each follows a wake-up).
    uint64_t GetCycleCount() const { return m_cycles; }

private:
    void WorkerMain();
    bool PassOverAll();
    void PassOverRunning();
    void StartWaiting();
    // With the lock held: whether a transfer waits to be taken up.
    bool HasNewcomers();
    static void StopAndRelease(void* item);

    std::atomic<int> m_stop{0};
    const std::shared_ptr<CWakeSignal> m_wake = std::make_shared<CWakeSignal>();
    std::thread m_worker;
    bool m_workerEnded = true;
    std::recursive_mutex m_lock;  // the three lists, the id counter and the worker's handle
    DraxilUNIT::CDXList m_running;
    DraxilUNIT::CDXList m_waiting;
    DraxilUNIT::CDXList m_all;
    int m_nextId = 0;
    int m_maxRunning = 5;
    std::atomic<uint32_t> m_idleTimeout{30000};
    std::atomic<uint64_t> m_cycles{0};
};
