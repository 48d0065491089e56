// The main window's widget commands run by the real window, widget service and hub server (libVorra.so and
// the stand-in management interface beside the test program), with a hand-written wire peer as the engine
// and a recording program in place of the engine program.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "client/core/FenwoApp.h"
#include "client/core/FenwoFrame.h"
#include "client/core/FenwoWidget.h"
#include "client/core/WidgetStart.h"
#include "client/core/tests/FenwoTestSupport.h"
#include "platform/MessageLoop.h"
#include "platform/Registry.h"
#include "protocol/FenwoCommand.h"
#include "tests/peers/HubWirePeer.h"
#include "tests/support/PumpUntil.h"

namespace kelo {
namespace {

using hubpeer::HubWirePeer;
using namespace std::chrono_literals;

// SetUp writes this text to settings.conf as the engine's peer identity and JoinEngine gives the
// same text on the wire. The two must stay equal, or Authenticate fails and JoinEngine returns
// null.
constexpr char kEngineText[] = "engine-text-for-widget-tests";
// The same pairing for the peer that is not the engine: ImPeerIdentity in the settings, and the
// text the tests give to Join with id 0x2000.
constexpr char kImText[] = "im-text-for-widget-tests";

// Splits at line ends. A final newline adds no extra entry and an empty line counts as one: ""
// gives no lines, "\n\n" gives two empty strings. The application tests rely on this to count
// program runs without arguments.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Builds the expected document with WriteWidgetCommand and WriteWidgetElement from the included
// headers, so a comparison proves which widget, path and position were sent, not how the markup is
// spelled. A start without a position is expected as -1, -1.
std::string StartDocument(const std::string& id, const std::string& path, int x, int y) {
    return WriteWidgetCommand("start", WriteWidgetElement(id, "1", path, WidgetPosition{x, y}, std::nullopt));
}

// Each test gets its own root folder, window, hub and engine log. Commands are mostly posted to
// the window or go through its server, so nothing can be expected until the message loop has run.
// PumpUntil, NextDocument, Quiet and WaitLines do that waiting.
class WidgetStartTest : public fenwo_test::PrivateEnvironmentTest {
protected:
    void SetUp() override {
        PrivateEnvironmentTest::SetUp();
        // The file has to be there before Settings::Reload, and both come before the window, whose
        // hub works from these values. HubPort=0 names no fixed port, so the tests ask the hub for
        // the real one through Port().
        fenwo_test::WriteText(m_root + "settings.conf",
                              std::string("HubPort=0\nGalvoPort=0\nEnginePeerIdentity=") + kEngineText +
                                  "\nImPeerIdentity=" + kImText + "\n");
        Settings::Reload();
        SetInstallDir(m_install);
        // A derived fixture fills m_script in its constructor, which runs before SetUp. The
        // variable is set before the app and the window exist, so the script is in place when the
        // management interface is connected.
        if (!m_script.empty()) {
            fenwo_test::WriteText(m_root + "script.txt", m_script);
            setenv("KELO_HALVEX_SCRIPT", (m_root + "script.txt").c_str(), 1);
        }
        // Stands at the path of the engine program, so a launch leaves its arguments in
        // engine.log. An empty log means that no engine program was run.
        WriteRecorder(m_install + kEngineProgram, m_root + "engine.log");
        m_app = std::make_unique<CFenwoApp>(FrameServiceFactories{});
        m_frame = new CFenwoFrame();
        ASSERT_EQ(m_frame->CreateFrame(), 1);
        ASSERT_NE(m_frame->Hub(), nullptr);
        // The port becomes known only while messages are served. Waiting here lets the tests
        // connect peers and build command lines from Port() at once.
        ASSERT_TRUE(kelo::test::PumpUntil([this] { return m_frame->Hub()->HubPort() > 0; }));
    }
    // The window goes before the app object, the reverse of their creation in SetUp. If SetUp
    // stopped early, m_frame is still null and the delete does nothing.
    void TearDown() override {
        delete m_frame;
        m_app.reset();
        PrivateEnvironmentTest::TearDown();
    }

