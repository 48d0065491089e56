// The update programs' trace lines on standard output: a text from outside (an argument, a description's
// part name, a prompt's text) stays on its line.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/Trace.h"
#include "update/library/UpdateFiles.h"

namespace {

TEST(UpdateTraceTest, OutsideTextStaysOnItsOwnLine) {
    setenv("KELO_TRACE", "1", 1);
    ASSERT_TRUE(kelo::TraceEnabled()) << "KELO_TRACE was read off before this test";
    struct Case {
        const char* text;
        const char* line;
    } cases[] = {
        {"install", "1: install\n"},
        {"install\n2: forged", "1: install\\n2: forged\n"},
        {"install\r", "1: install\\r\n"},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStdout();
        kelo::tamsun::UpdateTrace("1: %s\n", c.text);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line) << c.text;
    }
}

}  // namespace
