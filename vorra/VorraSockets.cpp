/*
 * Makes and accepts TCP descriptors with plain system calls and hands them to asio objects,
 * reporting failures through the error code. A descriptor belongs to the asio object once assign
 * succeeds; until then this code must close it.
 */
#include "vorra/VorraSockets.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace vorra {

namespace {

boost::system::error_code LastError() {
    // Must be called straight after the failed call, before another one can overwrite errno.
    return boost::system::error_code(errno, boost::system::system_category());
}

template <typename Socket>
void Open(Socket& socket, const boost::asio::ip::tcp& protocol, boost::system::error_code& ec) {
    int fd = ::socket(protocol.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        ec = LastError();
        return;
    }
    socket.assign(protocol, fd, ec);
    // The socket did not take the descriptor, so it would leak otherwise.
    if (ec) ::close(fd);
}

}  // namespace

void OpenSocket(boost::asio::ip::tcp::socket& socket, const boost::asio::ip::tcp& protocol,
                boost::system::error_code& ec) {
    Open(socket, protocol, ec);
}

void OpenAcceptor(boost::asio::ip::tcp::acceptor& acceptor, const boost::asio::ip::tcp& protocol,
                  boost::system::error_code& ec) {
    Open(acceptor, protocol, ec);
    // Readiness may pass before the accept (the peer gave up): the accept must not wait then.
    if (!ec) acceptor.non_blocking(true, ec);
}

void AcceptInto(boost::asio::ip::tcp::acceptor& acceptor, boost::asio::ip::tcp::socket& socket,
                boost::system::error_code& ec) {
    int fd;
    do {
        // A signal can interrupt the call before a connection is taken, so it is repeated.
        fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        ec = LastError();
        return;
    }
    boost::system::error_code ignored;
    // Asio must be told the protocol, and an accepted socket shares that of its acceptor.
    socket.assign(acceptor.local_endpoint(ignored).protocol(), fd, ec);
    if (ec) ::close(fd);
}

}  // namespace vorra
