// Transfers that are still inside the TLS library when their owner lets them go, or when the process ends.
// A CA file that is a named pipe holds a transfer inside the library's CA loading for as long as the test
// keeps the pipe's writing end open: what a large store on a loaded machine does for seconds.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include "client/net/HttpDownloadQueue.h"
#include "client/net/tests/NetTestSupport.h"
#include "platform/Settings.h"
#include "tests/support/TestTime.h"

using namespace nettest;

namespace {

constexpr const char* kChildVariable = "KELO_NET_SHUTDOWN_CHILD";

// A TCP server on 127.0.0.1 that lets clients connect (the kernel completes the connection) and never
// says a word: a TLS handshake to it stalls after the client's first message.
class SilentServer {
public:
    SilentServer() {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_fd >= 0 && bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            listen(m_fd, 8) == 0 && getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            m_port = ntohs(address.sin_port);
    }
    ~SilentServer() {
        if (m_fd >= 0) close(m_fd);
    }
    std::string Url() const { return "https://127.0.0.1:" + std::to_string(m_port) + "/blob/10"; }
    int port() const { return m_port; }

private:
    int m_fd = -1;
    int m_port = 0;
};

void UseCaFile(const fs::path& folder, const fs::path& caFile) {
    fs::path settings = folder / "settings.conf";
    std::ofstream(settings) << "HttpCaFile=" << caFile.string() << "\n";
    fs::permissions(settings, fs::perms::owner_read | fs::perms::owner_write);
    setenv("KELO_SETTINGS", settings.c_str(), 1);
    kelo::Settings::Reload();
}

// A CA file that is a named pipe. A transfer that opens it is held there until the pipe is let go; from
// then on every opening reads an empty file (the TLS library may open it more than once), and the transfer
// fails.
class CaPipe {
public:
    explicit CaPipe(fs::path path) : m_path(std::move(path)) {}
    ~CaPipe() {
        m_stop = true;
        if (m_server.joinable()) m_server.join();
        if (m_writer >= 0) close(m_writer);
    }
    bool Create() { return mkfifo(m_path.c_str(), 0600) == 0; }
    const fs::path& path() const { return m_path; }
    // Until a transfer has opened the pipe for reading (it is then inside the TLS library); false when
    // none did within `limit`.
    bool WaitForReader(std::chrono::milliseconds limit) {
        auto end = std::chrono::steady_clock::now() + limit;
        while ((m_writer = OpenForWriting()) < 0) {
            if (errno != ENXIO || std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }
    // Lets the held transfer go after `delay`, from a thread of its own (the caller may be waiting).
    void LetGoAfter(std::chrono::milliseconds delay) {
        m_server = std::thread([this, delay, writer = std::exchange(m_writer, -1)] {
            std::this_thread::sleep_for(delay);
            close(writer);
            while (!m_stop) {
                if (int fd = OpenForWriting(); fd >= 0) close(fd);
                std::this_thread::sleep_for(5ms);
            }
        });
    }

private:
    int OpenForWriting() const { return open(m_path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); }

    fs::path m_path;
    int m_writer = -1;
    std::atomic<bool> m_stop{false};
    std::thread m_server;
};

// ---- the child process: starts a transfer and ends while it runs ----

Recorder* g_childRecorder = nullptr;

// Registered before the library is set up, so it runs after the library's own exit handlers: a transfer
// that has not ended by then ran on while the library's state was torn down.
void CheckTransferEndedAtExit() {
    auto events = g_childRecorder->Events(0);
    if (events.empty() || events.back() < kEventComplete) _exit(3);
}

// Mode "ca": the transfer is held reading its CA file, which a thread of the child lets go a second later,
// while the child is ending. Mode "handshake": the CA file is an ordinary one and the server never answers
// the handshake.
int RunChild(const std::string& mode) {
    const fs::path folder = getenv("KELO_NET_SHUTDOWN_FOLDER");
    SilentServer server;
    if (server.port() == 0) return 4;
    std::atexit(CheckTransferEndedAtExit);
    g_childRecorder = new Recorder;  // never freed: the transfer reports to it until the very end
    auto* d = new CHttpDownloader();
    d->AddRef();
    d->SetCallback(g_childRecorder, Recorder::Ctx(0));
    d->SetUrl(server.Url().c_str());
    if (!d->Start()) return 5;
    if (mode == "ca") {
        auto* pipe = new CaPipe(folder / "ca.pipe");  // serves until the process has ended
        if (!pipe->WaitForReader(kelo::test::TestTimeLeft())) return 6;
        pipe->LetGoAfter(1s);
    } else if (!g_childRecorder->WaitEvent(0, kEventStarted)) {
        return 6;
    } else {
        std::this_thread::sleep_for(200ms);  // into the handshake
    }
    // The owner lets go of a running transfer and the process ends, as a test that gave up waiting would.
    d->Release();
    exit(0);
}

// Runs before main: a child run does its part and ends without entering the test runner.
struct ChildHook {
    ChildHook() {
        if (const char* mode = getenv(kChildVariable)) _exit(RunChild(mode));
    }
} g_childHook;

class TransferShutdownTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_pipe.Create());
        ASSERT_NE(m_server.port(), 0);
    }
    void TearDown() override {
        unsetenv("KELO_SETTINGS");
        kelo::Settings::Reload();
    }
    // The exit code of a run of this program as a child in `mode`; -1 when it did not end in time.
    int RunChildProcess(const std::string& mode) {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) env.emplace_back(*e);
        env.push_back(std::string(kChildVariable) + "=" + mode);
        env.push_back("KELO_NET_SHUTDOWN_FOLDER=" + m_temp.path().string());
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        char self[] = "/proc/self/exe";
        char* argv[] = {self, nullptr};
        pid_t pid = -1;
        if (posix_spawn(&pid, self, nullptr, nullptr, argv, envp.data()) != 0) return -1;
        auto end = std::chrono::steady_clock::now() + kelo::test::TestTimeLeft();
        int status = 0;
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > end) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                return -1;
            }
            std::this_thread::sleep_for(10ms);
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    TempFolder m_temp{"shutdown"};
    CaPipe m_pipe{m_temp.path() / "ca.pipe"};
    SilentServer m_server;
    Recorder m_rec;
};

