// The client and the engine killed with SIGKILL at random moments while they save, again and again for a
// bounded time: afterwards every file they keep is the old one or the new one and reads, and no change
// they acknowledged is lost.
//
// The client signs in to the service peers, and while it runs a browser helper installs widgets (each
// install replaces a package and saves the package information and the user's list) and sets the list
// time (the deleted list's file) by WM_COPYDATA, whose answer acknowledges the change; the stand-in
// management interface's script sets a remembered pair after another (config.xml), each acknowledged by
// the script's next line; the start and the sign-in write the registry. The engine saves data_widget.dat
// as its widget's page stores data.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <tinyxml.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client/core/FenwoConfig.h"
#include "foundation/XZip.h"
#include "platform/MessageWindow.h"
#include "platform/Registry.h"
#include "platform/Settings.h"
#include "platform/WindowFinder.h"
#include "protocol/FenwoCommand.h"
#include "protocol/WidgetInfo.h"
#include "protocol/WidgetPackage.h"
#include "protocol/XmlText.h"
#include "tests/peers/SignInPeers.h"
#include "tests/support/TestTime.h"
#include "tests/support/XServer.h"
#include "tests/system/ChildProcess.h"
#include "tests/system/ClientProcess.h"
#include "tests/system/SystemTestSupport.h"
#include "tests/system/TestPackage.h"

using namespace std::chrono_literals;
using kelo::test::ReadFile;
using systemtest::ClientProcess;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The whole run stays within about a minute, however fast the machine.
constexpr auto kClientRun = 40s;
constexpr auto kEngineRun = 20s;
constexpr int kClientKills = 20;
constexpr int kEngineKills = 5;
// A loaded machine gets through fewer cycles in the run's time: it goes on until it has what it must show
// (its kills, acknowledged changes), as long as the test's time leaves this much for a last cycle and the
// clean start after it.
constexpr auto kTimeForTheEnd = 60s;

// True while a run should go on: its time not up, or too little to show yet and time for more.
bool GoOn(Clock::time_point started, std::chrono::seconds run, bool enough) {
    if (::testing::Test::HasFatalFailure() || kelo::test::TestTimeLeft() < kTimeForTheEnd) return false;
    return Clock::now() < started + run || !enough;
}
const char* const kWidgets[] = {"k0", "k1", "k2"};

template <class Condition>
bool WaitUntil(Condition condition, std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return condition();
}

// What the checks found, printed at the end.
struct Figures {
    int kills = 0;
    int installs = 0;
    int listTimes = 0;
    int pairs = 0;
    int checkedFiles = 0;
    std::vector<std::string> broken;
    std::vector<std::string> lost;
};

// A list file of the client: missing, or a document with the expected root.
const TiXmlElement* ReadList(TiXmlDocument& doc, const fs::path& path, const char* root, Figures& figures) {
    if (!fs::exists(path)) return nullptr;
    ++figures.checkedFiles;
    if (!kelo::LoadXmlFileExact(doc, path.string()) || !doc.RootElement() ||
        doc.RootElement()->ValueStr() != root) {
        figures.broken.push_back(path.filename().string() + ": " + ReadFile(path).substr(0, 200));
        return nullptr;
    }
    return doc.RootElement();
}

// The client, its peers and what it acknowledged, for one run of starts and kills.
class KilledClient {
public:
    KilledClient() : m_client("kill") {}

