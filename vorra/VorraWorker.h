#pragma once
// The one worker thread of a hub object, running its Asio loop.

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <optional>
#include <thread>

namespace vorra {

class CVorraWorker {
public:
    CVorraWorker() = default;
    CVorraWorker(const CVorraWorker&) = delete;
    CVorraWorker& operator=(const CVorraWorker&) = delete;
    ~CVorraWorker();

    boost::asio::io_context& Io() { return m_io; }
    // Starts the thread unless it runs.
    void Start();
    // Runs finish on the worker, then ends the thread and waits for it. Never call it on the worker.
    void Stop(std::function<void()> finish);
    bool IsCurrent() const { return m_threadId.load() == std::this_thread::get_id(); }
    bool IsRunning() const { return m_thread.joinable(); }

private:
    void Run();

    boost::asio::io_context m_io;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> m_guard;
    std::thread m_thread;
    std::atomic<std::thread::id> m_threadId{};
};

}  // namespace vorra
