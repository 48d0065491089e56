// Hot keys on a real X server (Xvfb), started by the test itself.

// gtest before Xlib: Xlib's macros (None, Bool, ...) clash with gtest's names.
#include <gtest/gtest.h>
// clang-format off
#include <X11/Xlib.h>
#include <X11/keysym.h>
// clang-format on
#include <dlfcn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/HotKey.h"
#include "platform/MessageLoop.h"
#include "platform/MessageWindow.h"

using namespace kelo;

namespace {

// An Xvfb server on a free display number, ended with the object.
class Xvfb {
public:
    Xvfb() {
        int fds[2];
        if (pipe(fds) != 0) return;
        m_pid = fork();
        if (m_pid == 0) {
            close(fds[0]);
            std::string fd = std::to_string(fds[1]);
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0", "640x480x24",
                   nullptr);
            _exit(127);
        }
        close(fds[1]);
        // The server writes the number and then a line end: read up to the line end, or it fails writing.
        std::string number;
        char c;
        while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        close(fds[0]);
        if (!number.empty()) m_display = ":" + number;
    }
    ~Xvfb() {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
    }
    const std::string& Display() const { return m_display; }

private:
    pid_t m_pid = -1;
    std::string m_display;
};

bool HaveXvfb() {
    return system("command -v Xvfb >/dev/null 2>&1") == 0;
}

TEST(HotKeyTest, FailsWithoutADisplayAndWorksUnderX) {
    MessageWindow window;
    WPARAM pressedId = 0;
    LPARAM pressedKey = 0;
    window.OnMessage(WM_HOTKEY, [&](WPARAM id, LPARAM key) {
        pressedId = id;
        pressedKey = key;
        return 0;
    });
    ASSERT_TRUE(window.Create("TestWindow", "hotkey"));
    HWND hwnd = window.GetHwnd();

    unsetenv("DISPLAY");
    EXPECT_FALSE(RegisterHotKey(hwnd, 200, MOD_CONTROL | MOD_ALT, 'K'));

    if (!HaveXvfb()) GTEST_SKIP() << "Xvfb is not installed";
    Xvfb server;
    ASSERT_FALSE(server.Display().empty());
    setenv("DISPLAY", server.Display().c_str(), 1);

    EXPECT_TRUE(RegisterHotKey(hwnd, 200, MOD_CONTROL | MOD_ALT, 'K'));
    EXPECT_FALSE(RegisterHotKey(hwnd, 200, MOD_SHIFT, 'J'));  // the id is taken
    EXPECT_FALSE(RegisterHotKey(hwnd, 201, 0, 0xE5));         // a key we cannot name

    // A key another client already grabbed cannot be had.
    ::Display* other = XOpenDisplay(server.Display().c_str());
    ASSERT_NE(other, nullptr);
    KeyCode l = XKeysymToKeycode(other, XK_l);
    XGrabKey(other, l, ControlMask, DefaultRootWindow(other), False, GrabModeAsync, GrabModeAsync);
    XSync(other, False);
    EXPECT_FALSE(RegisterHotKey(hwnd, 202, MOD_CONTROL, 'L'));

    // A press reaches the window as WM_HOTKEY (when the XTest extension's library is there to press it).
    if (void* xtst = dlopen("libXtst.so.6", RTLD_NOW)) {
        auto fake = reinterpret_cast<int (*)(::Display*, unsigned, Bool, unsigned long)>(
            dlsym(xtst, "XTestFakeKeyEvent"));
        ASSERT_TRUE(fake);
        KeyCode control = XKeysymToKeycode(other, XK_Control_L), alt = XKeysymToKeycode(other, XK_Alt_L),
                k = XKeysymToKeycode(other, XK_k);
        for (KeyCode code : {control, alt, k}) fake(other, code, True, 0);
        for (KeyCode code : {k, alt, control}) fake(other, code, False, 0);
        XSync(other, False);
        EXPECT_TRUE(PumpMessagesUntil([&] { return pressedId != 0; }, 5000));
        EXPECT_EQ(pressedId, 200u);
        EXPECT_EQ(pressedKey, MAKELPARAM(MOD_CONTROL | MOD_ALT, 'K'));
    }
    XCloseDisplay(other);

    EXPECT_TRUE(UnregisterHotKey(hwnd, 200));
    EXPECT_FALSE(UnregisterHotKey(hwnd, 200));
}

}  // namespace
