#pragma once
// A desktop program as Galvo sees one: a TCP client on 127.0.0.1 that writes AppWidgetProtocol lines
// and reads Galvo's lines byte for byte. It can misbehave on request: lines written in pieces, lines
// longer than Galvo's buffer, raw bytes. Blocking calls with time limits, for any test thread.
// Header-only.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "tests/support/TestTime.h"

namespace peertest {

class DesktopProgramPeer {
public:
    DesktopProgramPeer() = default;
    ~DesktopProgramPeer() { Close(); }
    DesktopProgramPeer(const DesktopProgramPeer&) = delete;
    DesktopProgramPeer& operator=(const DesktopProgramPeer&) = delete;

    // Connects to 127.0.0.1:port, from an IPv6 socket (to ::ffff:127.0.0.1) when asked, as dual-stack
    // programs do; with a receive buffer of that many bytes when given one (a program that reads slowly).
    bool Connect(int port, bool ipv6 = false, int receiveBuffer = 0) {
        Close();
        m_fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_fd >= 0 && receiveBuffer > 0)
            setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        sockaddr_in6 mapped{};
        mapped.sin6_family = AF_INET6;
        mapped.sin6_port = address.sin_port;
        inet_pton(AF_INET6, "::ffff:127.0.0.1", &mapped.sin6_addr);
        if (m_fd < 0 || (ipv6 ? connect(m_fd, reinterpret_cast<sockaddr*>(&mapped), sizeof mapped)
                              : connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address)) != 0) {
            Close();
            return false;
        }
        return true;
    }
    void Close() {
        if (m_fd >= 0) close(m_fd);
        m_fd = -1;
        m_buffer.clear();
    }

    // The bytes in one write.
    bool Write(const std::string& bytes) {
        return m_fd >= 0 &&
               send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    // All the bytes, however many writes they take, within the test's own time: false when the other end
    // stopped taking them.
    bool WriteAll(const std::string& bytes) {
        const auto deadline = kelo::test::TestDeadline();
        for (size_t at = 0; m_fd >= 0 && at < bytes.size();) {
            const ssize_t n = send(m_fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                at += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd p{m_fd, POLLOUT, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                kelo::test::ReportWaitRanOut("DesktopProgramPeer::WriteAll");
                return false;
            }
        }
        return m_fd >= 0;
    }
    // The bytes in writes of `piece` bytes, a short pause between them so that each arrives on its own.
    bool WriteInPieces(const std::string& bytes, size_t piece) {
        for (size_t at = 0; at < bytes.size(); at += piece) {
            if (!Write(bytes.substr(at, piece))) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    // A connect request for the user and the application's type and version (the user as given: the
    // caller encodes it when it must).
    bool Hello(const std::string& user, const std::string& type, const std::string& version) {
        return Write("MsgID=AppConnectRq&User=" + user + "&AppType=" + type + "&AppVer=" + version + "\r\n");
    }

    // The next line from Galvo with its "\r\n"; nothing when the connection ended, or when none came within
    // the test's own time (tests/support/TestTime.h).
    std::optional<std::string> ReadLine() {
        const auto deadline = kelo::test::TestDeadline();
        for (;;) {
            size_t end = m_buffer.find("\r\n");
            if (end != std::string::npos) {
                std::string line = m_buffer.substr(0, end + 2);
                m_buffer.erase(0, end + 2);
                return line;
            }
            if (!Fill(deadline)) return std::nullopt;
        }
    }
    // True when Galvo closed the connection within the test's own time (whatever it sent before is
    // skipped).
    bool WaitClosed() {
        const auto deadline = kelo::test::TestDeadline();
        while (Fill(deadline)) m_buffer.clear();
        return m_closed;
    }
    // Nothing arrives for waitMs.
    bool Silent(int waitMs) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
        while (m_buffer.empty() && Fill(deadline)) {
        }
        return m_buffer.empty() && !m_closed;
    }

private:
    bool Fill(std::chrono::steady_clock::time_point deadline) {
        m_closed = false;
        if (m_fd < 0) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char chunk[4096];
        ssize_t n = recv(m_fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
            m_closed = true;
            return false;
        }
        m_buffer.append(chunk, static_cast<size_t>(n));
        return true;
    }

    int m_fd = -1;
    std::string m_buffer;
    bool m_closed = false;
};

// A port on 127.0.0.1 held for a server that binds with address reuse (as Galvo does): the holder binds
// with SO_REUSEADDR and never listens, so the kernel gives the port to nobody else meanwhile, while the
// server may still take it. Release once the server listens.
class HeldPort {
public:
    HeldPort() {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
            m_port = ntohs(address.sin_port);
    }
    ~HeldPort() { Release(); }
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;
    int Port() const { return m_port; }
    void Release() {
        if (m_fd >= 0) close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd = -1;
    int m_port = 0;
};

}  // namespace peertest
