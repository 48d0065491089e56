// The running client program answering SchemeCommands that this test process sends the way the browser
// helpers do (WM_COPYDATA of kind 2 to the window found by the ClientProbeMessage), with a wire peer
// playing the engine on the client's hub.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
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

constexpr char kEngineText[] = "scheme-engine-identity";

class SchemeCommandSystemTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_client.Install({"libKeloPlatform.so", "libHalvex.so", "libVorra.so"}));
        m_client.SetSetting("HubPort", "0");
        m_client.SetSetting("EnginePeerIdentity", kEngineText);
        ASSERT_TRUE(m_client.Start());
        // Packages built here use the client's own settings (its package password).
        setenv("KELO_SETTINGS", (m_client.Root() / "settings.conf").c_str(), 1);
        kelo::Settings::Reload();
        m_port = m_client.WaitListeningPort().value_or(0);
        ASSERT_GT(m_port, 0);
        m_window = FindClientWindow(m_client);
        ASSERT_NE(m_window, nullptr);
        m_widgets = m_client.InstallFolder() / "widgets";
    }
    void TearDown() override {
        if (m_window) kelo::PostMessage(m_window, kUpdaterClose, 0, 0);
        EXPECT_EQ(m_client.WaitExit(), 0);
    }

    // The helpers' send: the text with its terminating zero byte, kind 2; the window's answer.
    kelo::LRESULT Send(const std::string& text, kelo::ULONG_PTR kind = 2) {
        const auto answer = systemtest::SendSchemeCommand(m_window, text, 10s, kind);
        EXPECT_TRUE(answer.has_value()) << text;
        return answer.value_or(0);
    }

    // The texts the helpers write, piece by piece.
    static std::string ListFull(const std::string& usr) { return "KeloFenwo://|usr=" + usr + "|method=304|"; }
    static std::string Check(const std::string& id, const std::string& usr, const std::string& version) {
        return "KeloFenwo://|id=" + id + "|" + "usr=" + usr + "|" + "method=303|" + "version=" + version +
               "|";
    }
    static std::string Install(const std::string& id, const std::string& usr, const std::string& version,
                               const std::string& file) {
        return "KeloFenwo://|id=" + id + "|" + "usr=" + usr + "|" + "version=" + version + "|file=" + file +
               "|method=301|";
    }
    static std::string Start(const std::string& id) { return "KeloFenwo://|id=" + id + "|" + "method=302|"; }
    static std::string ListTime(const std::string& usr, const std::string& time) {
        return "KeloFenwo://|usr=" + usr + "|method=305|updatetime=" + time + "|";
    }
    static std::string Cancel(const std::string& id) { return "KeloFenwo://|id=" + id + "|method=306|"; }

    std::string HalvexLog() { return ReadFile(m_client.Root() / "halvex.log"); }

    ClientProcess m_client{"scheme"};
    int m_port = 0;
    kelo::HWND m_window = nullptr;
    fs::path m_widgets;
};

TEST_F(SchemeCommandSystemTest, PageInstallsAndStartsAWidgetInTheEngine) {
    HubWirePeer engine;
    ASSERT_TRUE(engine.Connect(m_port));
    ASSERT_TRUE(engine.Authenticate(0x2001, kEngineText));

    const std::string package = (m_widgets / "w1.fenwo").string();
    ASSERT_TRUE(testpackage::WritePackage(package, "ID='from-page' Version='1.1' type='swf'",
                                          (m_client.Root() / "src").string()));

    // Nobody is signed in: the user id the page gives is empty.
    EXPECT_EQ(Send(ListFull("")), 0);
    EXPECT_EQ(Send(Check("w1", "", "1.1")), 1);  // not installed: download
    EXPECT_EQ(Send(Install("w1", "", "1.1", package)), 1);
    EXPECT_EQ(Send(Check("w1", "", "1.1")), -1);  // now the user's
    EXPECT_NE(ReadFile(m_client.InstallFolder() / "config" / "wget_info.xml").find("id=\"w1\""),
              std::string::npos);
    EXPECT_NE(HalvexLog().find("OnWidgetAdded 1"), std::string::npos);

    EXPECT_EQ(Send(Start("w1")), 0);
    auto start = engine.ReceiveType(100);
    ASSERT_TRUE(start);
    EXPECT_EQ(start->body, "<fenwo cmd='widget' type='start' id=''><widget id='w1' type='1'><file><![CDATA[" +
                               package + "]]></file><position x='-1' y='-1' /></widget></fenwo>");

    // The engine's start report makes the widget run; the page's cancel removes it from the user's widgets.
    ASSERT_TRUE(engine.SendPlain(100,
                                 "<fenwo cmd='widget' type='start' id=''><widget id='w1' type='0'>0</widget>"
                                 "</fenwo>"));
    EXPECT_EQ(Send(ListTime("", "12345")), 0);
    EXPECT_EQ(Send(Cancel("w1")), 0);
    EXPECT_NE(HalvexLog().find("OnWidgetRemoved w1 1"), std::string::npos);
    EXPECT_EQ(Send(Check("w1", "", "1.1")), 0);  // installed, listed again without a download
    EXPECT_TRUE(fs::exists(package));
}

TEST_F(SchemeCommandSystemTest, RefusedCommandsTouchNothing) {
    const fs::path outside = m_client.Root() / "elsewhere" / "w2.fenwo";
    ASSERT_TRUE(testpackage::WritePackage(outside.string(), "ID='w2' Version='1.0' type='swf'",
                                          (m_client.Root() / "src").string()));
    const std::string before = ReadFile(outside);
    const std::string inside = (m_widgets / "w2.fenwo").string();
    ASSERT_TRUE(testpackage::WritePackage(inside, "ID='w2' Version='1.0' type='swf'",
                                          (m_client.Root() / "src2").string()));

    struct Case {
        std::string text;
        kelo::LRESULT answer;
    } cases[] = {
        {Install("w2", "", "1.0", outside.string()), 0},
        {Install("w2", "", "1.0", (m_widgets / ".." / "elsewhere" / "w2.fenwo").string()), 0},
        {Install("../w2", "", "1.0", inside), 0},
        {Install("w2", "someone", "1.0", inside), 0},  // not the signed-in user
        {ListFull("someone"), 0},
        {Start("w2"), 0},
        {"kelofenwo://|id=w2|method=303|version=1.0|", -1},
        {"", -1},
        {"KeloFenwo://|id=w2|method=999|", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(Send(c.text), c.answer) << c.text;
    EXPECT_EQ(ReadFile(outside), before);
    EXPECT_EQ(HalvexLog().find("OnWidgetAdded"), std::string::npos);
    EXPECT_EQ(Send(Check("w2", "", "1.0")), 1);  // still not installed

    // A second client hands its argument over as kind 0; the same parser answers it.
    EXPECT_EQ(Send("\"" + Install("w2", "", "1.0", inside) + "\"", 0), 1);
}

}  // namespace
