/*
 * A job crosses two threads: Post queues it under m_lock, WorkerMain runs its work and posts the
 * completion to the message window, whose handler calls it on the window's thread. Run adds a
 * message pump to Post, while RunLater needs only the window. The thread starts with the first
 * job, and after Stop no more are taken.
 */
#include "client/core/ArchiveWorker.h"

#include "platform/MessageLoop.h"
#include "platform/ThreadName.h"
#include "platform/Trace.h"

namespace kelo {
namespace {

// lParam: a std::function<void()> record that the layer frees.
constexpr UINT kRunMessage = 0x401;

}  // namespace

CArchiveWorker::CArchiveWorker() {
    m_window.OnMessage(kRunMessage, [](WPARAM, LPARAM lParam) -> LRESULT {
        if (lParam) (*reinterpret_cast<std::function<void()>*>(lParam))();
        return 0;
    });
    if (!m_window.Create("KeloArchiveWorker", "")) Trace("archive worker: no window for the completions");
}

CArchiveWorker::~CArchiveWorker() {
    Stop();
}

void CArchiveWorker::Stop() {
    {
        // Set under m_lock so that the worker cannot test its wait condition and fall asleep
        // between this change and the notify.
        std::lock_guard<std::mutex> hold(m_lock);
        m_stopping = true;
        m_jobs.clear();
    }
    m_wake.notify_all();
    // Joined before the window goes, because a job under way still posts its completion to that
    // window's handle.
    if (m_thread.joinable()) m_thread.join();
    m_window.Destroy();  // completions still queued are freed without running
}

bool CArchiveWorker::StartThread() {
    if (m_thread.joinable()) return true;
    try {
        m_thread = std::thread(&CArchiveWorker::WorkerMain, this);
    } catch (const std::system_error&) {
        Trace("archive worker: no thread");
        return false;
    }
    return true;
}

bool CArchiveWorker::Post(std::function<void()> work, std::function<void()> done) {
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_stopping || !m_window.GetHwnd() || !StartThread()) return false;
    m_jobs.push_back({std::move(work), std::move(done)});
    m_wake.notify_all();
    return true;
}

bool CArchiveWorker::Run(std::function<void()> work) {
    // Shared with the completion, which may come after this call gave up.
    auto finished = std::make_shared<bool>(false);
    if (!Post(std::move(work), [finished] { *finished = true; })) return false;
    // The completion sets the flag from inside this pump, on the same thread, so a plain bool is
    // enough.
    PumpMessagesUntil([finished] { return *finished; }, -1);
    return *finished;
}

void CArchiveWorker::RunLater(std::function<void()> then) {
    PostMessage(m_window.GetHwnd(), kRunMessage, 0, std::make_unique<std::function<void()>>(std::move(then)));
}

void CArchiveWorker::WorkerMain() {
    NameThisThread("archive");
    for (;;) {
        Job job;
        {
            std::unique_lock<std::mutex> hold(m_lock);
            m_wake.wait(hold, [this] { return m_stopping || !m_jobs.empty(); });
            if (m_stopping) return;
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
        }
        // Runs without m_lock, so Post need not wait for a long job.
        job.work();
        PostMessage(m_window.GetHwnd(), kRunMessage, 0,
                    std::make_unique<std::function<void()>>(std::move(job.done)));
    }
}

}  // namespace kelo
