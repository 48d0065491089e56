// libGalvo.so as the client loads it, with desktop programs played by DesktopProgramPeer: binding by
// user and application, the answers and commands byte for byte, lines cut or joined by TCP, lines too
// long for the buffer, a second program of the same application, a program on an IPv6 socket, another
// user's program, removal, disconnection, a reopen after Stop, and the traces of what programs and the
// host send. Idle and crowding programs: connections that send no line, a process over its bound of
// connections, two thousand idle connections, a program that does not read.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/close_range.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "include/IGalvo.h"
#include "platform/DynamicLibrary.h"
#include "platform/Settings.h"
#include "platform/Trace.h"
#include "tests/peers/DesktopProgramPeer.h"
#include "tests/support/InheritedDescriptors.h"
#include "tests/support/Sanitizers.h"
#include "tests/support/TestTime.h"

namespace kelo {
namespace {

using peertest::DesktopProgramPeer;
using peertest::HeldPort;

class Recorder : public IGalvoCallback {
public:
    void OnAppWidgetConnected(const std::string& id) override { Add("Connected " + id); }
    void OnAppWidgetDisconnected(const std::string& id) override { Add("Disconnected " + id); }
    void OnUpdateWidgetIcon(const std::string& id, const std::string& file) override {
        Add("Icon " + id + " " + file);
        // Holds the reactor thread while asked to.
        std::unique_lock<std::mutex> hold(m_lock);
        m_changed.wait(hold, [&] { return !m_holding; });
    }
    void HoldIcons(bool hold) {
        std::lock_guard<std::mutex> guard(m_lock);
        m_holding = hold;
        m_changed.notify_all();
    }
    void OnAppDataToAppWidget(const std::string& id, const std::string& data) override {
        Add("Data " + id + " " + data);
    }

    // Within the test's own time: the events waited for are bound to come.
    bool Wait(const std::string& event, size_t times = 1) {
        std::unique_lock<std::mutex> hold(m_lock);
        return kelo::test::WaitOn(
            m_changed, hold, [&] { return CountLocked(event) >= times; }, {}, "Wait");
    }
    size_t Count(const std::string& event) {
        std::lock_guard<std::mutex> hold(m_lock);
        return CountLocked(event);
    }
    std::vector<std::string> Events() {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_events;
    }

private:
    void Add(const std::string& event) {
        std::lock_guard<std::mutex> hold(m_lock);
        m_events.push_back(event);
        m_changed.notify_all();
    }
    size_t CountLocked(const std::string& event) const {
        size_t n = 0;
        for (const std::string& e : m_events) n += e == event;
        return n;
    }
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<std::string> m_events;
    bool m_holding = false;
};

class GalvoTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_library = DynamicLibrary::Load("Galvo.dll");
        ASSERT_TRUE(m_library) << DynamicLibrary::LastError();
        m_create = reinterpret_cast<CreateGalvoObjectProc>(m_library->GetProcAddress("CreateGalvoObject"));
        m_release = reinterpret_cast<ReleaseGalvoObjectProc>(m_library->GetProcAddress("ReleaseGalvoObject"));
        ASSERT_TRUE(m_create && m_release);
        ASSERT_TRUE(m_create(&m_galvo, &m_recorder));
        ASSERT_NE(m_galvo, nullptr);
        Open();
        ASSERT_EQ(m_galvo->SetUserInfo("alice", 1001), 0);
        ASSERT_TRUE(m_galvo->AddAppWidget("w1", "Notes", "1.0"));
    }
    void TearDown() override {
        if (m_galvo) {
            EXPECT_TRUE(m_galvo->Stop());
            m_release(m_galvo);
        }
    }
    void Open() {
        HeldPort held;
        ASSERT_GT(held.Port(), 0);
        ASSERT_TRUE(m_galvo->Open(held.Port()));
        m_port = held.Port();
    }
    // A program bound to w1.
    void Bind(DesktopProgramPeer& program, bool ipv6 = false) {
        ASSERT_TRUE(program.Connect(m_port, ipv6));
        ASSERT_TRUE(program.Hello("1001", "Notes", "1.0"));
        ASSERT_EQ(program.ReadLine(), "MsgID=AppConnectRs&Result=0&AppWidgetID=w1\r\n");
        ASSERT_TRUE(m_recorder.Wait("Connected w1"));
    }

    std::unique_ptr<DynamicLibrary> m_library;
    CreateGalvoObjectProc m_create = nullptr;
    ReleaseGalvoObjectProc m_release = nullptr;
    Recorder m_recorder;
    IGalvo* m_galvo = nullptr;
    int m_port = 0;
};

