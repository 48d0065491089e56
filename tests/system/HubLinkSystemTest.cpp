// The engine's link to the client's hub, on an X server of the test's own, with the real client signed in
// to the service peers, the real engine showing an HTML widget and movie widgets (its WebKit processes
// running), and the message-server peer:
// - the engine alone holds its end of the hub connection and the client alone holds its end and its
//   listening sockets; neither keeps a descriptor open across exec, so the engine and its WebKit processes
//   inherit nothing, and those hold no socket of another process; once the link drops, the engine connects
//   again and the hub lets it in (a widget started then reports its start over the hub);
// - a pushed line whose delivery to two subscribed movies would be longer than a hub message reaches them
//   as a document each: the link stays, later pushes reach both, and a widget started afterwards starts;
// - a flood of long pushes for two movies while a third movie keeps the shared web process busy: the
//   engine's memory stays near its settled size, and once the busy movie lets go a later push reaches both
//   movies soon after.

// gtest before Xlib: Xlib's macros clash with gtest's names.
#include <gtest/gtest.h>
// clang-format off
#include <X11/Xlib.h>
// clang-format on

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "platform/MessageLoop.h"
#include "tests/peers/LinePeerProcess.h"
#include "tests/peers/SignInPeers.h"
#include "tests/support/InheritedDescriptors.h"
#include "tests/support/ProcessFiles.h"
#include "tests/support/PumpUntil.h"
#include "tests/support/TestFiles.h"
#include "tests/support/TimeOutCheck.h"
#include "tests/support/XServer.h"
#include "tests/system/ClientProcess.h"
#include "tests/system/SystemTestSupport.h"
#include "tests/system/TestPackage.h"
#include "tests/system/WidgetRecords.h"

#undef None
#undef Bool
#undef Status

using namespace std::chrono_literals;
using kelo::test::ReadFile;
using kelo::test::SocketHolders;
using kelo::test::SocketInodes;
using kelo::test::XServer;
using systemtest::ClientProcess;
using systemtest::ListedWidget;
// The waits serve this thread's loop, which reads the message-server peer's output.
using kelo::test::PumpUntil;

namespace {

namespace fs = std::filesystem;

// One TCP socket of /proc/net/tcp: its ends as "address:port" in the table's hex, its state and inode.
struct TcpSocket {
    std::string local, remote, state, inode;
    int LocalPort() const { return std::stoi(local.substr(local.find(':') + 1), nullptr, 16); }
    int RemotePort() const { return std::stoi(remote.substr(remote.find(':') + 1), nullptr, 16); }
};

std::vector<TcpSocket> TcpSockets() {
    std::vector<TcpSocket> sockets;
    std::istringstream lines(ReadFile("/proc/net/tcp"));
    std::string line;
    std::getline(lines, line);  // the heading
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        TcpSocket socket;
        std::string slot, queues, timer, retransmits, uid, timeout;
        fields >> slot >> socket.local >> socket.remote >> socket.state >> queues >> timer >> retransmits >>
            uid >> timeout >> socket.inode;
        if (!socket.inode.empty()) sockets.push_back(socket);
    }
    return sockets;
}

// The inodes of the listening Unix-domain sockets.
std::set<std::string> UnixListeningInodes() {
    std::set<std::string> inodes;
    std::istringstream lines(ReadFile("/proc/net/unix"));
    std::string line;
    std::getline(lines, line);
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string slot, references, protocol, flags, type, state, inode;
        fields >> slot >> references >> protocol >> flags >> type >> state >> inode;
        if (std::stoul(flags, nullptr, 16) & 0x10000) inodes.insert(inode);  // accepts connections
    }
    return inodes;
}

// The period of the engine's timer that connects it again while it is not connected.
constexpr std::chrono::milliseconds kEngineRetryPeriod(20000);

constexpr char kEstablished[] = "01";
constexpr char kListening[] = "0A";

