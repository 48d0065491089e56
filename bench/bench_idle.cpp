// bench_idle [SECONDS]: the processor time and the wake-ups of an idle client and engine while five static
// HTML widgets are on the desktop, over SECONDS (default 60), on an X server of its own (Xvfb with
// xcompmgr). The client runs as a user has it: signed in by the stand-in management interface against the
// web-service and sign-on peers, with both connectors (the message-server peer, a free port for desktop
// programs); it downloads the five packages and starts them; the engine shows them. Once the five pages
// have reported their load events they get 10 s more; then the processor time of the client, the engine
// and the engine's web processes is taken over the period, in slices of 10 s, thread by thread, with each
// thread's wake-ups (the times it went to sleep). For reference, five bare WebKitGTK programs
// (html_bare_page) showing the same pages are measured the same way.
// The last line sets the share of a core that the client and the engine take against the budget of
// 0.05%: a ratio below 1 meets it. The web processes are WebKit's own: they are set against the bare
// programs'. Without an X server, a sign-in, the five widgets or their load events the exit status is 1.

#include <spawn.h>

#include <algorithm>
#include <cstdio>
#include <map>

#include "bench/BenchSupport.h"
#include "platform/MessageWindow.h"
#include "tests/peers/DesktopProgramPeer.h"
#include "tests/peers/LinePeerProcess.h"
#include "tests/peers/SignInPeers.h"
#include "tests/support/XServer.h"
#include "tests/system/SystemTestSupport.h"

#undef None
#undef Bool
#undef Status

extern char** environ;

using namespace kelo::bench;
using kelo::test::ReadFile;
using kelo::test::ThreadCounts;
using systemtest::ClientProcess;
using systemtest::Count;

