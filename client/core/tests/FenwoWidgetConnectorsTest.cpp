// The widget service with the real connector libraries: a desktop-program peer bound to an application
// widget (events reaching the listener, start, stop, removal, sign-out) and the message-server peer
// (sign-in result, widget messages sent and resent, pushes delivered to subscribed widgets). The host
// window forwards the binders' records to the service as the main window does.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "client/core/FenwoFrame.h"
#include "client/core/FenwoWidget.h"
#include "client/core/SessionInfo.h"
#include "client/core/tests/FenwoTestSupport.h"
#include "client/net/ConnectorBinders.h"
#include "platform/MessageLoop.h"
#include "tests/peers/DesktopProgramPeer.h"
#include "tests/peers/LinePeerProcess.h"
#include "tests/support/PumpUntil.h"
#include "tests/system/TestPackage.h"

namespace kelo {
namespace {

using Strings = std::vector<std::string>;
using peertest::DesktopProgramPeer;
using peertest::HeldPort;
using peertest::LinePeerProcess;

// Plays the main window's part for the service: it hands out the session, records what the service
// posts and passes the connectors' records back to it. Widget commands are only noted and not
// carried out, so a test sees the request for a start without any program being started.
class ConnectorHost : public MessageWindow {
public:
    ConnectorHost() {
        // The service asks its window for the session; the pointer is written to the address in
        // the second parameter, if there is one.
        OnMessage(WM_GET_SESSION, [this](WPARAM, LPARAM lParam) -> LRESULT {
            if (lParam) *reinterpret_cast<SessionInfo**>(lParam) = &session;
            return 0;
        });
        OnMessage(WM_WIDGET_COMMAND, [this](WPARAM code, LPARAM) -> LRESULT {
            posted.push_back("code " + std::to_string(code));
            return 0;
        });
        // A payload is either a ready document or a push record, depending on the first parameter;
        // both are noted as the text the engine would get.
        OnMessage(WM_ENGINE_SEND, [this](WPARAM wParam, LPARAM lParam) -> LRESULT {
            posted.push_back("send " + fenwo_test::EngineSendText(wParam, lParam));
            return 0;
        });
        // Noted before it is forwarded, so the list keeps the order of arrival even when the
        // service reacts at once, for example by sending a refused message again.
        OnMessage(WM_QUENTA_EVENT, [this](WPARAM w, LPARAM l) -> LRESULT {
            const auto* record = reinterpret_cast<const QuentaEventRecord*>(l);
            quenta.push_back(std::to_string(w) + " " + record->to + " " + record->message + " " +
                             std::to_string(record->result));
            if (service) service->OnQuentaEvent(w, l);
            return 0;
        });
        OnMessage(WM_GALVO_EVENT, [this](WPARAM w, LPARAM l) -> LRESULT {
            if (service) service->OnGalvoEvent(w, l);
            return 0;
        });
    }
    SessionInfo session;
    Strings posted;
    Strings quenta;  // "event to message result" of every message-server record
    // Null while there is no service to forward to; the handlers then drop the record.
    CFenwoWidget* service = nullptr;
};

// Keeps the three widget notifications as text and ignores the rest. A change reads "Changed id
// what flags": "Changed a1 2 2" is a new picture for a1 while its program is connected, and the
// flags go back to 0 when the program leaves.
class Listener : public IServerListener {
public:
    void OnWidgetsCleared() override {}
    void OnWidgetRemoved(const std::string& id, int) override { events.push_back("Removed " + id); }
    void OnWidgetAdded(WidgetInfo* info) override { events.push_back("Added " + info->id); }
    void OnWidgetsSwapped(const std::string&, const std::string&) override {}
    void OnWidgetChanged(WidgetInfo* info, int what) override {
        events.push_back("Changed " + info->id + " " + std::to_string(what) + " " +
                         std::to_string(info->flags));
    }
    void Reserved6() override {}
    void OnLoginFinished(int) override {}
    void OnLoggedOut() override {}
    void OnWidgetsRefreshed() override {}
    void OnClientEvent(int) override {}
    void OnClientClosing(int) override {}
    void Reserved12() override {}
    int PresentMessage(const char*, const char*, int) override { return 0; }
    int RunPresentedMessage(int) override { return 0; }
    Strings events;
};

// Runs a real CFenwoWidget between a message-server process and desktop-program peers. Everything
// arrives through the message loop of this thread, so a test has to pump before it can see a
// result.
class FenwoWidgetConnectorsTest : public fenwo_test::PrivateEnvironmentTest {
protected:
    void SetUp() override {
        PrivateEnvironmentTest::SetUp();
        SetInstallDir(m_install);
        ASSERT_GT(m_galvoPort.Port(), 0);
        // This peer refuses any message with the text "hello", which the resend test relies on.
        m_messageServer =
            std::make_unique<LinePeerProcess>(peertest::MessageServerArgv({"--refuse-msg", "hello"}));
        // The port is known only once the process has reported it, so this has to come before the
        // settings are written.
        const int messagePort = m_messageServer->WaitPort();
        ASSERT_GT(messagePort, 0);
        fenwo_test::WriteText(m_root + "settings.conf",
                              "HubPort=0\nGalvoPort=" + std::to_string(m_galvoPort.Port()) +
                                  "\nMessageServerPort=" + std::to_string(messagePort) + "\n");
        // The base fixture has already loaded its own settings file, so without reading it again
        // the service would not get these ports.
        Settings::Reload();
        ASSERT_TRUE(m_host.Create("ConnectorHost", "host"));
        // Programs may greet with the user name or the user id; the tests below use both "alice"
        // and "1001".
        m_host.session.userName = "alice";
        m_host.session.userId = "1001";
        m_service = std::make_unique<CFenwoWidget>(m_host.GetHwnd(), WM_WIDGET_COMMAND);
        // The number went into the settings while the port was held; it is given up here, before
        // any test connects a program to it.
        m_galvoPort.Release();
        m_host.service = m_service.get();
        m_service->SetListener(&m_listener);
        // Sets the signed-in state directly, without going through a sign-in.
        m_service->SetRunState(kRunSignedIn);
    }
    // Forwarding stops first, so records that arrive during the shutdown no longer reach the
    // service. The window is destroyed after the service, which was built on its handle. The
    // service may be missing if SetUp stopped early at a failed ASSERT.
    void TearDown() override {
        m_host.service = nullptr;
        if (m_service) m_service->Shutdown();
        m_service.reset();
        m_host.Destroy();
        m_messageServer.reset();
        PrivateEnvironmentTest::TearDown();
    }