    // A program that appends its arguments as one line to log.
    static void WriteRecorder(const std::string& path, const std::string& log) {
        // "$*" joins the arguments with spaces, and a run without arguments still appends an empty
        // line. The text is passed to printf as data for %s, so percent signs in it stay as they
        // are. The log path sits in single quotes and must not contain one.
        fenwo_test::WriteText(path, "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + log + "'\n");
        chmod(path.c_str(), 0755);
    }

    // The cast is unchecked. It holds as long as the window, made with empty
    // FrameServiceFactories, uses CFenwoWidget as its widget service.
    CFenwoWidget& Service() { return *static_cast<CFenwoWidget*>(m_frame->WidgetService()); }
    IFenwoServer& Server() { return *m_frame->GetServer(); }
    HWND Window() { return m_frame->GetHwnd(); }
    int Port() { return m_frame->Hub()->HubPort(); }

    // Enters the widget both in the records and in the user's list. The returned path is what a
    // start document or engine command line must name: "w1" gives m_install + "widgets/w1.fenwo".
    // No file is created there.
    std::string AddWidget(const std::string& id, int32_t kind = kWidgetKindSwf) {
        WidgetInfo info;
        info.id = id;
        info.name = "name of " + id;
        info.kind = kind;
        info.packagePath = m_install + "widgets/" + id + ".fenwo";
        Service().Records().Insert(info);
        Service().Lists().AddUserWidget(id);
        return info.packagePath;
    }

    // Returns null when connecting or authenticating fails, so callers assert on the pointer
    // before using it. The peer's connection lasts as long as the returned object.
    std::unique_ptr<HubWirePeer> Join(int32_t id, const std::string& text) {
        auto peer = std::make_unique<HubWirePeer>();
        if (!peer->Connect(Port()) || !peer->Authenticate(id, text)) return nullptr;
        return peer;
    }
    // Authentication can be over for the peer before the window's side counts the engine as
    // connected. A start asked in between could launch the engine program instead of sending a
    // document, so this waits until the hub itself says so.
    std::unique_ptr<HubWirePeer> JoinEngine() {
        auto peer = Join(0x2001, kEngineText);
        if (peer && !kelo::test::PumpUntil([this] { return m_frame->Hub()->IsEngineConnected(); }))
            return nullptr;
        return peer;
    }
    // The next FenwoCommand document, served while the window runs.
    std::string NextDocument(HubWirePeer& peer) {
        // Waits for the wire in slices of 20 ms, so that the window's queue is served between
        // them; one long wait would keep the window from sending the document. If none comes, the
        // returned "(nothing)" makes the failed comparison easy to read.
        std::optional<hubpeer::WireMessage> message;
        kelo::test::PumpUntil([&] {
            message = peer.ReceiveType(kFenwoCommandMessageType, 20ms);
            return message.has_value();
        });
        return message ? message->body : "(nothing)";
    }
    // True when no FenwoCommand document reaches the peer while the window serves its queue for a while (the
    // hub's own peer notices do not count).
    bool Quiet(HubWirePeer& peer) {
        // The condition never holds, so the queue is served for the whole time and a late command
        // still gets its chance. A document that does arrive is taken off the wire by the check.
        PumpMessagesUntil([] { return false; }, 300);
        return !peer.ReceiveType(kFenwoCommandMessageType, 100ms);
    }
    // Gives back whatever the file holds after the wait, which can be fewer lines than asked for
    // when the time runs out. Callers therefore compare the whole list or check its size before
    // indexing.
    std::vector<std::string> WaitLines(const std::string& file, size_t count) {
        kelo::test::PumpUntil([&] { return Lines(fenwo_test::ReadText(file)).size() >= count; });
        return Lines(fenwo_test::ReadText(file));
    }

    std::string m_script;  // the management interface's script, when there is one
    std::unique_ptr<CFenwoApp> m_app;
    CFenwoFrame* m_frame = nullptr;
};

TEST_F(WidgetStartTest, ServiceIsHandedToTheManagementInterface) {
    EXPECT_NE(m_frame->GetServer(), nullptr);
    // The two lines are searched as one piece of text: event 5 must be the very next entry after
    // the connection that got both the server and the config.
    EXPECT_NE(HalvexLog().find("Connect server=1 config=1\nOnClientEvent 5\n"), std::string::npos)
        << HalvexLog();
}

TEST_F(WidgetStartTest, ConnectedEngineGetsOneStartDocumentPerQueuedWidget) {
    auto engine = JoinEngine();
    ASSERT_TRUE(engine);
    std::string first = AddWidget("w1");
    std::string second = AddWidget("w2");
    Server().StartWidget("w1", kWidgetCommandStart, nullptr);
    Server().StartWidget("w2", kWidgetCommandStart, nullptr);
    EXPECT_EQ(NextDocument(*engine), StartDocument("w1", first, -1, -1));
    EXPECT_EQ(NextDocument(*engine), StartDocument("w2", second, -1, -1));
    // Two starts were asked, so two passes may run over the queue. Nothing more on the wire shows
    // that no widget was sent twice.
    EXPECT_TRUE(Quiet(*engine));
    EXPECT_TRUE(Service().PendingStarts().empty());
    // With an engine connected the document is the only way a start goes out; the engine program
    // is not launched as well.
    EXPECT_TRUE(Lines(fenwo_test::ReadText(m_root + "engine.log")).empty());
}

TEST_F(WidgetStartTest, PositionCodes) {
    auto engine = JoinEngine();
    ASSERT_TRUE(engine);
    std::string path = AddWidget("w1");
    std::string other = AddWidget("w2");
    // A position applies to every widget of its pass.
    Service().PendingStarts() = {"w1", "w2"};
    // The position travels as two 16-bit halves of one parameter: x = 100 in the low word and y =
    // 200 in the high word, together 200 * 65536 + 100 = 13107300.
    PostMessage(Window(), WM_WIDGET_COMMAND, kWidgetCommandStartAt, MAKELPARAM(100, 200));
    EXPECT_EQ(NextDocument(*engine), StartDocument("w1", path, 100, 200));
    EXPECT_EQ(NextDocument(*engine), StartDocument("w2", other, 100, 200));

    // The large values check that the halves are read back unsigned. 65535 must not turn into -1,
    // which would look like a start without a position, and 65000 must not turn into -536.
    struct Case {
        int32_t code;
        std::optional<WidgetStartPoint> at;
        int x, y;
    } cases[] = {
        {kWidgetCommandStartAt, WidgetStartPoint{65535, 0}, 65535, 0},
        {kWidgetCommandStartAt, WidgetStartPoint{7, 65000}, 7, 65000},
        {kWidgetCommandStart, WidgetStartPoint{100, 200}, -1, -1},  // only code 4 carries a position
        {kWidgetCommandStartQueued, std::nullopt, -1, -1},
    };
    for (const Case& c : cases) {
        // An absent point is passed as null. Otherwise the pointer leads into the cases array,
        // which outlives the call and the wait for its document.
        Server().StartWidget("w1", c.code, c.at ? &*c.at : nullptr);
        EXPECT_EQ(NextDocument(*engine), StartDocument("w1", path, c.x, c.y)) << c.code;
    }
}

TEST_F(WidgetStartTest, UnknownPendingIdEndsThePassAndIsDropped) {
    auto engine = JoinEngine();
    ASSERT_TRUE(engine);
    std::string path = AddWidget("w1");
    Server().StartWidget("nobody", kWidgetCommandStart, nullptr);  // no record: not queued at all
    EXPECT_TRUE(Service().PendingStarts().empty());
    // Written straight into the queue, since StartWidget does not queue an id without a record, as
    // just checked. This is the state of a widget whose record went away after it was queued.
    Service().PendingStarts() = {"ghost", "w1"};
    PostMessage(Window(), WM_WIDGET_COMMAND, kWidgetCommandStart, 0);
    EXPECT_TRUE(Quiet(*engine));
    // The first pass took "ghost" off the queue and stopped there, so w1 is still waiting. It
    // needs another command to be started.
    EXPECT_EQ(Service().PendingStarts(), std::deque<std::string>{"w1"});
    PostMessage(Window(), WM_WIDGET_COMMAND, kWidgetCommandStart, 0);
    EXPECT_EQ(NextDocument(*engine), StartDocument("w1", path, -1, -1));
}

TEST_F(WidgetStartTest, WithoutEngineTheEngineProgramStartsOncePerWidget) {
    auto im = Join(0x2000, kImText);  // another peer is no engine
    ASSERT_TRUE(im);
    std::string first = AddWidget("w1");
    std::string second = AddWidget("w2");
    // The hub's port differs from run to run, so the expected command lines are built from the
    // current one.
    const std::string port = std::to_string(Port());
    Server().StartWidget("w1", kWidgetCommandStart, nullptr);
    // Code 4 without a point falls back to -1,-1, the same as a plain start.
    Server().StartWidget("w2", kWidgetCommandStartAt, nullptr);
    auto lines = WaitLines(m_root + "engine.log", 2);
    // Two processes run side by side: their lines come in either order.
    std::sort(lines.begin(), lines.end());
    // The lines differ only in the file name, so after sorting w1 comes before w2.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "KeloFenwo://|port=" + port + "|file=" + first + "|position=-1,-1",
                         "KeloFenwo://|port=" + port + "|file=" + second + "|position=-1,-1",
                     }));
    EXPECT_TRUE(Quiet(*im));

