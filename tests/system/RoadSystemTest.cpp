// The main road with real processes on an X server of the test's own: the stand-in management interface
// signs the client in against the web-service and sign-on peers, the user's widget list arrives, the
// missing packages are downloaded and read, the widgets are started and the engine shows their HTML
// windows, their start reports reach the client's running list, a stop closes a window, the user signs
// out, and closing the client ends the engine. A second start of the client restarts the widgets that
// ran before.

// gtest before Xlib: Xlib's macros clash with gtest's names.
#include <gtest/gtest.h>
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xutil.h>
// clang-format on
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "foundation/XZip.h"
#include "platform/Settings.h"
#include "tests/peers/SignInPeers.h"
#include "tests/support/XServer.h"
#include "tests/system/ClientProcess.h"
#include "tests/system/SystemTestSupport.h"
#include "tests/system/TestPackage.h"
#include "tests/system/WidgetRecords.h"

#undef None
#undef Bool
#undef Status

using namespace std::chrono_literals;
using kelo::test::ReadFile;
using kelo::test::XServer;
using systemtest::ClientProcess;
using systemtest::Count;
using systemtest::EnginePids;
using systemtest::LastRunning;
using systemtest::ListedWidget;
using systemtest::StartWithScript;
using systemtest::UseSignInPeers;
using systemtest::WaitUntil;
using systemtest::WriteAliceState;
using testpackage::WriteHtmlPackage;

namespace {

namespace fs = std::filesystem;

class RoadSystemTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_x.Start()) << m_x.Problem();
        ASSERT_TRUE(m_client.Install({"libKeloPlatform.so", "libHalvex.so", "libVorra.so", "KeloWidget"}));
        m_root = m_client.Root();
        m_install = m_client.InstallFolder();
        m_log = m_root / "halvex.log";
        ASSERT_TRUE(signintest::MakeTestCa(m_root / "ca"));

        // The user's list names three widgets whose packages only the web service has.
        const fs::path packages = m_root / "peer" / "packages";
        fs::create_directories(packages);
        fs::copy_file(fs::path(KELO_BIN_DIR) / "demo" / "clock.fenwo", packages / "clock.fenwo");
        // A second and third HTML widget made here, beside the demo clock as the build packed it.
        const std::string style = "margin:0;background:#c03020;color:white";
        ASSERT_TRUE(WriteHtmlPackage(packages / "note.fenwo", "note", "Note", m_root / "src-note", style));
        ASSERT_TRUE(WriteHtmlPackage(packages / "memo.fenwo", "memo", "Memo", m_root / "src-memo", style));
        WriteAliceState(m_root / "peer", {ListedWidget("clock", "1.1", "1"), ListedWidget("note", "1.1", "1"),
                                          ListedWidget("memo", "1.1", "1")});
        m_peers = std::make_unique<signintest::SignInPeers>(m_root / "peer", m_root / "ca");
        ASSERT_TRUE(m_peers->ok());
        UseSignInPeers(m_client, *m_peers, m_root / "ca");
    }

    // Starts the client with a management-interface script.
    bool StartClient(const std::string& script) {
        return StartWithScript(m_client, m_root / ("script" + std::to_string(++m_scripts) + ".txt"), script);
    }
    std::string Gate(const std::string& name) const { return (m_root / name).string(); }
    void Open(const std::string& name) const { std::ofstream(m_root / name) << "1"; }
    // The log since the client's latest start.
    std::string Log() const { return ReadFile(m_log).substr(m_logStart); }
    bool WaitLog(const std::string& text, size_t times = 1) {
        return WaitUntil([&] { return Count(Log(), text) >= times; });
    }
    bool WaitRunning(const std::string& id, bool running) {
        return WaitUntil([&] { return LastRunning(Log(), id) == running; });
    }
    bool WaitWindow(const std::string& title, bool shown) {
        return WaitUntil([&] { return (m_x.FindTitled(title) != 0) == shown; });
    }
    std::string RunningList() const {
        return ReadFile(m_install / "usr" / "1001" / "widgets" / "wget_runlt.xml");
    }

    XServer m_x;
    ClientProcess m_client{"road"};
    std::unique_ptr<signintest::SignInPeers> m_peers;
    fs::path m_root, m_install, m_log;
    size_t m_logStart = 0;
    int m_scripts = 0;
};

