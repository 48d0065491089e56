// Windows, mutexes and shared memory seen from a second process: a child run of this same test binary.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <set>
#include <thread>

#include "TestSupport.h"
#include "platform/MessageLoop.h"
#include "platform/MessageWindow.h"
#include "platform/NamedMutex.h"
#include "platform/RegisteredMessage.h"
#include "platform/RuntimeFolder.h"
#include "platform/SharedMemory.h"
#include "platform/Shell.h"
#include "platform/WindowFinder.h"
#include "tests/support/ProcessFiles.h"
#include "tests/support/PumpUntil.h"
#include "tests/support/TimeOutCheck.h"

extern char** environ;

using namespace kelo;
using namespace std::chrono_literals;

namespace {

constexpr const char* kClass = "KeloTestClass";
constexpr UINT WM_NOT_ALLOWED = WM_USER + 5;

LRESULT Checksum(const COPYDATASTRUCT& copy) {
    std::uint32_t sum = 0;
    for (DWORD i = 0; i < copy.cbData; ++i)
        sum = sum * 31 + static_cast<unsigned char>(static_cast<char*>(copy.lpData)[i]);
    return static_cast<LRESULT>(copy.dwData) * 1000000 + static_cast<LRESULT>(sum % 1000000);
}

int RunWindowChild() {
    const UINT probe = RegisterWindowMessage("KeloTestProbe");
    const UINT hang = RegisterWindowMessage("KeloTestHang");
    const UINT callBack = RegisterWindowMessage("KeloTestCallBack");
    MessageWindow window;
    window.OnMessage(probe, [probe](WPARAM, LPARAM) { return static_cast<LRESULT>(probe); });
    window.OnMessage(hang, [](WPARAM, LPARAM) {
        std::this_thread::sleep_for(1500ms);
        return 1;
    });
    window.OnMessage(callBack, [probe](WPARAM target, LPARAM) {
        LRESULT answer = 0;
        if (!SendMessageTimeout(HwndFromInt(target), probe, 0, 0, SMTO_NORMAL, 5000, &answer))
            return LRESULT(-1);
        return answer + 1;
    });
    window.OnMessage(WM_COPYDATA,
                     [](WPARAM, LPARAM l) { return Checksum(*reinterpret_cast<COPYDATASTRUCT*>(l)); });
    window.OnMessage(WM_NOT_ALLOWED, [](WPARAM, LPARAM) { return 5; });
    window.OnMessage(WM_CLOSE, [](WPARAM, LPARAM) {
        PostQuitMessage(7);
        return 0;
    });
    const char* title = getenv("KELO_PT_TITLE");
    if (!window.Create(kClass, title ? title : "", true)) return 2;
    int code = RunMessageLoop();
    window.Destroy();
    return code;
}

int RunChild(const std::string& mode) {
    if (mode == "window") return RunWindowChild();
    if (mode == "mutex") {
        bool exists = false;
        auto mutex = NamedMutex::Create(getenv("KELO_PT_NAME"), &exists);
        return !mutex ? 2 : exists ? 1 : 0;
    }
    if (mode == "shm") {
        auto block = SharedMemory::Open(getenv("KELO_PT_NAME"), 1024);
        if (!block) return 2;
        auto* words = static_cast<std::uint32_t*>(block->Data());
        words[1] = words[0] + 1;
        return 0;
    }
    return 3;
}

// Runs before main: a child run does its job and ends without entering the test runner.
struct ChildHook {
    ChildHook() {
        if (const char* mode = getenv("KELO_PT_CHILD")) _exit(RunChild(mode));
    }
} g_childHook;

class CrossProcessTest : public test::ScratchTest {
protected:
    void TearDown() override {
        for (pid_t pid : m_children) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        ScratchTest::TearDown();
    }

