#pragma once
// Who is at the other end of a program's connection: the owner of its socket and the process that holds
// it, asked of the kernel's socket diagnostics (one exact look-up per connection, however many sockets the
// machine has) and of the processes' descriptor folders. Galvo serves only its user's programs and bounds
// the connections each process may hold, so that one program that leaks connections cannot fill it.

#include <netinet/in.h>
#include <sys/types.h>

#include <optional>
#include <set>
#include <unordered_map>

namespace kelo {

struct LoopbackPeer {
    uid_t uid = 0;
    ino_t inode = 0;  // the peer's socket, never 0 (a socket its program has closed has none)
};

// The socket at the other end of the connected loopback TCP socket fd. Nothing when the kernel knows no
// such socket with an owner, or when its diagnostics cannot be asked (`asked` is then false).
std::optional<LoopbackPeer> FindLoopbackPeer(int fd, bool& asked);

// The sockets of programs connected to the listener at local (IPv4 or mapped IPv6), accepted or still
// waiting to be: their inodes.
std::set<ino_t> ClientSocketsOf(const sockaddr_in& local);

// Finds which process holds a peer's socket. Reading every process's descriptors is costly, so one search
// notes the holders of all the clients of the listener at once: the next connections, already made while
// the search ran, are then found by one check each. One thread only.
class CPeerProcesses {
public:
    // A process holding the socket, or nothing when none of the processes this user can see holds it.
    std::optional<pid_t> Holder(ino_t socket, const sockaddr_in& local);

private:
    struct Held {
        pid_t pid;
        int fd;
    };
    bool StillHolds(ino_t socket, const Held& held) const;
    void Search(std::set<ino_t> wanted);

    std::unordered_map<ino_t, Held> m_holders;
};

}  // namespace kelo
