/*
 * Runs the download queue against a local web-service peer and compares the events each transfer
 * reports with an exact list. A transfer is added first and taken up by a worker thread that Run
 * starts; it then reports its start, its blocks and a single end event, and its context is freed
 * once nobody holds the transfer any more. The recorder collects these callbacks under the key
 * given as the context, and the tests wait on it before they look at results. In the event lists 2
 * is the start, 4 a block, 5 completion, 6 a cancel, 7 a time-out, 8 a refusal by the callback and
 * 9 a failure.
 */
#include <gtest/gtest.h>

#include <optional>

#include "client/net/HttpDownloadQueue.h"
#include "client/net/tests/NetTestSupport.h"
#include "tests/support/TimeOutCheck.h"

using namespace nettest;

namespace {

class HttpDownloadQueueTest : public ::testing::Test {
protected:
    // Declared first: the queue below stops every transfer before the recorders go.
    TempFolder m_temp{"queue"};
    WebServicePeer m_peer{m_temp.path() / "peer"};
    Recorder m_rec;
    CHttpDownloadQueue m_queue;

    // The key goes along as the context and picks the transfer's entry in the recorder; the
    // returned id is what Find takes. No output path is given, so the tests read the body from the
    // recorder.
    int Add(const std::string& path, int key, Recorder* rec = nullptr) {
        return m_queue.Add(m_peer.Url(path).c_str(), nullptr, rec ? rec : &m_rec, Recorder::Ctx(key));
    }
    template <class F>
    static bool Eventually(F f, std::optional<std::chrono::milliseconds> limit = {}) {
        // Without a limit the shared deadline applies, and running out of it is reported. A caller
        // that passes a limit is testing that limit, so running out is then just a false result.
        // The condition is tried before the clock, and so at least once.
        const auto end = kelo::test::WaitDeadline(limit);
        while (!f()) {
            if (std::chrono::steady_clock::now() > end) {
                if (!limit) kelo::test::ReportWaitRanOut("Eventually");
                return false;
            }
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }
};

TEST_F(HttpDownloadQueueTest, AddGivesIncreasingIdsAndRefusesANullUrl) {
    // A refused Add uses up no id: the next one still gets 0.
    EXPECT_EQ(m_queue.Add(nullptr, nullptr, &m_rec, nullptr), -1);
    EXPECT_EQ(Add("/blob/1", 0), 0);
    EXPECT_EQ(Add("/blob/1", 1), 1);
    EXPECT_FALSE(m_queue.Find(-1));
    ASSERT_TRUE(m_queue.Find(1));
    EXPECT_EQ(m_queue.Find(1)->GetId(), 1);
    EXPECT_EQ(m_queue.Find(1)->Stop(), 0);  // added, never started
    EXPECT_FALSE(m_queue.Find(2));
}

TEST_F(HttpDownloadQueueTest, SixTransfersFiveRunning) {
    // The delay keeps the first five transfers open long enough to be seen together, while the
    // sixth waits for a free place.
    for (int k = 0; k < 6; ++k) ASSERT_EQ(Add("/_/delay700/blob/1000", k), k);
    ASSERT_TRUE(m_queue.Run());
    EXPECT_TRUE(Eventually([&] { return m_queue.GetRunningCount() == 5; }));
    for (int k = 0; k < 6; ++k) {
        ASSERT_TRUE(m_rec.WaitEnd(k));
        EXPECT_EQ(m_rec.Events(k), (std::vector<int>{2, 3, 4, 5}));
    }
    // Shows both that five ran at once and that the sixth never joined them.
    EXPECT_EQ(m_rec.MaxActive(), 5);
    EXPECT_EQ(m_rec.StartOrder().size(), 6u);
    for (int k = 0; k < 6; ++k) EXPECT_TRUE(m_rec.WaitFreed(k)) << k;  // completed ones are removed
    EXPECT_EQ(m_queue.GetRunningCount(), 0);
}

TEST_F(HttpDownloadQueueTest, ProgressThenDone) {
    const size_t size = 3 * 1024 * 1024;
    int id = Add("/blob/" + std::to_string(size), 0);
    ASSERT_TRUE(m_queue.Run());
    ASSERT_TRUE(m_rec.WaitEnd(0));
    EXPECT_EQ(m_rec.Events(0), (std::vector<int>{2, 3, 4, 5}));
    EXPECT_EQ(m_rec.ContentLength(0), static_cast<int64_t>(size));
    auto progress = m_rec.Progress(0);
    ASSERT_GT(progress.size(), size / ReceivedBlock::kReadSize);
    // Each report carries the total so far and not the size of one block, so the values must not
    // fall and the last one equals the size.
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_EQ(progress.back(), size);
    EXPECT_EQ(m_rec.Body(0).size(), size);
    EXPECT_TRUE(m_rec.WaitFreed(0));
    EXPECT_FALSE(m_queue.Find(id));
}

// Every transfer that ended leaves the queue, however it ended: over a long session they would pile up.
TEST_F(HttpDownloadQueueTest, EveryEndedTransferLeavesTheQueue) {
    // A local recorder is destroyed before the fixture's queue, so its transfer has to be freed
    // before the test returns.
    Recorder refusing;
    refusing.refuseFirstData = true;
    int refused = Add("/blob/100", 0, &refusing);
    int failed = Add("/_/404/blob/100", 1);
    int cancelled = Add("/_/hang/blob/100", 2);
    int timedOut = Add("/_/hang/blob/100", 3);
    // Both hanging transfers would wait without an answer. The short interval, set before Run,
    // ends this one by time-out, and the other is left for Stop.
    m_queue.Find(timedOut)->SetWatchdogInterval(100);
    ASSERT_TRUE(m_queue.Run());

    ASSERT_TRUE(refusing.WaitEnd(0));
    EXPECT_EQ(refusing.Events(0), (std::vector<int>{2, 3, 8}));
    EXPECT_TRUE(refusing.WaitFreed(0));
    EXPECT_FALSE(m_queue.Find(refused));

    ASSERT_TRUE(m_rec.WaitEnd(1));
    EXPECT_EQ(m_rec.Code(1), 404);
    EXPECT_TRUE(m_rec.WaitFreed(1));
    EXPECT_FALSE(m_queue.Find(failed));

    ASSERT_TRUE(m_rec.WaitEvent(2, kEventStarted));
    EXPECT_EQ(m_queue.Find(cancelled)->Stop(), 1);
    // Checked without waiting: Stop has delivered the cancel event by the time it returns. Its
    // result is 1 for a running transfer, where one that was never started gives 0.
    EXPECT_EQ(m_rec.Events(2), (std::vector<int>{2, 6}));
    ASSERT_TRUE(m_rec.WaitEnd(3));
    EXPECT_EQ(m_rec.Events(3), (std::vector<int>{2, 7}));
    EXPECT_TRUE(m_rec.WaitFreed(2));
    EXPECT_TRUE(m_rec.WaitFreed(3));
    EXPECT_FALSE(m_queue.Find(cancelled));
    EXPECT_FALSE(m_queue.Find(timedOut));
    EXPECT_EQ(m_queue.GetRunningCount(), 0);

    m_queue.StopAll();
    // Both contexts were freed when their transfers ended, so StopAll must not free them a second
    // time.
    EXPECT_EQ(m_rec.Freed(2), 1);
    EXPECT_EQ(m_rec.Freed(3), 1);
}

// A body above the transfer's cap ends it as a failure, whether its length is announced or not.
TEST_F(HttpDownloadQueueTest, ABodyAboveTheCapFails) {
    const struct {
        const char* path;
        std::vector<int> events;  // a run of blocks counts once
    } cases[] = {
        {"/blob/50000", {2, 3, 4, 5}},
        {"/blob/50001", {2, 9}},
        {"/_/nolength/blob/50001", {2, 3, 4, 9}},
        {"/_/endless/x", {2, 3, 4, 9}},
    };
    // The cap is inclusive: 50000 bytes complete and 50001 fail. An announced length above it
    // fails before the first block (2, 9); without one, blocks arrive until the cap would be
    // passed (2, 3, 4, 9).
    m_rec.maxBytes = 50000;
    int key = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        Add(c.path, key);
        ASSERT_TRUE(m_queue.Run());
        ASSERT_TRUE(m_rec.WaitEnd(key));
        EXPECT_EQ(m_rec.Events(key), c.events);
        if (c.events.back() == kEventFailed) {
            EXPECT_EQ(m_rec.Code(key), EFBIG);
        }
        // The block that would pass the cap is not handed on, so the callback never holds more
        // than the cap, even in the failing cases.
        EXPECT_LE(m_rec.Body(key).size(), 50000u);
        // The recorder keeps the events of earlier cases, so each case needs a key of its own.
        ++key;
    }
}

TEST_F(HttpDownloadQueueTest, StopAllCancelsRunningTransfers) {
    for (int k = 0; k < 3; ++k) Add("/_/slow/blob/500000", k);
    ASSERT_TRUE(m_queue.Run());
    // Every transfer must be in the middle of its body before the stop; otherwise the expected
    // lists would lack 3 and 4.
    for (int k = 0; k < 3; ++k) ASSERT_TRUE(m_rec.WaitEvent(k, kEventBlock));
    // The checks below do not wait, because StopAll returns only after the cancel events, the
    // frees and the end of the worker.
    m_queue.StopAll();
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(m_rec.Events(k), (std::vector<int>{2, 3, 4, 6}));
        EXPECT_EQ(m_rec.Freed(k), 1);
    }
    EXPECT_FALSE(m_queue.IsWorkerRunning());
}

