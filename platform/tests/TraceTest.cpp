// Trace lines: whatever text a caller formats into a trace, a page's, a movie's or a peer's included, it
// is written as one line on standard error, its control characters escaped.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/Trace.h"

namespace kelo {
namespace {

TEST(TraceTest, OutsideTextStaysOnItsOwnLine) {
    // ctest runs each test in a process of its own, so the switch is read here first.
    setenv("KELO_TRACE", "1", 1);
    ASSERT_TRUE(TraceEnabled()) << "KELO_TRACE was read off before this test";
    struct Case {
        const char* text;  // formatted into "engine: %s"
        const char* line;  // what standard error receives
    } cases[] = {
        {"plain\n", "engine: plain\n"},
        {"no end", "engine: no end\n"},  // one line per call
        {"a\nengine: forged\n", "engine: a\\nengine: forged\n"},
        {"a\r\nengine: forged", "engine: a\\r\\nengine: forged\n"},
        {"over\rwrite", "engine: over\\rwrite\n"},
        {"two ends\n\n", "engine: two ends\\n\n"},  // only the last break ends the line
        {"\n", "engine: \n"},
        {"tab\tbell\a esc\x1b[2J del\x7f", "engine: tab\\tbell\\x07 esc\\x1b[2J del\\x7f\n"},
        {"时钟 \\JS\\Clock.js", "engine: 时钟 \\JS\\Clock.js\n"},  // text and backslashes as they are
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        Trace("engine: %s", c.text);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line) << c.text;
    }
    // A format whose own text is not the caller's is escaped the same way, its final break kept.
    testing::internal::CaptureStderr();
    Trace("engine: first\nsecond\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "engine: first\\nsecond\n");
    EXPECT_EQ(TraceEscaped("id\n\r\x01ok"), "id\\n\\r\\x01ok");
}

TEST(TraceTest, ALongTextIsCutAndSaysHowMuchWasLeftOut) {
    setenv("KELO_TRACE", "1", 1);
    ASSERT_TRUE(TraceEnabled()) << "KELO_TRACE was read off before this test";
    const std::string prefix = "engine: ";
    struct Case {
        std::string text;
        std::string kept;  // of the text, before " ... (N bytes more)"; the whole text when none is cut
    } cases[] = {
        {std::string(kMaxTraceText - prefix.size(), 'a'), std::string(kMaxTraceText - prefix.size(), 'a')},
        {std::string(8 << 20, '<'), std::string(kMaxTraceText - prefix.size(), '<')},
        // A character whose bytes do not all fit is left out whole.
        {std::string(kMaxTraceText - prefix.size() - 1, 'a') + "时钟",
         std::string(kMaxTraceText - prefix.size() - 1, 'a')},
    };
    for (const Case& c : cases) {
        testing::internal::CaptureStderr();
        Trace("engine: %s\n", c.text.c_str());
        std::string line = testing::internal::GetCapturedStderr();
        std::string expected = prefix + c.kept;
        if (c.kept.size() < c.text.size())
            expected += " ... (" + std::to_string(c.text.size() + 1 - c.kept.size()) + " bytes more)";
        EXPECT_EQ(line, expected + "\n") << c.text.size();
    }
}

}  // namespace
}  // namespace kelo
