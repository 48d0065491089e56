#pragma once
// A server on 127.0.0.1 that never completes a connection: it listens with no room in its queue and
// fills that room itself, so the kernel drops the SYN of every further client, whose connect then waits
// until the client gives up. For tests of connect time-outs. Header-only; nothing runs.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace stalledpeer {

class StalledListener {
public:
    StalledListener() {
        m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_listen < 0 || bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(m_listen, 0) != 0 ||
            getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        // The one connection the queue holds, never accepted.
        m_filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_filler < 0 || connect(m_filler, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            return;
        m_port = ntohs(address.sin_port);
    }
    ~StalledListener() {
        for (int fd : {m_filler, m_listen})
            if (fd >= 0) close(fd);
    }
    StalledListener(const StalledListener&) = delete;
    StalledListener& operator=(const StalledListener&) = delete;

    // 0 when it could not be set up.
    int Port() const { return m_port; }
    std::string Address(const std::string& path = "/") const {
        return "http://127.0.0.1:" + std::to_string(m_port) + path;
    }

private:
    int m_listen = -1;
    int m_filler = -1;
    int m_port = 0;
};

}  // namespace stalledpeer
