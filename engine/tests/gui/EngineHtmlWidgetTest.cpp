// The engine's main frame starts an HTML widget from a package in a real window on the X server, reports
// the start, and closes it on the client's command.
#include "engine/tests/gui/GuiTestSupport.h"
// clang-format off
#include "engine/tests/EngineTestSupport.h"
#include "engine/tests/FrameDoubles.h"
// clang-format on

#include "engine/HtmlWidgetWnd.h"
#include "engine/MainFrame.h"
#include "protocol/FenwoCommand.h"

namespace kelo::engine_test {
namespace {

using namespace kelo::gui_test;

class EngineHtmlWidgetTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        ASSERT_TRUE(XServerEnvironment::Ready()) << XServerEnvironment::Problem();
        m_hub = std::make_shared<HubRecord>();
        FrameServices services = DefaultFrameServices();
        services.clientRunning = [] { return true; };
        services.screen = [] { return ScreenMetrics{800, 600, 4, 4, 19}; };
        m_frame = std::make_unique<CMainFrame>(std::make_unique<RecordingHub>(m_hub), services);
        m_frame->Launch().hubPort = 5000;
        ASSERT_TRUE(m_frame->CreateFrame(false));
    }
    void TearDown() override {
        m_frame.reset();
        EngineTest::TearDown();
    }

    void FromClient(const std::string& text) {
        m_frame->OnData(100, text.c_str(), static_cast<int>(text.size() + 1), nullptr);
    }

    CHtmlWidgetWnd* Running(const std::string& id) {
        auto it = m_frame->RunningWidgets().find(id);
        return it == m_frame->RunningWidgets().end() ? nullptr
                                                     : dynamic_cast<CHtmlWidgetWnd*>(it->second.get());
    }

    std::shared_ptr<HubRecord> m_hub;
    std::unique_ptr<CMainFrame> m_frame;
};

TEST_F(EngineHtmlWidgetTest, StartCommandShowsTheWidgetAndCloseCommandEndsIt) {
    std::string package = MakePackage(
        "h1.fenwo",
        {{"index.xml", Manifest("ID='h1' Name='Hello' Version='1.0' StartupFile='index.html' OrigWidth='200' "
                                "OrigHeight='120'")},
         {"index.html", "<html><body onload=\"document.title='shown'\">hello</body></html>"}});
    FromClient("<fenwo cmd='widget' type='start' id=''><widget id='h1' type='1'><file><![CDATA[" + package +
               "]]></file><position x='50' y='60' /></widget></fenwo>");
    ASSERT_TRUE(WaitFor([&] { return Running("h1") != nullptr; }));
    CHtmlWidgetWnd* window = Running("h1");
    ASSERT_TRUE(WaitFor([&] {
        return XViewable(window->GetGtkWindow()) && window->GetView()->Title() == "shown" &&
               !m_hub->sent.empty();
    }));
    EXPECT_EQ(m_hub->Documents(), std::vector<std::string>{WriteStartResult("h1", true)});
    // The saved-or-centred size with the frame allowances, at the commanded position.
    RECT onScreen;
    ASSERT_TRUE(
        WaitFor([&] { return XWindowRect(window->GetGtkWindow(), onScreen) && onScreen.left == 50; }));
    EXPECT_EQ(onScreen, (RECT{50, 60, 50 + 200 + 8, 60 + 120 + 19 + 4}));
    EXPECT_EQ(window->GetWidgetType(), kWidgetKindHtml);

    FromClient("<fenwo cmd='widget' type='close' id=''><widget id='h1' type='0'/></fenwo>");
    ASSERT_TRUE(WaitFor([&] { return m_hub->sent.size() == 2; }));
    EXPECT_EQ(m_hub->Documents()[1], WriteWidgetClosed("h1"));
    EXPECT_EQ(m_frame->RunningWidgets().count("h1"), 0u);

    // The next start, without a position, opens the window where and as large as it was.
    FromClient("<fenwo cmd='widget' type='start' id=''><widget id='h1' type='1'><file><![CDATA[" + package +
               "]]></file><position x='-1' y='-1' /></widget></fenwo>");
    ASSERT_TRUE(WaitFor([&] { return Running("h1") != nullptr; }));
    window = Running("h1");
    RECT again;
    ASSERT_TRUE(WaitFor(
        [&] { return XViewable(window->GetGtkWindow()) && XWindowRect(window->GetGtkWindow(), again); }));
    EXPECT_EQ(again, onScreen);
}

// A display that could not be opened (an X server not yet running, or resetting) is opened at a later try:
// the test program's environment tried once before its server ran.
TEST(EnsureGtkTest, ADisplayMissingAtTheFirstTryIsOpenedAtTheNext) {
    EXPECT_TRUE(XServerEnvironment::FailedWithoutDisplay());
    EXPECT_TRUE(XServerEnvironment::Ready()) << XServerEnvironment::Problem();
}

// The screen's size comes from the connection the windows use. A connection of its own, opened and closed
// before GTK has one, would be the last client of a server without a window or compositing manager:
// closing it resets the server while GTK connects.
TEST(ScreenMetricsTest, ComeFromTheWindowsOwnConnection) {
    ASSERT_TRUE(XServerEnvironment::Ready()) << XServerEnvironment::Problem();
    std::string display = getenv("DISPLAY");
    setenv("DISPLAY", ":59999", 1);  // nothing answers there
    ScreenMetrics metrics = GetScreenMetrics();
    setenv("DISPLAY", display.c_str(), 1);
    EXPECT_EQ(metrics.cx, 800);
    EXPECT_EQ(metrics.cy, 600);
}

}  // namespace
}  // namespace kelo::engine_test
