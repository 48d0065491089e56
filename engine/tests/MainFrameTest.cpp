// The main frame: the client's commands, launching widgets, the reports sent back, the timers, the
// hand-over of a later engine's command line and the close.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "engine/EnginePaths.h"
#include "engine/HtmlWidgetWnd.h"
#include "engine/MainFrame.h"
#include "engine/tests/EngineTestSupport.h"
#include "engine/tests/FrameDoubles.h"
#include "platform/MessageLoop.h"
#include "protocol/FenwoCommand.h"
#include "tests/support/TestTime.h"

namespace kelo::engine_test {
namespace {

// Fixed values keep the expected rectangles independent of the real display. Centring takes 2 * 4
// = 8 pixels off the width and 19 + 4 = 23 off the height.
const ScreenMetrics kScreen{1280, 1024, 4, 4, 19};

TEST(ClampWidgetRectTest, Table) {
    struct Case {
        RECT in, out;
    } cases[] = {
        {{2, 50, 102, 150}, {5, 50, 105, 150}},  // left 2, width 100 -> left 5, width 100
        {{10, -20, 110, 80}, {10, 5, 110, 105}},
        {{1250, 10, 1350, 110}, {1175, 10, 1275, 110}},  // right edge kept 5 pixels inside
        {{10, 1000, 110, 1100}, {10, 919, 110, 1019}},
        {{100, 100, 300, 200}, {100, 100, 300, 200}},  // inside: unchanged
        {{0, 0, 2000, 50}, {-725, 5, 1275, 55}},       // wider than the screen: right edge at the margin
    };
    for (const Case& c : cases) {
        RECT r = c.in;
        // The rectangle moves and keeps its size: a bottom of 1100 becomes 1024 - 5 = 1019, so the
        // top goes from 1000 to 919. When both side margins cannot be kept, the right one wins:
        // 1275 - 2000 = -725.
        ClampWidgetRect(r, kScreen.cx, kScreen.cy);
        EXPECT_EQ(r, c.out) << c.in.left << "," << c.in.top;
    }
}

// Runs a real CMainFrame over a recording hub and window doubles. A test feeds it client
// documents, pumps the message loop, and then compares the calls the windows got with the
// documents the hub was given.
class MainFrameTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        // The hub and window doubles share these records, so a test can still read them after the
        // frame has destroyed the doubles.
        m_hub = std::make_shared<HubRecord>();
        m_log = std::make_shared<CallLog>();
    }
    void TearDown() override {
        // The frame goes first, while the fixture members its callbacks use and whatever the base
        // class set up still exist.
        m_frame.reset();
        EngineTest::TearDown();
    }

    // Builds the frame the way a launch does. The launch values have to be in place before
    // CreateFrame, which connects to the port and takes over the pending widget.
    void MakeFrame(int port = 5000, const std::string& launchPath = "", const std::string& launchId = "") {
        FrameServices services;
        services.createWindow = [this](HWND owner,
                                       const WidgetInstance& instance) -> std::unique_ptr<IWidgetStartupWnd> {
            // A null window stands for a widget kind that has no window, which the frame has to
            // treat as a failed start.
            if (m_noWindowKinds.count(instance.info.kind)) return nullptr;
            // The failure flag is read when a window is made, so a test may also set it after the
            // frame exists.
            return std::make_unique<WindowDouble>(owner, instance, m_log, m_createFails);
        };
        // Programs are only recorded here, and the flag decides whether the frame sees the start
        // succeed.
        services.startProgram = [this](const std::string& target) {
            m_programs.push_back(target);
            return m_programsStart;
        };
        services.clientRunning = [this] { return m_clientRunning; };
        services.screen = [] { return kScreen; };
        m_frame = std::make_unique<CMainFrame>(std::make_unique<RecordingHub>(m_hub), services);
        m_frame->Launch().hubPort = port;
        m_frame->Launch().pendingPath = launchPath;
        m_frame->Launch().pendingId = launchId;
        ASSERT_TRUE(m_frame->CreateFrame(false));
        // CreateFrame only queues the launch of a pending widget; pumping carries it out before
        // the test goes on.
        Pump();
    }

    void Pump() {
        // Handling one message can post another, so several passes are made to let such chains
        // finish.
        for (int i = 0; i < 5; ++i) PumpPendingMessages();
    }

