#pragma once
// Runs archive jobs (rewriting, reading and unpacking widget packages) on a thread of its own, one at a
// time in the order they were given, so that the user-interface thread keeps answering while a large
// package is worked on. A job's completion runs back on the thread that made the worker (through a
// hidden message window of the worker's own), after what was queued there before it.
//
// Threads: made, used and destroyed on one thread (the user-interface thread); only a job's work runs on
// the worker thread, and it must touch nothing of the owner's but what it was given.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/MessageWindow.h"

namespace kelo {

class CArchiveWorker {
public:
    CArchiveWorker();
    // Stop.
    ~CArchiveWorker();
    CArchiveWorker(const CArchiveWorker&) = delete;
    CArchiveWorker& operator=(const CArchiveWorker&) = delete;

    // Queues work for the worker thread; done runs afterwards on this thread (never once the worker is
    // gone). False when the job could not be queued (no thread); then neither runs.
    bool Post(std::function<void()> work, std::function<void()> done);
    // Runs work on the worker thread and serves this thread's messages until it is done: the caller gets
    // its answer while the windows keep answering. Whatever those messages do meanwhile must be checked
    // again afterwards. False when the work did not run.
    bool Run(std::function<void()> work);
    // Calls then on this thread after the messages queued there now (and not from inside the caller).
    void RunLater(std::function<void()> then);
    // Waits for the job under way; jobs not yet started and completions not yet run are dropped, and
    // nothing is taken any more.
    void Stop();

private:
    struct Job {
        std::function<void()> work;
        std::function<void()> done;
    };
    void WorkerMain();
    bool StartThread();

    MessageWindow m_window;
    std::mutex m_lock;
    std::condition_variable m_wake;
    std::deque<Job> m_jobs;
    bool m_stopping = false;
    std::thread m_thread;
};

}  // namespace kelo
