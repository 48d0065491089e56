// The first sign-in of an account with 100 widgets and of one with 1000, each in a fresh install: from the
// sign-in the management interface starts to the last of the user's widgets read and added (downloaded,
// stamped, read and unpacked). Meanwhile the client's main window is probed with the ClientProbeMessage
// (as the engine and the browser helpers find it) every 20 ms, and the slowest answer is kept.
// The web service and the sign-on service are the test peers; the list request's delay (a setting, 2 s by
// default) is cut to 50 ms so that the work, not the wait, is measured; one more sign-in of 100 widgets
// with the default wait is probed too.
// Prints both times, the time per widget and the slowest probe (goal: within 100 ms throughout); the last
// line is the growth from 100 to 1000 widgets (goal: at most 11, linear with a little to spare). Exits 1
// when a sign-in does not finish.

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <vector>

#include "bench/BenchSupport.h"
#include "platform/MessageWindow.h"
#include "platform/RegisteredMessage.h"
#include "tests/peers/SignInPeers.h"
#include "tests/system/SystemTestSupport.h"

using namespace kelo::bench;
using systemtest::ClientProcess;

namespace {

constexpr int kRounds = 5;
constexpr kelo::UINT kUpdaterClose = 0x7F0;
constexpr char kProbeName[] = "KeloFenwo-{21435E39-2222-44fb-BBBA-C060E861CD1C}";

// A small HTML widget: manifest, page, two thumbnails and a few scripts.
bool MakePackage(const fs::path& package, const std::string& id, const fs::path& work) {
    fs::create_directories(work);
    auto write = [&](const std::string& name, const std::string& bytes) {
        std::ofstream(work / name, std::ios::binary | std::ios::trunc) << bytes;
    };
    write("index.xml",
          "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<DQWidget ID='" + id + "' Name='Widget " + id +
              "' Version='1.1' type='html' StartupFile='index.html' OrigWidth='200' "
              "OrigHeight='150'><description>A widget of the benchmark.</description></DQWidget>\r\n");
    write("index.html", "<html><body>" + std::string(2000, 'w') + "</body></html>");
    write("Thumb.png", std::string(3000, 'p'));
    write("thumb_on.png", std::string(3000, 'q'));
    for (int i = 0; i < 4; ++i) write("script" + std::to_string(i) + ".js", std::string(4000, 's'));
    kelo::CXZipWriter writer;
    writer.SetPassword(kelo::GetPackagePassword().c_str());
    fs::create_directories(package.parent_path());
    return writer.AddFolder(work.string() + "/", "", 1) && writer.Write(package.string(), 0) == 1;
}

// The log grows while it is read: only the new part is looked at.
class LogReader {
public:
    explicit LogReader(fs::path path) : m_path(std::move(path)) {}
    size_t Count(const std::string& line) {
        std::ifstream in(m_path, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(m_offset));
        std::string text((std::istreambuf_iterator<char>(in)), {});
        size_t end = text.rfind('\n');
        if (end == std::string::npos) return m_counts[line];
        text.resize(end + 1);
        m_offset += text.size();
        for (auto& [wanted, count] : m_counts)
            for (size_t at = text.find(wanted); at != std::string::npos; at = text.find(wanted, at + 1))
                ++count;
        if (!m_counts.count(line)) {
            // First asked for: count it from the start.
            std::ifstream whole(m_path, std::ios::binary);
            std::string all((std::istreambuf_iterator<char>(whole)), {});
            all.resize(m_offset);
            size_t& count = m_counts[line];
            for (size_t at = all.find(line); at != std::string::npos; at = all.find(line, at + 1)) ++count;
        }
        return m_counts[line];
    }

private:
    fs::path m_path;
    size_t m_offset = 0;
    std::map<std::string, size_t> m_counts;
};

struct SignIn {
    double seconds = -1;
    double slowestProbeMs = 0;
    double slowestProbeAt = 0;       // seconds after the start
    size_t slowestProbeWidgets = 0;  // widgets added by then
    std::string problem;
};

// Every run's files stay until the end: removing thousands of files makes the file system slower at
// making new ones for a while, which would be measured in the next run.
std::vector<std::unique_ptr<ClientProcess>> g_runs;

// listDelay: the setting SignInListDelayMs, or empty for its default.
SignIn FirstSignIn(int widgets, int round, const std::string& listDelay) {
    SignIn result;
    g_runs.push_back(std::make_unique<ClientProcess>("bench-signin-" + std::to_string(widgets) + "-" +
                                                     std::to_string(round)));
    ClientProcess& client = *g_runs.back();
    if (!client.Install({"libKeloPlatform.so", "libHalvex.so", "libVorra.so"})) {
        result.problem = "the client could not be installed (build everything first)";
        return result;
    }
    const fs::path root = client.Root();
    if (!signintest::MakeTestCa(root / "ca")) {
        result.problem = "openssl could not make the test CA";
        return result;
    }
    std::vector<std::string> listed;
    for (int n = 0; n < widgets; ++n) {
        const std::string id = "w" + std::to_string(n);
        if (!MakePackage(root / "peer" / "packages" / (id + ".fenwo"), id, root / "source" / id)) {
            result.problem = "a package could not be written";
            return result;
        }
        listed.push_back(systemtest::ListedWidget(id, "1.1", "1"));
    }
    systemtest::WriteAliceState(root / "peer", listed);
    signintest::SignInPeers peers(root / "peer", root / "ca");
    if (!peers.ok()) {
        result.problem = "the web-service peer did not start";
        return result;
    }
    client.SetSetting("HubPort", "0");
    client.SetSetting("EnginePeerIdentity", "bench-signin-engine");
    client.SetSetting("HttpCaFile", (root / "ca" / "ca.pem").string());
    client.SetSetting("SsoService", peers.Sso());
    client.SetSetting("WebServiceSite", peers.Site());
    if (!listDelay.empty()) client.SetSetting("SignInListDelayMs", listDelay);
    const fs::path gate = root / "go";
    std::ofstream(root / "script.txt") << "waitfile " << gate.string() << "\nsignin alice secret\n";
    setenv("KELO_HALVEX_SCRIPT", (root / "script.txt").c_str(), 1);
    const bool started = client.Start();
    unsetenv("KELO_HALVEX_SCRIPT");
    kelo::HWND window = started ? kelo::bench::FindClientWindow(client) : nullptr;
    if (!window) {
        result.problem = "the client's window did not appear";
        return result;
    }

    const kelo::UINT probe = kelo::RegisterWindowMessage(kProbeName);
    LogReader log(root / "halvex.log");
    std::ofstream(gate) << "1";
    // The sign-in starts with the script's next step.
    WaitUntil([&] { return log.Count("Script signin") > 0; }, std::chrono::seconds(30));
    const Clock::time_point start = Clock::now();
    const Clock::time_point deadline = start + std::chrono::minutes(5);
    while (log.Count("OnWidgetAdded 1\n") < static_cast<size_t>(widgets)) {
        if (Clock::now() > deadline || !client.Running()) {
            result.problem =
                "the sign-in did not add all " + std::to_string(widgets) + " widgets within 5 minutes";
            break;
        }
        const Clock::time_point sent = Clock::now();
        kelo::LRESULT answer = 0;
        if (!kelo::SendMessageTimeout(window, probe, 0, 0, kelo::SMTO_BLOCK, 10000, &answer)) {
            result.problem = "the main window did not answer a probe within 10 s";
            break;
        }
        const double ms = MsBetween(sent, Clock::now());
        if (ms > result.slowestProbeMs) {
            result.slowestProbeMs = ms;
            result.slowestProbeAt = MsBetween(start, sent) / 1000;
            result.slowestProbeWidgets = log.Count("OnWidgetAdded 1\n");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (result.problem.empty()) result.seconds = MsBetween(start, Clock::now()) / 1000;
    kelo::PostMessage(window, kUpdaterClose, 0, 0);
    if (!client.WaitExit(std::chrono::seconds(60))) kill(client.Pid(), SIGKILL);
    return result;
}

int Fail(const std::string& problem) {
    std::printf("bench_signin: %s; no ratio\n", problem.c_str());
    return 1;
}

}  // namespace

int main() {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    unsetenv("KELO_HALVEX_SCRIPT");
    std::map<int, std::vector<double>> times;
    double slowestProbe = 0;
    for (int round = 0; round < kRounds; ++round) {
        for (int widgets : {100, 1000}) {
            SignIn s = FirstSignIn(widgets, round, "50");
            if (s.seconds < 0) return Fail(std::to_string(widgets) + " widgets: " + s.problem);
            std::printf("  round %d: %4d widgets in %.2f s, slowest probe %.0f ms (at %.2f s, %zu added)\n",
                        round + 1, widgets, s.seconds, s.slowestProbeMs, s.slowestProbeAt,
                        s.slowestProbeWidgets);
            times[widgets].push_back(s.seconds);
            slowestProbe = std::max(slowestProbe, s.slowestProbeMs);
        }
    }
    // Once more with the list request's default wait, which the window must answer through too.
    SignIn waiting = FirstSignIn(100, kRounds, "");
    if (waiting.seconds < 0) return Fail("100 widgets with the default wait: " + waiting.problem);
    std::printf("  100 widgets with the default wait before the list in %.2f s, slowest probe %.0f ms\n",
                waiting.seconds, waiting.slowestProbeMs);
    slowestProbe = std::max(slowestProbe, waiting.slowestProbeMs);
    const double small = Median(times[100]), large = Median(times[1000]);
    std::printf(
        "first sign-in (medians of %d): 100 widgets %.2f s (%.1f ms each), 1000 widgets %.2f s (%.1f ms "
        "each)\n",
        kRounds, small, small * 10, large, large);
    std::printf("slowest answer of the main window to a probe during the sign-ins: %.0f ms (goal <= 100)\n",
                slowestProbe);
    std::printf("bench_signin: ratio %.2f (goal <= 11.00)\n", large / small);
    return 0;
}
