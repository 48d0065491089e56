// libQuenta.so as the client loads it, against the message-server peer (tests/peers/messageserver.py):
// the bytes of every request, the replies and pushes as the host's callback sees them, however TCP cuts
// or joins them, the keep-alive, and the connection's ends.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "include/IQuenta.h"
#include "platform/DynamicLibrary.h"
#include "platform/MessageLoop.h"
#include "platform/Settings.h"
#include "tests/peers/LinePeerProcess.h"
#include "tests/support/PumpUntil.h"
#include "tests/support/TimeOutCheck.h"

namespace kelo {
namespace {

namespace fs = std::filesystem;
using peertest::LinePeerProcess;
using peertest::MessageServerArgv;

class Recorder : public IQuentaCallback {
public:
    void OnLogin(const std::string& user, int32_t* result) override {
        events.push_back("Login " + user + " " + std::to_string(result ? *result : -999));
    }
    void OnDownMsg(const std::string& type, const std::string& message) override {
        if (type == "flood") {
            // A host slower than the server: 10 us a push. Counted, not kept: how many arrive between
            // two turns of the loop's timer.
            const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(10);
            while (std::chrono::steady_clock::now() < until) {
            }
            ++flooded;
            lastFlooded = message;
            maxBetweenTicks = std::max(maxBetweenTicks, ++sinceTick);
            return;
        }
        events.push_back("Down " + type + " " + message);
    }
    void OnUpMsgResult(const std::string& to, const std::string& message, int32_t result) override {
        events.push_back("Up " + to + " " + message + " " + std::to_string(result));
    }
    void OnNotify(int32_t, const std::string&) override { events.push_back("Notify"); }

    // Within the test's own time: the events waited for are bound to come.
    bool Wait(const std::string& event) {
        return kelo::test::PumpUntil([&] { return Has(event); });
    }
    bool Has(const std::string& event) const {
        for (const std::string& e : events)
            if (e == event) return true;
        return false;
    }
    std::string All() const {
        std::string all;
        for (const std::string& e : events) all += e + "\n";
        return all;
    }
    std::vector<std::string> events;
    size_t flooded = 0, sinceTick = 0, maxBetweenTicks = 0;
    std::string lastFlooded;
};

class QuentaTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = fs::temp_directory_path() / ("quenta-" + std::to_string(getpid()));
        fs::create_directories(m_dir);
        WriteSettings("");
        m_library = DynamicLibrary::Load("Quenta.dll");
        ASSERT_TRUE(m_library) << DynamicLibrary::LastError();
        m_create = reinterpret_cast<CreateQuentaObjectProc>(m_library->GetProcAddress("CreateQuentaObject"));
        m_release =
            reinterpret_cast<ReleaseQuentaObjectProc>(m_library->GetProcAddress("ReleaseQuentaObject"));
        ASSERT_TRUE(m_create && m_release);
        ASSERT_TRUE(m_create(&m_quenta, &m_recorder));
        ASSERT_NE(m_quenta, nullptr);
    }
    void TearDown() override {
        if (m_quenta) {
            m_quenta->Stop();
            m_release(m_quenta);
        }
        m_peer.reset();
        unsetenv("KELO_SETTINGS");
        Settings::Reload();
        fs::remove_all(m_dir);
    }
    void WriteSettings(const std::string& lines) {
        std::ofstream(m_dir / "settings.conf") << lines;
        setenv("KELO_SETTINGS", (m_dir / "settings.conf").c_str(), 1);
        Settings::Reload();
    }
    // Starts the peer and the library's connection to it.
    void Connect(const std::vector<std::string>& options = {}) {
        m_peer = std::make_unique<LinePeerProcess>(MessageServerArgv(options));
        m_port = m_peer->WaitPort();
        ASSERT_GT(m_port, 0);
        m_started.Restart();
        ASSERT_TRUE(m_quenta->Start("127.0.0.1", m_port));
    }
    void SignIn() {
        ASSERT_TRUE(m_quenta->LoginST("fenwo", "ST-1", "1001"));
        ASSERT_TRUE(m_recorder.Wait("Login 1001 0")) << m_recorder.All() << m_peer->AllLines();
    }
    // Sends the peer a command and waits until it went out.
    void Tell(const std::string& command) {
        size_t sent = m_peer->Count("SENT");
        ASSERT_TRUE(m_peer->Send(command));
        ASSERT_TRUE(kelo::test::PumpUntil([&] { return m_peer->Count("SENT") > sent; }));
    }