TEST_F(GalvoTest, ConnectRequestsAreAnsweredByUserAndApplication) {
    ASSERT_TRUE(m_galvo->AddAppWidget("w0", "Other", "2"));
    struct Case {
        std::string user, type, version, answer;
    };
    const std::vector<Case> cases = {
        {"bob", "Notes", "1.0", "MsgID=AppConnectRs&Result=-1&AppWidgetID=\r\n"},
        {"", "Notes", "1.0", "MsgID=AppConnectRs&Result=-1&AppWidgetID=\r\n"},
        {"1001", "Notes", "2.0", "MsgID=AppConnectRs&Result=-2&AppWidgetID=\r\n"},
        {"1001", "notes", "1.0", "MsgID=AppConnectRs&Result=-2&AppWidgetID=\r\n"},
        {"1001", "Other", "2", "MsgID=AppConnectRs&Result=0&AppWidgetID=w0\r\n"},
        {"alice", "Notes", "1.0", "MsgID=AppConnectRs&Result=0&AppWidgetID=w1\r\n"},
        // The user arrives percent-encoded.
        {"%61lice", "Notes", "1.0", "MsgID=AppConnectRs&Result=0&AppWidgetID=w1\r\n"},
    };
    for (const Case& c : cases) {
        DesktopProgramPeer program;
        ASSERT_TRUE(program.Connect(m_port));
        ASSERT_TRUE(program.Hello(c.user, c.type, c.version));
        EXPECT_EQ(program.ReadLine(), c.answer) << c.user << " " << c.type << " " << c.version;
        // A refused program stays connected.
        EXPECT_TRUE(program.Silent(50));
    }
    EXPECT_TRUE(m_recorder.Wait("Disconnected w1", 2));
}

TEST_F(GalvoTest, BeforeTheUserIsKnownEveryProgramIsRefused) {
    IGalvo* fresh = nullptr;
    Recorder recorder;
    ASSERT_TRUE(m_create(&fresh, &recorder));
    HeldPort held;
    ASSERT_TRUE(fresh->Open(held.Port()));
    ASSERT_TRUE(fresh->AddAppWidget("w1", "Notes", "1.0"));
    DesktopProgramPeer program;
    ASSERT_TRUE(program.Connect(held.Port()));
    ASSERT_TRUE(program.Hello("0", "Notes", "1.0"));
    EXPECT_EQ(program.ReadLine(), "MsgID=AppConnectRs&Result=-1&AppWidgetID=\r\n");
    fresh->Stop();
    m_release(fresh);
}

TEST_F(GalvoTest, LinesAreFramedHoweverTheyArrive) {
    DesktopProgramPeer program;
    ASSERT_TRUE(program.Connect(m_port));
    // One byte per write.
    ASSERT_TRUE(program.WriteInPieces("MsgID=AppConnectRq&User=1001&AppType=Notes&AppVer=1.0\r\n", 1));
    ASSERT_EQ(program.ReadLine(), "MsgID=AppConnectRs&Result=0&AppWidgetID=w1\r\n");
    // Two lines in one write, and a line split after its "\r".
    ASSERT_TRUE(
        program.Write("MsgID=UpdateWidgetIcon&IconFile=%2Fhome%2Fa%20b.png\r\nMsgID=AppDataToAppWidget&"
                      "AppData=x%26y\r\nMsgID=Upd"));
    ASSERT_TRUE(program.WriteInPieces("ateWidgetIcon&IconFile=c.png\r", 4));
    ASSERT_TRUE(program.Write("\n"));
    ASSERT_TRUE(m_recorder.Wait("Icon w1 c.png"));
    EXPECT_EQ(m_recorder.Events(), (std::vector<std::string>{"Connected w1", "Icon w1 /home/a b.png",
                                                             "Data w1 x&y", "Icon w1 c.png"}));
    // Lines that are not messages are dropped; the connection goes on.
    ASSERT_TRUE(
        program.Write("hello\r\nMsgID\r\n\r\nMsgID=Unknown&x=1\r\nMsgID=UpdateWidgetIcon&IconFile=d\r\n"));
    ASSERT_TRUE(m_recorder.Wait("Icon w1 d"));
    EXPECT_EQ(m_recorder.Events().size(), 5u);
}

TEST_F(GalvoTest, ALineLongerThanTheBufferIsDroppedAndTheNextOneServed) {
    DesktopProgramPeer program;
    Bind(program);
    const std::string tooLong = "MsgID=UpdateWidgetIcon&IconFile=" + std::string(9000, 'a') + "\r\n";
    ASSERT_TRUE(program.Write(tooLong));
    const std::string longest = "MsgID=UpdateWidgetIcon&IconFile=" + std::string(8190 - 32, 'b');
    ASSERT_TRUE(program.WriteInPieces(longest + "\r\nMsgID=UpdateWidgetIcon&IconFile=after\r\n", 3000));
    ASSERT_TRUE(m_recorder.Wait("Icon w1 after"));
    const std::vector<std::string> events = m_recorder.Events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[1], "Icon w1 " + std::string(8190 - 32, 'b'));
}

