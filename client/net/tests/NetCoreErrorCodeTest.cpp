// NetCore's error codes for what the socket reports: every connect error and every error that ends the
// connection, a receive event or a read maps to its code and text, and leaves the transfer failed. The
// socket's events are given straight to the connection, since most of these errors cannot be made on the
// loopback interface.

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "client/net/HttpRequestEx.h"
#include "client/net/HttpResponseEx.h"
#include "client/net/HttpSocketEx.h"
#include "client/net/NetCore.h"

using namespace NetCore;

namespace {

// The connection with its socket events open to the test.
class EventSocket : public CHttpSocketEx {
public:
    using CHttpSocketEx::CHttpSocketEx;
    using CHttpSocketEx::OnClose;
    using CHttpSocketEx::OnConnect;
    using CHttpSocketEx::OnReceive;
};

enum class Event { kConnect, kClose, kReceive };

TEST(NetCoreErrorCodeTest, SocketErrorsMapToTheirCodesAndTexts) {
    const std::string timedOut =
        "A connection attempt failed because the connected party did not properly respond after a period of "
        "time, or established connection failed because connected host has failed to respond";
    struct Case {
        Event event;
        int error;
        int32_t code;
        std::string text;
    } cases[] = {
        {Event::kConnect, EADDRINUSE, 100,
         "Only one usage of each socket address (protocol/network address/port) is normally permitted"},
        {Event::kConnect, EADDRNOTAVAIL, 101, "The requested address is not valid in its context."},
        {Event::kConnect, EAFNOSUPPORT, 102, "An address incompatible with the requested protocol was used"},
        {Event::kConnect, ECONNREFUSED, 103,
         "No connection could be made because the target machine actively refused it."},
        {Event::kConnect, EDESTADDRREQ, 104,
         " A required address was omitted from an operation on a socket.!"},
        {Event::kConnect, EFAULT, 105,
         "The system detected an invalid pointer address in attempting to use a pointer argument in a call."},
        {Event::kConnect, EINVAL, 106, "An invalid argument was supplied"},
        {Event::kConnect, EISCONN, 107, "A connect request was made on an already connected socket"},
        {Event::kConnect, EMFILE, 108, "Too many open sockets"},
        {Event::kConnect, ENFILE, 108, "Too many open sockets"},
        {Event::kConnect, ENETUNREACH, 109, "A socket operation was attempted to an unreachable network"},
        {Event::kConnect, ENOBUFS, 110,
         "An operation on a socket could not be performed because the system lacked sufficient buffer space "
         "or because a queue was full."},
        {Event::kConnect, ENOTCONN, 111,
         " A request to send or receive data was disallowed because the socket is not connected and (when "
         "sending on a datagram socket using a sendto call) no address was supplied"},
        {Event::kConnect, ENOTSOCK, 112, "An operation was attempted on something that is not a socket."},
        {Event::kConnect, ETIMEDOUT, 113, timedOut},
        {Event::kConnect, EHOSTUNREACH, 1000, "unkown error!"},
        {Event::kConnect, ENETDOWN, 1000, "unkown error!"},  // only a close knows this one
        {Event::kClose, ENETDOWN, 114, " A socket operation encountered a dead network"},
        {Event::kClose, ECONNRESET, 115, "An existing connection was forcibly closed by the remote host."},
        {Event::kClose, ECONNABORTED, 116,
         "An established connection was aborted by the software in your host machine"},
        {Event::kClose, ETIMEDOUT, 113, timedOut},  // the table of the connect for the rest
        {Event::kClose, EPIPE, 1000, "unkown error!"},
        {Event::kReceive, ECONNRESET, 114, " A socket operation encountered a dead network"},
        {Event::kReceive, EIO, 114, " A socket operation encountered a dead network"},
        // No error with the event, but the read fails (the socket never connected): the code of its error.
        {Event::kReceive, 0, 111,
         " A request to send or receive data was disallowed because the socket is not connected and (when "
         "sending on a datagram socket using a sendto call) no address was supplied"},
    };
    for (const Case& c : cases) {
        static const char* kEvents[] = {"connect", "close", "receive"};
        SCOPED_TRACE(std::string(kEvents[static_cast<int>(c.event)]) + " errno " + std::to_string(c.error));
        CHttpRequestEx request;
        CHttpResponseEx response;
        std::vector<std::pair<int32_t, std::string>> reported;
        response.m_onError.connect(
            [&reported](int32_t code, const char* text) { reported.emplace_back(code, text); });
        EventSocket socket(&request, &response);
        socket.SetState(c.event == Event::kConnect ? kStateConnecting : kStateBody);
        switch (c.event) {
            case Event::kConnect:
                socket.OnConnect(c.error);
                break;
            case Event::kClose:
                socket.OnClose(c.error);
                break;
            case Event::kReceive:
                socket.OnReceive(c.error);
                break;
        }
        EXPECT_EQ(reported, (std::vector<std::pair<int32_t, std::string>>{{c.code, c.text}}));
        EXPECT_EQ(socket.GetState(), kStateFailed);
    }
}

}  // namespace
