#include "connectors/galvo/GalvoPeers.h"

#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace kelo {
namespace {

bool Loopback(const sockaddr_in& address) {
    return address.sin_family == AF_INET && (ntohl(address.sin_addr.s_addr) >> 24) == 127;
}

// Sends one request to the kernel's socket diagnostics and hands each socket it reports to onSocket, until
// the kernel is done (a dump) or has answered (an exact look-up). 0, or the error the kernel answered.
int AskSocketDiagnostics(const inet_diag_req_v2& request, bool dump,
                         const std::function<void(const inet_diag_msg&)>& onSocket) {
    const int link = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (link < 0) return errno;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 body;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0);
    message.body = request;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    int result = 0;
    if (sendto(link, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
        result = errno;
    for (bool done = result != 0; !done;) {
        alignas(nlmsghdr) char buffer[32768];
        ssize_t size = recv(link, buffer, sizeof buffer, 0);
        if (size < 0 && errno == EINTR) continue;
        if (size <= 0) {
            result = size < 0 ? errno : EIO;
            break;
        }
        for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, size);
             header = NLMSG_NEXT(header, size)) {
            if (header->nlmsg_type == NLMSG_DONE) {
                done = true;
                break;
            }
            if (header->nlmsg_type == NLMSG_ERROR) {
                const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
                result = header->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) && error->error < 0
                             ? -error->error
                             : EIO;
                done = true;
                break;
            }
            if (header->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
                header->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg)))
                onSocket(*static_cast<const inet_diag_msg*>(NLMSG_DATA(header)));
        }
        if (!dump) done = true;
    }
    close(link);
    return result;
}

// The inode of a descriptor's link text "socket:[inode]" of size bytes (read into a buffer with room for one
// more); 0 for anything else.
ino_t SocketInode(char* link, ssize_t size) {
    static constexpr char kPrefix[] = "socket:[";
    if (size <= static_cast<ssize_t>(sizeof kPrefix) - 1 ||
        std::memcmp(link, kPrefix, sizeof kPrefix - 1) != 0)
        return 0;
    link[size] = '\0';
    return static_cast<ino_t>(std::strtoull(link + sizeof kPrefix - 1, nullptr, 10));
}

bool AllDigits(const char* text) {
    if (!*text) return false;
    for (; *text; ++text)
        if (*text < '0' || *text > '9') return false;
    return true;
}

// The numeric entries of a folder (processes in /proc, descriptors in /proc/<pid>/fd), highest first.
std::vector<long> NumberedEntries(DIR* folder) {
    std::vector<long> numbers;
    while (const dirent* entry = readdir(folder))
        if (AllDigits(entry->d_name)) numbers.push_back(std::atol(entry->d_name));
    std::sort(numbers.rbegin(), numbers.rend());
    return numbers;
}

}  // namespace

std::optional<LoopbackPeer> FindLoopbackPeer(int fd, bool& asked) {
    asked = false;
    sockaddr_in local{}, remote{};
    socklen_t size = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) != 0) return {};
    size = sizeof remote;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &size) != 0) return {};
    if (!Loopback(local) || !Loopback(remote)) return {};

    // The peer's socket is the one whose own end is our remote end. Asked as an IPv4 socket, the kernel
    // also finds a program's IPv6 socket connected to the IPv4 address.
    inet_diag_req_v2 request{};
    request.sdiag_family = AF_INET;
    request.sdiag_protocol = IPPROTO_TCP;
    request.idiag_states = ~0u;
    request.id.idiag_sport = remote.sin_port;
    request.id.idiag_dport = local.sin_port;
    request.id.idiag_src[0] = remote.sin_addr.s_addr;
    request.id.idiag_dst[0] = local.sin_addr.s_addr;
    request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    std::optional<LoopbackPeer> found;
    const int result = AskSocketDiagnostics(request, false, [&](const inet_diag_msg& socket) {
        // A socket its program has closed (or one in TIME_WAIT) has no inode any more, and some kernels
        // show it as root's: its owner is unknown.
        if (socket.idiag_inode != 0) found = LoopbackPeer{socket.idiag_uid, socket.idiag_inode};
    });
    asked = result == 0 || result == ENOENT;
    return found;
}

std::set<ino_t> ClientSocketsOf(const sockaddr_in& local) {
    std::set<ino_t> clients;
    for (const int family : {AF_INET, AF_INET6}) {
        inet_diag_req_v2 request{};
        request.sdiag_family = static_cast<uint8_t>(family);
        request.sdiag_protocol = IPPROTO_TCP;
        request.idiag_states = 1u << TCP_ESTABLISHED;
        AskSocketDiagnostics(request, true, [&](const inet_diag_msg& socket) {
            if (socket.id.idiag_dport != local.sin_port || socket.idiag_inode == 0) return;
            const __be32* to = socket.id.idiag_dst;
            const bool toListener = family == AF_INET ? to[0] == local.sin_addr.s_addr
                                                      : to[0] == 0 && to[1] == 0 && to[2] == htonl(0xFFFF) &&
                                                            to[3] == local.sin_addr.s_addr;
            if (toListener) clients.insert(socket.idiag_inode);
        });
    }
    return clients;
}

std::map<ino_t, pid_t> CPeerProcesses::Holders(const std::set<ino_t>& sockets, const sockaddr_in& local) {
    std::set<ino_t> unknown;
    for (ino_t socket : sockets) {
        auto known = m_holders.find(socket);
        if (known == m_holders.end() || !StillHolds(socket, known->second)) unknown.insert(socket);
    }
    if (!unknown.empty()) {
        std::set<ino_t> clients = ClientSocketsOf(local);
        clients.insert(unknown.begin(), unknown.end());
        // Sockets that are no clients any more are forgotten.
        for (auto held = m_holders.begin(); held != m_holders.end();)
            held = clients.count(held->first) ? std::next(held) : m_holders.erase(held);
        Search(clients, std::move(unknown));
    }
    std::map<ino_t, pid_t> holders;
    for (ino_t socket : sockets) {
        auto known = m_holders.find(socket);
        if (known != m_holders.end()) holders[socket] = known->second.pid;
    }
    return holders;
}

bool CPeerProcesses::StillHolds(ino_t socket, const Held& held) const {
    const std::string path = "/proc/" + std::to_string(held.pid) + "/fd/" + std::to_string(held.fd);
    char link[64];
    return SocketInode(link, readlink(path.c_str(), link, sizeof link - 1)) == socket;
}

void CPeerProcesses::Search(const std::set<ino_t>& clients, std::set<ino_t> wanted) {
    DIR* processes = opendir("/proc");
    if (!processes) return;
    const std::vector<long> pids = NumberedEntries(processes);
    closedir(processes);
    for (size_t i = 0; i < pids.size() && !wanted.empty(); ++i) {
        // Another user's processes cannot be read: their programs were refused anyway.
        DIR* descriptors = opendir(("/proc/" + std::to_string(pids[i]) + "/fd").c_str());
        if (!descriptors) continue;
        for (long fd : NumberedEntries(descriptors)) {
            char link[64];
            const std::string name = std::to_string(fd);
            const ino_t inode =
                SocketInode(link, readlinkat(dirfd(descriptors), name.c_str(), link, sizeof link - 1));
            if (inode == 0 || !clients.count(inode)) continue;
            m_holders[inode] = Held{static_cast<pid_t>(pids[i]), static_cast<int>(fd)};
            wanted.erase(inode);
            if (wanted.empty()) break;
        }
        closedir(descriptors);
    }
}

}  // namespace kelo
