// The built client signed in to the message-server peer, with six widgets of the engine's hub peer (a wire
// peer) subscribed to one type: lines of nearly 1 MiB of CDATA end markers, each some 5 MB in every
// widget's document, pushed one after the other while the engine reads nothing for a while. The hub never
// gives the engine up; each widget gets each push, or loses it with a trace at its own bound; a short push
// afterwards reaches all six over the same connection.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/MessageLoop.h"
#include "protocol/FenwoCommand.h"
#include "tests/peers/HubWirePeer.h"
#include "tests/peers/LinePeerProcess.h"
#include "tests/peers/SignInPeers.h"
#include "tests/support/PumpUntil.h"
#include "tests/support/TestFiles.h"
#include "tests/support/TestTime.h"
#include "tests/system/ClientProcess.h"
#include "tests/system/SystemTestSupport.h"

using namespace std::chrono_literals;
using kelo::test::ReadFile;
using systemtest::ClientProcess;

namespace {

namespace fs = std::filesystem;

constexpr char kEngineText[] = "push-flood-test-engine";
const std::vector<std::string> kWidgets = {"f1", "f2", "f3", "f4", "f5", "f6"};

// The widget parts of the next delivery document (hubpeer::DeliveredParts); nothing when none comes in time.
std::optional<std::vector<std::pair<std::string, char>>> NextDelivery(
    hubpeer::HubWirePeer& engine, std::optional<std::chrono::milliseconds> timeout,
    size_t* length = nullptr) {
    std::optional<hubpeer::WireMessage> message = engine.ReceiveType(100, timeout);
    if (!message) return std::nullopt;
    if (length) *length = message->body.size();
    return hubpeer::DeliveredParts(message->body);
}

TEST(PushFloodSystemTest, LongPushesForSixWidgetsNeverCutTheEngineOff) {
    ClientProcess client("pushflood");
    ASSERT_TRUE(client.Install({"libKeloPlatform.so", "libHalvex.so", "libVorra.so", "libQuenta.so"}));
    const fs::path root = client.Root();
    ASSERT_TRUE(signintest::MakeTestCa(root / "ca"));
    systemtest::WriteAliceState(root / "peer", {});
    signintest::SignInPeers peers(root / "peer", root / "ca");
    ASSERT_TRUE(peers.ok());
    peertest::LinePeerProcess messageServer(peertest::MessageServerArgv());
    const int messagePort = messageServer.WaitPort();
    ASSERT_GT(messagePort, 0);

    systemtest::UseSignInPeers(client, peers, root / "ca");
    client.SetSetting("EnginePeerIdentity", kEngineText);
    client.SetSetting("GalvoPort", "0");
    client.SetSetting("MessageServerHost", "127.0.0.1");
    client.SetSetting("MessageServerPort", std::to_string(messagePort));
    client.SetEnvironment("KELO_TRACE", "1");
    client.SetErrorFile(root / "traces.log");
    ASSERT_TRUE(systemtest::StartWithScript(
        client, root / "script.txt",
        "signin alice secret\nwaitfile " + (root / "go-exit").string() + "\nexit\n"));
    auto traces = [&] { return ReadFile(root / "traces.log"); };

    std::optional<int> hubPort = client.WaitListeningPort();
    ASSERT_TRUE(hubPort);
    hubpeer::HubWirePeer engine;
    ASSERT_TRUE(engine.Connect(*hubPort) && engine.Authenticate(0x2001, kEngineText));
    std::string subscribe = "<fenwo cmd='widget' type='message' id=''>";
    for (const std::string& id : kWidgets)
        subscribe +=
            "<widget id='" + id + "' type='subscibe'><context><message id='news'/></context></widget>";
    ASSERT_TRUE(engine.SendPlain(100, subscribe + "</fenwo>"));
    ASSERT_TRUE(messageServer.WaitPrefix("RECV MsgID=LoginRqST&", nullptr)) << messageServer.AllLines();
    // Pushed until one reaches all six: the client has the message server's sign-in answer and the
    // subscriptions.
    bool subscribed = false;
    while (!subscribed && kelo::test::TestTimeLeft().count() > 0) {
        ASSERT_TRUE(messageServer.Send("PUSH news hello"));
        while (auto delivery = NextDelivery(engine, 200ms)) subscribed = subscribed || delivery->size() == 6;
    }
    ASSERT_TRUE(subscribed) << traces();
    while (NextDelivery(engine, 100ms)) {
    }

    // The engine reads nothing while six lines and a short one are pushed, and for a moment after.
    std::string markers;
    while (markers.size() + 3 < (1u << 20) - 64) markers += "]]>";
    constexpr int kLong = 6;
    const size_t sentBefore = messageServer.Count("SENT");
    for (int i = 0; i < kLong; ++i)
        ASSERT_TRUE(messageServer.Send("PUSH news " + std::to_string(i) + markers));
    ASSERT_TRUE(messageServer.Send("PUSH news after"));
    ASSERT_TRUE(kelo::test::PumpUntil([&] { return messageServer.Count("SENT") >= sentBefore + kLong + 1; }));
    kelo::PumpMessagesUntil([] { return false; }, 1000);

    // Now it reads: each widget's pushes arrive in order, each long one whole in a document of its own,
    // until "after".
    const size_t longDocument = kelo::MessageDeliverySize({"f1"}, "news", "news", "0" + markers);
    std::map<std::string, std::string> got;  // widget -> the pushes it got, "0" .. "5" and "a"
    auto done = [&] {
        for (const std::string& id : kWidgets)
            if (got[id].empty() || got[id].back() != 'a') return false;
        return true;
    };
    while (!done()) {
        size_t length = 0;
        auto delivery = NextDelivery(engine, std::nullopt, &length);
        ASSERT_TRUE(delivery) << "engine closed: " << engine.Closed() << "\n" << traces().substr(0, 20000);
        ASSERT_FALSE(delivery->empty());
        if ((*delivery)[0].second == 'h') continue;  // a "hello" that came late
        if ((*delivery)[0].second != 'a') {
            ASSERT_EQ(delivery->size(), 1u);
            ASSERT_EQ(length, longDocument) << (*delivery)[0].first;
        }
        for (const auto& [id, push] : *delivery) got[id] += push;
    }
    const std::string log = traces();
    EXPECT_EQ(log.find("does not read"), std::string::npos) << log.substr(0, 20000);
    for (const std::string& id : kWidgets) {
        const std::string& pushes = got[id];
        EXPECT_TRUE(std::is_sorted(pushes.begin(), pushes.end()) &&
                    std::adjacent_find(pushes.begin(), pushes.end()) == pushes.end())
            << id << ": " << pushes;
        // What it did not get it lost at its own bound, with a trace.
        const size_t dropped =
            systemtest::Count(log, "the oldest waiting push of type news for widget " + id + " dropped");
        EXPECT_EQ(pushes.size() + dropped, size_t(kLong + 1)) << id << ": " << pushes;
    }

    // A short push later reaches all six over the same connection.
    ASSERT_TRUE(messageServer.Send("PUSH news later"));
    auto later = NextDelivery(engine, std::nullopt);
    ASSERT_TRUE(later);
    EXPECT_EQ(*later, (std::vector<std::pair<std::string, char>>{
                          {"f1", 'l'}, {"f2", 'l'}, {"f3", 'l'}, {"f4", 'l'}, {"f5", 'l'}, {"f6", 'l'}}));
    EXPECT_FALSE(engine.Closed());
    EXPECT_TRUE(client.Running());
    std::ofstream(root / "go-exit") << "1";
    EXPECT_EQ(client.WaitExit(), 0);
}

}  // namespace