    // A document from the client, as the hub hands it over: with its zero byte.
    void FromClient(const std::string& text, int type = 100, bool routed = false) {
        VorraPeer peer{};
        // A peer is passed only for routed messages; a null peer marks a text that comes from the
        // client itself.
        m_frame->OnData(type, text.c_str(), static_cast<int>(text.size() + 1), routed ? &peer : nullptr);
        Pump();
    }

    // Builds a start command. The default of -1 for x and y gives no usable position, so the
    // widget gets its own rectangle; the extra text goes inside the widget element, for example an
    // update.
    std::string StartCommand(const std::string& id, const std::string& path, int x = -1, int y = -1,
                             const std::string& extra = "") {
        return "<fenwo cmd='widget' type='start' id=''><widget id='" + id + "' type='1'><file><![CDATA[" +
               path + "]]></file><position x='" + std::to_string(x) + "' y='" + std::to_string(y) + "' />" +
               extra + "</widget></fenwo>";
    }

    // The number inside the widget element is the result: 0 for a widget that started, 1 in the
    // failure report below.
    static std::string Started(const std::string& id) {
        return "<fenwo cmd='widget' type='start' id=''><widget id='" + id + "' type='0'>0</widget></fenwo>";
    }
    static std::string Failed(const std::string& id) {
        return "<fenwo cmd='widget' type='start' id=''><widget id='" + id + "' type='0'>1</widget></fenwo>";
    }
    static std::string Closed(const std::string& id) {
        return "<fenwo cmd='widget' type='close' id=''><widget id='" + id + "' type='0'></widget></fenwo>";
    }
    // Differs from the close report only in the widget's type: 1 for hidden, 0 for closed.
    static std::string Hidden(const std::string& id) {
        return "<fenwo cmd='widget' type='close' id=''><widget id='" + id + "' type='1'></widget></fenwo>";
    }

    // The 100 by 50 size in the manifest is what the centring test calculates with.
    std::string HtmlPackage(const std::string& id) {
        return MakePackage(id + ".fenwo", {{"index.xml", Manifest("ID='" + id +
                                                                  "' Version='1.0' StartupFile='index.html' "
                                                                  "OrigWidth='100' OrigHeight='50'")},
                                           {"index.html", "<html/>"}});
    }

    std::shared_ptr<HubRecord> m_hub;
    std::shared_ptr<CallLog> m_log;
    std::unique_ptr<CMainFrame> m_frame;
    // Kinds listed here get no window from the createWindow service.
    std::set<int> m_noWindowKinds;
    // Makes the window double's creation fail although the object itself exists.
    bool m_createFails = false;
    bool m_clientRunning = true;
    std::vector<std::string> m_programs;
    bool m_programsStart = true;
};

TEST_F(MainFrameTest, CreationConnectsWithTheEngineIdentity) {
    WriteSettings("EnginePeerIdentity=engine-secret\n");
    MakeFrame(5123);
    EXPECT_EQ(m_hub->connectPorts, std::vector<int>{5123});
    EXPECT_EQ(m_hub->connectIdentity, "engine-secret");

    // The reconnect tick connects again only while not connected.
    m_frame->WindowProc(WM_TIMER, kReconnectTimer, 0);
    EXPECT_EQ(m_hub->connectPorts.size(), 1u);
    // States 0 and 2 both count as not connected, so each of the next two ticks adds one attempt:
    // 1 + 2 = 3.
    m_hub->state = 0;
    m_frame->WindowProc(WM_TIMER, kReconnectTimer, 0);
    m_hub->state = 2;
    m_frame->WindowProc(WM_TIMER, kReconnectTimer, 0);
    EXPECT_EQ(m_hub->connectPorts.size(), 3u);
}