TEST_F(RoadSystemTest, SignInStartStopSignOutAndTheWidgetsThatRanComeBackAtTheNextStart) {
    ASSERT_TRUE(StartClient("signin alice secret\nwaitfile " + Gate("listed") +
                            "\nstart clock 2\nstart note 2\nstart memo 2\nwaitfile " + Gate("shown") +
                            "\nstop clock\nwaitfile " + Gate("stopped") + "\nsignout\nwaitfile " +
                            Gate("signedout") + "\nexit\n"));

    // Signed in: the list arrived and the three missing packages were downloaded and read.
    ASSERT_TRUE(WaitLog("OnLoginFinished 0\n")) << Log();
    ASSERT_TRUE(WaitLog("OnWidgetAdded 1\n", 3)) << Log();
    for (const char* id : {"clock", "note", "memo"})
        EXPECT_TRUE(fs::exists(m_install / "widgets" / (std::string(id) + ".fenwo"))) << id;
    EXPECT_NE(ReadFile(m_root / "registry").find("Current_UID=1001"), std::string::npos);
    EXPECT_TRUE(EnginePids(m_install).empty());
    Open("listed");

    // Started: the engine shows each HTML widget in a window of its own and reports the starts.
    for (const char* title : {"Clock", "Note", "Memo"}) ASSERT_TRUE(WaitWindow(title, true)) << title;
    // One engine shows them all: the later ones handed their widget over and ended.
    EXPECT_TRUE(WaitUntil([&] { return EnginePids(m_install).size() == 1; }));
    // The start reports reached the client's records.
    for (const char* id : {"clock", "note", "memo"})
        EXPECT_TRUE(WaitRunning(id, true)) << id << "\n" << Log();
    Window clock = m_x.FindTitled("Clock");
    auto [x, y, width, height] = m_x.Rect(clock);
    // The manifest's size, with the frame of the engine's skin around it.
    EXPECT_GE(width, 220);
    EXPECT_GE(height, 110);
    // The clock's page is drawn: its blue background left of the time, away from the rounded corners.
    EXPECT_TRUE(WaitUntil([&, x = x, y = y, height = height] {
        unsigned long pixel = m_x.ScreenPixel(x + 8, y + height / 2);
        int r = static_cast<int>(pixel >> 16), g = static_cast<int>((pixel >> 8) & 0xFF),
            b = static_cast<int>(pixel & 0xFF);
        return b > r + 40 && b > g + 20;
    })) << std::hex
        << m_x.ScreenPixel(x + 8, y + height / 2);
    const fs::path artifacts = fs::path(KELO_BIN_DIR) / ".." / "test-artifacts";
    fs::create_directories(artifacts);
    std::string shot = (artifacts / "road_widgets.png").string();
    EXPECT_EQ(std::system(("import -window root '" + shot + "' 2>/dev/null").c_str()), 0);
    EXPECT_GT(fs::file_size(shot), 0u);
    Open("shown");

    // A stop closes the clock's window only, and the engine reports the close.
    ASSERT_TRUE(WaitWindow("Clock", false));
    EXPECT_TRUE(WaitRunning("clock", false)) << Log();
    EXPECT_TRUE(m_x.FindTitled("Note"));
    EXPECT_TRUE(m_x.FindTitled("Memo"));
    Open("stopped");

    // Signing out saves the running list: the two widgets still running, not the stopped one.
    ASSERT_TRUE(WaitLog("OnLoggedOut\n")) << Log();
    EXPECT_TRUE(WaitUntil([&] { return RunningList().find("\"memo\"") != std::string::npos; }));
    std::string running = RunningList();
    EXPECT_NE(running.find("\"note\""), std::string::npos) << running;
    EXPECT_EQ(running.find("\"clock\""), std::string::npos) << running;
    EXPECT_NE(ReadFile(m_root / "registry").find("Current_UID=\n"), std::string::npos);
    Open("signedout");

    // Closing the client ends the engine and its windows.
    EXPECT_EQ(m_client.WaitExit(), 0);
    EXPECT_TRUE(WaitUntil([&] { return EnginePids(m_install).empty(); }));
    EXPECT_TRUE(WaitWindow("Note", false));
    EXPECT_TRUE(WaitWindow("Memo", false));

    // The next start: signing in restarts the two widgets that ran, and only those, without a start command.
    m_logStart = ReadFile(m_log).size();
    ASSERT_TRUE(StartClient("signin alice secret\nwaitfile " + Gate("restarted") + "\nexit\n"));
    ASSERT_TRUE(WaitLog("OnLoginFinished 0\n")) << Log();
    const auto signedIn = std::chrono::steady_clock::now();
    EXPECT_TRUE(WaitUntil([&] {
        return LastRunning(Log(), "note") == true && LastRunning(Log(), "memo") == true;
    })) << Log();
    // One start per second: the second restart comes no sooner than the queue's second tick.
    EXPECT_GE(std::chrono::steady_clock::now() - signedIn, 1500ms);
    EXPECT_TRUE(WaitWindow("Note", true));
    EXPECT_TRUE(WaitWindow("Memo", true));
    EXPECT_FALSE(LastRunning(Log(), "clock").value_or(false));
    EXPECT_FALSE(m_x.FindTitled("Clock"));
    Open("restarted");
    EXPECT_EQ(m_client.WaitExit(), 0);
    EXPECT_TRUE(WaitUntil([&] { return EnginePids(m_install).empty(); }));

    std::string requests = ReadFile(m_root / "peer" / "requests.log");
    for (const char* id : {"clock", "note", "memo"})
        EXPECT_EQ(Count(requests, std::string("cmd=download&wid=") + id + "&"), 1u) << id << "\n" << requests;
}

}  // namespace
