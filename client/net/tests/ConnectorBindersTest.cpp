// The connector binders over the real libraries: what each forwards only in the right state, the user
// id as Galvo reads it, and every callback arriving at the window as a record.

#include "client/net/ConnectorBinders.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/MessageLoop.h"
#include "platform/MessageWindow.h"
#include "platform/Settings.h"
#include "tests/peers/DesktopProgramPeer.h"
#include "tests/peers/LinePeerProcess.h"
#include "tests/support/PumpUntil.h"

namespace kelo {
namespace {

namespace fs = std::filesystem;
// The message server binder posts to this number and the Galvo binder to the next one. The two
// carry different record types, so a binder created with the wrong number would have its record
// read as the other type.
constexpr UINT kEvent = 0x46e;

// Writes each record down as text, so a test can compare a whole sequence of events at once. The
// strings are built inside the handlers, and no pointer to a record is kept after a handler
// returns.
class EventWindow : public MessageWindow {
public:
    EventWindow() {
        OnMessage(kEvent, [this](WPARAM w, LPARAM l) -> LRESULT {
            const auto* quenta = reinterpret_cast<const QuentaEventRecord*>(l);
            events.push_back(std::to_string(w) + " " + quenta->user + " " + std::to_string(quenta->result));
            return 0;
        });
        OnMessage(kEvent + 1, [this](WPARAM w, LPARAM l) -> LRESULT {
            const auto* galvo = reinterpret_cast<const GalvoEventRecord*>(l);
            events.push_back(std::to_string(w) + " " + galvo->widgetId);
            return 0;
        });
    }
    std::vector<std::string> events;
};

// Gives each test a real window for the callbacks and a settings file of its own. The process id
// in the folder name keeps test programs that run at the same time apart.
class ConnectorBindersTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = fs::temp_directory_path() / ("binders-" + std::to_string(getpid()));
        fs::create_directories(m_dir);
        ASSERT_TRUE(m_window.Create("BinderEvents", "events"));
    }
    void TearDown() override {
        m_window.Destroy();
        unsetenv("KELO_SETTINGS");
        // The variable is removed first, so this reload drops the test's host and port instead of
        // reading them again for the next test.
        Settings::Reload();
        fs::remove_all(m_dir);
    }
    void WriteSettings(const std::string& lines) {
        // The temporary stream is closed at the end of this statement, so the lines are in the
        // file before Reload runs. Each call replaces the whole file, and settings from an earlier
        // call do not remain in it.
        std::ofstream(m_dir / "settings.conf") << lines;
        setenv("KELO_SETTINGS", (m_dir / "settings.conf").c_str(), 1);
        Settings::Reload();
    }
    fs::path m_dir;
    EventWindow m_window;
};

TEST_F(ConnectorBindersTest, MessageServerBinderForwardsOnlyInTheRightState) {
    peertest::LinePeerProcess server(peertest::MessageServerArgv());
    const int port = server.WaitPort();
    ASSERT_GT(port, 0);
    WriteSettings("MessageServerHost=127.0.0.1\nMessageServerPort=" + std::to_string(port) + "\n");
    CMsgClient binder;
    EXPECT_FALSE(binder.Connect());  // no object yet
    EXPECT_FALSE(binder.LoginST("ST-1", "1001"));
    ASSERT_TRUE(binder.Create(nullptr, 0));
    // A second Create keeps the object and takes the new window.
    ASSERT_TRUE(binder.Create(m_window.GetHwnd(), kEvent));
    EXPECT_FALSE(binder.LoginST("ST-1", "1001"));  // not connected
    ASSERT_TRUE(binder.Connect());
    ASSERT_TRUE(binder.LoginST("ST-1", "1001"));
    // The binder's callback arrives as a window message, so the test has to run the message loop;
    // a plain sleep would leave the list empty.
    ASSERT_TRUE(kelo::test::PumpUntil([&] { return !m_window.events.empty(); }));
    // The parts are the message's WPARAM, the user and the result.
    EXPECT_EQ(m_window.events, std::vector<std::string>{"0 1001 0"});
    // Not signed in until the service says so.
    EXPECT_FALSE(binder.SendMsg("bob", "x"));
    EXPECT_FALSE(binder.Logout());
    // The binder does not set this flag from the login event: the event with result 0 has already
    // arrived, yet SendMsg and Logout were still refused. The owner of the binder has to pass the
    // answer on.
    binder.SetLoggedIn(true);
    EXPECT_TRUE(binder.SendMsg("bob", "x"));
    EXPECT_TRUE(binder.Stop());  // signs out first
    EXPECT_FALSE(binder.IsLoggedIn());
    // The peer's own log shows that the sign-out really left the client before the connection
    // closed, and not just that the flag was cleared.
    EXPECT_TRUE(server.WaitLine("RECV MsgID=LogoutID&Token=4711\\r\\n\\0")) << server.AllLines();
    // The result tells whether there was an object to release, so the second call returns false.
    EXPECT_TRUE(binder.ReleaseProxy());
    EXPECT_FALSE(binder.ReleaseProxy());
    // After the release a Create makes a new object.
    EXPECT_TRUE(binder.Create(m_window.GetHwnd(), kEvent));
}

