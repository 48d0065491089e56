/*
 * Runs one Asio loop on one thread. Start arms a work guard, so run() keeps waiting while no
 * handler is queued, and Stop queues a last handler and joins.
 */
#include "vorra/VorraWorker.h"

#include <boost/asio/post.hpp>
#include <exception>

#include "platform/ThreadName.h"
#include "platform/Trace.h"

namespace vorra {

CVorraWorker::~CVorraWorker() {
    if (IsRunning() && !IsCurrent()) Stop(nullptr);
}

void CVorraWorker::Start() {
    if (IsRunning()) return;
    m_io.restart();
    m_guard.emplace(m_io.get_executor());
    m_thread = std::thread([this] { Run(); });
}

void CVorraWorker::Stop(std::function<void()> finish) {
    if (!IsRunning() || IsCurrent()) return;
    // Posted, not called, so handlers already queued run first; those queued behind it stay unrun
    // once the loop stops.
    boost::asio::post(m_io, [this, finish = std::move(finish)] {
        if (finish) finish();
        m_io.stop();
    });
    m_thread.join();
    m_guard.reset();
}

void CVorraWorker::Run() {
    kelo::NameThisThread("vorra-hub");
    m_threadId = std::this_thread::get_id();
    for (;;) {
        // An exception leaves run() without stopping the loop, so run() is simply entered again.
        try {
            m_io.run();
            break;
        } catch (const std::exception& e) {
            kelo::Trace("vorra: worker handler failed: %s\n", e.what());
        } catch (...) {
            kelo::Trace("vorra: worker handler failed\n");
        }
    }
    m_threadId = std::thread::id();
}

}  // namespace vorra