    // A signed-in user goes along; an empty user id adds nothing.
    m_frame->Session()->signedIn = 1;
    // Both the sign-in flag and the user id are set on the live session; the next start reads them
    // and ends its command line with "|usr=u7|".
    m_frame->Session()->userId = "u7";
    Server().StartWidget("w1", kWidgetCommandStart, nullptr);
    lines = WaitLines(m_root + "engine.log", 3);
    // The first two lines were already in the file before this start, so the new one is at index
    // 2. The assertion keeps the index in range if the program did not run.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2], "KeloFenwo://|port=" + port + "|file=" + first + "|position=-1,-1|usr=u7|");
}

TEST_F(WidgetStartTest, CloseUpdateAndTopmostDocuments) {
    auto engine = JoinEngine();
    ASSERT_TRUE(engine);
    AddWidget("w1");
    AddWidget("a1", kWidgetKindApp);
    // The record is posted as a unique_ptr, so its ownership leaves the test with the message.
    // Type and context matter only for updates and stay empty for hide and close.
    auto record = [](const std::string& id, const std::string& type = "", const std::string& context = "") {
        return std::make_unique<WidgetCommandRecord>(WidgetCommandRecord{id, type, context});
    };
    // Close and update elements carry neither a path nor a position, unlike those of
    // StartDocument.
    auto element = [](const std::string& id, const std::string& type,
                      std::optional<WidgetUpdate> update = {}) {
        return WriteWidgetElement(id, type, std::nullopt, std::nullopt, update);
    };
    // Hiding an application widget or an unknown one sends nothing: the first document is the next one.
    PostMessage(Window(), WM_WIDGET_COMMAND, kWidgetCommandHide, record("a1"));
    // An unknown id must not be taken for the close without a record further down, which closes
    // everything.
    PostMessage(Window(), WM_WIDGET_COMMAND, kWidgetCommandClose, record("unknown"));
    PostMessage(Window(), WM_WIDGET_COMMAND, kWidgetCommandUpdate, record("unknown", "4", "1"));
    // Hide and close both go out as a "close" command. The element's type tells them apart: "1"
    // for hide, "0" for close.
    PostMessage(Window(), WM_WIDGET_COMMAND, kWidgetCommandHide, record("w1"));
    EXPECT_EQ(NextDocument(*engine), WriteWidgetCommand("close", element("w1", "1")));
    PostMessage(Window(), WM_WIDGET_COMMAND, kWidgetCommandClose, record("w1"));
    EXPECT_EQ(NextDocument(*engine), WriteWidgetCommand("close", element("w1", "0")));
    // Without a record the command means all widgets, and the document's body is empty.
    PostMessage(Window(), WM_WIDGET_COMMAND, kWidgetCommandClose, 0);
    EXPECT_EQ(NextDocument(*engine), WriteWidgetCommand("close", ""));
    // Application widgets are updated like any other.
    PostMessage(Window(), WM_WIDGET_COMMAND, kWidgetCommandUpdate, record("a1", "4", "1"));
    // The record's "4" and "1" go into the update part, while the element's own type is "1".
    EXPECT_EQ(NextDocument(*engine),
              WriteWidgetCommand("update", element("a1", "1", WidgetUpdate{"4", "1"})));
    EXPECT_EQ(Server().SetAllTopmost(1), 1);
    EXPECT_EQ(NextDocument(*engine), WriteWidgetCommand("alltopmost", WriteTopmostBody(true)));
    Server().SetAllTopmost(0);
    EXPECT_EQ(NextDocument(*engine), WriteWidgetCommand("alltopmost", WriteTopmostBody(false)));
}

