#pragma once
// What the window tests share: an X server with the xcompmgr compositing manager (tests/support/XServer.h),
// started once per test process, GTK started on it, bounded waits that keep the loop turning, pictures
// written as PNG files, reading the X server's own view of windows and pixels, real pointer and key input,
// and a web page served on 127.0.0.1.

// gtest before Xlib: Xlib's macros clash with gtest's names.
#include <gtest/gtest.h>
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/Xatom.h>
// clang-format on
#include <arpa/inet.h>
#include <cairo.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/WidgetContainer.h"
#include "platform/MessageLoop.h"
#include "tests/support/PumpUntil.h"
#include "tests/support/TestFiles.h"
#include "tests/support/XServer.h"

#undef None
#undef Bool
#undef Status

namespace kelo::gui_test {

using kelo::test::StartQuiet;
using kelo::test::StopProcess;

// The test program's X server (with xcompmgr); DISPLAY points there.
class XServerEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // No assertions here: a failed environment makes gtest skip the tests, which would hide the fault.
        // Classic scroll bars, which take room and show at all times: what overlay bars would hide shows.
        setenv("GTK_OVERLAY_SCROLLING", "0", 1);
        // A first try before the server runs finds no display; the next one, once it runs, must open it.
        unsetenv("DISPLAY");
        setenv("GDK_BACKEND", "x11", 1);
        m_failedWithoutDisplay = !EnsureGtk();
        if (!Server().Start(true)) {
            m_problem = Server().Problem();
            return;
        }
        m_ready = EnsureGtk();
        if (!m_ready) m_problem = "GTK could not open " + Server().Name();
    }
    void TearDown() override { Server().Stop(); }
    // Fixtures fail (rather than skip) when the server could not be had.
    static bool Ready() { return m_ready; }
    static bool FailedWithoutDisplay() { return m_failedWithoutDisplay; }
    static const std::string& Problem() { return m_problem; }
    // The server and its own connection, for looking at windows of other processes safely.
    static kelo::test::XServer& Server() {
        static kelo::test::XServer server;
        return server;
    }

private:
    static inline bool m_ready = false;
    static inline bool m_failedWithoutDisplay = false;
    static inline std::string m_problem;
};

// One server per test program, whichever test files it links.
[[maybe_unused]] inline ::testing::Environment* const g_xserver =
    ::testing::AddGlobalTestEnvironment(new XServerEnvironment);

