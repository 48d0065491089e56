/*
 * Drives the real main window, CFenwoFrame, with fake services that append their calls to one
 * shared event list, so a test can compare the exact order of what the window did. The fixture
 * prepares a private install folder and a CFenwoApp, a test chooses which service factories to
 * supply, and Start creates the window, which is then exercised with sent messages, posted
 * messages or timers. Creation itself records events, so tests that compare the whole list clear
 * it after Start. The fakes keep references to the fixture's list, so a frame has to be gone
 * before the fixture is.
 */
#include <atomic>
#include <deque>
#include <thread>
#include <vector>

#include "client/core/FenwoApp.h"
#include "client/core/FenwoConfig.h"
#include "client/core/FenwoFrame.h"
#include "client/core/tests/FenwoTestSupport.h"
#include "platform/MessageLoop.h"
#include "platform/RegisteredMessage.h"
#include "platform/WindowFinder.h"
#include "tests/support/PumpUntil.h"

namespace kelo {
namespace {

using Events = std::vector<std::string>;

// Destruction is recorded as well as the calls. The close test depends on that: its expected list
// ends in "hub.Stop" with no "hub.deleted", so the hub object outlives the shutdown.
class FakeHub : public IFrameHub {
public:
    FakeHub(Events& events, bool starts) : m_events(events), m_starts(starts) {}
    ~FakeHub() override { m_events.push_back("hub.deleted"); }
    bool Start() override {
        m_events.push_back("hub.Start");
        return m_starts;
    }
    bool SendToAll(const std::string& document) override {
        m_events.push_back("hub.SendToAll " + document);
        return true;
    }
    bool SendToEngine(const std::string& document) override {
        m_events.push_back("hub.SendToEngine " + document);
        return true;
    }
    void SendSessionAnswer() override { m_events.push_back("hub.SendSessionAnswer"); }
    void Stop() override { m_events.push_back("hub.Stop"); }
    bool IsEngineConnected() override { return false; }
    int HubPort() const override { return 0; }
    void SetEngineCommandHandler(EngineCommandHandler) override {}

private:
    Events& m_events;
    bool m_starts;
};

class FakeWidgetService : public IFrameWidgetService {
public:
    // The answers are taken by value, so each service consumes its own copy. A test has to fill
    // the fixture's queue before it creates the window.
    FakeWidgetService(Events& events, std::deque<int> queueAnswers)
        : m_events(events), m_queueAnswers(std::move(queueAnswers)) {}
    ~FakeWidgetService() override { m_events.push_back("widget.deleted"); }
    IFenwoServer* Server() override { return nullptr; }
    int LoadPackageInfo() override {
        m_events.push_back("widget.LoadPackageInfo");
        return 1;
    }
    int SavePackageInfo() override {
        m_events.push_back("widget.SavePackageInfo");
        return 1;
    }
    void Shutdown() override { m_events.push_back("widget.Shutdown"); }
    void NotifyListener(int code) override {
        m_events.push_back("widget.NotifyListener " + std::to_string(code));
    }
    // Plays back the scripted answers from the front and answers 0 once they are used up, like an
    // empty queue. With {1, 0, 1} the calls give 1, 0, 1 and then 0 for good.
    int StartNextQueued() override {
        m_events.push_back("widget.StartNextQueued");
        if (m_queueAnswers.empty()) return 0;
        int answer = m_queueAnswers.front();
        m_queueAnswers.pop_front();
        return answer;
    }
    void RunLogout(WPARAM kind) override { m_events.push_back("widget.RunLogout " + std::to_string(kind)); }
    // The 7 differs from the 0, 1 and -1 that the window gives by itself for copied data, so a 7
    // coming out of SendMessage shows that the service's answer was passed on unchanged.
    int ExecuteSchemeCommand(const char* text) override {
        m_events.push_back(std::string("widget.Scheme ") + text);
        return 7;
    }
    int OnEngineCommand(const std::string&) override { return 0; }
    void AnnounceWidgets() override {}
    int TakePendingStart(WidgetInfo&) override { return 0; }
    int CopyWidgetInfo(WidgetInfo&, const std::string&) override { return 0; }
    bool FetchServiceTicket(std::string&, std::string&) override { return false; }
    int ShowMessage(const std::string&, const std::string&, int) override { return 0; }
    void OnEnginePeerLeft() override { m_events.push_back("widget.OnEnginePeerLeft"); }

private:
    Events& m_events;
    std::deque<int> m_queueAnswers;
};

class FakeReport : public IFrameOnlineReport {
public:
    explicit FakeReport(Events& events) : m_events(events) {}
    ~FakeReport() override { m_events.push_back("report.deleted"); }
    void ReportOnline(const std::string& userId, const std::string& version) override {
        m_events.push_back("report.Online " + userId + " " + version);
    }
    void ReportDone() override { m_events.push_back("report.Done"); }

private:
    Events& m_events;
};

// Destruction is not recorded here, so the release of this object does not appear in the expected
// shutdown order.
class FakeMail : public IFrameMailCount {
public:
    explicit FakeMail(Events& events) : m_events(events) {}
    void Request() override { m_events.push_back("mail.Request"); }

private:
    Events& m_events;
};

class FenwoFrameTest : public fenwo_test::PrivateEnvironmentTest {
protected:
    // The base fixture has to run first because it creates m_install and redirects the registry.
    // Install_Dir is written before the app is built, and a later test counts on the client's
    // paths answering m_install.
    void SetUp() override {
        PrivateEnvironmentTest::SetUp();
        SetInstallDir(m_install);
        m_app = std::make_unique<CFenwoApp>(FrameServiceFactories{});
    }
    // The frame goes first, while the app and the private folder still exist. Deleting a null
    // pointer does nothing, so a test whose frame is already gone must set m_frame to nullptr
    // itself, or the same object would be deleted twice.
    void TearDown() override {
        delete m_frame;  // a frame that deleted itself has cleared this through MainWindowDeleted-free path
        m_app.reset();
        PrivateEnvironmentTest::TearDown();
    }

