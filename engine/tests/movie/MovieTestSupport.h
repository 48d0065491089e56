#pragma once
// What the movie window tests share beside the window tests' support: real pointer and key input through
// the XTest extension, a pixel of a picture, a script's value in a movie's page, and this process's output
// caught in a file (traces, and what the processes it starts write meanwhile).
#include "engine/tests/gui/GuiTestSupport.h"

#include <dlfcn.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <string>

namespace kelo::engine_test {

// Real pointer input through the XTest extension, when its library is there.
class FakeInput {
public:
    FakeInput() {
        m_library = dlopen("libXtst.so.6", RTLD_NOW);
        if (!m_library) return;
        m_motion = reinterpret_cast<MotionFn>(dlsym(m_library, "XTestFakeMotionEvent"));
        m_button = reinterpret_cast<ButtonFn>(dlsym(m_library, "XTestFakeButtonEvent"));
        m_key = reinterpret_cast<KeyFn>(dlsym(m_library, "XTestFakeKeyEvent"));
    }
    ~FakeInput() {
        if (m_library) dlclose(m_library);
    }
    FakeInput(const FakeInput&) = delete;
    FakeInput& operator=(const FakeInput&) = delete;
    bool Ready() const { return m_motion && m_button && m_key; }
    void Key(unsigned long keysym) {
        unsigned code = XKeysymToKeycode(gui_test::XDisplay(), keysym);
        m_key(gui_test::XDisplay(), code, 1, 0);
        m_key(gui_test::XDisplay(), code, 0, 0);
        XFlush(gui_test::XDisplay());
    }
    void MoveTo(int x, int y) {
        m_motion(gui_test::XDisplay(), -1, x, y, 0);
        XFlush(gui_test::XDisplay());
    }
    void Button(bool down, unsigned button = 1) {
        m_button(gui_test::XDisplay(), button, down ? 1 : 0, 0);
        XFlush(gui_test::XDisplay());
    }

private:
    using MotionFn = int (*)(Display*, int, int, int, unsigned long);
    using ButtonFn = int (*)(Display*, unsigned, int, unsigned long);
    using KeyFn = int (*)(Display*, unsigned, int, unsigned long);
    void* m_library = nullptr;
    MotionFn m_motion = nullptr;
    ButtonFn m_button = nullptr;
    KeyFn m_key = nullptr;
};

// A pixel of a picture (ARGB32).
inline uint32_t PixelAt(cairo_surface_t* surface, int x, int y) {
    cairo_surface_flush(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    return reinterpret_cast<const uint32_t*>(data + static_cast<size_t>(y) *
                                                        cairo_image_surface_get_stride(surface))[x];
}

// The text of a script's value in the movie's page.
inline std::string PageScript(WebKitWebView* view, const std::string& script) {
    struct Result {
        bool done = false;
        std::string text;
    } result;
    webkit_web_view_evaluate_javascript(
        view, script.c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* async, gpointer data) {
            auto* r = static_cast<Result*>(data);
            JSCValue* value =
                webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), async, nullptr);
            if (value) {
                char* text = jsc_value_to_string(value);
                r->text = text ? text : "";
                g_free(text);
                g_object_unref(value);
            }
            r->done = true;
        },
        &result);
    gui_test::WaitFor([&] { return result.done; });
    return result.text;
}

}  // namespace kelo::engine_test