    // Enters the widget both as a record and in the user's list. The result is looked up again
    // because the local record is only the source for the stored one; callers can change the
    // stored record through the reference.
    WidgetInfo& AddWidget(const std::string& id, int32_t kind, const std::string& name = "",
                          const std::string& version = "") {
        WidgetInfo info;
        info.id = id;
        info.name = name;
        info.version = version;
        info.kind = kind;
        m_service->Records().Insert(info);
        m_service->Lists().AddUserWidget(id);
        return *m_service->Records().Find(id);
    }
    // Counts everything since the list was last cleared, so a test passes the running total and
    // not the number of new events.
    bool WaitEvents(size_t count) {
        return kelo::test::PumpUntil([&] { return m_listener.events.size() >= count; });
    }
    // Serves messages for a fixed time; used where a test has to show that nothing further
    // happens.
    void Pump(int ms = 50) { kelo::test::Serve(ms); }
    // Signs the binder in to the message-server peer the way ConnectMessageServer does after its ticket.
    void SignInToMessageServer(const std::string& expectedResult = "0") {
        CMsgClient* binder = m_service->MessageServerBinder();
        ASSERT_TRUE(binder->Create(m_host.GetHwnd(), WM_QUENTA_EVENT));
        ASSERT_TRUE(binder->Connect());
        ASSERT_TRUE(binder->LoginST("ST-1", "1001"));
        // The peer prints control characters in escaped form, hence the doubled backslashes: the
        // request ends in a carriage return, a line feed and a zero byte.
        ASSERT_TRUE(
            m_messageServer->WaitLine("RECV MsgID=LoginRqST&ServiceType=fenwo&ST=ST-1&UserID=1001\\r\\n\\0"));
        // The server's answer comes back as a window message, so the binder counts as logged in
        // only after the loop has been pumped.
        ASSERT_TRUE(kelo::test::PumpUntil([&] { return binder->IsLoggedIn(); })) << expectedResult;
    }
    // Both arguments are placed in the document as they are, so they must not contain characters
    // that XML reserves.
    void EngineSends(const std::string& to, const std::string& text) {
        m_service->OnEngineCommand(
            "<fenwo cmd='widget' type='message' id=''><widget id='f1' type='send'><context><message "
            "id='m'><to>" +
            to + "</to><text>" + text + "</text></message></context></widget></fenwo>");
    }

