/*
 * Runs one non-blocking TCP connection from watches on the thread's message loop. Connect leaves a
 * write watch whose first event settles the connection; after that a read watch stays on while a
 * write watch exists only as long as something is unsent. Outgoing lines move from the queue into
 * a single buffer that survives partial sends, and incoming bytes pass through the framer to the
 * owner as lines. The owner's callbacks may close or restart the socket, so the handlers compare
 * the generation afterwards before touching any state.
 */
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "connectors/quenta/Quenta.h"
#include "platform/MessageLoop.h"
#include "platform/Trace.h"

namespace kelo {
namespace {

constexpr unsigned kIn = 1, kOut = 4, kErr = 8, kHup = 16;

}  // namespace

CQuentaSocket::~CQuentaSocket() {
    Close();
}

bool CQuentaSocket::Connect(uint32_t address, int port) {
    // Also raises the generation, so a read still in progress on the old connection stops.
    Close();
    m_port = port;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = address;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS) {
        // close may overwrite errno, which the caller reads after false.
        int error = errno;
        close(fd);
        errno = error;
        return false;
    }
    m_fd = fd;
    m_connecting = true;
    // Drops an unfinished line of the previous connection, which would otherwise be joined to the
    // first bytes of this one.
    m_framer.Reset();
    // The first write readiness tells how the connection went.
    m_writeWatch =
        AddFdWatch(m_fd, kOut | kErr | kHup, [this](int, unsigned events) { return OnWritable(events); });
    return true;
}

// May be called repeatedly and does not notify the owner. The queue is kept for the next
// connection, but a line partly sent is discarded, since its remainder would mean nothing there.
void CQuentaSocket::Close() {
    // The watches go before the descriptor, whose number the system can reuse once it is closed.
    if (m_readWatch) RemoveFdWatch(m_readWatch);
    if (m_writeWatch) RemoveFdWatch(m_writeWatch);
    m_readWatch = m_writeWatch = 0;
    if (m_fd >= 0) close(m_fd);
    m_fd = -1;
    m_connected = m_connecting = false;
    m_out.clear();
    m_outSent = 0;
    ++m_generation;
}

void CQuentaSocket::Queue(std::string line) {
    m_queue.push_back(std::move(line));
    RequestWrite();
}

void CQuentaSocket::WriteNow(std::string bytes) {
    if (!m_connected || !IsIdle()) return;
    m_out = std::move(bytes);
    m_outSent = 0;
    // Tries at once instead of waiting for readiness; the watch requested next carries on with any
    // bytes left over.
    OnWritable(kOut);
    RequestWrite();
}

void CQuentaSocket::Flush() {
    // Unlike OnWritable this sends line after line, and it gives up at the first send that takes
    // nothing.
    while (m_connected && !IsIdle()) {
        if (m_out.empty()) {
            m_out = std::move(m_queue.front());
            m_out.push_back('\0');
            m_outSent = 0;
            m_queue.pop_front();
        }
        ssize_t n =
            send(m_fd, m_out.data() + m_outSent, m_out.size() - m_outSent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n <= 0) return;
        m_outSent += static_cast<size_t>(n);
        if (m_outSent == m_out.size()) m_out.clear();
    }
}

void CQuentaSocket::RequestWrite() {
    // Before the connection is made this does nothing; OnWritable looks at the queue once
    // connected. An idle socket gets no watch, as it is nearly always writable and would keep
    // waking the loop.
    if (!m_connected || m_writeWatch || IsIdle()) return;
    m_writeWatch = AddFdWatch(m_fd, kOut, [this](int, unsigned events) { return OnWritable(events); });
}

bool CQuentaSocket::OnWritable(unsigned) {
    if (m_connecting) {
        int error = 0;
        socklen_t size = sizeof error;
        // A non-blocking connect leaves its result in SO_ERROR, where 0 means connected.
        if (getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
        m_connecting = false;
        if (error != 0) {
            // The lines stay queued: there is no second attempt.
            m_writeWatch = 0;
            // Closed before the owner is told, so it finds the socket ready for another Connect.
            Close();
            if (m_notify) m_notify->OnConnected(error);
            return false;
        }
        m_connected = true;
        m_readWatch =
            AddFdWatch(m_fd, kIn | kErr | kHup, [this](int, unsigned events) { return OnReadable(events); });
        const uint64_t generation = m_generation;
        if (m_notify) m_notify->OnConnected(0);
        // The callback closed or restarted the socket, so m_writeWatch may now belong to a new
        // connection and is left alone.
        if (generation != m_generation) return false;
        if (IsIdle()) {
            // Returning false ends this watch; the handle must be zeroed too, or RequestWrite
            // would take it as still active.
            m_writeWatch = 0;
            return false;
        }
        return true;  // the queue starts with the next readiness
    }
    if (!m_connected) {
        m_writeWatch = 0;
        return false;
    }
    // One line per readiness: a line is taken only when the one before has gone.
    if (m_out.empty() && !m_queue.empty()) {
        m_out = std::move(m_queue.front());
        m_out.push_back('\0');
        m_outSent = 0;
        m_queue.pop_front();
    }
    if (!m_out.empty()) {
        // MSG_NOSIGNAL turns a broken connection into an error instead of a SIGPIPE that could end
        // the process. If 2000 of 3001 bytes go, m_outSent becomes 2000 and the next readiness
        // sends the other 1001.
        ssize_t n =
            send(m_fd, m_out.data() + m_outSent, m_out.size() - m_outSent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            m_outSent += static_cast<size_t>(n);
            if (m_outSent == m_out.size()) m_out.clear();
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            Trace("CQuenta: send failed, line lost (%d)", errno);
            m_out.clear();
        }
    }
    if (IsIdle()) {
        m_writeWatch = 0;
        return false;
    }
    return true;
}

bool CQuentaSocket::OnReadable(unsigned events) {
    const uint64_t generation = m_generation;
    char buffer[kQuentaReadSize];
    std::vector<std::string> lines;
    ssize_t n = 0;
    int error = 0;
    bool closed = false;
    // A bounded amount per turn of the loop, each read's lines handled before the next read: a server
    // that floods neither makes us hold its stream nor keeps this thread from its other work. The watch
    // fires again on the next turn while bytes wait.
    for (size_t taken = 0; taken < kQuentaReadPerTurn;) {
        n = recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            taken += static_cast<size_t>(n);
            lines.clear();
            // Lines are copied out before any is handled, because a callback that calls Start
            // resets the framer, which must not happen inside Feed.
            m_framer.Feed(buffer, static_cast<size_t>(n),
                          [&](std::string_view line) { lines.emplace_back(line); });
            for (const std::string& line : lines) {
                if (m_notify) m_notify->OnReceive(line);
                if (generation != m_generation) return false;  // the host stopped or restarted meanwhile
            }
            // A short read means the socket was emptied, which saves a further recv.
            if (n < static_cast<ssize_t>(sizeof buffer)) break;
            continue;
        }
        // Zero is the peer's orderly end, reported as error 0.
        if (n == 0) {
            closed = true;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            error = errno;
            closed = true;
        }
        break;
    }
    // An error or hang-up with nothing left to read would otherwise fire the watch again and
    // again. Bytes that came before it are read first.
    if (n < 0 && !closed && (events & (kErr | kHup))) closed = true;
    if (closed) {
        // Zeroed so that Close does not remove the watch that returning false already ends.
        m_readWatch = 0;
        Closed(error);
        return false;
    }
    return true;
}

void CQuentaSocket::Closed(int error) {
    Close();
    if (m_notify) m_notify->OnClose(error);
}

}  // namespace kelo