TEST_F(MainFrameTest, WithoutTheHubWidgetsStillStart) {
    class NoHub : public CVorraclient_ {
    public:
        // A hub client that cannot be loaded leaves the frame without a connection for its whole
        // life.
        bool Load() override { return false; }
    };
    FrameServices services = DefaultFrameServices();
    services.createWindow = [this](HWND owner,
                                   const WidgetInstance& instance) -> std::unique_ptr<IWidgetStartupWnd> {
        return std::make_unique<WindowDouble>(owner, instance, m_log, false);
    };
    services.clientRunning = [] { return true; };
    m_frame = std::make_unique<CMainFrame>(std::make_unique<NoHub>(), services);
    m_frame->Launch().hubPort = 5000;
    m_frame->Launch().pendingPath = MakeFlashPackage("a");
    ASSERT_TRUE(m_frame->CreateFrame(false));
    Pump();
    EXPECT_EQ(m_frame->RunningWidgets().count("a"), 1u);
    // Hub data, the reconnect tick and the close all touch the hub, so each has to get by without
    // one.
    m_frame->OnData(100, "x", 2, nullptr);
    m_frame->WindowProc(WM_TIMER, kReconnectTimer, 0);
    PostMessage(m_frame->GetHwnd(), WM_CLOSE, 0, 0);
    Pump();
}

TEST_F(MainFrameTest, NoPortNoConnect) {
    MakeFrame(-1);
    // The state alone would call for a reconnect; the missing port is what prevents it.
    m_hub->state = 2;
    m_frame->WindowProc(WM_TIMER, kReconnectTimer, 0);
    EXPECT_TRUE(m_hub->connectPorts.empty());
}

TEST_F(MainFrameTest, StartCommandLaunchesAFlashWidgetAndReportsIt) {
    MakeFrame();
    std::string package = MakeFlashPackage("w1");
    // Position 2,50: the window keeps its size and moves inside the margin.
    FromClient(
        StartCommand("w1", package, 2, 50, "<update type='7'><context><![CDATA[ctx]]></context></update>"));
    std::string unpacked = m_root + "tmp/w1/main.swf";
    // The order matters: the content is loaded before the window is raised, and the update comes
    // last, when there is content to receive it. Moving the left edge from 2 to 5 puts the right
    // edge at 213, so the width stays 208.
    EXPECT_EQ(*m_log, (CallLog{"w1 Create 80000000 none 5,50,213,173 80", "w1 Reparent 0 80000 0",
                               "w1 LoadContent " + unpacked + " show", "w1 ReapplyTopmost", "w1 BringToTop",
                               "w1 Update 7 ctx"}));
    // Stops the test here on a wrong count, because the first element is read next.
    ASSERT_EQ(m_hub->sent.size(), 1u);
    EXPECT_EQ(m_hub->sent[0].type, 100);
    EXPECT_FALSE(m_hub->sent[0].routed);
    // The text alone: the hub client appends the zero byte that ends it.
    EXPECT_EQ(m_hub->sent[0].bytes, Started("w1"));

    // The same package again: raised, no second report.
    m_log->clear();
    // The widget is found running under its id, so it is neither created nor loaded again.
    FromClient(StartCommand("w1", package));
    EXPECT_EQ(*m_log, CallLog{"w1 BringToTop"});
    EXPECT_EQ(m_hub->sent.size(), 1u);
}

TEST_F(MainFrameTest, HtmlWidgetWithoutPositionUsesItsCentredRectangle) {
    MakeFrame();
    // Only x is missing, yet y = 30 is dropped as well: a position counts only when it is
    // complete.
    FromClient(StartCommand("h1", HtmlPackage("h1"), -1, 30));
    // Centred: x = (1280 - 8 - 100) / 2, y = (1024 - 50 - 23) / 2
    ASSERT_FALSE(m_log->empty());
    // The window is larger than the content by its frame: 100 + 8 = 108 wide, from 586 to 694, and
    // 50 + 23 = 73 high, from 475 to 548.
    EXPECT_EQ((*m_log)[0], "h1 Create 80000000 none 586,475,694,548 80080");
    EXPECT_EQ(m_hub->Documents(), std::vector<std::string>{Started("h1")});
}

