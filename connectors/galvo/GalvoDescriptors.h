#pragma once
// Galvo's sockets are close-on-exec: a program the host starts must not hold the listening socket or a
// program's connection (the port would stay taken, the program would not see its connection end). ACE
// opens and accepts without SOCK_CLOEXEC, so the acceptor makes its sockets itself.

#include <ace/Dev_Poll_Reactor.h>
#include <ace/SOCK_Acceptor.h>

namespace kelo {

// ACE_SOCK_Acceptor with the same open and accept, each making its descriptor close-on-exec. The reactor's
// acceptor opens it with the default backlog: the system's largest, not ACE's 5, with which a program's
// connect went unanswered for a second (the kernel drops it, the program's system sends it again) whenever
// a few others waited to be accepted.
class CCloseOnExecAcceptor : public ACE_SOCK_Acceptor {
public:
    int open(const ACE_Addr& local, int reuseAddress = 0, int protocolFamily = PF_UNSPEC,
             int backlog = SOMAXCONN, int protocol = 0, int ipv6Only = 0);
    int accept(ACE_SOCK_Stream& stream, ACE_Addr* remote = nullptr, ACE_Time_Value* timeout = nullptr,
               bool restart = true, bool resetNewHandle = false) const;
};

// ACE's epoll reactor, its epoll descriptor close-on-exec from the moment its constructor returns (ACE makes
// it without, and has no way to ask for it sooner). Restarted when a signal interrupts its wait.
class CCloseOnExecReactor : public ACE_Dev_Poll_Reactor {
public:
    explicit CCloseOnExecReactor(size_t size);
};

}  // namespace kelo
