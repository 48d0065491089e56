// Another local user against the running client: refused at every door (the hub, the window sockets, the
// files), and the client goes on after every document such a user, or a page, can hand it.
//
// The other user is a child process that takes the uid 65534 when this test runs as root; otherwise it is
// a process of the same user that does not know the secrets, and only the hub's door is tried.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "platform/MessageWindow.h"
#include "platform/RegisteredMessage.h"
#include "platform/Settings.h"
#include "platform/WindowFinder.h"
#include "tests/peers/HubWirePeer.h"
#include "tests/system/ClientProcess.h"
#include "tests/system/SystemTestSupport.h"
#include "tests/system/TestPackage.h"

using namespace std::chrono_literals;
using hubpeer::HubWirePeer;
using kelo::test::ReadFile;
using systemtest::ClientProcess;
using systemtest::FindClientWindow;
using systemtest::kUpdaterClose;
namespace fs = std::filesystem;

namespace {

constexpr uid_t kOtherUid = 65534;
const std::string kSessionRequest = "<fenwo cmd='auth' type='get' id='1223'></fenwo>";

bool RunsAsRoot() {
    return geteuid() == 0;
}

// Runs check in a child process as the other user; its result (0: every door refused) or a code of
// its own when the child could not become that user or died.
int RunAsOtherUser(const std::function<int()>& check) {
    pid_t pid = fork();
    if (pid == 0) {
        if (RunsAsRoot() && (setgroups(0, nullptr) != 0 || setgid(kOtherUid) != 0 || setuid(kOtherUid) != 0))
            _exit(120);
        _exit(check());
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return 121;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 122;
}

std::string Repeat(const std::string& piece, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) out += piece;
    return out;
}

class OtherUserSystemTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_client.Install({"libKeloPlatform.so", "libHalvex.so", "libVorra.so"}));
        // No identity texts: the client makes its own at first start.
        m_client.SetSetting("HubPort", "0");
        m_client.SetSetting("HubAuthTimeout", "2000");
        ASSERT_TRUE(m_client.Start());
        m_port = m_client.WaitListeningPort().value_or(0);
        ASSERT_GT(m_port, 0);
    }

    // The engine's identity text as the client wrote it, read as the user that owns the file.
    std::string EngineText() {
        setenv("KELO_SETTINGS", (m_client.Root() / "settings.conf").c_str(), 1);
        kelo::Settings::Reload();
        return kelo::Settings::GetString("EnginePeerIdentity", "");
    }

    // A session request is still answered: the hub and the window behind it are alive.
    bool EngineAnswered(const std::string& engineText) {
        HubWirePeer engine;
        return engine.Connect(m_port) && engine.Authenticate(0x2001, engineText) &&
               engine.SendPlain(100, kSessionRequest) && engine.ReceiveType(100).has_value();
    }

    ClientProcess m_client{"other-user"};
    int m_port = 0;
};

TEST_F(OtherUserSystemTest, IsRefusedAtEveryDoor) {
    // What the other user may try to reach, listed before it becomes that user.
    std::vector<fs::path> files = {m_client.Root() / "settings.conf", m_client.InstallFolder() / "config"};
    ASSERT_TRUE(fs::exists(files.front()));
    std::vector<fs::path> windowSockets;
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         windowSockets.empty() && std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(20ms)) {
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(m_client.Root() / "runtime" / "kelofenwo", error))
            if (entry.path().extension() == ".sock") windowSockets.push_back(entry.path());
    }
    ASSERT_FALSE(windowSockets.empty()) << "the client publishes its window";
    const int port = m_port;

    int result = RunAsOtherUser([&]() -> int {
        int failures = 0;
        // The hub: the texts that used to be built into the programs, and none at all.
        const std::pair<int32_t, std::string> guesses[] = {
            {0x2001, "KeloWidget-7D1E6A52-Engine"}, {0x2000, "KeloFenwo-5C2B9E07-Messenger"}, {0x2001, ""}};
        for (const auto& [id, text] : guesses) {
            HubWirePeer peer;
            if (!peer.Connect(port)) continue;
            if (peer.Authenticate(id, text, 3s)) failures |= 1;
        }
        if (!RunsAsRoot()) return failures;  // the same user may read its own files and sockets
        // The files that hold the secrets and the user's data.
        for (const fs::path& path : files) {
            int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0) {
                close(fd);
                failures |= 2;
            }
        }
        // The window sockets.
        for (const fs::path& path : windowSockets) {
            int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            path.string().copy(address.sun_path, sizeof address.sun_path - 1);
            if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
                // Reached: the window must still drop this peer without an answer.
                char byte;
                timeval wait{5, 0};
                setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
                std::string request(48, '\0');
                if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) >= 0 && recv(fd, &byte, 1, 0) > 0)
                    failures |= 4;
            }
            close(fd);
        }
        return failures;
    });
    EXPECT_EQ(result & 1, 0) << "a guessed identity was admitted to the hub";
    EXPECT_EQ(result & 2, 0) << "the other user read the client's files";
    EXPECT_EQ(result & 4, 0) << "the other user was answered on a window socket";
    EXPECT_LT(result, 8) << "the child could not play the other user";

    // The real engine, which reads the texts from the same file, is still admitted.
    std::string engineText = EngineText();
    ASSERT_FALSE(engineText.empty());
    EXPECT_TRUE(EngineAnswered(engineText));
    EXPECT_TRUE(m_client.Running());
}