// Close one, close all and topmost are meant for a connected engine only. The other peer is there
// to notice a document sent to the wrong place; Quiet also serves the posted commands before it
// looks.
TEST_F(WidgetStartTest, WithoutEngineCloseAllAndTopmostSendNothing) {
    auto im = Join(0x2000, kImText);
    ASSERT_TRUE(im);
    AddWidget("w1");
    PostMessage(Window(), WM_WIDGET_COMMAND, kWidgetCommandClose, 0);
    PostMessage(Window(), WM_WIDGET_COMMAND, kWidgetCommandClose,
                std::make_unique<WidgetCommandRecord>(WidgetCommandRecord{"w1", "", ""}));
    Server().SetAllTopmost(1);
    EXPECT_TRUE(Quiet(*im));
}

TEST_F(WidgetStartTest, SessionAnswerFollowsTheSignInStateAndSignOut) {
    auto engine = JoinEngine();
    ASSERT_TRUE(engine);
    auto im = Join(0x2000, kImText);
    ASSERT_TRUE(im);
    // This is the request a peer sends over the hub to ask for the current session. The answer is
    // expected on the connection that asked.
    const std::string request = "<fenwo cmd='auth' type='get' id='1'></fenwo>";
    // Nobody signed in: the empty answer, to the asking peer only.
    ASSERT_TRUE(im->SendPlain(kFenwoCommandMessageType, request));
    EXPECT_EQ(NextDocument(*im), WriteEmptySessionAnswer());
    EXPECT_TRUE(Quiet(*engine));

    // A reference to the window's own session, not a copy: what is set here is what the next
    // answer is written from.
    SessionInfo& session = *m_frame->Session();
    session.signedIn = 1;
    session.userId = "u1";
    session.grantTicket = "grant";
    // Both tickets are for the same service, "fenwo". The first match counts, so the session
    // answer and GetServiceTicket must both give "first".
    session.serviceTickets = {{"first", "fenwo"}, {"second", "fenwo"}};
    // This message makes the window send the session to the engine unasked. The request that
    // follows must get the very same text.
    PostMessage(Window(), WM_SESSION_COMMAND, 0, 0);
    const std::string answer = WriteSessionAnswer("u1", "grant", "first", "fenwo");
    EXPECT_EQ(NextDocument(*engine), answer);
    ASSERT_TRUE(engine->SendPlain(kFenwoCommandMessageType, request));
    EXPECT_EQ(NextDocument(*engine), answer);
    EXPECT_STREQ(Server().GetServiceTicket("fenwo"), "first");

    // The sign-out closes every widget, forgets the records and pending starts, and sends the empty session.
    AddWidget("w1");
    Service().PendingStarts() = {"w1"};
    // The order of the two documents is part of the check: the engine is first told to close all
    // widgets, then gets the empty session.
    EXPECT_EQ(Server().Logout(), 1);
    EXPECT_EQ(NextDocument(*engine), WriteWidgetCommand("close", ""));
    EXPECT_EQ(NextDocument(*engine), WriteEmptySessionAnswer());
    EXPECT_TRUE(Service().PendingStarts().empty());
    EXPECT_EQ(Service().Records().Size(), 0u);
    EXPECT_EQ(session.signedIn, 0);
    EXPECT_EQ(session.userId, "");
    std::string log = HalvexLog();
    // The management interface hears of the cleared widgets directly before the sign-out, with no
    // other entry between them.
    EXPECT_NE(log.find("OnWidgetsCleared\nOnLoggedOut\n"), std::string::npos) << log;
}

