#pragma once
// The hub's sockets are close-on-exec from the moment they exist: a program that the host starts, or that a
// library in the host starts (WebKit starts its web processes from the engine's main thread while the hub's
// worker connects), must not hold a hub connection, or the other side never sees it close. Asio opens and
// accepts without SOCK_CLOEXEC, so the descriptors are made here and handed to it.

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace vorra {

void OpenSocket(boost::asio::ip::tcp::socket& socket, const boost::asio::ip::tcp& protocol,
                boost::system::error_code& ec);
// The acceptor is non-blocking.
void OpenAcceptor(boost::asio::ip::tcp::acceptor& acceptor, const boost::asio::ip::tcp& protocol,
                  boost::system::error_code& ec);
// Takes one pending connection of the listening acceptor into the closed socket; would_block when none waits.
void AcceptInto(boost::asio::ip::tcp::acceptor& acceptor, boost::asio::ip::tcp::socket& socket,
                boost::system::error_code& ec);

}  // namespace vorra