TEST_F(MainFrameTest, FailedStarts) {
    MakeFrame();
    // This package is valid in itself, so only its place outside the package folder can make the
    // start fail.
    std::string elsewhere = MakeFlashPackage("out", "", m_root + "elsewhere/");
    WriteFile(m_install + "widgets/broken.fenwo", "not a package");
    std::string app =
        MakePackage("app.fenwo", {{"index.xml", Manifest("ID='app' Version='2.0' type='app' "
                                                         "regkey='SOFTWARE\\X' regname='Path'")}});
    // The package below is valid too; its start fails only because its kind gets no window.
    m_noWindowKinds = {kWidgetKindHtml};
    std::string html = HtmlPackage("h1");
    struct Case {
        std::string id, path, report;
    } cases[] = {
        {"given", m_install + "widgets/missing.fenwo", Failed("given")},
        // Without an id, the package file's name, which is the widget's id.
        {"", m_install + "widgets/missing.fenwo", Failed("missing")},
        {"", m_install + "widgets/missing.zip", ""},  // nobody to tell
        {"given", elsewhere, Failed("given")},        // outside the package folder
        {"given", m_install + "widgets/../../elsewhere/out.fenwo", Failed("given")},
        {"given", m_install + "widgets/broken.fenwo", Failed("given")},
        {"given", app, Failed("app")},  // kind 6: the package's id is reported
        {"given", html, Failed("h1")},  // a kind without a window yet
    };
    // Once a package has been read, its own id replaces the one in the command, as in the last two
    // rows. Before that the command's id is used, or the file name without .fenwo. The path with
    // two parent steps begins in the package folder but leads out of it, so comparing only its
    // beginning would let it through.
    for (const Case& c : cases) {
        m_hub->sent.clear();
        FromClient(StartCommand(c.id, c.path));
        EXPECT_EQ(m_hub->Documents(),
                  c.report.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.report})
            << c.path;
    }
    // No failed start may leave an entry behind, or a later start of the same id would be taken
    // for a running widget.
    EXPECT_TRUE(m_frame->RunningWidgets().empty());
    EXPECT_TRUE(m_log->empty());
}

TEST_F(MainFrameTest, WindowThatCannotBeCreatedIsAFailedStart) {
    m_createFails = true;
    MakeFrame();
    FromClient(StartCommand("w1", MakeFlashPackage("w1")));
    // Here the window object was made and only its creation failed; the outcome is the same as for
    // a kind without a window.
    EXPECT_EQ(m_hub->Documents(), std::vector<std::string>{Failed("w1")});
    EXPECT_TRUE(m_frame->RunningWidgets().empty());
}

TEST_F(MainFrameTest, ProgramWidgetsStartEveryTimeAndAreNotRegistered) {
    MakeFrame();
    std::string package = MakePackage(
        "tool.fenwo",
        {{"index.xml", Manifest("ID='tool' Version='1.0' StartupFile='tool.exe'")}, {"tool.exe", "binary"}});
    FromClient(StartCommand("tool", package));
    FromClient(StartCommand("tool", package));
    // With no entry among the running widgets there is nothing to raise, so the second command
    // starts the program again.
    EXPECT_EQ(m_programs,
              (std::vector<std::string>{m_root + "tmp/tool/tool.exe", m_root + "tmp/tool/tool.exe"}));
    EXPECT_TRUE(m_frame->RunningWidgets().empty());
    // A program that starts is not reported at all; the client hears only of failures.
    EXPECT_TRUE(m_hub->sent.empty());

    // A program that cannot run is a failed start.
    m_programsStart = false;
    FromClient(StartCommand("tool", package));
    EXPECT_EQ(m_hub->Documents(), std::vector<std::string>{Failed("tool")});
}

