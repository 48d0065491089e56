// The message server's pushes through the main window and the real hub to an engine peer that does not
// read for a while: what waits for it stays bounded (each widget keeps its newest pushes) and the engine
// keeps its connection (before, the hub gave the engine up once 16 MiB waited for it).

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/core/EnginePushQueue.h"
#include "client/core/FenwoApp.h"
#include "client/core/FenwoFrame.h"
#include "client/core/FenwoHub.h"
#include "client/core/tests/FenwoTestSupport.h"
#include "platform/MessageLoop.h"
#include "protocol/FenwoCommand.h"
#include "protocol/FenwoCommandReader.h"
#include "tests/peers/HubWirePeer.h"
#include "tests/support/PumpUntil.h"

namespace kelo {
namespace {

using namespace std::chrono_literals;

constexpr char kEngineText[] = "engine-text-for-push-tests";
constexpr UINT kMarker = 0x500;

class EnginePushTest : public fenwo_test::PrivateEnvironmentTest {
protected:
    void SetUp() override {
        PrivateEnvironmentTest::SetUp();
        SetInstallDir(m_install);
        fenwo_test::WriteText(
            m_root + "settings.conf",
            std::string("HubPort=0\nGalvoPort=0\nEnginePeerIdentity=") + kEngineText + "\n");
        Settings::Reload();
        m_app = std::make_unique<CFenwoApp>(FrameServiceFactories{});
        FrameServiceFactories factories;
        factories.hub = MakeFrameHub;
        m_frame = new CFenwoFrame(std::move(factories));
        ASSERT_EQ(m_frame->CreateFrame(), 1);
        ASSERT_TRUE(m_marks.Create("PushTestMarks", "marks"));
        m_marks.OnMessage(kMarker, [this](WPARAM, LPARAM) -> LRESULT {
            ++m_marked;
            return 0;
        });
    }
    void TearDown() override {
        delete m_frame;
        m_marks.Destroy();
        m_app.reset();
        PrivateEnvironmentTest::TearDown();
    }
    // The engine's side of the hub link, signed in.
    void ConnectEngine(hubpeer::HubWirePeer& engine) {
        IFrameHub* hub = m_frame->Hub();
        ASSERT_NE(hub, nullptr);
        ASSERT_TRUE(kelo::test::PumpUntil([&] { return hub->HubPort() > 0; }));
        ASSERT_TRUE(engine.Connect(hub->HubPort()));
        ASSERT_TRUE(engine.Authenticate(0x2001, kEngineText));
        ASSERT_TRUE(kelo::test::PumpUntil([&] { return hub->IsEngineConnected(); }));
    }
    // Everything posted before has been handled (one queue per thread, in order).
    bool Drain() {
        const size_t target = m_marked + 1;
        PostMessage(m_marks.GetHwnd(), kMarker, 0, 0);
        return kelo::test::PumpUntil([&] { return m_marked >= target; });
    }

