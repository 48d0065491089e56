#pragma once
// Galvo's sockets are close-on-exec: a program the host starts must not hold the listening socket or a
// program's connection (the port would stay taken, the program would not see its connection end). ACE
// opens and accepts without SOCK_CLOEXEC, so the acceptor makes its sockets itself.

#include <ace/SOCK_Acceptor.h>

namespace kelo {

// ACE_SOCK_Acceptor with the same open and accept, each making its descriptor close-on-exec.
class CCloseOnExecAcceptor : public ACE_SOCK_Acceptor {
public:
    int open(const ACE_Addr& local, int reuseAddress = 0, int protocolFamily = PF_UNSPEC,
             int backlog = ACE_DEFAULT_BACKLOG, int protocol = 0, int ipv6Only = 0);
    int accept(ACE_SOCK_Stream& stream, ACE_Addr* remote = nullptr, ACE_Time_Value* timeout = nullptr,
               bool restart = true, bool resetNewHandle = false) const;
};

}  // namespace kelo