TEST_F(HttpDownloadQueueTest, ATransferThatCannotStartGetsCode14) {
    Recorder refusing;
    refusing.refusePrepare = true;
    Add("/blob/1", 0, &refusing);
    ASSERT_TRUE(m_queue.Run());
    ASSERT_TRUE(refusing.WaitEnd(0));
    // There is no start event before the failure, and the peer's empty log confirms that no
    // request was sent.
    EXPECT_EQ(refusing.Events(0), (std::vector<int>{9}));
    EXPECT_EQ(refusing.Code(0), kStartFailedCode);
    EXPECT_TRUE(refusing.WaitFreed(0));
    EXPECT_TRUE(m_peer.RequestLog().empty());
}

TEST_F(HttpDownloadQueueTest, IdleWorkerEndsAndANewRunStartsAnother) {
    // The worker ends once it has had nothing to do for its idle time-out, and not much later.
    const auto idle = 100ms;
    m_queue.SetIdleTimeout(static_cast<uint32_t>(idle.count()));
    Add("/blob/10", 0);
    kelo::test::Stopwatch watch;
    ASSERT_TRUE(m_queue.Run());
    ASSERT_TRUE(m_rec.WaitEnd(0));
    EXPECT_TRUE(Eventually([&] { return !m_queue.IsWorkerRunning(); }, kelo::test::TimeOutLimit(idle)));
    EXPECT_TRUE(kelo::test::TookTimeOut(watch.Elapsed(), idle));

    Add("/blob/10", 1);
    // Nothing can be waited for when the point is that nothing happens, so the test gives a
    // wrongly started transfer some time to show itself.
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(m_rec.Events(1).empty());  // waits for the next Run
    ASSERT_TRUE(m_queue.Run());
    ASSERT_TRUE(m_rec.WaitEnd(1));
    EXPECT_EQ(m_rec.Events(1).back(), kEventComplete);
}

