#pragma once
// libcurl opens its connections without SOCK_CLOEXEC (Debian 12's 7.88): a program started meanwhile, by
// us or by a library in the same process (a browser hosting a helper), would hold them open. Every easy
// handle of ours opens its sockets here instead. Header-only: the layer itself does not link libcurl.

#include <curl/curl.h>
#include <sys/socket.h>

namespace kelo {

inline curl_socket_t OpenCurlSocket(void*, curlsocktype, curl_sockaddr* address) {
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

inline void UseCloseOnExecSockets(CURL* easy) {
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &OpenCurlSocket);
}

}  // namespace kelo
