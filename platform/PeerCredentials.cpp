#include "platform/PeerCredentials.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace kelo {
namespace {

bool Loopback(const sockaddr_in& address) {
    return (ntohl(address.sin_addr.s_addr) >> 24) == 127;
}

// "0100007F:1F90": the address as the kernel stores it, printed as a native word, and the port.
bool ParseEndpoint(const char* text, uint32_t& address, unsigned& port) {
    return std::sscanf(text, "%8" SCNx32 ":%4x", &address, &port) == 2;
}

}  // namespace

std::optional<uid_t> LoopbackTcpPeerUid(int fd) {
    sockaddr_in local{}, remote{};
    socklen_t size = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0 || local.sin_family != AF_INET)
        return {};
    size = sizeof remote;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &size) != 0 || remote.sin_family != AF_INET)
        return {};
    if (!Loopback(local) || !Loopback(remote)) return {};

    // The peer's socket is the one whose own end is our remote end, and whose remote end is ours.
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        char own[64], other[64];
        unsigned long uid = 0, inode = 0;
        if (std::sscanf(line.c_str(), " %*u: %63s %63s %*x %*s %*s %*s %lu %*d %lu", own, other, &uid,
                        &inode) != 4)
            continue;
        uint32_t ownAddress = 0, otherAddress = 0;
        unsigned ownPort = 0, otherPort = 0;
        if (!ParseEndpoint(own, ownAddress, ownPort) || !ParseEndpoint(other, otherAddress, otherPort))
            continue;
        if (ownAddress == remote.sin_addr.s_addr && ownPort == ntohs(remote.sin_port) &&
            otherAddress == local.sin_addr.s_addr && otherPort == ntohs(local.sin_port)) {
            // A socket its program has closed (or one in TIME_WAIT) has no inode any more, and some
            // kernels show it as root's: its owner is unknown.
            if (inode == 0) return {};
            return static_cast<uid_t>(uid);
        }
    }
    return {};
}

}  // namespace kelo
