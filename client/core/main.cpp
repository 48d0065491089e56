// KeloFenwo: the client program. One optional argument, a SchemeCommand for a running client.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>

#include "client/core/FenwoApp.h"
#include "client/core/FenwoFrame.h"
#include "platform/MessageLoop.h"
#include "platform/MessageWindow.h"
#include "platform/VersionMarker.h"

KELO_DEFINE_FILE_VERSION(KELO_PROJECT_FILE_VERSION);

namespace {

int g_signalPipe[2] = {-1, -1};

void OnStopSignal(int) {
    int saved = errno;
    char c = 1;
    ssize_t ignored = write(g_signalPipe[1], &c, 1);
    (void)ignored;
    errno = saved;
}

// Ctrl-C and a polite kill close the client the way its window's WM_CLOSE does, settings saved.
void CloseOnStopSignals() {
    if (pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    kelo::AddFdWatch(g_signalPipe[0], 1, [](int fd, unsigned) {
        char buf[16];
        while (read(fd, buf, sizeof buf) > 0) {
        }
        if (kelo::CFenwoApp* app = kelo::CFenwoApp::Instance(); app && app->MainWindow())
            kelo::PostMessage(app->MainWindow()->GetHwnd(), kelo::WM_CLOSE, 0, 0);
        else
            kelo::PostQuitMessage(0);
        return true;
    });
}

}  // namespace

int main(int argc, char** argv) {
    // A peer that closes while we write (a desktop program, the message server, a TLS host) must not end
    // the client: writes report EPIPE instead. Programs the client starts get the default back (Shell).
    signal(SIGPIPE, SIG_IGN);
    try {
        kelo::CFenwoApp app(kelo::CFenwoFrame::DefaultFactories());
        app.SetArgument(argc > 1 ? std::optional<std::string>(argv[1]) : std::nullopt);
        CloseOnStopSignals();  // a signal during the start-up closes the client once its loop runs
        if (!app.InitInstance()) {
            app.ExitInstance(0);
            if (app.GetStartResult() == kelo::CFenwoApp::StartResult::kAnotherInstance) return 0;
            if (!app.StartError().empty()) fprintf(stderr, "KeloFenwo: %s\n", app.StartError().c_str());
            return 1;
        }
        int code = kelo::RunMessageLoop();
        if (kelo::CFenwoFrame* frame = app.MainWindow()) frame->ReleaseUpdate();
        return app.ExitInstance(code);
    } catch (const std::exception& error) {
        fprintf(stderr, "KeloFenwo: %s\n", error.what());
        return 1;
    }
}