    HeldPort m_galvoPort;
    std::unique_ptr<LinePeerProcess> m_messageServer;
    ConnectorHost m_host;
    Listener m_listener;
    // Declared last and so destroyed first, before the listener and the window it points to.
    std::unique_ptr<CFenwoWidget> m_service;
};

TEST_F(FenwoWidgetConnectorsTest, ABoundProgramIsShownStoppedAndReportedToTheManagementInterface) {
    AddWidget("a1", kWidgetKindApp, "Notes", "2.0");
    AddWidget("f1", kWidgetKindSwf, "Flash", "1.0");
    m_service->RegisterApplicationUser();

    DesktopProgramPeer program;
    ASSERT_TRUE(program.Connect(m_galvoPort.Port()));
    ASSERT_TRUE(program.Hello("alice", "Notes", "2.0"));
    ASSERT_EQ(program.ReadLine(), "MsgID=AppConnectRs&Result=0&AppWidgetID=a1\r\n");
    // A connecting program causes two changes, numbers 0 and 1, both with flags 2.
    ASSERT_TRUE(WaitEvents(2));
    EXPECT_EQ(m_listener.events, (Strings{"Changed a1 0 2", "Changed a1 1 2"}));

    // Started while connected: the program shows its window; nothing goes to the main window.
    m_service->StartWidget("a1", 2, nullptr);
    EXPECT_EQ(program.ReadLine(), "MsgID=ShowAppMainUI\r\n");
    EXPECT_EQ(m_service->StopWidget("a1"), 1);
    EXPECT_EQ(program.ReadLine(), "MsgID=AppWidgetStopCmd\r\n");
    Pump();
    EXPECT_TRUE(m_host.posted.empty());

    // The path arrives percent-encoded and is stored decoded: each %2F becomes a slash.
    ASSERT_TRUE(program.Write("MsgID=UpdateWidgetIcon&IconFile=%2Fhome%2Falice%2Fnotes.png\r\n"));
    ASSERT_TRUE(WaitEvents(3));
    EXPECT_EQ(m_listener.events.back(), "Changed a1 2 2");
    EXPECT_EQ(m_service->Records().Find("a1")->pictures[0], "/home/alice/notes.png");

    program.Close();
    // Five in total: two from the connect, one from the picture and two from the disconnect, now
    // with flags 0.
    ASSERT_TRUE(WaitEvents(5));
    EXPECT_EQ(m_listener.events, (Strings{"Changed a1 0 2", "Changed a1 1 2", "Changed a1 2 2",
                                          "Changed a1 0 0", "Changed a1 1 0"}));
    // Not connected: a start goes to the main window, which starts the program; a stop answers 0.
    m_service->StartWidget("a1", 2, nullptr);
    EXPECT_EQ(m_service->StopWidget("a1"), 1);  // the pending start is forgotten
    EXPECT_EQ(m_service->StopWidget("a1"), 0);
    Pump();
    // One code in all: the start asked the main window once, and neither of the two stops posted
    // anything.
    EXPECT_EQ(m_host.posted, (Strings{"code 2"}));
}

TEST_F(FenwoWidgetConnectorsTest, EventsForUnknownWidgetsChangeNothing) {
    // The records are handed to the service directly, with no program involved; all three kinds of
    // event have to cope with an id that has no record.
    GalvoEventRecord icon{"nobody", "x.png", ""};
    m_service->OnGalvoEvent(kGalvoEventIcon, reinterpret_cast<LPARAM>(&icon));
    m_service->OnGalvoEvent(kGalvoEventConnected, reinterpret_cast<LPARAM>(&icon));
    m_service->OnGalvoEvent(kGalvoEventData, reinterpret_cast<LPARAM>(&icon));
    EXPECT_TRUE(m_listener.events.empty());
}

// An icon event changes the widget's picture and tells the management interface, only for a widget with a
// record and only while there is a listener (the package keeps its own picture either way).
TEST_F(FenwoWidgetConnectorsTest, AnIconEventChangesAKnownWidgetsPictureOnlyWithAListener) {
    AddWidget("a1", kWidgetKindApp, "Notes", "2.0").pictures[0] = "Thumb.png";
    struct Case {
        std::string id;
        bool listener;
        std::string picture;
        Strings events;
    };
    // The order matters, since all cases share one widget: the two that must leave "Thumb.png" in
    // place come before the one that replaces it. The flags in the expected event are 0 because no
    // program is connected.
    const std::vector<Case> cases = {
        {"nobody", true, "Thumb.png", {}},
        {"a1", false, "Thumb.png", {}},
        {"a1", true, "/home/alice/x.png", {"Changed a1 2 0"}},
    };
    for (const Case& c : cases) {
        m_listener.events.clear();
        m_service->SetListener(c.listener ? &m_listener : nullptr);
        GalvoEventRecord icon{c.id, "/home/alice/x.png", ""};
        m_service->OnGalvoEvent(kGalvoEventIcon, reinterpret_cast<LPARAM>(&icon));
        EXPECT_EQ(m_service->Records().Find("a1")->pictures[0], c.picture) << c.id << " " << c.listener;
        EXPECT_EQ(m_listener.events, c.events) << c.id << " " << c.listener;
    }
}

// Only application widgets (kind 6) stand for a desktop program: widgets of the other kinds are never
// registered, so a program naming their name and version finds nothing.
TEST_F(FenwoWidgetConnectorsTest, OnlyApplicationWidgetsAreRegisteredForPrograms) {
    struct Case {
        std::string id;
        int32_t kind;
        std::string name;
        std::string answer;
    };
    const std::vector<Case> cases = {
        {"e1", kWidgetKindExe, "Exe", "MsgID=AppConnectRs&Result=-2&AppWidgetID=\r\n"},
        {"f1", kWidgetKindSwf, "Movie", "MsgID=AppConnectRs&Result=-2&AppWidgetID=\r\n"},
        {"h1", kWidgetKindHtml, "Page", "MsgID=AppConnectRs&Result=-2&AppWidgetID=\r\n"},
        {"a1", kWidgetKindApp, "Notes", "MsgID=AppConnectRs&Result=0&AppWidgetID=a1\r\n"},
    };
    for (const Case& c : cases) AddWidget(c.id, c.kind, c.name, "1.0");
    // Called after all four widgets were added, so each had its chance to be registered. A
    // greeting that matches none is answered with -2 and an empty id.
    m_service->RegisterApplicationUser();
    for (const Case& c : cases) {
        DesktopProgramPeer program;
        ASSERT_TRUE(program.Connect(m_galvoPort.Port()));
        ASSERT_TRUE(program.Hello("1001", c.name, "1.0"));
        EXPECT_EQ(program.ReadLine(), c.answer) << c.id;
    }
}

TEST_F(FenwoWidgetConnectorsTest, RemovalAndSignOutLetTheProgramsGo) {
    AddWidget("a1", kWidgetKindApp, "Notes", "2.0");
    AddWidget("a2", kWidgetKindApp, "Mail", "1.5");
    m_service->RegisterApplicationUser();
    DesktopProgramPeer notes, mail;
    ASSERT_TRUE(notes.Connect(m_galvoPort.Port()));
    ASSERT_TRUE(notes.Hello("1001", "Notes", "2.0"));
    ASSERT_EQ(notes.ReadLine(), "MsgID=AppConnectRs&Result=0&AppWidgetID=a1\r\n");
    ASSERT_TRUE(mail.Connect(m_galvoPort.Port()));
    ASSERT_TRUE(mail.Hello("1001", "Mail", "1.5"));
    ASSERT_EQ(mail.ReadLine(), "MsgID=AppConnectRs&Result=0&AppWidgetID=a2\r\n");

    m_service->RemoveWidget("a1");
    EXPECT_TRUE(notes.WaitClosed());
    EXPECT_EQ(m_service->Records().Find("a1"), nullptr);
    Pump();
    // Removing one widget closes only its own program's connection; the other program must not
    // receive anything.
    EXPECT_TRUE(mail.Silent(10));

    m_service->SignOut();
    EXPECT_TRUE(mail.WaitClosed());
    // Unregistered: the program cannot bind again.
    ASSERT_TRUE(mail.Connect(m_galvoPort.Port()));
    ASSERT_TRUE(mail.Hello("1001", "Mail", "1.5"));
    // The connection itself is still accepted after the sign-out; it is the greeting that now
    // finds no registered widget.
    EXPECT_EQ(mail.ReadLine(), "MsgID=AppConnectRs&Result=-2&AppWidgetID=\r\n");
}

TEST_F(FenwoWidgetConnectorsTest, AnInstalledApplicationWidgetIsRegistered) {
    m_host.session.userId = "1001";
    const std::string package = m_install + "widgets/notes.fenwo";
    ASSERT_TRUE(
        testpackage::WritePackage(package, "ID='x' Version='2.0' type='app' Name='Notes'", m_root + "src"));
    // The user is registered before the widget exists, so only the installation can have
    // registered the widget. The answer below names "notes", the id given to InstallPackage, and
    // not the 'x' inside the package.
    m_service->RegisterApplicationUser();
    ASSERT_EQ(m_service->InstallPackage("notes", "1001", package, "2.0"), 1);
    DesktopProgramPeer program;
    ASSERT_TRUE(program.Connect(m_galvoPort.Port()));
    ASSERT_TRUE(program.Hello("1001", "Notes", "2.0"));
    EXPECT_EQ(program.ReadLine(), "MsgID=AppConnectRs&Result=0&AppWidgetID=notes\r\n");
}

TEST_F(FenwoWidgetConnectorsTest, WidgetMessagesGoToTheServerAndARefusalIsResentOnce) {
    // Not signed in to the message server: dropped.
    EngineSends("bob", "early");
    SignInToMessageServer();
    EngineSends("bob", "hello");
    // Refused every time by the peer: sent, resent once, then given up. The answers come in order, so
    // once the next message's answer is in, both refusals were handled.
    EngineSends("bob", "next");
    // Reads as event 2 for "bob" with the text "next" and result 0, which means accepted.
    ASSERT_TRUE(kelo::test::PumpUntil([&] {
        return std::find(m_host.quenta.begin(), m_host.quenta.end(), "2 bob next 0") != m_host.quenta.end();
    })) << m_messageServer->AllLines();
    // A third try would stand in the queue before this one.
    EngineSends("bob", "last");
    ASSERT_TRUE(m_messageServer->WaitLine("RECV MsgID=UpMsgRq&Token=4711&To=bob&Msg=last\\r\\n\\0"));
    // Two copies are the first try and the single resend. "next" was accepted and appears once.
    EXPECT_EQ(m_messageServer->Count("RECV MsgID=UpMsgRq&Token=4711&To=bob&Msg=hello\\r\\n\\0"), 2u)
        << m_messageServer->AllLines();
    EXPECT_EQ(m_messageServer->Count("RECV MsgID=UpMsgRq&Token=4711&To=bob&Msg=next\\r\\n\\0"), 1u);
    // A message from before the sign-in is lost for good; it is not kept and sent later.
    EXPECT_EQ(m_messageServer->Find("RECV MsgID=UpMsgRq&Token=4711&To=bob&Msg=early\\r\\n\\0"),
              std::string::npos);
}

TEST_F(FenwoWidgetConnectorsTest, PushedMessagesReachTheSubscribedWidgets) {
    SignInToMessageServer();
    // Subscribes two widgets to the same message id. The type values "subscibe" here and "recieve"
    // in the delivery are part of the exchanged text and have to match letter for letter.
    m_service->OnEngineCommand(
        "<fenwo cmd='widget' type='message' id=''><widget id='f1' type='subscibe'><context><message "
        "id='news'/>"
        "</context></widget><widget id='f2' type='subscibe'><context><message "
        "id='news'/></context></widget></fenwo>");
    // The %26 is decoded to '&', and the delivery carries "a&b" in a CDATA section, where the
    // character needs no escaping. The second push has no subscriber and must cause no delivery.
    ASSERT_TRUE(m_messageServer->Send("PUSH news a%26b"));
    ASSERT_TRUE(m_messageServer->Send("PUSH other nobody"));
    ASSERT_TRUE(kelo::test::PumpUntil([&] { return !m_host.posted.empty(); }));
    Pump(200);
    // Both subscribers are served by one document, so two widgets still mean a single post.
    ASSERT_EQ(m_host.posted.size(), 1u);
    const std::string& delivery = m_host.posted[0];
    EXPECT_NE(delivery.find("<widget id=\"f1\" type=\"recieve\">"), std::string::npos) << delivery;
    EXPECT_NE(delivery.find("<widget id=\"f2\" type=\"recieve\">"), std::string::npos) << delivery;
    EXPECT_NE(delivery.find("<![CDATA[a&b]]>"), std::string::npos) << delivery;
}

TEST_F(FenwoWidgetConnectorsTest, ARefusedSignInDropsLaterMessages) {
    SignInToMessageServer();
    // The peer did accept the sign-in, so the refusal is handed to the service by hand. Any result
    // other than 0 would do as long as the service treats it as refused; here it is 1, and the
    // binder must then no longer count as logged in.
    QuentaEventRecord refused;
    refused.result = 1;
    m_service->OnQuentaEvent(kQuentaEventLogin, reinterpret_cast<LPARAM>(&refused));
    EXPECT_FALSE(m_service->MessageServerBinder()->IsLoggedIn());
    EngineSends("bob", "dropped");
    // An accepted message needs nothing more.
    QuentaEventRecord accepted;
    accepted.to = "bob";
    accepted.message = "ok";
    // A default result marks the message as accepted, so it must not be sent again.
    m_service->OnQuentaEvent(kQuentaEventUpMsgResult, reinterpret_cast<LPARAM>(&accepted));
    // Gives a wrongly sent message time to reach the peer before its lines are searched.
    Pump(200);
    for (const std::string& line : m_messageServer->Lines())
        EXPECT_EQ(line.find("UpMsgRq"), std::string::npos) << line;
}

}  // namespace
}  // namespace kelo
