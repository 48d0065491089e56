// The KeloWidget program itself on the X server: started with a LaunchString against a peer that plays the
// client's hub, it shows an HTML widget that the client starts, reports it, and closes it on command.
#include "engine/tests/gui/GuiTestSupport.h"
// clang-format off
#include "engine/tests/EngineTestSupport.h"
#include "tests/system/ChildProcess.h"
// clang-format on

#include <filesystem>

#include "platform/Shell.h"
#include "protocol/FenwoCommand.h"

namespace kelo::engine_test {
namespace {

using namespace kelo::gui_test;
using system_test::ChildProcess;

const std::string kBin = KELO_BIN_DIR "/";

Window FindTitled(const std::string& title) {
    return XServerEnvironment::Server().FindTitled(title);
}

class EngineProgramTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        ASSERT_TRUE(XServerEnvironment::Ready()) << XServerEnvironment::Problem();
        // Short: published windows are sockets below this folder.
        m_run = "/tmp/kew-" + std::to_string(getpid()) + "/";
        std::filesystem::create_directories(m_run);
        chmod(m_run.c_str(), 0700);
        setenv("XDG_RUNTIME_DIR", m_run.c_str(), 1);
        m_identity = "gui-engine-" + std::to_string(getpid());
        WriteSettings("EnginePeerIdentity=" + m_identity + "\n");
    }
    void TearDown() override {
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
    ASSERT_TRUE(m_peer && m_peer->WaitLine("PORT ", 30000, &line));
    std::string port = line.substr(5);

    m_engine = ChildProcess::Start({kBin + "KeloWidget", "KeloFenwo://|port=" + port}, false);
    ASSERT_TRUE(m_engine);
    ASSERT_TRUE(m_peer->WaitLine("AUTH 8193 " + m_identity, 30000)) << m_peer->Lines();

    m_peer->WriteLine(
        "SEND <fenwo cmd='widget' type='start' id=''><widget id='hello' type='1'><file><![CDATA[" + package +
        "]]></file><position x='60' y='70' /></widget></fenwo>");
    ASSERT_TRUE(m_peer->WaitLine("RECV " + WriteStartResult("hello", true), 30000)) << m_peer->Lines();
    Window shown = 0;
    ASSERT_TRUE(WaitFor([&] { return (shown = FindTitled("Hello widget")) != 0; }));
    auto rect = XServerEnvironment::Server().Rect(shown);
    EXPECT_EQ(rect[0], 60);
    EXPECT_EQ(rect[1], 70);
    std::string artifacts = std::string(KELO_BIN_DIR) + "/../test-artifacts/";
    std::filesystem::create_directories(artifacts);
    Settle(300);
    EXPECT_EQ(SpawnAndWait({"import", "-window", "root", artifacts + "engine_html_widget.png"}), 0);

    m_peer->WriteLine("SEND <fenwo cmd='widget' type='close' id=''><widget id='hello' type='0'/></fenwo>");
    ASSERT_TRUE(m_peer->WaitLine("RECV " + WriteWidgetClosed("hello"), 30000)) << m_peer->Lines();
    EXPECT_TRUE(WaitFor([&] { return FindTitled("Hello widget") == 0; }));

    m_peer->WriteLine("QUIT");
    EXPECT_TRUE(m_engine->WaitExit(30000));
}

}  // namespace
}  // namespace kelo::engine_test
