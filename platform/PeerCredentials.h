#pragma once
// Who is at the other end of a TCP connection on this machine. Any local user can connect to a loopback
// port, so a server that serves only its own user asks the kernel which user owns the peer's socket.

#include <sys/types.h>

#include <optional>

namespace kelo {

// The owner of the socket at the other end of the connected TCP socket fd, when both ends are on the
// IPv4 loopback address (the peer's socket may be an IPv6 one that connected to the IPv4 address); nothing
// otherwise, or when the kernel's tables (/proc/net/tcp, /proc/net/tcp6) hold no such socket, or only one
// its program has already closed (some kernels report those as root's, whoever owned them). Ask when the
// connection is accepted, before reading from it.
std::optional<uid_t> LoopbackTcpPeerUid(int fd);

}  // namespace kelo
