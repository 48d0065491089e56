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

}  // namespace kelo::test