// A browser reaches 127.0.0.1 too: a page's request whose body holds protocol lines binds nothing and
// is closed before its body is looked at.
TEST_F(GalvoTest, AStreamThatDoesNotOpenWithAProtocolLineIsClosedUnheard) {
    const std::string hello = "MsgID=AppConnectRq&User=1001&AppType=Notes&AppVer=1.0\r\n";
    const std::string icon = "MsgID=UpdateWidgetIcon&IconFile=evil.png\r\n";
    const std::vector<std::string> openings = {
        "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\nContent-Length: " +
            std::to_string(hello.size() + icon.size()) + "\r\n\r\n" + hello + icon,
        "Origin: http://evil.example\r\n" + hello + icon,
        "\r\n" + hello + icon,
        "MsgId=AppConnectRq\r\n" + hello + icon,
    };
    for (const std::string& opening : openings) {
        // Whole, and a byte at a time: the check does not wait for a line to end.
        for (size_t piece : {opening.size(), size_t(1)}) {
            DesktopProgramPeer page;
            ASSERT_TRUE(page.Connect(m_port));
            page.WriteInPieces(piece == 1 ? opening.substr(0, 8) : opening, piece);
            EXPECT_TRUE(page.WaitClosed()) << opening;
        }
    }
    // The host heard nothing, and a program of the user still binds.
    DesktopProgramPeer program;
    Bind(program);
    EXPECT_EQ(m_recorder.Events(), std::vector<std::string>{"Connected w1"});
}

// A program that asks and closes without reading: the answers meet a closed socket, which must not end
// the host with SIGPIPE (this test process is the host; it does not ignore the signal).
TEST_F(GalvoTest, AProgramThatClosesWithoutReadingLeavesTheHostRunning) {
    for (int round = 0; round < 3; ++round) {
        DesktopProgramPeer program;
        Bind(program);
        ASSERT_TRUE(program.Write(
            "MsgID=AppConnectRq&User=1001&AppType=Notes&AppVer=1.0\r\nMsgID=AppConnectRq&User=1001&"
            "AppType=Notes&AppVer=1.0\r\n"));
        program.Close();
        ASSERT_TRUE(m_recorder.Wait("Disconnected w1", static_cast<size_t>(round + 1)));
    }
    DesktopProgramPeer after;
    Bind(after);
}

TEST_F(GalvoTest, IconBeforeBindingReachesTheHostWithoutAWidget) {
    DesktopProgramPeer program;
    ASSERT_TRUE(program.Connect(m_port));
    ASSERT_TRUE(program.Write("MsgID=UpdateWidgetIcon&IconFile=x.png\r\n"));
    EXPECT_TRUE(m_recorder.Wait("Icon  x.png"));
}

TEST_F(GalvoTest, CommandsReachTheBoundProgramByteForByte) {
    // Nobody bound yet: nothing is sent.
    EXPECT_FALSE(m_galvo->NotifyCloseAppWidget("w1"));
    EXPECT_FALSE(m_galvo->ShowAppMainUI("w1"));
    EXPECT_FALSE(m_galvo->SendAppWidgetData("w1", "x"));
    EXPECT_FALSE(m_galvo->ShowAppMainUI("unknown"));
    DesktopProgramPeer program;
    Bind(program);
    EXPECT_TRUE(m_galvo->ShowAppMainUI("w1"));
    EXPECT_TRUE(m_galvo->SendAppWidgetData("w1", "a b&c\xB0"));
    EXPECT_TRUE(m_galvo->NotifyCloseAppWidget("w1"));
    EXPECT_EQ(program.ReadLine(), "MsgID=ShowAppMainUI\r\n");
    EXPECT_EQ(program.ReadLine(), "MsgID=AppWidgetDataToApp&AppData=a%20b%26c%B0\r\n");
    EXPECT_EQ(program.ReadLine(), "MsgID=AppWidgetStopCmd\r\n");
}

TEST_F(GalvoTest, ASecondProgramOfTheSameApplicationIsRefusedWhileTheFirstIsBound) {
    DesktopProgramPeer first, second;
    Bind(first);
    ASSERT_TRUE(second.Connect(m_port));
    ASSERT_TRUE(second.Hello("1001", "Notes", "1.0"));
    EXPECT_EQ(second.ReadLine(), "MsgID=AppConnectRs&Result=-3&AppWidgetID=w1\r\n");
    // The first asking again is still bound.
    ASSERT_TRUE(first.Hello("alice", "Notes", "1.0"));
    EXPECT_EQ(first.ReadLine(), "MsgID=AppConnectRs&Result=0&AppWidgetID=w1\r\n");
    // Once the first has gone, the second may bind.
    first.Close();
    ASSERT_TRUE(m_recorder.Wait("Disconnected w1"));
    ASSERT_TRUE(second.Hello("1001", "Notes", "1.0"));
    EXPECT_EQ(second.ReadLine(), "MsgID=AppConnectRs&Result=0&AppWidgetID=w1\r\n");
    EXPECT_TRUE(m_galvo->ShowAppMainUI("w1"));
    EXPECT_EQ(second.ReadLine(), "MsgID=ShowAppMainUI\r\n");
}

