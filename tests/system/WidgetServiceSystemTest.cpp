// The running client's widget service as the stand-in management interface drives it, with a peer that
// speaks the hub's wire by hand as the engine.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/MessageWindow.h"
#include "platform/Settings.h"
#include "platform/WindowFinder.h"
#include "tests/peers/HubWirePeer.h"
#include "tests/support/TestFiles.h"
#include "tests/system/ClientProcess.h"
#include "tests/system/SystemTestSupport.h"
#include "tests/system/TestPackage.h"

using namespace std::chrono_literals;
using hubpeer::HubWirePeer;
using kelo::test::ReadFile;
using systemtest::ClientProcess;
using systemtest::StartWithScript;

namespace {

constexpr char kEngineText[] = "service-engine-identity";
const std::string kQuit = "<fenwo cmd='quit' type='set' id=''/>";
const std::string kCloseAll = "<fenwo cmd='widget' type='close' id=''></fenwo>";
const std::string kEmptySession = "<fenwo cmd='auth' type='set' id=''/>";

TEST(WidgetServiceSystemTest, ManagementInterfaceDrivesTheServiceAndTheEngineHearsIt) {
    ClientProcess client("widget-service");
    ASSERT_TRUE(client.Install({"libKeloPlatform.so", "libHalvex.so", "libVorra.so"}));
    client.SetSetting("HubPort", "0");
    client.SetSetting("EnginePeerIdentity", kEngineText);
    // A start of a widget the service does not know goes nowhere; the sign-out closes every widget and
    // sends the empty session; the exit closes the client through the service.
    const std::filesystem::path ready = client.Root() / "engine-ready";
    ASSERT_TRUE(StartWithScript(client, client.Root() / "script.txt",
                                "waitfile " + ready.string() + "\nstart unknown 2\nsignout\nexit\n"));
    std::optional<int> port = client.WaitListeningPort();
    ASSERT_TRUE(port);

    HubWirePeer engine;
    ASSERT_TRUE(engine.Connect(*port) && engine.Authenticate(0x2001, kEngineText));
    std::ofstream(ready) << "1";
    for (const std::string& expected : {kCloseAll, kEmptySession, kQuit}) {
        auto document = engine.ReceiveType(100);
        ASSERT_TRUE(document) << expected;
        EXPECT_EQ(document->body, expected);
    }
    EXPECT_EQ(client.WaitExit(), 0);

    std::string log = ReadFile(client.Root() / "halvex.log");
    for (const char* line :
         {"Connect server=1 config=1\nOnClientEvent 5\n", "Script start unknown 2\nScript signout\n",
          "OnWidgetsCleared\nOnLoggedOut\n", "Script exit\n", "OnClientClosing 1000\n"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    EXPECT_NE(ReadFile(client.Root() / "registry").find("Current_UID="), std::string::npos);
}

// The installed package gets a start from the management interface twice: first without an engine (the
// engine program is started with a LaunchString), then with the engine peer connected (a start document).
TEST(WidgetServiceSystemTest, StartAskedByTheManagementInterfaceReachesTheEngine) {
    ClientProcess client("widget-start");
    ASSERT_TRUE(client.Install({"libKeloPlatform.so", "libHalvex.so", "libVorra.so"}));
    const std::filesystem::path engineLog = client.Root() / "engine.log";
    const std::filesystem::path engineProgram = client.InstallFolder() / "KeloWidget";
    std::ofstream(engineProgram) << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << engineLog.string() << "'\n";
    chmod(engineProgram.c_str(), 0755);
    client.SetSetting("HubPort", "0");
    client.SetSetting("EnginePeerIdentity", kEngineText);
    const std::filesystem::path installed = client.Root() / "installed";
    const std::filesystem::path joined = client.Root() / "joined";
    ASSERT_TRUE(StartWithScript(
        client, client.Root() / "script.txt",
        "waitfile " + installed.string() + "\nstart w1 2\nwaitfile " + joined.string() + "\nstart w1 2\n"));
    std::optional<int> port = client.WaitListeningPort();
    ASSERT_TRUE(port);

    // A browser helper's install (SchemeCommand 301 by WM_COPYDATA) gives the client the widget's record.
    client.UseClientRuntimeFolder();
    kelo::HWND window = nullptr;
    for (int i = 0; i < 500 && !window; ++i, std::this_thread::sleep_for(20ms))
        window = kelo::FindWindow("KeloFenwoClassWindow", nullptr);
    ASSERT_NE(window, nullptr);
    setenv("KELO_SETTINGS", (client.Root() / "settings.conf").c_str(), 1);  // the client's package password
    kelo::Settings::Reload();
    const std::string package = (client.InstallFolder() / "widgets" / "w1.fenwo").string();
    ASSERT_TRUE(testpackage::WritePackage(package, "ID='w1' Version='1.1' type='swf'",
                                          (client.Root() / "src").string()));
    const auto answer = systemtest::SendSchemeCommand(
        window, "KeloFenwo://|id=w1|usr=|version=1.1|file=" + package + "|method=301|", 10s);
    ASSERT_TRUE(answer.has_value());
    ASSERT_EQ(*answer, 1);

    std::ofstream(installed) << "1";
    std::string launched;
    for (int i = 0; i < 500 && launched.empty(); ++i, std::this_thread::sleep_for(20ms))
        launched = ReadFile(engineLog);
    EXPECT_EQ(launched,
              "KeloFenwo://|port=" + std::to_string(*port) + "|file=" + package + "|position=-1,-1\n");

    HubWirePeer engine;
    ASSERT_TRUE(engine.Connect(*port) && engine.Authenticate(0x2001, kEngineText));
    std::ofstream(joined) << "1";
    auto start = engine.ReceiveType(100);
    ASSERT_TRUE(start);
    EXPECT_EQ(start->body, "<fenwo cmd='widget' type='start' id=''><widget id='w1' type='1'><file><![CDATA[" +
                               package + "]]></file><position x='-1' y='-1' /></widget></fenwo>");
    EXPECT_EQ(ReadFile(engineLog), launched);  // the program was not started again

    ASSERT_TRUE(kelo::PostMessage(window, kelo::WM_CLOSE, 0, 0));
    EXPECT_EQ(client.WaitExit(), 0);
    unsetenv("KELO_SETTINGS");
}

}  // namespace