// Whatever changes the session, the engine's next session request is answered from the session as it is
// now: never with the previous user's id and tickets.
TEST_F(WidgetStartTest, SessionRequestsFollowEveryChangeOfTheSession) {
    auto engine = JoinEngine();
    ASSERT_TRUE(engine);
    const std::string request = "<fenwo cmd='auth' type='get' id='1'></fenwo>";
    SessionInfo& session = *m_frame->Session();
    // Sets up a complete signed-in session and returns the document sent for it. Taking that
    // document off the wire matters, or the next answer() would read it in place of its own.
    auto signIn = [&] {
        Service().SetRunState(kRunSignedIn);
        session.signedIn = 1;
        session.userId = "u1";
        session.grantTicket = "grant";
        session.serviceTickets = {{"ST-u1", "fenwo"}};
        PostMessage(Window(), WM_SESSION_COMMAND, 0, 0);
        return NextDocument(*engine);
    };
    // The send is checked with EXPECT because a fatal ASSERT needs a function that returns
    // nothing. Each call takes one document, so a surplus one from a case shows up as a wrong text
    // in the next.
    auto answer = [&] {
        EXPECT_TRUE(engine->SendPlain(kFenwoCommandMessageType, request));
        return NextDocument(*engine);
    };
    struct Case {
        const char* name;
        std::function<void()> change;
    };
    const Case cases[] = {
        {"local sign-out", [&] { Server().LocalLogout(0); }},
        {"a failed sign-in", [&] { Server().OnLoginEvent(7, nullptr); }},
        {"a new sign-in", [&] { Server().Login("bob", "secret"); }},  // last: its sign-on goes nowhere
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string signedIn = WriteSessionAnswer("u1", "grant", "ST-u1", "fenwo");
        // The session is first shown to be answered with the user's id and tickets. Without this,
        // the empty answer after the change would prove nothing.
        ASSERT_EQ(signIn(), signedIn);
        ASSERT_EQ(answer(), signedIn);
        c.change();
        EXPECT_EQ(answer(), WriteEmptySessionAnswer());
    }
}

