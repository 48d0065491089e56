/*
 * Runs a non-blocking TCP connection on the thread's message loop and reports its progress through
 * OnConnect, OnSend, OnReceive and OnClose. The calls go Create, Connect, then Send and Receive;
 * after Close, Create is needed again. Names are looked up on a helper thread, and ConnectNext
 * tries the addresses in turn until one connects or none is left. Outgoing bytes wait in m_pending
 * until the system takes them. Handlers may close or destroy the socket, so loop callbacks hold a
 * shared alive flag and check it before touching members again.
 */
#include "client/net/AsyncSocketEx.h"

#include <netdb.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <thread>

#include "platform/MessageLoop.h"
#include "platform/ThreadName.h"

namespace kelo {
namespace {

constexpr unsigned kIn = 1;
constexpr unsigned kOut = 4;
constexpr unsigned kErr = 8;
constexpr unsigned kHup = 16;

// EINTR counts as well: an interrupted call says nothing about the connection and must not be
// taken for a broken one.
bool WouldBlock(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

}  // namespace

// One look-up, shared by the socket and the helper thread that runs it: whichever lets go last frees it,
// so a socket closed during the look-up leaves the thread nothing to touch but this.
struct CAsyncSocketEx::Resolve {
    std::string host;
    std::string service;
    // Closed only in the destructor, so the helper thread can still write to it after the socket
    // has let go.
    int eventFd = -1;
    // Stored last by the helper thread with release order and read with acquire order, so a reader
    // that sees true also sees result and status.
    std::atomic<bool> done{false};
    addrinfo* result = nullptr;
    int status = 0;
    ~Resolve() {
        if (result) freeaddrinfo(result);
        if (eventFd >= 0) close(eventFd);
    }
};

// The flag outlives the socket in the callbacks that copy it; the destructor sets it to false.
CAsyncSocketEx::CAsyncSocketEx() : m_alive(std::make_shared<bool>(true)) {}

CAsyncSocketEx::~CAsyncSocketEx() {
    *m_alive = false;
    Close();
}

// Only marks the socket as usable. The descriptor is made in ConnectNext, once the address family
// is known.
bool CAsyncSocketEx::Create() {
    if (m_created) return false;
    m_created = true;
    return true;
}

// False with EWOULDBLOCK means the attempt is under way, and its outcome, failure included, comes
// through OnConnect. Even a true result is followed by OnConnect. Calling it without Create gives
// ENOTSOCK, and calling it while busy or connected gives EISCONN.
bool CAsyncSocketEx::Connect(const std::string& host, int port) {
    if (!m_created || m_busy) {
        errno = m_created ? EISCONN : ENOTSOCK;
        return false;
    }
    m_busy = true;
    m_addresses.clear();
    m_lengths.clear();
    m_next = 0;
    // A numeric address needs no resolver; a name is looked up off this thread.
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* numeric = nullptr;
    const std::string service = std::to_string(port);
    if (getaddrinfo(host.c_str(), service.c_str(), &hints, &numeric) == 0) {
        for (addrinfo* a = numeric; a; a = a->ai_next) {
            sockaddr_storage address{};
            memcpy(&address, a->ai_addr, a->ai_addrlen);
            m_addresses.push_back(address);
            m_lengths.push_back(a->ai_addrlen);
        }
        freeaddrinfo(numeric);
        ConnectNext();
        if (m_fd >= 0 && m_connected) return true;
        errno = EWOULDBLOCK;
        return false;
    }
    LookUp(host, port);
    errno = EWOULDBLOCK;
    return false;
}

void CAsyncSocketEx::LookUp(const std::string& host, int port) {
    auto job = std::make_shared<Resolve>();
    job->host = host;
    job->service = std::to_string(port);
    job->eventFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (job->eventFd < 0) {
        DeferConnectFailure(errno);
        return;
    }
    m_resolve = job;
    auto alive = m_alive;
    // Returning false ends the watch: one look-up signals once.
    m_resolveWatch = AddFdWatch(job->eventFd, kIn, [this, alive](int, unsigned) {
        if (!*alive) return false;
        OnLookedUp();
        return false;
    });
    // If the thread cannot be started, the watch is taken back and the failure is told later like
    // any other.
    try {
        std::thread([job] {
            NameThisThread("resolve");
            addrinfo hints{};
            hints.ai_family = AF_UNSPEC;
            hints.ai_socktype = SOCK_STREAM;
            hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV;
            job->status = getaddrinfo(job->host.c_str(), job->service.c_str(), &hints, &job->result);
            // Must come before the write that wakes the loop, since OnLookedUp gives up when it
            // finds the flag unset.
            job->done.store(true, std::memory_order_release);
            std::uint64_t one = 1;
            ssize_t ignored = write(job->eventFd, &one, sizeof one);
            (void)ignored;
        }).detach();
    } catch (const std::system_error&) {
        StopWatch(m_resolveWatch);
        m_resolve.reset();
        DeferConnectFailure(EAGAIN);
    }
}

void CAsyncSocketEx::OnLookedUp() {
    m_resolveWatch = 0;  // its callback ends the watch
    std::shared_ptr<Resolve> job = std::move(m_resolve);
    if (!job || !job->done.load(std::memory_order_acquire)) return;
    // A failed look-up adds no address, so ConnectNext goes straight to its EHOSTUNREACH failure.
    for (addrinfo* a = job->status == 0 ? job->result : nullptr; a; a = a->ai_next) {
        if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
        sockaddr_storage address{};
        memcpy(&address, a->ai_addr, a->ai_addrlen);
        m_addresses.push_back(address);
        m_lengths.push_back(a->ai_addrlen);
    }
    ConnectNext();
}

void CAsyncSocketEx::ConnectNext() {
    // A name that gave no address is a host that cannot be reached.
    int error = EHOSTUNREACH;
    while (m_next < m_addresses.size()) {
        const sockaddr_storage& address = m_addresses[m_next];
        socklen_t length = m_lengths[m_next];
        // Moved on before the attempt, so that a failure reported later continues with the next
        // address. With two addresses, a refusal of the first finds m_next at 1 and tries the
        // second.
        ++m_next;
        int fd = socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            error = errno;
            continue;
        }
        int result = connect(fd, reinterpret_cast<const sockaddr*>(&address), length);
        if (result == 0 || errno == EINPROGRESS) {
            m_fd = fd;
            m_connected = result == 0;
            // The outcome is told from the loop also when the connection was made at once.
            auto alive = m_alive;
            m_writeWatch = AddFdWatch(m_fd, kOut | kErr | kHup, [this, alive](int, unsigned events) {
                if (!*alive) return false;
                return OnWritable(events);
            });
            return;
        }
        error = errno;
        close(fd);
    }
    DeferConnectFailure(error);
}

// Tells the failure from a timer, so OnConnect never runs inside Connect. The timer is killed when
// it first fires, and m_busy is cleared before the handler, which may then call Connect again.
void CAsyncSocketEx::DeferConnectFailure(int error) {
    auto alive = m_alive;
    m_deferredTimer = SetThreadTimer(1, [this, alive, error](UINT_PTR id) {
        KillThreadTimer(id);
        if (!*alive) return;
        m_deferredTimer = 0;
        m_busy = false;
        OnConnect(error);
    });
}

// Serves two stages. Until m_sendSignalled is set, the event is the outcome of the connect; after
// that it means room for pending bytes. The result says whether the watch stays, which is only
// while something is left to send.
bool CAsyncSocketEx::OnWritable(unsigned events) {
    auto alive = m_alive;
    if (m_sendSignalled) {
        Flush();
        if (m_pending.empty()) StopWatch(m_writeWatch);
        return m_writeWatch != 0;
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    // An error or hang-up without writability is a failure even when the system reports no error
    // code.
    if (error == 0 && !(events & kOut)) error = ECONNRESET;
    if (error != 0) {
        StopWatch(m_writeWatch);
        close(m_fd);
        m_fd = -1;
        m_connected = false;
        if (m_next < m_addresses.size()) {
            ConnectNext();
            return false;
        }
        m_busy = false;
        OnConnect(error);
        return false;
    }
    m_connected = true;
    OnConnect(0);
    // OnConnect may have closed or destroyed the socket. The local copy of the flag can be read
    // even then.
    if (!*alive || m_fd < 0) return false;
    // A peer that closed (or reset) before we had our say is told before the request goes.
    char probe;
    ssize_t peeked = recv(m_fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    if (peeked == 0 || (peeked < 0 && !WouldBlock(errno))) {
        int closeError = peeked == 0 ? 0 : errno;
        Close();
        OnClose(closeError);
        return false;
    }
    m_readWatch = AddFdWatch(m_fd, kIn | kErr | kHup, [this, alive](int, unsigned) {
        if (!*alive) return false;
        return OnReadable();
    });
    m_sendSignalled = true;
    OnSend(0);
    if (!*alive || m_fd < 0) return false;
    if (m_pending.empty()) StopWatch(m_writeWatch);
    return m_writeWatch != 0;
}

// Peeks one byte without taking it, to tell data from the end of the connection. An orderly close
// gives error 0. Close comes before OnClose, and no member is touched after the handler.
bool CAsyncSocketEx::OnReadable() {
    auto alive = m_alive;
    char probe;
    ssize_t peeked = recv(m_fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
    if (peeked > 0) {
        OnReceive(0);
        return *alive && m_fd >= 0;
    }
    if (peeked < 0 && WouldBlock(errno)) return true;
    int error = peeked == 0 ? 0 : errno;
    Close();
    OnClose(error);
    return false;
}

// Takes all the bytes or none. If the system accepts 4000 of 10000, the other 6000 wait in
// m_pending and the result is still 10000, so it does not mean delivered.
int CAsyncSocketEx::Send(const void* data, int length) {
    if (m_fd < 0 || !m_connected) {
        errno = ENOTCONN;
        return -1;
    }
    if (length > 0) m_pending.append(static_cast<const char*>(data), static_cast<size_t>(length));
    Flush();
    return length;
}

void CAsyncSocketEx::Flush() {
    while (!m_pending.empty()) {
        // MSG_NOSIGNAL turns a write to a broken connection into an error instead of a SIGPIPE
        // that would end the process.
        ssize_t sent = send(m_fd, m_pending.data(), m_pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            m_pending.erase(0, static_cast<size_t>(sent));
            continue;
        }
        // Has to stand before the WouldBlock test, which also covers EINTR and would stop the
        // loop.
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && WouldBlock(errno)) break;
        // A broken connection: the read side hears of it and tells OnClose.
        m_pending.clear();
    }
    // Bytes are left, so writability must be watched; a watch already running is kept, not
    // doubled.
    if (!m_pending.empty() && m_writeWatch == 0) {
        auto alive = m_alive;
        m_writeWatch = AddFdWatch(m_fd, kOut | kErr | kHup, [this, alive](int, unsigned events) {
            if (!*alive) return false;
            return OnWritable(events);
        });
    }
}

int CAsyncSocketEx::Receive(void* buffer, int length) {
    if (m_fd < 0) {
        errno = ENOTCONN;
        return -1;
    }
    ssize_t received = recv(m_fd, buffer, static_cast<size_t>(length), MSG_DONTWAIT);
    return static_cast<int>(received);
}

// Takes the id by reference and zeroes it, so stopping twice is harmless.
void CAsyncSocketEx::StopWatch(UINT_PTR& watch) {
    if (watch) RemoveFdWatch(watch);
    watch = 0;
}

// Watches end before the descriptor is closed, because its number can be reused. A running look-up
// is only let go of, not waited for. Unsent bytes are dropped, and OnClose is not called from
// here.
void CAsyncSocketEx::Close() {
    StopWatch(m_resolveWatch);
    StopWatch(m_readWatch);
    StopWatch(m_writeWatch);
    if (m_deferredTimer) KillThreadTimer(m_deferredTimer);
    m_deferredTimer = 0;
    m_resolve.reset();
    if (m_fd >= 0) close(m_fd);
    m_fd = -1;
    m_connected = false;
    m_busy = false;
    m_created = false;
    m_sendSignalled = false;
    m_pending.clear();
}

}  // namespace kelo
