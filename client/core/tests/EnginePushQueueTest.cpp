// The pushes waiting for the engine: bounded per widget, the oldest dropped first, one document per push
// for the widgets still waiting for it, or one per widget, handed out one at a time.

#include "client/core/EnginePushQueue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/FenwoCommand.h"
#include "protocol/FenwoCommandReader.h"

namespace kelo {
namespace {

using Strings = std::vector<std::string>;

EnginePush Push(const std::string& text, Strings widgets, const std::string& type = "news") {
    return EnginePush{type, text, type, std::move(widgets)};
}

// The widgets and text of a document, "w1,w2:text".
std::string Describe(const std::string& document) {
    EngineCommand command = ReadEngineCommand(document);
    std::string out;
    for (const WidgetMessageDelivery& message : command.messages)
        out += (out.empty() ? "" : ",") + message.widgetId;
    return out + ":" + (command.messages.empty() ? "" : command.messages.front().text);
}

// The next document described; "-" for a widget's part that was dropped.
std::string Next(CEnginePushQueue& queue) {
    const std::string document = queue.TakeNext();
    return document.empty() ? "-" : Describe(document);
}

// Every document until the queue is empty, joined by " | ".
std::string All(CEnginePushQueue& queue) {
    std::string out;
    while (!queue.Empty()) out += (out.empty() ? "" : " | ") + Next(queue);
    return out;
}

TEST(EnginePushQueueTest, AFullWidgetLosesItsOldestPushAndTheOthersKeepTheirs) {
    CEnginePushQueue queue;
    constexpr size_t kMax = CEnginePushQueue::kMaxPushesPerWidget;
    // The first push also goes to w2, which is not flooded.
    queue.Add(Push("first", {"w1", "w2"}));
    for (size_t i = 1; i < kMax + 10; ++i) queue.Add(Push("p" + std::to_string(i), {"w1"}));
    EXPECT_EQ(queue.WaitingFor("w1"), kMax);
    EXPECT_EQ(queue.WaitingFor("w2"), 1u);
    EXPECT_EQ(queue.Dropped(), 10u);
    // w1 lost "first" and p1..p9; the first document still reaches w2, alone.
    EXPECT_EQ(Next(queue), "w2:first");
    EXPECT_EQ(Next(queue), "w1:p10");
    std::string last;
    while (!queue.Empty()) last = Next(queue);
    EXPECT_EQ(last, "w1:p" + std::to_string(kMax + 9));
    EXPECT_EQ(queue.WaitingFor("w1"), 0u);
}

TEST(EnginePushQueueTest, LargeTextsAreBoundedByTheirSizeAndTheNewestAlwaysWaits) {
    CEnginePushQueue queue;
    const std::string big(CEnginePushQueue::kMaxBytesPerWidget / 4, 'x');
    for (int i = 0; i < 6; ++i) queue.Add(Push(big + std::to_string(i), {"w1"}));
    EXPECT_EQ(queue.WaitingFor("w1"), 3u);
    // One larger than the whole bound still takes its place, alone.
    queue.Add(Push(std::string(CEnginePushQueue::kMaxBytesPerWidget + 1, 'y'), {"w1"}));
    EXPECT_EQ(queue.WaitingFor("w1"), 1u);
    EXPECT_NE(queue.TakeNext().find(std::string(CEnginePushQueue::kMaxBytesPerWidget + 1, 'y')),
              std::string::npos);
    EXPECT_TRUE(queue.Empty());
}

TEST(EnginePushQueueTest, APushForSeveralWidgetsIsOneDocumentInSubscriptionOrder) {
    CEnginePushQueue queue;
    queue.Add(Push("a&b", {"w2", "w1"}));
    queue.Add(Push("nobody", {}));
    EXPECT_EQ(Next(queue), "w2,w1:a&b");
    EXPECT_TRUE(queue.Empty());
    EXPECT_EQ(queue.TakeNext(), "");
}

// Each CDATA end marker in a text costs a split of its section in every widget's part: a push for several
// widgets can grow past what one hub message carries. Its documents then come one at a time, each widget's
// own, and the push after it waits behind them.
TEST(EnginePushQueueTest, ADocumentTooLongForTheHubIsSplitPerWidgetOrDropped) {
    std::string text;
    for (int i = 0; i < 100; ++i) text += "]]>";
    const size_t joint = WriteMessageDelivery({"w1", "w2"}, "news", "news", text).size();
    const size_t single = WriteMessageDelivery({"w1"}, "news", "news", text).size();
    const std::string each = "w1:" + text + " | w2:" + text;
    struct Case {
        size_t limit;
        std::string documents;
        size_t dropped;
    } cases[] = {
        {joint, "w1,w2:" + text, 0},
        {joint - 1, each, 0},
        {single, each, 0},
        {single - 1, "- | -", 2},
    };
    for (const Case& c : cases) {
        CEnginePushQueue queue(c.limit);
        queue.Add(Push(text, {"w1", "w2"}));
        queue.Add(Push("short", {"w2", "w1"}));
        EXPECT_EQ(All(queue), c.documents + " | w2,w1:short") << c.limit;
        EXPECT_EQ(queue.Dropped(), c.dropped) << c.limit;
    }
}

// A widget that reaches its bound while its part of a split push still waits loses that part, its oldest;
// the others keep theirs, in order.
TEST(EnginePushQueueTest, AWidgetLosesItsWaitingPartOfASplitPushAtItsBound) {
    std::string text;
    for (int i = 0; i < 100; ++i) text += "]]>";
    CEnginePushQueue queue(WriteMessageDelivery({"w1", "w2", "w3"}, "news", "news", text).size() - 1);
    queue.Add(Push(text, {"w1", "w2", "w3"}));
    queue.Add(Push("short", {"w3", "w1"}));
    EXPECT_EQ(Next(queue), "w1:" + text);
    EXPECT_EQ(queue.WaitingFor("w1"), 1u);
    for (size_t i = 0; i < CEnginePushQueue::kMaxPushesPerWidget; ++i)
        queue.Add(Push("s" + std::to_string(i), {"w2"}));
    EXPECT_EQ(queue.Dropped(), 1u);
    EXPECT_EQ(queue.WaitingFor("w2"), CEnginePushQueue::kMaxPushesPerWidget);
    EXPECT_EQ(Next(queue), "w3:" + text);
    EXPECT_EQ(Next(queue), "w3,w1:short");
    EXPECT_EQ(Next(queue), "w2:s0");
}

}  // namespace
}  // namespace kelo
