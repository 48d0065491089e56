// The client's hub binding over a real hub server (libVorra.so beside the test program), with peers that
// speak the wire by hand.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "client/core/FenwoHub.h"
#include "client/core/SessionInfo.h"
#include "platform/MessageLoop.h"
#include "platform/Settings.h"
#include "protocol/FenwoCommand.h"
#include "tests/peers/HubWirePeer.h"
#include "tests/support/PumpUntil.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using hubpeer::HubWirePeer;

namespace kelo {
namespace {

// Runs the client's hub binding against a live hub server and checks peer identities, session
// answers, widget commands and failed starts. Messages reach a recording window on the test
// thread, so their counts change only while a test pumps the message loop, whereas the wire peers
// talk to the hub over its port directly. The fixture writes a settings file and names it in the
// environment before a hub is made, because the port and both identity texts come from there.
// Tests usually start the hub, join peers and then compare either the recorded messages or the
// documents a peer received.
constexpr UINT kVorraState = 0x464;
constexpr UINT kVorraPeer = 0x466;
constexpr char kEngineText[] = "engine-text-for-tests";
constexpr char kImText[] = "im-text-for-tests";
const std::string kSessionRequest = "<fenwo cmd='auth' type='get' id='1223'></fenwo>";
// The answer of a signed-out client. Its id stays empty even though the request above carries
// 1223.
const std::string kEmptyAnswer = "<fenwo cmd='auth' type='set' id=''/>";

struct Posted {
    UINT msg;
    WPARAM wParam;
    LPARAM lParam;
};

// Records both hub messages in one list in order of arrival, so a test can index it: after a
// normal start entry 0 is the state message and peer messages follow.
class HostWindow : public MessageWindow {
public:
    HostWindow() {
        // msg is captured by value because the handlers run long after this loop variable is gone.
        for (UINT msg : {kVorraState, kVorraPeer})
            OnMessage(msg, [this, msg](WPARAM w, LPARAM l) -> LRESULT {
                posted.push_back({msg, w, l});
                return 0;
            });
    }
    size_t Count(UINT msg) const {
        size_t n = 0;
        for (const Posted& p : posted) n += p.msg == msg;
        return n;
    }
    std::vector<Posted> posted;
};

class FenwoHubTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test programs running side by side apart. Tests within one process
        // reuse the name, which works because TearDown removes the directory.
        m_dir = fs::temp_directory_path() / ("kelo-hub-binding-" + std::to_string(getpid()));
        fs::create_directories(m_dir);
        // Port 0 lets the system pick a free port, so tests must take the real one from StartHub.
        WriteSettings(0);
        ASSERT_TRUE(m_window.Create("HubBindingTestWindow", "hub"));
    }
    void TearDown() override {
        // The hub posts to the window, so it goes first. Settings are reloaded only after the
        // variable is unset, which stops them pointing at the file that is deleted next.
        m_hub.reset();
        m_window.Destroy();
        unsetenv("KELO_SETTINGS");
        Settings::Reload();
        fs::remove_all(m_dir);
    }
    void WriteSettings(int port) {
        fs::path file = m_dir / "settings.conf";
        // The stream is a temporary and closes at the end of this statement, so the text is on
        // disk before Reload reads it.
        std::ofstream(file) << "HubPort=" << port << "\nEnginePeerIdentity=" << kEngineText
                            << "\nImPeerIdentity=" << kImText << "\n";
        setenv("KELO_SETTINGS", file.c_str(), 1);
        Settings::Reload();
    }
    bool Pump(const std::function<bool()>& done) { return kelo::test::PumpUntil(done); }

