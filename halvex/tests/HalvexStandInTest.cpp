// The stand-in management interface loaded as the client loads it, driven against a recording server.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "halvex/tests/NullFenwoServer.h"
#include "include/IServerFactory.h"
#include "include/IServerListener.h"
#include "platform/DynamicLibrary.h"
#include "platform/MessageLoop.h"
#include "protocol/WidgetInfo.h"

namespace kelo {

namespace {

// Keeps the calls it overrides as text, in order of arrival, so a test compares the whole history
// at once and an extra or misplaced call fails it. Operations left to the base class leave no
// trace.
class RecordingServer : public NullFenwoServer {
public:
    std::vector<std::string> calls;
    IServerListener* listener = nullptr;

    void SetListener(IServerListener* l) override {
        listener = l;
        calls.push_back(l ? "SetListener" : "SetListener null");
    }
    void StartWidget(std::string id, int32_t code, const WidgetStartPoint* position) override {
        // The suffix " at" appears only with a start point, so expecting "StartWidget w1 2" also
        // checks that the position was null.
        calls.push_back("StartWidget " + id + " " + std::to_string(code) + (position ? " at" : ""));
    }
    void RemoveWidget(const std::string& id) override { calls.push_back("RemoveWidget " + id); }
    int32_t StopWidget(const std::string& id) override {
        calls.push_back("StopWidget " + id);
        return 1;
    }
    void Login(const std::string& user, const std::string& password) override {
        calls.push_back("Login " + user + " " + password);
    }
    int32_t Logout() override {
        calls.push_back("Logout");
        return 1;
    }
    int32_t Exit(int32_t) override {
        calls.push_back("Exit");
        return 1;
    }
};

class Factory : public IServerFactory {
public:
    explicit Factory(IFenwoServer* server) : m_server(server) {}
    IFenwoServer* GetServer() override { return m_server; }
    // Without settings, a script's property command takes its "no config" path.
    IConfig* GetConfig() override { return nullptr; }

private:
    IFenwoServer* m_server;
};

// A file that does not exist yet reads as empty text, which lets the tests poll the log before its
// first line is written.
std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class HalvexStandInTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to
        // a literal.
        char pattern[] = "/tmp/halvex-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_root = std::string(pattern) + "/";
        setenv("KELO_HALVEX_LOG", (m_root + "events.log").c_str(), 1);
        // The environment outlives a test: the "-2" set by ConnectAnswerIsSettable would otherwise
        // reach whichever test runs next in this process.
        unsetenv("KELO_HALVEX_CONNECT_RESULT");
        m_library = DynamicLibrary::Load(KELO_BIN_DIR "/libHalvex.so");
        ASSERT_TRUE(m_library) << DynamicLibrary::LastError();
        m_connect = reinterpret_cast<HalvexConnectProc>(m_library->GetProcAddress("Connect"));
        ASSERT_NE(m_connect, nullptr);
    }
    void TearDown() override {
        m_library.reset();
        std::filesystem::remove_all(m_root);
    }
    void Script(const std::string& text) {
        std::ofstream(m_root + "script.txt") << text;
        setenv("KELO_HALVEX_SCRIPT", (m_root + "script.txt").c_str(), 1);
    }
    std::string Log() { return ReadText(m_root + "events.log"); }

    std::string m_root;
    std::unique_ptr<DynamicLibrary> m_library;
    HalvexConnectProc m_connect = nullptr;
};

