// The start of an HTML widget as the user waits for it, against a fresh bare WebKitGTK program loading the
// same page, in the same run on an X server of its own (Xvfb with xcompmgr):
//  - widget: from the start command a page sends the running client (SchemeCommand method 302 by
//    WM_COPYDATA, as the browser helpers do) to the page's load event in the engine that the client starts:
//    the client's handling, its hub, the engine process, the package's unpacking and the widget window;
//  - bare: from starting html_bare_page (one GTK window with a WebKit view) to the page's load event.
// The page reports its load event with one request to a listener of this program, on both sides. Each
// round starts both sides afresh (a new client and engine, a new bare program), in alternating order; the
// medians are compared. The memory (PSS) of the engine with its web processes is set against the bare
// program with its. The last line is the start-time ratio; without an X server, a client, an engine or a
// load event there is no figure and the exit status is 1.

#include <spawn.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <sstream>

#include "bench/BenchSupport.h"
#include "platform/MessageWindow.h"
#include "platform/Settings.h"
#include "tests/support/XServer.h"

#undef None
#undef Bool
#undef Status

extern char** environ;

using namespace kelo::bench;
using systemtest::ClientProcess;

namespace {

constexpr int kRounds = 7;
constexpr int kWidth = 300, kHeight = 200;
constexpr kelo::UINT kUpdaterClose = 0x7F0;
constexpr char kWidgetId[] = "benchpage";

// A page of some weight that reports its load event; never taken from a cache.
std::string Page(int port) {
    std::ostringstream page;
    page << "<!DOCTYPE html><html><head><meta charset='utf-8'><title>bench</title><style>body{margin:0;"
            "font:14px sans-serif;background:#f0f0f0}</style></head><body>";
    for (int i = 0; i < 200; ++i) page << "<div>Line " << i << " of the widget page</div>";
    page << "<script>var n=0;for(var i=0;i<10000;i++){n+=i;}</script>" << LoadReportScript(port)
         << "</body></html>";
    return page.str();
}

struct Sample {
    double ms = -1;
    double pssKb = 0;
};

// The client's answer to a SchemeCommand; -2 when the window did not answer.
kelo::LRESULT SendScheme(kelo::HWND window, const std::string& text) {
    std::string bytes = text + '\0';
    kelo::COPYDATASTRUCT data;
    data.dwData = 2;
    data.cbData = static_cast<kelo::DWORD>(bytes.size());
    data.lpData = bytes.data();
    kelo::LRESULT answer = 0;
    if (!kelo::SendMessageTimeout(window, kelo::WM_COPYDATA, 0, reinterpret_cast<kelo::LPARAM>(&data),
                                  kelo::SMTO_BLOCK, 30000, &answer))
        return -2;
    return answer;
}

// One widget start through a fresh client; the client and its engine are ended afterwards.
Sample WidgetRound(ClientProcess& client, LoadListener& listener, const std::string& package,
                   std::string& problem) {
    Sample sample;
    const fs::path engine = client.InstallFolder() / "KeloWidget";
    std::vector<pid_t> engineTree;
    if (!client.Start() || !client.WaitListeningPort()) {
        problem = "the client did not start its hub";
        return sample;
    }
    kelo::HWND window = FindClientWindow(client);
    if (!window) {
        problem = "the client's window did not appear";
        return sample;
    }
    // Made known to the client (not timed): installed by a page, as the helpers do.
    if (SendScheme(window, std::string("KeloFenwo://|id=") + kWidgetId + "|usr=|version=1.1|file=" + package +
                               "|method=301|") != 1) {
        problem = "the client did not install the widget";
    } else {
        size_t before = listener.Count();
        Clock::time_point start = Clock::now();
        if (SendScheme(window, std::string("KeloFenwo://|id=") + kWidgetId + "|method=302|") != 0) {
            problem = "the client did not take the start command";
        } else if (std::optional<Clock::time_point> loaded = listener.WaitReport(before)) {
            sample.ms = MsBetween(start, *loaded);
            for (pid_t pid : ProcessesOf(engine)) {
                sample.pssKb += static_cast<double>(TreePssKb(pid));
                for (pid_t member : ProcessTree(pid)) engineTree.push_back(member);
            }
        } else {
            problem = "no load event from the engine's page within a minute";
        }
    }
    kelo::PostMessage(window, kUpdaterClose, 0, 0);
    if (!client.WaitExit(std::chrono::seconds(30))) {
        kill(client.Pid(), SIGKILL);
        client.WaitExit(std::chrono::seconds(10));
    }
    // The client's close tells the engine to quit; its web processes follow it.
    for (pid_t pid : ProcessesOf(engine)) engineTree.push_back(pid);
    AwaitEnd(engineTree);
    return sample;
}

// One start of the bare program; ended afterwards with its web processes.
Sample BareRound(LoadListener& listener, const std::string& uri, std::string& problem) {
    Sample sample;
    const std::string program = std::string(KELO_BIN_DIR) + "/html_bare_page";
    std::vector<std::string> words = {program, uri, std::to_string(kWidth), std::to_string(kHeight)};
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    size_t before = listener.Count();
    Clock::time_point start = Clock::now();
    pid_t pid = -1;
    if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
        problem = "html_bare_page did not start";
        return sample;
    }
    if (std::optional<Clock::time_point> loaded = listener.WaitReport(before)) {
        sample.ms = MsBetween(start, *loaded);
        sample.pssKb = static_cast<double>(TreePssKb(pid));
    } else {
        problem = "no load event from the bare program's page within a minute";
    }
    std::vector<pid_t> tree = ProcessTree(pid);
    EndProcesses(tree);
    return sample;
}

