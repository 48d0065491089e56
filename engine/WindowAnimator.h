#pragma once
// Moving and fading a widget window on a timer. An animation of n steps takes n + 1 ticks; the last one
// lands exactly on the target rectangle and the final alpha.

#include <cstdint>

#include "engine/WidgetGeometry.h"
#include "platform/WinTypes.h"

namespace kelo {

// Animation flags.
constexpr uint32_t kAnimateMove = 0x01;
constexpr uint32_t kAnimateMoveAlt = 0x02;
constexpr uint32_t kAnimateFadeOut = 0x04;
constexpr uint32_t kAnimateFadeIn = 0x08;
constexpr uint32_t kAnimateShow = 0x10;
constexpr uint32_t kAnimateKeepEnabled = 0x40;

// What the animator does to its window; the widget windows implement it on their GTK window.
class IAnimatedWindow {
public:
    virtual ~IAnimatedWindow() = default;
    virtual bool HasLayeredStyle() = 0;
    virtual void SetLayeredAlpha(uint8_t alpha) = 0;
    // Places the window on top of its band at the rectangle without activating it.
    virtual void PlaceWindow(const RECT& rect, bool show) = 0;
    // Returns the id the timer runs under, 0 when it could not be set.
    virtual UINT_PTR StartTimer(UINT_PTR id, UINT intervalMs) = 0;
    virtual void StopTimer(UINT_PTR id) = 0;
    virtual void EnableInput(bool enable) = 0;
};

struct WindowAnimator {
    IAnimatedWindow* window = nullptr;  // borrowed: the window owns the animator
    int32_t leftStep = 0;
    int32_t topStep = 0;
    int32_t rightStep = 0;
    int32_t bottomStep = 0;
    int32_t alphaStep = 0;
    int32_t running = 0;
    int32_t finished = 0;
    uint8_t alphaStart = 0;
    int32_t tickCount = 0;
    int32_t stepCount = 0;
    RECT target;
    RECT start;
    UINT_PTR timerId = 0;
    int32_t alphaActive = 0;
    uint32_t flags = 0;
};

// 1 when the animation runs; 0 without a window, while running, for a step count below 1, or when the
// timer cannot be set under the requested id.
int32_t StartAnimation(const RECT* start, const RECT* target, WindowAnimator* animator, int32_t steps,
                       UINT_PTR timerId, UINT intervalMs, uint32_t flags);
// One tick; 1 when this tick ended the animation.
int32_t StepAnimation(WindowAnimator* animator);

}  // namespace kelo