    bool Prepare() {
        const fs::path root = m_client.Root();
        if (!m_client.Install({"libKeloPlatform.so", "libHalvex.so", "libVorra.so"})) return false;
        if (!signintest::MakeTestCa(root / "ca")) return false;
        // The service keeps the three widgets in the user's list at an old version: the sign-in leaves the
        // installed ones alone and downloads a missing one.
        fs::create_directories(root / "peer" / "packages");
        std::string list;
        for (const char* id : kWidgets) {
            if (!testpackage::WritePackage(
                    (root / "peer" / "packages" / (std::string(id) + ".fenwo")).string(),
                    std::string("ID='") + id + "' Version='1.0' type='swf'", (root / "src").string()))
                return false;
            list += std::string(list.empty() ? "" : ", ") + R"({"wid": ")" + id +
                    R"(", "version": "1.0", "detail": "", "public_date": "", "thumbimage": "", "patch": "",
                       "type": "1", "context": ""})";
        }
        std::ofstream(root / "peer" / "state.json")
            << R"({"accounts": {"alice": {"uid": "1001", "password": "secret"}}, "tickets": {},
                   "widgets": {"1001": [)"
            << list << "]}}";
        m_peers = std::make_unique<signintest::SignInPeers>(root / "peer", root / "ca");
        if (!m_peers->ok()) return false;
        m_client.SetSetting("HubPort", "0");
        m_client.SetSetting("HttpCaFile", (root / "ca" / "ca.pem").string());
        m_client.SetSetting("SsoService", m_peers->Sso());
        m_client.SetSetting("WebServiceSite", m_peers->Site());
        m_client.SetSetting("SignInListDelayMs", "0");
        m_client.SetErrorFile(root / "client-errors.log");
        // This process reads the client's files as the client does: its package password, its registry.
        setenv("KELO_SETTINGS", (root / "settings.conf").c_str(), 1);
        setenv("KELO_REGISTRY", (root / "registry").c_str(), 1);
        m_client.UseClientRuntimeFolder();
        return true;
    }

    // One start, a random time of work, one kill, and the checks.
    void Cycle(std::mt19937& random, Figures& figures) {
        const fs::path root = m_client.Root();
        fs::remove(root / "halvex.log");
        {
            std::ofstream script(root / "script.txt");
            script << "signin alice secret\nsavepassword 1\n";
            for (long long value = m_pairLogged + 1; value <= m_pairLogged + 400; ++value)
                script << "property pair " << value << "\n";
        }
        m_client.SetEnvironment("KELO_HALVEX_SCRIPT", (root / "script.txt").string());
        ASSERT_TRUE(m_client.Start());
        const auto started = Clock::now();
        // Anywhere from the start-up through the sign-in into the work after it.
        const auto killAfter = std::chrono::milliseconds(
            std::uniform_int_distribution<int>(0, static_cast<int>(m_signInMs * 3 / 2 + 300))(random));
        const auto killAt = started + killAfter;
        const pid_t pid = m_client.Pid();
        std::atomic<bool> killed{false};
        std::thread killer([&] {
            std::this_thread::sleep_until(killAt);
            kill(pid, SIGKILL);
            killed = true;
        });
        // A kill before the sign-in says it takes at least that long: without this a slow machine (the
        // sanitizers) signed in later than every kill, and no change was ever made.
        if (!Work(pid, started, killed, figures))
            m_signInMs = std::max(m_signInMs, std::chrono::duration<double, std::milli>(killAfter).count());
        killer.join();
        m_client.WaitExit();
        ++figures.kills;
        Check(figures);
    }

    // The client started once more, signed in (the registry's next write) and closed: the leftovers of
    // the killed ones are gone.
    std::vector<std::string> Leftovers() {
        const fs::path root = m_client.Root();
        fs::remove(root / "halvex.log");
        std::ofstream(root / "script.txt")
            << "signin alice secret\nwaitfile " << (root / "signed-in").string() << "\nexit\n";
        m_client.SetEnvironment("KELO_HALVEX_SCRIPT", (root / "script.txt").string());
        std::vector<std::string> left;
        if (!m_client.Start() || !WaitUntil(
                                     [&] {
                                         return ReadFile(root / "halvex.log").find("OnLoginFinished 0\n") !=
                                                std::string::npos;
                                     },
                                     kelo::test::TestTimeLeft()))
            return {"the last client did not sign in"};
        std::ofstream(root / "signed-in") << "1";
        if (m_client.WaitExit() != 0) return {"the last client did not end by itself"};
        std::error_code ignored;
        for (const auto& entry : fs::recursive_directory_iterator(root / "install", ignored)) {
            const std::string name = entry.path().filename().string();
            if (name.find(".kelotmp-") != std::string::npos || name.find(".tmp") != std::string::npos)
                left.push_back(entry.path().string());
        }
        for (const auto& entry : fs::directory_iterator(root, ignored)) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("registry.", 0) == 0 && name != "registry.lock")
                left.push_back(entry.path().string());
        }
        return left;
    }

