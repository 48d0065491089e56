#include "platform/PeerCredentials.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>

#include "platform/BoundedFile.h"

namespace kelo {
namespace {

// A busy host lists tens of thousands of connections, some megabytes; far more is no table of the kernel's.
constexpr size_t kMaxTableBytes = 64 << 20;

bool Loopback(const sockaddr_in& address) {
    return (ntohl(address.sin_addr.s_addr) >> 24) == 127;
}

// "0100007F:1F90" (/proc/net/tcp) or "0000000000000000FFFF00000100007F:1F90" (/proc/net/tcp6): the address
// as the kernel stores it, printed as native words, and the port. An IPv6 address counts only when it maps
// an IPv4 one (::ffff:a.b.c.d), as a program's IPv6 socket connected to an IPv4 address does.
bool ParseEndpoint(const char* text, uint32_t& address, unsigned& port) {
    const char* colon = std::strchr(text, ':');
    if (colon == text + 8) return std::sscanf(text, "%8" SCNx32 ":%4x", &address, &port) == 2;
    uint32_t words[3] = {};
    return colon == text + 32 &&
           std::sscanf(text, "%8" SCNx32 "%8" SCNx32 "%8" SCNx32 "%8" SCNx32 ":%4x", &words[0], &words[1],
                       &words[2], &address, &port) == 5 &&
           words[0] == 0 && words[1] == 0 && words[2] == htonl(0xFFFF);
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

    // The peer's socket is the one whose own end is our remote end, and whose remote end is ours; a program
    // that connected from an IPv6 socket has it in the IPv6 table.
    for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::string text;
        if (ReadBoundedFile(path, kMaxTableBytes, text) != 0) continue;
        std::istringstream table(text);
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
    }
    return {};
}

}  // namespace kelo
