// The owner of a loopback TCP peer: this process's own connection, and one made by another user (only
// when the test runs as root, which can become another user).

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

int ConnectTo(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

TEST(PeerCredentialsTest, OwnConnectionBelongsToThisUser) {
    Listener listener;
    ASSERT_GT(listener.port, 0);
    int client = ConnectTo(listener.port);
    ASSERT_GE(client, 0);
    int served = accept(listener.fd, nullptr, nullptr);
    ASSERT_GE(served, 0);
    EXPECT_EQ(LoopbackTcpPeerUid(served), getuid());
    EXPECT_EQ(LoopbackTcpPeerUid(client), getuid());
    close(client);
    close(served);
    // Not a connected socket, or not TCP on the loopback address: nobody.
    EXPECT_FALSE(LoopbackTcpPeerUid(listener.fd));
    EXPECT_FALSE(LoopbackTcpPeerUid(-1));
}

TEST(PeerCredentialsTest, AnotherUsersConnectionIsTheirs) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    Listener listener;
    ASSERT_GT(listener.port, 0);
    int hold[2];
    ASSERT_EQ(pipe(hold), 0);
    const uid_t nobody = 65534;
    pid_t child = fork();
    if (child == 0) {
        close(hold[1]);
        if (setgid(nobody) != 0 || setuid(nobody) != 0) _exit(2);
        int fd = ConnectTo(listener.port);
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

// A program that connects, writes and closes before the server accepts leaves an orphaned socket that
// some kernels list as root's: it has no owner, so it cannot pass for root's own connection.
TEST(PeerCredentialsTest, APeerThatClosedBeforeTheAcceptHasNoOwner) {
    Listener listener;
    ASSERT_GT(listener.port, 0);
    std::vector<uid_t> users = {getuid()};
    if (geteuid() == 0) users.push_back(65534);
    for (uid_t user : users) {
        pid_t child = fork();
        if (child == 0) {
            if (user != getuid() && (setgid(user) != 0 || setuid(user) != 0)) _exit(2);
            int fd = ConnectTo(listener.port);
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