private:
    fs::path Install() const { return m_client.InstallFolder(); }
    fs::path UserFolder() const { return Install() / "usr" / "1001" / "widgets"; }

    // Until the client is gone: waits for its sign-in and its downloads, then installs and sets list times.
    // Whether the sign-in was seen.
    bool Work(pid_t pid, Clock::time_point started, const std::atomic<bool>& killed, Figures& figures) {
        const fs::path log = m_client.Root() / "halvex.log";
        kelo::HWND window = nullptr;
        WaitUntil(
            [&] {
                if (killed) return true;
                if (!window) {
                    kelo::EnumWindows([&](kelo::HWND hwnd) {
                        std::string name;
                        if (kelo::HwndProcessId(hwnd) != static_cast<uint32_t>(pid) ||
                            !kelo::GetClassName(hwnd, name) || name != "KeloFenwoClassWindow")
                            return true;
                        window = hwnd;
                        return false;
                    });
                }
                if (!window) return false;
                // The work waits for the sign-in's own downloads of missing widgets too (each ends in an
                // added widget): one that ended after an install put the service's package back over the
                // acknowledged one, as a download does.
                const std::string events = ReadFile(log);
                return events.find("OnLoginFinished 0\n") != std::string::npos &&
                       systemtest::Count(events, "OnWidgetAdded 1\n") >= std::size(kWidgets);
            },
            kelo::test::TestTimeLeft());
        if (killed || !window) return false;
        // The window stood: the start wrote the install folder into the registry.
        m_installDirWritten = true;
        const double signIn = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
        m_signInMs = (m_signInMs * 7 + signIn) / 8;
        for (int step = 0; !killed; ++step) {
            if (step % 2 == 0) {
                const std::string id = kWidgets[(step / 2) % std::size(kWidgets)];
                if (!Install(window, id, ++m_version)) return true;
                m_installed[id] = m_version;
                ++figures.installs;
            } else {
                // Its answer is 0 whatever happened: the install before it, accepted, says the user is in.
                if (!SetListTime(window, ++m_listTime)) return true;
                m_listTimeAcked = m_listTime;
                ++figures.listTimes;
            }
        }
        return true;
    }

    // A browser helper's install: the package downloaded beside the others, then its SchemeCommand.
    bool Install(kelo::HWND window, const std::string& id, int version) {
        const fs::path src = m_client.Root() / "download";
        if (!testpackage::WritePackage(
                (src / "package").string(),
                "ID='" + id + "' Version='2." + std::to_string(version) + "' type='swf'",
                (src / "work").string()))
            return false;
        const fs::path package = Install() / "widgets" / (id + ".fenwo");
        fs::rename(src / "package", package);
        m_written[id] = version;
        m_inflightInstall = {id, version};
        return Send(window, "KeloFenwo://|method=301|id=" + id + "|usr=1001|version=2." +
                                std::to_string(version) + "|file=" + package.string() + "|") == 1;
    }

    bool SetListTime(kelo::HWND window, long long time) {
        return Send(window, "KeloFenwo://|method=305|usr=1001|updatetime=" + std::to_string(time) + "|") == 0;
    }

    // The answer, or -2 when the client went away first.
    long long Send(kelo::HWND window, const std::string& text) {
        return systemtest::SendSchemeCommand(window, text).value_or(-2);
    }

    void Check(Figures& figures) {
        const std::string cycle = "kill " + std::to_string(figures.kills) + ": ";
        auto lost = [&](const std::string& what) { figures.lost.push_back(cycle + what); };

        // The package information and the packages.
        TiXmlDocument info;
        std::map<std::string, std::string> versions;
        if (const TiXmlElement* root =
                ReadList(info, Install() / "config" / "wget_info.xml", "Widgets", figures)) {
            for (const TiXmlElement* item = root->FirstChildElement("item"); item;
                 item = item->NextSiblingElement("item"))
                if (item->Attribute("id") && item->Attribute("version"))
                    versions[item->Attribute("id")] = item->Attribute("version");
        }
        for (const char* id : kWidgets) {
            const fs::path package = Install() / "widgets" / (std::string(id) + ".fenwo");
            std::string packageVersion;
            if (fs::exists(package)) {
                ++figures.checkedFiles;
                kelo::WidgetInfo record;
                if (kelo::ReadWidgetPackage(&record, package.c_str(), 0, 0) != kelo::kPackageRead)
                    figures.broken.push_back(package.filename().string());
                packageVersion = record.version;
            }
            auto acked = m_installed.find(id);
            const bool inflight = m_inflightInstall && m_inflightInstall->first == id;
            if (acked == m_installed.end()) continue;
            std::set<std::string> allowed = {"2." + std::to_string(acked->second)};
            if (inflight) allowed.insert("2." + std::to_string(m_inflightInstall->second));
            const std::string expected =
                "2." + std::to_string(acked->second) +
                (inflight ? " or 2." + std::to_string(m_inflightInstall->second) : "");
            if (!allowed.count(versions[id]))
                lost(std::string(id) + " listed at " + versions[id] + ", acknowledged " + expected);
            // The package file may also be the newer one the helper put there before the client took it.
            if (!allowed.count(packageVersion) && packageVersion != "2." + std::to_string(m_written[id]))
                lost(std::string(id) + ".fenwo at " + packageVersion + ", acknowledged " + expected);
            // An install cut short that still reached the list is what the next one starts from.
            if (inflight && versions[id] == "2." + std::to_string(m_inflightInstall->second))
                acked->second = m_inflightInstall->second;
        }
        m_inflightInstall.reset();

        // The user's lists.
        TiXmlDocument users, deleted, other;
        std::set<std::string> listed;
        if (const TiXmlElement* root = ReadList(users, UserFolder() / "wget_ult.xml", "Widgets", figures))
            for (const TiXmlElement* item = root->FirstChildElement("item"); item;
                 item = item->NextSiblingElement("item"))
                if (item->Attribute("id")) listed.insert(item->Attribute("id"));
        for (const auto& [id, version] : m_installed)
            if (!listed.count(id)) lost(id + " missing from the user's list");
        std::string time;
        if (const TiXmlElement* root = ReadList(deleted, UserFolder() / "wget_delt.xml", "Widgets", figures))
            time = root->Attribute("updatetime") ? root->Attribute("updatetime") : "";
        // The sign-in sets the service's time too: only a time set after it in this run counts.
        if (m_listTimeAcked > m_listTimeBefore && time != std::to_string(m_listTimeAcked) &&
            time != std::to_string(m_listTime))
            lost("list time " + time + ", acknowledged " + std::to_string(m_listTimeAcked) + " or " +
                 std::to_string(m_listTime));
        if (time == std::to_string(m_listTime)) m_listTimeAcked = m_listTime;
        m_listTime = m_listTimeBefore = m_listTimeAcked;
        for (const char* name : {"wget_config.xml", "wget_lt.xml", "wget_runlt.xml"}) {
            TiXmlDocument doc;
            ReadList(doc, UserFolder() / name, std::string(name) == "wget_config.xml" ? "config" : "Widgets",
                     figures);
        }

        // config.xml: the script's last logged pair may have been cut short; the one before it was set.
        const std::string log = ReadFile(m_client.Root() / "halvex.log");
        long long logged = m_pairLogged;
        for (size_t at = log.find("Script property pair "); at != std::string::npos;
             at = log.find("Script property pair ", at + 1))
            logged = std::stoll(log.substr(at + 21));
        if (logged >= m_pairLogged + 2) {
            figures.pairs += static_cast<int>(logged - 1 - m_pairLogged);
            m_pairAcked = logged - 1;
        }
        const fs::path config = Install() / "config" / "config.xml";
        if (fs::exists(config)) {
            ++figures.checkedFiles;
            TiXmlDocument doc;
            if (!kelo::LoadXmlFileExact(doc, config.string()) || !doc.RootElement() ||
                doc.RootElement()->ValueStr() != "config") {
                figures.broken.push_back("config.xml: " + ReadFile(config).substr(0, 200));
            } else if (m_pairAcked > 0) {
                // Read by the client's own reader from a copy: its destructor saves.
                const fs::path copy = m_client.Root() / "config-copy" / "";
                fs::create_directories(copy);
                fs::copy_file(config, copy / "config.xml", fs::copy_options::overwrite_existing);
                kelo::CFenwoConfig reader(copy.string());
                std::string value;
                if (reader.Load() == 1) reader.GetProperty("pair", value);
                if (value != std::to_string(m_pairAcked) && value != std::to_string(logged))
                    lost("the pair at " + value + ", acknowledged " + std::to_string(m_pairAcked) + " or " +
                         std::to_string(logged));
                // A pair cut short that was still written is what the next run starts from.
                if (value == std::to_string(logged)) m_pairAcked = logged;
            }
        }
        m_pairLogged = logged;

        // The registry: whole, and the install folder in it since the first start.
        const fs::path registry = m_client.Root() / "registry";
        if (fs::exists(registry)) {
            ++figures.checkedFiles;
            const std::string text = ReadFile(registry);
            if (text.rfind("# KeloFenwo registry", 0) != 0 || text.back() != '\n')
                figures.broken.push_back("registry: " + text.substr(0, 200));
        }
        std::string installDir;
        if (auto key = kelo::RegistryKey::Open(kelo::HKEY_LOCAL_MACHINE, "SOFTWARE\\Kelo\\KeloFenwo",
                                               kelo::KEY_READ))
            key->QueryString("Install_Dir", installDir);
        if (m_installDirWritten && fs::path(installDir) != Install() &&
            fs::path(installDir) != Install() / "")
            lost("Install_Dir is '" + installDir + "'");
    }

    ClientProcess m_client;
    std::unique_ptr<signintest::SignInPeers> m_peers;
    double m_signInMs = 500;
    int m_version = 0;
    std::map<std::string, int> m_installed;  // acknowledged versions
    std::optional<std::pair<std::string, int>> m_inflightInstall;
    long long m_listTime = 0;
    long long m_listTimeAcked = 0;
    long long m_listTimeBefore = 0;        // the last one acknowledged before this run
    std::map<std::string, int> m_written;  // the newest package the helper put in place
    long long m_pairLogged = 0;
    long long m_pairAcked = 0;
    bool m_installDirWritten = false;
};