TEST_F(GalvoTest, TheFirstWidgetOfAnApplicationInIdOrderIsChosen) {
    ASSERT_TRUE(m_galvo->AddAppWidget("a9", "Notes", "1.0"));
    EXPECT_FALSE(m_galvo->AddAppWidget("a9", "Else", "3"));
    DesktopProgramPeer program;
    ASSERT_TRUE(program.Connect(m_port));
    ASSERT_TRUE(program.Hello("1001", "Notes", "1.0"));
    EXPECT_EQ(program.ReadLine(), "MsgID=AppConnectRs&Result=0&AppWidgetID=a9\r\n");
}

TEST_F(GalvoTest, ProgramThatBindsElsewhereLetsGoOfItsFirstWidget) {
    ASSERT_TRUE(m_galvo->AddAppWidget("w2", "Mail", "1"));
    DesktopProgramPeer program;
    Bind(program);
    ASSERT_TRUE(program.Hello("1001", "Mail", "1"));
    EXPECT_EQ(program.ReadLine(), "MsgID=AppConnectRs&Result=0&AppWidgetID=w2\r\n");
    EXPECT_TRUE(m_recorder.Wait("Disconnected w1"));
    EXPECT_FALSE(m_galvo->ShowAppMainUI("w1"));
    program.Close();
    EXPECT_TRUE(m_recorder.Wait("Disconnected w2"));
    EXPECT_EQ(m_recorder.Count("Disconnected w1"), 1u);
}

TEST_F(GalvoTest, RemovingABoundWidgetClosesItsProgramAndReportsOnce) {
    DesktopProgramPeer program;
    Bind(program);
    EXPECT_TRUE(m_galvo->RemoveAppWidget("w1"));
    // Reported on this thread, before the call returns.
    EXPECT_EQ(m_recorder.Count("Disconnected w1"), 1u);
    EXPECT_TRUE(program.WaitClosed());
    EXPECT_FALSE(m_galvo->RemoveAppWidget("w1"));
    EXPECT_FALSE(m_galvo->ShowAppMainUI("w1"));
    // The close that follows reports nothing more.
    DesktopProgramPeer later;
    ASSERT_TRUE(later.Connect(m_port));
    ASSERT_TRUE(later.Hello("1001", "Notes", "1.0"));
    EXPECT_EQ(later.ReadLine(), "MsgID=AppConnectRs&Result=-2&AppWidgetID=\r\n");
    EXPECT_EQ(m_recorder.Count("Disconnected w1"), 1u);
}

TEST_F(GalvoTest, StopClosesTheProgramsAndAReopenServesAgain) {
    DesktopProgramPeer program;
    Bind(program);
    EXPECT_TRUE(m_galvo->Stop());
    EXPECT_TRUE(program.WaitClosed());
    // Stop forgot the widgets and does not report the programs it closed.
    EXPECT_EQ(m_recorder.Count("Disconnected w1"), 0u);
    EXPECT_TRUE(m_galvo->Stop());
    Open();
    ASSERT_TRUE(m_galvo->AddAppWidget("w1", "Notes", "1.0"));
    DesktopProgramPeer again;
    ASSERT_TRUE(again.Connect(m_port));
    ASSERT_TRUE(again.Hello("1001", "Notes", "1.0"));
    EXPECT_EQ(again.ReadLine(), "MsgID=AppConnectRs&Result=0&AppWidgetID=w1\r\n");
    EXPECT_TRUE(m_recorder.Wait("Connected w1", 2));
}

// A program the host starts holds none of Galvo's descriptors: not the listening socket (its port would
// stay taken), not a program's connection, not the reactor's own.
TEST_F(GalvoTest, NoDescriptorPassesToAStartedProgram) {
    EXPECT_TRUE(m_galvo->Stop());
    kelo::test::InheritanceProbe probe;
    Open();
    ASSERT_TRUE(m_galvo->AddAppWidget("w1", "Notes", "1.0"));
    DesktopProgramPeer program;
    Bind(program);
    EXPECT_EQ(probe.Added(), std::vector<std::string>{});
}