TEST_F(HalvexStandInTest, ScriptDrivesTheServer) {
    Script(
        "# comment\nsignin alice pw\n\nstart w1 2\nstop w1\nremove w1\nwait 50\nsignout\nproperty a "
        "b\nbogus\nexit\n");
    RecordingServer server;
    Factory factory(&server);
    EXPECT_EQ(m_connect(&factory), 1);
    // Commands run from a window timer, so nothing happens until this thread pumps messages;
    // "ScriptEnd" in the log marks the script as finished.
    ASSERT_TRUE(PumpMessagesUntil([&] { return Log().find("ScriptEnd") != std::string::npos; }, 5000))
        << Log();
    // "property" and "bogus" reach no server call, yet "exit" after them does: a refused command
    // does not end the script.
    EXPECT_EQ(server.calls, (std::vector<std::string>{"SetListener", "Login alice pw", "StartWidget w1 2",
                                                      "StopWidget w1", "RemoveWidget w1", "Logout", "Exit"}));
    std::string log = Log();
    // Searching backwards from position 0 can match only at the very start, so this checks that
    // "Connect" is the first line.
    EXPECT_EQ(log.rfind("Connect server=1 config=0\n", 0), 0u) << log;
    EXPECT_NE(log.find("Script property a b : no config\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Script signin alice ***\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("pw"), std::string::npos) << log;
    EXPECT_NE(log.find("ScriptError unknown command\n"), std::string::npos) << log;
}

// A password (or any word) with white space in it is given in double quotes.
TEST_F(HalvexStandInTest, QuotedWordsHoldWhiteSpace) {
    // After C++ unescaping the second line reads start "a \"b\" \\c" 2, whose quoted word is a "b"
    // \c. The third line leaves its quote open. The last separates its words with a tab and ends
    // in spaces, which must not add an empty word.
    Script("signin demo \"p&ss word\"\nstart \"a \\\"b\\\" \\\\c\" 2\nsignin \"open quote\nstop\tw1  \n");
    RecordingServer server;
    Factory factory(&server);
    ASSERT_EQ(m_connect(&factory), 1);
    ASSERT_TRUE(PumpMessagesUntil([&] { return Log().find("ScriptEnd") != std::string::npos; }, 5000))
        << Log();
    // The line with the open quote gives no Login at all, and the line after it still runs.
    EXPECT_EQ(server.calls, (std::vector<std::string>{"SetListener", "Login demo p&ss word",
                                                      "StartWidget a \"b\" \\c 2", "StopWidget w1"}));
    std::string log = Log();
    EXPECT_NE(log.find("Script signin demo ***\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("p&ss"), std::string::npos) << log;
    EXPECT_NE(log.find("ScriptError unclosed quote\n"), std::string::npos) << log;
}

TEST_F(HalvexStandInTest, WaitFileHoldsTheScriptUntilTheFileExists) {
    Script("waitfile " + m_root + "ready now\nstart w1 2\n");
    RecordingServer server;
    Factory factory(&server);
    ASSERT_EQ(m_connect(&factory), 1);
    // The condition is never true, so the loop runs for the full time and gives the timer its
    // chance to start w1 too early.
    PumpMessagesUntil([] { return false; }, 200);
    EXPECT_EQ(server.calls, std::vector<std::string>{"SetListener"});
    std::ofstream(m_root + "ready") << "1";  // not the file named: the path runs to the line's end
    PumpMessagesUntil([] { return false; }, 200);
    EXPECT_EQ(server.calls, std::vector<std::string>{"SetListener"});
    std::ofstream(m_root + "ready now") << "1";
    ASSERT_TRUE(PumpMessagesUntil([&] { return Log().find("ScriptEnd") != std::string::npos; }, 5000))
        << Log();
    EXPECT_EQ(server.calls, (std::vector<std::string>{"SetListener", "StartWidget w1 2"}));
}

TEST_F(HalvexStandInTest, ListenerLogsOneLinePerEvent) {
    unsetenv("KELO_HALVEX_SCRIPT");
    RecordingServer server;
    Factory factory(&server);
    ASSERT_EQ(m_connect(&factory), 1);
    ASSERT_NE(server.listener, nullptr);
    IServerListener* listener = server.listener;
    // Events are raised directly and each line is written before the call returns, so this test
    // needs no message pumping.
    listener->OnClientEvent(1);
    listener->OnWidgetRemoved("w1", 0);
    listener->OnWidgetsSwapped("a", "b");
    WidgetInfo info;
    info.id = "w2";
    info.flags = 0xa;
    listener->OnWidgetChanged(&info, 1);
    // Without a record the line ends after the two numbers, with no id or flags.
    listener->OnWidgetChanged(nullptr, 0);
    listener->OnLoginFinished(0);
    int handle = listener->PresentMessage("text", "caption", 0);
    EXPECT_EQ(listener->RunPresentedMessage(handle), 1);
    listener->OnClientClosing(1000);
    m_library.reset();
    EXPECT_EQ(Log(),
              "Connect server=1 config=0\nOnClientEvent 1\nOnWidgetRemoved w1 0\nOnWidgetsSwapped a b\n"
              "OnWidgetChanged 1 1 id=w2 flags=0xa\nOnWidgetChanged 0 0\n"
              "OnLoginFinished 0\nPresentMessage caption | text | 0\nRunPresentedMessage 1\n"
              "OnClientClosing 1000\nUnloaded\n");
}

TEST_F(HalvexStandInTest, ConnectAnswerIsSettable) {
    unsetenv("KELO_HALVEX_SCRIPT");
    setenv("KELO_HALVEX_CONNECT_RESULT", "-2", 1);
    // With a null server Start skips SetListener and still logs its line, and the settable answer
    // does not depend on what was found. The library is still loaded when the log is read, so no
    // "Unloaded" follows.
    Factory factory(nullptr);
    EXPECT_EQ(m_connect(&factory), -2);
    EXPECT_EQ(Log(), "Connect server=0 config=0\n");
}

}  // namespace
}  // namespace kelo