// The engine's end of its hub connection and the client's end, as inodes; empty while there is none.
std::pair<std::string, std::string> HubConnection(pid_t engine, pid_t client, int hubPort) {
    const std::vector<std::string> engineInodes = SocketInodes(engine), clientInodes = SocketInodes(client);
    const std::vector<TcpSocket> sockets = TcpSockets();
    auto held = [](const std::vector<std::string>& inodes, const std::string& inode) {
        return std::find(inodes.begin(), inodes.end(), inode) != inodes.end();
    };
    for (const TcpSocket& engineEnd : sockets) {
        if (engineEnd.state != kEstablished || engineEnd.RemotePort() != hubPort ||
            !held(engineInodes, engineEnd.inode))
            continue;
        for (const TcpSocket& clientEnd : sockets)
            if (clientEnd.local == engineEnd.remote && clientEnd.remote == engineEnd.local &&
                held(clientInodes, clientEnd.inode))
                return {engineEnd.inode, clientEnd.inode};
    }
    return {};
}

// Aborts the TCP connection from the local port to the remote one as a reset would (ss -K). False when the
// kernel cannot (the operation needs its INET_DIAG_DESTROY): ss then lists nothing, as it lists only what
// it aborted.
bool AbortConnection(int localPort, int remotePort) {
    const std::string local = std::to_string(localPort);
    const std::string command =
        "ss -K -t -n 'sport = :" + local + " and dport = :" + std::to_string(remotePort) + "' 2>&1";
    FILE* out = popen(command.c_str(), "r");
    if (!out) return false;
    std::string listed;
    char buffer[512];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, out)) > 0;) listed.append(buffer, n);
    return pclose(out) == 0 && listed.find(":" + local + " ") != std::string::npos;
}

std::vector<pid_t> ChildrenOf(pid_t parent) {
    std::vector<pid_t> children;
    for (pid_t pid : kelo::test::ProcessIds()) {
        std::string command, rest;
        if (kelo::test::ReadStat(pid, command, rest) && std::atoi(rest.c_str() + 2) == parent)
            children.push_back(pid);
    }
    return children;
}

// Resident memory of a process in kB; 0 once it is gone.
long ResidentKb(pid_t pid) {
    std::istringstream lines(kelo::test::ReadProcessFile(pid, "status"));
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

// The most resident memory of a process, sampled every 20 ms on a thread of its own from construction
// until Stop (the test's thread may block on a peer's full pipe meanwhile).
class PeakMemory {
public:
    explicit PeakMemory(pid_t pid)
        : m_thread([this, pid] {
              while (!m_stop) {
                  m_peakKb = std::max(m_peakKb.load(), ResidentKb(pid));
                  std::this_thread::sleep_for(20ms);
              }
          }) {}
    ~PeakMemory() { Stop(); }
    long Stop() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        return m_peakKb;
    }

private:
    std::atomic<bool> m_stop{false};
    std::atomic<long> m_peakKb{0};
    std::thread m_thread;
};

std::string Describe(const std::vector<pid_t>& pids) {
    std::string out;
    for (pid_t pid : pids) {
        std::string command, rest;
        kelo::test::ReadStat(pid, command, rest);
        out += std::to_string(pid) + " (" + command + ") ";
    }
    return out;
}

class HubLinkSystemTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_x.Start()) << m_x.Problem();
        ASSERT_TRUE(m_client.Install(
            {"libKeloPlatform.so", "libHalvex.so", "libVorra.so", "libQuenta.so", "KeloWidget"}));
        const fs::path root = m_client.Root();
        ASSERT_TRUE(signintest::MakeTestCa(root / "ca"));
        const fs::path packages = root / "peer" / "packages";
        fs::create_directories(packages);
        systemtest::WriteAliceState(root / "peer",
                                    {ListedWidget("page", "1.1", "1"), ListedWidget("mw1", "1.1", "1"),
                                     ListedWidget("mw2", "1.1", "1"), ListedWidget("busy", "1.1", "1"),
                                     ListedWidget("late", "1.1", "1")});
        for (const std::string id : {"page", "late"})
            ASSERT_TRUE(testpackage::WriteHtmlPackage(packages / (id + ".fenwo"), id, "Title-" + id,
                                                      root / ("src-" + id), "margin:0;background:#208040"));
        for (const auto& [id, file] : {std::pair<std::string, std::string>{"mw1", "message.swf"},
                                       {"mw2", "message.swf"},
                                       {"busy", "busy.swf"}}) {
            const std::string movie = ReadFile(std::string(KELO_TEST_MOVIES) + file);
            ASSERT_FALSE(movie.empty()) << file;
            ASSERT_TRUE(testpackage::WritePackage((packages / (id + ".fenwo")).string(),
                                                  "ID='" + id + "' Version='1.1' type='swf' Name='Title-" +
                                                      id + "' OrigWidth='300' OrigHeight='200'",
                                                  (root / ("src-" + id)).string(),
                                                  "<description>test</description>", movie));
        }
        m_peers = std::make_unique<signintest::SignInPeers>(root / "peer", root / "ca");
        ASSERT_TRUE(m_peers->ok());
        const int messagePort = m_messageServer.WaitPort();
        ASSERT_GT(messagePort, 0);

        systemtest::UseSignInPeers(m_client, *m_peers, root / "ca");
        m_client.SetSetting("GalvoPort", "0");
        m_client.SetSetting("MessageServerHost", "127.0.0.1");
        m_client.SetSetting("MessageServerPort", std::to_string(messagePort));
        m_client.SetSetting("MoviePlayerFolder", std::string(KELO_BIN_DIR) + "/ruffle/");
        m_client.SetEnvironment("WEBKIT_DISABLE_COMPOSITING_MODE", "1");
        m_client.SetEnvironment("WEBKIT_DISABLE_DMABUF_RENDERER", "1");
        m_client.SetErrorFile(root / "traces.log");
        // The engine traces what each movie sends; the client's standard error is the engine's.
        m_client.SetEnvironment("KELO_TRACE", "1");
    }

    void TearDown() override {
        // An engine left behind by a failed test.
        for (pid_t pid : systemtest::EnginePids(m_client.InstallFolder())) kill(pid, SIGKILL);
    }

    fs::path Gate(const std::string& name) const { return m_client.Root() / ("go-" + name); }
    void Open(const std::string& name) const { std::ofstream(Gate(name)) << "1"; }
    std::string Log() const { return ReadFile(m_client.Root() / "halvex.log"); }
    bool Running(const std::string& id) const { return systemtest::LastRunning(Log(), id) == true; }

    // Signs in, then starts the widgets once the gate "start" opens and "late" once that gate opens.
    void StartClient(const std::vector<std::string>& widgets) {
        std::string script = "signin alice secret\nwaitfile " + Gate("start").string() + "\n";
        for (const std::string& id : widgets) script += "start " + id + " 2\n";
        script += "waitfile " + Gate("late").string() + "\nstart late 2\nwaitfile " + Gate("exit").string() +
                  "\nsignout\nwait 500\nexit\n";
        ASSERT_TRUE(systemtest::StartWithScript(m_client, m_client.Root() / "script.txt", script));
        // Signed in, and the five listed packages downloaded: a start before its package is there fails.
        ASSERT_TRUE(PumpUntil([&] {
            const std::string log = Log();
            return log.find("OnLoginFinished 0\n") != std::string::npos &&
                   systemtest::Count(log, "OnWidgetAdded 1\n") >= 5;
        })) << Log();
        ASSERT_TRUE(m_messageServer.WaitPrefix("RECV MsgID=LoginRqST&", nullptr))
            << m_messageServer.AllLines();
        Open("start");
        for (const std::string& id : widgets)
            ASSERT_TRUE(PumpUntil([&] { return m_x.FindTitled("Title-" + id) != 0 && Running(id); }))
                << id << "\n"
                << Log();
        // A later engine started while the first was connecting hands its widget over and ends.
        std::vector<pid_t> engines;
        ASSERT_TRUE(PumpUntil(
            [&] { return (engines = systemtest::EnginePids(m_client.InstallFolder())).size() == 1; }));
        m_engine = engines.front();
        const std::vector<int> ports = m_client.ListeningPorts();
        for (int port : ports)
            if (!HubConnection(m_engine, m_client.Pid(), port).first.empty()) m_hubPort = port;
        ASSERT_GT(m_hubPort, 0) << "no connection of the engine to a port of the client";
    }

    // A widget started now reports its start over the hub; then the client ends and takes the engine along.
    void StartLateAndExit() {
        Open("late");
        EXPECT_TRUE(PumpUntil([&] { return m_x.FindTitled("Title-late") != 0 && Running("late"); }))
            << Log() << ReadFile(m_client.Root() / "traces.log");
        EXPECT_EQ(systemtest::EnginePids(m_client.InstallFolder()), std::vector<pid_t>{m_engine});
        Open("exit");
        EXPECT_EQ(m_client.WaitExit(), 0);
        EXPECT_TRUE(PumpUntil([&] { return systemtest::EnginePids(m_client.InstallFolder()).empty(); }));
    }

    XServer m_x;
    ClientProcess m_client{"hublink"};
    std::unique_ptr<signintest::SignInPeers> m_peers;
    peertest::LinePeerProcess m_messageServer{peertest::MessageServerArgv()};
    pid_t m_engine = -1;
    int m_hubPort = 0;
};

