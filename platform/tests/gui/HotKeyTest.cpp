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
#include "tests/support/XServer.h"

using namespace kelo;

namespace {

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
    kelo::test::XServer server;
    ASSERT_TRUE(server.Start(false)) << server.Problem();

    EXPECT_TRUE(RegisterHotKey(hwnd, 200, MOD_CONTROL | MOD_ALT, 'K'));
    EXPECT_FALSE(RegisterHotKey(hwnd, 200, MOD_SHIFT, 'J'));  // the id is taken
    EXPECT_FALSE(RegisterHotKey(hwnd, 201, 0, 0xE5));         // a key we cannot name

    // A key another client already grabbed cannot be had.
    ::Display* other = XOpenDisplay(server.Name().c_str());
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
