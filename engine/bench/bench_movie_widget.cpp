// The movie widget window against the player alone in a bare WebKitGTK window playing the same movie, in the
// same run: the time from creating the window to the movie's first drawn frame, and the memory (PSS) of the
// program with its web processes per widget. Each side runs in a child process of its own (so each compiles
// the player afresh) on a private Xvfb with xcompmgr, in alternating rounds; the medians are compared.
// Then, for the engine alone: the processor time a static movie takes while shown, hidden and covered, and
// the number of web processes its movie widgets share.
#include <gtk/gtk.h>
#include <sys/wait.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

// clang-format off
#include "tests/support/XServer.h"
// clang-format on
#include "engine/FlashWidgetWnd.h"
#include "engine/MoviePlayer.h"
#include "engine/bench/BenchProcesses.h"
#include "platform/MessageLoop.h"
#include "platform/Shell.h"

using namespace kelo;
using namespace kelo::bench;

namespace {

constexpr int kWidgets = 3;
constexpr int kRounds = 3;
// The limit for each single movie, not for a whole side.
constexpr int kStartLimitMs = 60000;
// A player that dies while it starts is loaded again, as the engine does (ShockwaveFlash): up to 3 loads.
constexpr int kLoadAttempts = 3;
// A fixed limit, because the process ids travel inside the results as a plain array; unused places
// stay 0.
constexpr int kMaxWebProcesses = 16;

// Sent from child to parent as raw bytes by InChild, so it may hold only plain values. Fewer
// started movies than kWidgets marks the side as failed.
struct Result {
    int started = 0;
    double startMs = 0;   // median over the widgets of one child
    double pssPerKb = 0;  // per widget
    int webProcesses = 0;
    // When a movie did not show: how far it got (a Stage). The bare side's page loads, reloads included.
    int stage = 0;
    int loads = 0;
    // The child's web processes, which outlive it for a while: they end before the next side starts.
    pid_t webPids[kMaxWebProcesses] = {};
};

// The values index kStages in main, so the order of the two must match.
enum Stage { kNoWindow = 0, kNotReady = 1, kReadyNotDrawn = 2 };

// ok is set only at the very end of RunIdle, so an early return, or a child that died, reads as a
// failure. Like Result, this crosses a pipe and must stay plain data.
struct IdleResult {
    bool ok = false;
    double shownPercent = 0;
    double hiddenPercent = 0;
    double coveredPercent = 0;
    bool hiddenSuspended = false;
    bool coveredSuspended = false;
    pid_t webPids[kMaxWebProcesses] = {};
};

// Always 300 x 200, shifted by 60 and 50 pixels per widget: number 2 covers (160, 140) to (460,
// 340), so the windows overlap only partly.
RECT WidgetRect(int i) {
    return RECT{40 + 60 * i, 40 + 50 * i, 340 + 60 * i, 240 + 50 * i};
}

// --- The bare side: the player's own page in a plain view, served by a plain scheme ---

std::string g_folder;

// Maps the path of a bare: address to a file. "/player/ruffle.js" loses its first 8 characters and
// is looked up in the player's folder; "/page.html" loses its slash and is looked up in g_folder.
void ServeBare(WebKitURISchemeRequest* request, gpointer) {
    std::string path = webkit_uri_scheme_request_get_path(request);
    std::string file =
        path.rfind("/player/", 0) == 0 ? MoviePlayerFolder() + path.substr(8) : g_folder + path.substr(1);
    GMappedFile* mapped = g_mapped_file_new(file.c_str(), FALSE, nullptr);
    if (!mapped) {
        // A missing file must still finish the request, or the page would wait for it. WebKit does
        // not take over the error, so it is freed here.
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no %s", path.c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    GBytes* bytes = g_mapped_file_get_bytes(mapped);
    // The bytes hold their own reference to the mapping, which therefore stays valid after this
    // release.
    g_mapped_file_unref(mapped);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, g_bytes_get_size(bytes));
    webkit_uri_scheme_response_set_content_type(response, MimeTypeOfFile(file).c_str());
    webkit_uri_scheme_request_finish_with_response(request, response);
    // The request keeps what it still needs, so the local references are dropped as soon as it is
    // finished.
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// Has to run before the first bare view loads its page. The scheme is registered as secure and
// CORS-enabled so that the page's own requests for the player and the movie are treated like those
// of a secure web origin.
void RegisterBareScheme() {
    WebKitWebContext* context = webkit_web_context_get_default();
    const gchar* languages[] = {"en-US", nullptr};
    webkit_web_context_set_preferred_languages(context, languages);
    webkit_web_context_register_uri_scheme(context, "bare", ServeBare, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "bare");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "bare");
}

// The state of one bare window, written by its signal handlers and polled by RunSide. It is held
// on the heap, so the address given to the handlers stays good while the vector of views grows.
// loads starts at 1 for the load that RunSide itself begins.
struct BareView {
    GtkWidget* window = nullptr;
    bool ready = false;
    bool drawn = false;
    int loads = 1;
};

constexpr char kBarePage[] = "bare://movie/page.html";

// The page reports its state through its title, which saves a script message channel. "crash"
// starts another load while loads is below kLoadAttempts: the count goes from 1 to 2 to 3, and a
// third crash is left to the time limit. Once ready is set, a crash no longer reloads.
void OnBareTitle(WebKitWebView* view, GParamSpec*, gpointer data) {
    auto* bare = static_cast<BareView*>(data);
    const gchar* title = webkit_web_view_get_title(view);
    if (title && std::strcmp(title, "ready") == 0) bare->ready = true;
    // The page saw an error nothing caught before the movie was ready: the player died while it started.
    if (title && std::strcmp(title, "crash") == 0 && !bare->ready && bare->loads < kLoadAttempts) {
        ++bare->loads;
        webkit_web_view_load_uri(view, kBarePage);
    }
}

// Connected to run after the view's own drawing. A draw counts only once the movie is ready,
// because earlier ones show the page without it.
gboolean OnBareDraw(GtkWidget*, cairo_t*, gpointer data) {
    auto* bare = static_cast<BareView*>(data);
    if (bare->ready) bare->drawn = true;
    // FALSE lets the drawing go on to other handlers.
    return FALSE;
}

// --- The sides ---

Result RunSide(bool engine) {
    Result result;
    if (!gtk_init_check(nullptr, nullptr)) return result;
    // Only the bare side needs the scheme, and it must be known before the first view loads
    // kBarePage.
    if (!engine) RegisterBareScheme();
    PumpMessagesUntil([] { return false; }, 200);
    // Taken after GTK is up and before any widget exists, so the difference below is what the
    // widgets and their web processes add.
    long before = TreePssKb();
    std::vector<double> starts;
    std::vector<std::unique_ptr<CFlashWidgetWnd>> widgets;
    std::vector<std::unique_ptr<BareView>> bare;
    for (int i = 0; i < kWidgets; ++i) {
        RECT rect = WidgetRect(i);
        double start = NowMs();
        bool done = false;
        if (engine) {
            WidgetInstance instance;
            instance.info.id = "bench" + std::to_string(i);
            instance.info.name = instance.info.id;
            instance.info.kind = kWidgetKindSwf;
            instance.info.unpackFolder = g_folder;
            instance.filled = 1;
            auto window = std::make_unique<CFlashWidgetWnd>(nullptr, instance);
            window->LoadSkin(g_folder);
            // Leaves stage at kNoWindow, and started holds the number of movies shown so far.
            if (!window->Create(WS_POPUP, nullptr, rect, WS_EX_TOOLWINDOW)) return result;
            window->Reparent(0, nullptr, WS_EX_LAYERED, 0);
            window->LoadContent(g_folder + "static.swf", true);
            // The window object does not move when its unique_ptr goes into the vector, so this
            // pointer stays valid for the wait below.
            CFlashWidgetWnd* w = window.get();
            widgets.push_back(std::move(window));
            done = PumpMessagesUntil([&] { return w->FirstFramePainted(); }, kStartLimitMs);
        } else {
            auto view = std::make_unique<BareView>();
            view->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
            gtk_window_set_decorated(GTK_WINDOW(view->window), FALSE);
            // The visual has to be chosen before the window is realised. With the view's clear
            // background it gives the bare side a transparent window when the screen offers an
            // RGBA visual.
            if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(view->window)))
                gtk_widget_set_visual(view->window, visual);
            gtk_window_set_default_size(GTK_WINDOW(view->window), rect.right - rect.left,
                                        rect.bottom - rect.top);
            gtk_window_move(GTK_WINDOW(view->window), rect.left, rect.top);
            GtkWidget* web = webkit_web_view_new();
            GdkRGBA clear{0, 0, 0, 0};
            webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(web), &clear);
            gtk_container_add(GTK_CONTAINER(view->window), web);
            // Both handlers are in place before the load starts, so no title change or draw is
            // missed.
            g_signal_connect(web, "notify::title", G_CALLBACK(OnBareTitle), view.get());
            g_signal_connect_after(web, "draw", G_CALLBACK(OnBareDraw), view.get());
            webkit_web_view_load_uri(WEBKIT_WEB_VIEW(web), kBarePage);
            gtk_widget_show_all(view->window);
            BareView* v = view.get();
            bare.push_back(std::move(view));
            done = PumpMessagesUntil([&] { return v->drawn; }, kStartLimitMs);
            // Recorded for each movie, though stage is only read when a movie fails. The loads add
            // up over the movies, so three that start at the first try give 3.
            result.stage = v->ready ? kReadyNotDrawn : kNotReady;
            result.loads += v->loads;
        }
        if (!done) {
            if (engine) result.stage = widgets.back()->MoviePlaying() ? kReadyNotDrawn : kNotReady;
            return result;
        }
        // Only movies that drew a frame reach this line, so a timeout never enters the median.
        starts.push_back(NowMs() - start);
        ++result.started;
    }
    // Gives memory use a second to settle after the last start.
    PumpMessagesUntil([] { return false; }, 1000);
    result.startMs = Median(starts);
    result.pssPerKb = static_cast<double>(TreePssKb() - before) / kWidgets;
    // The kernel keeps 15 characters of a command name, so the name is given without its last
    // letter. The count is taken while the widgets still exist, as deleting them may end the
    // processes.
    result.webProcesses = TreeProcessesNamed("WebKitWebProces");
    for (auto& widget : widgets) widget->Delete();
    for (auto& view : bare) gtk_widget_destroy(view->window);
    return result;
}

