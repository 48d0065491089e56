#include "engine/WidgetGeometry.h"

#include <X11/Xlib.h>

#include <cstdlib>

namespace kelo {

ScreenMetrics GetScreenMetrics() {
    ScreenMetrics metrics;
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) return metrics;
    if (Display* x = XOpenDisplay(nullptr)) {
        int screen = DefaultScreen(x);
        metrics.cx = DisplayWidth(x, screen);
        metrics.cy = DisplayHeight(x, screen);
        XCloseDisplay(x);
    }
    return metrics;
}

void ClampWidgetRect(RECT& rect, int cx, int cy) {
    constexpr int kMargin = 5;
    if (rect.top < kMargin) {
        rect.bottom += kMargin - rect.top;
        rect.top = kMargin;
    }
    if (rect.left < kMargin) {
        rect.right += kMargin - rect.left;
        rect.left = kMargin;
    }
    if (rect.right > cx - kMargin) {
        rect.left += (cx - kMargin) - rect.right;
        rect.right = cx - kMargin;
    }
    if (rect.bottom > cy - kMargin) {
        rect.top += (cy - kMargin) - rect.bottom;
        rect.bottom = cy - kMargin;
    }
}

void ClampWidgetRect(RECT& rect) {
    ScreenMetrics metrics = GetScreenMetrics();
    ClampWidgetRect(rect, metrics.cx, metrics.cy);
}

}  // namespace kelo