namespace {

constexpr int kWidgets = 5;
constexpr double kBudget = 0.05;  // percent of one core
constexpr auto kSettle = std::chrono::seconds(10);
constexpr int kSliceSeconds = 10;
constexpr kelo::UINT kUpdaterClose = 0x7F0;

std::string StaticPage(int n, int reportPort) {
    return "<!DOCTYPE html><html><head><meta charset='utf-8'><title>Widget " + std::to_string(n) +
           "</title></head><body style='margin:0;background:#2a6f5a;color:#fff;font:20px sans-serif'>"
           "<p>Widget " +
           std::to_string(n) + "</p><p>A page that does nothing once drawn.</p>" +
           LoadReportScript(reportPort) + "</body></html>";
}

// What a group of processes used over the period: processor time in all and per slice, and per thread
// its wake-ups, so that a regression names its source.
struct Usage {
    Usage(std::string n, std::vector<pid_t> p) : name(std::move(n)), pids(std::move(p)) {}
    std::string name;
    std::vector<pid_t> pids;
    std::vector<double> slices;
    double total = 0;
    struct Thread {
        pid_t pid = 0;
        ThreadCounts first, last;
    };
    std::map<pid_t, Thread> threads;  // by thread id
};

// Reads every thread of the group; a thread new since the last reading started within the period, so all
// it did counts. One that ended keeps what it did until its last reading. Returns the processor seconds
// the group used since the last reading.
double ReadThreads(Usage& group) {
    double seconds = 0;
    for (pid_t pid : group.pids) {
        for (pid_t tid : kelo::test::ThreadIds(pid)) {
            ThreadCounts now;
            if (!kelo::test::ReadThreadCounts(pid, tid, now)) continue;
            auto [thread, fresh] = group.threads.try_emplace(tid);
            thread->second.pid = pid;
            if (fresh) thread->second.first.name = now.name;
            const ThreadCounts& before = fresh ? thread->second.first : thread->second.last;
            seconds += static_cast<double>(now.cpuNs - std::min(now.cpuNs, before.cpuNs)) / 1e9;
            thread->second.last = now;
        }
    }
    return seconds;
}

void Measure(std::vector<Usage>& groups, int seconds) {
    for (Usage& group : groups) {
        group.slices.clear();
        group.total = 0;
        group.threads.clear();
        ReadThreads(group);
        for (auto& [tid, thread] : group.threads) thread.first = thread.last;
    }
    const Clock::time_point begin = Clock::now();
    for (int done = 0; done < seconds; done += kSliceSeconds) {
        std::this_thread::sleep_until(begin + std::chrono::seconds(std::min(seconds, done + kSliceSeconds)));
        for (Usage& group : groups) {
            const double used = ReadThreads(group);
            group.slices.push_back(used);
            group.total += used;
        }
    }
}

double Percent(double cpuSeconds, int seconds) {
    return 100.0 * cpuSeconds / seconds;
}

double Wakeups(const Usage& group, int seconds) {
    long long sleeps = 0;
    for (const auto& [tid, thread] : group.threads) sleeps += thread.last.sleeps - thread.first.sleeps;
    return static_cast<double>(sleeps) / seconds;
}

// Per process, its wake-ups and those of its threads by name (threads of one name summed), busiest first;
// threads that never woke are only counted.
void PrintThreads(const Usage& group, int seconds) {
    struct Named {
        int threads = 0;
        long long sleeps = 0, preempted = 0;
        double cpuMs = 0;
    };
    std::map<pid_t, std::map<std::string, Named>> processes;
    for (const auto& [tid, thread] : group.threads) {
        Named& named = processes[thread.pid][thread.last.name];
        ++named.threads;
        named.sleeps += thread.last.sleeps - thread.first.sleeps;
        named.preempted += thread.last.preempted - thread.first.preempted;
        named.cpuMs +=
            static_cast<double>(thread.last.cpuNs - std::min(thread.last.cpuNs, thread.first.cpuNs)) / 1e6;
    }
    for (const auto& [pid, names] : processes) {
        std::string command, rest;
        if (!kelo::test::ReadStat(pid, command, rest)) command = "ended";
        std::vector<std::pair<std::string, Named>> busiest(names.begin(), names.end());
        std::sort(busiest.begin(), busiest.end(),
                  [](const auto& a, const auto& b) { return a.second.sleeps > b.second.sleeps; });
        Named all;
        int quiet = 0;
        for (const auto& [name, named] : busiest) {
            all.sleeps += named.sleeps;
            all.preempted += named.preempted;
            all.threads += named.threads;
            all.cpuMs += named.cpuMs;
        }
        std::printf("      %d %s: %.2f wake-ups/s, %.1f ms (%d threads; preempted %.2f/s):", pid,
                    command.c_str(), static_cast<double>(all.sleeps) / seconds, all.cpuMs, all.threads,
                    static_cast<double>(all.preempted) / seconds);
        for (const auto& [name, named] : busiest) {
            if (named.sleeps == 0) {
                quiet += named.threads;
                continue;
            }
            std::printf(" %s", name.c_str());
            if (named.threads > 1) std::printf(" x%d", named.threads);
            std::printf(" %.2f/s %.1f ms;", static_cast<double>(named.sleeps) / seconds, named.cpuMs);
        }
        std::printf(" %d threads never woke\n", quiet);
    }
}

void PrintUsage(const std::vector<Usage>& groups, int seconds) {
    for (const Usage& group : groups) {
        std::printf("    %-32s %7.1f ms  %.3f%% of a core, %.2f wake-ups/s; per %d s:", group.name.c_str(),
                    group.total * 1000, Percent(group.total, seconds), Wakeups(group, seconds),
                    kSliceSeconds);
        for (double slice : group.slices) std::printf(" %.1f", slice * 1000);
        std::printf(" ms\n");
        PrintThreads(group, seconds);
    }
}

// The processes below the roots, without the roots.
std::vector<pid_t> Descendants(const std::vector<pid_t>& roots) {
    std::vector<pid_t> below;
    for (pid_t root : roots) {
        std::vector<pid_t> tree = ProcessTree(root);
        below.insert(below.end(), tree.begin() + 1, tree.end());
    }
    return below;
}

// Waits until `count` more load reports than `before` came; false after two minutes.
bool WaitLoads(LoadListener& listener, size_t before, int count) {
    for (int i = 0; i < count; ++i)
        if (!listener.WaitReport(before + static_cast<size_t>(i))) return false;
    return true;
}

int Fail(const std::string& problem) {
    std::printf("bench_idle: %s; no ratio\n", problem.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::max(10, std::atoi(argv[1])) : 60;
    setvbuf(stdout, nullptr, _IOLBF, 0);
    unsetenv("KELO_HALVEX_SCRIPT");
    kelo::test::XServer x;
    if (!x.Start()) return Fail("no X server: " + x.Problem());
    LoadListener listener;
    if (listener.Port() <= 0) return Fail("no listener for the load reports");

    ClientProcess client("bench-idle");
    if (!client.Install({"libKeloPlatform.so", "libHalvex.so", "libVorra.so", "libQuenta.so", "libGalvo.so",
                         "KeloWidget"}))
        return Fail("the client could not be installed (build everything first)");
    const fs::path root = client.Root();
    if (!signintest::MakeTestCa(root / "ca")) return Fail("openssl could not make the test CA");

    // The user's list names five static HTML widgets that only the web service has.
    std::vector<std::string> listed;
    for (int n = 1; n <= kWidgets; ++n) {
        const std::string id = "idle" + std::to_string(n);
        if (!WriteHtmlPackage(root / "peer" / "packages" / (id + ".fenwo"), id,
                              StaticPage(n, listener.Port()), 220, 120, root / "source" / id))
            return Fail("a widget package could not be written");
        listed.push_back(systemtest::ListedWidget(id, "1.1", "1"));
    }
    systemtest::WriteAliceState(root / "peer", listed);
    signintest::SignInPeers peers(root / "peer", root / "ca");
    if (!peers.ok()) return Fail("the web-service peer did not start");
    peertest::LinePeerProcess messageServer(peertest::MessageServerArgv());
    const int messagePort = messageServer.WaitPort();
    if (messagePort <= 0) return Fail("the message-server peer did not start");
    peertest::HeldPort galvoPort;
    if (galvoPort.Port() <= 0) return Fail("no free port for desktop programs");

    client.SetSetting("HubPort", "0");
    client.SetSetting("EnginePeerIdentity", "bench-idle-engine-" + std::to_string(getpid()));
    client.SetSetting("HttpCaFile", (root / "ca" / "ca.pem").string());
    client.SetSetting("SsoService", peers.Sso());
    client.SetSetting("WebServiceSite", peers.Site());
    client.SetSetting("MessageServerHost", "127.0.0.1");
    client.SetSetting("MessageServerPort", std::to_string(messagePort));
    client.SetSetting("GalvoPort", std::to_string(galvoPort.Port()));
    // The script ends with the last start, so the management interface's script timer is gone too.
    const fs::path gate = root / "downloaded";
    std::string script = "signin alice secret\nwaitfile " + gate.string() + "\n";
    for (int n = 1; n <= kWidgets; ++n) script += "start idle" + std::to_string(n) + " 2\n";
    std::ofstream(root / "script.txt") << script;
    setenv("KELO_HALVEX_SCRIPT", (root / "script.txt").c_str(), 1);
    galvoPort.Release();
    if (!client.Start()) return Fail("the client did not start");
    unsetenv("KELO_HALVEX_SCRIPT");
    const fs::path log = root / "halvex.log";

    if (!WaitUntil([&] { return Count(ReadFile(log), "OnWidgetAdded 1\n") >= kWidgets; },
                   std::chrono::minutes(2)))
        return Fail("the five widgets were not downloaded after the sign-in:\n" + ReadFile(log));
    const size_t loadsBefore = listener.Count();
    std::ofstream(gate) << "1";
    if (!WaitLoads(listener, loadsBefore, kWidgets)) return Fail("the five widget pages did not load");
    if (!WaitUntil([&] { return ReadFile(log).find("ScriptEnd") != std::string::npos; },
                   std::chrono::minutes(1)))
        return Fail("the management interface's script did not end");
    std::this_thread::sleep_for(kSettle);

    const fs::path engine = client.InstallFolder() / "KeloWidget";
    const std::vector<pid_t> engines = ProcessesOf(engine);
    if (engines.empty()) return Fail("no engine runs");
    std::vector<Usage> ours = {{"client (KeloFenwo)", {client.Pid()}},
                               {"engine (KeloWidget)", engines},
                               {"engine's web processes", Descendants(engines)}};
    std::printf("idle over %d s, %d static widgets shown, from %lld s after their pages loaded:\n", seconds,
                kWidgets, static_cast<long long>(kSettle.count()));
    Measure(ours, seconds);
    PrintUsage(ours, seconds);

    kelo::HWND window = kelo::bench::FindClientWindow(client);
    if (window) kelo::PostMessage(window, kUpdaterClose, 0, 0);
    if (!window || !client.WaitExit(std::chrono::seconds(30))) kill(client.Pid(), SIGKILL);
    client.WaitExit(std::chrono::seconds(10));
    std::vector<pid_t> engineTree = ours[1].pids;
    engineTree.insert(engineTree.end(), ours[2].pids.begin(), ours[2].pids.end());
    AwaitEnd(engineTree);

    // The reference: the same pages in five bare programs, measured the same way.
    const std::string program = std::string(KELO_BIN_DIR) + "/html_bare_page";
    std::vector<pid_t> bare;
    const size_t bareBefore = listener.Count();
    for (int n = 1; n <= kWidgets; ++n) {
        const fs::path page = root / "bare" / (std::to_string(n) + ".html");
        fs::create_directories(page.parent_path());
        std::ofstream(page) << StaticPage(n, listener.Port());
        std::vector<std::string> words = {program, "file://" + page.string(), "220", "120"};
        std::vector<char*> args;
        for (std::string& word : words) args.push_back(word.data());
        args.push_back(nullptr);
        pid_t pid = -1;
        if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, args.data(), environ) == 0)
            bare.push_back(pid);
    }
    if (bare.size() != kWidgets) return Fail("html_bare_page did not start");
    if (!WaitLoads(listener, bareBefore, kWidgets)) return Fail("the bare programs' pages did not load");
    std::this_thread::sleep_for(kSettle);
    std::vector<Usage> reference = {{"bare programs (html_bare_page)", bare},
                                    {"their web processes", Descendants(bare)}};
    std::printf("  five bare WebKitGTK programs showing the same pages, measured the same way:\n");
    Measure(reference, seconds);
    PrintUsage(reference, seconds);
    std::vector<pid_t> all = bare;
    for (pid_t pid : reference[1].pids) all.push_back(pid);
    EndProcesses(all);

    const double percent = Percent(ours[0].total + ours[1].total, seconds);
    std::printf("  web processes: engine's %.3f%%, bare programs' %.3f%% of a core\n",
                Percent(ours[2].total, seconds), Percent(reference[1].total, seconds));
    std::printf(
        "  client and engine: %.3f%% of a core (budget %.2f%%), %.2f wake-ups/s; bare programs: %.3f%%, "
        "%.2f wake-ups/s\n",
        percent, kBudget, Wakeups(ours[0], seconds) + Wakeups(ours[1], seconds),
        Percent(reference[0].total, seconds), Wakeups(reference[0], seconds));
    std::printf("bench_idle: ratio %.2f (goal < 1.00)\n", percent / kBudget);
    return 0;
}
