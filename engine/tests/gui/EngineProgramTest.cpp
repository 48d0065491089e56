// The KeloWidget program itself on the X server: started with a LaunchString against a peer that plays the
// client's hub, it shows an HTML widget that the client starts, reports it, and closes it on command.
#include "engine/tests/gui/GuiTestSupport.h"
// clang-format off
#include "engine/tests/EngineTestSupport.h"
#include "tests/system/ChildProcess.h"
// clang-format on

#include <filesystem>
#include <set>

#include "platform/Shell.h"
#include "protocol/FenwoCommand.h"
#include "tests/support/ProcessFiles.h"

namespace kelo::engine_test {
namespace {

using namespace kelo::gui_test;
using system_test::ChildProcess;

// Ends in a slash so that a program's name can be appended directly.
const std::string kBin = KELO_BIN_DIR "/";

// Looks through the test server's own connection, so it also finds windows that belong to the
// engine's process. The tests take 0 to mean that no window has the title.
Window FindTitled(const std::string& title) {
    return XServerEnvironment::Server().FindTitled(title);
}

// A multiset keeps threads that share a name countable. A thread that ends between the listing and
// the reading of its counts is left out.
std::multiset<std::string> ThreadNames(pid_t pid) {
    std::multiset<std::string> names;
    test::ThreadCounts counts;
    for (pid_t tid : test::ThreadIds(pid))
        if (test::ReadThreadCounts(pid, tid, counts)) names.insert(counts.name);
    return names;
}

class EngineProgramTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        ASSERT_TRUE(XServerEnvironment::Ready()) << XServerEnvironment::Problem();
        // Short: published windows are sockets below this folder.
        m_run = "/tmp/kew-" + std::to_string(getpid()) + "/";
        std::filesystem::create_directories(m_run);
        // The mode given at creation is subject to the umask; a runtime directory has to be
        // accessible to its owner alone.
        chmod(m_run.c_str(), 0700);
        // Set before any process is started, because a child takes over the environment as it is
        // at its start.
        setenv("XDG_RUNTIME_DIR", m_run.c_str(), 1);
        // The same identity goes into the settings and to the peer as its argument, and comes back
        // in the peer's AUTH line. The process id keeps test programs running at the same time
        // apart.
        m_identity = "gui-engine-" + std::to_string(getpid());
        WriteSettings("EnginePeerIdentity=" + m_identity + "\n");
    }
    void TearDown() override {
        // The engine goes before the peer it talks to, and both go before the folder they use is
        // deleted.
        m_engine.reset();
        m_peer.reset();
        std::filesystem::remove_all(m_run);
        EngineTest::TearDown();
    }

    std::string m_run;
    std::string m_identity;
    std::unique_ptr<ChildProcess> m_peer;
    std::unique_ptr<ChildProcess> m_engine;
};