    std::unique_ptr<CFenwoApp> m_app;
    CFenwoFrame* m_frame = nullptr;
    MessageWindow m_marks;
    size_t m_marked = 0;
};

TEST_F(EnginePushTest, AFloodOfPushesKeepsTheEngineLinkAndEachWidgetsNewest) {
    IFrameHub* hub = m_frame->Hub();
    hubpeer::HubWirePeer engine;
    ASSERT_NO_FATAL_FAILURE(ConnectEngine(engine));

    // 40 000 pushes of some 1.5 KB each: 60 MB of documents for an engine that reads nothing yet, well
    // beyond what the hub once gave the engine up at and what the sockets hold. (Few large pushes rather than
    // many small ones: each costs its allocations, which the sanitizer build makes slow.)
    constexpr int kPushes = 40000;
    const std::string padding(1500, 'p');
    for (int i = 0; i < kPushes;) {
        for (int batch = 0; batch < 5000; ++batch, ++i)
            PostMessage(m_frame->GetHwnd(), WM_ENGINE_SEND, kEngineSendPush,
                        std::make_unique<EnginePush>(
                            EnginePush{"news", std::to_string(i) + padding, "news", {"f1"}}));
        ASSERT_TRUE(Drain());
        ASSERT_LE(hub->EngineBacklog(), kEngineLinkRoom + 4096) << i;
    }
    EXPECT_TRUE(hub->IsEngineConnected());

    // The engine reads now: the newest push arrives, over the same connection.
    const std::string last = std::to_string(kPushes - 1) + padding;
    bool delivered = false;
    size_t documents = 0;
    const auto deadline = kelo::test::TestDeadline();
    while (!delivered && std::chrono::steady_clock::now() < deadline) {
        // The window's retry timer sends what waits as room appears.
        PumpMessagesUntil([] { return false; }, 5);
        while (!delivered) {
            std::optional<hubpeer::WireMessage> message = engine.ReceiveType(100, 10ms);
            if (!message) break;
            ++documents;
            EngineCommand command = ReadEngineCommand(message->body);
            ASSERT_EQ(command.messages.size(), 1u);
            delivered = command.messages[0].text == last;
        }
        ASSERT_FALSE(engine.Closed());
    }
    EXPECT_TRUE(delivered);
    EXPECT_TRUE(hub->IsEngineConnected());
    // Far fewer than were pushed: what waited was bounded.
    EXPECT_LT(documents, static_cast<size_t>(kPushes) / 2);
}

// A push whose one document for both subscribers would be longer than a hub message (each CDATA end marker
// of the text is split in every widget's part) reaches each of them in a document of its own, and the
// pushes after it still arrive.
TEST_F(EnginePushTest, APushTooLongForOneDocumentReachesEachWidgetAlone) {
    IFrameHub* hub = m_frame->Hub();
    hubpeer::HubWirePeer engine;
    ASSERT_NO_FATAL_FAILURE(ConnectEngine(engine));

    std::string markers;
    while (markers.size() < (1u << 20)) markers += "]]>";
    for (const std::string& text : {markers, std::string("after")})
        PostMessage(m_frame->GetHwnd(), WM_ENGINE_SEND, kEngineSendPush,
                    std::make_unique<EnginePush>(EnginePush{"news", text, "news", {"w1", "w2"}}));
    std::vector<std::string> got;
    // Some 20 MB of documents are built, sent and read: slow under the sanitizers.
    const auto deadline = kelo::test::TestDeadline();
    while (got.size() < 3 && std::chrono::steady_clock::now() < deadline && !engine.Closed()) {
        PumpMessagesUntil([] { return false; }, 5);
        while (std::optional<hubpeer::WireMessage> message = engine.ReceiveType(100, 10ms)) {
            EXPECT_LE(message->body.size() + 5, kVorraMaxMessage);
            EngineCommand command = ReadEngineCommand(message->body);
            std::string line;
            for (const WidgetMessageDelivery& delivery : command.messages)
                line +=
                    delivery.widgetId + (delivery.text == markers ? ":markers " : ":" + delivery.text + " ");
            got.push_back(line);
        }
    }
    EXPECT_EQ(got, (std::vector<std::string>{"w1:markers ", "w2:markers ", "w1:after w2:after "}));
    EXPECT_TRUE(hub->IsEngineConnected());
}

// Six subscribers and pushes of 1 MiB lines of CDATA end markers, some 5 MB in each widget's document, for
// an engine that reads nothing for a while: the documents go one at a time, each only while the link has
// room, so what waits in the hub stays far below the point where it gives the engine up; the rest waits in
// the client, where each widget loses its oldest pushes past its own bound. Before, a push handed the hub
// all six documents at once, and the hub shut the engine's link.
TEST_F(EnginePushTest, SplitPushesForSixWidgetsWaitInTheClientAndTheLinkStays) {
    IFrameHub* hub = m_frame->Hub();
    hubpeer::HubWirePeer engine;
    ASSERT_NO_FATAL_FAILURE(ConnectEngine(engine));

    const std::vector<std::string> widgets = {"w1", "w2", "w3", "w4", "w5", "w6"};
    std::string markers;
    while (markers.size() + 3 < (1u << 20) - 64) markers += "]]>";
    constexpr int kLong = 6;
    auto push = [&](const std::string& text) {
        PostMessage(m_frame->GetHwnd(), WM_ENGINE_SEND, kEngineSendPush,
                    std::make_unique<EnginePush>(EnginePush{"news", text, "news", widgets}));
        ASSERT_TRUE(Drain());
        // The room, and one document the window sent while the backlog was below it.
        ASSERT_LE(hub->EngineBacklog(), kEngineLinkRoom + kVorraMaxMessage);
        ASSERT_TRUE(hub->IsEngineConnected());
    };
    for (int i = 0; i < kLong; ++i) ASSERT_NO_FATAL_FAILURE(push(std::to_string(i) + markers));
    ASSERT_NO_FATAL_FAILURE(push("after"));
    // The retry timer finds no room while the engine still reads nothing.
    PumpMessagesUntil([] { return false; }, 200);
    EXPECT_LE(hub->EngineBacklog(), kEngineLinkRoom + kVorraMaxMessage);
    ASSERT_TRUE(hub->IsEngineConnected());

    // The engine reads now. Each widget's pushes arrive in order, each long one whole in a document of its
    // own, and every widget's last one is "after".
    const size_t longDocument = MessageDeliverySize({"w1"}, "news", "news", "0" + markers);
    std::map<std::string, std::string> got;  // widget -> the pushes it got, "0" .. "5" and "a"
    size_t delivered = 0;
    auto done = [&] {
        for (const std::string& widget : widgets)
            if (got[widget].empty() || got[widget].back() != 'a') return false;
        return true;
    };
    const auto deadline = kelo::test::TestDeadline();
    while (!done() && std::chrono::steady_clock::now() < deadline && !engine.Closed()) {
        PumpMessagesUntil([] { return false; }, 5);
        while (std::optional<hubpeer::WireMessage> message = engine.ReceiveType(100, 10ms)) {
            const std::vector<std::pair<std::string, char>> parts = hubpeer::DeliveredParts(message->body);
            ASSERT_FALSE(parts.empty());
            if (parts[0].second == 'a') {
                ASSERT_EQ(parts.size(), widgets.size());
            } else {
                ASSERT_EQ(parts.size(), 1u);
                ASSERT_EQ(message->body.size(), longDocument);
            }
            for (const auto& [widget, push] : parts) got[widget] += push;
            delivered += parts.size();
        }
    }
    ASSERT_TRUE(done()) << ::testing::PrintToString(got);
    for (const std::string& widget : widgets) {
        const std::string& pushes = got[widget];
        EXPECT_TRUE(std::is_sorted(pushes.begin(), pushes.end()) &&
                    std::adjacent_find(pushes.begin(), pushes.end()) == pushes.end())
            << widget << ": " << pushes;
    }
    // Every widget got each push or lost it at its own bound (which holds four of these texts).
    EXPECT_EQ(delivered + m_frame->DroppedPushes(), widgets.size() * (kLong + 1));
    EXPECT_LE(m_frame->DroppedPushes(), widgets.size() * (kLong - 4));
    EXPECT_TRUE(hub->IsEngineConnected());
    EXPECT_FALSE(engine.Closed());
}

}  // namespace
}  // namespace kelo
