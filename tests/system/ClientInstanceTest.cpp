// The client as a real process: single instance per session, the hand-over of the argument to a running
// client, the conditions that end the start-up, and the ways it is closed from outside.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <vector>

#include "client/core/FenwoFrame.h"
#include "client/core/tests/FenwoTestSupport.h"
#include "platform/MessageLoop.h"
#include "platform/MessageWindow.h"
#include "platform/NamedMutex.h"
#include "platform/RuntimeFolder.h"
#include "platform/WindowFinder.h"
#include "tests/support/TestTime.h"

extern char** environ;

namespace kelo {
namespace {

// The waits for the client may take the test's own time: a start or an end on a busy machine is slow,
// not broken.
int WaitLimitMs() {
    return static_cast<int>(kelo::test::TestTimeLeft().count());
}

// Stands in for a running client: holds the instance mutex and publishes a window of the client's class
// that answers the probe with a chosen value and records what it is sent.
class RecorderWindow : public MessageWindow {
public:
    explicit RecorderWindow(LRESULT probeAnswer) {
        OnMessage(ClientProbeMessage(), [probeAnswer](WPARAM, LPARAM) { return probeAnswer; });
        OnMessage(WM_COPYDATA, [this](WPARAM, LPARAM lParam) -> LRESULT {
            auto* data = reinterpret_cast<COPYDATASTRUCT*>(lParam);
            received.push_back({data->dwData, std::string(static_cast<char*>(data->lpData), data->cbData)});
            return 0;
        });
    }
    std::vector<std::pair<ULONG_PTR, std::string>> received;
};

class ClientInstanceTest : public fenwo_test::PrivateEnvironmentTest {
protected:
    void SetUp() override {
        PrivateEnvironmentTest::SetUp();
        SetInstallDir(m_install);
    }
    void TearDown() override {
        for (pid_t pid : m_children) {
            if (waitpid(pid, nullptr, WNOHANG) == 0) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        }
        PrivateEnvironmentTest::TearDown();
    }

    pid_t Launch(const std::vector<std::string>& args, const std::string& folder = KELO_BIN_DIR "/") {
        std::vector<std::string> argv{folder + "KeloFenwo"};
        argv.insert(argv.end(), args.begin(), args.end());
        return Spawn(argv);
    }

