// The HTML widget window against a bare WebKitGTK window loading the same page, in the same run: the time
// from the start document to the page's load event, and the memory (PSS) of the program with its web
// processes per widget. Each side runs in a child process of its own on a private Xvfb, in alternating
// rounds; the medians are compared.
#include <fcntl.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/HtmlWidgetWnd.h"
#include "engine/bench/BenchProcesses.h"
#include "platform/MessageLoop.h"

using namespace kelo;
using namespace kelo::bench;

namespace {

constexpr int kWidgets = 3;
constexpr int kRounds = 3;

// Crosses the pipe from child to parent as raw bytes, so it must stay free of pointers, strings
// and containers.
struct Result {
    double startMs = 0;   // median over the widgets of one child
    double pssPerKb = 0;  // per widget
};

pid_t g_xvfb = -1;
pid_t g_compositor = -1;

// Tries up to 10 display numbers from 200 to 899, since a number may already be taken. On success
// DISPLAY is set in this process, and the children forked later inherit it.
bool StartServer() {
    std::mt19937 random(static_cast<unsigned>(getpid()));
    for (int attempt = 0; attempt < 10; ++attempt) {
        std::string display = ":" + std::to_string(200 + random() % 700);
        int fds[2];
        if (pipe(fds) != 0) return false;
        g_xvfb = fork();
        if (g_xvfb == 0) {
            close(fds[0]);
            int null = open("/dev/null", O_WRONLY);
            if (null >= 0) dup2(null, 2);
            std::string fd = std::to_string(fds[1]);
            execlp("Xvfb", "Xvfb", display.c_str(), "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen",
                   "0", "800x600x24", static_cast<char*>(nullptr));
            // Reached only when exec fails. The exit closes the child's end of the pipe, so the
            // parent's read ends with 0 bytes and the next attempt follows.
            _exit(127);
        }
        // The parent must drop its own write end, or the read below would never end when Xvfb
        // exits without writing.
        close(fds[1]);
        char buf[16] = {};
        // Blocks until Xvfb writes its display number to the -displayfd pipe, which it does once
        // it is ready for clients.
        ssize_t n = read(fds[0], buf, sizeof buf - 1);
        close(fds[0]);
        // A result of 0 from waitpid with WNOHANG means that the child is still running.
        if (n > 0 && waitpid(g_xvfb, nullptr, WNOHANG) == 0) {
            setenv("DISPLAY", display.c_str(), 1);
            // The compositor is optional: when xcompmgr cannot be run, its child exits and the
            // server is still used.
            g_compositor = fork();
            if (g_compositor == 0) {
                int null = open("/dev/null", O_WRONLY);
                if (null >= 0) dup2(null, 2);
                execlp("xcompmgr", "xcompmgr", static_cast<char*>(nullptr));
                _exit(127);
            }
            return true;
        }
        kill(g_xvfb, SIGTERM);
        waitpid(g_xvfb, nullptr, 0);
    }
    return false;
}

void StopServer() {
    for (pid_t pid : {g_compositor, g_xvfb}) {
        // A pid of -1 stands for a process that was not started; passed to kill, it would signal
        // every process this user may signal.
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
}

void OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer done) {
    if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(done) = true;
}

// Loads the page in a bare window or in the engine's widget window; times each start and measures memory.
Result RunSide(bool engine, const std::string& folder) {
    Result result;
    // GTK is initialised here, in the child, and not before the fork, so that each child has its
    // own connection to the display.
    if (!gtk_init_check(nullptr, nullptr)) return result;
    // The condition is never true, so this simply runs the message loop for 200 ms and lets
    // start-up work settle before the baseline is taken.
    PumpMessagesUntil([] { return false; }, 200);
    long before = TreePssKb();
    std::vector<double> starts;
    std::vector<std::unique_ptr<CHtmlWidgetWnd>> widgets;
    std::vector<GtkWidget*> bare;
    for (int i = 0; i < kWidgets; ++i) {
        bool done = false;
        // Each window is 300 x 200 and lies 40 pixels further right and down than the one before;
        // the second is at (90, 90).
        RECT rect{50 + 40 * i, 50 + 40 * i, 350 + 40 * i, 250 + 40 * i};
        double start = NowMs();
        if (engine) {
            WidgetInstance instance;
            instance.info.id = "bench" + std::to_string(i);
            instance.info.name = instance.info.id;
            instance.info.kind = kWidgetKindHtml;
            instance.info.unpackFolder = folder;
            instance.filled = 1;
            auto window = std::make_unique<CHtmlWidgetWnd>(nullptr, instance);
            window->LoadSkin(folder);
            window->Create(WS_POPUP, nullptr, rect, WS_EX_TOOLWINDOW | WS_EX_LAYERED);
            // Connected after Create, which precedes the use of the view, and before LoadContent,
            // so that the load event cannot be missed.
            g_signal_connect(window->GetView()->GetWebView(), "load-changed", G_CALLBACK(OnLoadChanged),
                             &done);
            window->LoadContent(folder + "index.html", true);
            widgets.push_back(std::move(window));
        } else {
            GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
            gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
            gtk_window_set_default_size(GTK_WINDOW(window), rect.right - rect.left, rect.bottom - rect.top);
            gtk_window_move(GTK_WINDOW(window), rect.left, rect.top);
            GtkWidget* view = webkit_web_view_new();
            gtk_container_add(GTK_CONTAINER(window), view);
            g_signal_connect(view, "load-changed", G_CALLBACK(OnLoadChanged), &done);
            gchar* uri = g_filename_to_uri((folder + "index.html").c_str(), nullptr, nullptr);
            webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri);
            g_free(uri);
            gtk_widget_show_all(window);
            bare.push_back(window);
        }
        // Runs the loop until the load event, for at most 60 s; after a timeout the time waited is
        // still recorded as the start time.
        PumpMessagesUntil([&] { return done; }, 60000);
        starts.push_back(NowMs() - start);
    }
    PumpMessagesUntil([] { return false; }, 1000);
    result.startMs = Median(starts);
    // The baseline holds the program with GTK already running, so only what the widgets added is
    // shared out: 90000 kB more for 3 widgets gives 30000 kB each.
    result.pssPerKb = static_cast<double>(TreePssKb() - before) / kWidgets;
    for (auto& widget : widgets) widget->Delete();
    for (GtkWidget* window : bare) gtk_widget_destroy(window);
    return result;
}

