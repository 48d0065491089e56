// The widget service against a host window that answers the session request and records what the
// service posts, and inside the real main window for the shutdown.

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "client/core/FenwoApp.h"
#include "client/core/FenwoFrame.h"
#include "client/core/FenwoWidget.h"
#include "client/core/SessionInfo.h"
#include "client/core/WidgetStart.h"
#include "client/core/tests/FenwoTestSupport.h"
#include "platform/MessageLoop.h"
#include "platform/Registry.h"
#include "tests/support/PumpUntil.h"

namespace kelo {
namespace {

// One message as it reached the host window, copied so that it can be checked after the handler
// has returned. For the plain commands text is the lParam in decimal.
struct Posted {
    UINT msg;
    WPARAM wParam;
    std::string text;  // the text record of WM_LOGIN_EVENT, the widget id of a download result
    // Whether lParam pointed to something. The plain commands record false here whatever their
    // lParam was, because theirs is a number and not a pointer.
    bool hasRecord;
};

// Stands in for the main window. Its handlers run when the test pumps messages, and they copy what
// lParam points to into posted instead of keeping the pointer.
class HostWindow : public MessageWindow {
public:
    HostWindow() {
        // The caller gets the address of the session member itself, not a copy. A field set by a
        // test is therefore seen by the service, and whatever the service clears shows up in
        // session. With answerSession off, the caller's pointer is left as it was.
        OnMessage(WM_GET_SESSION, [this](WPARAM, LPARAM lParam) -> LRESULT {
            if (lParam && answerSession) *reinterpret_cast<SessionInfo**>(lParam) = &session;
            return 0;
        });
        OnMessage(WM_LOGIN_EVENT, [this](WPARAM w, LPARAM l) -> LRESULT {
            const char* text = reinterpret_cast<const char*>(l);
            posted.push_back({WM_LOGIN_EVENT, w, text ? text : "", text != nullptr});
            return 0;
        });
        OnMessage(WM_DOWNLOAD_RESULT, [this](WPARAM w, LPARAM l) -> LRESULT {
            const auto* result = reinterpret_cast<const WidgetRequestResult*>(l);
            posted.push_back({WM_DOWNLOAD_RESULT, w, result ? result->wid : "", result != nullptr});
            return 0;
        });
        // msg is captured by value because the handlers outlive the loop variable; a reference
        // would dangle by the time a message arrives.
        for (UINT msg : {WM_WIDGET_COMMAND, WM_SESSION_COMMAND, WM_LOGOUT_COMMAND, WM_CLOSE})
            OnMessage(msg, [this, msg](WPARAM w, LPARAM l) -> LRESULT {
                posted.push_back({msg, w, std::to_string(l), false});
                return 0;
            });
    }
    SessionInfo session;
    bool answerSession = true;
    // In order of arrival, so tests can check both the number of messages and their sequence.
    std::vector<Posted> posted;
};

// Writes each notification as one line of text, so a single comparison covers which calls came, in
// what order and with which arguments.
class RecordingListener : public IServerListener {
public:
    void OnWidgetsCleared() override { events.push_back("Cleared"); }
    void OnWidgetRemoved(const std::string& id, int reason) override {
        events.push_back("Removed " + id + " " + std::to_string(reason));
    }
    void OnWidgetAdded(WidgetInfo* info) override { events.push_back("Added " + info->id); }
    void OnWidgetsSwapped(const std::string&, const std::string&) override { events.push_back("Swapped"); }
    void OnWidgetChanged(WidgetInfo* info, int what) override {
        events.push_back("Changed " + info->id + " " + std::to_string(what));
    }
    void Reserved6() override {}
    void OnLoginFinished(int result) override { events.push_back("LoginFinished " + std::to_string(result)); }
    void OnLoggedOut() override { events.push_back("LoggedOut"); }
    void OnWidgetsRefreshed() override { events.push_back("Refreshed"); }
    void OnClientEvent(int code) override { events.push_back("ClientEvent " + std::to_string(code)); }
    void OnClientClosing(int code) override { events.push_back("Closing " + std::to_string(code)); }
    void Reserved12() override {}
    // The result 41 is a handle that RunPresentedMessage raises by one. A ShowMessage result of 42
    // thus proves that both calls were made and that the handle went from the first to the second.
    int PresentMessage(const char* text, const char* caption, int style) override {
        events.push_back(std::string("Present ") + caption + " " + text + " " + std::to_string(style));
        return 41;
    }
    int RunPresentedMessage(int handle) override { return handle + 1; }
    std::vector<std::string> events;
};

// Connects a real service to the recording host window and listener. Tests drive the service
// directly, then look at m_host.posted, m_host.session or m_listener.events.
class FenwoWidgetTest : public fenwo_test::PrivateEnvironmentTest {
protected:
    void SetUp() override {
        PrivateEnvironmentTest::SetUp();
        SetInstallDir(m_install);
        // The window must exist before the service is built, since the service is given its
        // handle. The ASSERT ends the setup here if creation fails.
        ASSERT_TRUE(m_host.Create("WidgetServiceHost", "host"));
        m_service = std::make_unique<CFenwoWidget>(m_host.GetHwnd(), WM_WIDGET_COMMAND);
        m_service->SetListener(&m_listener);
    }
    void TearDown() override {
        // The service goes first because it was built on the window's handle and holds a pointer
        // to the listener.
        m_service.reset();
        m_host.Destroy();
        PrivateEnvironmentTest::TearDown();
    }
    // Posted messages reach the host window only while the loop runs, so call this before looking
    // at m_host.posted.
    void Serve() { kelo::test::Serve(50); }
    // Stores a record holding just the id. With userWidget false the id stays out of the user's
    // list, which gives a widget that is known but not announced.
    void AddWidget(const std::string& id, bool userWidget = true) {
        WidgetInfo info;
        info.id = id;
        m_service->Records().Insert(info);
        if (userWidget) m_service->Lists().AddUserWidget(id);
    }