int Fail(const std::string& problem) {
    std::printf("bench_html_widget: %s; no ratio\n", problem.c_str());
    return 1;
}

}  // namespace

int main() {
    unsetenv("KELO_HALVEX_SCRIPT");
    kelo::test::XServer x;
    if (!x.Start()) return Fail("no X server: " + x.Problem());
    LoadListener listener;
    if (listener.Port() <= 0) return Fail("no listener for the load reports");

    ClientProcess client("bench-html");
    if (!client.Install({"libKeloPlatform.so", "libHalvex.so", "libVorra.so", "KeloWidget"}))
        return Fail(
            "the client could not be installed (build KeloFenwo, KeloWidget, libVorra and libHalvex)");
    client.SetSetting("HubPort", "0");
    client.SetSetting("EnginePeerIdentity", "bench-engine-" + std::to_string(getpid()));
    // The same page for both sides: in the package, and in a folder of its own for the bare program.
    const std::string page = Page(listener.Port());
    const fs::path package = client.InstallFolder() / "widgets" / (std::string(kWidgetId) + ".fenwo");
    const fs::path bareFolder = client.Root() / "bare";
    fs::create_directories(bareFolder);
    std::ofstream(bareFolder / "index.html", std::ios::binary) << page;
    if (!WriteHtmlPackage(package, kWidgetId, page, kWidth, kHeight, client.Root() / "source"))
        return Fail("the widget package could not be written");
    const std::string uri = "file://" + (bareFolder / "index.html").string();

    std::vector<double> widgetMs, bareMs, widgetPss, barePss;
    for (int round = 0; round < kRounds; ++round) {
        // Alternating, so that neither side always runs on a warmer machine.
        for (int side = 0; side < 2; ++side) {
            std::string problem;
            bool widget = (round + side) % 2 == 0;
            Sample s = widget ? WidgetRound(client, listener, package.string(), problem)
                              : BareRound(listener, uri, problem);
            if (s.ms < 0) return Fail(problem);
            std::printf("  round %d: %s %.1f ms, PSS %.1f MB\n", round + 1, widget ? "widget" : "bare  ",
                        s.ms, s.pssKb / 1024);
            (widget ? widgetMs : bareMs).push_back(s.ms);
            (widget ? widgetPss : barePss).push_back(s.pssKb);
        }
    }

    double w = Median(widgetMs), b = Median(bareMs);
    double wm = Median(widgetPss), bm = Median(barePss);
    std::printf("HTML widget start, %d rounds per side (medians):\n", kRounds);
    std::printf("  start command to load event: widget %.1f ms, bare WebKitGTK program %.1f ms\n", w, b);
    std::printf("  memory (PSS) at the load event: engine %.1f MB, bare %.1f MB, ratio %.2f (goal <= 1.10)\n",
                wm / 1024, bm / 1024, bm > 0 ? wm / bm : 0.0);
    std::printf("bench_html_widget: ratio %.2f (goal <= 1.20)\n", w / b);
    return 0;
}