    // Starts the hub and waits until it listens.
    int StartHub() {
        // The lambda reads m_session when it is called, not now, so a test can change the session
        // after the hub has started.
        m_hub = std::make_unique<CFenwoHub>(m_window, [this] { return m_session; });
        if (!m_hub->Start()) return 0;
        // A true result from Start does not yet mean the hub listens; that outcome comes later as
        // a state message, which needs pumping.
        if (!Pump([&] { return m_window.Count(kVorraState) > 0; })) return 0;
        const Posted& state = m_window.posted.front();
        // Listening is state 2 with the port in lParam. Any other outcome returns 0, which is why
        // callers check for a port above 0.
        if (state.wParam != 2 || state.lParam != m_hub->HubPort()) return 0;
        return m_hub->HubPort();
    }
    // A connected, authenticated peer; WM_VORRA_PEER is waited for when the identity has an index.
    std::unique_ptr<HubWirePeer> Join(int port, int32_t id, const std::string& text) {
        // Returns as soon as the hub has accepted the identity and does not pump the window. A
        // test that relies on the posted peer message has to pump for its count itself.
        auto peer = std::make_unique<HubWirePeer>();
        if (!peer->Connect(port) || !peer->Authenticate(id, text)) return nullptr;
        return peer;
    }

    fs::path m_dir;
    HostWindow m_window;
    SessionSnapshot m_session;
    std::unique_ptr<CFenwoHub> m_hub;
};

TEST_F(FenwoHubTest, PeerIndexComparesIdAndTextExactly) {
    auto peer = [](int32_t id, const std::string& text) {
        VorraPeer p{};
        p.id = id;
        // copy adds no terminator. The zeroed struct and the byte held back at the end keep the
        // text terminated.
        text.copy(p.hash, sizeof p.hash - 1);
        return p;
    };
    // Id and text must match as a pair: 0x2000 with the IM text gives 0 and 0x2001 with the engine
    // text gives 1. Swapped texts, different letter case or an unknown id give -1.
    struct Case {
        VorraPeer peer;
        int index;
    } cases[] = {
        {peer(0x2000, kImText), 0},         {peer(0x2001, kEngineText), 1},
        {peer(0x2001, "another text"), -1}, {peer(0x2001, kImText), -1},
        {peer(0x2000, kEngineText), -1},    {peer(0x2001, "ENGINE-TEXT-FOR-TESTS"), -1},
        {peer(0x2002, kEngineText), -1},
    };
    for (const Case& c : cases) EXPECT_EQ(PeerIndex(&c.peer), c.index) << c.peer.id << " " << c.peer.hash;
    EXPECT_EQ(PeerIndex(nullptr), -1);
}

TEST_F(FenwoHubTest, IdentityTextsAreCutAt128Characters) {
    fs::path file = m_dir / "settings.conf";
    std::ofstream(file) << "EnginePeerIdentity=" << std::string(200, 'e') << "\n";
    Settings::Reload();
    VorraPeer engine = EnginePeer();
    // Building the string from the array stops at the terminator, so this also shows that one
    // follows the 128th character.
    EXPECT_EQ(std::string(engine.hash), std::string(128, 'e'));
    EXPECT_EQ(engine.id, 0x2001);
}

// Without identity settings another local user could present a text built into the program; the hub
// makes secret ones instead, kept in the private settings file where the engine reads its own.
TEST_F(FenwoHubTest, IdentityTextsAreSecretsMadeAtFirstStart) {
    fs::path file = m_dir / "settings.conf";
    // Replaces the fixture's settings with a file that holds no identity, so the start below has
    // to make both.
    std::ofstream(file) << "HubPort=0\n";
    Settings::Reload();
    int port = StartHub();
    ASSERT_GT(port, 0);
    std::string engineText = Settings::GetString("EnginePeerIdentity", "");
    std::string imText = Settings::GetString("ImPeerIdentity", "");
    ASSERT_EQ(engineText.size(), 32u);
    ASSERT_EQ(imText.size(), 32u);
    EXPECT_NE(engineText, imText);
    // Reads the file itself rather than Settings, to show that the new text was stored and not
    // just held in memory.
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("EnginePeerIdentity=" + engineText + "\n"), std::string::npos);
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    // The ids are the right ones, so only the text can get these peers refused; an empty text must
    // not pass either.
    for (auto [id, guess] : {std::pair<int32_t, std::string>{0x2001, "KeloWidget-7D1E6A52-Engine"},
                             {0x2000, "KeloFenwo-5C2B9E07-Messenger"},
                             {0x2001, ""}}) {
        HubWirePeer stranger;
        ASSERT_TRUE(stranger.Connect(port));
        EXPECT_FALSE(stranger.Authenticate(id, guess)) << guess;
    }
    auto engine = Join(port, 0x2001, engineText);
    ASSERT_TRUE(engine);
    ASSERT_TRUE(engine->SendPlain(100, kSessionRequest));
    EXPECT_TRUE(engine->ReceiveType(100));
    EXPECT_TRUE(Join(port, 0x2000, imText));

    // The next start keeps them.
    Settings::Reload();
    // With both texts already in the reloaded file, this call must leave them alone. New ones
    // would lock out an engine that still holds the old text.
    ASSERT_TRUE(EnsurePeerIdentities());
    EXPECT_EQ(Settings::GetString("EnginePeerIdentity", ""), engineText);
    EXPECT_EQ(Settings::GetString("ImPeerIdentity", ""), imText);
}

