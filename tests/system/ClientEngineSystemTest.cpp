// The real client and the real engine talking over the client's hub: KeloFenwo runs from a private
// install folder with the stand-in management interface, whose script starts installed widgets; the
// client launches KeloWidget from that folder, and the engine joins the hub, takes start documents and
// hand-overs, reports its starts, and ends on quit or when the client is gone.
//
// A hand-written peer joins the hub as the instant-messaging client. It only watches: the hub tells it
// when the engine's peer authenticates, and it receives what the client sends to every peer.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <thread>

#include "foundation/XZip.h"
#include "platform/MessageWindow.h"
#include "platform/Settings.h"
#include "platform/WindowFinder.h"
#include "tests/peers/HubWirePeer.h"
#include "tests/support/TestTime.h"
#include "tests/support/XServer.h"
#include "tests/system/ClientProcess.h"
#include "tests/system/SystemTestSupport.h"
#include "tests/system/TestPackage.h"

#undef None
#undef Bool
#undef Status

using namespace std::chrono_literals;
using hubpeer::HubWirePeer;
using kelo::test::ReadFile;
using systemtest::ClientProcess;
using systemtest::Count;
using systemtest::WaitUntil;
namespace fs = std::filesystem;

namespace {

constexpr char kEngineText[] = "client-engine-system-engine";
constexpr char kImText[] = "client-engine-system-messenger";
constexpr uint32_t kControlType = 8;
constexpr uint32_t kFenwoType = 100;
constexpr auto kProbeInterval = 10s;
const std::string kQuit = "<fenwo cmd='quit' type='set' id=''/>";
const std::string kCloseAll = "<fenwo cmd='widget' type='close' id=''></fenwo>";

// The process state letter from /proc, or 0 when there is no such process.
char ProcessState(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return 0;
    size_t close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() ? 0 : line[close + 2];
}

pid_t ParentOf(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    size_t close = line.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream fields(line.substr(close + 2));
    char state = 0;
    pid_t parent = -1;
    fields >> state >> parent;
    return parent;
}

std::vector<std::string> CommandLine(pid_t pid) {
    std::string text = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> arguments;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\0', start);
        if (end == std::string::npos) end = text.size();
        arguments.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return arguments;
}

// Live processes running the given program file.
std::vector<pid_t> ProcessesOf(const fs::path& program) {
    std::error_code error;
    const fs::path wanted = fs::canonical(program, error);
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code ignored;
        if (fs::read_symlink(entry.path() / "exe", ignored) != wanted) continue;
        pid_t pid = std::stoi(name);
        char state = ProcessState(pid);
        if (state && state != 'Z') found.push_back(pid);
    }
    return found;
}

// A process that is not this test's child is gone once /proc no longer shows it alive; one that is (this
// test is the subreaper of the client's orphans) is reaped here, and its wait status kept.
class ProcessWatch {
public:
    explicit ProcessWatch(pid_t pid) : m_pid(pid) {}
    bool Gone() {
        if (m_gone) return true;
        int status = 0;
        pid_t reaped = waitpid(m_pid, &status, WNOHANG);
        if (reaped == m_pid) {
            m_status = status;
            m_gone = true;
        } else if (reaped < 0 && errno == ECHILD) {
            // Not this process's child (yet): only /proc can tell. A child's 'Z' is not enough, since a
            // threaded process shows it while its other threads are still ending.
            char state = ProcessState(m_pid);
            m_gone = state == 0 || state == 'Z';
        }
        return m_gone;
    }
    bool WaitGone(std::chrono::milliseconds timeout) {
        return WaitUntil([this] { return Gone(); }, timeout);
    }
    std::optional<int> Status() const { return m_status; }

private:
    pid_t m_pid;
    bool m_gone = false;
    std::optional<int> m_status;
};

// The lines "OnWidgetChanged 1 WHAT id=ID flags=FLAGS" of the stand-in's log for one widget: (what, flags).
std::vector<std::pair<int, unsigned long>> WidgetChanges(const std::string& log, const std::string& id) {
    std::vector<std::pair<int, unsigned long>> changes;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string event, info, what, idField, flagsField;
        words >> event >> info >> what >> idField >> flagsField;
        if (event != "OnWidgetChanged" || idField != "id=" + id || flagsField.rfind("flags=", 0) != 0)
            continue;
        changes.emplace_back(std::stoi(what), std::stoul(flagsField.substr(6), nullptr, 0));
    }
    return changes;
}

class ClientEngineSystemTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Once the client is gone its engine becomes this process's child, so that its exit can be read.
        ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        ASSERT_TRUE(m_client.Install({"libKeloPlatform.so", "libHalvex.so", "libVorra.so", "KeloWidget"}));
        m_client.SetSetting("HubPort", "0");
        m_client.SetSetting("EnginePeerIdentity", kEngineText);
        m_client.SetSetting("ImPeerIdentity", kImText);
        // The engine's traces name every report it sends; the client's standard error is the engine's.
        m_client.SetEnvironment("KELO_TRACE", "1");
        m_client.SetEnvironment("KELO_HALVEX_SCRIPT", (m_client.Root() / "script.txt").string());
        m_client.SetErrorFile(m_client.Root() / "traces.log");
        m_client.SetEnvironment("XDG_CACHE_HOME", (m_client.Root() / "cache").string());
        m_widgets = m_client.InstallFolder() / "widgets";
    }

    void TearDown() override {
        // The watcher's connection first, then any engine left behind by a failed test.
        m_watcher.Close();
        for (pid_t pid : ProcessesOf(EngineProgram())) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);  // when the client is gone the engine is this process's child
        }
        unsetenv("KELO_SETTINGS");
    }

    fs::path EngineProgram() const { return m_client.InstallFolder() / "KeloWidget"; }
    fs::path Signal(const std::string& name) const { return m_client.Root() / ("go-" + name); }
    void Raise(const std::string& name) const { std::ofstream(Signal(name)) << "1"; }
    std::string HalvexLog() const { return ReadFile(m_client.Root() / "halvex.log"); }
    std::string Traces() const { return ReadFile(m_client.Root() / "traces.log"); }

    // Starts the client with the stand-in's script, finds its window and joins its hub as the watcher.
    void StartClient(const std::string& script) {
        std::ofstream(m_client.Root() / "script.txt") << script;
        ASSERT_TRUE(m_client.Start());
        m_port = m_client.WaitListeningPort().value_or(0);
        ASSERT_GT(m_port, 0);
        m_client.UseClientRuntimeFolder();
        for (int i = 0; i < 500 && !m_window; ++i, std::this_thread::sleep_for(20ms))
            m_window = kelo::FindWindow("KeloFenwoClassWindow", nullptr);
        ASSERT_NE(m_window, nullptr);
        ASSERT_TRUE(m_watcher.Connect(m_port));
        ASSERT_TRUE(m_watcher.Authenticate(0x2000, kImText));
    }

    // Builds a package in the client's package folder and installs it the way a browser helper does
    // (SchemeCommand 301 by WM_COPYDATA); the package's path.
    std::string InstallPackage(const std::string& id) {
        // The packages use the client's own settings (its package password).
        setenv("KELO_SETTINGS", (m_client.Root() / "settings.conf").c_str(), 1);
        kelo::Settings::Reload();
        const std::string package = (m_widgets / (id + ".fenwo")).string();
        EXPECT_TRUE(testpackage::WritePackage(package, "ID='" + id + "' Version='1.0' type='swf'",
                                              (m_client.Root() / "src" / id).string()));
        return InstallWritten(id, package);
    }

    // An HTML widget with a page of one colour.
    std::string InstallHtmlPackage(const std::string& id, const std::string& name) {
        setenv("KELO_SETTINGS", (m_client.Root() / "settings.conf").c_str(), 1);
        kelo::Settings::Reload();
        const std::string package = (m_widgets / (id + ".fenwo")).string();
        EXPECT_TRUE(testpackage::WriteHtmlPackage(package, id, name, m_client.Root() / "src" / id,
                                                  "margin:0;background:#208040"));
        return InstallWritten(id, package);
    }

    std::string InstallWritten(const std::string& id, const std::string& package) {
        const auto answer = systemtest::SendSchemeCommand(
            m_window, "KeloFenwo://|id=" + id + "|usr=|version=1.0|file=" + package + "|method=301|", 10s);
        EXPECT_TRUE(answer.has_value()) << id;
        EXPECT_EQ(answer.value_or(0), 1) << id;
        return package;
    }

    // The hub's notice to the watcher that the engine's peer (0x2001, the engine's identity text) has
    // authenticated: from then on the client counts the engine as connected.
    bool WaitEngineJoined() {
        const std::string engine = "<id>8193</id><hash>" + std::string(kEngineText) + "</hash>";
        while (kelo::test::TestTimeLeft().count() > 0) {
            auto message = m_watcher.Receive(1s);
            if (message && message->type == kControlType &&
                message->body.find("<item type='add'>") != std::string::npos &&
                message->body.find(engine) != std::string::npos)
                return true;
            if (m_watcher.Closed()) return false;
        }
        return false;
    }

    // The one engine process running from the install folder.
    pid_t TheEngine() {
        std::vector<pid_t> engines;
        WaitUntil([&] { return (engines = ProcessesOf(EngineProgram())).size() == 1; });
        return engines.size() == 1 ? engines.front() : -1;
    }

    // Waits until the client has recorded an engine start report for the widget; true when every change
    // it told the management interface about leaves the widget not running (a failed start).
    bool WaitFailedStartRecorded(const std::string& id) {
        const std::string trace = "引擎向KeloFenwo发送的启动失败,wid:" + id + "\n";
        bool recorded = WaitUntil([&] {
            auto changes = WidgetChanges(HalvexLog(), id);
            return Count(Traces(), trace) > 0 && !changes.empty() && changes.back().first == 1;
        });
        EXPECT_TRUE(recorded) << id << "\n" << HalvexLog() << "\n" << Traces();
        EXPECT_EQ(Count(Traces(), "引擎向KeloFenwo发送的启动成功,wid:" + id + "\n"), 0u);
        for (auto [what, flags] : WidgetChanges(HalvexLog(), id)) EXPECT_EQ(flags & 0x2, 0u) << id;
        return recorded;
    }

    // A space in the install folder, as in a usual program folder: the LaunchString stays one argument.
    ClientProcess m_client{"client engine"};
    fs::path m_widgets;
    int m_port = 0;
    kelo::HWND m_window = nullptr;
    HubWirePeer m_watcher;
};

