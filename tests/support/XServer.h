#pragma once
// An X server of a test's own: Xvfb on a display number it picks, optionally with the xcompmgr
// compositing manager, both ended with the object. Xlib only (no GTK), so system tests and window tests
// share it. Include gtest before this header: Xlib's macros clash with gtest's names.
//
// The object keeps a private connection for looking at the screen. X errors on that connection (a window
// that closes while it is being read) are ignored, not fatal; errors on other connections go to the
// handler that was there before (GDK's, in window tests).

// clang-format off
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/Xatom.h>
// clang-format on
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TestTime.h"

namespace kelo::test {

// Starts a program from PATH with its output discarded (keepFd stays open in it when given).
inline pid_t StartQuiet(const std::vector<std::string>& argv, int keepFd = -1) {
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, 1);
            dup2(null, 2);
        }
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        if (keepFd >= 0) fcntl(keepFd, F_SETFD, 0);
        execvp(args[0], args.data());
        _exit(127);
    }
    return pid;
}

// Ends a program started by StartQuiet and waits for it.
inline void StopProcess(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

class XServer {
public:
    XServer() = default;
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;
    ~XServer() { Stop(); }

    // Starts the server (and the compositor, waiting until it owns the screen), points DISPLAY at it and
    // sets what GTK and Mesa need to draw there in software (WebKit's choices are the engine's own). False,
    // with Problem() saying why, when it could not.
    bool Start(bool compositor = true, const std::string& screen = "800x600x24") {
        for (int attempt = 0; attempt < 10 && !m_connection; ++attempt) StartXvfb(screen);
        if (!m_connection) {
            m_problem = "Xvfb did not start or answer";
            return false;
        }
        InstallErrorHandler(m_connection);
        setenv("DISPLAY", m_name.c_str(), 1);
        setenv("GDK_BACKEND", "x11", 1);
        setenv("NO_AT_BRIDGE", "1", 1);
        setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
        if (!compositor) return true;
        m_compositor = StartQuiet({"xcompmgr"});
        std::string selection = "_NET_WM_CM_S" + std::to_string(DefaultScreen(m_connection));
        Atom owner = XInternAtom(m_connection, selection.c_str(), False);
        // Slow to come on a busy machine: the test's own time.
        while (!XGetSelectionOwner(m_connection, owner) && TestTimeLeft().count() > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (!XGetSelectionOwner(m_connection, owner)) {
            m_problem = "xcompmgr did not take the screen";
            return false;
        }
        return true;
    }

    void Stop() {
        if (m_connection) {
            ForgetConnection(m_connection);
            XCloseDisplay(m_connection);
            m_connection = nullptr;
        }
        StopProcess(m_compositor);
        StopProcess(m_xvfb);
        m_compositor = m_xvfb = -1;
    }

    const std::string& Name() const { return m_name; }
    const std::string& Problem() const { return m_problem; }
    Display* Connection() const { return m_connection; }

    // A viewable top-level window with the title, or 0.
    Window FindTitled(const std::string& title) const {
        XSync(m_connection, False);
        Window root = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        Window found = 0;
        if (!XQueryTree(m_connection, DefaultRootWindow(m_connection), &root, &parent, &children, &count))
            return 0;
        for (unsigned i = 0; i < count && !found; ++i) {
            char* name = nullptr;
            XWindowAttributes attributes{};
            if (XFetchName(m_connection, children[i], &name) && name) {
                if (title == name && XGetWindowAttributes(m_connection, children[i], &attributes) &&
                    attributes.map_state == IsViewable)
                    found = children[i];
                XFree(name);
            }
        }
        if (children) XFree(children);
        return found;
    }

    // The window's rectangle on the screen: x, y, width, height (zeros when it is gone).
    std::array<int, 4> Rect(Window window) const {
        XWindowAttributes attributes{};
        if (!XGetWindowAttributes(m_connection, window, &attributes)) return {0, 0, 0, 0};
        int x = 0, y = 0;
        Window child = 0;
        XTranslateCoordinates(m_connection, window, DefaultRootWindow(m_connection), 0, 0, &x, &y, &child);
        return {x, y, attributes.width, attributes.height};
    }

    // A pixel of the screen as the compositor left it, 0xRRGGBB.
    unsigned long ScreenPixel(int x, int y) const {
        XSync(m_connection, False);
        XImage* image =
            XGetImage(m_connection, DefaultRootWindow(m_connection), x, y, 1, 1, AllPlanes, ZPixmap);
        if (!image) return 0;
        unsigned long pixel = XGetPixel(image, 0, 0) & 0xFFFFFF;
        XDestroyImage(image);
        return pixel;
    }

    // The desktop's colour (0xRRGGBB), set the way a compositing manager takes it: the root window's
    // background pixmap property. The pixmap lives as long as the server's own connection.
    void PaintRoot(unsigned long rgb) const {
        Display* x = m_connection;
        Window root = DefaultRootWindow(x);
        Pixmap tile = XCreatePixmap(x, root, 8, 8, static_cast<unsigned>(DefaultDepth(x, DefaultScreen(x))));
        GC gc = XCreateGC(x, tile, 0, nullptr);
        XSetForeground(x, gc, rgb);
        XFillRectangle(x, tile, gc, 0, 0, 8, 8);
        XFreeGC(x, gc);
        for (const char* name : {"_XROOTPMAP_ID", "_XSETROOT_ID"}) {
            Atom atom = XInternAtom(x, name, False);
            XChangeProperty(x, root, atom, XA_PIXMAP, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(&tile), 1);
        }
        XSetWindowBackgroundPixmap(x, root, tile);
        XClearWindow(x, root);
        XSync(x, False);
    }

private:
    // An explicit number far from the usual ones: a server that loses the race for it ends at once instead
    // of sharing it. -noreset: the server must not reset when its last client leaves (a probe connection
    // closing before GTK's opens would otherwise break that one).
    void StartXvfb(const std::string& screen) {
        static std::mt19937 random(static_cast<unsigned>(getpid()) ^ static_cast<unsigned>(time(nullptr)));
        std::string name = ":" + std::to_string(200 + random() % 700);
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        m_xvfb = StartQuiet({"Xvfb", name, "-displayfd", std::to_string(fds[1]), "-nolisten", "tcp",
                             "-noreset", "-screen", "0", screen, "+extension", "Composite"},
                            fds[1]);
        close(fds[1]);
        // The server writes the number and a line end once it accepts clients.
        std::string number;
        char c;
        while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        close(fds[0]);
        if (!number.empty()) m_connection = XOpenDisplay(name.c_str());
        if (!m_connection) {
            StopProcess(m_xvfb);
            m_xvfb = -1;
            return;
        }
        m_name = name;
    }

    static std::vector<Display*>& Ignored() {
        static std::vector<Display*> displays;
        return displays;
    }
    static XErrorHandler& Previous() {
        static XErrorHandler previous = nullptr;
        return previous;
    }
    static int OnError(Display* display, XErrorEvent* error) {
        for (Display* d : Ignored())
            if (d == display) return 0;
        return Previous() ? Previous()(display, error) : 0;
    }
    static void InstallErrorHandler(Display* display) {
        Ignored().push_back(display);
        XErrorHandler previous = XSetErrorHandler(OnError);
        if (previous != OnError) Previous() = previous;
    }
    static void ForgetConnection(Display* display) { std::erase(Ignored(), display); }

    std::string m_name;
    std::string m_problem;
    Display* m_connection = nullptr;
    pid_t m_xvfb = -1;
    pid_t m_compositor = -1;
};

}  // namespace kelo::test