TEST_F(FenwoHubTest, SessionAnswerFollowsTheSnapshot) {
    EXPECT_EQ(SessionAnswerText({}), kEmptyAnswer);
    // The signedIn flag alone decides: a user, grant and ticket are present here, yet the answer
    // is the empty one.
    SessionSnapshot signedOutWithData{false, "u1", "grant", "ticket"};
    EXPECT_EQ(SessionAnswerText(signedOutWithData), kEmptyAnswer);
    EXPECT_EQ(SessionAnswerText({true, "u1", "g&1", "t<1"}),
              "<fenwo cmd='auth' type='set' id=''><tgc><usr>u1</usr><context>g&amp;1</context></tgc>"
              "<sts><st server='fenwo'>t&lt;1</st></sts></fenwo>");
    // Without a ticket the st element remains, but its server attribute is empty instead of naming
    // fenwo.
    EXPECT_EQ(SessionAnswerText({true, "u1", "g", std::nullopt}),
              "<fenwo cmd='auth' type='set' id=''><tgc><usr>u1</usr><context>g</context></tgc>"
              "<sts><st server=''></st></sts></fenwo>");
}

TEST_F(FenwoHubTest, SnapshotTakesTheFenwoTicketOfASignedInRecord) {
    EXPECT_FALSE(SessionSnapshotOf(nullptr).signedIn);
    SessionInfo session;
    session.userId = "u9";
    session.grantTicket = "tgt";
    // The first ticket whose service is fenwo wins: ticket-a belongs to another service, and
    // ticket-f comes before ticket-g. Cutting the list to one entry below leaves just ticket-a,
    // hence no ticket.
    session.serviceTickets = {{"ticket-a", "other"}, {"ticket-f", "fenwo"}, {"ticket-g", "fenwo"}};
    EXPECT_FALSE(SessionSnapshotOf(&session).signedIn);
    session.signedIn = 1;
    SessionSnapshot snapshot = SessionSnapshotOf(&session);
    EXPECT_TRUE(snapshot.signedIn);
    EXPECT_EQ(snapshot.userId, "u9");
    EXPECT_EQ(snapshot.grantTicket, "tgt");
    EXPECT_EQ(snapshot.fenwoTicket, "ticket-f");
    session.serviceTickets.resize(1);
    EXPECT_EQ(SessionSnapshotOf(&session).fenwoTicket, std::nullopt);
}

