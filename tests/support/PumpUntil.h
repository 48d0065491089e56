#pragma once
// Waiting while this thread's loop turns (the posted messages, timers and sockets of the code under test),
// bounded as tests/support/TestTime.h says.

#include <functional>

#include "platform/MessageLoop.h"
#include "tests/support/TestTime.h"

namespace kelo::test {

// Whether done() comes to hold while the loop turns. With a limit (ms) for a condition that may rightly
// never hold; without one within the test's own time, saying so on standard error when that runs out
// (what names the wait).
inline bool PumpUntil(const std::function<bool()>& done, int limitMs = -1, const char* what = "PumpUntil") {
    if (limitMs >= 0) return kelo::PumpMessagesUntil(done, limitMs);
    if (kelo::PumpMessagesUntil(done, static_cast<int>(TestTimeLeft().count()))) return true;
    ReportWaitRanOut(what);
    return false;
}

// Serves the loop for ms, and in any case first what is already queued: on a busy machine the time may be
// over before the loop turned once, and a check after it would miss what was posted before.
inline void Serve(int ms) {
    kelo::PumpPendingMessages();
    kelo::PumpMessagesUntil([] { return false; }, ms);
}

}  // namespace kelo::test