std::string Join(const std::vector<std::string>& lines) {
    std::string out;
    for (size_t i = 0; i < lines.size() && i < 20; ++i) out += lines[i] + "\n";
    return out;
}

TEST(KillSystemTest, TheClientKilledWhileItSavesKeepsEveryFileWholeAndEveryAcknowledgedChange) {
    KilledClient client;
    ASSERT_TRUE(client.Prepare());
    std::mt19937 random(std::random_device{}());
    Figures figures;
    const auto started = Clock::now();
    while (
        GoOn(started, kClientRun, figures.kills >= kClientKills && figures.installs + figures.listTimes > 0))
        client.Cycle(random, figures);
    const std::vector<std::string> left = client.Leftovers();
    std::printf(
        "kill test, client: %d kills, %d installs, %d list times and %d pairs acknowledged, %d files "
        "checked: %zu broken files, %zu lost changes, %zu leftovers after a clean start\n",
        figures.kills, figures.installs, figures.listTimes, figures.pairs, figures.checkedFiles,
        figures.broken.size(), figures.lost.size(), left.size());
    EXPECT_TRUE(figures.broken.empty()) << Join(figures.broken);
    EXPECT_TRUE(figures.lost.empty()) << Join(figures.lost);
    EXPECT_TRUE(left.empty()) << Join(left);
    EXPECT_GE(figures.kills, kClientKills);
    EXPECT_GT(figures.installs + figures.listTimes, 0);
}

