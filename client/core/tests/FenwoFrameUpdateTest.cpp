// The main window and its update binding: the check starts before the hub, without waiting for anything,
// and the binding is released at the point the program chooses, once.

#include <vector>

#include "client/core/FenwoApp.h"
#include "client/core/FenwoFrame.h"
#include "client/core/tests/FenwoTestSupport.h"
#include "client/net/FenwoUpdate.h"

namespace kelo {
namespace {

using Events = std::vector<std::string>;

// Records the check and its own destruction, so the list shows both when the binding was used and
// when it was let go.
class RecordingUpdate : public IUpdate {
public:
    explicit RecordingUpdate(Events& events) : m_events(events) {}
    ~RecordingUpdate() override { m_events.push_back("update.released"); }
    bool InstallNewVersion() override { return false; }
    // A missing window gives a different text, so the plain "update.Check" also proves that the
    // window existed when the check began.
    void CheckForUpdate(HWND window) override {
        m_events.push_back(window ? "update.Check" : "update.Check without window");
    }

private:
    Events& m_events;
};

// Only Start is recorded, because the test compares the hub's start with the update check; a
// recorded Stop would disturb the exact final list.
class RecordingHub : public IFrameHub {
public:
    explicit RecordingHub(Events& events) : m_events(events) {}
    bool Start() override {
        m_events.push_back("hub.Start");
        return true;
    }
    bool SendToAll(const std::string&) override { return true; }
    bool SendToEngine(const std::string&) override { return true; }
    void SendSessionAnswer() override {}
    void Stop() override {}
    bool IsEngineConnected() override { return false; }
    int HubPort() const override { return 0; }
    void SetEngineCommandHandler(EngineCommandHandler) override {}

private:
    Events& m_events;
};

class FrameUpdateTest : public fenwo_test::PrivateEnvironmentTest {
protected:
    void SetUp() override {
        PrivateEnvironmentTest::SetUp();
        SetInstallDir(m_install);
        m_app = std::make_unique<CFenwoApp>(FrameServiceFactories{});
    }
    // The fixture holds no frame, so a test has to delete its own before the app goes.
    void TearDown() override {
        m_app.reset();
        PrivateEnvironmentTest::TearDown();
    }
    Events m_events;
    std::unique_ptr<CFenwoApp> m_app;
};

TEST_F(FrameUpdateTest, TheCheckStartsBeforeTheHubAndTheBindingIsReleasedOnce) {
    // The factories not set here stay empty, and the window runs without those services.
    FrameServiceFactories factories;
    factories.hub = [this](CFenwoFrame&) { return std::make_unique<RecordingHub>(m_events); };
    factories.update = [this]() { return std::make_unique<RecordingUpdate>(m_events); };
    auto* frame = new CFenwoFrame(factories);
    ASSERT_EQ(frame->CreateFrame(), 1);
    EXPECT_EQ(m_events, (Events{"update.Check", "hub.Start"}));
    // The first call destroys the binding; the second call and the frame's deletion must find
    // nothing left, hence a single "update.released" at the end.
    frame->ReleaseUpdate();
    frame->ReleaseUpdate();
    delete frame;
    EXPECT_EQ(m_events, (Events{"update.Check", "hub.Start", "update.released"}));
}

}  // namespace
}  // namespace kelo
