/*
 * Sends frames without blocking and keeps what the socket does not take at once. Write sends
 * straight through the descriptor on the caller's thread; the rest waits in m_pending until Flush
 * runs when the socket can be written again. m_writeLock guards the descriptor, the open flag and
 * the queue. MarkOpen must come first, as Write refuses frames until then.
 */
#include "vorra/VorraLink.h"

#include <sys/socket.h>

#include <boost/asio/post.hpp>
#include <cerrno>

#include "platform/Trace.h"

namespace vorra {

void CVorraLink::MarkOpen() {
    boost::system::error_code ignored;
    m_socket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
    std::lock_guard hold(m_writeLock);
    m_fd = m_socket.native_handle();
    m_open = m_fd >= 0;
}

void CVorraLink::CloseOnWorker() {
    {
        // The descriptor is forgotten before the socket closes; otherwise a Write on another
        // thread could send to a number the system has given to something else.
        std::lock_guard hold(m_writeLock);
        m_open = false;
        m_fd = -1;
        m_pending.clear();
        m_pendingStart = 0;
    }
    boost::system::error_code ignored;
    m_socket.close(ignored);
}

void CVorraLink::Shutdown() {
    std::lock_guard hold(m_writeLock);
    // Only shuts the connection down: the descriptor stays valid for the worker, whose read then
    // ends.
    if (m_open) ::shutdown(m_fd, SHUT_RDWR);
    m_open = false;
}

bool CVorraLink::IsOpen() {
    std::lock_guard hold(m_writeLock);
    return m_open;
}

size_t CVorraLink::Queued() {
    std::lock_guard hold(m_writeLock);
    return m_pending.size() - m_pendingStart;
}

bool CVorraLink::Write(std::string_view frame) {
    std::lock_guard hold(m_writeLock);
    if (!m_open) return false;
    // While older bytes wait, a new frame must queue behind them, or frames would mix on the wire.
    // The flush for those bytes takes this frame along.
    if (m_pendingStart < m_pending.size()) {
        if (m_pending.size() - m_pendingStart + frame.size() > kMaxQueued) {
            GiveUpLocked();
            return false;
        }
        m_pending.append(frame);
        return true;
    }
    size_t sent = 0;
    while (sent < frame.size()) {
        // MSG_NOSIGNAL turns a broken connection into an error instead of SIGPIPE; MSG_DONTWAIT
        // keeps a slow peer from blocking the caller while the lock is held.
        ssize_t n = ::send(m_fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += size_t(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        } else {
            // The reader on the worker sees the broken connection and reports it.
            return false;
        }
    }
    if (sent < frame.size()) {
        if (frame.size() - sent > kMaxQueued) {
            GiveUpLocked();
            return false;
        }
        // Keeps the unsent tail only: if 600 bytes of 1000 were taken, 400 wait.
        m_pending.assign(frame.substr(sent));
        m_pendingStart = 0;
        ArmFlush();
    }
    return true;
}

// The caller holds m_writeLock, so Shutdown, which takes it too, cannot be used here.
void CVorraLink::GiveUpLocked() {
    kelo::Trace("vorra: the peer does not read; its connection is shut down\n");
    ::shutdown(m_fd, SHUT_RDWR);
    m_open = false;
    m_pending.clear();
    m_pendingStart = 0;
}

// Needs m_writeLock held. The wait is posted because Write may run on another thread, and the
// socket object belongs to the worker. The captured pointer keeps the link alive until the wait
// ends.
void CVorraLink::ArmFlush() {
    if (m_flushArmed) return;
    m_flushArmed = true;
    boost::asio::post(m_io, [self = shared_from_this()] {
        self->m_socket.async_wait(boost::asio::ip::tcp::socket::wait_write,
                                  [self](const boost::system::error_code& ec) {
                                      if (ec) {
                                          std::lock_guard hold(self->m_writeLock);
                                          self->m_flushArmed = false;
                                          return;
                                      }
                                      self->Flush();
                                  });
    });
}

void CVorraLink::Flush() {
    std::lock_guard hold(m_writeLock);
    // Cleared first, or the ArmFlush below would do nothing and the rest would stay queued.
    m_flushArmed = false;
    if (!m_open) return;
    while (m_pendingStart < m_pending.size()) {
        ssize_t n = ::send(m_fd, m_pending.data() + m_pendingStart, m_pending.size() - m_pendingStart,
                           MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            m_pendingStart += size_t(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Sent bytes are cut off only when they are more than half the queue, which limits the
            // copying.
            if (m_pendingStart > m_pending.size() / 2) {
                m_pending.erase(0, m_pendingStart);
                m_pendingStart = 0;
            }
            ArmFlush();
            return;
        } else {
            m_pending.clear();
            m_pendingStart = 0;
            return;
        }
    }
    m_pending.clear();
    m_pendingStart = 0;
}

}  // namespace vorra
