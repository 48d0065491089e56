// The owner of a loopback TCP peer: this process's own connection, and one made by another user (only
// when the test runs as root, which can become another user), each from an IPv4 socket and from an IPv6
// socket connected to the IPv4 address (::ffff:127.0.0.1), as dual-stack programs connect.

#include "platform/PeerCredentials.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

namespace kelo {
namespace {

struct Listener {
    Listener() {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(fd, 4) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
            port = ntohs(address.sin_port);
    }
    ~Listener() { close(fd); }
    int fd = -1;
    int port = 0;
};

// A client socket of either family connected to 127.0.0.1:port; -1 when it cannot connect.
int ConnectTo(int port, bool ipv6) {
    int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    sockaddr_in6 mapped{};
    mapped.sin6_family = AF_INET6;
    mapped.sin6_port = address.sin_port;
    inet_pton(AF_INET6, "::ffff:127.0.0.1", &mapped.sin6_addr);
    int connected = ipv6 ? connect(fd, reinterpret_cast<sockaddr*>(&mapped), sizeof mapped)
                         : connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    if (connected != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

const char* FamilyName(bool ipv6) {
    return ipv6 ? "IPv6 socket" : "IPv4 socket";
}

TEST(PeerCredentialsTest, OwnConnectionBelongsToThisUser) {
    Listener listener;
    ASSERT_GT(listener.port, 0);
    for (bool ipv6 : {false, true}) {
        SCOPED_TRACE(FamilyName(ipv6));
        int client = ConnectTo(listener.port, ipv6);
        ASSERT_GE(client, 0);
        int served = accept(listener.fd, nullptr, nullptr);
        ASSERT_GE(served, 0);
        EXPECT_EQ(LoopbackTcpPeerUid(served), getuid());
        if (!ipv6) {
            EXPECT_EQ(LoopbackTcpPeerUid(client), getuid());
        }
        close(client);
        close(served);
    }
    // Not a connected socket, or not TCP on the loopback address: nobody.
    EXPECT_FALSE(LoopbackTcpPeerUid(listener.fd));
    EXPECT_FALSE(LoopbackTcpPeerUid(-1));
}

TEST(PeerCredentialsTest, AnotherUsersConnectionIsTheirs) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    Listener listener;
    ASSERT_GT(listener.port, 0);
    const uid_t nobody = 65534;
    for (bool ipv6 : {false, true}) {
        SCOPED_TRACE(FamilyName(ipv6));
        int hold[2];
        ASSERT_EQ(pipe(hold), 0);
        pid_t child = fork();
        if (child == 0) {
            close(hold[1]);
            if (setgid(nobody) != 0 || setuid(nobody) != 0) _exit(2);
            int fd = ConnectTo(listener.port, ipv6);
            char byte;
            // Connected until the parent has looked.
            if (read(hold[0], &byte, 1) < 0) _exit(3);
            _exit(fd >= 0 ? 0 : 1);
        }
        close(hold[0]);
        int served = accept(listener.fd, nullptr, nullptr);
        ASSERT_GE(served, 0);
        EXPECT_EQ(LoopbackTcpPeerUid(served), nobody);
        close(hold[1]);
        int status = 0;
        waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        close(served);
    }
}

// A program that connects, writes and closes before the server accepts leaves an orphaned socket that
// some kernels list as root's: it has no owner, so it cannot pass for root's own connection.
TEST(PeerCredentialsTest, APeerThatClosedBeforeTheAcceptHasNoOwner) {
    Listener listener;
    ASSERT_GT(listener.port, 0);
    std::vector<std::pair<uid_t, bool>> cases = {{getuid(), false}, {getuid(), true}};
    if (geteuid() == 0) cases.insert(cases.end(), {{65534, false}, {65534, true}});
    for (auto [user, ipv6] : cases) {
        SCOPED_TRACE(FamilyName(ipv6));
        pid_t child = fork();
        if (child == 0) {
            if (user != getuid() && (setgid(user) != 0 || setuid(user) != 0)) _exit(2);
            int fd = ConnectTo(listener.port, ipv6);
            if (fd < 0 || send(fd, "MsgID=X\r\n", 9, MSG_NOSIGNAL) != 9) _exit(3);
            close(fd);
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << user;
        int served = accept(listener.fd, nullptr, nullptr);
        ASSERT_GE(served, 0);
        EXPECT_FALSE(LoopbackTcpPeerUid(served)) << "closed by uid " << user;
        close(served);
    }
}

}  // namespace
}  // namespace kelo