TEST_F(EngineProgramTest, TheEngineShowsAnHtmlWidgetTheClientStartsAndClosesIt) {
    std::string package = MakePackage(
        "hello.fenwo",
        {{"index.xml", Manifest("ID='hello' Name='Hello widget' Version='1.0' StartupFile='index.html' "
                                "OrigWidth='240' OrigHeight='120'")},
         {"index.html", "<html><body style='margin:0;background:#20a040;color:white'>Hello</body></html>"}});
    m_peer = ChildProcess::Start({kBin + "engine_hub_peer", m_identity}, true);
    std::string line;
    ASSERT_TRUE(m_peer && m_peer->WaitLine("PORT ", &line));
    // Cuts off the five characters of "PORT ": "PORT 41234" leaves "41234".
    std::string port = line.substr(5);

    m_engine = ChildProcess::Start({kBin + "KeloWidget", "KeloFenwo://|port=" + port}, false);
    ASSERT_TRUE(m_engine);
    // The start command may only be sent once the engine has joined the hub; before that nobody is
    // there to receive it.
    ASSERT_TRUE(m_peer->WaitLine("AUTH 8193 " + m_identity)) << m_peer->Lines();

    m_peer->WriteLine(
        "SEND <fenwo cmd='widget' type='start' id=''><widget id='hello' type='1'><file><![CDATA[" + package +
        "]]></file><position x='60' y='70' /></widget></fenwo>");
    ASSERT_TRUE(m_peer->WaitLine("RECV " + WriteStartResult("hello", true))) << m_peer->Lines();
    Window shown = 0;
    // The title searched for is the manifest's Name, not its ID. The assignment inside the
    // condition keeps the window found for the position check below.
    ASSERT_TRUE(WaitFor([&] { return (shown = FindTitled("Hello widget")) != 0; }));
    auto rect = XServerEnvironment::Server().Rect(shown);
    EXPECT_EQ(rect[0], 60);
    EXPECT_EQ(rect[1], 70);
    // A widget that sits still costs nothing: no thread of WebKit's reads the system's memory every 5 s.
    EXPECT_EQ(ThreadNames(m_engine->Pid()).count("PressureMonitor"), 0u);
    std::string artifacts = std::string(KELO_BIN_DIR) + "/../test-artifacts/";
    std::filesystem::create_directories(artifacts);
    // The window can exist before its page is painted, so the loop turns a little longer before
    // the picture is taken.
    Settle(300);
    EXPECT_EQ(SpawnAndWait({"import", "-window", "root", artifacts + "engine_html_widget.png"}), 0);

    m_peer->WriteLine("SEND <fenwo cmd='widget' type='close' id=''><widget id='hello' type='0'/></fenwo>");
    ASSERT_TRUE(m_peer->WaitLine("RECV " + WriteWidgetClosed("hello"))) << m_peer->Lines();
    // Polled, because the closed report and the window's disappearance from the X server reach the
    // test by separate ways.
    EXPECT_TRUE(WaitFor([&] { return FindTitled("Hello widget") == 0; }));

    m_peer->WriteLine("QUIT");
    EXPECT_TRUE(m_engine->WaitExit());
}

// An X server with no other client: no compositing manager, no window manager, and (unlike the test
// programs' own server) it resets whenever its last client leaves. Nothing of the test connects to it.
class BareXServer {
public:
    // Tries up to ten display numbers from 200 to 899. With process id 1000 the first is 200 +
    // 7000 % 700 = 200, the next ones 331 and 462. If none can be had, the name stays empty, which
    // the test checks.
    BareXServer() {
        for (int attempt = 0; attempt < 10 && m_name.empty(); ++attempt) {
            std::string name = ":" + std::to_string(200 + (getpid() * 7 + attempt * 131) % 700);
            int fds[2];
            if (pipe2(fds, O_CLOEXEC) != 0) return;
            // Xvfb writes its display number to this descriptor once it accepts connections. Both
            // pipe ends are close-on-exec, so the write end is also named to StartQuiet for the
            // child to keep.
            m_pid = StartQuiet({"Xvfb", name, "-displayfd", std::to_string(fds[1]), "-nolisten", "tcp",
                                "-screen", "0", "800x600x24"},
                               fds[1]);
            // With this copy still open, the read below would never see the end of the pipe if the
            // server quit without writing, and would block for good.
            close(fds[1]);
            std::string number;
            char c;
            while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
            close(fds[0]);
            if (number.empty()) {
                StopProcess(m_pid);
                // Keeps the destructor from stopping the same process a second time.
                m_pid = -1;
            } else {
                m_name = name;
            }
        }
    }
    ~BareXServer() { StopProcess(m_pid); }
    const std::string& Name() const { return m_name; }

private:
    pid_t m_pid = -1;
    std::string m_name;
};

// The engine program with its traces written to a file.
std::unique_ptr<ChildProcess> StartEngineTracing(const std::string& launch, const std::string& traces) {
    // The program, the LaunchString and the trace file are passed as $0, $1 and $2, so the shell
    // does not interpret the bars in the LaunchString. Because of exec the engine takes the
    // shell's place and process id, and WaitExit waits for the engine itself. Appending lets
    // several engines share one file.
    return ChildProcess::Start(
        {"/bin/sh", "-c", "KELO_TRACE=1 exec \"$0\" \"$1\" 2>>\"$2\"", kBin + "KeloWidget", launch, traces},
        false);
}

