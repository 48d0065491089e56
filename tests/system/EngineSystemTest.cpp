// The engine program against a client across real processes: KeloWidget connects to the client's hub
// (played by tests/peers/engine_hub_peer, which speaks the hub wire itself), authenticates, asks for the
// session, reports starts; a second KeloWidget hands its command line over and ends; the quit command
// and the client's disappearance end the engine.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "foundation/XZip.h"
#include "platform/DynamicLibrary.h"
#include "platform/NamedMutex.h"
#include "platform/Registry.h"
#include "platform/Settings.h"
#include "platform/WindowFinder.h"
#include "tests/support/TestTime.h"
#include "tests/support/TimeOutCheck.h"
#include "tests/system/ChildProcess.h"
#include "vorra/Vorra"

namespace kelo::system_test {
namespace {

const std::string kBin = KELO_BIN_DIR "/";

// The period of the engine's probe for the client's window; it ends at the first probe that finds none.
constexpr std::chrono::milliseconds kProbePeriod(10000);
int ProbeWaitMs() {
    return static_cast<int>(kelo::test::TimeOutLimit(kProbePeriod).count());
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string FailedStart(const std::string& id) {
    return "RECV <fenwo cmd='widget' type='start' id=''><widget id='" + id + "' type='0'>1</widget></fenwo>";
}

class EngineSystemTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Short: published windows are sockets below this folder.
        m_root = "/tmp/kes-" + std::to_string(getpid()) + "/";
        std::filesystem::remove_all(m_root);
        m_install = m_root + "install/";
        std::filesystem::create_directories(m_install + "widgets");
        std::filesystem::create_directories(m_root + "run");
        chmod((m_root + "run").c_str(), 0700);
        m_identity = "system-engine-" + std::to_string(getpid());
        WriteFile(m_root + "settings.conf", "EnginePeerIdentity=" + m_identity + "\nHubPort=0\n");
        setenv("KELO_SETTINGS", (m_root + "settings.conf").c_str(), 1);
        setenv("KELO_REGISTRY", (m_root + "registry.conf").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (m_root + "run").c_str(), 1);
        setenv("XDG_CACHE_HOME", (m_root + "cache").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (m_root + "config").c_str(), 1);
        Settings::Reload();
        auto key = RegistryKey::Create(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kelo\\KeloFenwo");
        ASSERT_TRUE(key);
        ASSERT_TRUE(key->SetString("Install_Dir", m_install));
    }
    void TearDown() override {
        m_engine.reset();
        m_peer.reset();
        std::filesystem::remove_all(m_root);
    }

    std::string MakeFlashPackage(const std::string& id) {
        std::string source = m_root + "src/" + id + "/";
        WriteFile(source + "index.xml", "<DQWidget ID='" + id +
                                            "' Version='1.0' StartupFile='main.swf' OrigWidth='200' "
                                            "OrigHeight='100'></DQWidget>");
        WriteFile(source + "main.swf", "movie");
        CXZipWriter writer;
        writer.SetPassword(GetPackagePassword().c_str());
        EXPECT_EQ(writer.AddFile(source + "index.xml", "index.xml", 1), 1);
        EXPECT_EQ(writer.AddFile(source + "main.swf", "main.swf", 1), 1);
        std::string path = m_install + "widgets/" + id + ".fenwo";
        EXPECT_EQ(writer.Write(path, 0), 1);
        return path;
    }

    // Starts the client's stand-in and returns its hub port.
    int StartPeer(bool withWindow = true) {
        std::vector<std::string> argv{kBin + "engine_hub_peer", m_identity};
        if (!withWindow) argv.push_back("--no-window");
        m_peer = ChildProcess::Start(argv, true);
        std::string line;
        EXPECT_TRUE(m_peer && m_peer->WaitLine("PORT ", &line));
        return line.size() > 5 ? std::atoi(line.c_str() + 5) : 0;
    }

    std::unique_ptr<ChildProcess> StartEngine(const std::string& launchString) {
        return ChildProcess::Start({kBin + "KeloWidget", launchString}, false);
    }

    std::string m_root;
    std::string m_install;
    std::string m_identity;
    std::unique_ptr<ChildProcess> m_peer;
    std::unique_ptr<ChildProcess> m_engine;
};

TEST_F(EngineSystemTest, EngineTalksToTheClientOverTheHubAndEndsOnQuit) {
    int port = StartPeer();
    ASSERT_GT(port, 0);
    // The engine's own widget (its failure is reported once the hub has the engine), the one the client
    // starts, and the one a second engine hands over.
    std::string own = MakeFlashPackage("w0");
    std::string first = MakeFlashPackage("w1");
    std::string second = MakeFlashPackage("w2");
    m_peer->WriteLine(
        "SESSION <fenwo cmd='auth' type='set' id=''><tgc><usr>u9</usr><context>ctx</context></tgc>"
        "<sts><st server='fenwo'>T</st></sts></fenwo>");

    m_engine = StartEngine("KeloFenwo://|port=" + std::to_string(port) + "|file=" + own + "|position=-1,-1");
    ASSERT_TRUE(m_engine);
    ASSERT_TRUE(m_peer->WaitLine("AUTH 8193 " + m_identity)) << m_peer->Lines();
    ASSERT_TRUE(m_peer->WaitLine(FailedStart("w0"))) << m_peer->Lines();

    // The client asks the engine to ask for the session; the engine's request is answered.
    m_peer->WriteLine("SEND <fenwo cmd='auth' id=''/>");
    ASSERT_TRUE(m_peer->WaitLine("RECV <fenwo cmd='auth' type='get' id='1223'></fenwo>")) << m_peer->Lines();

    // A start command: no window kind exists yet, so the start is reported failed; the widget's data
    // folder is the one of the user the session answer named.
    m_peer->WriteLine("SEND <fenwo cmd='widget' type='start' id=''><widget id='w1' type='1'><file><![CDATA[" +
                      first + "]]></file><position x='-1' y='-1' /></widget></fenwo>");
    ASSERT_TRUE(m_peer->WaitLine(FailedStart("w1"))) << m_peer->Lines();
    EXPECT_TRUE(std::filesystem::is_directory(m_install + "usr/u9/widgets/w1"));

    // A second engine hands its command line to the first and ends.
    auto later = StartEngine("KeloFenwo://|port=" + std::to_string(port) + "|file=" + second +
                             "|position=10,10|id=w2|usr=u9|");
    int status = -1;
    ASSERT_TRUE(later->WaitExit(&status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_TRUE(m_peer->WaitLine(FailedStart("w2"))) << m_peer->Lines();

    // Closing the client sends quit; the engine ends.
    m_peer->WriteLine("QUIT");
    ASSERT_TRUE(m_peer->WaitLine("QUITSENT"));
    ASSERT_TRUE(m_engine->WaitExit(&status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(EngineSystemTest, EngineEndsWhenTheClientIsKilled) {
    int port = StartPeer();
    ASSERT_GT(port, 0);
    m_engine = StartEngine("KeloFenwo://|port=" + std::to_string(port) + "|file=|position=-1,-1");
    ASSERT_TRUE(m_peer->WaitLine("AUTH 8193 " + m_identity)) << m_peer->Lines();
    m_peer->Kill();
    // At the next probe, and not much later.
    kelo::test::Stopwatch watch;
    int status = -1;
    const bool ended = m_engine->WaitExit(ProbeWaitMs(), &status);
    EXPECT_TRUE(kelo::test::TookAtMostAPeriod(watch.Elapsed(), kProbePeriod));
    ASSERT_TRUE(ended);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// The real client program answers the engine's probe; the hub is still the peer's (the client does not
// host it yet). While the client runs the engine stays; once it is killed the engine ends.
TEST_F(EngineSystemTest, EngineFollowsTheRealClient) {
    setenv("KELO_HALVEX_LOG", (m_root + "halvex.log").c_str(), 1);
    auto client = ChildProcess::Start({kBin + "KeloFenwo"}, false);
    ASSERT_TRUE(client);
    bool found = false;
    while (!found && kelo::test::TestTimeLeft().count() > 0) {
        EnumWindows([&](HWND window) {
            std::string className;
            found = HwndProcessId(window) == static_cast<uint32_t>(client->Pid()) &&
                    GetClassName(window, className) && className == "KeloFenwoClassWindow";
            return !found;
        });
        if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(found) << "the client's window did not appear";

    int port = StartPeer(false);
    ASSERT_GT(port, 0);
    m_engine = StartEngine("KeloFenwo://|port=" + std::to_string(port) + "|file=|position=-1,-1");
    ASSERT_TRUE(m_peer->WaitLine("AUTH 8193 " + m_identity)) << m_peer->Lines();

    // One probe has run and found the client.
    std::this_thread::sleep_for(std::chrono::milliseconds(11000));
    ASSERT_FALSE(m_engine->WaitExit(0)) << "the engine ended while the client runs";

    client->Kill();
    kelo::test::Stopwatch watch;
    int status = -1;
    const bool ended = m_engine->WaitExit(ProbeWaitMs(), &status);
    EXPECT_TRUE(kelo::test::TookAtMostAPeriod(watch.Elapsed(), kProbePeriod));
    unsetenv("KELO_HALVEX_LOG");
    ASSERT_TRUE(ended);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(EngineSystemTest, EmptyCommandLineEndsAtOnce) {
    auto engine = ChildProcess::Start({kBin + "KeloWidget"}, false);
    int status = -1;
    ASSERT_TRUE(engine->WaitExit(&status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // It took no engine lock and published nothing.
    EXPECT_TRUE(!std::filesystem::exists(m_root + "run/kelofenwo") ||
                std::filesystem::is_empty(m_root + "run/kelofenwo"));
}

// The hub server of libVorra.so as the client will host it, with a receiver that keeps what arrives.
class HubServerReceiver : public IVorraReceiver {
public:
    void OnEvent(int code, int param, const VorraPeer*) override {
        std::lock_guard hold(m_lock);
        m_events.push_back({code, param});
        m_changed.notify_all();
    }
    void OnData(int type, const char* data, int length, const VorraPeer* from) override {
        std::lock_guard hold(m_lock);
        // The client reads the text up to its zero byte.
        m_documents.push_back(std::to_string(type) + " " + std::string(data, strnlen(data, length)) +
                              (from ? " from " + std::to_string(from->id) : ""));
        m_changed.notify_all();
    }
    // Both waits take the test's own time.
    bool WaitEvent(int code, int* param) {
        std::unique_lock hold(m_lock);
        return m_changed.wait_until(hold, kelo::test::TestDeadline(), [&] {
            for (auto& [c, p] : m_events) {
                if (c == code) {
                    if (param) *param = p;
                    return true;
                }
            }
            return false;
        });
    }
    bool WaitDocuments(size_t count, std::vector<std::string>& out) {
        std::unique_lock hold(m_lock);
        bool ok = m_changed.wait_until(hold, kelo::test::TestDeadline(),
                                       [&] { return m_documents.size() >= count; });
        out = m_documents;
        return ok;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<std::pair<int, int>> m_events;
    std::vector<std::string> m_documents;
};

TEST_F(EngineSystemTest, EngineAgainstTheHubLibraryServer) {
    WriteFile(m_root + "settings.conf", "EnginePeerIdentity=" + m_identity + "\nHubPort=0\n");
    Settings::Reload();
    auto library = DynamicLibrary::Load(kBin + "libVorra.so");
    ASSERT_TRUE(library);
    auto create = reinterpret_cast<bool (*)(IVorraServer**, IVorraReceiver*)>(
        library->GetProcAddress("CreateVORRAServer"));
    auto destroy = reinterpret_cast<bool (*)(IVorra*)>(library->GetProcAddress("DestoryVORRAServer"));
    ASSERT_TRUE(create && destroy);
    HubServerReceiver receiver;
    IVorraServer* server = nullptr;
    ASSERT_TRUE(create(&server, &receiver));
    VorraPeer engine{};
    engine.id = 0x2001;
    std::strncpy(engine.hash, m_identity.c_str(), 128);
    server->AddAllowed(&engine);
    server->Start(10);
    int port = 0;
    ASSERT_TRUE(receiver.WaitEvent(2, &port));

    std::string w1 = MakeFlashPackage("w1");
    m_engine = StartEngine("KeloFenwo://|port=" + std::to_string(port) + "|file=|position=-1,-1");
    ASSERT_TRUE(receiver.WaitEvent(4, nullptr));

    // Two documents in a row from the engine, each read whole by the hub server.
    auto send = [&](const std::string& text) {
        EXPECT_EQ(server->Send(100, text.c_str(), static_cast<int>(text.size() + 1), &engine), 0);
    };
    send("<fenwo cmd='auth' id=''/>");
    std::vector<std::string> documents;
    ASSERT_TRUE(receiver.WaitDocuments(1, documents));
    send("<fenwo cmd='widget' type='start' id=''><widget id='w1' type='1'><file><![CDATA[" + w1 +
         "]]></file><position x='-1' y='-1' /></widget></fenwo>");
    send("<fenwo cmd='auth' id=''/>");
    ASSERT_TRUE(receiver.WaitDocuments(3, documents));
    // The start result goes through the engine's own queue, so the second request may overtake it.
    std::sort(documents.begin() + 1, documents.end());
    EXPECT_EQ(documents,
              (std::vector<std::string>{
                  "100 <fenwo cmd='auth' type='get' id='1223'></fenwo> from 8193",
                  "100 <fenwo cmd='auth' type='get' id='1223'></fenwo> from 8193",
                  "100 <fenwo cmd='widget' type='start' id=''><widget id='w1' type='0'>1</widget></fenwo> "
                  "from 8193"}));

    send("<fenwo cmd='quit' type='set' id=''/>");
    int status = -1;
    EXPECT_TRUE(m_engine->WaitExit(&status));
    server->Stop();
    destroy(server);
}

TEST_F(EngineSystemTest, LaterEngineWhileTheFirstIsStartingSendsNothingAndEnds) {
    // This process holds the engine mutex as a first engine that has not published its window yet.
    bool exists = true;
    auto mutex = NamedMutex::Create("KeloWidget-{32EC3857-5B84-42f3-BE40-62D773E6C1E9}", &exists);
    ASSERT_TRUE(mutex);
    ASSERT_FALSE(exists);
    auto engine = StartEngine("KeloFenwo://|port=1|file=" + MakeFlashPackage("w1") + "|position=-1,-1");
    int status = -1;
    // It waits a while for the first engine's window, then gives up.
    ASSERT_TRUE(engine->WaitExit(&status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // It read nothing: no package was unpacked.
    EXPECT_FALSE(std::filesystem::exists(m_root + "cache/kelofenwo/tmp/w1"));
}

}  // namespace
}  // namespace kelo::system_test