    pid_t SpawnChild(const std::string& mode, const std::string& name = "") {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) env.emplace_back(*e);
        env.push_back("KELO_PT_CHILD=" + mode);
        env.push_back("KELO_PT_TITLE=" + name);
        env.push_back("KELO_PT_NAME=" + name);
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string self = "/proc/self/exe";
        char* argv[] = {self.data(), nullptr};
        pid_t pid = -1;
        EXPECT_EQ(posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, envp.data()), 0);
        m_children.push_back(pid);
        return pid;
    }

    // The child's exit code, -1 when it did not end within the test's time (a child started on a busy
    // machine is slow, not broken).
    int WaitChild(pid_t pid) {
        auto end = kelo::test::TestDeadline();
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                std::erase(m_children, pid);
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(5ms);
        }
        kelo::test::ReportWaitRanOut("WaitChild");
        return -1;
    }

    HWND WaitForWindow(const std::string& title) {
        HWND found = nullptr;
        kelo::test::PumpUntil([&] { return (found = FindWindow(kClass, title.c_str())) != nullptr; }, -1,
                              "WaitForWindow");
        return found;
    }

    std::vector<pid_t> m_children;
};

TEST_F(CrossProcessTest, SendsAndPostsReachAWindowOfAnotherProcess) {
    pid_t child = SpawnChild("window", "first");
    HWND hwnd = WaitForWindow("first");
    ASSERT_NE(hwnd, nullptr);
    EXPECT_EQ(HwndProcessId(hwnd), static_cast<std::uint32_t>(child));
    EXPECT_TRUE(IsWindow(hwnd));
    std::string cls, title;
    EXPECT_TRUE(GetClassName(hwnd, cls));
    EXPECT_TRUE(GetWindowText(hwnd, title));
    EXPECT_EQ(cls, kClass);
    EXPECT_EQ(title, "first");
    EXPECT_EQ(FindWindow(kClass, "other"), nullptr);
    int listed = 0;
    EnumWindows([&](HWND h) {
        listed += h == hwnd;
        return true;
    });
    EXPECT_EQ(listed, 1);

    // The probe: the answer is the handler's result.
    const UINT probe = RegisterWindowMessage("KeloTestProbe");
    LRESULT answer = 0;
    EXPECT_EQ(SendMessageTimeout(hwnd, probe, 0, 0, SMTO_ABORTIFHUNG | SMTO_BLOCK, 10000, &answer), 1);
    EXPECT_EQ(answer, static_cast<LRESULT>(probe));

    // WM_COPYDATA carries its kind and bytes, the zero byte included.
    char text[] = "KeloFenwo://method=302|id=w1|";
    COPYDATASTRUCT copy{2, sizeof text, text};
    EXPECT_EQ(SendMessageTimeout(hwnd, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&copy), SMTO_NORMAL, 10000,
                                 &answer),
              1);
    EXPECT_EQ(answer, Checksum(copy));
    COPYDATASTRUCT empty{1, 0, nullptr};
    EXPECT_EQ(SendMessageTimeout(hwnd, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&empty), SMTO_NORMAL, 10000,
                                 &answer),
              1);
    EXPECT_EQ(answer, 1000000);

    std::vector<char> huge(kMaxCopyDataBytes + 1, 'x');
    COPYDATASTRUCT tooLong{0, static_cast<DWORD>(huge.size()), huge.data()};
    EXPECT_EQ(SendMessageTimeout(hwnd, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&tooLong), SMTO_NORMAL, 2000,
                                 &answer),
              0);

    // A message the window does not take from outside is refused.
    EXPECT_EQ(SendMessageTimeout(hwnd, WM_NOT_ALLOWED, 0, 0, SMTO_NORMAL, 2000, &answer), 0);

    // While waiting for the answer this thread serves the child's send back to our own window.
    MessageWindow mine;
    mine.OnMessage(probe, [](WPARAM, LPARAM) { return 40; });
    ASSERT_TRUE(mine.Create("KeloTestParent", "parent", true));
    EXPECT_EQ(SendMessageTimeout(hwnd, RegisterWindowMessage("KeloTestCallBack"), HwndToInt(mine.GetHwnd()),
                                 0, SMTO_NORMAL, 10000, &answer),
              1);
    EXPECT_EQ(answer, 41);

    // A post needs no answer; WM_CLOSE ends the child's loop.
    EXPECT_TRUE(PostMessage(hwnd, WM_CLOSE, 0, 0));
    EXPECT_EQ(WaitChild(child), 7);
    EXPECT_FALSE(IsWindow(hwnd));
    EXPECT_EQ(FindWindow(kClass, nullptr), nullptr);
    EXPECT_EQ(SendMessageTimeout(hwnd, probe, 0, 0, SMTO_NORMAL, 1000, &answer), 0);
}