// Whether done() comes to hold, the loop turning meanwhile. Without a limit it may take the test's own time
// (kelo::test::TestDeadline): a player or a web process starting on a busy machine is slow, not broken. A
// limit is for a condition that may rightly never hold.
inline bool WaitFor(const std::function<bool()>& done, int timeoutMs = -1) {
    return kelo::test::PumpUntil(done, timeoutMs, "WaitFor");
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

// The desktop's colour, set the way a compositing manager takes it.
inline void PaintRoot(unsigned long rgb) {
    XServerEnvironment::Server().PaintRoot(rgb);
}

// Standard output and error of this process, and of the processes it starts meanwhile, go into a file
// (what a page or the engine writes, traces among it), which can be read while it fills. A failed test's
// messages land there too: they are given back to the output at the end.
class OutputToFile {
public:
    OutputToFile() {
        m_path =
            (std::filesystem::temp_directory_path() / ("kelo-console-" + std::to_string(getpid()))).string();
        int file = open(m_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        fflush(stdout);
        fflush(stderr);
        m_out = fcntl(1, F_DUPFD_CLOEXEC, 0);
        m_err = fcntl(2, F_DUPFD_CLOEXEC, 0);
        dup2(file, 1);
        dup2(file, 2);
        close(file);
    }
    ~OutputToFile() {
        bool caught = m_out >= 0;
        Restore();
        if (caught && ::testing::Test::HasFailure()) {
            std::string written = Written();
            fwrite(written.data(), 1, written.size(), stdout);
            fflush(stdout);
        }
        unlink(m_path.c_str());
    }
    OutputToFile(const OutputToFile&) = delete;
    OutputToFile& operator=(const OutputToFile&) = delete;
    // What was written so far.
    std::string Written() const {
        fflush(stdout);
        fflush(stderr);
        return kelo::test::ReadFile(m_path);
    }
    // What was written, the output given back.
    std::string Take() {
        Restore();
        return Written();
    }

private:
    void Restore() {
        if (m_out < 0) return;
        fflush(stdout);
        fflush(stderr);
        dup2(m_out, 1);
        dup2(m_err, 2);
        close(m_out);
        close(m_err);
        m_out = m_err = -1;
    }
    std::string m_path;
    int m_out = -1, m_err = -1;
};

// Watches what clients ask the window manager (there is none here): the _NET_WM_STATE requests that
// keep-above sends to the root window.
class WmRequests {
public:
    WmRequests() {
        m_display = XOpenDisplay(XServerEnvironment::Server().Name().c_str());
        XSelectInput(m_display, DefaultRootWindow(m_display), SubstructureNotifyMask);
        XSync(m_display, False);
        m_state = XInternAtom(m_display, "_NET_WM_STATE", False);
        m_above = XInternAtom(m_display, "_NET_WM_STATE_ABOVE", False);
    }
    ~WmRequests() { XCloseDisplay(m_display); }
    // The keep-above requests for the window so far: 1 add, 0 remove.
    std::vector<long> AboveRequests(Window window) {
        while (XPending(m_display)) {
            XEvent event;
            XNextEvent(m_display, &event);
            if (event.type == ClientMessage && event.xclient.message_type == m_state &&
                (static_cast<Atom>(event.xclient.data.l[1]) == m_above ||
                 static_cast<Atom>(event.xclient.data.l[2]) == m_above))
                m_seen[event.xclient.window].push_back(event.xclient.data.l[0]);
        }
        return m_seen[window];
    }

private:
    Display* m_display = nullptr;
    Atom m_state = 0;
    Atom m_above = 0;
    std::map<Window, std::vector<long>> m_seen;
};

// Real input through the XTest extension, as a person's pointer and keyboard would give it.
class FakeInput {
public:
    FakeInput() {
        m_library = dlopen("libXtst.so.6", RTLD_NOW);
        if (!m_library) return;
        // A connection of its own: the extension hooks into the connection's closing, which must happen
        // while the library is still loaded.
        m_display = XOpenDisplay(XServerEnvironment::Server().Name().c_str());
        m_motion = reinterpret_cast<MotionFn>(dlsym(m_library, "XTestFakeMotionEvent"));
        m_button = reinterpret_cast<ButtonFn>(dlsym(m_library, "XTestFakeButtonEvent"));
        m_key = reinterpret_cast<KeyFn>(dlsym(m_library, "XTestFakeKeyEvent"));
    }
    ~FakeInput() {
        if (m_display) XCloseDisplay(m_display);
        if (m_library) dlclose(m_library);
    }
    bool Ready() const { return m_display && m_motion && m_button && m_key; }
    void MoveTo(int x, int y) {
        m_motion(Connection(), -1, x, y, 0);
        XSync(Connection(), False);
    }
    void Button(bool press) {
        m_button(Connection(), 1, press, 0);
        XSync(Connection(), False);
    }
    void Click(int x, int y) {
        MoveTo(x, y);
        Button(true);
        Button(false);
    }
    void Key(KeySym symbol) {
        KeyCode code = XKeysymToKeycode(Connection(), symbol);
        m_key(Connection(), code, True, 0);
        m_key(Connection(), code, False, 0);
        XSync(Connection(), False);
    }

private:
    using MotionFn = int (*)(Display*, int, int, int, unsigned long);
    using ButtonFn = int (*)(Display*, unsigned, int, unsigned long);
    using KeyFn = int (*)(Display*, unsigned, int, unsigned long);
    Display* Connection() const { return m_display; }
    void* m_library = nullptr;
    Display* m_display = nullptr;
    MotionFn m_motion = nullptr;
    ButtonFn m_button = nullptr;
    KeyFn m_key = nullptr;
};

// One page served on 127.0.0.1 at a free port, to as many requests as come.
class PageServer {
public:
    explicit PageServer(std::string page) : m_page(std::move(page)) {
        m_socket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_socket, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        getsockname(m_socket, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
        listen(m_socket, 8);
        m_thread = std::thread([this] { Serve(); });
    }
    ~PageServer() {
        m_stop = true;
        shutdown(m_socket, SHUT_RDWR);
        close(m_socket);
        m_thread.join();
    }
    std::string Url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(m_port) + path;
    }

private:
    void Serve() {
        while (!m_stop) {
            int client = accept(m_socket, nullptr, nullptr);
            if (client < 0) return;
            char buffer[4096];
            (void)!read(client, buffer, sizeof buffer);
            std::string reply = "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                                std::to_string(m_page.size()) + "\r\nConnection: close\r\n\r\n" + m_page;
            (void)!write(client, reply.data(), reply.size());
            close(client);
        }
    }
    std::string m_page;
    int m_socket = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

}  // namespace kelo::gui_test