// A setting that cannot be saved (the disk full) reaches the management interface as a message.
TEST_F(WidgetStartTest, AFailedSaveOfTheSettingsIsToldToTheManagementInterface) {
    {
        // With a limit of 0 bytes the save made by SetTopmost fails. The limit ends with the
        // block, so that files can be written again before the log is read.
        test::FileSizeLimit full(0);
        m_frame->GetConfig()->SetTopmost(1);
    }
    const std::string file = m_install + "config/config.xml";
    ASSERT_TRUE(
        kelo::test::PumpUntil([&] { return HalvexLog().find("PresentMessage") != std::string::npos; }));
    // The message must name the file that could not be saved, here config.xml in the install
    // folder.
    EXPECT_NE(HalvexLog().find("PresentMessage KeloFenwo | 无法保存文件 " + file), std::string::npos)
        << HalvexLog();
    // Setting another value saves again, now with room on the disk. The file must then hold the
    // topmost value whose own save failed, so the failure did not lose it from memory.
    m_frame->GetConfig()->SetAutoHideShell(1);
    EXPECT_NE(fenwo_test::ReadText(file).find("<topmost>1</topmost>"), std::string::npos);
}

class ScriptedStartTest : public WidgetStartTest {
protected:
    // The script's first tick comes while the test still prepares: its starts wait for that.
    ScriptedStartTest() { m_script = "wait 1000\nstart w1 2\nstart w2 5\n"; }
    // The variable belongs to the whole process; left set, it would give later tests in the same
    // program a script they did not ask for.
    void TearDown() override {
        unsetenv("KELO_HALVEX_SCRIPT");
        WidgetStartTest::TearDown();
    }
};

TEST_F(ScriptedStartTest, StartsAskedByTheManagementInterfaceReachTheEngine) {
    // The widgets need their records before the script asks for them, since a start for an id
    // without a record is not queued. The engine too has to be connected by then, or its program
    // would be launched instead.
    std::string first = AddWidget("w1");
    std::string second = AddWidget("w2");
    auto engine = JoinEngine();
    ASSERT_TRUE(engine);
    EXPECT_EQ(NextDocument(*engine), StartDocument("w1", first, -1, -1));
    EXPECT_EQ(NextDocument(*engine), StartDocument("w2", second, -1, -1));
    EXPECT_NE(HalvexLog().find("Script start w1 2\nScript start w2 5\n"), std::string::npos) << HalvexLog();
}

// Widgets of this kind start a program of their own. AddApplication only makes the record: it sets
// no package path and leaves the user's list alone. With an empty path, the program is looked up
// under regKey and regName.
class ApplicationWidgetTest : public WidgetStartTest {
protected:
    // An application widget whose program is a recorder (or a missing file).
    void AddApplication(const std::string& id, const std::string& name, const std::string& path,
                        int32_t environment, const std::string& regKey = "",
                        const std::string& regName = "") {
        WidgetInfo info;
        info.id = id;
        info.name = name;
        info.kind = kWidgetKindApp;
        info.startTarget = path;
        info.runEnvironment = environment;
        info.regKey = regKey;
        info.regName = regName;
        Service().Records().Insert(info);
    }
};

