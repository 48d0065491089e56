// Moves and fades: the step arithmetic and the calls made on the window, tick by tick.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/WindowAnimator.h"

namespace kelo {
namespace {

// Stands in for the real window and records what the animator asks of it, so the tests need
// neither a screen nor a running timer. StartTimer only logs the id, and the tests supply the
// ticks themselves by calling StepAnimation, usually through RunToEnd. places and shows grow
// together, one entry for each PlaceWindow call.
class WindowRecord : public IAnimatedWindow {
public:
    bool layered = true;
    UINT_PTR timerAnswer = 0;  // 0: the requested id
    std::vector<int> alphas;
    std::vector<RECT> places;
    std::vector<bool> shows;
    std::vector<std::string> calls;
    bool enabled = true;

    bool HasLayeredStyle() override { return layered; }
    // The value is already a uint8_t here, so an alpha outside 0 to 255 would be recorded wrapped,
    // not out of range.
    void SetLayeredAlpha(uint8_t alpha) override { alphas.push_back(alpha); }
    void PlaceWindow(const RECT& rect, bool show) override {
        places.push_back(rect);
        shows.push_back(show);
    }
    // An answer other than the requested id lets a test play a timer that could not be had under
    // that id.
    UINT_PTR StartTimer(UINT_PTR id, UINT) override {
        calls.push_back("start " + std::to_string(id));
        return timerAnswer ? timerAnswer : id;
    }
    void StopTimer(UINT_PTR id) override { calls.push_back("stop " + std::to_string(id)); }
    void EnableInput(bool enable) override { enabled = enable; }
};

// Ticks until the animation reports its end; the number of ticks taken.
int RunToEnd(WindowAnimator& animator, int limit = 100) {
    for (int tick = 1; tick <= limit; ++tick) {
        if (StepAnimation(&animator)) return tick;
    }
    // The limit keeps an animation that never ends from hanging the test; -1 matches no expected
    // tick count.
    return -1;
}

TEST(WindowAnimatorTest, FadeInOfTenStepsAdvancesByTwentyFiveAndJumpsTo255) {
    WindowRecord window;
    WindowAnimator animator;
    animator.window = &window;
    RECT r{10, 10, 110, 60};
    ASSERT_EQ(StartAnimation(&r, &r, &animator, 10, 10000, 15, kAnimateFadeIn), 1);
    EXPECT_FALSE(window.enabled);
    EXPECT_EQ(window.alphas, std::vector<int>{0});
    EXPECT_EQ(RunToEnd(animator), 11);
    // The 0 set by the start comes first, then ten ticks give 0, 25, ... 225, so 0 appears twice.
    // 255 / 10 truncates to 25, and the eleventh tick sets 255 outright.
    std::vector<int> expected{0};
    for (int i = 0; i < 10; ++i) expected.push_back(i * 25);
    expected.push_back(255);
    EXPECT_EQ(window.alphas, expected);
    EXPECT_TRUE(window.enabled);
    EXPECT_EQ(window.calls, (std::vector<std::string>{"start 10000", "stop 10000"}));
    EXPECT_EQ(animator.running, 0);
}

TEST(WindowAnimatorTest, FadeOutAndInTogetherFadesOut) {
    WindowRecord window;
    WindowAnimator animator;
    animator.window = &window;
    RECT r{0, 0, 10, 10};
    ASSERT_EQ(StartAnimation(&r, nullptr, &animator, 5, 10000, 1, kAnimateFadeOut | kAnimateFadeIn), 1);
    EXPECT_EQ(animator.alphaStart, 255);
    // -255 / 5 divides evenly; the fade-out flag wins although both are given.
    EXPECT_EQ(animator.alphaStep, -51);
    EXPECT_EQ(RunToEnd(animator), 6);
    EXPECT_EQ(window.alphas.front(), 255);
    EXPECT_EQ(window.alphas.back(), 0);
}

TEST(WindowAnimatorTest, MoveLandsExactlyOnTheTarget) {
    WindowRecord window;
    WindowAnimator animator;
    animator.window = &window;
    RECT start{0, 0, 100, 50};
    RECT target{33, 17, 133, 67};
    // 33 / 4 and 17 / 4 truncate to 8 and 4, so the last stretch, from (24, 12) to (33, 17), is
    // longer than a step.
    ASSERT_EQ(StartAnimation(&start, &target, &animator, 4, 10000, 1, kAnimateMove | kAnimateShow), 1);
    EXPECT_TRUE(window.shows.front());
    EXPECT_EQ(RunToEnd(animator), 5);
    // Start placement, then four steps of (8, 4), then the target.
    ASSERT_EQ(window.places.size(), 6u);
    EXPECT_EQ(window.places[0], start);
    EXPECT_EQ(window.places[2], (RECT{8, 4, 108, 54}));
    EXPECT_EQ(window.places[4], (RECT{24, 12, 124, 62}));
    EXPECT_EQ(window.places[5], target);
    // Without a fade the alpha is not touched.
    EXPECT_TRUE(window.alphas.empty());
}

TEST(WindowAnimatorTest, Refusals) {
    RECT r{0, 0, 10, 10};
    WindowAnimator lonely;
    EXPECT_EQ(StartAnimation(&r, &r, &lonely, 3, 10000, 1, kAnimateMove), 0);

    WindowRecord window;
    WindowAnimator animator;
    animator.window = &window;
    EXPECT_EQ(StartAnimation(&r, &r, &animator, 0, 10000, 1, kAnimateMove), 0);
    // This start has to succeed, since the next call is refused only because the animation is
    // still running.
    ASSERT_EQ(StartAnimation(&r, &r, &animator, 3, 10000, 1, kAnimateMove), 1);
    EXPECT_EQ(StartAnimation(&r, &r, &animator, 3, 10000, 1, kAnimateMove), 0);  // running

    WindowRecord busy;
    // 77 differs from the requested 10000, so the start is refused and must leave input enabled
    // and running at 0.
    busy.timerAnswer = 77;
    WindowAnimator other;
    other.window = &busy;
    EXPECT_EQ(StartAnimation(&r, &r, &other, 3, 10000, 1, kAnimateFadeIn), 0);
    EXPECT_EQ(other.running, 0);
    EXPECT_TRUE(busy.enabled);
}

TEST(WindowAnimatorTest, FadeOnAWindowWithoutLayeringOnlyPlacesIt) {
    WindowRecord window;
    window.layered = false;
    WindowAnimator animator;
    animator.window = &window;
    RECT r{0, 0, 10, 10};
    ASSERT_EQ(StartAnimation(&r, &r, &animator, 2, 10000, 1, kAnimateFadeIn | kAnimateKeepEnabled), 1);
    EXPECT_TRUE(window.enabled);
    // Two steps plus the closing tick, the same count as with a layered window, though no alpha is
    // set.
    EXPECT_EQ(RunToEnd(animator), 3);
    EXPECT_TRUE(window.alphas.empty());
    EXPECT_TRUE(window.enabled);
}

}  // namespace
}  // namespace kelo