TEST_F(FenwoHubTest, EngineGetsTheSessionAnswerAloneAndPeersArePosted) {
    int port = StartHub();
    ASSERT_GT(port, 0);
    auto im = Join(port, 0x2000, kImText);
    ASSERT_TRUE(im);
    // Waiting here before the engine joins fixes the order of the records: 0 is the state, 1 the
    // IM peer, 2 the engine.
    ASSERT_TRUE(Pump([&] { return m_window.Count(kVorraPeer) == 1; }));
    auto engine = Join(port, 0x2001, kEngineText);
    ASSERT_TRUE(engine);
    ASSERT_TRUE(Pump([&] { return m_window.Count(kVorraPeer) == 2; }));
    // wParam is the index that PeerIndex gives, 0 for IM and 1 for the engine. lParam is 4 when a
    // peer has joined and 3 once it has left.
    EXPECT_EQ(m_window.posted[1].wParam, 0u);
    EXPECT_EQ(m_window.posted[1].lParam, 4);
    EXPECT_EQ(m_window.posted[2].wParam, 1u);
    EXPECT_EQ(m_window.posted[2].lParam, 4);
    EXPECT_TRUE(m_hub->IsEngineConnected());

    ASSERT_TRUE(engine->SendPlain(100, kSessionRequest));
    auto answer = engine->ReceiveType(100);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, kEmptyAnswer);
    // The IM peer hears nothing for 300 ms, so the answer went to the asking engine and was not
    // broadcast.
    EXPECT_FALSE(im->ReceiveType(100, 300ms));

    // The snapshot stored on this thread is what the worker answers from.
    m_hub->SetSession({true, "user-7", "grant|ctx", "tk"});
    ASSERT_TRUE(engine->SendPlain(100, kSessionRequest));
    answer = engine->ReceiveType(100);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, WriteSessionAnswer("user-7", "grant|ctx", "tk", "fenwo"));

    engine->Close();
    ASSERT_TRUE(Pump([&] { return m_window.Count(kVorraPeer) == 3; }));
    EXPECT_EQ(m_window.posted.back().wParam, 1u);
    EXPECT_EQ(m_window.posted.back().lParam, 3);
    EXPECT_FALSE(m_hub->IsEngineConnected());
}

TEST_F(FenwoHubTest, EngineIdWithAnotherTextIsRefusedWithoutPeerMessage) {
    int port = StartHub();
    ASSERT_GT(port, 0);
    HubWirePeer impostor;
    ASSERT_TRUE(impostor.Connect(port));
    EXPECT_FALSE(impostor.Authenticate(0x2001, "not-the-engine-text"));
    EXPECT_TRUE(impostor.WaitClosed());
    // The condition never holds, so this pumps for the full 200 ms and gives a late peer message
    // the chance to show up before the count is compared with 0.
    PumpMessagesUntil([] { return false; }, 200);
    EXPECT_EQ(m_window.Count(kVorraPeer), 0u);
    EXPECT_FALSE(m_hub->IsEngineConnected());
}

TEST_F(FenwoHubTest, QuitReachesEveryPeerAndEngineSendsOnlyTheEngine) {
    int port = StartHub();
    ASSERT_GT(port, 0);
    auto im = Join(port, 0x2000, kImText);
    auto engine = Join(port, 0x2001, kEngineText);
    ASSERT_TRUE(im && engine);
    ASSERT_TRUE(Pump([&] { return m_window.Count(kVorraPeer) == 2; }));

    ASSERT_TRUE(
        m_hub->SendToEngine("<fenwo cmd='widget' type='alltopmost' id=''><topmost>1</topmost></fenwo>"));
    auto toEngine = engine->ReceiveType(100);
    ASSERT_TRUE(toEngine);
    EXPECT_EQ(toEngine->body, "<fenwo cmd='widget' type='alltopmost' id=''><topmost>1</topmost></fenwo>");

    // The provider is asked when the answer is sent, so the session has to change before
    // SendSessionAnswer.
    m_session = {true, "u", "g", std::nullopt};
    m_hub->SendSessionAnswer();
    auto pushed = engine->ReceiveType(100);
    ASSERT_TRUE(pushed);
    EXPECT_EQ(pushed->body, SessionAnswerText({true, "u", "g", std::nullopt}));
    // The pushed snapshot is also what a later request gets.
    ASSERT_TRUE(engine->SendPlain(100, kSessionRequest));
    auto asked = engine->ReceiveType(100);
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->body, pushed->body);

    ASSERT_TRUE(m_hub->SendToAll(WriteQuitCommand()));
    // Stop follows the send at once, and the peers read only afterwards: the quit document must
    // still get out to each of them before its link closes.
    m_hub->Stop();
    for (HubWirePeer* peer : {im.get(), engine.get()}) {
        auto quit = peer->ReceiveType(100);
        ASSERT_TRUE(quit);
        EXPECT_EQ(quit->body, "<fenwo cmd='quit' type='set' id=''/>");
        EXPECT_TRUE(peer->WaitClosed());
    }
}

