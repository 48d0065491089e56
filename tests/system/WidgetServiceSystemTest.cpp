// The running client's widget service as the stand-in management interface drives it, with a peer that
// speaks the hub's wire by hand as the engine.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "tests/peers/HubWirePeer.h"
#include "tests/system/ClientProcess.h"

using namespace std::chrono_literals;
using hubpeer::HubWirePeer;
using systemtest::ClientProcess;

namespace {

constexpr char kEngineText[] = "service-engine-identity";
const std::string kQuit = "<fenwo cmd='quit' type='set' id=''/>";
const std::string kCloseAll = "<fenwo cmd='widget' type='close' id=''></fenwo>";
const std::string kEmptySession = "<fenwo cmd='auth' type='set' id=''/>";

std::string ReadText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(WidgetServiceSystemTest, ManagementInterfaceDrivesTheServiceAndTheEngineHearsIt) {
    ClientProcess client("widget-service");
    ASSERT_TRUE(client.Install({"libKeloPlatform.so", "libHalvex.so", "libVorra.so"}));
    client.SetSetting("HubPort", "0");
    client.SetSetting("EnginePeerIdentity", kEngineText);
    // A start of a widget the service does not know goes nowhere; the sign-out closes every widget and
    // sends the empty session; the exit closes the client through the service.
    const std::filesystem::path ready = client.Root() / "engine-ready";
    const std::filesystem::path script = client.Root() / "script.txt";
    std::ofstream(script) << "waitfile " << ready.string() << "\nstart unknown 2\nsignout\nexit\n";
    setenv("KELO_HALVEX_SCRIPT", script.c_str(), 1);
    ASSERT_TRUE(client.Start());
    unsetenv("KELO_HALVEX_SCRIPT");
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

    std::string log = ReadText(client.Root() / "halvex.log");
    for (const char* line :
         {"Connect server=1 config=1\nOnClientEvent 5\n", "Script start unknown 2\nScript signout\n",
          "OnWidgetsCleared\nOnLoggedOut\n", "Script exit\n", "OnClientClosing 1000\n"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    EXPECT_NE(ReadText(client.Root() / "registry").find("Current_UID="), std::string::npos);
}

}  // namespace
