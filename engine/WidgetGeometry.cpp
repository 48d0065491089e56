#include "engine/WidgetGeometry.h"

#include <gdk/gdk.h>

#include "engine/WidgetContainer.h"

namespace kelo {

namespace {

// Through the connection the widget windows use. A connection of its own, closed before GTK opened one,
// would leave an X server without other clients (no window or compositing manager) to reset just as GTK
// connects, and every widget window of the engine would fail.
GdkMonitor* PrimaryMonitor() {
    if (!EnsureGtk()) return nullptr;
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
    if (!monitor && display) monitor = gdk_display_get_monitor(display, 0);
    return monitor;
}

}  // namespace

ScreenMetrics GetScreenMetrics() {
    ScreenMetrics metrics;
    GdkMonitor* monitor = PrimaryMonitor();
    if (!monitor) return metrics;
    GdkRectangle area;
    gdk_monitor_get_geometry(monitor, &area);
    if (area.width > 0 && area.height > 0) {
        metrics.cx = area.width;
        metrics.cy = area.height;
    }
    return metrics;
}

RECT GetWorkArea() {
    GdkMonitor* monitor = PrimaryMonitor();
    GdkRectangle area{};
    if (monitor) gdk_monitor_get_workarea(monitor, &area);
    if (area.width <= 0 || area.height <= 0) {
        ScreenMetrics screen = GetScreenMetrics();
        return RECT{0, 0, screen.cx, screen.cy};
    }
    return RECT{area.x, area.y, area.x + area.width, area.y + area.height};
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