// The engine with an HTML widget whose page stores data as fast as it can; every store is a save.
class KilledEngine {
public:
    KilledEngine() {
        static int counter = 0;
        m_root = fs::temp_directory_path() /
                 ("kelo-kill-engine-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
        fs::remove_all(m_root);
    }
    ~KilledEngine() {
        m_engine.reset();
        m_peer.reset();
        std::error_code ignored;
        fs::remove_all(m_root, ignored);
    }

    bool Prepare() {
        for (const char* folder : {"install/widgets", "runtime", "src"})
            fs::create_directories(m_root / folder);
        fs::permissions(m_root / "runtime", fs::perms::owner_all);
        m_identity = "kill-engine-" + std::to_string(getpid());
        std::ofstream(m_root / "settings.conf") << "EnginePeerIdentity=" << m_identity << "\n";
        fs::permissions(m_root / "settings.conf", fs::perms::owner_read | fs::perms::owner_write);
        setenv("KELO_SETTINGS", (m_root / "settings.conf").c_str(), 1);
        setenv("KELO_REGISTRY", (m_root / "registry").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (m_root / "runtime").c_str(), 1);
        kelo::Settings::Reload();
        auto key = kelo::RegistryKey::Create(kelo::HKEY_LOCAL_MACHINE, "SOFTWARE\\Kelo\\KeloFenwo");
        if (!key || !key->SetString("Install_Dir", (m_root / "install").string() + "/")) return false;
        // The page stores a counter, twenty times a turn of its loop.
        const std::map<std::string, std::string> entries = {
            {"index.xml",
             "<?xml version='1.0' encoding='utf-8'?><DQWidget ID='kd' Name='Kill data' "
             "Version='1.0' StartupFile='index.html' OrigWidth='120' OrigHeight='80'/>"},
            {"index.html",
             "<html><body><script>var n = 0; function store() { for (var i = 0; i < 20; ++i) "
             "window.external.OnJSCall('SetWidgetData', 'v' + (++n)); setTimeout(store, 0); } store();"
             "</script></body></html>"}};
        kelo::CXZipWriter writer;
        writer.SetPassword(kelo::GetPackagePassword().c_str());
        for (const auto& [name, bytes] : entries) {
            std::ofstream(m_root / "src" / name, std::ios::binary) << bytes;
            if (writer.AddFile((m_root / "src" / name).string(), name, 1) != 1) return false;
        }
        m_package = (m_root / "install" / "widgets" / "kd.fenwo").string();
        if (writer.Write(m_package, 0) != 1) return false;
        m_peer = kelo::system_test::ChildProcess::Start(
            {std::string(KELO_BIN_DIR) + "/engine_hub_peer", m_identity}, true);
        std::string line;
        if (!m_peer || !m_peer->WaitLine("PORT ", &line)) return false;
        m_port = line.substr(5);
        return true;
    }

    // One start, the widget shown, a random time of storing, one kill, and the checks.
    void Cycle(std::mt19937& random, Figures& figures) {
        m_engine = kelo::system_test::ChildProcess::Start(
            {std::string(KELO_BIN_DIR) + "/KeloWidget", "KeloFenwo://|port=" + m_port}, false);
        ASSERT_TRUE(m_engine);
        ASSERT_TRUE(m_peer->WaitLine("AUTH 8193 " + m_identity)) << m_peer->Lines();
        m_peer->WriteLine(
            "SEND <fenwo cmd='widget' type='start' id=''><widget id='kd' type='1'><file><![CDATA[" +
            m_package + "]]></file><position x='10' y='10' /></widget></fenwo>");
        ASSERT_TRUE(m_peer->WaitLine("RECV " + kelo::WriteStartResult("kd", true))) << m_peer->Lines();
        // The page's first store, then anywhere within the next few hundred of them.
        const fs::path data = m_root / "install" / "widgets" / "kd" / "data_widget.dat";
        const std::string before = ReadFile(data);
        WaitUntil([&] { return ReadFile(data) != before; }, kelo::test::TestTimeLeft());
        std::this_thread::sleep_for(
            std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 200)(random)));
        m_engine->Kill();
        ASSERT_TRUE(m_peer->WaitLine("CLOSED")) << m_peer->Lines();
        ++figures.kills;
        Check(data, figures);
    }

    // The engine started once more, its widget shown (which reads the data) and the engine closed: the
    // leftovers of the killed ones are gone.
    std::vector<std::string> Leftovers() {
        m_engine = kelo::system_test::ChildProcess::Start(
            {std::string(KELO_BIN_DIR) + "/KeloWidget", "KeloFenwo://|port=" + m_port}, false);
        if (!m_engine || !m_peer->WaitLine("AUTH 8193 " + m_identity))
            return {"the last engine did not come"};
        m_peer->WriteLine(
            "SEND <fenwo cmd='widget' type='start' id=''><widget id='kd' type='1'><file><![CDATA[" +
            m_package + "]]></file><position x='10' y='10' /></widget></fenwo>");
        if (!m_peer->WaitLine("RECV " + kelo::WriteStartResult("kd", true)))
            return {"the last engine did not show the widget"};
        m_peer->WriteLine("QUIT");
        if (!m_engine->WaitExit()) return {"the last engine did not end"};
        std::vector<std::string> left;
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(m_root / "install" / "widgets" / "kd", ignored)) {
            const std::string name = entry.path().filename().string();
            if (name != "data_widget.dat") left.push_back(entry.path().string());
        }
        return left;
    }