TEST_F(GalvoTest, OpenFailsOnAPortInUse) {
    IGalvo* second = nullptr;
    Recorder recorder;
    ASSERT_TRUE(m_create(&second, &recorder));
    EXPECT_FALSE(second->Open(m_port));
    EXPECT_TRUE(second->Stop());
    m_release(second);
    IGalvo* held = m_galvo;
    EXPECT_FALSE(m_create(&held, &m_recorder));
    EXPECT_TRUE(m_release(nullptr));
}

TEST_F(GalvoTest, AProgramOnAnIpv6SocketIsServedAsItsUsersOwn) {
    DesktopProgramPeer program;
    Bind(program, true);
    EXPECT_TRUE(m_galvo->ShowAppMainUI("w1"));
    EXPECT_EQ(program.ReadLine(), "MsgID=ShowAppMainUI\r\n");
}

TEST_F(GalvoTest, AProgramOfAnotherUserIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    for (bool ipv6 : {false, true}) {
        SCOPED_TRACE(ipv6 ? "IPv6 socket" : "IPv4 socket");
        int report[2];
        ASSERT_EQ(pipe(report), 0);
        pid_t child = fork();
        if (child == 0) {
            close(report[0]);
            if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
            DesktopProgramPeer program;
            if (!program.Connect(m_port, ipv6)) _exit(3);
            program.Hello("1001", "Notes", "1.0");
            // Closed without an answer.
            char result = program.WaitClosed() ? 'c' : 'o';
            if (write(report[1], &result, 1) != 1) _exit(4);
            _exit(0);
        }
        close(report[1]);
        char result = 0;
        ASSERT_EQ(read(report[0], &result, 1), 1);
        close(report[0]);
        int status = 0;
        waitpid(child, &status, 0);
        EXPECT_EQ(result, 'c');
        EXPECT_EQ(m_recorder.Count("Connected w1"), 0u);
    }
    // This user's program still binds.
    DesktopProgramPeer program;
    Bind(program);
}

// The owner is looked up when the connection is accepted. A program of another user that connects, asks
// and closes before that leaves an orphaned socket, which some kernels (Debian 12's among them) list as
// root's: a host running as root must not take it for its own. The reactor thread is held in a callback
// meanwhile, so the accept comes after the close.
TEST_F(GalvoTest, AnotherUsersProgramThatClosesBeforeTheAcceptIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    DesktopProgramPeer holder;
    ASSERT_TRUE(holder.Connect(m_port));
    m_recorder.HoldIcons(true);
    struct Release {
        Recorder& recorder;
        ~Release() { recorder.HoldIcons(false); }
    } release{m_recorder};
    ASSERT_TRUE(holder.Write("MsgID=UpdateWidgetIcon&IconFile=hold\r\n"));
    ASSERT_TRUE(m_recorder.Wait("Icon  hold"));
    pid_t child = fork();
    if (child == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        DesktopProgramPeer program;
        if (!program.Connect(m_port) || !program.Hello("1001", "Notes", "1.0")) _exit(3);
        program.Close();
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    m_recorder.HoldIcons(false);
    // Had its request been taken, w1 would have been bound to it (and reported) or still be.
    DesktopProgramPeer program;
    Bind(program);
    EXPECT_EQ(m_recorder.Count("Connected w1"), 1u);
    EXPECT_EQ(m_recorder.Count("Disconnected w1"), 0u);
}

}  // namespace
}  // namespace kelo

namespace kelo {
namespace {

// Traces on before the library is opened (ctest runs each test in a process of its own).
class GalvoTraceTest : public GalvoTest {
protected:
    void SetUp() override {
        setenv("KELO_TRACE", "1", 1);
        GalvoTest::SetUp();
    }
};

// A program's line and the host's data go into ACE's log lines with their line breaks escaped.
TEST_F(GalvoTraceTest, TextsOfProgramsAndTheHostStayOnTheirTraceLines) {
    ASSERT_TRUE(TraceEnabled());
    DesktopProgramPeer program;
    Bind(program);
    testing::internal::CaptureStderr();
    // Only "\r\n" ends a line of the protocol: a lone line feed stays inside it.
    ASSERT_TRUE(program.Write("MsgID=AppDataToAppWidget&AppData=x\nforged: one\r\n"));
    ASSERT_TRUE(m_recorder.Wait("Data w1 x\nforged: one"));
    ASSERT_TRUE(m_galvo->SendAppWidgetData("w1", "y\rforged: two"));
    ASSERT_TRUE(program.ReadLine());
    std::string traces = testing::internal::GetCapturedStderr();
    EXPECT_NE(traces.find("AppData=x\\nforged: one"), std::string::npos) << traces;
    EXPECT_NE(traces.find("Data:y\\rforged: two"), std::string::npos) << traces;
    EXPECT_EQ(traces.find('\r'), std::string::npos) << traces;
    EXPECT_EQ(traces.find("\nforged"), std::string::npos) << traces;
}

}  // namespace
}  // namespace kelo