// Processor use of the whole process tree as a share of one processor: 0.15 s used in 3 s gives 5
// %, and several busy processors can exceed 100 %. It divides by the time measured, not by ms,
// since the loop may run longer. Only living processes are summed, so one that ends during the
// measurement takes its earlier time out of the difference.
double CpuPercentOver(int ms) {
    double cpu = TreeCpuSeconds();
    double start = NowMs();
    PumpMessagesUntil([] { return false; }, ms);
    return 100.0 * (TreeCpuSeconds() - cpu) / ((NowMs() - start) / 1000.0);
}

// Measures one window in three states in turn: shown, hidden, then covered by another window. Each
// measurement follows a pause, so that the work of changing state is not counted in it.
IdleResult RunIdle() {
    IdleResult result;
    if (!gtk_init_check(nullptr, nullptr)) return result;
    WidgetInstance instance;
    instance.info.id = "idle";
    instance.info.kind = kWidgetKindSwf;
    instance.info.unpackFolder = g_folder;
    instance.filled = 1;
    CFlashWidgetWnd window(nullptr, instance);
    RECT rect = WidgetRect(0);
    if (!window.Create(WS_POPUP, nullptr, rect, WS_EX_TOOLWINDOW)) return result;
    window.LoadContent(g_folder + "static.swf", true);
    if (!PumpMessagesUntil([&] { return window.FirstFramePainted(); }, kStartLimitMs)) return result;
    // Start-up work after the first frame should not count towards the idle movie.
    PumpMessagesUntil([] { return false; }, 2000);
    result.shownPercent = CpuPercentOver(3000);

    gtk_widget_hide(window.GetGtkWindow());
    PumpMessagesUntil([] { return false; }, 1000);
    // Read after a second of running the loop, which gives the window time to react to being
    // hidden.
    result.hiddenSuspended = window.MovieSuspended();
    result.hiddenPercent = CpuPercentOver(3000);

    // Shown again first, so that the last measurement is of a visible window that is covered and
    // not of a hidden one.
    gtk_widget_show(window.GetGtkWindow());
    GtkWidget* cover = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_decorated(GTK_WINDOW(cover), FALSE);
    // At (0, 0) with 500 x 400 the cover contains the whole widget, which reaches from (40, 40) to
    // (340, 240).
    gtk_window_set_default_size(GTK_WINDOW(cover), 500, 400);
    gtk_window_move(GTK_WINDOW(cover), 0, 0);
    gtk_widget_show_all(cover);
    PumpMessagesUntil([] { return false; }, 1000);
    // Raised once it is on screen, so that it lies above the widget whatever order the two were
    // shown in.
    if (GdkWindow* gdk = gtk_widget_get_window(cover)) gdk_window_raise(gdk);
    PumpMessagesUntil([] { return false; }, 1000);
    result.coveredSuspended = window.MovieSuspended();
    result.coveredPercent = CpuPercentOver(3000);
    gtk_widget_destroy(cover);
    window.Delete();
    result.ok = true;
    return result;
}

