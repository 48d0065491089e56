/*
 * Creates listening and accepted sockets with close-on-exec set in the same system call, leaving
 * no gap for a fork on another thread; the epoll descriptor is flagged right after ACE creates it.
 */
#include "connectors/galvo/GalvoDescriptors.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>

namespace kelo {

int CCloseOnExecAcceptor::open(const ACE_Addr& local, int reuseAddress, int protocolFamily, int backlog,
                               int protocol, int ipv6Only) {
    if (protocolFamily == PF_UNSPEC) protocolFamily = local.get_type();
    const int fd = ::socket(protocolFamily, SOCK_STREAM | SOCK_CLOEXEC, protocol);
    if (fd < 0) return -1;
    // The acceptor holds the descriptor from here on, so close() below releases it when setsockopt
    // fails.
    set_handle(fd);
    const int one = 1;
    if (reuseAddress && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == -1) {
        close();
        return -1;
    }
    return shared_open(local, protocolFamily, backlog, ipv6Only);
}

int CCloseOnExecAcceptor::accept(ACE_SOCK_Stream& stream, ACE_Addr* remote, ACE_Time_Value* timeout,
                                 bool restart, bool) const {
    // Only the reactor's accepts come here: no time-out, and the remote address is read by the handler.
    if (timeout || remote) {
        errno = EINVAL;
        return -1;
    }
    int fd;
    // An accept interrupted by a signal is repeated only with restart; other failures, such as
    // EMFILE, return with errno kept for the caller.
    do {
        fd = ::accept4(get_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR && restart);
    if (fd < 0) return -1;
    stream.set_handle(fd);
    return 0;
}

CCloseOnExecReactor::CCloseOnExecReactor(size_t size) : ACE_Dev_Poll_Reactor(size, true) {
    if (poll_fd_ != ACE_INVALID_HANDLE) fcntl(poll_fd_, F_SETFD, FD_CLOEXEC);
}

}  // namespace kelo
