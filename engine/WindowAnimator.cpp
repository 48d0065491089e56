/*
 * Moves and fades a window in equal integer steps, driven by a timer of that window.
 * StartAnimation works out the steps, puts the window at its start state and sets the timer; the
 * timer's handler then calls StepAnimation until it returns 1. Both work on the same
 * WindowAnimator, whose running field refuses a second start until the last tick clears it.
 */
#include "engine/WindowAnimator.h"

#include <algorithm>

namespace kelo {

namespace {

bool Moves(uint32_t flags) {
    return (flags & (kAnimateMove | kAnimateMoveAlt)) != 0;
}

}  // namespace

int32_t StartAnimation(const RECT* start, const RECT* target, WindowAnimator* animator, int32_t steps,
                       UINT_PTR timerId, UINT intervalMs, uint32_t flags) {
    if (!animator || !animator->window || animator->running) return 0;
    // Every step divides by the count.
    if (steps < 1) return 0;
    animator->running = 1;
    if (start) animator->start = *start;
    if (target) animator->target = *target;

    if (flags & kAnimateFadeIn) animator->alphaStart = 0;
    if (flags & kAnimateFadeOut) {
        animator->alphaStart = 255;
        // Integer division drops the remainder: 10 steps give -25, so the tenth tick shows 255 - 9
        // * 25 = 30 and only the closing tick reaches 0.
        animator->alphaStep = -255 / steps;
    } else {
        animator->alphaStep = 255 / steps;
    }
    if (Moves(flags)) {
        animator->leftStep = (animator->target.left - animator->start.left) / steps;
        animator->topStep = (animator->target.top - animator->start.top) / steps;
        animator->rightStep = (animator->target.right - animator->start.right) / steps;
        animator->bottomStep = (animator->target.bottom - animator->start.bottom) / steps;
    }
    animator->finished = 0;
    animator->tickCount = 0;
    animator->stepCount = steps;
    animator->flags = flags;

    IAnimatedWindow* window = animator->window;
    if (window->HasLayeredStyle() && (flags & (kAnimateFadeOut | kAnimateFadeIn))) {
        window->SetLayeredAlpha(animator->alphaStart);
        animator->alphaActive = 1;
    } else {
        animator->alphaActive = 0;
    }
    window->PlaceWindow(animator->start, (flags & kAnimateShow) != 0);

    UINT_PTR set = window->StartTimer(timerId, intervalMs);
    animator->timerId = set;
    if (set != timerId) {
        animator->running = 0;
        return 0;
    }
    // Input is switched off only once the timer is set, because the closing tick is what switches
    // it on again.
    if (!(flags & kAnimateKeepEnabled)) window->EnableInput(false);
    return 1;
}

int32_t StepAnimation(WindowAnimator* animator) {
    if (!animator || !animator->window) return 0;
    IAnimatedWindow* window = animator->window;
    bool moves = Moves(animator->flags);

    int alpha = 255;
    if (animator->alphaActive)
        alpha = std::clamp(animator->tickCount * animator->alphaStep + animator->alphaStart, 0, 255);
    RECT rect = animator->start;
    if (animator->finished) {
        if (moves) rect = animator->target;
        // The opposite end of the fade: 255 after a start at 0, and 0 after a start at 255.
        alpha = 255 - animator->alphaStart;
    } else if (moves) {
        rect.left = animator->start.left + animator->tickCount * animator->leftStep;
        rect.top = animator->start.top + animator->tickCount * animator->topStep;
        rect.right = animator->start.right + animator->tickCount * animator->rightStep;
        rect.bottom = animator->start.bottom + animator->tickCount * animator->bottomStep;
    }

    ++animator->tickCount;
    if (animator->alphaActive) window->SetLayeredAlpha(static_cast<uint8_t>(alpha));
    if (moves) window->PlaceWindow(rect, true);

    if (!animator->finished) {
        // With 3 steps, the ticks counted 0, 1 and 2 draw the steps, the third sets finished, and
        // the fourth lands on the target.
        if (animator->tickCount >= animator->stepCount) animator->finished = 1;
        return 0;
    }
    window->StopTimer(animator->timerId);
    animator->running = 0;
    animator->finished = 0;
    animator->alphaActive = 0;
    if (!(animator->flags & kAnimateKeepEnabled)) window->EnableInput(true);
    return 1;
}

}  // namespace kelo