TEST_F(HubLinkSystemTest, OnlyTheEngineHoldsItsHubLinkAndItComesBackAfterADrop) {
    ASSERT_NO_FATAL_FAILURE(StartClient({"page", "mw1"}));
    const pid_t client = m_client.Pid();
    // The engine's WebKit processes run: they are who could have inherited the engine's descriptors.
    const std::vector<pid_t> children = ChildrenOf(m_engine);
    ASSERT_FALSE(children.empty());

    const auto [engineEnd, clientEnd] = HubConnection(m_engine, client, m_hubPort);
    ASSERT_FALSE(engineEnd.empty());
    EXPECT_EQ(SocketHolders(engineEnd), std::vector<pid_t>{m_engine})
        << Describe(SocketHolders(engineEnd)) << "; the engine's children: " << Describe(children);
    EXPECT_EQ(SocketHolders(clientEnd), std::vector<pid_t>{client}) << Describe(SocketHolders(clientEnd));
    const std::vector<TcpSocket> sockets = TcpSockets();
    const std::set<std::string> unixListening = UnixListeningInodes();
    size_t listening = 0;
    for (const std::string& inode : SocketInodes(client)) {
        const bool tcp = std::any_of(sockets.begin(), sockets.end(), [&](const TcpSocket& socket) {
            return socket.inode == inode && socket.state == kListening;
        });
        if (!tcp && !unixListening.count(inode)) continue;
        ++listening;
        EXPECT_EQ(SocketHolders(inode), std::vector<pid_t>{client}) << Describe(SocketHolders(inode));
    }
    EXPECT_GE(listening, 2u) << "the hub and the published window listen";
    // Neither keeps anything open across exec: what the client keeps, the engine would hold, and what the
    // engine keeps (WebKit's random devices, once), each of its WebKit processes. Those hold no socket of
    // another process either.
    EXPECT_EQ(kelo::test::OpenAcrossExec(client), std::vector<std::string>{});
    EXPECT_EQ(kelo::test::OpenAcrossExec(m_engine), std::vector<std::string>{});
    for (pid_t child : children)
        EXPECT_EQ(kelo::test::SocketsHeldByOthers(child), std::vector<std::string>{}) << Describe({child});

    // The link drops (the kernel aborts the engine's socket): the engine connects again on the next tick
    // of its retry timer, and the hub lets it in.
    int enginePort = 0;
    for (const TcpSocket& socket : TcpSockets())
        if (socket.inode == engineEnd) enginePort = socket.LocalPort();
    ASSERT_GT(enginePort, 0);
    if (!AbortConnection(enginePort, m_hubPort)) {
        StartLateAndExit();
        GTEST_SKIP() << "the link was not dropped, so its coming back went unchecked: this kernel cannot "
                        "abort a TCP connection (ss -K needs INET_DIAG_DESTROY)";
    }
    kelo::test::Stopwatch dropped;
    const int limit = static_cast<int>(kelo::test::TimeOutLimit(kEngineRetryPeriod).count());
    EXPECT_TRUE(PumpUntil([&] { return HubConnection(m_engine, client, m_hubPort).first.empty(); }, limit));
    const bool back = PumpUntil(
        [&] {
            const std::string now = HubConnection(m_engine, client, m_hubPort).first;
            return !now.empty() && now != engineEnd;
        },
        limit);
    EXPECT_TRUE(kelo::test::TookAtMostAPeriod(dropped.Elapsed(), kEngineRetryPeriod));
    ASSERT_TRUE(back) << "the engine did not connect again";
    StartLateAndExit();
}