namespace kelo {
namespace {

namespace fs = std::filesystem;
using std::chrono::steady_clock;

long long MillisecondsSince(steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::now() - start).count();
}

// Sockets among this process's descriptors: Galvo's own ends of its connections are here.
size_t OpenSockets() {
    size_t sockets = 0;
    DIR* folder = opendir("/proc/self/fd");
    if (!folder) return 0;
    while (const dirent* entry = readdir(folder)) {
        char link[64];
        const ssize_t n = readlinkat(dirfd(folder), entry->d_name, link, sizeof link - 1);
        sockets += n > 7 && std::string(link, 7) == "socket:";
    }
    closedir(folder);
    return sockets;
}

// Processes of their own, each holding connections to Galvo that send nothing, until this object goes (or
// the test's process ends: each dies with it).
class IdlePrograms {
public:
    IdlePrograms(int port, int processes, int connectionsEach) {
        if (pipe2(m_ready, O_CLOEXEC) != 0 || pipe2(m_release, O_CLOEXEC) != 0) return;
        const pid_t parent = getpid();
        for (int i = 0; i < processes; ++i) {
            const pid_t child = fork();
            if (child == 0) Hold(parent, port, connectionsEach);
            if (child > 0) m_children.push_back(child);
        }
        close(m_ready[1]);
        close(m_release[0]);
    }
    ~IdlePrograms() {
        close(m_release[1]);
        for (pid_t child : m_children) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
        close(m_ready[0]);
    }
    IdlePrograms(const IdlePrograms&) = delete;
    IdlePrograms& operator=(const IdlePrograms&) = delete;

    // Every process has made all its connections (within the test's own time).
    bool AllConnected() {
        std::string reports;
        while (reports.size() < m_children.size()) {
            pollfd p{m_ready[0], POLLIN, 0};
            const int left = static_cast<int>(kelo::test::TestTimeLeft().count());
            char chunk[256];
            ssize_t n = 0;
            if (left <= 0 || poll(&p, 1, left) <= 0 || (n = read(m_ready[0], chunk, sizeof chunk)) <= 0)
                break;
            reports.append(chunk, static_cast<size_t>(n));
        }
        return !m_children.empty() && reports == std::string(m_children.size(), 'y');
    }

private:
    [[noreturn]] void Hold(pid_t parent, int port, int connections) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(1);
        // Nothing of the test's process is held here but the two pipes' ends.
        const int ready = m_ready[1], release = m_release[0];
        const int low = std::min(ready, release), high = std::max(ready, release);
        close_range(3, static_cast<unsigned>(low) - 1, 0);
        close_range(static_cast<unsigned>(low) + 1, static_cast<unsigned>(high) - 1, 0);
        close_range(static_cast<unsigned>(high) + 1, ~0u, 0);
        int made = 0;
        for (int i = 0; i < connections; ++i) {
            const int fd = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(static_cast<uint16_t>(port));
            made += fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        }
        const char report = made == connections ? 'y' : 'n';
        if (write(ready, &report, 1) != 1) _exit(2);
        char ignored;
        while (read(release, &ignored, 1) < 0 && errno == EINTR) {
        }
        _exit(0);
    }

    int m_ready[2] = {-1, -1};
    int m_release[2] = {-1, -1};
    std::vector<pid_t> m_children;
};

