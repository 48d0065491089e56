#pragma once
// An HTTP server played byte by byte on a raw socket of 127.0.0.1, for tests of HTTP clients: each
// connection it accepts follows one script (read the request head, send bytes, wait for the test, close,
// reset, stay silent), so a test can make the server misbehave exactly where it wants. It records what
// each connection received. Header-only; runs on a thread of its own.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TestTime.h"

namespace rawpeer {

using namespace std::chrono_literals;

struct Step {
    enum Kind {
        kReadHead,     // read until the request head's empty line (or the client's close)
        kSend,         // send the bytes
        kWaitRelease,  // hold until the test calls Release
        kClose,        // close normally (the end of the script closes too)
        kShutdown,     // end the sending side, and hold until the client's system has the end
        kReset,        // close with a reset
        kSilence,      // say nothing until the client closes or the peer ends
    };
    Kind kind;
    std::string bytes;
};

inline Step ReadHead() {
    return {Step::kReadHead, {}};
}
inline Step Send(std::string bytes) {
    return {Step::kSend, std::move(bytes)};
}
inline Step WaitRelease() {
    return {Step::kWaitRelease, {}};
}
inline Step Close() {
    return {Step::kClose, {}};
}
inline Step Shutdown() {
    return {Step::kShutdown, {}};
}
inline Step Reset() {
    return {Step::kReset, {}};
}
inline Step Silence() {
    return {Step::kSilence, {}};
}

class RawHttpPeer {
public:
    // Every connection plays `script`; with `scripts`, connection i plays scripts[i] (the last one for
    // any later connection).
    explicit RawHttpPeer(std::vector<Step> script) : RawHttpPeer(std::vector<std::vector<Step>>{script}) {}
    explicit RawHttpPeer(std::vector<std::vector<Step>> scripts) : m_scripts(std::move(scripts)) {
        m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_listen < 0 || bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(m_listen, 8) != 0 ||
            getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        m_port = ntohs(address.sin_port);
        if (pipe2(m_stop, O_CLOEXEC) != 0) return;
        m_thread = std::thread([this] { Serve(); });
    }
    ~RawHttpPeer() {
        {
            std::lock_guard<std::mutex> hold(m_lock);
            m_ending = true;
            ++m_releases;
        }
        m_changed.notify_all();
        if (m_stop[1] >= 0) {
            char c = 1;
            ssize_t ignored = write(m_stop[1], &c, 1);
            (void)ignored;
        }
        if (m_thread.joinable()) m_thread.join();
        for (int fd : {m_listen, m_stop[0], m_stop[1]})
            if (fd >= 0) close(fd);
    }
    RawHttpPeer(const RawHttpPeer&) = delete;
    RawHttpPeer& operator=(const RawHttpPeer&) = delete;

    int Port() const { return m_port; }
    std::string Address(const std::string& path = "/") const {
        return "http://127.0.0.1:" + std::to_string(m_port) + path;
    }

    // Lets one held kWaitRelease step go on.
    void Release() {
        {
            std::lock_guard<std::mutex> hold(m_lock);
            ++m_releases;
        }
        m_changed.notify_all();
    }
    // Connections accepted so far.
    size_t Connections() {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_received.size();
    }
    // What connection i received so far.
    std::string Received(size_t i) {
        std::lock_guard<std::mutex> hold(m_lock);
        return i < m_received.size() ? m_received[i] : std::string();
    }
    // Waits until connection i has read its request head; within the test's own time unless given a limit.
    bool WaitRequest(size_t i, std::optional<std::chrono::milliseconds> limit = {}) {
        std::unique_lock<std::mutex> hold(m_lock);
        return kelo::test::WaitOn(
            m_changed, hold, [&] { return i < m_heads.size() && m_heads[i]; }, limit, "WaitRequest");
    }
    // Waits until connection i has played its script to the end (its socket is closed); within the test's
    // own time unless given a limit.
    bool WaitEnded(size_t i, std::optional<std::chrono::milliseconds> limit = {}) {
        std::unique_lock<std::mutex> hold(m_lock);
        return kelo::test::WaitOn(
            m_changed, hold, [&] { return i < m_ended.size() && m_ended[i]; }, limit, "WaitEnded");
    }

private:
    bool Stopping() {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_ending;
    }