TEST_F(HubLinkSystemTest, APushTooLongForOneDeliveryReachesBothMoviesAndTheLinkStays) {
    ASSERT_NO_FATAL_FAILURE(StartClient({"mw1", "mw2"}));
    // Both movies subscribe to "news" on their first frame and echo what they are given.
    auto echoes = [&](const std::string& text) {
        const std::string echo =
            "RECV MsgID=UpMsgRq&Token=4711&To=echo&Msg=<id>news</id><from>news</from><message>" + text +
            "</message>";
        return static_cast<size_t>(
            std::count_if(m_messageServer.Lines().begin(), m_messageServer.Lines().end(),
                          [&](const std::string& line) { return line.rfind(echo, 0) == 0; }));
    };
    // Which movie sent an echo the message server's line does not say; the engine traces each send of a
    // movie with its widget's id (the echo itself, XML-escaped, follows within the next few hundred bytes).
    auto echoedBy = [&](const std::string& traces, const std::string& id, const std::string& escapedText) {
        const std::string send = "<widget id='" + id + "' type='send'>";
        for (size_t at = traces.find(send); at != std::string::npos; at = traces.find(send, at + 1))
            if (traces.substr(at, 400).find("<message>" + escapedText) != std::string::npos) return true;
        return false;
    };
    auto bothEchoed = [&](const std::string& escapedText) {
        const std::string traces = ReadFile(m_client.Root() / "traces.log");
        return echoedBy(traces, "mw1", escapedText) && echoedBy(traces, "mw2", escapedText);
    };
    // Pushed again and again until each movie has echoed one, which tells that the client has its
    // subscription (the echo comes after it over the same link): one movie's player may start long after
    // the other's, and a push before its subscription is not meant for it.
    while (!bothEchoed("hello</message>") && kelo::test::TestTimeLeft().count() > 0) {
        ASSERT_TRUE(m_messageServer.Send("PUSH news hello"));
        PumpUntil([&] { return bothEchoed("hello</message>"); }, 500);
    }
    ASSERT_TRUE(bothEchoed("hello</message>")) << ReadFile(m_client.Root() / "traces.log").substr(0, 20000);
    const auto before = HubConnection(m_engine, m_client.Pid(), m_hubPort);

    // Nearly the longest line the client takes, all CDATA end markers: each movie's part of the delivery
    // grows fivefold, so one document for both would be longer than a hub message.
    std::string markers;
    while (markers.size() + 3 < (1u << 20) - 64) markers += "]]>";
    ASSERT_TRUE(m_messageServer.Send("PUSH news " + markers));
    ASSERT_TRUE(m_messageServer.Send("PUSH news after"));
    EXPECT_TRUE(PumpUntil([&] { return echoes("after") >= 2; }))
        << ReadFile(m_client.Root() / "traces.log").substr(0, 20000);
    // The long one reached both movies too: each echoed it (its echo, XML-escaped, holds '&', which the
    // line protocol cannot carry, so only the engine's trace shows it).
    const std::string traces = ReadFile(m_client.Root() / "traces.log");
    for (const std::string id : {"mw1", "mw2"}) EXPECT_TRUE(echoedBy(traces, id, "]]&gt;]]&gt;]]&gt;")) << id;
    EXPECT_EQ(HubConnection(m_engine, m_client.Pid(), m_hubPort), before) << "the same link";
    EXPECT_TRUE(m_client.Running());
    StartLateAndExit();
}