TEST_F(OtherUserSystemTest, ClientSurvivesEveryDocument) {
    std::string engineText = EngineText();
    ASSERT_FALSE(engineText.empty());

    // Before authentication, from anyone: deep, unclosed, endless.
    const std::string unauthenticated[] = {
        std::string("\0\0\0\x08", 4) + "<vorra type='auth'>" + Repeat("<a>", 20000),
        std::string("\0\0\0\x08", 4) + "<vorra type='auth'><item id='8193' hash='x\xF0" +
            std::string(1, '\0'),
        std::string("\0\0\0\x64", 4) + std::string(1 << 20, 'x'),
    };
    for (const std::string& bytes : unauthenticated) {
        HubWirePeer peer;
        ASSERT_TRUE(peer.Connect(m_port));
        peer.SendRaw(bytes);
        EXPECT_TRUE(peer.WaitClosed());
    }
    // More idle connections than the hub's limit keep nobody out.
    std::vector<std::unique_ptr<HubWirePeer>> idle;
    for (int i = 0; i < 12; ++i) {
        idle.push_back(std::make_unique<HubWirePeer>());
        ASSERT_TRUE(idle.back()->Connect(m_port));
    }
    ASSERT_TRUE(EngineAnswered(engineText));

    // A FenwoCommand nested 60 000 levels deep, from the engine's own connection.
    {
        HubWirePeer engine;
        ASSERT_TRUE(engine.Connect(m_port) && engine.Authenticate(0x2001, engineText));
        std::string deep = "<fenwo cmd='widget' type='start' id=''>" + Repeat("<a>", 60000) +
                           Repeat("</a>", 60000) + "</fenwo>";
        ASSERT_TRUE(engine.SendPlain(100, deep));
        ASSERT_TRUE(engine.SendPlain(100, kSessionRequest));
        EXPECT_TRUE(engine.ReceiveType(100));
    }
    EXPECT_TRUE(m_client.Running());

    // A package whose manifest nests 60 000 levels deep, installed the way a page installs it.
    kelo::HWND window = FindClientWindow(m_client);
    ASSERT_NE(window, nullptr);
    const fs::path package = m_client.InstallFolder() / "widgets" / "deep.fenwo";
    ASSERT_TRUE(testpackage::WritePackage(package.string(), "ID='deep' Version='1.1' type='swf'",
                                          (m_client.Root() / "src").string(),
                                          Repeat("<a>", 60000) + Repeat("</a>", 60000)));
    const auto answer = systemtest::SendSchemeCommand(
        window, "KeloFenwo://|id=deep|usr=|version=1.1|file=" + package.string() + "|method=301|", 20s);
    EXPECT_TRUE(answer.has_value());
    EXPECT_EQ(answer.value_or(-5), 0) << "the package is refused";
    EXPECT_TRUE(m_client.Running());
    EXPECT_TRUE(EngineAnswered(engineText));

    kelo::PostMessage(window, kUpdaterClose, 0, 0);
    EXPECT_EQ(m_client.WaitExit(), 0);
    EXPECT_EQ(ReadFile(m_client.InstallFolder() / "config" / "wget_info.xml").find("deep"),
              std::string::npos);
}

}  // namespace