    // The client's standard error goes to a file of the test (Errors() reads it).
    pid_t Spawn(std::vector<std::string> argv) {
        std::vector<char*> raw;
        for (std::string& arg : argv) raw.push_back(arg.data());
        raw.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, (m_root + "stderr.txt").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t pid = -1;
        EXPECT_EQ(posix_spawn(&pid, raw[0], &actions, nullptr, raw.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        m_children.push_back(pid);
        return pid;
    }
    std::string Errors() { return fenwo_test::ReadText(m_root + "stderr.txt"); }

    // Serves this thread's windows while it waits; the exit code, or -1 on time-out.
    int WaitExit(pid_t pid) {
        int status = 0;
        bool ended = PumpMessagesUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, WaitLimitMs());
        if (!ended) return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    bool Running(pid_t pid) { return waitpid(pid, nullptr, WNOHANG) == 0; }

    HWND WaitForClientWindow(pid_t pid) {
        HWND found = nullptr;
        PumpMessagesUntil(
            [&] {
                EnumWindows([&](HWND window) {
                    std::string className;
                    if (HwndProcessId(window) == static_cast<std::uint32_t>(pid) &&
                        GetClassName(window, className) && className == kClientWindowClass)
                        found = window;
                    return found == nullptr;
                });
                return found != nullptr || !Running(pid);
            },
            WaitLimitMs());
        return found;
    }

    // The window appears before the services exist: the management interface's Connect marks the end.
    bool WaitForLog(const std::string& text) {
        return PumpMessagesUntil([&] { return HalvexLog().find(text) != std::string::npos; }, WaitLimitMs());
    }

    bool MutexIsFree() {
        bool existed = false;
        auto mutex = NamedMutex::Create(kClientProbeName, &existed);
        return mutex && !existed;
    }

    std::string MutexFile() { return GetRuntimeFolder() + "mutex-" + NameToFileName(kClientProbeName); }

    std::vector<pid_t> m_children;
};

TEST_F(ClientInstanceTest, SecondStartHandsItsArgumentToTheRunningClient) {
    const LRESULT probe = ClientProbeMessage();
    const std::string scheme = "KeloFenwo://method=302|id=w1|usr=u1|";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        LRESULT probeAnswer;
        bool forwarded;
        ULONG_PTR kind;
        std::string bytes;
    };
    // A second start whose hand-over fails (no window answered the probe) says so and ends with 1.
    const Case cases[] = {
        {"no argument", {}, probe, true, 1, ""},
        {"scheme command", {scheme}, probe, true, 0, scheme + '\0'},
        {"starts with ://", {"://method=302|id=w1|"}, probe, false, 0, ""},
        {"no ://", {"method=302|id=w1|"}, probe, false, 0, ""},
        {"another probe answer", {}, probe + 1, false, 0, ""},
        {"probe answer 0", {scheme}, 0, false, 0, ""},
    };
    bool existed = false;
    auto mutex = NamedMutex::Create(kClientProbeName, &existed);
    ASSERT_TRUE(mutex && !existed);
    for (const Case& c : cases) {
        RecorderWindow recorder(c.probeAnswer);
        ASSERT_TRUE(recorder.Create(kClientWindowClass, kClientWindowTitle, true));
        pid_t second = Launch(c.args);
        const bool answered = c.probeAnswer == probe;
        EXPECT_EQ(WaitExit(second), answered ? 0 : 1) << c.name;
        EXPECT_EQ(Errors().find("did not answer") != std::string::npos, !answered)
            << c.name << ": " << Errors();
        if (c.forwarded) {
            ASSERT_EQ(recorder.received.size(), 1u) << c.name;
            EXPECT_EQ(recorder.received[0].first, c.kind) << c.name;
            EXPECT_EQ(recorder.received[0].second, c.bytes) << c.name;
        } else {
            EXPECT_TRUE(recorder.received.empty()) << c.name;
        }
        recorder.Destroy();
    }
    // No window at all: nothing is sent, and the failed hand-over is reported.
    EXPECT_EQ(WaitExit(Launch({scheme})), 1);
    EXPECT_NE(Errors().find("KeloFenwo: another KeloFenwo holds the single-instance lock, but its window did "
                            "not answer"),
              std::string::npos)
        << Errors();
}

// A runtime folder that is not safely ours ends the start-up with 1 and a reason, never silently as if
// another client had taken over; without XDG_RUNTIME_DIR the client runs from its guarded fallback.
TEST_F(ClientInstanceTest, AnUnusableRuntimeFolderEndsTheStartWithAReason) {
    std::filesystem::create_directories(m_root + "elsewhere");
    std::filesystem::create_directories(m_root + "squatted");
    std::filesystem::create_directory_symlink(m_root + "elsewhere", m_root + "squatted/kelofenwo");
    setenv("XDG_RUNTIME_DIR", (m_root + "squatted").c_str(), 1);
    EXPECT_EQ(WaitExit(Launch({})), 1);
    EXPECT_NE(
        Errors().find("KeloFenwo: cannot take the single-instance lock: the runtime folder cannot be used: " +
                      m_root + "squatted/kelofenwo is not a folder"),
        std::string::npos)
        << Errors();

    unsetenv("XDG_RUNTIME_DIR");
    const std::string fallback = m_root + "xdg-cache/kelofenwo/run";
    std::filesystem::create_directories(fallback);
    chmod(fallback.c_str(), 0755);
    EXPECT_EQ(WaitExit(Launch({})), 1);
    EXPECT_NE(Errors().find(fallback + " has mode 0755"), std::string::npos) << Errors();
    if (getuid() == 0) {  // another user's folder, where root can make one
        chmod(fallback.c_str(), 0700);
        ASSERT_EQ(chown(fallback.c_str(), 12345, 12345), 0);
        EXPECT_EQ(WaitExit(Launch({})), 1);
        EXPECT_NE(Errors().find(fallback + " belongs to another user"), std::string::npos) << Errors();
        ASSERT_EQ(chown(fallback.c_str(), 0, 0), 0);
    }

    chmod(fallback.c_str(), 0700);
    pid_t client = Launch({});
    HWND window = WaitForClientWindow(client);
    ASSERT_NE(window, nullptr) << Errors();
    ASSERT_TRUE(WaitForLog("Connect server=1 config=1"));
    EXPECT_TRUE(std::filesystem::exists(fallback + "/mutex-" + NameToFileName(kClientProbeName)));
    EXPECT_EQ(WaitExit(Launch({})), 0);  // handed over to the running one
    ASSERT_TRUE(PostMessage(window, WM_UPDATER_CLOSE, 0, 0));
    EXPECT_EQ(WaitExit(client), 0);
    setenv("XDG_RUNTIME_DIR", (m_root + "run").c_str(), 1);
}

TEST_F(ClientInstanceTest, RunsAsOneInstanceAndClosesOnUpdaterClose) {
    pid_t first = Launch({"KeloFenwo://method=302|id=w1|"});  // a first instance ignores its argument
    HWND window = WaitForClientWindow(first);
    ASSERT_NE(window, nullptr);
    EXPECT_FALSE(MutexIsFree());
    EXPECT_TRUE(WaitForLog("Connect server=1 config=1"));
    std::string title;
    ASSERT_TRUE(GetWindowText(window, title));
    EXPECT_EQ(title, kClientWindowTitle);

    EXPECT_EQ(WaitExit(Launch({})), 0);
    EXPECT_TRUE(Running(first));

    LRESULT answer = 0;
    ASSERT_TRUE(SendMessageTimeout(window, WM_UPDATER_CLOSE, 0, 0, SMTO_BLOCK, 5000, &answer));
    EXPECT_EQ(WaitExit(first), 0);
    EXPECT_TRUE(std::filesystem::exists(m_install + "config/config.xml"));
    EXPECT_NE(HalvexLog().find("Unloaded"), std::string::npos);
    EXPECT_TRUE(MutexIsFree());
    EXPECT_FALSE(IsWindow(window));
}

TEST_F(ClientInstanceTest, ClosedByClientQuitByTheScriptAndBySignal) {
    enum How { kClientQuit, kScript, kSignal };
    for (How how : {kClientQuit, kScript, kSignal}) {
        std::filesystem::remove(m_root + "halvex.log");
        if (how == kScript) {
            fenwo_test::WriteText(m_root + "script.txt",
                                  "savepassword 1\nproperty alice secret\nwait 100\nexit\n");
            setenv("KELO_HALVEX_SCRIPT", (m_root + "script.txt").c_str(), 1);
        }
        pid_t client = Launch({});
        HWND window = WaitForClientWindow(client);
        ASSERT_NE(window, nullptr) << how;
        ASSERT_TRUE(WaitForLog("Connect server=1 config=1")) << how;
        if (how == kClientQuit) {
            // Posted: the process may end before a send's answer could leave it.
            ASSERT_TRUE(PostMessage(window, WM_CLIENT_QUIT, 0, 0));
        } else if (how == kSignal) {
            kill(client, SIGTERM);
        }
        EXPECT_EQ(WaitExit(client), 0) << how;
        EXPECT_TRUE(MutexIsFree()) << how;
        EXPECT_NE(HalvexLog().find("Unloaded"), std::string::npos) << how;
        if (how == kScript) {
            std::string log = HalvexLog();
            EXPECT_NE(log.find("Script property alice secret\nScript wait 100\nScript exit\n"),
                      std::string::npos)
                << log;
        }
        unsetenv("KELO_HALVEX_SCRIPT");
    }
    std::string config = fenwo_test::ReadText(m_install + "config/config.xml");
    EXPECT_NE(config.find("<property>"), std::string::npos);
}

TEST_F(ClientInstanceTest, RunCommandStartsTheClientWithAPrivateInstallFolder) {
    fenwo_test::WriteText(m_root + "script.txt", "wait 100\nexit\n");
    setenv("KELO_HALVEX_SCRIPT", (m_root + "script.txt").c_str(), 1);
    setenv("XDG_DATA_HOME", (m_root + "data").c_str(), 1);
    // The demo's client hosts a hub: on a free port here, never the shared default.
    fenwo_test::WriteText(m_root + "data/kelofenwo-demo/settings.conf", "HubPort=0\n");
    pid_t run = Spawn({"/bin/bash", KELO_SOURCE_DIR "/scripts/run.sh", KELO_BIN_DIR});
    EXPECT_EQ(WaitExit(run), 0);
    std::string demo = m_root + "data/kelofenwo-demo/";
    EXPECT_TRUE(std::filesystem::exists(demo + "install/config/config.xml"));
    EXPECT_NE(fenwo_test::ReadText(demo + "registry.conf").find("Install_Dir=" + demo + "install"),
              std::string::npos);
    EXPECT_NE(HalvexLog().find("Script exit"), std::string::npos);
    unsetenv("KELO_HALVEX_SCRIPT");
}

TEST_F(ClientInstanceTest, StartupEndsWhenItsConditionsFail) {
    // A missing install folder ends before the mutex exists.
    SetInstallDir(m_root + "missing");
    EXPECT_EQ(WaitExit(Launch({})), 1);
    EXPECT_FALSE(std::filesystem::exists(MutexFile()));
    SetInstallDir(m_install);

    // So does a folder of the install tree that another user could change: its packages and settings are
    // not to be trusted.
    const std::string widgets = m_install + "widgets";
    std::filesystem::create_directories(widgets);
    chmod(widgets.c_str(), 0777);
    EXPECT_EQ(WaitExit(Launch({})), 1);
    EXPECT_FALSE(std::filesystem::exists(MutexFile()));
    EXPECT_NE(Errors().find("kelofenwo: the package folder " + widgets + " is not used: " + widgets +
                            " has mode 0777, which lets other users change it"),
              std::string::npos)
        << Errors();
    chmod(widgets.c_str(), 0700);

    // A program folder without the management interface, and one whose library has no Connect.
    std::string lonely = m_root + "bin-without-halvex/";
    std::string broken = m_root + "bin-broken-halvex/";
    for (const std::string& folder : {lonely, broken}) {
        std::filesystem::create_directories(folder);
        std::filesystem::copy_file(KELO_BIN_DIR "/KeloFenwo", folder + "KeloFenwo");
        std::filesystem::copy_file(KELO_BIN_DIR "/libKeloPlatform.so", folder + "libKeloPlatform.so");
    }
    std::filesystem::copy_file(KELO_BIN_DIR "/halvex-broken/libHalvex.so", broken + "libHalvex.so");
    EXPECT_EQ(WaitExit(Launch({}, lonely)), 1);
    EXPECT_EQ(WaitExit(Launch({}, broken)), 1);
    EXPECT_TRUE(MutexIsFree());

    for (const char* answer : {"0", "-3"}) {
        setenv("KELO_HALVEX_CONNECT_RESULT", answer, 1);
        EXPECT_EQ(WaitExit(Launch({})), 1) << answer;
        EXPECT_TRUE(MutexIsFree()) << answer;
    }
    unsetenv("KELO_HALVEX_CONNECT_RESULT");
    EXPECT_NE(HalvexLog().find("Connect server=1 config=1"), std::string::npos);
    EXPECT_EQ(FindWindow(kClientWindowClass, nullptr), nullptr);
}

}  // namespace
}  // namespace kelo