TEST_F(ConnectorBindersTest, MessageServerThatCannotBeReachedLeavesTheBinderUnconnected) {
    // With an empty host Create still succeeds, because it needs no connection. Connect is the
    // call that fails, and LoginST stays refused after it.
    WriteSettings("MessageServerHost=\n");
    CMsgClient binder;
    ASSERT_TRUE(binder.Create(m_window.GetHwnd(), kEvent));
    EXPECT_FALSE(binder.Connect());
    EXPECT_FALSE(binder.LoginST("ST-1", "1001"));
}

TEST_F(ConnectorBindersTest, GalvoBinderReadsTheUserIdAsADecimalNumber) {
    peertest::HeldPort held;
    WriteSettings("GalvoPort=" + std::to_string(held.Port()) + "\n");
    CGalvoClient binder;
    EXPECT_FALSE(binder.Open());
    EXPECT_FALSE(binder.AddAppWidget("a1", "Notes", "2.0"));
    ASSERT_TRUE(binder.Create(m_window.GetHwnd(), kEvent + 1));
    ASSERT_TRUE(binder.Open());
    // The port is let go only after the binder has opened it, so the number stays reserved in
    // between.
    held.Release();
    ASSERT_TRUE(binder.AddAppWidget("a1", "Notes", "2.0"));
    struct Case {
        std::string userId, programUser, answer;
    };
    // The binder's user id is read as a number and the program's is compared as sent. "0001001"
    // becomes 1001, so a program that says "1001" is accepted while one that repeats the zeros
    // gets -1. "abc" has no digits and counts as 0, which matches a program that says "0".
    const std::vector<Case> cases = {
        {"0001001", "1001", "MsgID=AppConnectRs&Result=0&AppWidgetID=a1\r\n"},
        {"0001001", "0001001", "MsgID=AppConnectRs&Result=-1&AppWidgetID=\r\n"},
        {"abc", "0", "MsgID=AppConnectRs&Result=0&AppWidgetID=a1\r\n"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(binder.SetUserInfo("someone", c.userId));
        // The program lives for one pass of the loop. Its destruction closes the connection, and
        // that produces the disconnect event for an accepted widget.
        peertest::DesktopProgramPeer program;
        ASSERT_TRUE(program.Connect(held.Port()));
        ASSERT_TRUE(program.Hello(c.programUser, "Notes", "2.0"));
        EXPECT_EQ(program.ReadLine(), c.answer) << c.userId << " " << c.programUser;
    }
    // Connected and disconnected, twice, reached the window.
    ASSERT_TRUE(kelo::test::PumpUntil([&] { return m_window.events.size() >= 4; }));
    // The first and third cases each give a connect (0) and a disconnect (1), four events in all;
    // the refused second case gives none.
    EXPECT_EQ(m_window.events, (std::vector<std::string>{"0 a1", "1 a1", "0 a1", "1 a1"}));
    binder.Destroy();
    EXPECT_FALSE(binder.ShowAppMainUI("a1"));
}

}  // namespace
}  // namespace kelo