TEST_F(TransferShutdownTest, StopAllWaitsForATransferHeldInsideTheTlsLibrary) {
    UseCaFile(m_temp.path(), m_pipe.path());
    CHttpDownloadQueue queue;
    ASSERT_EQ(queue.Add(m_server.Url().c_str(), nullptr, &m_rec, Recorder::Ctx(0)), 0);
    ASSERT_TRUE(queue.Run());
    ASSERT_TRUE(m_pipe.WaitForReader(kelo::test::TestTimeLeft()));

    // Longer than the one second a transfer's stop waits for its watchdog.
    m_pipe.LetGoAfter(3s);
    queue.StopAll();
    EXPECT_EQ(m_rec.Freed(0), 1);
    auto events = m_rec.Events(0);
    ASSERT_FALSE(events.empty());
    EXPECT_GE(events.back(), kEventComplete);
    // Whatever happened above, the transfer ends before the recorder goes.
    EXPECT_TRUE(m_rec.WaitFreed(0, kelo::test::TestTimeLeft()));
}

TEST_F(TransferShutdownTest, TheProcessEndsOnlyAfterItsTransfersEnded) {
    fs::path certificate = m_temp.path() / "cert";
    fs::create_directories(certificate);
    ASSERT_TRUE(MakeCertificate(certificate, "127.0.0.1", true));
    struct Case {
        const char* mode;
        fs::path caFile;
    };
    for (const Case& c : {Case{"ca", m_pipe.path()}, Case{"handshake", certificate / "cert.pem"}}) {
        SCOPED_TRACE(c.mode);
        UseCaFile(m_temp.path(), c.caFile);
        // 3: a transfer ran on while the library was torn down.
        EXPECT_EQ(RunChildProcess(c.mode), 0);
    }
}

}  // namespace