TEST_F(MainFrameTest, ProgramWidgetRunsTheUnpackedProgramItNames) {
    // The default startProgram is kept here, so the unpacked file really runs. The client check is
    // replaced so that the frame does not depend on a running client.
    FrameServices services = DefaultFrameServices();
    services.clientRunning = [] { return true; };
    services.screen = [] { return kScreen; };
    m_frame = std::make_unique<CMainFrame>(std::make_unique<RecordingHub>(m_hub), services);
    m_frame->Launch().hubPort = 5000;
    ASSERT_TRUE(m_frame->CreateFrame(false));
    // The program leaves a mark beside itself; the other file of the package stays as it was unpacked.
    std::string package =
        MakePackage("tool.fenwo",
                    {{"index.xml", Manifest("ID='tool' Version='1.1' type='exe' StartupFile='bin\\run.sh'")},
                     {"bin\\run.sh", "#!/bin/sh\n: > \"$0.ran\"\n"},
                     {"other.sh", "#!/bin/sh\n"}});
    FromClient(StartCommand("tool", package));
    // The backslash in the package's file name becomes a folder on disk.
    std::string program = m_root + "tmp/tool/bin/run.sh";
    // The program runs on its own after the start, so its mark is waited for while messages go on
    // being handled.
    EXPECT_TRUE(PumpMessagesUntil([&] { return PathExists(program + ".ran"); }, 30000));
    // Only the file named as StartupFile is made executable; the rest of the package gets no such
    // right.
    EXPECT_EQ(access(program.c_str(), X_OK), 0);
    EXPECT_NE(access((m_root + "tmp/tool/other.sh").c_str(), X_OK), 0);
    EXPECT_TRUE(m_hub->sent.empty());

    // A program file that cannot be run (not a program at all) is reported.
    std::string broken = MakePackage(
        "junk.fenwo", {{"index.xml", Manifest("ID='junk' Version='1.1' type='exe' StartupFile='junk.bin'")},
                       {"junk.bin", std::string("\x01\x02\x03", 3)}});
    FromClient(StartCommand("junk", broken));
    EXPECT_EQ(m_hub->Documents(), std::vector<std::string>{Failed("junk")});
}

TEST_F(MainFrameTest, CloseHideUpdateTopmostAndMessages) {
    MakeFrame();
    FromClient(StartCommand("a", MakeFlashPackage("a")));
    FromClient(StartCommand("b", MakeFlashPackage("b")));
    // Clears what the two starts left, so that the comparisons below hold only the later commands.
    m_hub->sent.clear();
    m_log->clear();

    // The second widget of this command is not running and is passed over without stopping the
    // first.
    FromClient(
        "<fenwo cmd='widget' type='update' id=''><widget id='a' type='1'><update type='3'><context>"
        "<![CDATA[c]]></context></update></widget><widget id='zz' type='1'><update type='1'/></widget>"
        "</fenwo>");
    FromClient("<fenwo cmd='widget' type='alltopmost' id=''><topmost>1</topmost></fenwo>");
    // An empty value is ignored and not read as 0, so the windows get no second call.
    FromClient("<fenwo cmd='widget' type='alltopmost' id=''><topmost></topmost></fenwo>");
    // Only a widget element of type recieve is delivered, and in it only a message that has a
    // text: message 8 and the one for a are dropped. The text arrives as CDATA and is handed on
    // escaped, so a<b> becomes a&lt;b&gt;.
    FromClient(
        "<fenwo cmd=\"widget\" type=\"message\" id=\"\"><widget id=\"b\" type=\"recieve\"><context>"
        "<message id=\"9\"><from>f&amp;1</from><text><![CDATA[a<b>]]></text></message>"
        "<message id=\"8\"><from>f</from></message></context></widget>"
        "<widget id=\"a\" type=\"other\"><context><message id=\"1\"><from>x</from><text>y</text></message>"
        "</context></widget></fenwo>");
    EXPECT_EQ(*m_log,
              (CallLog{"a Update 3 c", "a SetAllTopmost 1", "b SetAllTopmost 1",
                       "b DeliverMessage <id>9</id><from>f&amp;1</from><message>a&lt;b&gt;</message>"}));

    m_log->clear();
    FromClient(
        "<fenwo cmd='widget' type='close' id=''><widget id='a' type='0'/><widget id='b' type='1'/>"
        "<widget id='nobody' type='0'/></fenwo>");
    // Hiding also ends the widget; it differs in the call the window gets and in the report. Both
    // windows are deleted only after both close calls have been made.
    EXPECT_EQ(*m_log, (CallLog{"a Close", "b CloseAsHide", "a Delete", "b Delete"}));
    EXPECT_EQ(m_hub->Documents(), (std::vector<std::string>{Closed("a"), Hidden("b")}));
    EXPECT_TRUE(m_frame->RunningWidgets().empty());
}

TEST_F(MainFrameTest, CloseWithoutWidgetsClosesAll) {
    MakeFrame();
    FromClient(StartCommand("a", MakeFlashPackage("a")));
    FromClient(StartCommand("b", MakeFlashPackage("b")));
    m_hub->sent.clear();
    // A close command that names no widget applies to all that are running, and each one is
    // reported.
    FromClient("<fenwo cmd='widget' type='close' id=''></fenwo>");
    EXPECT_EQ(m_hub->Documents(), (std::vector<std::string>{Closed("a"), Closed("b")}));
}