    // A false flag leaves that factory empty, which stands for a client without the service; the
    // mail factory is always supplied. The lambdas read m_events and m_queueAnswers when the
    // window calls them, not when this method runs.
    FrameServiceFactories Factories(bool hub = true, bool widget = true, bool report = true) {
        FrameServiceFactories factories;
        if (hub) factories.hub = [this](CFenwoFrame&) { return std::make_unique<FakeHub>(m_events, true); };
        if (widget)
            factories.widgetService = [this](HWND, UINT message) {
                EXPECT_EQ(message, WM_WIDGET_COMMAND);
                return std::make_unique<FakeWidgetService>(m_events, m_queueAnswers);
            };
        if (report) factories.onlineReport = [this](HWND) { return std::make_unique<FakeReport>(m_events); };
        factories.mailCount = [this] { return std::make_unique<FakeMail>(m_events); };
        return factories;
    }

    // The frame is kept as a raw pointer in m_frame, for TearDown or the test to delete. EXPECT is
    // used because ASSERT needs a function that returns void.
    HWND Start(FrameServiceFactories factories) {
        m_frame = new CFenwoFrame(std::move(factories));
        EXPECT_EQ(m_frame->CreateFrame(), 1);
        return m_frame->GetHwnd();
    }

    // Sends a mutable copy because the window writes an end mark into the buffer, which must not
    // reach the caller's string. A null argument gives a null data pointer and an empty string
    // gives a valid pointer with size 0, so both cases can be told apart. The local copy lives
    // long enough since SendMessage returns only after the message is handled.
    LRESULT SendCopyData(ULONG_PTR kind, const std::string* bytes) {
        COPYDATASTRUCT data;
        std::string copy = bytes ? *bytes : std::string();
        data.dwData = kind;
        data.cbData = static_cast<DWORD>(copy.size());
        data.lpData = bytes ? copy.data() : nullptr;
        return SendMessage(m_frame->GetHwnd(), WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data));
    }

    // Tells only that an event occurred, not when or how often; tests that care about order
    // compare the whole list.
    bool Has(const std::string& event) const {
        return std::find(m_events.begin(), m_events.end(), event) != m_events.end();
    }

