#include "client/net/HttpDownloadQueue.h"

#include <new>
#include <vector>

#include "platform/ThreadName.h"
#include "platform/Trace.h"

using DraxilUNIT::CDXList;
using DraxilUNIT::CDXPtr;

namespace {

CHttpDownloader* At(CDXList::Node* node) {
    return static_cast<CHttpDownloader*>(node->item);
}

}  // namespace

CHttpDownloadQueue::~CHttpDownloadQueue() {
    StopAll();
}

int CHttpDownloadQueue::Add(const char* url, const char* targetPath, IHttpDownloaderCallBack* callback,
                            void* context) {
    if (!url) return -1;
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    CHttpDownloader* d = new (std::nothrow) CHttpDownloader();
    if (!d) return -1;
    d->AddRef();
    d->SetCallback(callback, context);
    d->SetUrl(url);
    if (targetPath) d->SetTargetPath(targetPath);
    d->SetWatchdogInterval(30000);
    d->SetExtraWaits(0);
    d->SetEndSignal(m_wake);
    if (m_all.AddTail(d) < 0) {
        d->Release();
        return -1;
    }
    int id = m_nextId++;
    d->SetId(id);
    m_wake->Raise();  // a live worker takes it up
    return id;
}

bool CHttpDownloadQueue::Run() {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    if (m_worker.joinable() && m_workerEnded) m_worker.join();  // it decided to end under this lock
    if (m_worker.joinable()) {
        m_wake->Raise();
        return true;
    }
    try {
        m_workerEnded = false;
        m_worker = std::thread(&CHttpDownloadQueue::WorkerMain, this);
    } catch (const std::system_error&) {
        m_workerEnded = true;
        return false;
    }
    return true;
}

CDXPtr<CHttpDownloader> CHttpDownloadQueue::Find(int id) {
    if (id == -1) return {};
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    for (CDXList::Node* n = m_all.GetHead(); n; n = m_all.GetNext(n)) {
        if (At(n)->GetId() == id) return CDXPtr<CHttpDownloader>(At(n));
    }
    return {};
}

bool CHttpDownloadQueue::IsWorkerRunning() {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    return m_worker.joinable() && !m_workerEnded;
}

int CHttpDownloadQueue::GetRunningCount() {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    return m_running.GetCount();
}

void CHttpDownloadQueue::StopAndRelease(void* item) {
    auto* d = static_cast<CHttpDownloader*>(item);
    d->Stop();
    d->Release();
}

void CHttpDownloadQueue::StopAll() {
    m_stop = 1;
    m_wake->Raise();
    std::thread worker;
    {
        std::lock_guard<std::recursive_mutex> hold(m_lock);
        worker = std::move(m_worker);
        m_workerEnded = true;
    }
    if (worker.joinable()) worker.join();
    // A watchdog that outlives its one-second stop (still inside the TLS library, or on a loaded machine)
    // is waited for once the lock is given up: no transfer of the queue runs on after StopAll.
    std::vector<CDXPtr<CHttpDownloader>> late;
    {
        std::lock_guard<std::recursive_mutex> hold(m_lock);
        for (CDXList* list : {&m_running, &m_waiting, &m_all}) {
            while (list->GetHead()) {
                auto* d = static_cast<CHttpDownloader*>(list->Remove(list->GetHead()));
                if (d->Stop() == -1) late.emplace_back(d);
                d->Release();
            }
        }
    }
    for (auto& d : late) d->StopAndWait();
    late.clear();
    m_stop = 0;
}

// Queues new transfers and destroys those that ended; true when a new one was seen.
bool CHttpDownloadQueue::PassOverAll() {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    bool added = false;
    for (CDXList::Node* n = m_all.GetHead(); n;) {
        CDXList::Node* next = m_all.GetNext(n);
        CHttpDownloader* d = At(n);
        int last = d->GetLastEvent();
        if (last == kEventNew) {
            if (m_waiting.AddTail(d) >= 0) {
                d->AddRef();
                d->SetLastEvent(kEventQueued);
                added = true;
            }
        } else if (last >= kEventComplete && last <= kEventFailed && d->IsFinished()) {
            // Every way a run ends, cancelled and timed out included: over a long session they would
            // pile up.
            m_all.Remove(n);
            StopAndRelease(d);
        }
        n = next;
    }
    return added;
}

void CHttpDownloadQueue::PassOverRunning() {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    for (CDXList::Node* n = m_running.GetHead(); n;) {
        CDXList::Node* next = m_running.GetNext(n);
        int last = At(n)->GetLastEvent();
        if (last < kEventQueued || last > kEventBlock)
            static_cast<CHttpDownloader*>(m_running.Remove(n))->Release();
        n = next;
    }
}

void CHttpDownloadQueue::StartWaiting() {
    std::lock_guard<std::recursive_mutex> hold(m_lock);
    while (m_running.GetCount() < m_maxRunning && m_waiting.GetCount() > 0) {
        if (m_stop) return;
        auto* d = static_cast<CHttpDownloader*>(m_waiting.Remove(m_waiting.GetHead()));
        if (m_running.AddTail(d) < 0) {
            d->FireEvent(kEventFailed, kStartFailedCode);
            d->Release();
            continue;
        }
        if (!d->Start()) {
            // The tail is the node just added.
            CDXList::Node* n = m_running.GetHead();
            while (m_running.GetNext(n)) n = m_running.GetNext(n);
            m_running.Remove(n);
            d->FireEvent(kEventFailed, kStartFailedCode);
            d->Release();
            m_wake->Raise();  // the next cycle removes it
        }
    }
}

bool CHttpDownloadQueue::HasNewcomers() {
    for (CDXList::Node* n = m_all.GetHead(); n; n = m_all.GetNext(n))
        if (At(n)->GetLastEvent() == kEventNew) return true;
    return false;
}

// One cycle per wake-up. Every change the passes look at raises the signal (a transfer added, a run
// ended, a start that failed, Run, StopAll), so between them the worker sleeps: until the next signal
// while transfers wait or run, else until the idle time-out.
void CHttpDownloadQueue::WorkerMain() {
    kelo::NameThisThread("download-queue");
    using Clock = std::chrono::steady_clock;
    Clock::time_point lastWork = Clock::now();
    for (;;) {
        if (m_stop) return;
        ++m_cycles;
        bool added = PassOverAll();
        if (m_stop) return;
        PassOverRunning();
        if (m_stop) return;
        StartWaiting();
        if (m_stop) return;

        bool busy = false;
        Clock::time_point idleEnd;
        {
            std::lock_guard<std::recursive_mutex> hold(m_lock);
            Clock::time_point now = Clock::now();
            busy = added || HasNewcomers() || m_waiting.GetCount() > 0 || m_running.GetCount() > 0;
            if (busy) {
                lastWork = now;
            } else if (now - lastWork >= std::chrono::milliseconds(m_idleTimeout.load())) {
                // Decided under the lock, so a Run after an Add either sees a live worker or starts one.
                m_workerEnded = true;
                kelo::Trace("download queue: worker idle, ending\n");
                return;
            }
            idleEnd = lastWork + std::chrono::milliseconds(m_idleTimeout.load());
        }
        m_wake->Wait(busy ? nullptr : &idleEnd);
    }
}