// The child's processes (its web and network processes), which outlive it for a while.
template <typename T>
void ListWebProcesses(T& result) {
    // Must run in the child that started the processes: after its exit they are no longer below
    // the parent, and ProcessTree would not find them. The child itself is left out.
    int listed = 0;
    for (pid_t pid : ProcessTree())
        if (pid != getpid() && listed < kMaxWebProcesses) result.webPids[listed++] = pid;
}

// Waits until a side's web processes are gone (ending them after 10 s), so that the next side starts on a
// machine as quiet as this one did.
template <typename T>
void AwaitWebProcesses(const T& result) {
    // The first character of rest is the process state. A zombie (Z) has ended and merely waits to
    // be reaped, so it counts as gone, as do the unused zero entries.
    auto alive = [](pid_t pid) {
        std::string command, rest;
        return pid > 0 && ReadStat(pid, command, rest) && !rest.empty() && rest[0] != 'Z';
    };
    auto gone = [&] { return std::none_of(std::begin(result.webPids), std::end(result.webPids), alive); };
    // Checks every 20 ms for up to 10 s. Whatever is left is then killed and given up to another
    // 10 s, so a stuck process cannot hold the benchmark for ever.
    for (double end = NowMs() + 10000; !gone() && NowMs() < end;) usleep(20000);
    for (pid_t pid : result.webPids)
        if (alive(pid)) kill(pid, SIGKILL);
    for (double end = NowMs() + 10000; !gone() && NowMs() < end;) usleep(20000);
}

