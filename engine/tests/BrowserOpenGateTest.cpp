// What a widget may open in the browser: one opening per click, otherwise one per period.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/BrowserOpenGate.h"
#include "engine/LoginLink.h"
#include "platform/Trace.h"

namespace kelo {
namespace {

using namespace std::chrono_literals;
using Clock = BrowserOpenGate::Clock;

// One event of a case, given in time order. For a click the value of passes is never read, so the
// tables simply put false there.
struct Step {
    Clock::duration at;  // since the start
    bool click;          // a click, else an opening
    bool passes;         // for an opening
};

struct GateCase {
    const char* name;
    std::vector<Step> steps;
};

class BrowserOpenGateTest : public ::testing::TestWithParam<GateCase> {};

// All steps of a case share one gate, so each result depends on the steps before it. The times are
// handed in as points after start rather than waited for, so a 10 s period costs no test time. The
// index in a failure message counts clicks as well as openings, from 0.
TEST_P(BrowserOpenGateTest, LetsThroughWhatAClickOrThePeriodAllows) {
    BrowserOpenGate gate(10s, 2s);
    Clock::time_point start = Clock::now();
    int index = 0;
    for (const Step& step : GetParam().steps) {
        if (step.click)
            gate.NoteClick(start + step.at);
        else
            EXPECT_EQ(gate.Take(start + step.at), step.passes) << "step " << index;
        ++index;
    }
}

// Several refusals prove something about an earlier step. In AClickIsUsedWithinItsLife the click
// at 0s is over its 2 s by 3s, so the opening at 3s takes the period's turn and the one at 4s
// fails; a click still alive would have left that turn for 4s. In the burst case the opening at 0s
// has used the period, and of six clicks only four let an opening through, so the fifth opening
// fails.
INSTANTIATE_TEST_SUITE_P(
    Cases, BrowserOpenGateTest,
    ::testing::Values(
        GateCase{"FirstUncausedPassesTheRestWaitForThePeriod",
                 {{0s, false, true},
                  {1s, false, false},
                  {9s, false, false},
                  {10s, false, true},
                  {11s, false, false}}},
        GateCase{"OneOpeningPerClick",
                 {{0s, false, true},
                  {1s, true, false},
                  {1s, false, true},
                  {1s, false, false},
                  {2s, true, false},
                  {2s + 500ms, false, true}}},
        GateCase{"AClickIsUsedWithinItsLife", {{0s, true, false}, {3s, false, true}, {4s, false, false}}},
        GateCase{"TwoClicksTwoOpenings",
                 {{0s, false, true},
                  {1s, true, false},
                  {1s, true, false},
                  {1s, false, true},
                  {1s, false, true},
                  {1s, false, false}}},
        GateCase{"ABurstOfClicksLaysUpNoStock",
                 {{0s, false, true},
                  {1s, true, false},
                  {1s, true, false},
                  {1s, true, false},
                  {1s, true, false},
                  {1s, true, false},
                  {1s, true, false},
                  {1s, false, true},
                  {1s, false, true},
                  {1s, false, true},
                  {1s, false, true},
                  {1s, false, false}}},
        GateCase{"AClickedOpeningLeavesThePeriodAlone",
                 {{0s, true, false}, {0s, false, true}, {1s, false, true}, {2s, false, false}}}),
    [](const ::testing::TestParamInfo<GateCase>& info) { return std::string(info.param.name); });

TEST(OpenForWidgetTest, HandsOnlyWebAddressesThatTheGateLetsThrough) {
    std::vector<std::string> opened;
    SetBrowserOpener([&](const std::string& url) {
        opened.push_back(url);
        return true;
    });
    // This gate keeps its default period and runs on the real clock, so the refusal of the second
    // web address relies on the test being quicker than that period.
    BrowserOpenGate gate;
    EXPECT_FALSE(OpenForWidget(gate, "w", "file:///etc/passwd"));
    EXPECT_FALSE(OpenForWidget(gate, "w", "javascript:alert(1)"));
    EXPECT_FALSE(OpenForWidget(gate, "w", "data:text/html,x"));
    EXPECT_TRUE(OpenForWidget(gate, "w", "https://example.com/a"));
    // Refused schemes used nothing of the gate; the second web address waits for the period.
    EXPECT_FALSE(OpenForWidget(gate, "w", "http://example.com/b"));
    // The click pays for the next opening although the period has not run out.
    gate.NoteClick();
    EXPECT_TRUE(OpenForWidget(gate, "w", "HTTP://example.com/c"));
    // The address reaches the opener as written: the scheme is matched without regard to case, but
    // HTTP is not rewritten to lower case.
    EXPECT_EQ(opened, (std::vector<std::string>{"https://example.com/a", "HTTP://example.com/c"}));
    // The opener holds a reference to the local list, so it has to be taken out before the test
    // returns.
    SetBrowserOpener({});
}

TEST(OpenForWidgetTest, ADroppedOpeningIsTracedByTheWidgetNeverTheAddress) {
    // ctest runs each test in a process of its own, so the switch is read here first.
    setenv("KELO_TRACE", "1", 1);
    ASSERT_TRUE(TraceEnabled()) << "KELO_TRACE was read off before this test";
    SetBrowserOpener([](const std::string&) { return true; });
    BrowserOpenGate gate;
    const std::string link =
        "http://login.example/loginr.php?vertify=SECRET%20TOKEN&redirect_url=http://a.example/";
    // This opening uses up the period's turn, so in the loop the same link is refused by the gate,
    // while the javascript address is refused for its scheme. Both ways of dropping an opening are
    // traced.
    EXPECT_TRUE(OpenForWidget(gate, "w\n7", link));
    for (const std::string& url : {link, std::string("javascript:SECRET")}) {
        testing::internal::CaptureStderr();
        EXPECT_FALSE(OpenForWidget(gate, "w\n7", url));
        std::string trace = testing::internal::GetCapturedStderr();
        // The line end inside the widget's id must come out as a backslash and an n, so that an id
        // cannot split one trace line into two.
        EXPECT_NE(trace.find("widget w\\n7 "), std::string::npos) << trace;
        EXPECT_EQ(trace.find("SECRET"), std::string::npos) << trace;
    }
    SetBrowserOpener({});
}

}  // namespace
}  // namespace kelo