// Between transfers the worker sleeps until the next one or the idle time-out instead of polling.
TEST_F(HttpDownloadQueueTest, AnIdleWorkerSleeps) {
    // Long enough that the worker cannot end during the test, so a still cycle count means it
    // sleeps and not that it is gone.
    m_queue.SetIdleTimeout(60000);
    Add("/blob/10", 0);
    ASSERT_TRUE(m_queue.Run());
    ASSERT_TRUE(m_rec.WaitEnd(0));
    ASSERT_TRUE(m_rec.WaitFreed(0));
    // The worker's cleanup after the transfer takes cycles too, so the count is read only once the
    // queue is empty.
    ASSERT_TRUE(Eventually([&] { return m_queue.GetRunningCount() == 0 && !m_queue.Find(0); }));
    // One more cycle may follow a wake-up that came while the last one ran; a polling worker makes dozens.
    const uint64_t cycles = m_queue.GetCycleCount();
    std::this_thread::sleep_for(300ms);
    EXPECT_LE(m_queue.GetCycleCount(), cycles + 1);
    EXPECT_TRUE(m_queue.IsWorkerRunning());

    Add("/blob/10", 1);  // a live worker takes it up at once
    ASSERT_TRUE(m_rec.WaitEnd(1));
    EXPECT_EQ(m_rec.Events(1).back(), kEventComplete);
}

// Transfers added while the worker is about to end are not left behind.
TEST_F(HttpDownloadQueueTest, AddAndRunRacingTheIdleEnd) {
    // With no idle time the worker ends as soon as it runs out of work. The pauses of 0 to 11 ms
    // (k = 11 waits 11, k = 12 waits 0 again) move the next Add and Run to different points around
    // that end.
    m_queue.SetIdleTimeout(0);
    for (int k = 0; k < 40; ++k) {
        Add("/blob/1", k);
        ASSERT_TRUE(m_queue.Run());
        std::this_thread::sleep_for(std::chrono::milliseconds(k % 12));
    }
    for (int k = 0; k < 40; ++k) ASSERT_TRUE(m_rec.WaitEnd(k)) << k;
}

TEST_F(HttpDownloadQueueTest, FindHandsOutAHeldReference) {
    int id = Add("/blob/10", 0);
    // The held reference keeps the transfer alive after the queue has removed it, so its last
    // event and byte count can still be read.
    auto held = m_queue.Find(id);
    ASSERT_TRUE(held);
    ASSERT_TRUE(m_queue.Run());
    ASSERT_TRUE(m_rec.WaitEnd(0));
    EXPECT_TRUE(Eventually([&] { return !m_queue.Find(id); }));  // the queue let go
    // The context is freed with the last reference and not on removal from the queue; clearing
    // held below is what releases it.
    EXPECT_EQ(m_rec.Freed(0), 0);
    EXPECT_EQ(held->GetLastEvent(), kEventComplete);
    EXPECT_EQ(held->GetReceived(), 10u);
    held = {};
    EXPECT_TRUE(m_rec.WaitFreed(0));
}

}  // namespace
