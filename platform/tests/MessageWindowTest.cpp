/*
 * Exercises a message layer with Win32-style calls: posts are queued for the thread that owns the
 * window, sends wait for the handler's answer, and timers and descriptor watches call back from
 * the same loop. Tests that need a second thread start a WindowThread, whose handlers are set
 * before its window exists. Single-threaded tests create a window on the test thread and pump by
 * hand, so nothing posted is handled before a pump call. Handlers report through captured locals;
 * where another thread writes them, a promise, a join or an answered send comes before the test
 * reads them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "platform/MessageLoop.h"
#include "platform/MessageWindow.h"
#include "tests/support/TimeOutCheck.h"

using namespace kelo;
using namespace std::chrono_literals;

namespace {

// The tests also use WM_TEST + 1 and WM_TEST + 10, that is WM_USER + 2 and WM_USER + 11, so the
// quit and done numbers are kept well above that range.
constexpr UINT WM_TEST = WM_USER + 1;
constexpr UINT WM_TEST_QUIT = WM_USER + 100;
constexpr UINT WM_TEST_DONE = WM_USER + 101;

// A window on a thread of its own, running the thread's loop until WM_TEST_QUIT.
class WindowThread {
public:
    // Returns only once the window exists, so Hwnd() and ThreadId() are valid from then on. setUp
    // runs on the new thread, and whatever it captures by reference must outlive this object:
    // declare those locals before the WindowThread.
    explicit WindowThread(std::function<void(MessageWindow&)> setUp) {
        std::promise<HWND> ready;
        auto created = ready.get_future();
        // The promise is captured by reference although it is a local of the constructor; that
        // works because the constructor waits for it below.
        m_thread = std::thread([this, setUp = std::move(setUp), &ready] {
            MessageWindow window;
            window.OnMessage(WM_TEST_QUIT, [](WPARAM, LPARAM) {
                PostQuitMessage(0);
                return 0;
            });
            // Handlers go in before Create, so that they are in place for messages sent during
            // creation, such as WM_CREATE.
            setUp(window);
            window.Create("TestWindow", "test");
            // Written before the promise is set and read after the future is taken, so m_threadId
            // needs no lock.
            m_threadId = std::this_thread::get_id();
            ready.set_value(window.GetHwnd());
            RunMessageLoop();
            // The window is destroyed on the thread that made it, after its loop has ended.
            window.Destroy();
        });
        m_hwnd = created.get();
    }
    ~WindowThread() { Stop(); }
    // Can be called more than once: after the join the thread is no longer joinable, so the
    // destructor's call does nothing. The quit request is posted, not sent, and so takes its turn
    // behind messages already queued.
    void Stop() {
        if (!m_thread.joinable()) return;
        PostMessage(m_hwnd, WM_TEST_QUIT, 0, 0);
        m_thread.join();
    }
    HWND Hwnd() const { return m_hwnd; }
    std::thread::id ThreadId() const { return m_threadId; }

private:
    std::thread m_thread;
    HWND m_hwnd = nullptr;
    std::thread::id m_threadId;
};

// A record whose destructor raises a counter owned by the test. The counter is atomic because the
// record may be destroyed on another thread than the one that reads the count.
struct Counted {
    Counted(std::atomic<int>& freed, int value) : m_freed(freed), m_value(value) {}
    ~Counted() { ++m_freed; }
    std::atomic<int>& m_freed;
    int m_value;
};

// Three threads post 200 numbered messages each and mix in sends at n = 0, 50, 100 and 150. The
// senders may interleave freely; only the order within one sender is fixed.
TEST(MessageWindowTest, PostsFromEachThreadArriveInOrderAndSendsRunOnTheOwner) {
    std::vector<std::pair<int, int>> seen;  // written on the owner thread, read after WM_TEST_DONE
    std::promise<void> done;
    std::thread::id handlerThread;
    WindowThread owner([&](MessageWindow& w) {
        w.OnMessage(WM_TEST, [&](WPARAM sender, LPARAM n) {
            seen.emplace_back(static_cast<int>(sender), static_cast<int>(n));
            return 0;
        });
        // The answer encodes both parameters, so a mixed-up reply shows: sender 2 with n = 150
        // must get 2150.
        w.OnMessage(WM_TEST + 10, [&](WPARAM a, LPARAM b) {
            handlerThread = std::this_thread::get_id();
            return static_cast<LRESULT>(a * 1000 + static_cast<WPARAM>(b));
        });
        w.OnMessage(WM_TEST_DONE, [&](WPARAM, LPARAM) {
            done.set_value();
            return 0;
        });
    });
    std::vector<std::thread> posters;
    for (int sender = 0; sender < 3; ++sender)
        posters.emplace_back([&, sender] {
            for (int n = 0; n < 200; ++n) {
                ASSERT_TRUE(PostMessage(owner.Hwnd(), WM_TEST, sender, n));
                if (n % 50 == 0) {
                    EXPECT_EQ(SendMessage(owner.Hwnd(), WM_TEST + 10, sender, n), sender * 1000 + n);
                }
            }
        });
    for (auto& t : posters) t.join();
    EXPECT_EQ(handlerThread, owner.ThreadId());
    // Posted after all posters have been joined, so it is queued behind their 600 messages. Once
    // its handler sets the promise, seen is complete and no longer written to.
    PostMessage(owner.Hwnd(), WM_TEST_DONE, 0, 0);
    ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
    // next[sender] is the number expected from that sender. A lost, repeated or swapped message
    // breaks the match, and the last one, n = 199, leaves 200 behind.
    std::vector<int> next(3, 0);
    for (auto [sender, n] : seen) {
        EXPECT_EQ(n, next[sender]) << "sender " << sender;
        next[sender] = n + 1;
    }
    EXPECT_EQ(next, std::vector<int>(3, 200));
}

// Sending from the owner thread calls the handler at once, with no pump: depth becomes 1 and is
// the answer. The post that follows leaves depth at 1 until the pump raises it to 2.
TEST(MessageWindowTest, SendOnTheOwnerThreadIsADirectCall) {
    MessageWindow window;
    int depth = 0;
    window.OnMessage(WM_TEST, [&](WPARAM, LPARAM) { return ++depth; });
    ASSERT_TRUE(window.Create("TestWindow", "direct"));
    EXPECT_EQ(SendMessage(window.GetHwnd(), WM_TEST, 0, 0), 1);
    PostMessage(window.GetHwnd(), WM_TEST, 0, 0);
    EXPECT_EQ(depth, 1);  // posted: not yet
    PumpPendingMessages();
    EXPECT_EQ(depth, 2);
}

// Each window thread sends to the other from inside a handler. A thread that only waited for its
// answer would never serve the other's request, so a waiting send has to handle incoming sends.
TEST(MessageWindowTest, TwoThreadsSendingToEachOtherDoNotDeadlock) {
    // Filled in by the test thread after both windows exist and read by the window threads, hence
    // atomic. Both entries must be set before the first WM_TEST_DONE.
    std::atomic<HWND> other[2] = {nullptr, nullptr};
    std::promise<void> bothReady[2];
    std::shared_future<void> ready[2] = {bothReady[0].get_future().share(),
                                         bothReady[1].get_future().share()};
    std::atomic<int> served{0};
    auto setUp = [&](int me) {
        // me is copied since it is a parameter that is gone when setUp returns; the captured
        // locals of the test live on.
        return [&, me](MessageWindow& w) {
            w.OnMessage(WM_TEST, [&, me](WPARAM, LPARAM) {
                ++served;
                return static_cast<LRESULT>(100 + me);
            });
            // On WM_TEST_DONE each thread sends to the other one at the same time.
            w.OnMessage(WM_TEST_DONE,
                        [&, me](WPARAM, LPARAM) { return SendMessage(other[1 - me].load(), WM_TEST, 0, 0); });
        };
    };
    WindowThread a(setUp(0));
    WindowThread b(setUp(1));
    other[0] = a.Hwnd();
    other[1] = b.Hwnd();
    (void)ready;
    auto fromA = std::async(std::launch::async, [&] { return SendMessage(a.Hwnd(), WM_TEST_DONE, 0, 0); });
    auto fromB = std::async(std::launch::async, [&] { return SendMessage(b.Hwnd(), WM_TEST_DONE, 0, 0); });
    ASSERT_EQ(fromA.wait_for(5s), std::future_status::ready);
    ASSERT_EQ(fromB.wait_for(5s), std::future_status::ready);
    // Window a answers with what it got from b, 100 + 1, and b with what it got from a, 100 + 0.
    EXPECT_EQ(fromA.get(), 101);
    EXPECT_EQ(fromB.get(), 100);
    EXPECT_EQ(served.load(), 2);
}

// The test thread waits in SendMessage while the worker's handler sends back to a window of that
// same thread. Traced: 20 goes out, 21 comes back, mine answers 42, the worker adds 1 and returns
// 43.
TEST(MessageWindowTest, NestedSendBackToTheWaitingThreadIsServed) {
    MessageWindow mine;
    mine.OnMessage(WM_TEST, [](WPARAM w, LPARAM) { return static_cast<LRESULT>(w * 2); });
    ASSERT_TRUE(mine.Create("TestWindow", "mine"));
    HWND back = mine.GetHwnd();
    WindowThread worker([&](MessageWindow& w) {
        w.OnMessage(WM_TEST, [&](WPARAM v, LPARAM) { return SendMessage(back, WM_TEST, v + 1, 0) + 1; });
    });
    EXPECT_EQ(SendMessage(worker.Hwnd(), WM_TEST, 20, 0), 43);
}

TEST(MessageWindowTest, SendTimesOutOnABusyWindowAndSkipsTheAbandonedRequest) {
    std::atomic<int> handled{0};
    std::promise<void> release, started;
    std::shared_future<void> released = release.get_future().share();
    WindowThread busy([&](MessageWindow& w) {
        w.OnMessage(WM_TEST, [&](WPARAM, LPARAM) {
            started.set_value();
            released.wait();
            return 0;
        });
        w.OnMessage(WM_TEST + 1, [&](WPARAM, LPARAM) {
            ++handled;
            return 1;
        });
    });
    PostMessage(busy.Hwnd(), WM_TEST, 0, 0);  // keeps the owner thread busy
    // Waits until the handler is really running; otherwise the timed send could be served before
    // the owner is busy.
    started.get_future().wait();
    // The send gives up once its time-out has passed, and not much later. Should it wait on, the owner is
    // let go at that limit, so that the test fails then instead of hanging.
    const auto timeOut = 100ms;
    std::promise<void> sent;
    std::thread backstop([&, done = sent.get_future()] {
        if (done.wait_for(kelo::test::TimeOutLimit(timeOut)) == std::future_status::timeout)
            release.set_value();
    });
    // A marker value: a send that times out must return 0 and leave result alone.
    LRESULT result = 77;
    kelo::test::Stopwatch watch;
    EXPECT_EQ(SendMessageTimeout(busy.Hwnd(), WM_TEST + 1, 0, 0, SMTO_ABORTIFHUNG | SMTO_BLOCK,
                                 static_cast<UINT>(timeOut.count()), &result),
              0);
    EXPECT_TRUE(kelo::test::TookTimeOut(watch.Elapsed(), timeOut));
    sent.set_value();
    backstop.join();
    EXPECT_EQ(result, 77);
    // A promise can be set only once, so this asks whether the backstop has already released the
    // owner. The backstop is joined first, which leaves no race between the two.
    if (released.wait_for(0s) != std::future_status::ready) release.set_value();
    // The owner is free again and would meet the abandoned request before this one. handled would
    // then be 2, so a count of 1 shows that it was skipped.
    EXPECT_EQ(SendMessageTimeout(busy.Hwnd(), WM_TEST + 1, 0, 0, SMTO_NORMAL, 5000, &result), 1);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(handled.load(), 1);  // the abandoned send never ran
}

// Posting a record hands over its ownership, whether or not the post succeeds. Each step below
// uses up one record, 5 to 9, and freed must rise by exactly one each time.
TEST(MessageWindowTest, PostedRecordsAreFreedOnEveryPath) {
    std::atomic<int> freed{0};
    int seenValue = 0;
    {
        MessageWindow window;
        window.OnMessage(WM_TEST, [&](WPARAM, LPARAM l) {
            seenValue = reinterpret_cast<Counted*>(l)->m_value;
            return 0;
        });
        ASSERT_TRUE(window.Create("TestWindow", "records"));
        // Delivered: the handler borrows it, the layer frees it.
        EXPECT_TRUE(PostMessage(window.GetHwnd(), WM_TEST, 0, std::make_unique<Counted>(freed, 5)));
        PumpPendingMessages();
        EXPECT_EQ(seenValue, 5);
        EXPECT_EQ(freed.load(), 1);
        // Queued, then the window goes before the loop runs.
        EXPECT_TRUE(PostMessage(window.GetHwnd(), WM_TEST, 0, std::make_unique<Counted>(freed, 6)));
        HWND gone = window.GetHwnd();
        window.Destroy();
        PumpPendingMessages();
        // Still 5: the record with 6 was freed without its handler being called.
        EXPECT_EQ(seenValue, 5);
        EXPECT_EQ(freed.load(), 2);
        // Posted to a window that no longer exists.
        EXPECT_FALSE(PostMessage(gone, WM_TEST, 0, std::make_unique<Counted>(freed, 7)));
        EXPECT_EQ(freed.load(), 3);
        EXPECT_FALSE(PostMessage(nullptr, WM_TEST, 0, std::make_unique<Counted>(freed, 8)));
        EXPECT_EQ(freed.load(), 4);
    }
    // Queued to a thread that ends without running its loop again.
    HWND stranded = nullptr;
    std::promise<void> posted;
    std::thread owner([&] {
        MessageWindow window;
        window.Create("TestWindow", "stranded");
        stranded = window.GetHwnd();
        posted.set_value();
        std::this_thread::sleep_for(50ms);
    });
    posted.get_future().wait();
    // The result is not checked: within the 50 ms the record is queued, later it is refused, and
    // in both cases it must be freed by the time the thread has been joined.
    PostMessage(stranded, WM_TEST, 0, std::make_unique<Counted>(freed, 9));
    owner.join();
    EXPECT_EQ(freed.load(), 5);
    EXPECT_FALSE(IsWindow(stranded));
}

// A timer does not save up missed ticks. With a 10 ms period and a 200 ms stall, a queue of ticks
// would deliver about twenty afterwards; at most one is allowed.
TEST(MessageWindowTest, TimersTickWithAtMostOnePendingTick) {
    MessageWindow window;
    int ticks = 0;
    bool stall = false;
    window.OnMessage(WM_TIMER, [&](WPARAM id, LPARAM) {
        EXPECT_EQ(id, 101u);
        ++ticks;
        if (stall) {
            stall = false;
            std::this_thread::sleep_for(200ms);  // twenty periods pass while the loop is held up
        }
        return 0;
    });
    ASSERT_TRUE(window.Create("TestWindow", "timers"));
    EXPECT_EQ(window.SetTimer(101, 10), 101u);
    EXPECT_TRUE(PumpMessagesUntil([&] { return ticks >= 3; }, 5000));
    stall = true;
    EXPECT_TRUE(PumpMessagesUntil([&] { return !stall; }, 5000));
    int afterStall = ticks;
    PumpPendingMessages();
    EXPECT_LE(ticks - afterStall, 1);
    EXPECT_TRUE(window.KillTimer(101));
    EXPECT_FALSE(window.KillTimer(101));
    int stopped = ticks;
    // The condition is never true, so this pumps for the full 60 ms, six periods in which a timer
    // still alive would show itself.
    PumpMessagesUntil([] { return false; }, 60);
    EXPECT_EQ(ticks, stopped);
}

// A callback may kill its own timer while it runs. After the third tick the count must stand still
// for 60 ms, and killing the same id again reports false.
TEST(MessageWindowTest, ThreadTimersRunTheirCallback) {
    int ticks = 0;
    UINT_PTR id = SetThreadTimer(10, [&](UINT_PTR timer) {
        ++ticks;
        if (ticks == 3) {
            EXPECT_TRUE(KillThreadTimer(timer));
        }
    });
    ASSERT_NE(id, 0u);
    EXPECT_TRUE(PumpMessagesUntil([&] { return ticks == 3; }, 5000));
    PumpMessagesUntil([] { return false; }, 60);
    EXPECT_EQ(ticks, 3);
    EXPECT_FALSE(KillThreadTimer(id));
}

TEST(MessageWindowTest, CreateCloseAndQuit) {
    MessageWindow refused;
    // Answering WM_CREATE with -1 vetoes the window: Create fails and no handle remains.
    refused.OnMessage(WM_CREATE, [](WPARAM, LPARAM) { return -1; });
    EXPECT_FALSE(refused.Create("TestWindow", "refused"));
    EXPECT_EQ(refused.GetHwnd(), nullptr);

    MessageWindow window;
    std::vector<UINT> order;
    window.OnMessage(WM_DESTROY, [&](WPARAM, LPARAM) {
        order.push_back(WM_DESTROY);
        PostQuitMessage(3);
        return 0;
    });
    window.OnMessage(WM_NCDESTROY, [&](WPARAM, LPARAM) {
        order.push_back(WM_NCDESTROY);
        return 0;
    });
    ASSERT_TRUE(window.Create("TestWindow", "closing"));
    HWND hwnd = window.GetHwnd();
    EXPECT_TRUE(IsWindow(hwnd));
    PostMessage(hwnd, WM_CLOSE, 0, 0);  // default handling destroys the window
    // The close request leads to WM_DESTROY, whose handler posts quit code 3, and the loop returns
    // that code. WM_NCDESTROY is still delivered, after WM_DESTROY.
    EXPECT_EQ(RunMessageLoop(), 3);
    EXPECT_EQ(order, (std::vector<UINT>{WM_DESTROY, WM_NCDESTROY}));
    EXPECT_FALSE(IsWindow(hwnd));
    EXPECT_EQ(SendMessage(hwnd, WM_TEST, 0, 0), 0);
}

TEST(MessageWindowTest, FdWatchCallsBackOnTheLoop) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    int calls = 0;
    UINT_PTR watch = AddFdWatch(fds[0], 1 /* G_IO_IN */, [&](int fd, unsigned) {
        char c;
        // The byte must be consumed: while it stays in the pipe the descriptor remains readable
        // and the callback would run again.
        EXPECT_EQ(read(fd, &c, 1), 1);
        ++calls;
        // Returning true keeps the watch, which is why RemoveFdWatch still finds it below.
        return true;
    });
    ASSERT_NE(watch, 0u);
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    EXPECT_TRUE(PumpMessagesUntil([&] { return calls == 1; }, 5000));
    EXPECT_TRUE(RemoveFdWatch(watch));
    // Makes the descriptor readable again after the watch is gone; calls must stay at 1.
    ASSERT_EQ(write(fds[1], "y", 1), 1);
    PumpMessagesUntil([] { return false; }, 30);
    EXPECT_EQ(calls, 1);
    close(fds[0]);
    close(fds[1]);
}

}  // namespace
