#pragma once
// Rectangles and the screen figures the engine places widget windows with.

#include <cstdint>

namespace kelo {

struct RECT {
    int32_t left = 0;
    int32_t top = 0;
    int32_t right = 0;
    int32_t bottom = 0;
    bool operator==(const RECT&) const = default;
};

// The primary screen's size and the frame allowances used when a widget is centred.
struct ScreenMetrics {
    int cx = 1024;
    int cy = 768;
    int frameWidth = 4;
    int frameHeight = 4;
    int captionHeight = 19;
};

// The primary screen as GTK's display connection reports it; the built-in figures without a display.
ScreenMetrics GetScreenMetrics();

// The primary monitor's work area (the screen less panels and docks); the built-in screen without a display.
RECT GetWorkArea();

// Keeps a window rectangle inside the screen with a 5-pixel margin, moving it without changing its size.
void ClampWidgetRect(RECT& rect, int cx, int cy);
void ClampWidgetRect(RECT& rect);

}  // namespace kelo