    fs::path m_dir;
    kelo::test::Stopwatch m_started;  // from the last Start of Connect
    std::unique_ptr<DynamicLibrary> m_library;
    CreateQuentaObjectProc m_create = nullptr;
    ReleaseQuentaObjectProc m_release = nullptr;
    Recorder m_recorder;
    IQuenta* m_quenta = nullptr;
    std::unique_ptr<LinePeerProcess> m_peer;
    int m_port = 0;
};

TEST_F(QuentaTest, RequestsGoOutByteForByteEachWithAZeroByte) {
    Connect();
    // Queued before the connection is made: it waits for it.
    ASSERT_TRUE(m_quenta->LoginST("fenwo", "ST-1", "1001"));
    ASSERT_TRUE(m_peer->WaitLine("RECV MsgID=LoginRqST&ServiceType=fenwo&ST=ST-1&UserID=1001\\r\\n\\0"))
        << m_peer->AllLines();
    ASSERT_TRUE(m_recorder.Wait("Login 1001 0")) << m_recorder.All();
    // The token of the answer goes with every later request.
    ASSERT_TRUE(m_quenta->SendMsg("bob", "hi there=%20"));
    m_quenta->Logout();
    ASSERT_TRUE(m_quenta->HistoryMsg());
    ASSERT_TRUE(m_quenta->Login("fenwo", "al", "p=w"));
    const std::vector<std::string> expected = {
        "RECV MsgID=UpMsgRq&Token=4711&To=bob&Msg=hi there=%20\\r\\n\\0",
        "RECV MsgID=LogoutID&Token=4711\\r\\n\\0",
        "RECV MsgID=HisMsgRq&Token=4711\\r\\n\\0",
        "RECV MsgID=LoginRq&ServiceType=fenwo&User=al&Pwd=p=w\\r\\n\\0",
    };
    ASSERT_TRUE(m_peer->WaitLine(expected.back())) << m_peer->AllLines();
    std::vector<std::string> received;
    for (const std::string& line : m_peer->Lines())
        if (line.rfind("RECV ", 0) == 0) received.push_back(line);
    received.erase(received.begin());
    EXPECT_EQ(received, expected);
    ASSERT_TRUE(m_recorder.Wait("Up bob hi there=%20 0"));
    ASSERT_TRUE(m_recorder.Wait("Login al 0"));
}

TEST_F(QuentaTest, RequestsThatWouldChangeTheLineAreRefused) {
    Connect();
    SignIn();
    for (const std::string& bad :
         {std::string("a&b"), std::string("a\rb"), std::string("a\nb"), std::string("a\0b", 3)}) {
        EXPECT_FALSE(m_quenta->SendMsg("bob", bad));
        EXPECT_FALSE(m_quenta->SendMsg(bad, "x"));
        EXPECT_FALSE(m_quenta->LoginST("fenwo", bad, "1"));
        EXPECT_FALSE(m_quenta->Login("fenwo", "u", bad));
    }
    ASSERT_TRUE(m_quenta->SendMsg("bob", "fine"));
    ASSERT_TRUE(m_recorder.Wait("Up bob fine 0"));
    std::vector<std::string> received;
    for (const std::string& line : m_peer->Lines())
        if (line.rfind("RECV ", 0) == 0) received.push_back(line);
    EXPECT_EQ(received.size(), 2u) << m_peer->AllLines();
}