TEST_F(MainFrameTest, QuitClosesEveryWidgetReportsThemAndEnds) {
    MakeFrame();
    FromClient(StartCommand("a", MakeFlashPackage("a")));
    FromClient(StartCommand("b", MakeFlashPackage("b")));
    // A signed-in user is needed to see that quitting also clears the session.
    GetUserSession()->user = "u1";
    m_hub->sent.clear();
    FromClient("<fenwo cmd='quit' type='set' id=''/>");
    EXPECT_EQ(m_hub->Documents(), (std::vector<std::string>{Closed("a"), Closed("b")}));
    EXPECT_TRUE(m_hub->destroyed);
    EXPECT_EQ(GetUserSession()->user, "");
}

TEST_F(MainFrameTest, CloseOfTheFrameDeletesWindowsWithoutTheirCloseHandling) {
    MakeFrame();
    FromClient(StartCommand("a", MakeFlashPackage("a")));
    m_hub->sent.clear();
    m_log->clear();
    // Unlike the quit command, closing the frame's window tells the client nothing about its
    // widgets.
    PostMessage(m_frame->GetHwnd(), WM_CLOSE, 0, 0);
    Pump();
    EXPECT_EQ(*m_log, CallLog{"a Delete"});
    EXPECT_TRUE(m_hub->sent.empty());
    EXPECT_TRUE(m_hub->destroyed);
    // The key stays, without a window.
    ASSERT_EQ(m_frame->RunningWidgets().count("a"), 1u);
    EXPECT_EQ(m_frame->RunningWidgets().at("a"), nullptr);
}