TEST_F(FenwoHubTest, WidgetCommandsRunOnTheWindowThread) {
    int port = StartHub();
    ASSERT_GT(port, 0);
    std::vector<std::string> run;
    std::thread::id ranOn;
    m_hub->SetEngineCommandHandler([&](const std::string& document) {
        run.push_back(document);
        ranOn = std::this_thread::get_id();
        return true;
    });
    auto engine = Join(port, 0x2001, kEngineText);
    ASSERT_TRUE(engine);
    const std::string started = WriteStartResult("w'1", true);
    const std::string closed = WriteWidgetClosed("w2");
    ASSERT_TRUE(engine->SendPlain(100, started));
    ASSERT_TRUE(Pump([&] { return run.size() == 1; }));
    // Documents that are not widget commands go nowhere.
    ASSERT_TRUE(engine->SendPlain(100, "<fenwo cmd='quit' type='set' id=''/>"));
    ASSERT_TRUE(engine->SendPlain(100, "<other cmd='widget' type='start'/>"));
    ASSERT_TRUE(engine->SendPlain(100, "not xml"));
    // The same document under message type 101 must be ignored. The copy sent next as type 100 is
    // the one that counts, and since it travels last on this connection, its arrival shows the
    // earlier ones were passed over.
    ASSERT_TRUE(engine->SendPlain(101, closed));
    ASSERT_TRUE(engine->SendPlain(100, closed));
    ASSERT_TRUE(Pump([&] { return run.size() == 2; }));
    // Keeps pumping after the second command so that a wrongly accepted extra one would appear in
    // run.
    PumpMessagesUntil([] { return false; }, 200);
    EXPECT_EQ(run, (std::vector<std::string>{started, closed}));
    EXPECT_EQ(ranOn, std::this_thread::get_id());

    // Without a widget service the command is dropped.
    m_hub->SetEngineCommandHandler(nullptr);
    ASSERT_TRUE(engine->SendPlain(100, started));
    PumpMessagesUntil([] { return false; }, 200);
    EXPECT_EQ(run.size(), 2u);
    // The binding still answers.
    ASSERT_TRUE(engine->SendPlain(100, kSessionRequest));
    EXPECT_TRUE(engine->ReceiveType(100));
}

TEST_F(FenwoHubTest, TakenPortPostsStateZero) {
    int taken = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(taken, 1), 0);
    socklen_t len = sizeof addr;
    // The socket was bound to port 0, so the number the system chose has to be read back before it
    // can go into the settings.
    getsockname(taken, reinterpret_cast<sockaddr*>(&addr), &len);
    WriteSettings(ntohs(addr.sin_port));

    m_hub = std::make_unique<CFenwoHub>(m_window, nullptr);
    // Start still succeeds on a taken port. The failure arrives as a state message with wParam 0,
    // and HubPort stays 0.
    ASSERT_TRUE(m_hub->Start());
    ASSERT_TRUE(Pump([&] { return m_window.Count(kVorraState) > 0; }));
    EXPECT_EQ(m_window.posted.front().wParam, 0u);
    EXPECT_EQ(m_hub->HubPort(), 0);
    // The listener is held open until here so that the port is still taken when the hub tries it.
    close(taken);
}

TEST_F(FenwoHubTest, MissingLibraryLeavesNoHub) {
    // The path names a file that does not exist in the test directory, so no library can be
    // loaded. Each later call must cope with having no server: sends return false, and the session
    // answer and Stop simply return.
    m_hub = std::make_unique<CFenwoHub>(m_window, nullptr, (m_dir / "Vorra.dll").string());
    EXPECT_FALSE(m_hub->Start());
    EXPECT_EQ(m_hub->Server(), nullptr);
    EXPECT_FALSE(m_hub->SendToAll(WriteQuitCommand()));
    EXPECT_FALSE(m_hub->SendToEngine(WriteQuitCommand()));
    EXPECT_FALSE(m_hub->IsEngineConnected());
    m_hub->SendSessionAnswer();
    m_hub->Stop();
    EXPECT_EQ(m_hub->HubPort(), 0);
}

}  // namespace
}  // namespace kelo