TEST_F(QuentaTest, RepliesReachTheHostHoweverTheyAreCutOrJoined) {
    Connect();
    SignIn();
    const std::string big(3000, 'x');
    struct Case {
        std::string command;
        std::vector<std::string> events;
    };
    const std::vector<Case> cases = {
        {"RAW MsgID=DownMsg&MsgType=t1&Msg=a%26b%3Dc\\r\\n\\0", {"Down t1 a&b=c"}},
        // The answer to a sent message comes back as received.
        {"RAW MsgID=UpMsgRs&Result=1&To=bob&Msg=a%26b\\r\\n\\0", {"Up bob a%26b 1"}},
        // Two lines in one segment, each handled once.
        {"RAW MsgID=DownMsg&MsgType=t2&Msg=one\\r\\n\\0MsgID=DownMsg&MsgType=t2&Msg=two\\r\\n\\0",
         {"Down t2 one", "Down t2 two"}},
        // Lines ended by their line end alone, and by a zero byte alone.
        {"RAW MsgID=DownMsg&MsgType=t3&Msg=one\\r\\nMsgID=DownMsg&MsgType=t3&Msg=two\\0",
         {"Down t3 one", "Down t3 two"}},
        // One byte per write.
        {"SPLIT MsgID=DownMsg&MsgType=t4&Msg=slow\\r\\n\\0", {"Down t4 slow"}},
        // Longer than one read.
        {"RAW MsgID=DownMsg&MsgType=t5&Msg=" + big + "\\r\\n\\0", {"Down t5 " + big}},
        // No token: 0, and the sign-in is still reported.
        {"RAW MsgID=LoginRs&Result=7\\r\\n\\0", {"Login 1001 7"}},
        {"RAW MsgID=LoginRs&Result=x&Token=y\\r\\n\\0", {"Login 1001 0"}},
    };
    for (const Case& c : cases) {
        const size_t before = m_recorder.events.size();
        Tell(c.command);
        for (const std::string& e : c.events)
            EXPECT_TRUE(m_recorder.Wait(e)) << c.command << "\n" << m_recorder.All();
        // Exactly these, once each.
        std::vector<std::string> got(m_recorder.events.begin() + static_cast<long>(before),
                                     m_recorder.events.end());
        EXPECT_EQ(got, c.events) << c.command;
    }
    // The token of a LoginRs without one is 0.
    ASSERT_TRUE(m_quenta->HistoryMsg());
    EXPECT_TRUE(m_peer->WaitLine("RECV MsgID=HisMsgRq&Token=0\\r\\n\\0")) << m_peer->AllLines();
    // Unknown messages and keep-alives from the server are ignored.
    const size_t before = m_recorder.events.size();
    Tell("RAW MsgID=KeepAlive\\r\\n\\0MsgID=Other&Result=0\\r\\n\\0&&\\r\\n\\0");
    Tell("RAW MsgID=DownMsg&MsgType=end&Msg=\\r\\n\\0");
    ASSERT_TRUE(m_recorder.Wait("Down end "));
    EXPECT_EQ(m_recorder.events.size(), before + 1);
}

// A server that pushes faster than the host handles: the pushes are handled as they are read, a bounded
// amount per turn of the loop, so the thread's timers still run and nothing piles up (before, the whole
// stream was read and held before the first line was handled).
TEST_F(QuentaTest, AFloodIsHandledAsItArrivesAndTheLoopStaysResponsive) {
    Connect();
    SignIn();
    constexpr size_t kLines = 100000;  // 43 bytes each, 4.3 MB
    size_t ticks = 0;
    UINT_PTR timer = SetThreadTimer(1, [&](UINT_PTR) {
        ++ticks;
        m_recorder.sinceTick = 0;
    });
    ASSERT_NE(timer, 0u);
    ASSERT_TRUE(m_peer->Send("FLOOD flood " + std::to_string(kLines)));
    EXPECT_TRUE(kelo::test::PumpUntil([&] { return m_recorder.flooded == kLines; })) << m_recorder.flooded;
    KillThreadTimer(timer);
    EXPECT_EQ(m_recorder.lastFlooded, "00099999");
    // A turn reads at most 64 KiB, 1525 of these lines, and takes this slow host 15 ms. The timer is due
    // after every full turn, but its tick is a posted message handled a turn later: at most two full turns
    // pass between ticks, and shorter turns hold no more than the 100 lines of the timer's 1 ms.
    EXPECT_LE(m_recorder.maxBetweenTicks, 2 * (65536 / 43 + 1) + 100) << "ticks " << ticks;
    EXPECT_GT(ticks, 10u);
    // The connection serves on.
    ASSERT_TRUE(m_quenta->SendMsg("bob", "after"));
    EXPECT_TRUE(m_recorder.Wait("Up bob after 0"));
}

TEST_F(QuentaTest, KeepAliveGoesOutOnItsPeriodWhileConnected) {
    WriteSettings("MessageServerKeepAliveMs=150\n");
    Connect();
    SignIn();
    // The third comes three periods after the start at the earliest, and not much later.
    const auto threePeriods = std::chrono::milliseconds(3 * 150);
    ASSERT_TRUE(kelo::test::PumpUntil([&] { return m_peer->Count("RECV MsgID=KeepAlive\\r\\n\\0") >= 3; },
                                      static_cast<int>(kelo::test::TimeOutLimit(threePeriods).count())))
        << m_peer->AllLines();
    EXPECT_TRUE(kelo::test::TookTimeOut(m_started.Elapsed(), threePeriods));
    // A closed connection sends nothing more, and Stop ends the keep-alive.
    Tell("CLOSE");
    ASSERT_TRUE(m_peer->WaitLine("CLOSED"));
    const size_t seen = m_peer->Lines().size();
    PumpMessagesUntil([] { return false; }, 500);
    EXPECT_EQ(m_peer->Lines().size(), seen) << m_peer->AllLines();
}

