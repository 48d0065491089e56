#pragma once
// Who is at the other end of a program's connection: the owner of its socket and the process that holds
// it, asked of the kernel's socket diagnostics (one exact look-up per connection, however many sockets the
// machine has) and of the processes' descriptor folders. Galvo serves only its user's programs and bounds
// the connections each process may hold, so that one program that leaks connections cannot fill it.

#include <netinet/in.h>
#include <sys/types.h>

#include <map>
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

// Finds which processes hold peers' sockets. Reading every process's descriptors is costly, so a search
// goes from the newest process to the oldest and, in each, from the highest descriptor down (a program
// that just connected is a new process, or its socket is among its newest descriptors), stops once it has
// found what it looks for, and notes on its way the holders of every other client of the listener: a burst
// of connections costs one search, and each of its later ones a single check. One thread only.
class CPeerProcesses {
public:
    // The holders found of the sockets (of clients of the listener at local); a socket no process this user
    // can see holds has none.
    std::map<ino_t, pid_t> Holders(const std::set<ino_t>& sockets, const sockaddr_in& local);

private:
    struct Held {
        pid_t pid;
        int fd;
    };
    bool StillHolds(ino_t socket, const Held& held) const;
    // Notes the holders of the clients, until those of all the wanted ones are known.
    void Search(const std::set<ino_t>& clients, std::set<ino_t> wanted);

    std::unordered_map<ino_t, Held> m_holders;
};

}  // namespace kelo
