// The running client program's hub, reached by peers that speak the wire by hand.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "platform/MessageWindow.h"
#include "platform/WindowFinder.h"
#include "tests/peers/HubWirePeer.h"
#include "tests/system/ClientProcess.h"
#include "tests/system/SystemTestSupport.h"

using namespace std::chrono_literals;
using hubpeer::HubWirePeer;
using systemtest::ClientProcess;
using systemtest::kUpdaterClose;

namespace {

// The client gets these two texts through its settings and the hand-written peers present the same
// ones, so a match depends on both sides using these constants.
constexpr char kEngineText[] = "system-engine-identity";
constexpr char kImText[] = "system-im-identity";
// The id 1223 is not echoed: the answers expected below carry an empty id.
const std::string kSessionRequest = "<fenwo cmd='auth' type='get' id='1223'></fenwo>";
const std::string kQuit = "<fenwo cmd='quit' type='set' id=''/>";

// The client's published main window, found by its class, once it is there.
kelo::HWND FindMainWindow(ClientProcess& client) {
    client.UseClientRuntimeFolder();
    kelo::HWND window = nullptr;
    // Stops early once the client has ended, so null means either ten seconds without a window or
    // a client that exited first.
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         !window && client.Running() && std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(20ms))
        window = kelo::FindWindow("KeloFenwoClassWindow", nullptr);
    return window;
}

// The fixture keeps no state: each test owns its ClientProcess, and StartClient only configures
// and starts it.
class ClientHubSystemTest : public ::testing::Test {
protected:
    // Starts the client with a hub on a free port; 0 when it does not listen.
    int StartClient(ClientProcess& client, bool withVorra, int hubPort = 0) {
        std::vector<std::string> libraries = {"libKeloPlatform.so", "libHalvex.so"};
        if (withVorra) libraries.push_back("libVorra.so");
        if (!client.Install(libraries)) return 0;
        // Port 0 lets the system pick a free port, which WaitListeningPort then discovers; a fixed
        // number is used only to provoke a conflict.
        client.SetSetting("HubPort", std::to_string(hubPort));
        client.SetSetting("EnginePeerIdentity", kEngineText);
        client.SetSetting("ImPeerIdentity", kImText);
        if (!client.Start()) return 0;
        // This 0 is no failure. Without the hub library, or on a port the test already occupies,
        // no listening port is expected, so waiting for one would be pointless; those callers
        // ignore the result and check the window or exit code instead.
        if (!withVorra || hubPort != 0) return 0;
        return client.WaitListeningPort().value_or(0);
    }
};

TEST_F(ClientHubSystemTest, EngineIsAnsweredWithTheEmptySessionAnswer) {
    ClientProcess client("hub-session");
    int port = StartClient(client, true);
    ASSERT_GT(port, 0);

    HubWirePeer engine;
    ASSERT_TRUE(engine.Connect(port));
    ASSERT_TRUE(engine.Authenticate(0x2001, kEngineText));
    ASSERT_TRUE(engine.SendPlain(100, kSessionRequest));
    auto answer = engine.ReceiveType(100);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "<fenwo cmd='auth' type='set' id=''/>");

    // A widget report from the engine finds no widget service yet and changes nothing the engine sees.
    ASSERT_TRUE(engine.SendPlain(
        100, "<fenwo cmd='widget' type='close' id=''><widget id='w1' type='0'></widget></fenwo>"));
    // Asking again on the same connection acts as a fence: the hub must still be serving this
    // engine after the report, and a different reply caused by the report would fail the
    // comparison below.
    ASSERT_TRUE(engine.SendPlain(100, kSessionRequest));
    answer = engine.ReceiveType(100);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "<fenwo cmd='auth' type='set' id=''/>");
    EXPECT_TRUE(client.Running());
}