// A keep-alive that falls due while lines wait for the socket is skipped, so it never cuts into a line
// half written; once the lines have gone, the keep-alives go on.
TEST_F(QuentaTest, AKeepAliveDueWhileLinesWaitIsSkipped) {
    WriteSettings("MessageServerKeepAliveMs=50\n");
    Connect();
    SignIn();
    Tell("STALL");
    // More than the sockets hold: lines stay queued here, one of them half written.
    const std::string text(100000, 'k');
    constexpr int kLines = 100;
    for (int i = 0; i < kLines; ++i) ASSERT_TRUE(m_quenta->SendMsg("bob", std::to_string(i) + text));
    // Many keep-alive periods pass meanwhile.
    PumpMessagesUntil([] { return false; }, 600);
    Tell("RESUME");
    const std::string last =
        "RECV MsgID=UpMsgRq&Token=4711&To=bob&Msg=" + std::to_string(kLines - 1) + text + "\\r\\n\\0";
    ASSERT_TRUE(kelo::test::PumpUntil([&] { return m_peer->Find(last) != std::string::npos; }));
    int requests = 0, first = -1, lastAt = -1;
    const std::vector<std::string> lines = m_peer->Lines();
    for (int i = 0; i < static_cast<int>(lines.size()); ++i) {
        if (lines[i].rfind("RECV MsgID=UpMsgRq", 0) != 0) continue;
        ++requests;
        if (first < 0) first = i;
        lastAt = i;
        EXPECT_EQ(lines[i].find("KeepAlive"), std::string::npos) << "a request cut by a keep-alive";
    }
    EXPECT_EQ(requests, kLines);
    for (int i = first; i <= lastAt; ++i) EXPECT_EQ(lines[i].find("KeepAlive"), std::string::npos) << i;
    const size_t keepAlives = m_peer->Count("RECV MsgID=KeepAlive\\r\\n\\0");
    EXPECT_TRUE(
        kelo::test::PumpUntil([&] { return m_peer->Count("RECV MsgID=KeepAlive\\r\\n\\0") > keepAlives; }));
}

TEST_F(QuentaTest, AClosedConnectionKeepsItsLinesUntilTheNextStart) {
    Connect();
    SignIn();
    Tell("CLOSE");
    ASSERT_TRUE(m_peer->WaitLine("CLOSED"));
    PumpMessagesUntil([] { return false; }, 100);
    ASSERT_TRUE(m_quenta->SendMsg("bob", "later"));
    PumpMessagesUntil([] { return false; }, 200);
    EXPECT_EQ(m_peer->Find("RECV MsgID=UpMsgRq&Token=4711&To=bob&Msg=later\\r\\n\\0"), std::string::npos);
    // Started again, the waiting line goes out on the new connection.
    ASSERT_TRUE(m_quenta->Start("127.0.0.1", m_port));
    EXPECT_TRUE(m_recorder.Wait("Up bob later 0")) << m_peer->AllLines();
}

TEST_F(QuentaTest, ASecondStartEndsTheFirstConnection) {
    Connect();
    SignIn();
    LinePeerProcess second(MessageServerArgv({"--token", "99"}));
    const int port = second.WaitPort();
    ASSERT_GT(port, 0);
    ASSERT_TRUE(m_quenta->Start("localhost", port));
    ASSERT_TRUE(m_peer->WaitLine("CLOSED"));
    ASSERT_TRUE(second.WaitLine("CONNECTED"));
    const size_t before = m_recorder.events.size();
    ASSERT_TRUE(m_quenta->LoginST("fenwo", "ST-2", "1001"));
    ASSERT_TRUE(kelo::test::PumpUntil([&] { return m_recorder.events.size() > before; }));
    ASSERT_TRUE(m_quenta->SendMsg("bob", "two"));
    EXPECT_TRUE(second.WaitLine("RECV MsgID=UpMsgRq&Token=99&To=bob&Msg=two\\r\\n\\0")) << second.AllLines();
}

TEST_F(QuentaTest, StartFailsForAnAddressThatDoesNotResolveOrAPortOutOfRange) {
    // A label longer than 63 characters is refused by the resolver itself, without asking any server.
    EXPECT_FALSE(m_quenta->Start(std::string(70, 'x') + ".invalid", 3500));
    EXPECT_FALSE(m_quenta->Start("", 3500));
    EXPECT_FALSE(m_quenta->Start("127.0.0.1", 0));
    EXPECT_FALSE(m_quenta->Start("127.0.0.1", 70000));
}

TEST_F(QuentaTest, ACreateIntoAHeldPointerMakesNothing) {
    IQuenta* held = m_quenta;
    EXPECT_FALSE(m_create(&held, &m_recorder));
    EXPECT_EQ(held, m_quenta);
    EXPECT_TRUE(m_release(nullptr));
}

}  // namespace
}  // namespace kelo