    HostWindow m_host;
    RecordingListener m_listener;
    std::unique_ptr<CFenwoWidget> m_service;
};

// Codes 7 and 8 share the busy text and 6 has its own. The other codes tried, including 0 and the
// negative one, get the connection failure text: -5 reads the same as 2.
TEST_F(FenwoWidgetTest, LoginErrorTexts) {
    struct Case {
        int32_t code;
        const char* text;
    } cases[] = {
        {0, "连接服务器失败"},       {2, "连接服务器失败"},       {6, "用户名或密码错误"},
        {7, "服务器忙，请稍后再试"}, {8, "服务器忙，请稍后再试"}, {1, "连接服务器失败"},
        {-5, "连接服务器失败"},
    };
    for (const Case& c : cases) {
        m_host.session.loginError = c.code;
        EXPECT_EQ(m_service->GetLoginError(), c.code);
        EXPECT_STREQ(m_service->GetLoginErrorText(), c.text) << c.code;
    }
}

TEST_F(FenwoWidgetTest, SessionGettersReadTheWindowsRecord) {
    SessionInfo& session = m_host.session;
    // The fields are filled by position: {} is the list of service tickets, 1 the signed-in flag
    // and 6 the login error. Reordering the members of SessionInfo would silently shift these
    // values.
    session = SessionInfo{"name", "uid", "secret", "grant", "token", {}, 1, 6};
    EXPECT_EQ(m_service->IsSignedIn(), 1);
    EXPECT_STREQ(m_service->GetUserName(), "name");
    EXPECT_STREQ(m_service->GetUserId(), "uid");
    EXPECT_STREQ(m_service->GetPassword(), "secret");
    EXPECT_STREQ(m_service->GetGrantTicket(), "grant");
    EXPECT_STREQ(m_service->GetManagerToken(), "token");
    EXPECT_STREQ(m_service->GetLoginErrorText(), "用户名或密码错误");

    // A service without a ticket gives a null pointer and not an empty string, so callers have to
    // test for it.
    EXPECT_EQ(m_service->GetServiceTicket("fenwo"), nullptr);
    session.serviceTickets.push_back({"first", "fenwo"});
    session.serviceTickets.push_back({"other", "mail"});
    // A second ticket for the same service: the lookup returns the first match in list order, so
    // "first" wins over "second". Names are compared case-sensitively, which is why "Fenwo" finds
    // nothing.
    session.serviceTickets.push_back({"second", "fenwo"});
    EXPECT_STREQ(m_service->GetServiceTicket("fenwo"), "first");
    EXPECT_STREQ(m_service->GetServiceTicket("mail"), "other");
    EXPECT_EQ(m_service->GetServiceTicket("Fenwo"), nullptr);

    m_host.answerSession = false;  // only the signed-in flag tolerates a missing record
    EXPECT_EQ(m_service->IsSignedIn(), 0);
}

// With a null window handle, sending, posting and Logout report -1, while SetAllTopmost and Exit
// report 0. The getters fall back to their empty answers: 0, an empty string or a null ticket.
TEST_F(FenwoWidgetTest, WithoutWindowNothingIsSentOrPosted) {
    CFenwoWidget lonely(nullptr, WM_WIDGET_COMMAND);
    EXPECT_EQ(lonely.SendFrameMessage(WM_GET_SESSION, 0, 0), -1);
    EXPECT_EQ(lonely.PostFrameMessage(WM_SESSION_COMMAND, 0, 0), -1);
    EXPECT_EQ(lonely.Logout(), -1);
    EXPECT_EQ(lonely.SetAllTopmost(1), 0);
    EXPECT_EQ(lonely.Exit(0), 0);
    EXPECT_EQ(lonely.IsSignedIn(), 0);
    EXPECT_STREQ(lonely.GetUserId(), "");
    EXPECT_EQ(lonely.GetServiceTicket("fenwo"), nullptr);
    // These two calls return nothing to check, so the test relies on the host window's list still
    // being empty after the loop has run.
    lonely.LoginCallbackEvent(1, "reply");
    lonely.DownloadCallbackResult(WidgetRequestResult{});
    WidgetInfo info;
    info.id = "w1";
    // StartWidget needs a record for the id; without one it would not queue the start either.
    lonely.Records().Insert(info);
    lonely.StartWidget("w1", kWidgetCommandStart, nullptr);
    EXPECT_EQ(lonely.PendingStarts(), std::deque<std::string>{"w1"});  // queued, nothing posted
    Serve();
    EXPECT_TRUE(m_host.posted.empty());
}

// Follows the transfer callbacks from another thread to the window, and then shows that signing
// out closes that path.
TEST_F(FenwoWidgetTest, TransferCallbacksCopyAndPostUntilSignedOut) {
    // From a transfer thread: the text is copied (the caller's buffer is gone before the window runs).
    std::thread transfer([this] {
        std::string reply = "sign-on reply";
        m_service->LoginCallbackEvent(1, reply.c_str());
        // Overwrites the caller's buffer right after the call. Had the service posted the pointer
        // instead of a copy, the window would read a run of x characters.
        reply.assign(reply.size(), 'x');
        m_service->LoginCallbackEvent(7, nullptr);
        WidgetRequestResult result;
        result.kind = 4;
        result.wid = "w9";
        m_service->DownloadCallbackResult(result);
    });
    // Joining before the loop runs means all three messages are already posted, so the count and
    // order checked below do not depend on thread timing.
    transfer.join();
    Serve();
    ASSERT_EQ(m_host.posted.size(), 3u);
    EXPECT_EQ(m_host.posted[0].msg, WM_LOGIN_EVENT);
    EXPECT_EQ(m_host.posted[0].wParam, 1u);
    EXPECT_EQ(m_host.posted[0].text, "sign-on reply");
    EXPECT_EQ(m_host.posted[1].text, "");  // a failure carries an empty text of its own
    EXPECT_EQ(m_host.posted[1].wParam, 7u);
    EXPECT_EQ(m_host.posted[2].msg, WM_DOWNLOAD_RESULT);
    EXPECT_EQ(m_host.posted[2].text, "w9");

    // Sets up a signed-in session first, so that the cleared user id and flag below are visibly
    // the work of LocalLogout.
    m_host.session.userId = "u1";
    m_host.session.signedIn = 1;
    m_service->LocalLogout(0);
    EXPECT_EQ(m_service->RunState(), kRunSignedOut);
    EXPECT_EQ(m_host.session.userId, "");
    EXPECT_EQ(m_host.session.signedIn, 0);
    EXPECT_EQ(m_listener.events.back(), "LoggedOut");
    // Drops the three earlier messages, so anything found after the next pumping would come from
    // the late callbacks.
    m_host.posted.clear();
    m_service->LoginCallbackEvent(1, "late");
    m_service->DownloadCallbackResult(WidgetRequestResult{});
    Serve();
    EXPECT_TRUE(m_host.posted.empty());

    // Nor does the window's own hand-over of a late transfer failure change the session.
    m_listener.events.clear();
    // Calls the handler directly, as happens when a message was already queued at sign-out. The
    // run state blocks it here too: event 7 would otherwise set loginError to 7 and notify the
    // listener.
    m_service->OnLoginEvent(7, nullptr);
    EXPECT_EQ(m_host.session.loginError, 0);
    EXPECT_TRUE(m_listener.events.empty());
}

// Events 7 and 8 store their own number as the login error, clear the user name and id, and report
// LoginFinished 0 once.
TEST_F(FenwoWidgetTest, TransferFailuresEndTheSignIn) {
    for (int32_t event : {7, 8}) {
        // Filled in again on each round because the event before it has cleared both names.
        m_host.session.userName = "name";
        m_host.session.userId = "uid";
        m_listener.events.clear();
        m_service->OnLoginEvent(event, nullptr);
        EXPECT_EQ(m_host.session.loginError, event);
        EXPECT_EQ(m_host.session.userName, "");
        EXPECT_EQ(m_host.session.userId, "");
        EXPECT_EQ(m_listener.events, std::vector<std::string>{"LoginFinished 0"});
        EXPECT_STREQ(m_service->GetLoginErrorText(), "服务器忙，请稍后再试");
    }
    m_listener.events.clear();
    // Event 3 brings no listener call, unlike the two failures above.
    m_service->OnLoginEvent(3, "keyed result");
    EXPECT_TRUE(m_listener.events.empty());
}

TEST_F(FenwoWidgetTest, PendingStartsAndTheWidgetReport) {
    AddWidget("w2");
    AddWidget("w1");
    // AnnounceWidgets needs both halves: spare has a record but is not in the user's list, and
    // no-record is listed without a record. Neither is announced. The others come in the order
    // they were added, w2 before w1, followed by one Refreshed.
    AddWidget("spare", false);
    m_service->Lists().AddUserWidget("no-record");
    m_service->AnnounceWidgets();
    EXPECT_EQ(m_listener.events, (std::vector<std::string>{"Added w2", "Added w1", "Refreshed"}));

    WidgetStartPoint at{100, 200};
    // The point travels packed in lParam, x in the low word and y in the high word: 200 * 65536 +
    // 100 = 13107300. The start for "missing" posts nothing and queues nothing.
    m_service->StartWidget("w1", kWidgetCommandStartAt, &at);
    m_service->StartWidget("missing", kWidgetCommandStart, nullptr);
    Serve();
    ASSERT_EQ(m_host.posted.size(), 1u);
    EXPECT_EQ(m_host.posted[0].wParam, kWidgetCommandStartAt);
    EXPECT_EQ(m_host.posted[0].text, std::to_string(MAKELPARAM(100, 200)));

    // Put into the queue by hand, since StartWidget does not queue an id without a record. It
    // stands for a widget whose record disappears while its start is waiting.
    m_service->PendingStarts().push_back("gone");
    WidgetInfo out;
    // Takes from the front of the queue and copies the record into out. A result of 0 can mean a
    // dropped entry or an empty queue, so a caller cannot conclude from 0 that nothing is left.
    EXPECT_EQ(m_service->TakePendingStart(out), 1);
    EXPECT_EQ(out.id, "w1");
    EXPECT_EQ(m_service->TakePendingStart(out), 0);  // no record: dropped
    EXPECT_EQ(m_service->TakePendingStart(out), 0);  // nothing pending
    EXPECT_TRUE(m_service->PendingStarts().empty());
    EXPECT_EQ(m_service->CopyWidgetInfo(out, "w2"), 1);
    EXPECT_EQ(out.id, "w2");
    EXPECT_EQ(m_service->CopyWidgetInfo(out, "gone"), 0);

    // A connected application widget is not queued: its program shows itself.
    WidgetInfo app;
    // Built by hand because AddWidget sets only the id, while this case depends on the kind and
    // the flag.
    app.id = "a1";
    app.kind = kWidgetKindApp;
    app.flags = kWidgetFlagService2;
    m_service->Records().Insert(app);
    m_service->StartWidget("a1", kWidgetCommandStart, nullptr);
    EXPECT_TRUE(m_service->PendingStarts().empty());
}

TEST_F(FenwoWidgetTest, CurrentUidIsWrittenOnlyIntoAnExistingKey) {
    // Opens the key without creating it, so "(none)" stands for a missing key and stays distinct
    // from a value that is present but empty.
    auto read = [] {
        auto key = RegistryKey::Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kelo\\KeloFenwo", KEY_READ);
        std::string value = "(none)";
        if (key) key->QueryString("Current_UID", value);
        return value;
    };
    m_host.session.userId = "u5";
    m_service->SaveCurrentUid();
    EXPECT_EQ(read(), "u5");
    // Clearing leaves the value in place as an empty string and returns 0. Once the key is gone
    // the result is nonzero.
    EXPECT_EQ(m_service->ClearCurrentUid(), 0);
    EXPECT_EQ(read(), "");

    std::filesystem::remove(m_root + "registry.conf");  // the key is opened, never created
    m_service->SaveCurrentUid();
    EXPECT_NE(m_service->ClearCurrentUid(), 0);
    EXPECT_EQ(read(), "(none)");
}

TEST_F(FenwoWidgetTest, ShowMessageGoesThroughTheListener) {
    // 42 is the listener's handle 41 plus the one added by RunPresentedMessage. With no listener
    // set, the result is 0.
    EXPECT_EQ(m_service->ShowMessage("text", "caption", 0), 42);
    EXPECT_EQ(m_listener.events, std::vector<std::string>{"Present caption text 0"});
    m_service->SetListener(nullptr);
    EXPECT_EQ(m_service->ShowMessage("text", "caption", 0), 0);
}

// Exit closes the client exactly as the window's own WM_CLOSE does.
class FenwoWidgetShutdownTest : public fenwo_test::PrivateEnvironmentTest {
protected:
    void SetUp() override {
        PrivateEnvironmentTest::SetUp();
        SetInstallDir(m_install);
        // The application object is created before any frame and, in TearDown, released after it.
        m_app = std::make_unique<CFenwoApp>(FrameServiceFactories{});
    }
    void TearDown() override {
        // Normally null by now, which makes the delete harmless. It still points to a frame when
        // an ASSERT left the test early.
        delete m_frame;
        m_app.reset();
        PrivateEnvironmentTest::TearDown();
    }
    std::unique_ptr<CFenwoApp> m_app;
    CFenwoFrame* m_frame = nullptr;
};

TEST_F(FenwoWidgetShutdownTest, ExitClosesLikeTheWindowsClose) {
    for (bool viaExit : {true, false}) {
        // Removes the files of the previous round; otherwise the second round could pass on the
        // lists and log written by the first.
        std::filesystem::remove_all(m_install + "usr");
        std::filesystem::remove(m_root + "halvex.log");
        auto key = RegistryKey::Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kelo\\KeloFenwo");
        // A value must be present beforehand for the empty one at the end to show that closing
        // cleared it.
        ASSERT_TRUE(key && key->SetString("Current_UID", "u1"));

        FrameServiceFactories factories;
        // Only the widget service is named here; the other factories keep their defaults.
        factories.widgetService = MakeFrameWidgetService;
        m_frame = new CFenwoFrame(factories);
        ASSERT_EQ(m_frame->CreateFrame(), 1);
        IFenwoServer* server = m_frame->GetServer();
        ASSERT_NE(server, nullptr);
        m_frame->Session()->userId = "u1";
        // The lists are saved only for the user they were read for, as at a sign-in.
        std::string folder;
        CInstallPaths().GetUserWidgetsFolder(folder, "u1");
        static_cast<CFenwoWidget*>(m_frame->WidgetService())->LoadUserLists(folder);
        // These three numbers are looked for again in the saved configuration, as type 1, x 30 and
        // y 40.
        server->SetPosition(ManagerPosition{1, 30, 40});
        if (viaExit)
            EXPECT_EQ(server->Exit(0), 1);
        else
            PostMessage(m_frame->GetHwnd(), WM_CLOSE, 0, 0);
        // The loop has to run for the close to take place. The widget service becoming null marks
        // its end, and only then are the log, files and registry read.
        ASSERT_TRUE(kelo::test::PumpUntil([this] { return m_frame->WidgetService() == nullptr; })) << viaExit;

        std::string log = HalvexLog();
        EXPECT_NE(log.find("OnClientClosing 1000\n"), std::string::npos) << log;
        EXPECT_NE(log.find("Unloaded"), std::string::npos) << log;
        std::string config = fenwo_test::ReadText(m_install + "usr/u1/widgets/wget_config.xml");
        EXPECT_NE(config.find("type=\"1\" x=\"30\" y=\"40\""), std::string::npos) << config;
        EXPECT_TRUE(std::filesystem::exists(m_install + "usr/u1/widgets/wget_runlt.xml"));
        std::string value;
        auto read = RegistryKey::Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kelo\\KeloFenwo", KEY_READ);
        // value starts out empty, so the comparison below means something only because the read
        // itself is asserted first.
        ASSERT_TRUE(read && read->QueryString("Current_UID", value));
        EXPECT_EQ(value, "") << viaExit;
        delete m_frame;
        // Reset so that TearDown does not delete the same frame again.
        m_frame = nullptr;
    }
}

}  // namespace
}  // namespace kelo
