// The built client with both connector libraries beside it, signed in by the stand-in management
// interface against the web-service and sign-on peers: it signs in to the message-server peer with a
// fresh ticket, exchanges widget messages between it and the engine's hub peer (played by a wire peer),
// and binds a desktop-program peer to the user's application widget, whose connect, icon and disconnect
// reach the management interface; the interface's start and stop reach the program, and the sign-out
// lets both connectors go.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/MessageLoop.h"
#include "tests/peers/DesktopProgramPeer.h"
#include "tests/peers/HubWirePeer.h"
#include "tests/peers/LinePeerProcess.h"
#include "tests/peers/SignInPeers.h"
#include "tests/support/TestFiles.h"
#include "tests/support/TestTime.h"
#include "tests/system/ClientProcess.h"
#include "tests/system/SystemTestSupport.h"
#include "tests/system/TestPackage.h"

using namespace std::chrono_literals;
using kelo::test::ReadFile;
using systemtest::ClientProcess;
using systemtest::ListedWidget;

namespace {

namespace fs = std::filesystem;

constexpr char kEngineText[] = "connector-test-engine";

// Serves this thread's loop (the message-server peer's output) while it waits for the text in the file,
// within the test's own time.
bool WaitFor(const fs::path& file, const std::string& text) {
    return kelo::PumpMessagesUntil([&] { return ReadFile(file).find(text) != std::string::npos; },
                                   static_cast<int>(kelo::test::TestTimeLeft().count()));
}

// The program asks until the client has registered the widget (it is downloaded after the sign-in).
bool BindProgram(peertest::DesktopProgramPeer& program, int port) {
    while (kelo::test::TestTimeLeft().count() > 0) {
        if (!program.Connect(port) || !program.Hello("alice", "Notes", "2.0")) return false;
        std::optional<std::string> answer = program.ReadLine();
        if (answer == "MsgID=AppConnectRs&Result=0&AppWidgetID=notes\r\n") return true;
        if (answer != "MsgID=AppConnectRs&Result=-2&AppWidgetID=\r\n") return false;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

TEST(ConnectorSystemTest, SignedInClientExchangesMessagesAndBindsADesktopProgram) {
    ClientProcess client("connectors");
    ASSERT_TRUE(
        client.Install({"libKeloPlatform.so", "libHalvex.so", "libVorra.so", "libQuenta.so", "libGalvo.so"}));
    const fs::path root = client.Root();
    ASSERT_TRUE(signintest::MakeTestCa(root / "ca"));
    fs::create_directories(root / "peer" / "packages");
    systemtest::WriteAliceState(root / "peer", {ListedWidget("notes", "2.0", "6")});
    ASSERT_TRUE(testpackage::WritePackage((root / "peer" / "packages" / "notes.fenwo").string(),
                                          "ID='notes' Version='2.0' type='app' Name='Notes'",
                                          (root / "src").string()));
    signintest::SignInPeers peers(root / "peer", root / "ca");
    ASSERT_TRUE(peers.ok());
    peertest::LinePeerProcess messageServer(peertest::MessageServerArgv());
    const int messagePort = messageServer.WaitPort();
    ASSERT_GT(messagePort, 0);
    peertest::HeldPort galvoPort;
    ASSERT_GT(galvoPort.Port(), 0);

    systemtest::UseSignInPeers(client, peers, root / "ca");
    client.SetSetting("EnginePeerIdentity", kEngineText);
    client.SetSetting("MessageServerHost", "127.0.0.1");
    client.SetSetting("MessageServerPort", std::to_string(messagePort));
    client.SetSetting("GalvoPort", std::to_string(galvoPort.Port()));
    ASSERT_TRUE(systemtest::StartWithScript(client, root / "script.txt",
                                            "signin alice secret\nwaitfile " + (root / "go-start").string() +
                                                "\nstart notes 2\nstop notes\nwaitfile " +
                                                (root / "go-signout").string() + "\nsignout\nwaitfile " +
                                                (root / "go-exit").string() + "\nexit\n"));
    const fs::path log = root / "halvex.log";

    // Signed in to the message server with a fresh ticket of the sign-on service.
    std::string login;
    ASSERT_TRUE(messageServer.WaitPrefix("RECV MsgID=LoginRqST&ServiceType=fenwo&ST=ST-", &login))
        << messageServer.AllLines() << ReadFile(log);
    EXPECT_NE(login.find("&UserID=1001\\r\\n\\0"), std::string::npos) << login;
    ASSERT_TRUE(WaitFor(log, "OnLoginFinished 0\n")) << ReadFile(log);

    // The engine's hub peer subscribes a widget and sends a message.
    std::vector<int> ports;
    ASSERT_TRUE(kelo::PumpMessagesUntil(
        [&] {
            ports = client.ListeningPorts();
            return ports.size() >= 2;
        },
        static_cast<int>(kelo::test::TestTimeLeft().count())));
    galvoPort.Release();
    const int hubPort = ports[0] == galvoPort.Port() ? ports[1] : ports[0];
    hubpeer::HubWirePeer engine;
    ASSERT_TRUE(engine.Connect(hubPort) && engine.Authenticate(0x2001, kEngineText));
    ASSERT_TRUE(engine.SendPlain(100,
                                 "<fenwo cmd='widget' type='message' id=''><widget id='f1' type='subscibe'>"
                                 "<context><message id='news'/></context></widget></fenwo>"));
    // Sent again until the client has the message server's answer to its sign-in (before it, widget
    // messages are dropped).
    const std::string sent = "RECV MsgID=UpMsgRq&Token=4711&To=bob&Msg=hi there\\r\\n\\0";
    while (messageServer.Find(sent) == std::string::npos && kelo::test::TestTimeLeft().count() > 0) {
        ASSERT_TRUE(engine.SendPlain(100,
                                     "<fenwo cmd='widget' type='message' id=''><widget id='f1' type='send'>"
                                     "<context><message id='m'><to>bob</to><text>hi there</text></message>"
                                     "</context></widget></fenwo>"));
        messageServer.WaitLine(sent, 200);
    }
    EXPECT_NE(messageServer.Find(sent), std::string::npos) << messageServer.AllLines();
    // A push of the subscribed type reaches the widget through the engine peer.
    ASSERT_TRUE(messageServer.Send("PUSH news good%20news%26more"));
    ASSERT_TRUE(messageServer.WaitLine("SENT"));
    bool delivered = false;
    for (int i = 0; i < 10 && !delivered; ++i) {
        auto document = engine.ReceiveType(100);
        ASSERT_TRUE(document);
        delivered = document->body.find("<widget id=\"f1\" type=\"recieve\">") != std::string::npos &&
                    document->body.find("<![CDATA[good news&more]]>") != std::string::npos;
    }
    EXPECT_TRUE(delivered);

    // A desktop program binds itself to the user's application widget.
    peertest::DesktopProgramPeer program;
    ASSERT_TRUE(BindProgram(program, galvoPort.Port())) << ReadFile(log);
    // Flags: 0x8 the manifest was read, 0x2 the program is connected.
    ASSERT_TRUE(
        WaitFor(log, "OnWidgetChanged 1 0 id=notes flags=0xa\nOnWidgetChanged 1 1 id=notes flags=0xa\n"))
        << ReadFile(log);
    // A program that asks twice and closes without reading the answers costs the client nothing: it
    // ignores SIGPIPE, and its writes to such a program report the closed socket instead.
    {
        std::istringstream status(ReadFile("/proc/" + std::to_string(client.Pid()) + "/status"));
        std::string line;
        unsigned long long ignored = 0;
        while (std::getline(status, line))
            if (line.rfind("SigIgn:", 0) == 0) ignored = std::stoull(line.substr(7), nullptr, 16);
        EXPECT_NE(ignored & (1ull << (SIGPIPE - 1)), 0u);
    }
    for (int i = 0; i < 3; ++i) {
        peertest::DesktopProgramPeer rude;
        ASSERT_TRUE(rude.Connect(galvoPort.Port()));
        ASSERT_TRUE(
            rude.Write("MsgID=AppConnectRq&User=alice&AppType=Notes&AppVer=2.0\r\n"
                       "MsgID=AppConnectRq&User=alice&AppType=Notes&AppVer=2.0\r\n"));
    }
    ASSERT_TRUE(program.Write("MsgID=UpdateWidgetIcon&IconFile=%2Ftmp%2Fnotes.png\r\n"));
    ASSERT_TRUE(WaitFor(log, "OnWidgetChanged 1 2 id=notes")) << ReadFile(log);

    // The management interface starts the connected widget (the program shows its window) and stops it.
    std::ofstream(root / "go-start") << "1";
    EXPECT_EQ(program.ReadLine(), "MsgID=ShowAppMainUI\r\n");
    EXPECT_EQ(program.ReadLine(), "MsgID=AppWidgetStopCmd\r\n");
    program.Close();
    ASSERT_TRUE(
        WaitFor(log, "OnWidgetChanged 1 0 id=notes flags=0x8\nOnWidgetChanged 1 1 id=notes flags=0x8\n"))
        << ReadFile(log);

    // Bound again, then the sign-out closes the program and leaves the message server.
    ASSERT_TRUE(BindProgram(program, galvoPort.Port()));
    std::ofstream(root / "go-signout") << "1";
    EXPECT_TRUE(program.WaitClosed());
    EXPECT_TRUE(messageServer.WaitLine("RECV MsgID=LogoutID&Token=4711\\r\\n\\0"))
        << messageServer.AllLines();
    EXPECT_TRUE(messageServer.WaitLine("CLOSED"));
    ASSERT_TRUE(WaitFor(log, "OnLoggedOut\n"));
    std::ofstream(root / "go-exit") << "1";
    EXPECT_EQ(client.WaitExit(), 0);
}

}  // namespace