TEST_F(CrossProcessTest, SendTimesOutOnAWindowThatDoesNotAnswer) {
    pid_t child = SpawnChild("window", "slow");
    HWND hwnd = WaitForWindow("slow");
    ASSERT_NE(hwnd, nullptr);
    LRESULT answer = 0;
    // The send gives up once its time-out has passed, and not much later (the window is busy 1.5 s).
    test::Stopwatch watch;
    EXPECT_EQ(SendMessageTimeout(hwnd, RegisterWindowMessage("KeloTestHang"), 0, 0,
                                 SMTO_ABORTIFHUNG | SMTO_BLOCK, 200, &answer),
              0);
    EXPECT_TRUE(test::TookTimeOut(watch.Elapsed(), 200ms));
    // Once it is free again it answers.
    const UINT probe = RegisterWindowMessage("KeloTestProbe");
    EXPECT_EQ(SendMessageTimeout(hwnd, probe, 0, 0, SMTO_NORMAL, 10000, &answer), 1);
    EXPECT_EQ(answer, static_cast<LRESULT>(probe));

    // A process killed without cleaning up leaves nothing that enumeration still lists.
    kill(child, SIGKILL);
    WaitChild(child);
    EXPECT_EQ(FindWindow(kClass, nullptr), nullptr);
    EXPECT_EQ(SendMessageTimeout(hwnd, probe, 0, 0, SMTO_NORMAL, 1000, &answer), 0);
}

// The ids of the process's threads of that name.
std::set<pid_t> ThreadsNamed(pid_t pid, const std::string& name) {
    std::set<pid_t> found;
    test::ThreadCounts counts;
    for (pid_t tid : test::ThreadIds(pid))
        if (test::ReadThreadCounts(pid, tid, counts) && counts.name == name) found.insert(tid);
    return found;
}

TEST_F(CrossProcessTest, OverlappingSendsAreAllAnsweredByServerThreadsThatStay) {
    pid_t child = SpawnChild("window", "busy");
    HWND hwnd = WaitForWindow("busy");
    ASSERT_NE(hwnd, nullptr);
    const UINT probe = RegisterWindowMessage("KeloTestProbe");
    std::atomic<int> answered{0};
    std::vector<std::thread> senders;
    for (int i = 0; i < 8; ++i) {
        senders.emplace_back([&] {
            for (int n = 0; n < 20; ++n) {
                LRESULT answer = 0;
                if (SendMessageTimeout(hwnd, probe, 0, 0, SMTO_NORMAL, 10000, &answer) &&
                    answer == static_cast<LRESULT>(probe))
                    ++answered;
            }
        });
    }
    for (std::thread& sender : senders) sender.join();
    EXPECT_EQ(answered.load(), 160);

    // A few servers wait for the next call instead of a thread being made and ended for each one (which
    // was most of what an idle client spent, on the engine's probe every 10 s).
    std::set<pid_t> kept;
    PumpMessagesUntil([&] { return (kept = ThreadsNamed(child, "window-ipc-call")).size() <= 2; }, 5000);
    EXPECT_FALSE(kept.empty());
    EXPECT_LE(kept.size(), 2u);
}

