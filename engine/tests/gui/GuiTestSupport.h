#pragma once
// What the window tests share: an Xvfb server on a free display with the xcompmgr compositing manager,
// started once per test process, GTK started on it, bounded waits that keep the loop turning, pictures
// written as PNG files, and reading the X server's own view of windows and pixels.

// gtest before Xlib: Xlib's macros clash with gtest's names.
#include <gtest/gtest.h>
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/Xatom.h>
// clang-format on
#include <cairo.h>
#include <fcntl.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include "engine/WidgetContainer.h"
#include "platform/MessageLoop.h"

#undef None
#undef Bool
#undef Status

namespace kelo::gui_test {

inline pid_t StartProcess(const std::vector<std::string>& argv, int keepFd = -1) {
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        if (keepFd < 0) {
            int null = open("/dev/null", O_WRONLY);
            if (null >= 0) {
                dup2(null, 1);
                dup2(null, 2);
            }
        }
        execvp(args[0], args.data());
        _exit(127);
    }
    return pid;
}

inline void StopProcess(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

// Xvfb on a display number it picks itself, and xcompmgr on it; DISPLAY points there.
class XServerEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // A server that does not answer is replaced: parallel test processes start many at once.
        std::string display;
        for (int attempt = 0; attempt < 10 && display.empty(); ++attempt) {
            display = StartXvfb();
            if (!display.empty() && !Answers(display)) {
                StopProcess(m_xvfb);
                m_xvfb = -1;
                display.clear();
            }
        }
        // No assertions here: a failed environment makes gtest skip the tests, which would hide the fault.
        if (display.empty()) {
            m_problem = "Xvfb did not start or answer";
            return;
        }
        setenv("DISPLAY", display.c_str(), 1);
        setenv("GDK_BACKEND", "x11", 1);
        setenv("NO_AT_BRIDGE", "1", 1);
        // No GPU here: WebKit draws in software.
        setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
        setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
        setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
        m_compositor = StartProcess({"xcompmgr"});
        m_ready = EnsureGtk();
        if (!m_ready) {
            m_problem = "GTK could not open " + display;
            return;
        }
        // The compositor must own the screen before windows ask for transparency.
        Display* x = gdk_x11_get_default_xdisplay();
        std::string selection = "_NET_WM_CM_S" + std::to_string(DefaultScreen(x));
        Atom atom = XInternAtom(x, selection.c_str(), False);
        for (int i = 0; i < 200 && XGetSelectionOwner(x, atom) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        m_composited = XGetSelectionOwner(x, atom) != 0;
    }
    void TearDown() override {
        StopProcess(m_compositor);
        StopProcess(m_xvfb);
    }
    static bool Composited() { return m_composited; }
    // Fixtures fail (rather than skip) when the server could not be had.
    static bool Ready() { return m_ready; }
    static const std::string& Problem() { return m_problem; }

private:
    // Xvfb on a display number of our own choosing, far from the ones other test programs take first: with
    // an explicit number a server that loses the race for it ends at once instead of sharing it.
    std::string StartXvfb() {
        static std::mt19937 random(static_cast<unsigned>(getpid()) ^ static_cast<unsigned>(time(nullptr)));
        std::string number = std::to_string(200 + random() % 700);
        int fds[2];
        if (pipe(fds) != 0) return {};
        m_xvfb = fork();
        if (m_xvfb == 0) {
            close(fds[0]);
            int null = open("/dev/null", O_WRONLY);
            if (null >= 0) dup2(null, 2);
            std::string fd = std::to_string(fds[1]);
            std::string display = ":" + number;
            execlp("Xvfb", "Xvfb", display.c_str(), "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen",
                   "0", "800x600x24", "+extension", "Composite", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        char buf[16] = {};
        ssize_t n = read(fds[0], buf, sizeof buf - 1);
        close(fds[0]);
        if (n <= 0 || waitpid(m_xvfb, nullptr, WNOHANG) != 0) {
            StopProcess(m_xvfb);
            m_xvfb = -1;
            return {};
        }
        return ":" + std::string(buf, static_cast<size_t>(n) - (buf[n - 1] == '\n'));
    }
    static bool Answers(const std::string& display) {
        for (int i = 0; i < 100; ++i) {
            if (Display* x = XOpenDisplay(display.c_str())) {
                XCloseDisplay(x);
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    pid_t m_xvfb = -1;
    pid_t m_compositor = -1;
    static inline bool m_composited = false;
    static inline bool m_ready = false;
    static inline std::string m_problem;
};

// One server per test program, whichever test files it links.
[[maybe_unused]] inline ::testing::Environment* const g_xserver =
    ::testing::AddGlobalTestEnvironment(new XServerEnvironment);

inline bool WaitFor(const std::function<bool()>& done, int timeoutMs = 30000) {
    return PumpMessagesUntil(done, timeoutMs);
}

// Lets the loop turn for a while (used only after the awaited condition holds, to catch late effects).
inline void Settle(int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    PumpMessagesUntil([&] { return std::chrono::steady_clock::now() >= end; }, ms + 100);
}

inline void WritePng(const std::string& path, int width, int height, double r, double g, double b) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgb(cr, r, g, b);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_write_to_png(surface, path.c_str());
    cairo_surface_destroy(surface);
}

inline Display* XDisplay() {
    return gdk_x11_get_default_xdisplay();
}

inline Window XidOf(GtkWidget* window) {
    GdkWindow* gdk = gtk_widget_get_window(window);
    return gdk ? GDK_WINDOW_XID(gdk) : 0;
}

// The window's rectangle as the X server has it.
inline bool XWindowRect(GtkWidget* window, RECT& out) {
    Window xid = XidOf(window);
    if (!xid) return false;
    Display* x = XDisplay();
    XSync(x, False);
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(x, xid, &attributes)) return false;
    int rx = 0, ry = 0;
    Window child = 0;
    XTranslateCoordinates(x, xid, DefaultRootWindow(x), 0, 0, &rx, &ry, &child);
    out = RECT{rx, ry, rx + attributes.width, ry + attributes.height};
    return true;
}

inline bool XViewable(GtkWidget* window) {
    Window xid = XidOf(window);
    if (!xid) return false;
    XWindowAttributes attributes{};
    XSync(XDisplay(), False);
    return XGetWindowAttributes(XDisplay(), xid, &attributes) && attributes.map_state == IsViewable;
}

struct Rgb {
    int r = 0, g = 0, b = 0;
};

// A pixel of the screen as the compositor left it.
inline Rgb ScreenPixel(int px, int py) {
    Display* x = XDisplay();
    XSync(x, False);
    Rgb rgb;
    XImage* image = XGetImage(x, DefaultRootWindow(x), px, py, 1, 1, AllPlanes, ZPixmap);
    if (!image) return rgb;
    unsigned long pixel = XGetPixel(image, 0, 0);
    rgb.r = static_cast<int>((pixel >> 16) & 0xFF);
    rgb.g = static_cast<int>((pixel >> 8) & 0xFF);
    rgb.b = static_cast<int>(pixel & 0xFF);
    XDestroyImage(image);
    return rgb;
}

inline bool Near(const Rgb& a, const Rgb& b, int tolerance) {
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance &&
           std::abs(a.b - b.b) <= tolerance;
}

// The desktop's colour, set the way a compositing manager takes it: the root window's background pixmap
// property.
inline void PaintRoot(unsigned long rgb) {
    Display* x = XDisplay();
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
}  // namespace kelo::gui_test