    Events m_events;
    std::deque<int> m_queueAnswers;
    std::unique_ptr<CFenwoApp> m_app;
    // Raw because the window can delete its own frame, as it does on WM_CLIENT_QUIT.
    CFenwoFrame* m_frame = nullptr;
};

TEST_F(FenwoFrameTest, CreationStartsTheServicesInOrder) {
    HWND window = Start(Factories());
    // Code 5 comes last and is missing in the test where connecting fails, so the listener hears
    // it only after a successful connect.
    EXPECT_EQ(m_events, (Events{"hub.Start", "widget.LoadPackageInfo", "widget.NotifyListener 5"}));
    EXPECT_NE(HalvexLog().find("Connect server=0 config=1"), std::string::npos);
    EXPECT_NE(m_frame->OnlineReport(), nullptr);
    EXPECT_EQ(m_frame->GetConfig(), m_frame->Config());
    EXPECT_NE(m_frame->Session(), nullptr);
    EXPECT_EQ(FindWindow(kClientWindowClass, kClientWindowTitle), window);
    EXPECT_TRUE(std::filesystem::exists(m_install + "config"));
}

// Empty factories are allowed: creation still answers 1, the accessors give null and the connect
// step is still carried out.
TEST_F(FenwoFrameTest, WithoutServicesTheWindowStillRuns) {
    Start(Factories(false, false, false));
    EXPECT_EQ(m_frame->GetServer(), nullptr);
    EXPECT_EQ(m_frame->Hub(), nullptr);
    EXPECT_NE(HalvexLog().find("Connect server=0 config=1"), std::string::npos);
}

TEST_F(FenwoFrameTest, ConnectAnsweringZeroOrLessFailsTheServices) {
    for (const char* answer : {"0", "-1"}) {
        // Sets the answer of the connect call for this pass. The base SetUp unsets the variable,
        // so it does not carry over into the next test.
        setenv("KELO_HALVEX_CONNECT_RESULT", answer, 1);
        m_events.clear();
        m_frame = new CFenwoFrame(Factories());
        // A failed creation leaves the frame object with its creator, so it is deleted below
        // before the next answer builds another one.
        EXPECT_EQ(m_frame->CreateFrame(), 0) << answer;
        EXPECT_FALSE(Has("widget.NotifyListener 5")) << answer;
        EXPECT_EQ(m_frame->OnlineReport(), nullptr);
        delete m_frame;
        m_frame = nullptr;
    }
}

TEST_F(FenwoFrameTest, CopyDataKinds) {
    Start(Factories());
    m_events.clear();
    // The explicit zero byte becomes part of the string's size and so of cbData. The window turns
    // the last byte into the end of the text, so without it the final '|' would be lost.
    const std::string scheme = std::string("KeloFenwo://method=302|id=w1|") + '\0';
    struct Case {
        ULONG_PTR kind;
        const std::string* bytes;
        LRESULT answer;
        // Null means that no service may be called at all.
        const char* event;
    };
    const std::string unterminated = "KeloFenwo://abcX";
    const std::string empty;
    const Case cases[] = {
        {0, &scheme, 7, "widget.Scheme KeloFenwo://method=302|id=w1|"},
        {2, &scheme, 7, "widget.Scheme KeloFenwo://method=302|id=w1|"},
        {2, &unterminated, 7, "widget.Scheme KeloFenwo://abc"},  // the last byte becomes the end
        {0, &empty, -1, nullptr},
        {1, nullptr, 0, "widget.NotifyListener 1"},
        {3, nullptr, -1, nullptr},
        {0x7fffffff, &scheme, -1, nullptr},
    };
    for (const Case& c : cases) {
        m_events.clear();
        EXPECT_EQ(SendCopyData(c.kind, c.bytes), c.answer) << c.kind;
        EXPECT_EQ(m_events, c.event ? Events{c.event} : Events{}) << c.kind;
    }
}

TEST_F(FenwoFrameTest, CopyDataWithoutWidgetService) {
    Start(Factories(true, false, true));
    // Kind 1 still answers 0 when there is nobody to notify, while an unknown kind stays at -1.
    EXPECT_EQ(SendCopyData(1, nullptr), 0);
    EXPECT_EQ(SendCopyData(5, nullptr), -1);
    // Each method gives its answer for a client that has no widget service yet.
    const std::pair<std::string, LRESULT> cases[] = {
        {"KeloFenwo://|id=w|method=303|version=1.0|", 1},
        {"KeloFenwo://|usr=u|method=304|", 0},
        {"KeloFenwo://|id=w|usr=u|file=/x|method=301|", 0},
        {"KeloFenwo://|id=w|method=302|", 0},
        {"kelofenwo://|id=w|method=303|", -1},
    };
    for (const auto& [text, answer] : cases) {
        // Adds the byte that the window overwrites with the end mark, so the last '|' of each text
        // survives.
        const std::string bytes = text + '\0';
        EXPECT_EQ(SendCopyData(2, &bytes), answer) << text;
    }
}

TEST_F(FenwoFrameTest, ProbeAndTaskbarMessages) {
    HWND window = Start(Factories());
    // The window answers the probe with the message number itself, so a caller can tell it from a
    // window that answers 0 to messages it does not know.
    EXPECT_EQ(SendMessage(window, ClientProbeMessage(), 0, 0), static_cast<LRESULT>(ClientProbeMessage()));
    EXPECT_EQ(SendMessage(window, RegisterWindowMessage("TaskbarCreated"), 0, 0), 0);
    // Pins the registered name. Programs get the same number only by registering the same string,
    // so a changed name would keep separately built clients from finding each other.
    EXPECT_EQ(ClientProbeMessage(),
              RegisterWindowMessage("KeloFenwo-{21435E39-2222-44fb-BBBA-C060E861CD1C}"));
}

TEST_F(FenwoFrameTest, CloseShutsDownInOrderAndEndsTheLoop) {
    HWND window = Start(Factories());
    m_events.clear();
    EXPECT_EQ(SendMessage(window, WM_CLOSE, 0, 0), 0);
    // The widget service is shut down and destroyed first, then the report service. The quit
    // document must go out before hub.Stop, while the hub can still deliver it.
    EXPECT_EQ(m_events, (Events{"widget.Shutdown", "widget.deleted", "report.deleted",
                                "hub.SendToAll <fenwo cmd='quit' type='set' id=''/>", "hub.Stop"}));
    EXPECT_NE(HalvexLog().find("Unloaded"), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(m_install + "config/config.xml"));
    EXPECT_EQ(m_frame->Session(), nullptr);
    EXPECT_EQ(m_frame->GetConfig(), nullptr);
    bool ran = false;
    // Once the services are released, hub work is refused with false and not run, so it cannot
    // touch the session or the services that are gone.
    EXPECT_FALSE(m_frame->RunHubDispatch([&ran] { ran = true; }));
    EXPECT_FALSE(ran);
    EXPECT_TRUE(IsWindow(window)) << "the window stays until the process ends";
    EXPECT_EQ(m_frame->ReleaseServices(), 1);  // a second release finds nothing left
    EXPECT_EQ(RunMessageLoop(), 0);            // WM_QUIT was posted
}

// Closes the window while another thread keeps dispatching hub work. Each piece of work must find
// the session and the widget service intact, so the release has to wait for running work and
// refuse what comes after it.
TEST_F(FenwoFrameTest, HubWorkNeverMeetsReleasedServices) {
    HWND window = Start(Factories());
    m_frame->Session()->userId = "u1";
    // Set from inside the dispatched work, so that the close is sent only after at least one run;
    // otherwise the count checked at the end could be 0.
    std::atomic<bool> started{false};
    std::atomic<int> runs{0};
    CFenwoFrame* frame = m_frame;
    // The loop has no other end than RunHubDispatch answering false, which it does once the close
    // has released the services.
    std::thread worker([&] {
        // What an engine report does on the hub's worker: read the session record and the service.
        while (frame->RunHubDispatch([&] {
            ASSERT_NE(frame->Session(), nullptr);
            ASSERT_NE(frame->WidgetService(), nullptr);
            runs += frame->Session()->userId == "u1" ? 1 : 0;
            started = true;
        })) {
        }
    });
    while (!started) std::this_thread::yield();
    SendMessage(window, WM_CLOSE, 0, 0);
    // The worker uses the frame and these local variables, so it has to finish before they are
    // read or destroyed.
    worker.join();
    EXPECT_GT(runs.load(), 0);
    EXPECT_EQ(m_frame->Session(), nullptr);
}

TEST_F(FenwoFrameTest, HubStateZeroAndUpdaterCloseCloseTheClient) {
    for (UINT message : {WM_VORRA_STATE, WM_UPDATER_CLOSE}) {
        // Also drops what the previous pass recorded. A "hub.Stop" left over from it would satisfy
        // the wait below at once.
        m_events.clear();
        HWND window = Start(Factories());
        bool dispatched = m_frame->RunHubDispatch([] {});
        EXPECT_TRUE(dispatched);
        // A state other than zero must leave the client running; only after that is checked does
        // the closing message follow.
        SendMessage(window, WM_VORRA_STATE, 2, 5000);
        PumpPendingMessages();
        EXPECT_FALSE(Has("widget.Shutdown"));
        SendMessage(window, message, 0, 0);
        // Pumping makes the check hold whether the close runs inside the message or is posted for
        // later. hub.Stop is the last step of the shutdown, so the quit document must already be
        // in the list by then.
        EXPECT_TRUE(kelo::test::PumpUntil([this] { return Has("hub.Stop"); })) << message;
        EXPECT_TRUE(Has("hub.SendToAll <fenwo cmd='quit' type='set' id=''/>"));
        delete m_frame;
        m_frame = nullptr;
    }
}

TEST_F(FenwoFrameTest, ClientQuitStopsTheHubAndDestroysTheWindowOnly) {
    HWND window = Start(Factories());
    m_events.clear();
    CFenwoFrame* frame = m_frame;
    m_frame = nullptr;  // it deletes itself with its window
    (void)frame;
    EXPECT_EQ(SendMessage(window, WM_CLIENT_QUIT, 0, 0), 0);
    EXPECT_FALSE(IsWindow(window));
    ASSERT_FALSE(m_events.empty());
    // Only the first event is fixed, as the frame's own destruction may add more after it. Unlike
    // WM_CLOSE, this message neither shuts the widget service down, nor saves the package info,
    // nor sends the quit document.
    EXPECT_EQ(m_events.front(), "hub.Stop");
    EXPECT_FALSE(Has("widget.Shutdown"));
    EXPECT_FALSE(Has("widget.SavePackageInfo"));
    EXPECT_FALSE(Has("hub.SendToAll <fenwo cmd='quit' type='set' id=''/>"));
    EXPECT_EQ(RunMessageLoop(), 0);
}

TEST_F(FenwoFrameTest, QueueTimerStopsAtTheFirstEmptyAnswer) {
    // The first answer keeps the timer going and the 0 stops it. The last 1 is there for a timer
    // that wrongly runs on. The list is filled before Start because the fake copies it when it is
    // created.
    m_queueAnswers = {1, 0, 1};
    HWND window = Start(Factories());
    m_events.clear();
    // Value 2 sets the queue timer going; value 0 of the same message sends the session answer
    // instead.
    SendMessage(window, WM_SESSION_COMMAND, 2, 0);
    const auto queued = [this] {
        return std::count(m_events.begin(), m_events.end(), "widget.StartNextQueued");
    };
    ASSERT_TRUE(kelo::test::PumpUntil([&] { return queued() >= 2; }));
    // A timer still running would ask a third time within its next period.
    PumpMessagesUntil([] { return false; }, 1300);
    EXPECT_EQ(queued(), 2);
}

TEST_F(FenwoFrameTest, ReportTimerIsSilentWithoutAUserAndTheMailTimerAsksAlways) {
    HWND window = Start(Factories());
    m_events.clear();
    // The timer messages are sent directly, so the test does not wait for the real periods.
    SendMessage(window, WM_TIMER, kReportTimer, 0);
    EXPECT_TRUE(m_events.empty());
    SendMessage(window, WM_TIMER, kMailTimer, 0);
    EXPECT_EQ(m_events, Events{"mail.Request"});
    m_frame->Session()->userId = "u1";
    SendMessage(window, WM_TIMER, kReportTimer, 0);
    EXPECT_EQ(m_events, (Events{"mail.Request", "report.Online u1 2.0"}));
}

TEST_F(FenwoFrameTest, MessagesReachTheirServices) {
    HWND window = Start(Factories());
    m_events.clear();
    SessionInfo* session = nullptr;
    SendMessage(window, WM_GET_SESSION, 0, reinterpret_cast<LPARAM>(&session));
    EXPECT_EQ(session, m_frame->Session());
    // A query without a place for the answer must be survived, not written through.
    EXPECT_EQ(SendMessage(window, WM_GET_SESSION, 0, 0), 0);

    // The string's ownership travels with the posted message. The first parameter decides whether
    // it is sent: 1 reaches the engine, 0 does not.
    PostMessage(window, WM_ENGINE_SEND, 1, std::make_unique<std::string>("<fenwo/>"));
    PostMessage(window, WM_ENGINE_SEND, 0, std::make_unique<std::string>("<not sent/>"));
    PostMessage(window, WM_SESSION_COMMAND, 0, 0);
    PostMessage(window, WM_LOGOUT_COMMAND, 1, 0);
    PostMessage(window, WM_REPORT_DONE, 0, 0);
    // A peer message with value 4 is not a departure and leaves no event; only the pair 1 and 3
    // below reaches the widget service.
    PostMessage(window, WM_VORRA_PEER, 1, 4);
    PostMessage(window, WM_VORRA_PEER, 0, 3);  // the other peer leaving is nothing to the widgets
    PostMessage(window, WM_VORRA_PEER, 1, 3);
    // Waits for the five expected events, then pumps what is left, so that a surplus event would
    // show up in the comparison.
    kelo::test::PumpUntil([this] { return m_events.size() >= 5; });
    PumpPendingMessages();
    EXPECT_EQ(m_events, (Events{"hub.SendToEngine <fenwo/>", "hub.SendSessionAnswer", "widget.RunLogout 1",
                                "report.Done", "widget.OnEnginePeerLeft"}));
}

TEST_F(FenwoFrameTest, InstallDirIsWrittenOnlyWhenMissing) {
    {
        ASSERT_EQ(ClientPaths().GetInstallFolder(), m_install);
        auto client =
            RegistryKey::Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kelo\\KeloFenwo", KEY_READ | KEY_SET_VALUE);
        ASSERT_TRUE(client);
        ASSERT_TRUE(client->DeleteValue("Install_Dir"));
        Start(Factories(false, false, false));
        // The value is stored without the final slash: a folder "/tmp/x/install/" is written as
        // "/tmp/x/install".
        std::string expected = m_install.substr(0, m_install.size() - 1);
        EXPECT_EQ(InstallDirValue(), expected);
        delete m_frame;
        m_frame = nullptr;
    }
    // A value that exists is kept even if it names another folder. The frame below never gets a
    // window, as WriteInstallDir can be called without one.
    SetInstallDir("/somewhere/else");
    CFenwoFrame frame(Factories(false, false, false));
    frame.WriteInstallDir();
    EXPECT_EQ(InstallDirValue(), "/somewhere/else");
}

TEST_F(FenwoFrameTest, InstallDirIsWrittenBesideOtherKeys) {
    // A neighbouring key means that the parent key already holds something else, which must not
    // keep the client from writing its own value.
    auto key = RegistryKey::Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kelo\\Other");
    ASSERT_TRUE(key);
    auto client =
        RegistryKey::Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kelo\\KeloFenwo", KEY_READ | KEY_SET_VALUE);
    ASSERT_TRUE(client);
    client->DeleteValue("Install_Dir");
    CFenwoFrame frame(Factories(false, false, false));
    frame.WriteInstallDir();
    std::string program = ClientPaths().GetInstallFolder();
    // The slash is added back because the stored value lacks it while the install folder ends with
    // one.
    EXPECT_EQ(InstallDirValue() + "/", program);
}

}  // namespace
}  // namespace kelo