// The hub's worker hands the client's texts over only while the frame has less than HubBacklog::kMaxBytes of
// them to handle: it waits meanwhile, so that the engine stops reading its hub connection instead of holding
// whatever the client sends; closing the frame lets a waiting worker go.
TEST_F(MainFrameTest, TheHubsWorkerWaitsWhileTheFrameHasMegabytesToHandle) {
    for (const bool close : {false, true}) {
        SCOPED_TRACE(close ? "the frame closes" : "the frame handles them");
        // The second round replaces the first round's frame, so its backlog starts empty.
        MakeFrame();
        const std::string text(1 << 20, 'x');  // no command: handled by being ignored
        std::atomic<int> handedOver{0};
        std::thread worker([&] {
            for (int i = 0; i < 6; ++i) {
                m_frame->OnData(100, text.c_str(), static_cast<int>(text.size() + 1), nullptr);
                // Counts calls that have returned, so a call still waiting inside OnData is not
                // included.
                ++handedOver;
            }
        });
        // Waits for the count without pumping messages, since pumping would empty the backlog. The
        // test run's own deadline cuts a longer limit short, so an hour means as long as the run
        // allows.
        auto reaches = [&](int count, std::chrono::milliseconds limit) {
            const auto until = std::min(kelo::test::TestDeadline(), kelo::test::TestClock::now() + limit);
            while (handedOver < count && kelo::test::TestClock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            return handedOver >= count;
        };
        ASSERT_TRUE(reaches(4, std::chrono::hours(1)));
        // Four texts of about one megabyte fill the backlog, so the fifth call must not return.
        // That can only be observed for a while, hence the short limit.
        EXPECT_FALSE(reaches(5, std::chrono::milliseconds(300)));
        if (close) PostMessage(m_frame->GetHwnd(), WM_CLOSE, 0, 0);
        Pump();
        // Handling the texts makes room for the last two, and so does closing the frame; in both
        // cases the worker finishes its six calls.
        EXPECT_TRUE(reaches(6, std::chrono::hours(1)));
        // The worker uses locals of this round by reference, so it has to end before they do.
        worker.join();
    }
}

TEST_F(MainFrameTest, ClientGoneClosesWidgetsAndEnds) {
    MakeFrame();
    FromClient(StartCommand("a", MakeFlashPackage("a")));
    // While the client runs, the probe changes nothing.
    m_frame->WindowProc(WM_TIMER, kClientProbeTimer, 0);
    EXPECT_FALSE(m_hub->destroyed);
    m_clientRunning = false;
    m_hub->sent.clear();
    m_frame->WindowProc(WM_TIMER, kClientProbeTimer, 0);
    Pump();
    // The client's end is treated like a quit: the widgets are closed one by one with their
    // reports before the frame goes.
    EXPECT_EQ(m_hub->Documents(), std::vector<std::string>{Closed("a")});
    EXPECT_TRUE(m_hub->destroyed);
}

TEST_F(MainFrameTest, SessionCommands) {
    MakeFrame();
    // An auth command without a type makes the engine ask for the session.
    FromClient("<fenwo cmd='auth' id=''/>");
    EXPECT_EQ(m_hub->Documents(),
              std::vector<std::string>{"<fenwo cmd='auth' type='get' id='1223'></fenwo>"});
    // Neither the root element's name nor the type's value matters here; the cmd attribute and the
    // user inside are enough.
    FromClient("<any cmd='auth' type='whatever'><tgc><usr>u7</usr></tgc></any>");
    EXPECT_EQ(GetUserSession()->user, "u7");
    EXPECT_EQ(ReplaceStartPlaceholders("/p?u={uid}"), "/p?u=u7");

    // Signed out: the placeholders, the login link and the data folders no longer name the user.
    FromClient(WriteEmptySessionAnswer());
    EXPECT_EQ(GetUserSession()->user, "");
    // Without a user the placeholder stays as written and is not replaced by an empty text.
    EXPECT_EQ(ReplaceStartPlaceholders("/p?u={uid}"), "/p?u={uid}");
    WidgetInstance instance;
    instance.info.id = "w1";
    EXPECT_EQ(GetInstanceFolder(instance), m_install + "widgets/w1/");
}

TEST_F(MainFrameTest, IgnoredHubMessages) {
    MakeFrame();
    GetUserSession()->user = "kept";
    // Taken as a valid answer, this would change the user to other, so each way of sending it
    // below must be turned away for the name to stay.
    const std::string answer = "<fenwo cmd='auth' type='set' id=''><tgc><usr>other</usr></tgc></fenwo>";
    FromClient(answer, 101);               // another type
    FromClient(answer, 100, true);         // routed from another peer, not the client
    FromClient("<fenwo cmd='auth'", 100);  // does not parse
    FromClient("<fenwo cmd='nothing' type='set'/>");
    EXPECT_EQ(GetUserSession()->user, "kept");
    EXPECT_TRUE(m_hub->sent.empty());
}

TEST_F(MainFrameTest, StartReportsWaitForTheHubOtherReportsAreDropped) {
    MakeFrame();
    m_hub->state = 0;
    FromClient(StartCommand("a", MakeFlashPackage("a")));
    FromClient(StartCommand("b", MakeFlashPackage("b")));
    FromClient(StartCommand("c", m_install + "widgets/missing.fenwo"));
    // A widget's own request is not kept for later, unlike the start reports queued above.
    PostWidgetRequest(m_frame->GetHwnd(), kWidgetSend, "a", "<x/>");
    // b closes before the hub has the engine: neither its start nor its close is reported.
    FromClient("<fenwo cmd='widget' type='close' id=''><widget id='b' type='0'/></fenwo>");
    Pump();
    EXPECT_TRUE(m_hub->sent.empty());
    // Connected, but the hub client sends nothing until the hub has authenticated the engine.
    m_hub->state = 1;
    m_hub->refusesSends = true;
    // The reports have to survive a refused send and stay queued for the next event.
    m_frame->OnEvent(1, 0, nullptr);
    Pump();
    EXPECT_TRUE(m_hub->sent.empty());
    m_hub->refusesSends = false;
    m_frame->OnEvent(2, 0, nullptr);
    Pump();
    // The failed start waited along with the successful one, and both go out in the order the
    // starts happened.
    EXPECT_EQ(m_hub->Documents(), (std::vector<std::string>{Started("a"), Failed("c")}));
    // Sent once.
    m_frame->OnEvent(2, 0, nullptr);
    Pump();
    EXPECT_EQ(m_hub->sent.size(), 2u);
}

TEST_F(MainFrameTest, TheLaunchStringsWidgetIsLaunchedOnceTheFrameRuns) {
    // The frame is built by hand because MakeFrame pumps at once, and the state between creation
    // and the first message is what counts here.
    FrameServices services;
    services.createWindow = [this](HWND owner,
                                   const WidgetInstance& instance) -> std::unique_ptr<IWidgetStartupWnd> {
        return std::make_unique<WindowDouble>(owner, instance, m_log, false);
    };
    services.startProgram = [](const std::string&) { return true; };
    services.clientRunning = [] { return true; };
    services.screen = [] { return kScreen; };
    m_frame = std::make_unique<CMainFrame>(std::make_unique<RecordingHub>(m_hub), services);
    m_frame->Launch().hubPort = 5000;
    m_frame->Launch().pendingPath = MakeFlashPackage("a");
    // Creating the frame returns at once, so that a later engine can find it while the widget's window is
    // still being made.
    ASSERT_TRUE(m_frame->CreateFrame(false));
    EXPECT_TRUE(m_log->empty());
    // The path is already taken although the launch is still queued, so nothing else can launch it
    // a second time.
    EXPECT_TRUE(m_frame->Launch().pendingPath.empty());
    Pump();
    EXPECT_EQ(m_frame->RunningWidgets().count("a"), 1u);
    EXPECT_EQ(m_hub->Documents(), std::vector<std::string>{Started("a")});
}

TEST_F(MainFrameTest, MessageBusRequests) {
    MakeFrame();
    // The quote in the id would end the attribute, so it is sent as &apos;, while the body is
    // passed on as the markup it already is.
    PostWidgetRequest(m_frame->GetHwnd(), kWidgetSubscribe, "w'1", "<type>1</type>");
    PostWidgetRequest(m_frame->GetHwnd(), kWidgetSend, "w1", "<m>x</m>");
    PostWidgetRequest(m_frame->GetHwnd(), kWidgetUnsubscribe, "w1", "");
    Pump();
    // The type words subscibe and unsubscibe are compared exactly as they go over the wire.
    EXPECT_EQ(
        m_hub->Documents(),
        (std::vector<std::string>{
            "<fenwo cmd='widget' type='message' id=''><widget id='w&apos;1' type='subscibe'><type>1</type>"
            "</widget></fenwo>",
            "<fenwo cmd='widget' type='message' id=''><widget id='w1' type='send'><m>x</m></widget></fenwo>",
            "<fenwo cmd='widget' type='message' id=''><widget id='w1' type='unsubscibe'></widget></fenwo>"}));
}

TEST_F(MainFrameTest, LaunchStringWidgetAtCreationAndHandOver) {
    std::string first = MakeFlashPackage("a");
    MakeFrame(5000, first, "a");
    EXPECT_EQ(m_hub->Documents(), std::vector<std::string>{Started("a")});
    EXPECT_TRUE(m_frame->Launch().pendingPath.empty());

    std::string second = MakeFlashPackage("b");
    // A later engine passes its whole command line on as one text, from which the running frame
    // takes the file, position, id and user.
    std::string text = "KeloFenwo://|port=5000|file=" + second + "|position=100,200|id=b|usr=u2|";
    COPYDATASTRUCT data;
    // This length includes the ending zero byte; the second hand-over below leaves it out, and
    // both forms are accepted.
    data.cbData = static_cast<DWORD>(text.size() + 1);
    data.lpData = text.data();
    m_frame->WindowProc(WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data));
    Pump();
    EXPECT_EQ(m_hub->Documents(), (std::vector<std::string>{Started("a"), Started("b")}));
    EXPECT_EQ(GetUserSession()->user, "u2");
    // The handed-over values are used once.
    EXPECT_TRUE(m_frame->Launch().pendingPath.empty());
    EXPECT_TRUE(m_frame->Launch().pendingId.empty());
    EXPECT_FALSE(m_frame->Launch().HasPendingPosition());

    // A hand-over without a file launches nothing, also not the previous one again.
    m_log->clear();
    // Only the user is given, so the session changes while no widget is started or raised.
    std::string bare = "KeloFenwo://|usr=u3";
    data.cbData = static_cast<DWORD>(bare.size());  // no zero byte: the length bounds the text
    data.lpData = bare.data();
    m_frame->WindowProc(WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data));
    Pump();
    EXPECT_TRUE(m_log->empty());
    EXPECT_EQ(GetUserSession()->user, "u3");
}

}  // namespace
}  // namespace kelo::engine_test