// Runs one side in a child process and reads back its figures.
Result RunChild(bool engine, const std::string& folder) {
    // A fresh process per side keeps caches and web processes of one run out of the next. The
    // result is far smaller than a pipe's atomic write size, so it arrives in one piece.
    int fds[2];
    if (pipe(fds) != 0) return {};
    pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        Result r = RunSide(engine, folder);
        (void)!write(fds[1], &r, sizeof r);
        // Leaves without running exit handlers or flushing stdio buffers copied from the parent.
        _exit(0);
    }
    close(fds[1]);
    Result r;
    // A child that died before writing gives a short read, and its figures become zeros.
    if (read(fds[0], &r, sizeof r) != static_cast<ssize_t>(sizeof r)) r = {};
    close(fds[0]);
    waitpid(child, nullptr, 0);
    return r;
}

}  // namespace

int main() {
    // Set before any child is forked, so that both sides run under the same settings. GDK is held
    // to X11 so that its windows go to the private Xvfb.
    setenv("GDK_BACKEND", "x11", 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
    setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
    if (!StartServer()) {
        std::printf("bench_html_widget: no Xvfb\n");
        return 1;
    }
    // The trailing slash matters, as file names are appended directly; the process id keeps
    // concurrent runs apart.
    std::string folder =
        (std::filesystem::temp_directory_path() / ("kelo-bench-html-" + std::to_string(getpid()))).string() +
        "/";
    std::filesystem::create_directories(folder);
    {
        // The enclosing block closes the stream, so the page is completely on disk before a child
        // loads it.
        std::ofstream page(folder + "index.html");
        page << "<html><head><style>body{margin:0;font:14px "
                "sans-serif;background:#f0f0f0}</style></head><body>";
        for (int i = 0; i < 200; ++i) page << "<div>Line " << i << " of the widget page</div>";
        page << "<script>var n=0;for(var i=0;i<10000;i++){n+=i;}</script></body></html>";
    }

    std::vector<double> bareStart, engineStart, barePss, enginePss;
    for (int round = 0; round < kRounds; ++round) {
        // Alternate the order so that neither side always runs on a warmer machine.
        for (bool engine : round % 2 ? std::vector<bool>{true, false} : std::vector<bool>{false, true}) {
            Result r = RunChild(engine, folder);
            (engine ? engineStart : bareStart).push_back(r.startMs);
            (engine ? enginePss : barePss).push_back(r.pssPerKb);
        }
    }
    StopServer();
    std::filesystem::remove_all(folder);

    // A bare median of 0 prints a ratio of 0 instead of dividing by it. The goals are only
    // printed: 100 ms against 130 ms shows 1.30, and the program still returns 0.
    double bs = Median(bareStart), es = Median(engineStart), bp = Median(barePss), ep = Median(enginePss);
    std::printf("bench_html_widget: %d widgets per side, %d rounds (medians)\n", kWidgets, kRounds);
    std::printf("  start to load event: bare %.1f ms, engine %.1f ms, ratio %.2f (goal <= 1.20)\n", bs, es,
                bs > 0 ? es / bs : 0.0);
    std::printf("  PSS per widget:      bare %.0f kB, engine %.0f kB, ratio %.2f (goal <= 1.10)\n", bp, ep,
                bp > 0 ? ep / bp : 0.0);
    return 0;
}