TEST_F(HubLinkSystemTest, AFloodWhileAMovieKeepsThePageBusyStaysSmallAndLaterPushesReachBothMovies) {
    // Every echo of the flood would trace megabytes.
    m_client.SetEnvironment("KELO_TRACE", "0");
    ASSERT_NO_FATAL_FAILURE(StartClient({"mw1", "mw2", "busy"}));
    auto lines = [&](const std::string& prefix) {
        return static_cast<size_t>(
            std::count_if(m_messageServer.Lines().begin(), m_messageServer.Lines().end(),
                          [&](const std::string& line) { return line.rfind(prefix, 0) == 0; }));
    };
    auto echoes = [&](const std::string& text) {
        return lines("RECV MsgID=UpMsgRq&Token=4711&To=echo&Msg=<id>news</id><from>news</from><message>" +
                     text + "</message>");
    };
    auto acknowledged = [&](const std::string& text) {
        return lines("RECV MsgID=UpMsgRq&Token=4711&To=ack&Msg=" + text + "\\r") > 0;
    };
    // Both movies have subscribed once one push is echoed twice (a push before a movie's subscription is
    // not meant for it).
    std::vector<std::string> hellos;
    auto bothHeard = [&] {
        return std::any_of(hellos.begin(), hellos.end(),
                           [&](const std::string& h) { return echoes(h) >= 2; });
    };
    while (!bothHeard() && kelo::test::TestTimeLeft().count() > 0) {
        hellos.push_back("hello" + std::to_string(hellos.size()));
        ASSERT_TRUE(m_messageServer.Send("PUSH news " + hellos.back()));
        PumpUntil(bothHeard, 1000);
    }
    ASSERT_TRUE(bothHeard()) << m_messageServer.AllLines();
    ASSERT_TRUE(m_messageServer.Send("PUSH busy now"));
    ASSERT_TRUE(PumpUntil([&] { return acknowledged("busy"); })) << m_messageServer.AllLines();
    const auto link = HubConnection(m_engine, m_client.Pid(), m_hubPort);

    // Settled: the most of two seconds with the busy page.
    PeakMemory settled(m_engine);
    kelo::test::Serve(2000);
    const long settledKb = settled.Stop();
    ASSERT_GT(settledKb, 0);

    // 300 pushes of a line break (the movies' echoes of it do not fit the line protocol, so they stay in
    // the client) and 999 997 '<', which the engine's delivery escapes twice: 8 MB for each call.
    PeakMemory flood(m_engine);
    const std::string push = "PUSH news %0A" + std::string(999'997, '<');
    for (int i = 0; i < 300; ++i) {
        ASSERT_TRUE(m_messageServer.Send(push));
        kelo::PumpPendingMessages();
    }
    ASSERT_TRUE(PumpUntil([&] { return lines("SENT") >= hellos.size() + 301; })) << "the peer sent the flood";

    // The busy movie lets go once it has the push that tells it to, after the pushes that wait before it
    // (each movie's few megabytes, and what the client's queue and the link hold); the push after that
    // reaches both movies within a minute: seconds on an idle machine.
    const auto letGo = std::chrono::steady_clock::now();
    ASSERT_TRUE(m_messageServer.Send("PUSH idle now"));
    ASSERT_TRUE(m_messageServer.Send("PUSH news later"));
    EXPECT_TRUE(PumpUntil([&] { return acknowledged("idle") && echoes("later") >= 2; }));
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - letGo);
    const long peakKb = flood.Stop();
    std::fprintf(stderr,
                 "the engine: %ld kB settled, %ld kB at most in the flood; the later push after %lld ms\n",
                 settledKb, peakKb, static_cast<long long>(took.count()));
    EXPECT_LT(took.count(), 60000);
    // What the engine holds at once: the pushes that wait (bounded per movie, and in bytes on their way
    // from the hub), and one call of 8 MB with the movie's echo of it, each copied a few times over.
    EXPECT_LT(peakKb - settledKb, 100 * 1024) << "settled at " << settledKb << " kB";
    EXPECT_EQ(HubConnection(m_engine, m_client.Pid(), m_hubPort), link) << "the same link";
    EXPECT_TRUE(m_client.Running());
    StartLateAndExit();
}

}  // namespace
