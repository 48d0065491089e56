#pragma once
// How long a test may wait for something that is bound to come: until shortly before CTest ends the test.
// kelo_add_test gives every test its time-out in KELO_TEST_TIMEOUT (seconds); each test case runs in a
// process of its own, so the time-out counts from this process's start. A busy machine thereby gets the
// whole of the test's time for a slow start (the movie player compiles for seconds, WebKit starts its
// processes), and a wait that still runs out ends early enough for the test to fail with its own message
// and to end what it started. Waits for something that must not come keep short limits of their own.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>

namespace kelo::test {

using TestClock = std::chrono::steady_clock;

// Taken while the program starts, before any test runs.
inline const TestClock::time_point g_testProcessStart = TestClock::now();

// The test's time-out; a program run by hand gets the suite's.
inline std::chrono::seconds TestTimeout() {
    const char* text = std::getenv("KELO_TEST_TIMEOUT");
    const long seconds = text ? std::strtol(text, nullptr, 10) : 0;
    return std::chrono::seconds(seconds > 0 ? seconds : 300);
}

// Kept back after the last wait: the checks after it, the teardown (ending an engine, an X server) and the
// report, all of them slow on a busy machine too. A sixth of the time-out, 40 s at least.
inline std::chrono::seconds TimeAfterWaits() {
    return std::max<std::chrono::seconds>(TestTimeout() / 6, std::chrono::seconds(40));
}

// When waits give up: the time-out less what comes after them (never before a minute after the start).
inline TestClock::time_point TestDeadline() {
    return g_testProcessStart +
           std::max<std::chrono::seconds>(TestTimeout() - TimeAfterWaits(), std::chrono::seconds(60));
}

// The time waits have left, never negative.
inline std::chrono::milliseconds TestTimeLeft() {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(TestDeadline() - TestClock::now());
    return std::max(left, std::chrono::milliseconds(0));
}

// Says on standard error that a wait used up the test's time, so that the failure it leads to reads as
// what it is rather than as a wrong value.
inline void ReportWaitRanOut(const char* what) {
    const auto after =
        std::chrono::duration_cast<std::chrono::seconds>(TestClock::now() - g_testProcessStart);
    std::fprintf(stderr, "%s: gave up %lld s after the test's start, shortly before its time-out (%lld s)\n",
                 what, static_cast<long long>(after.count()), static_cast<long long>(TestTimeout().count()));
}

// When a wait ends: after its own limit when it has one (for what may rightly never come), else at the
// test's deadline.
inline TestClock::time_point WaitDeadline(std::optional<std::chrono::milliseconds> limit) {
    return limit ? TestClock::now() + *limit : TestDeadline();
}

// Waits on cv, hold locked, until ready() holds: within the limit when one is given, else within the test's
// own time, saying so when that runs out (what names the wait).
template <class Ready>
bool WaitOn(std::condition_variable& cv, std::unique_lock<std::mutex>& hold, Ready ready,
            std::optional<std::chrono::milliseconds> limit = {}, const char* what = "a wait") {
    if (cv.wait_until(hold, WaitDeadline(limit), ready)) return true;
    if (!limit) ReportWaitRanOut(what);
    return false;
}

}  // namespace kelo::test