// Talks to a window's socket directly, as a misbehaving peer would.
int ConnectRaw(HWND hwnd) {
    std::string path = GetRuntimeFolder() + "w-" + std::to_string(HwndProcessId(hwnd)) + "-" +
                       std::to_string(HwndSerial(hwnd)) + ".sock";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    timeval limit{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return fd;
}

TEST_F(CrossProcessTest, GarbageAndOversizedRequestsAreDropped) {
    SpawnChild("window", "robust");
    HWND hwnd = WaitForWindow("robust");
    ASSERT_NE(hwnd, nullptr);
    char answer[16];

    int fd = ConnectRaw(hwnd);  // a few bytes, then gone
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "garbage", 7), 7);
    close(fd);

    fd = ConnectRaw(hwnd);  // a whole request's worth of nonsense: closed without an answer
    ASSERT_GE(fd, 0);
    std::string junk(48, '\xA5');
    ASSERT_EQ(write(fd, junk.data(), junk.size()), 48);
    EXPECT_EQ(read(fd, answer, sizeof answer), 0);
    close(fd);

    // A well-formed WM_COPYDATA header that claims 2 GiB of data: refused before anything is read.
    struct {
        std::uint32_t magic = 0x4B4C5731, op = 0x101, serial, msg = WM_COPYDATA;
        std::uint64_t wParam = 0;
        std::int64_t lParam = 0;
        std::uint64_t kind = 2;
        std::uint32_t length = 0x7FFFFFFF, timeout = 1000;
    } header;
    static_assert(sizeof header == 48);
    header.serial = HwndSerial(hwnd);
    fd = ConnectRaw(hwnd);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, &header, sizeof header), 48);
    ASSERT_EQ(read(fd, answer, sizeof answer), 16);
    std::uint32_t status;
    memcpy(&status, answer + 4, sizeof status);
    EXPECT_NE(status, 0u);
    close(fd);

    // The window still answers.
    const UINT probe = RegisterWindowMessage("KeloTestProbe");
    LRESULT result = 0;
    EXPECT_EQ(SendMessageTimeout(hwnd, probe, 0, 0, SMTO_NORMAL, 5000, &result), 1);
    EXPECT_EQ(result, static_cast<LRESULT>(probe));
}

TEST_F(CrossProcessTest, NamedMutexIsSeenByAnotherProcessButNotHeldByAChild) {
    const std::string name = "KeloFenwo-{21435E39-2222-44fb-BBBA-C060E861CD1C}";
    bool exists = true;
    auto mutex = NamedMutex::Create(name, &exists);
    ASSERT_TRUE(mutex);
    EXPECT_FALSE(exists);
    EXPECT_TRUE(mutex->IsOwner());
    EXPECT_EQ(WaitChild(SpawnChild("mutex", name)), 1);  // another process sees it taken

    // A program started while the mutex is held must not keep it once we let go.
    pid_t sleeper = SpawnDetached({"sleep", "5"});
    ASSERT_GT(sleeper, 0);
    mutex.reset();
    EXPECT_EQ(WaitChild(SpawnChild("mutex", name)), 0);
    auto again = NamedMutex::Create(name, &exists);
    ASSERT_TRUE(again);
    EXPECT_FALSE(exists);
    kill(sleeper, SIGKILL);

    // A second object in the same process counts as another holder, as with CreateMutex.
    auto second = NamedMutex::Create(name, &exists);
    ASSERT_TRUE(second);
    EXPECT_TRUE(exists);
    EXPECT_FALSE(second->IsOwner());
}

TEST_F(CrossProcessTest, SharedMemoryIsSharedAndGoesWithItsCreator) {
    const std::string name = "KeloWidget-{32EC3857-5B84-42f3-BE40-62D773E6C1E9}.MapFile";
    EXPECT_EQ(SharedMemory::Open(name, 1024), nullptr);
    auto block = SharedMemory::Create(name, 1024);
    ASSERT_TRUE(block);
    auto* words = static_cast<std::uint32_t*>(block->Data());
    EXPECT_EQ(words[1], 0u);
    words[0] = 41;
    EXPECT_EQ(WaitChild(SpawnChild("shm", name)), 0);
    EXPECT_EQ(words[1], 42u);
    EXPECT_EQ(SharedMemory::Open(name, 4096), nullptr);  // smaller than asked
    block.reset();
    EXPECT_EQ(SharedMemory::Open(name, 1024), nullptr);
}

}  // namespace