// The answer a program in a process of its own gets to its connect request: 'y' when it was the expected one,
// 'c' when Galvo closed the connection instead, 'n' otherwise.
char AnswerInAnotherProcess(int port, const std::string& expected) {
    const pid_t child = fork();
    if (child == 0) {
        DesktopProgramPeer program;
        if (!program.Connect(port) || !program.Hello("1001", "Notes", "1.0")) _exit('n');
        const std::optional<std::string> answer = program.ReadLine();
        _exit(answer == expected ? 'y' : !answer ? 'c' : 'n');
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return 0;
    return static_cast<char>(WEXITSTATUS(status));
}

// Galvo opened again with settings of the test's (the library reads them when it opens).
class GalvoLimitsTest : public GalvoTest {
protected:
    void TearDown() override {
        GalvoTest::TearDown();
        unsetenv("KELO_SETTINGS");
        Settings::Reload();
        if (!m_dir.empty()) fs::remove_all(m_dir);
    }
    void Reopen(const std::string& settings) {
        ASSERT_TRUE(m_galvo->Stop());
        m_dir = fs::temp_directory_path() / ("galvo-" + std::to_string(getpid()));
        fs::create_directories(m_dir);
        std::ofstream(m_dir / "settings.conf") << settings;
        fs::permissions(m_dir / "settings.conf", fs::perms::owner_read | fs::perms::owner_write);
        setenv("KELO_SETTINGS", (m_dir / "settings.conf").c_str(), 1);
        Settings::Reload();
        Open();
        ASSERT_EQ(m_galvo->SetUserInfo("alice", 1001), 0);
        ASSERT_TRUE(m_galvo->AddAppWidget("w1", "Notes", "1.0"));
    }

    fs::path m_dir;
};

// Programs send their first line as soon as they have connected; a connection that sends none, or only
// part of one, is closed once the limit has passed, and not much earlier. A program that spoke may then be
// silent for as long as it likes: the protocol has no keep-alive.
TEST_F(GalvoLimitsTest, AConnectionWithoutALineIsClosedAfterTheLimitAndOneThatSpokeStays) {
    constexpr long long kLimitMs = 1000;
    Reopen("GalvoFirstLineMs=" + std::to_string(kLimitMs) + "\n");
    DesktopProgramPeer program;
    Bind(program);
    struct Case {
        const char* what;
        std::string bytes;
    };
    for (const Case& c :
         std::vector<Case>{{"nothing", ""}, {"a line without its end", "MsgID=AppConnectRq&User=1"}}) {
        SCOPED_TRACE(c.what);
        DesktopProgramPeer idle;
        const auto start = steady_clock::now();
        ASSERT_TRUE(idle.Connect(m_port));
        if (!c.bytes.empty()) {
            ASSERT_TRUE(idle.Write(c.bytes));
        }
        ASSERT_TRUE(idle.WaitClosed());
        const long long took = MillisecondsSince(start);
        // Its timer starts when Galvo accepts it, after the connect returned here.
        EXPECT_GE(took, kLimitMs - 20);
        EXPECT_LE(took, kLimitMs + 3000);
    }
    // Bound well over the limit ago, the program is still served.
    EXPECT_TRUE(m_galvo->ShowAppMainUI("w1"));
    EXPECT_EQ(program.ReadLine(), "MsgID=ShowAppMainUI\r\n");
    EXPECT_EQ(m_recorder.Count("Disconnected w1"), 0u);
}

TEST_F(GalvoLimitsTest, AProcessHoldsNoMoreConnectionsThanItsBound) {
    Reopen("GalvoConnectionsPerProcess=3\n");
    const std::string unknown = "MsgID=AppConnectRs&Result=-2&AppWidgetID=\r\n";
    std::vector<std::unique_ptr<DesktopProgramPeer>> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(std::make_unique<DesktopProgramPeer>());
        // A dual-stack program's connections count for its process too.
        ASSERT_TRUE(held.back()->Connect(m_port, i == 1));
        ASSERT_TRUE(held.back()->Hello("1001", "Other", "1"));
        ASSERT_EQ(held.back()->ReadLine(), unknown);
    }
    // The next one of this process is closed unheard.
    DesktopProgramPeer refused;
    ASSERT_TRUE(refused.Connect(m_port));
    refused.Hello("1001", "Notes", "1.0");
    EXPECT_TRUE(refused.WaitClosed());
    EXPECT_EQ(m_recorder.Count("Connected w1"), 0u);
    // Another process's program binds meanwhile.
    EXPECT_EQ(AnswerInAnotherProcess(m_port, "MsgID=AppConnectRs&Result=0&AppWidgetID=w1\r\n"), 'y');
    // Once one of the three has gone (as soon as Galvo has seen it go), this process is served again.
    held.front()->Close();
    bool served = false;
    while (!served && kelo::test::TestTimeLeft().count() > 0) {
        DesktopProgramPeer again;
        ASSERT_TRUE(again.Connect(m_port));
        again.Hello("1001", "Other", "1");  // refused: the connection may be closed already
        served = again.ReadLine() == unknown;
    }
    EXPECT_TRUE(served);
}

// ACE's select reactor takes no descriptor at or above 1024: with that many idle connections open, a
// program's connection was refused. Now it is served at once, however many descriptors are open.
TEST_F(GalvoLimitsTest, AProgramBindsWithinASecondWhileTwoThousandIdleConnectionsAreOpen) {
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    limit.rlim_cur = limit.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max < 4200) GTEST_SKIP() << "the hard limit of open descriptors is " << limit.rlim_max;
    // The idle ones stay for the test; each process holds as many as the default bound lets it.
    Reopen("GalvoFirstLineMs=600000\n");
    constexpr int kEach = 16, kProcesses = 125;
    const size_t before = OpenSockets();
    IdlePrograms idle(m_port, kProcesses, kEach);
    ASSERT_TRUE(idle.AllConnected());
    // Galvo has accepted them all: its ends are among this process's descriptors.
    while (OpenSockets() < before + kEach * kProcesses && kelo::test::TestTimeLeft().count() > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_GE(OpenSockets(), before + kEach * kProcesses) << "Galvo does not hold all the idle connections";

    const auto start = steady_clock::now();
    DesktopProgramPeer program;
    Bind(program);
    EXPECT_LT(MillisecondsSince(start), 1000);
    EXPECT_TRUE(m_galvo->ShowAppMainUI("w1"));
    EXPECT_EQ(program.ReadLine(), "MsgID=ShowAppMainUI\r\n");
}