TEST_F(ClientEngineSystemTest, ClientLaunchesTheEngineAndTheyTalkUntilTheClientCloses) {
    StartClient("waitfile " + Signal("launch").string() + "\nstart w1 2\nwaitfile " +
                Signal("document").string() + "\nstart w2 2\nwaitfile " + Signal("signout").string() +
                "\nsignout\nwaitfile " + Signal("exit").string() + "\nexit\n");
    const std::string w1 = InstallPackage("w1");
    const std::string w2 = InstallPackage("w2");
    const std::string w3 = InstallPackage("w3");

    // Without an engine on the hub the start launches the engine program with a LaunchString.
    Raise("launch");
    ASSERT_TRUE(WaitEngineJoined()) << Traces();
    const pid_t engine = TheEngine();
    ASSERT_GT(engine, 0);
    EXPECT_EQ(ParentOf(engine), m_client.Pid());
    EXPECT_EQ(CommandLine(engine), (std::vector<std::string>{EngineProgram().string(),
                                                             "KeloFenwo://|port=" + std::to_string(m_port) +
                                                                 "|file=" + w1 + "|position=-1,-1"}));
    ProcessWatch engineWatch(engine);
    // The engine opened the package. Its start report (failed: no window shows this kind yet) was made
    // before the hub had the engine; it waits for the hub and reaches the client.
    EXPECT_TRUE(WaitUntil([&] { return fs::is_directory(m_client.Root() / "cache/kelofenwo/tmp/w1"); }));
    WaitFailedStartRecorded("w1");

    // With the engine connected the next start is a start document to every peer, the watcher included;
    // no window kind exists yet, so the engine reports the start failed and the client records that.
    Raise("document");
    auto start = m_watcher.ReceiveType(kFenwoType, kelo::test::TestTimeLeft());
    ASSERT_TRUE(start);
    EXPECT_EQ(start->body, "<fenwo cmd='widget' type='start' id=''><widget id='w2' type='1'><file><![CDATA[" +
                               w2 + "]]></file><position x='-1' y='-1' /></widget></fenwo>");
    WaitFailedStartRecorded("w2");
    EXPECT_EQ(ProcessesOf(EngineProgram()), std::vector<pid_t>{engine});

    // A second engine process hands its command line to the first one and ends.
    const pid_t later =
        m_client.StartProgram({EngineProgram().string(), "KeloFenwo://|port=" + std::to_string(m_port) +
                                                             "|file=" + w3 + "|position=-1,-1"});
    ASSERT_GT(later, 0);
    ProcessWatch laterWatch(later);
    ASSERT_TRUE(laterWatch.WaitGone(kelo::test::TestTimeLeft()));
    ASSERT_TRUE(laterWatch.Status());
    EXPECT_TRUE(WIFEXITED(*laterWatch.Status()) && WEXITSTATUS(*laterWatch.Status()) == 0);
    WaitFailedStartRecorded("w3");
    EXPECT_FALSE(engineWatch.Gone());

    // Signing out closes every widget on every peer and sends the engine the empty session answer, which
    // makes the engine forget the user: it goes on and still hears the quit below.
    Raise("signout");
    auto close = m_watcher.ReceiveType(kFenwoType, kelo::test::TestTimeLeft());
    ASSERT_TRUE(close);
    EXPECT_EQ(close->body, kCloseAll);
    ASSERT_TRUE(WaitUntil([&] { return HalvexLog().find("OnLoggedOut\n") != std::string::npos; }));

    // Closing the client sends quit to every peer; the engine ends at once, well before a probe.
    Raise("exit");
    auto quit = m_watcher.ReceiveType(kFenwoType, kelo::test::TestTimeLeft());
    ASSERT_TRUE(quit);
    EXPECT_EQ(quit->body, kQuit);
    EXPECT_EQ(m_client.WaitExit(), 0);
    ASSERT_TRUE(engineWatch.WaitGone(kProbeInterval / 2));
    if (engineWatch.Status()) {
        EXPECT_TRUE(WIFEXITED(*engineWatch.Status()) && WEXITSTATUS(*engineWatch.Status()) == 0);
    }
    EXPECT_NE(HalvexLog().find("OnClientClosing"), std::string::npos);
}

