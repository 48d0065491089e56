#pragma once
// A test whose subject is a time-out checks the time it took against the setting: not shorter than the
// setting, less a small tolerance for clocks and timers that round, and not longer than the setting plus a
// margin a loaded machine needs (the setting again, 5 s at least). Its wait for the time-out's effect ends
// at that upper bound (TimeOutLimit), so a time-out that was dropped (the system's own limit acts, minutes
// later) or that was rounded down to none fails within seconds instead of taking the test's whole time.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

namespace kelo::test {

// The longest a time-out of `setting` may take to act.
inline std::chrono::milliseconds TimeOutLimit(std::chrono::milliseconds setting) {
    return setting + std::max(setting, std::chrono::milliseconds(5000));
}

// How much earlier than its setting a time-out may seem to act: a twentieth of it, 20 to 200 ms.
inline std::chrono::milliseconds TimeOutTolerance(std::chrono::milliseconds setting) {
    return std::clamp(setting / 20, std::chrono::milliseconds(20), std::chrono::milliseconds(200));
}

// The time since it was made or restarted.
class Stopwatch {
public:
    void Restart() { m_start = std::chrono::steady_clock::now(); }
    std::chrono::milliseconds Elapsed() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                     m_start);
    }

private:
    std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
};

// Whether `took` fits a time-out of `setting`: EXPECT_TRUE(TookTimeOut(watch.Elapsed(), 1000ms)).
inline ::testing::AssertionResult TookTimeOut(std::chrono::milliseconds took,
                                              std::chrono::milliseconds setting) {
    const std::chrono::milliseconds low = setting - TimeOutTolerance(setting), high = TimeOutLimit(setting);
    if (took >= low && took <= high) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "took " << took.count() << " ms for a time-out of " << setting.count() << " ms; expected "
           << low.count() << " to " << high.count() << " ms";
}

// Whether `took` fits something done on the next tick of a timer of that period, whose phase the test
// does not know: from at once to TimeOutLimit(period).
inline ::testing::AssertionResult TookAtMostAPeriod(std::chrono::milliseconds took,
                                                    std::chrono::milliseconds period) {
    if (took <= TimeOutLimit(period)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "took " << took.count() << " ms for the next tick of a period of " << period.count()
           << " ms; expected at most " << TimeOutLimit(period).count() << " ms";
}

}  // namespace kelo::test