TEST_F(EngineProgramTest, SeveralEnginesStartingAtOnceOnAServerWithoutCompositingManagerShowEveryWidget) {
    // Declared before the engines, so it is destroyed after them and outlives their windows.
    BareXServer bare;
    ASSERT_FALSE(bare.Name().empty());
    const int count = 4;
    std::vector<std::string> packages;
    for (int i = 0; i < count; ++i) {
        std::string id = "w" + std::to_string(i);
        packages.push_back(MakePackage(
            id + ".fenwo",
            {{"index.xml",
              Manifest("ID='" + id + "' Name='W" + std::to_string(i) +
                       "' Version='1.0' StartupFile='index.html' OrigWidth='120' OrigHeight='60'")},
             {"index.html", "<html><body style='margin:0;background:#2040a0'>" + id + "</body></html>"}}));
    }
    m_peer = ChildProcess::Start({kBin + "engine_hub_peer", m_identity}, true);
    std::string line;
    ASSERT_TRUE(m_peer && m_peer->WaitLine("PORT ", &line));
    std::string port = line.substr(5);

    // As the client does while no engine is on its hub: one engine process per widget, all at once.
    std::string own = getenv("DISPLAY");
    // Only the engines started below inherit this display; the test's own connections stay where
    // they are.
    setenv("DISPLAY", bare.Name().c_str(), 1);
    std::vector<std::unique_ptr<ChildProcess>> engines;
    std::string traces = m_root + "traces.log";
    for (const std::string& package : packages)
        engines.push_back(
            StartEngineTracing("KeloFenwo://|port=" + port + "|file=" + package + "|position=-1,-1", traces));
    setenv("DISPLAY", own.c_str(), 1);

    std::set<std::string> reports;
    // Ends at four different start reports, or when no further line comes. Other messages are
    // skipped, and a repeated report does not count twice.
    while (reports.size() < static_cast<size_t>(count) && m_peer->WaitLine("RECV ", &line)) {
        if (line.find("type='start'") != std::string::npos) reports.insert(line.substr(5));
    }
    std::set<std::string> started;
    for (const std::string& package : packages) {
        // The file name without its extension is the widget's id: "w2.fenwo" gives "w2".
        std::string id = std::filesystem::path(package).stem().string();
        started.insert(WriteStartResult(id, true));
    }
    // Sets are compared because the engines may report in any order.
    EXPECT_EQ(reports, started) << m_peer->Lines() << ReadFile(traces);

    m_peer->WriteLine("QUIT");
    for (auto& engine : engines) EXPECT_TRUE(engine->WaitExit());
}

TEST_F(EngineProgramTest, AStartThatCannotShowItsWindowLeavesATraceAndAFailedStartReport) {
    std::string package =
        MakePackage("blind.fenwo",
                    {{"index.xml", Manifest("ID='blind' Name='Blind' Version='1.0' StartupFile='index.html' "
                                            "OrigWidth='120' OrigHeight='60'")},
                     {"index.html", "<html></html>"}});
    m_peer = ChildProcess::Start({kBin + "engine_hub_peer", m_identity}, true);
    std::string line;
    ASSERT_TRUE(m_peer && m_peer->WaitLine("PORT ", &line));
    std::string port = line.substr(5);

    // No X server answers there.
    std::string own = getenv("DISPLAY");
    setenv("DISPLAY", ":59999", 1);
    std::string traces = m_root + "traces.log";
    m_engine =
        StartEngineTracing("KeloFenwo://|port=" + port + "|file=" + package + "|position=-1,-1", traces);
    // Put back before the assertion: a failed ASSERT leaves the test at once, and later tests
    // would inherit the dead display.
    setenv("DISPLAY", own.c_str(), 1);
    ASSERT_TRUE(m_engine);
    // The LaunchString names no id: the package's own is reported, once the hub has the engine.
    ASSERT_TRUE(m_peer->WaitLine("RECV " + WriteStartResult("blind", false)))
        << m_peer->Lines() << ReadFile(traces);
    // Read once without waiting, so the engine must have written the trace by the time its report
    // arrives.
    EXPECT_NE(ReadFile(traces).find("engine: start of blind failed"), std::string::npos) << ReadFile(traces);
    m_peer->WriteLine("QUIT");
    EXPECT_TRUE(m_engine->WaitExit());
}

}  // namespace
}  // namespace kelo::engine_test