// Calls run in a forked child and returns its result as raw bytes, so T must be trivially
// copyable. The child inherits globals such as g_folder, but nothing it changes comes back except
// the result. A failed pipe or a short read gives an empty T.
template <typename T, typename F>
T InChild(F run) {
    int fds[2];
    if (pipe(fds) != 0) return T{};
    pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        T r = run();
        (void)!write(fds[1], &r, sizeof r);
        _exit(0);
    }
    // Without this the read below would not end when the child dies before writing, since the
    // parent itself would still hold the pipe open for writing.
    close(fds[1]);
    T r{};
    if (read(fds[0], &r, sizeof r) != static_cast<ssize_t>(sizeof r)) r = T{};
    close(fds[0]);
    waitpid(child, nullptr, 0);
    return r;
}

}  // namespace

int main() {
    if (!MoviePlayerPresent(MoviePlayerFolder())) {
        std::printf("bench_movie_widget: no movie player in %s\n", MoviePlayerFolder().c_str());
        return 1;
    }
    kelo::test::XServer server;
    if (!server.Start(true)) {
        std::printf("bench_movie_widget: %s\n", server.Problem().c_str());
        return 1;
    }
    // Movies need WebKit's compositing, for the bare view too: the engine's own start-up step.
    PrepareWebKitEnvironment();
    // Ends in a slash because file names are appended directly. Set before any child is forked, so
    // both sides find the same folder.
    g_folder =
        (std::filesystem::temp_directory_path() / ("kelo-bench-movie-" + std::to_string(getpid()))).string() +
        "/";
    std::filesystem::create_directories(g_folder);
    // A non-zero result means that the script did not write the movies, and neither side has
    // anything to play.
    if (SpawnAndWait({"python3", std::string(KELO_SOURCE_DIR) + "/tests/support/make_swf.py", g_folder}) !=
        0) {
        std::printf("bench_movie_widget: the test movies could not be written\n");
        std::filesystem::remove_all(g_folder);
        return 1;
    }
    {
        std::FILE* page = std::fopen((g_folder + "page.html").c_str(), "w");
        // The error listener comes before the player's script, so that errors while the script
        // loads are seen too. It leaves the title alone once it is "ready", and OnBareTitle reads
        // both words. The addresses start with a slash and so resolve within the bare scheme,
        // where ServeBare answers them.
        std::fputs(
            "<!DOCTYPE html><html><head><style>html,body{margin:0;background:transparent;overflow:hidden;"
            "width:100%;height:100%}</style><script>window.addEventListener('error',function(){"
            "if(document.title!='ready')document.title='crash';});</script>"
            "<script src='/player/ruffle.js'></script></head><body><script>"
            "var p=window.RufflePlayer.newest().createPlayer();p.style.width='100%';p.style.height='100%';"
            "document.body.appendChild(p);p.addEventListener('loadeddata',function(){document.title='ready';}"
            ");"
            "p.ruffle().load({url:'/static.swf',publicPath:'/player/"
            "',polyfills:false,autoplay:'on',unmuteOverlay:'hidden',"
            "splashScreen:false,contextMenu:'off',letterbox:'off',wmode:'transparent',backgroundColor:null,"
            "scale:'noScale',salign:'TL'});</script></body></html>",
            page);
        std::fclose(page);
    }

    std::vector<double> bareStart, engineStart, barePss, enginePss;
    int bareProcesses = 0, engineProcesses = 0, bareLoads = 0;
    bool failed = false;
    for (int round = 0; round < kRounds && !failed; ++round) {
        // Alternate the order so that neither side always runs on a warmer machine.
        for (bool engine : round % 2 ? std::vector<bool>{true, false} : std::vector<bool>{false, true}) {
            // The processes are listed after RunSide in the same child, also when the side failed,
            // so that they can be awaited either way.
            Result r = InChild<Result>([engine] {
                Result side = RunSide(engine);
                ListWebProcesses(side);
                return side;
            });
            // Comes before the check for failure, so that leftover processes are gone in both
            // cases.
            AwaitWebProcesses(r);
            if (r.started != kWidgets) {
                static const char* const kStages[] = {"its window could not be made",
                                                      "its player was not ready", "no frame drawn"};
                // started counts the movies that were shown, so the next one is the one that
                // failed: with 1 started, the message names movie 2 of 3.
                std::printf(
                    "bench_movie_widget: the %s side did not show its movies (movie %d of %d in round %d: %s "
                    "within %d s%s)\n",
                    engine ? "engine" : "bare", r.started + 1, kWidgets, round + 1, kStages[r.stage],
                    kStartLimitMs / 1000,
                    engine ? "" : ("; " + std::to_string(r.loads) + " page loads").c_str());
                // The break leaves only the inner loop; the flag stops the rounds and skips the
                // idle measurement.
                failed = true;
                break;
            }
            (engine ? engineStart : bareStart).push_back(r.startMs);
            (engine ? enginePss : barePss).push_back(r.pssPerKb);
            (engine ? engineProcesses : bareProcesses) = r.webProcesses;
            // Summed over all rounds, unlike the process counts, which keep the value of the last
            // round. With 3 widgets and 3 rounds, 9 loads mean that no player had to be reloaded.
            if (!engine) bareLoads += r.loads;
        }
    }
    // After a failure this is an empty result with only zero process ids, for which
    // AwaitWebProcesses returns at once.
    IdleResult idle = failed ? IdleResult{} : InChild<IdleResult>([] {
        IdleResult result = RunIdle();
        ListWebProcesses(result);
        return result;
    });
    AwaitWebProcesses(idle);
    // Folder and server are cleaned up before the results are judged, so the failing path leaves
    // nothing behind either.
    std::filesystem::remove_all(g_folder);
    server.Stop();
    if (failed || !idle.ok) {
        if (!idle.ok && !failed) std::printf("bench_movie_widget: the idle movie did not start\n");
        return 1;
    }

    double bs = Median(bareStart), es = Median(engineStart), bp = Median(barePss), ep = Median(enginePss);
    // A ratio of 0 stands for a bare median of 0, where there is nothing to divide by.
    double startRatio = bs > 0 ? es / bs : 0, pssRatio = bp > 0 ? ep / bp : 0;
    std::printf("bench_movie_widget: %d movie widgets per side, %d rounds (medians)\n", kWidgets, kRounds);
    std::printf("  start to first drawn frame: bare %.0f ms, engine %.0f ms, ratio %.2f (goal <= 1.10)\n", bs,
                es, startRatio);
    std::printf("  PSS per widget:             bare %.0f kB, engine %.0f kB, ratio %.2f (goal <= 1.10)\n", bp,
                ep, pssRatio);
    std::printf("  web processes for %d movies: bare %d, engine %d\n", kWidgets, bareProcesses,
                engineProcesses);
    std::printf(
        "  bare page loads:            %d for %d movies (a player that died while starting is loaded "
        "again)\n",
        bareLoads, kWidgets * kRounds);
    std::printf(
        "  static movie, processor:    shown %.1f%%, hidden %.1f%% (suspended: %s), covered %.1f%% "
        "(suspended: %s)\n",
        idle.shownPercent, idle.hiddenPercent, idle.hiddenSuspended ? "yes" : "no", idle.coveredPercent,
        idle.coveredSuspended ? "yes" : "no");
    // The closing line gives the worse of the two ratios: 1.05 for the start and 1.08 for memory
    // print 1.08. Missing the goal does not change the exit code.
    std::printf("bench_movie_widget: ratio %.2f (goal 1.10)\n", std::max(startRatio, pssRatio));
    return 0;
}
