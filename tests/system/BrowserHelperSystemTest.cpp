// A page of the web service installs a widget into the real running client through each browser helper,
// and the client starts it: the engine shows its window on an X server of the test's own.
//
// The plug-in is the copy the client put into the browser's plug-in folder at its start; our browser loads
// it from there, so what the plug-in needs must have come along. The control is registered from the
// client's install folder and created through its class registration by our container.
//
// While its download is under way, the host holds nothing open across exec (a browser starts programs of
// its own) and no socket another process holds.

// gtest before Xlib: Xlib's macros clash with gtest's names.
#include <gtest/gtest.h>
// clang-format off
#include "tests/support/XServer.h"
// clang-format on
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <thread>

#include "foundation/XZip.h"
#include "platform/MessageWindow.h"
#include "platform/RegisteredMessage.h"
#include "platform/Registry.h"
#include "platform/Settings.h"
#include "platform/WindowFinder.h"
#include "tests/peers/WebServiceProcess.h"
#include "tests/support/InheritedDescriptors.h"
#include "tests/system/ChildProcess.h"
#include "tests/system/ClientProcess.h"
#include "tests/system/SystemTestSupport.h"
#include "tests/system/TestPackage.h"

#undef None
#undef Bool
#undef Status

using namespace std::chrono_literals;
using kelo::system_test::ChildProcess;
using kelo::test::ReadFile;
using kelo::test::XServer;
using systemtest::ClientProcess;
using systemtest::kUpdaterClose;
using systemtest::WaitUntil;
using testpackage::WriteHtmlPackage;
namespace fs = std::filesystem;