TEST_F(ClientEngineSystemTest, EngineEndsWithinTheProbeIntervalWhenTheClientIsKilled) {
    StartClient("waitfile " + Signal("launch").string() + "\nstart w1 2\n");
    InstallPackage("w1");
    Raise("launch");
    ASSERT_TRUE(WaitEngineJoined()) << Traces();
    const pid_t engine = TheEngine();
    ASSERT_GT(engine, 0);
    ProcessWatch engineWatch(engine);

    ASSERT_EQ(kill(m_client.Pid(), SIGKILL), 0);
    const auto killed = std::chrono::steady_clock::now();
    ASSERT_TRUE(WaitUntil([&] { return !m_client.Running(); }));
    // The next probe finds no client window: at most one interval, with a little room for a busy machine.
    ASSERT_TRUE(engineWatch.WaitGone(2 * kProbeInterval));
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed);
    EXPECT_LE(took, kProbeInterval + 3s);
    ASSERT_TRUE(engineWatch.Status()) << "the orphaned engine was not this test's child";
    EXPECT_TRUE(WIFEXITED(*engineWatch.Status()) && WEXITSTATUS(*engineWatch.Status()) == 0);
}

TEST_F(ClientEngineSystemTest, HidingARunningHtmlWidgetRemovesItEndToEnd) {
    kelo::test::XServer x;
    ASSERT_TRUE(x.Start()) << x.Problem();
    StartClient("waitfile " + Signal("launch").string() + "\nstart h1 2\nwaitfile " +
                Signal("remove").string() + "\nremove h1\n");
    InstallHtmlPackage("h1", "Hidden widget");

    // Started: the engine shows the window, and its start report (made before the hub had the engine)
    // reaches the client, which counts the widget as running.
    Raise("launch");
    ASSERT_TRUE(WaitEngineJoined()) << Traces();
    const pid_t engine = TheEngine();
    ASSERT_GT(engine, 0);
    ProcessWatch engineWatch(engine);
    ASSERT_TRUE(WaitUntil([&] { return x.FindTitled("Hidden widget") != 0; })) << Traces();
    ASSERT_TRUE(WaitUntil([&] {
        auto changes = WidgetChanges(HalvexLog(), "h1");
        return !changes.empty() && (changes.back().second & 0x2) != 0;
    })) << HalvexLog()
        << Traces();

    // Removing a running widget: the client asks the engine to hide it, the window goes, the engine
    // reports it hidden (close kind 1), and on that report the client removes the widget.
    Raise("remove");
    auto hide = m_watcher.ReceiveType(kFenwoType, kelo::test::TestTimeLeft());
    ASSERT_TRUE(hide);
    EXPECT_EQ(hide->body,
              "<fenwo cmd='widget' type='close' id=''><widget id='h1' type='1'></widget></fenwo>");
    EXPECT_TRUE(WaitUntil([&] { return x.FindTitled("Hidden widget") == 0; }));
    EXPECT_TRUE(WaitUntil([&] { return HalvexLog().find("OnWidgetRemoved h1 1\n") != std::string::npos; }))
        << HalvexLog() << Traces();
    EXPECT_EQ(Count(Traces(), "引擎向KeloFenwo发送的隐藏组件消息,wid:h1\n"), 1u) << Traces();
    EXPECT_FALSE(engineWatch.Gone());
}

}  // namespace