TEST_F(ClientHubSystemTest, EngineIdWithAnotherIdentityIsRefused) {
    ClientProcess client("hub-refused");
    int port = StartClient(client, true);
    ASSERT_GT(port, 0);

    // Id and text must match as a pair: 0x2001 with the messenger's text fails although that text
    // is valid for 0x2000, and 0x2002 fails with the engine's text. The admitted pairs come last,
    // so they also show that earlier refusals of 0x2001 do not block the real engine.
    struct Case {
        int32_t id;
        std::string text;
        bool admitted;
    } cases[] = {
        {0x2001, "another-identity", false}, {0x2001, kImText, false},
        {0x2002, kEngineText, false},        {0x2000, kImText, true},
        {0x2001, kEngineText, true},
    };
    for (const Case& c : cases) {
        HubWirePeer peer;
        ASSERT_TRUE(peer.Connect(port));
        EXPECT_EQ(peer.Authenticate(c.id, c.text), c.admitted) << c.id << " " << c.text;
        if (!c.admitted) {
            // A refusal also ends the connection, so there is nothing left to ask on it.
            EXPECT_TRUE(peer.WaitClosed()) << c.id << " " << c.text;
            continue;
        }
        // An admitted peer is answered; a refused one never got that far.
        ASSERT_TRUE(peer.SendPlain(100, kSessionRequest));
        EXPECT_TRUE(peer.ReceiveType(100)) << c.id << " " << c.text;
    }
    EXPECT_TRUE(client.Running());
}

TEST_F(ClientHubSystemTest, QuitReachesEveryPeerBeforeTheHubStops) {
    ClientProcess client("hub-quit");
    int port = StartClient(client, true);
    ASSERT_GT(port, 0);

    HubWirePeer im, engine;
    ASSERT_TRUE(im.Connect(port) && im.Authenticate(0x2000, kImText));
    ASSERT_TRUE(engine.Connect(port) && engine.Authenticate(0x2001, kEngineText));
    // The server has taken both: the engine is answered, so its authentication is complete.
    ASSERT_TRUE(engine.SendPlain(100, kSessionRequest));
    ASSERT_TRUE(engine.ReceiveType(100));

    // The updater's way of closing the client: its window found by class name.
    kelo::HWND window = FindMainWindow(client);
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(kelo::PostMessage(window, kUpdaterClose, 0, 0));
    // Each peer must read the quit before it sees the close, which proves the order; reading the
    // peers one after another is fine because the second one's data waits in its socket.
    for (HubWirePeer* peer : {&im, &engine}) {
        auto quit = peer->ReceiveType(100);
        ASSERT_TRUE(quit);
        EXPECT_EQ(quit->body, kQuit);
        EXPECT_TRUE(peer->WaitClosed());
    }
    EXPECT_EQ(client.WaitExit(), 0);
}

TEST_F(ClientHubSystemTest, HubPortTakenClosesTheClient) {
    int taken = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The zeroed address asks for port 0, so the system assigns one and getsockname reads it back
    // below.
    ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(taken, 1), 0);
    socklen_t length = sizeof addr;
    getsockname(taken, reinterpret_cast<sockaddr*>(&addr), &length);

    ClientProcess client("hub-taken");
    // The port is converted to host order for the setting. The socket stays open until the client
    // has exited, otherwise the hub could get the port after all.
    StartClient(client, true, ntohs(addr.sin_port));
    EXPECT_EQ(client.WaitExit(), 0);
    close(taken);
}

TEST_F(ClientHubSystemTest, ClientRunsWithoutTheHubLibrary) {
    ClientProcess client("hub-missing");
    StartClient(client, false);
    kelo::HWND window = FindMainWindow(client);
    ASSERT_NE(window, nullptr);
    // The window can appear before start-up is complete, so the pause gives a late exit or a late
    // listening port time to show; checking at once could pass too early.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(client.Running());
    EXPECT_TRUE(client.ListeningPorts().empty());

    ASSERT_TRUE(kelo::PostMessage(window, kUpdaterClose, 0, 0));
    EXPECT_EQ(client.WaitExit(), 0);
}

}  // namespace