namespace {

class BrowserHelperSystemTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_x.Start()) << m_x.Problem();
        m_root = m_client.Root();
        ASSERT_TRUE(m_client.Install({"libKeloPlatform.so", "libHalvex.so", "libVorra.so", "KeloWidget",
                                      "libNPPontek.so", "nsIPontekPlugin.xpt", "libPontek.so"}));
        // The install folder as an installation lays it out: the helpers download into its "tmp" folder.
        fs::create_directories(m_client.InstallFolder() / "tmp");
        // This process and the programs it starts share the client's settings, registry and folders.
        setenv("KELO_SETTINGS", (m_root / "settings.conf").c_str(), 1);
        setenv("KELO_REGISTRY", (m_root / "registry").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (m_root / "runtime").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (m_root / "config").c_str(), 1);
        setenv("XDG_DATA_HOME", (m_root / "data").c_str(), 1);
        kelo::Settings::Reload();

        m_peer = std::make_unique<peertest::WebServiceProcess>(
            std::vector<std::string>{"--port", "0", "--state", (m_root / "peer").string()}, 1);
        ASSERT_GT(m_peer->Port(0), 0);
        m_site = "127.0.0.1:" + std::to_string(m_peer->Port(0));
        m_client.SetSetting("HubPort", "0");
        m_client.SetSetting("WebServiceSite", m_site);
        m_client.SetErrorFile(m_root / "client.err");

        // A browser whose plug-in folder the client knows.
        auto firefox =
            kelo::RegistryKey::Create(kelo::HKEY_LOCAL_MACHINE, "SOFTWARE\\Mozilla\\Mozilla Firefox");
        ASSERT_TRUE(firefox && firefox->SetString("CurrentVersion", "115.0 (x64 en-US)"));
        auto main = kelo::RegistryKey::Create(kelo::HKEY_LOCAL_MACHINE,
                                              "SOFTWARE\\Mozilla\\Mozilla Firefox\\115.0 (x64 en-US)\\Main");
        ASSERT_TRUE(main && main->SetString("Install Directory", (m_root / "firefox").string()));
        fs::create_directories(m_root / "firefox" / "Plugins");

        ASSERT_TRUE(m_client.Start());
        ASSERT_TRUE(m_client.WaitListeningPort());
    }

    void TearDown() override {
        kelo::HWND window = kelo::FindWindow("KeloFenwoClassWindow", nullptr);
        if (window) kelo::PostMessage(window, kUpdaterClose, 0, 0);
        EXPECT_EQ(m_client.WaitExit(), 0);
    }

    // The widget the page offers, served by the web service.
    void Offer(const std::string& id, const std::string& name) {
        fs::create_directories(m_root / "peer" / "files");
        ASSERT_TRUE(WriteHtmlPackage(m_root / "peer" / "files" / (id + ".fenwo"), id, name,
                                     m_root / ("src-" + id), "margin:0;background:#2050c0;color:white"));
    }
    // With a misbehaviour of the peer ("hold<tag>") when given.
    std::string PackageUrl(const std::string& id, const std::string& mode = "") const {
        return "http://" + m_site + (mode.empty() ? "" : "/_/" + mode) + "/files/" + id + ".fenwo";
    }

    // Runs a host program on a page; its output lines. When a line starts with `at`, `then` is given the
    // host's process id before the next line is read.
    std::vector<std::string> Play(const std::vector<std::string>& argv, const std::string& page, int* status,
                                  const std::string& at = "", const std::function<void(pid_t)>& then = {}) {
        const fs::path file = m_root / ("page" + std::to_string(++m_pages) + ".txt");
        std::ofstream(file) << page;
        std::vector<std::string> args = argv;
        args.push_back(file.string());
        auto host = ChildProcess::Start(args, true);
        std::vector<std::string> lines;
        if (!host) return lines;
        std::string line;
        while (host->WaitLine("", &line)) {
            lines.push_back(line);
            if (then && !at.empty() && line.rfind(at, 0) == 0) then(host->Pid());
        }
        EXPECT_TRUE(host->WaitExit(30000, status));
        return lines;
    }
    static std::string Joined(const std::vector<std::string>& lines) {
        std::string text;
        for (const std::string& line : lines) text += line + "\n";
        return text;
    }
    bool Contains(const std::vector<std::string>& lines, const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    std::string HalvexLog() const { return ReadFile(m_root / "halvex.log"); }

    // The host while its transfer waits for the peer (the request held by the tag): connected to the peer,
    // it keeps nothing open across exec and shares no socket; then the peer answers.
    void CheckHostAndRelease(pid_t host, const std::string& tag) {
        EXPECT_FALSE(kelo::test::DescriptorsTo(m_peer->Port(0), host).empty()) << "no transfer under way";
        EXPECT_EQ(kelo::test::OpenAcrossExec(host), std::vector<std::string>{});
        EXPECT_EQ(kelo::test::SocketsHeldByOthers(host), std::vector<std::string>{});
        EXPECT_TRUE(m_peer->Get("/release/" + tag));
    }

    XServer m_x;
    ClientProcess m_client{"helpers"};
    fs::path m_root;
    std::unique_ptr<peertest::WebServiceProcess> m_peer;
    std::string m_site;
    int m_pages = 0;
};

TEST_F(BrowserHelperSystemTest, APageInstallsAndStartsAWidgetThroughThePlugin) {
    // The client put the plug-in, its description and what it loads into the browser's plug-in folder.
    const fs::path plugins = m_root / "firefox" / "Plugins";
    // The description is the last file it copies.
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(plugins / "nsIPontekPlugin.xpt"); }));
    EXPECT_TRUE(fs::exists(plugins / "libNPPontek.so"));
    EXPECT_TRUE(fs::exists(plugins / "NPPontek.libs" / "libKeloPlatform.so"));
    Offer("note", "Note");

    int status = -1;
    std::vector<std::string> lines =
        Play({std::string(KELO_BIN_DIR) + "/pontek_browser_host", (plugins / "libNPPontek.so").string()},
             "origin http://" + m_site +
                 "/widgets/index.html\n"
                 "platform\n"
                 "call GetClientStatus\n"
                 "call Download \"" +
                 PackageUrl("note", "holdnote") +
                 "\" \"note\" \"1.1\" \"\"\n"
                 "wait GetStatus \"note\" = 8\n"
                 "wait Finished \"note\" = 1\n"
                 "call GetStatus \"note\"\n"
                 "call Execute \"note\" \"\"\n"
                 "destroy\n"
                 "call GetStatus \"note\"\n"
                 "release\n",
             &status, "wait GetStatus", [&](pid_t host) { CheckHostAndRelease(host, "note"); });
    EXPECT_EQ(status, 0) << Joined(lines);
    EXPECT_EQ(lines,
              (std::vector<std::string>{
                  "platform " + fs::canonical(plugins / "NPPontek.libs" / "libKeloPlatform.so").string(),
                  "GetClientStatus rv=0x00000000 out=0",
                  "Download rv=0x00000000 out=0",
                  "wait GetStatus ok",
                  "wait Finished ok",
                  "GetStatus rv=0x00000000 out=10",
                  "Execute rv=0x00000000 out=-",
                  "destroy np=0",
                  "GetStatus rv=0x80040111 out=-",
              }));

    // Installed into the running client, which started it: the engine shows the widget's window.
    EXPECT_TRUE(fs::exists(m_client.InstallFolder() / "widgets" / "note.fenwo"));
    EXPECT_NE(HalvexLog().find("OnWidgetAdded 1"), std::string::npos) << HalvexLog();
    EXPECT_TRUE(WaitUntil([&] { return m_x.FindTitled("Note") != 0; })) << ReadFile(m_root / "client.err");
}