// Galvo wrote to a program's connection with blocking sends: data for a program that did not read filled
// its socket and held the reactor thread in a send, and nobody else was served again.
TEST_F(GalvoTest, AProgramThatDoesNotReadHoldsNobodyUp) {
    DesktopProgramPeer deaf;
    ASSERT_TRUE(deaf.Connect(m_port, false, 4096));
    ASSERT_TRUE(deaf.Hello("1001", "Notes", "1.0"));
    ASSERT_TRUE(m_recorder.Wait("Connected w1"));
    // More than the sockets between them hold.
    EXPECT_TRUE(m_galvo->SendAppWidgetData("w1", std::string(8u << 20, 'x')));
    ASSERT_TRUE(m_galvo->AddAppWidget("w2", "Mail", "1"));
    DesktopProgramPeer program;
    ASSERT_TRUE(program.Connect(m_port));
    ASSERT_TRUE(program.Hello("1001", "Mail", "1"));
    EXPECT_EQ(program.ReadLine(), "MsgID=AppConnectRs&Result=0&AppWidgetID=w2\r\n");
    // Its asks are answered while it does not read, as far as there is room.
    const std::string ask = "MsgID=AppConnectRq&User=bob&AppType=Notes&AppVer=1.0\r\n";
    std::string asks;
    while (asks.size() < (1u << 20)) asks += ask;
    EXPECT_TRUE(deaf.WriteAll(asks));
    EXPECT_TRUE(m_galvo->ShowAppMainUI("w2"));
    EXPECT_EQ(program.ReadLine(), "MsgID=ShowAppMainUI\r\n");
}

// Out of descriptors, Galvo spun on its listening socket, which stays readable while the kernel holds a
// connection that cannot be handed out. Now accepting pauses, and the waiting program is served as soon as
// there are descriptors again.
TEST_F(GalvoTest, OutOfDescriptorsAcceptingPausesAndTheWaitingProgramIsServedAfterwards) {
    // The sanitizers check memory through a pipe of their own: without descriptors their checks fail.
    if (KELO_UNDER_ASAN) GTEST_SKIP() << "the sanitizers need descriptors of their own";
    // The program runs in a process of its own: this one is about to have no descriptor left.
    int go[2], answer[2];
    ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(answer, O_CLOEXEC), 0);
    const pid_t child = fork();
    if (child == 0) {
        char byte = 0;
        if (read(go[0], &byte, 1) != 1) _exit(1);
        DesktopProgramPeer program;
        const bool asked = program.Connect(m_port) && program.Hello("1001", "Notes", "1.0");
        const char result =
            asked && program.ReadLine() == "MsgID=AppConnectRs&Result=0&AppWidgetID=w1\r\n" ? 'y' : 'n';
        _exit(write(answer[1], &result, 1) == 1 ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    struct Reap {
        pid_t child;
        ~Reap() {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
    } reap{child};

    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    int highest = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd"))
        highest = std::max(highest, std::atoi(entry.path().filename().c_str()));
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(highest) + 1;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> fillers;
    for (int fd; (fd = fcntl(go[0], F_DUPFD_CLOEXEC, 0)) >= 0;) fillers.push_back(fd);
    const auto giveBack = [&] {
        for (int fd : fillers) close(fd);
        fillers.clear();
        setrlimit(RLIMIT_NOFILE, &saved);
    };

    ASSERT_EQ(write(go[1], "g", 1), 1);
    timespec before{}, after{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &before);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &after);
    pollfd unanswered{answer[0], POLLIN, 0};
    const int answeredEarly = poll(&unanswered, 1, 0);
    giveBack();
    const double busy = double(after.tv_sec - before.tv_sec) + double(after.tv_nsec - before.tv_nsec) / 1e9;
    // The test's thread slept: what was used, Galvo's thread used.
    EXPECT_LT(busy, 0.2);
    EXPECT_EQ(answeredEarly, 0);

    pollfd answered{answer[0], POLLIN, 0};
    ASSERT_EQ(poll(&answered, 1, static_cast<int>(kelo::test::TestTimeLeft().count())), 1);
    char result = 0;
    ASSERT_EQ(read(answer[0], &result, 1), 1);
    EXPECT_EQ(result, 'y');
    EXPECT_TRUE(m_recorder.Wait("Connected w1"));
    for (int fd : {go[0], go[1], answer[0], answer[1]}) close(fd);
}

}  // namespace
}  // namespace kelo