private:
    void Check(const fs::path& data, Figures& figures) {
        ++figures.checkedFiles;
        TiXmlDocument doc;
        std::string stored;
        const TiXmlElement* root = nullptr;
        if (kelo::LoadXmlFileExact(doc, data.string())) root = doc.RootElement();
        if (!root || root->ValueStr() != "widgetdata" || !root->FirstChildElement("position") ||
            !kelo::ElementText(root->FirstChildElement("data"), stored) || stored.size() < 2 ||
            stored[0] != 'v' || stored.find_first_not_of("0123456789", 1) != std::string::npos)
            figures.broken.push_back("data_widget.dat: " + ReadFile(data).substr(0, 300));
    }

    fs::path m_root;
    std::string m_identity;
    std::string m_package;
    std::string m_port;
    std::unique_ptr<kelo::system_test::ChildProcess> m_peer;
    std::unique_ptr<kelo::system_test::ChildProcess> m_engine;
};

TEST(KillSystemTest, TheEngineKilledWhileItSavesKeepsItsWidgetDataWhole) {
    kelo::test::XServer display;
    ASSERT_TRUE(display.Start(false)) << display.Problem();
    KilledEngine engine;
    ASSERT_TRUE(engine.Prepare());
    std::mt19937 random(std::random_device{}());
    Figures figures;
    const auto started = Clock::now();
    while (GoOn(started, kEngineRun, figures.kills >= kEngineKills)) engine.Cycle(random, figures);
    const std::vector<std::string> left = engine.Leftovers();
    std::printf("kill test, engine: %d kills, %d data files checked: %zu broken files, %zu leftovers\n",
                figures.kills, figures.checkedFiles, figures.broken.size(), left.size());
    EXPECT_TRUE(figures.broken.empty()) << Join(figures.broken);
    EXPECT_TRUE(left.empty()) << Join(left);
    EXPECT_GE(figures.kills, kEngineKills);
}

}  // namespace