TEST_F(BrowserHelperSystemTest, APageInstallsAndStartsAWidgetThroughTheControl) {
    const std::string driver = std::string(KELO_BIN_DIR) + "/pontek_control_driver";
    int status = -1;
    ChildProcess::Start({driver, "--register", (m_client.InstallFolder() / "libPontek.so").string()}, false)
        ->WaitExit(&status);
    ASSERT_EQ(status, 0);
    Offer("memo", "Memo");

    const std::string location = "location http://" + m_site + "/widgets/index.html\n";
    auto download = [&](const std::string& mode) {
        return "call Download \"" + PackageUrl("memo", mode) + "\" \"memo\" \"1.1\" \"\"\n";
    };
    std::vector<std::string> lines =
        Play({driver},
             location + "create\n" + "call GetClientStatus\n" + download("holdmemo") +
                 "wait GetStatus \"memo\" = 8\n"
                 "wait Finished \"memo\" = 1\n"
                 "call GetStatus \"memo\"\n"
                 "call Execute \"memo\" \"\"\n"
                 "release\n",
             &status, "wait GetStatus", [&](pid_t host) { CheckHostAndRelease(host, "memo"); });
    EXPECT_EQ(status, 0) << Joined(lines);
    EXPECT_TRUE(Contains(lines, "create ok")) << Joined(lines);
    EXPECT_TRUE(Contains(lines, "GetClientStatus rv=0x00000000 out=0")) << Joined(lines);
    EXPECT_TRUE(Contains(lines, "Download rv=0x00000000 out=0")) << Joined(lines);
    EXPECT_TRUE(Contains(lines, "event OnStatus 6 memo")) << Joined(lines);
    EXPECT_TRUE(Contains(lines, "event OnFinish 10 memo")) << Joined(lines);
    EXPECT_TRUE(Contains(lines, "GetStatus rv=0x00000000 out=10")) << Joined(lines);
    EXPECT_TRUE(Contains(lines, "Execute rv=0x00000000 out=-")) << Joined(lines);

    EXPECT_TRUE(fs::exists(m_client.InstallFolder() / "widgets" / "memo.fenwo"));
    EXPECT_NE(HalvexLog().find("OnWidgetAdded 1"), std::string::npos) << HalvexLog();
    EXPECT_TRUE(WaitUntil([&] { return m_x.FindTitled("Memo") != 0; })) << ReadFile(m_root / "client.err");

    // A later page: the widget is installed and current, so the client answers the presence check with -1;
    // the page's cancel takes the widget off the user's list.
    lines = Play({driver},
                 location + download("") + "call UpdateListTime \"\" 1234567890\n" + "call Cancel \"memo\"\n",
                 &status);
    EXPECT_EQ(status, 0) << Joined(lines);
    EXPECT_EQ(lines,
              (std::vector<std::string>{"Download rv=0x00000001 out=1", "UpdateListTime rv=0x00000000 out=-",
                                        "Cancel rv=0x00000000 out=-"}));
    EXPECT_TRUE(WaitUntil([&] { return HalvexLog().find("OnWidgetRemoved memo 1") != std::string::npos; }))
        << HalvexLog();
}

}  // namespace