    // Waits until fd is readable; false when the peer ends first.
    bool WaitReadable(int fd) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {m_stop[0], POLLIN, 0}};
        for (;;) {
            int ready = poll(fds, 2, -1);
            if (ready < 0 && errno == EINTR) continue;
            return ready > 0 && !(fds[1].revents & POLLIN) && (fds[0].revents & (POLLIN | POLLHUP | POLLERR));
        }
    }

    // Reads what is there into the record of connection i; false at the client's close or the peer's end.
    bool ReadSome(int fd, size_t i) {
        if (!WaitReadable(fd)) return false;
        char buffer[4096];
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        std::lock_guard<std::mutex> hold(m_lock);
        m_received[i].append(buffer, static_cast<size_t>(n));
        return true;
    }

    void Serve() {
        for (size_t i = 0;; ++i) {
            if (!WaitReadable(m_listen)) return;
            int fd = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            {
                std::lock_guard<std::mutex> hold(m_lock);
                m_received.emplace_back();
                m_heads.push_back(false);
                m_ended.push_back(false);
            }
            m_changed.notify_all();
            Play(fd, i, m_scripts[std::min(i, m_scripts.size() - 1)]);
            {
                std::lock_guard<std::mutex> hold(m_lock);
                m_ended[i] = true;
            }
            m_changed.notify_all();
            if (Stopping()) return;
        }
    }

    void Play(int fd, size_t i, const std::vector<Step>& script) {
        for (const Step& step : script) {
            switch (step.kind) {
                case Step::kReadHead:
                    while (Received(i).find("\r\n\r\n") == std::string::npos)
                        if (!ReadSome(fd, i)) break;
                    {
                        std::lock_guard<std::mutex> hold(m_lock);
                        m_heads[i] = true;
                    }
                    m_changed.notify_all();
                    break;
                case Step::kSend:
                    for (size_t sent = 0; sent < step.bytes.size();) {
                        ssize_t n =
                            send(fd, step.bytes.data() + sent, step.bytes.size() - sent, MSG_NOSIGNAL);
                        if (n <= 0) break;
                        sent += static_cast<size_t>(n);
                    }
                    break;
                case Step::kWaitRelease: {
                    std::unique_lock<std::mutex> hold(m_lock);
                    m_changed.wait(hold, [this] { return m_releases > 0 || m_ending; });
                    if (m_releases > 0) --m_releases;
                    break;
                }
                case Step::kClose:
                    close(fd);
                    return;
                case Step::kShutdown: {
                    // Once the client's system acknowledged our end, the client reads it: no race with
                    // what the client does next.
                    shutdown(fd, SHUT_WR);
                    const auto deadline = kelo::test::TestDeadline();
                    while (std::chrono::steady_clock::now() < deadline && !Stopping()) {
                        tcp_info info{};
                        socklen_t length = sizeof info;
                        if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) break;
                        if (info.tcpi_state != TCP_FIN_WAIT1) break;
                        std::this_thread::sleep_for(1ms);
                    }
                    break;
                }
                case Step::kReset: {
                    linger hard{1, 0};
                    setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
                    close(fd);
                    return;
                }
                case Step::kSilence:
                    while (ReadSome(fd, i)) {
                    }
                    break;
            }
        }
        close(fd);
    }

    std::vector<std::vector<Step>> m_scripts;
    int m_listen = -1;
    int m_stop[2] = {-1, -1};
    int m_port = 0;
    std::thread m_thread;
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<std::string> m_received;
    std::vector<bool> m_heads;
    std::vector<bool> m_ended;
    int m_releases = 0;
    bool m_ending = false;
};

}  // namespace rawpeer