TEST_F(ApplicationWidgetTest, ProgramStartsFromItsPathOrTheRegistry) {
    std::string program = m_root + "app/program";
    WriteRecorder(program, m_root + "app.log");
    auto key = RegistryKey::Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vendor\\Tool");
    ASSERT_TRUE(key);
    // The value holds the same program that a1 names directly, so both ways of finding it end in
    // one log.
    ASSERT_TRUE(key->SetString("Path", program));
    AddApplication("a1", "Tool", program, 0);
    AddApplication("a2", "Tool", "", 0, "SOFTWARE\\Vendor\\Tool", "Path");
    Server().StartWidget("a1", kWidgetCommandStart, nullptr);
    Server().StartWidget("a2", kWidgetCommandStart, nullptr);
    auto lines = WaitLines(m_root + "app.log", 2);
    // Two runs without arguments give two empty lines, so the order in which the programs write
    // does not matter.
    EXPECT_EQ(lines, (std::vector<std::string>{"", ""}));
    // No engine is connected here, yet the engine program is not launched: an application widget
    // does not go through the engine.
    EXPECT_TRUE(Lines(fenwo_test::ReadText(m_root + "engine.log")).empty());
}

TEST_F(ApplicationWidgetTest, MissingProgramShowsTheMessageAndStopsThePass) {
    auto engine = JoinEngine();
    ASSERT_TRUE(engine);
    std::string path = AddWidget("w1");
    // The name is text, never a format.
    AddApplication("a1", "Tool %s%n", m_root + "absent", 0);
    // This key is not created, so a2 has neither a path nor a registry value and must end in the
    // same message as a missing file.
    AddApplication("a2", "Other", "", 0, "SOFTWARE\\Vendor\\Missing", "Path");
    Service().PendingStarts() = {"a1", "w1"};
    PostMessage(Window(), WM_WIDGET_COMMAND, kWidgetCommandStart, 0);
    kelo::test::PumpUntil([this] { return HalvexLog().find("RunPresentedMessage") != std::string::npos; });
    EXPECT_NE(HalvexLog().find("PresentMessage KeloFenwo | " + MissingProgramText("Tool %s%n") + " | 0\n"),
              std::string::npos)
        << HalvexLog();
    // Pins the wording itself, as the log check above uses the same function on both sides. The
    // name stands in the text with its percent signs untouched.
    EXPECT_EQ(MissingProgramText("Tool %s%n"), "找不到与组件相关联的应用程序，\n请您安装Tool %s%n！");
    EXPECT_TRUE(Quiet(*engine));
    EXPECT_EQ(Service().PendingStarts(), std::deque<std::string>{"w1"});  // left for the next pass

    // Replaces the queue to repeat the check for the registry case. The last pass below then shows
    // that w1, twice left behind by a failing widget, still starts.
    Service().PendingStarts() = {"a2", "w1"};
    PostMessage(Window(), WM_WIDGET_COMMAND, kWidgetCommandStart, 0);
    kelo::test::PumpUntil(
        [this] { return HalvexLog().find(MissingProgramText("Other")) != std::string::npos; });
    EXPECT_NE(HalvexLog().find(MissingProgramText("Other")), std::string::npos);
    PostMessage(Window(), WM_WIDGET_COMMAND, kWidgetCommandStart, 0);
    EXPECT_EQ(NextDocument(*engine), StartDocument("w1", path, -1, -1));
}

// Run environment 3 with nobody signed in has no ticket to give, so a1 is passed over. Unlike a
// missing program, this neither ends the pass nor shows a message: a2, queued behind it, still
// runs.
TEST_F(ApplicationWidgetTest, TicketWantingProgramIsNotStartedWithoutATicket) {
    std::string program = m_root + "app/program";
    WriteRecorder(program, m_root + "app.log");
    AddApplication("a1", "Tool", program, 3);
    AddApplication("a2", "Tool", program, 0);
    Service().PendingStarts() = {"a1", "a2"};
    PostMessage(Window(), WM_WIDGET_COMMAND, kWidgetCommandStart, 0);
    auto lines = WaitLines(m_root + "app.log", 1);
    EXPECT_EQ(lines, std::vector<std::string>{""});  // only a2
    EXPECT_EQ(HalvexLog().find("PresentMessage"), std::string::npos);
}

}  // namespace
}  // namespace kelo
