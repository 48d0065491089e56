/*
 * Runs HttpGetText against loopback servers and checks the result code, the text it leaves behind
 * and the connection it opens, then checks the autostart entry's path and the file helpers. Plain
 * replies come from OneShotServer, which answers a single connection on its own thread; other
 * peers provide HTTPS replies and a server that never answers. Tests that need a CA file, a reply
 * cap or a timeout write settings.conf under the private root and reload Settings before the
 * request.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "client/core/ClientHelpers.h"
#include "client/core/tests/FenwoTestSupport.h"
#include "tests/peers/RawHttpPeer.h"
#include "tests/peers/SignInPeers.h"
#include "tests/support/InheritedDescriptors.h"

namespace kelo {
namespace {

// A one-connection HTTP server on 127.0.0.1 that answers with a fixed reply, dribbled out in small pieces
// so that the reader sees short reads before the end.
class OneShotServer {
public:
    explicit OneShotServer(std::string reply) : m_reply(std::move(reply)) {
        m_listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port is still 0 here, so the system picks a free one and parallel test processes do
        // not collide; getsockname then reads the choice back.
        bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        listen(m_listener, 1);
        // Started last, when the socket already listens and the port is known: a client may
        // connect as soon as the constructor returns, even before the thread reaches accept.
        m_thread = std::thread([this] { Serve(); });
    }
    ~OneShotServer() {
        // Wakes an accept that is still blocked because no client came; without it the join would
        // wait forever. The descriptor is closed only after the join, so the thread cannot use a
        // number that has been given to something else.
        shutdown(m_listener, SHUT_RDWR);
        m_thread.join();
        close(m_listener);
    }
    std::string Url(const std::string& path = "/version") const {
        return "http://127.0.0.1:" + std::to_string(m_port) + path;
    }
    // The server thread appends to the request only before it starts to reply, so call this once
    // the client has its answer.
    std::string Request() const { return m_request; }

private:
    void Serve() {
        int connection = accept(m_listener, nullptr, nullptr);
        if (connection < 0) return;
        char buf[4096];
        while (m_request.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = read(connection, buf, sizeof buf);
            if (n <= 0) break;
            m_request.append(buf, static_cast<size_t>(n));
        }
        // The 500-number body below is 1890 bytes and its head 60, so that reply leaves as pieces
        // of 700, 700 and 550 bytes.
        for (size_t at = 0; at < m_reply.size(); at += 700) {
            std::string piece = m_reply.substr(at, 700);
            if (write(connection, piece.data(), piece.size()) < 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        close(connection);
    }

    std::string m_reply;
    int m_listener = -1;
    int m_port = 0;
    std::string m_request;
    std::thread m_thread;
};

std::string HttpReply(const std::string& status, const std::string& body) {
    return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

class ClientHelpersTest : public fenwo_test::PrivateEnvironmentTest {};

TEST_F(ClientHelpersTest, HttpGetReadsTheWholeBody) {
    std::string body;
    for (int i = 0; i < 500; ++i) body += std::to_string(i) + ",";
    OneShotServer server(HttpReply("200 OK", body));
    // Old content shows that the call replaces the text instead of appending to it.
    std::string text = "stale";
    EXPECT_EQ(HttpGetText(server.Url(), text), S_OK);
    EXPECT_EQ(text, body);
    std::string request = server.Request();
    EXPECT_NE(request.find("User-Agent: KeloWidget Downloader"), std::string::npos);
    EXPECT_NE(request.find("Pragma: no-cache"), std::string::npos);
}

TEST_F(ClientHelpersTest, HttpGetFailures) {
    std::string text = "stale";
    {
        OneShotServer server(HttpReply("404 Not Found", "missing"));
        EXPECT_EQ(HttpGetText(server.Url(), text), E_FAIL);
        // The error page's body is not handed out, and the old text is cleared although the call
        // failed.
        EXPECT_EQ(text, "");
    }
    int port;
    {
        OneShotServer closed("");
        port = std::stoi(closed.Url().substr(17));
    }
    EXPECT_EQ(HttpGetText("http://127.0.0.1:" + std::to_string(port) + "/", text), E_FAIL);
    fenwo_test::WriteText(m_root + "local.txt", "file");
    // The file exists and is readable, so the failure comes from the scheme and not from a missing
    // file.
    EXPECT_EQ(HttpGetText("file://" + m_root + "local.txt", text), E_FAIL);
    EXPECT_EQ(text, "");
}

// The one CA file setting of every HTTPS request, and the cap of replies kept in memory.
TEST_F(ClientHelpersTest, HttpGetTrustsTheCaFileAndCapsTheReply) {
    ASSERT_TRUE(signintest::MakeTestCa(m_root + "ca"));
    signintest::SignInPeers peers(m_root + "peer", m_root + "ca");
    ASSERT_TRUE(peers.ok());
    const std::string blob = "https://" + peers.Sso() + "/blob/";
    std::string text;
    fenwo_test::WriteText(m_root + "settings.conf",
                          "HttpCaFile=" + m_root + "ca/ca.pem\nMaxReplyBytes=1000\n");
    Settings::Reload();
    // The cap is inclusive: with MaxReplyBytes=1000 a body of 1000 bytes passes and one of 1001
    // fails.
    EXPECT_EQ(HttpGetText(blob + "1000", text), S_OK);
    EXPECT_EQ(text.size(), 1000u);
    EXPECT_EQ(HttpGetText(blob + "1001", text), E_FAIL);
    EXPECT_EQ(HttpGetText("https://" + peers.Sso() + "/_/endless/x", text), E_FAIL);
    fenwo_test::WriteText(m_root + "settings.conf", "");  // the system's store does not know the test CA
    Settings::Reload();
    EXPECT_EQ(HttpGetText(blob + "10", text), E_FAIL);
}

// The request's connection is close-on-exec: a program the client starts meanwhile does not hold it.
TEST_F(ClientHelpersTest, HttpGetsConnectionPassesToNoStartedProgram) {
    // The peer reads the request head and then says nothing, which keeps the connection open for
    // inspection until the 3000 ms timeout ends the request with E_FAIL.
    rawpeer::RawHttpPeer silent({rawpeer::ReadHead(), rawpeer::Silence()});
    fenwo_test::WriteText(m_root + "settings.conf", "HttpTimeoutMs=3000\n");
    Settings::Reload();
    std::thread request([&] {
        std::string text;
        EXPECT_EQ(HttpGetText("http://127.0.0.1:" + std::to_string(silent.Port()) + "/", text), E_FAIL);
    });
    // Once the peer has the request, the client's socket surely exists and can be looked up by the
    // peer's port.
    ASSERT_TRUE(silent.WaitRequest(0));
    const std::vector<int> connections = kelo::test::DescriptorsTo(silent.Port());
    EXPECT_FALSE(connections.empty());
    for (int fd : connections) EXPECT_FALSE(kelo::test::Inheritable(fd));
    request.join();
}

TEST_F(ClientHelpersTest, StartupShortcutLivesInTheAutostartFolder) {
    EXPECT_EQ(GetStartupShortcutPath(), AutostartEntry());
    EXPECT_FALSE(PathFileExists(AutostartEntry()));
    fenwo_test::WriteText(AutostartEntry(), "x");
    EXPECT_TRUE(PathFileExists(AutostartEntry()));
    EXPECT_TRUE(DeleteFile(AutostartEntry()));
    // The first call removed the file, so deleting it again reports failure.
    EXPECT_FALSE(DeleteFile(AutostartEntry()));
}

}  // namespace
}  // namespace kelo
