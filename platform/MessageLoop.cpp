/*
 * Gives each thread a Windows-style message queue on top of a GLib main context. Posted messages
 * and sends from other threads land in the thread's ThreadQueue, and a GLib source of its own
 * delivers them when the context is iterated. Timers and descriptor watches are further sources in
 * that context; a timer only posts a tick, which then takes its turn among the messages. The queue
 * is made at the thread's first use and taken apart when the thread ends. Sends are answered only
 * while the thread iterates its context or waits in WaitFdServingSends with serveSends set.
 */
#include "platform/MessageLoop.h"

#include <glib-unix.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/internal/ThreadQueue.h"
#include "platform/internal/WindowCore.h"

namespace kelo {
namespace detail {
namespace {

// base must stay the first member: GLib allocates the whole struct but hands the callbacks a
// GSource pointer, which they cast back.
struct QueueSource {
    GSource base;
    ThreadQueue* queue;
};

// A timeout of -1 means the queue asks for no timed wake-up; a push wakes the context instead.
// SourceCheck asks again after the poll, to catch what arrived during it.
gboolean SourcePrepare(GSource* source, gint* timeout) {
    *timeout = -1;
    return reinterpret_cast<QueueSource*>(source)->queue->HasWork();
}

gboolean SourceCheck(GSource* source) {
    return reinterpret_cast<QueueSource*>(source)->queue->HasWork();
}

gboolean SourceDispatch(GSource* source, GSourceFunc, gpointer) {
    ThreadQueue* queue = reinterpret_cast<QueueSource*>(source)->queue;
    queue->ServeSends();
    queue->DispatchPosted();
    return G_SOURCE_CONTINUE;
}

GSourceFuncs g_queueSourceFuncs = {SourcePrepare, SourceCheck, SourceDispatch, nullptr, nullptr, nullptr};

// Runs the queue's shutdown when the thread ends, so queued records are freed and waiting senders released.
struct QueueHolder {
    std::shared_ptr<ThreadQueue> queue;
    ~QueueHolder() {
        if (queue) queue->Shutdown();
    }
};
thread_local QueueHolder t_holder;

// Holds the timer's keys and not a pointer to its state, because the map entry may be erased or
// restarted while the source still exists. serial is 0 for a thread timer.
struct TimerTag {
    ThreadQueue* queue;
    bool thread;
    std::uint32_t serial;
    UINT_PTR id;
    std::uint64_t generation;
};

gboolean TimerFired(gpointer data) {
    auto* tag = static_cast<TimerTag*>(data);
    ThreadQueue& queue = *tag->queue;
    TimerState* state = nullptr;
    if (tag->thread) {
        auto it = queue.threadTimers.find(tag->id);
        if (it != queue.threadTimers.end()) state = &it->second;
    } else {
        auto it = queue.windowTimers.find({tag->serial, tag->id});
        if (it != queue.windowTimers.end()) state = &it->second;
    }
    // The entry is gone or belongs to a later start under the same id, so this source ends itself.
    if (!state || state->generation != tag->generation) return G_SOURCE_REMOVE;
    // At most one tick per timer is queued. A 10 ms timer whose handler takes 50 ms finds one tick
    // waiting afterwards, not five.
    if (state->pending) return G_SOURCE_CONTINUE;
    state->pending = true;
    PostedMessage tick;
    tick.kind = tag->thread ? PostedMessage::kThreadTimer : PostedMessage::kWindowTimer;
    tick.serial = tag->serial;
    tick.msg = WM_TIMER;
    tick.wParam = tag->id;
    tick.generation = tag->generation;
    queue.PushPosted(std::move(tick));
    return G_SOURCE_CONTINUE;
}

std::atomic<std::uint64_t> g_nextGeneration{1};
std::atomic<UINT_PTR> g_nextThreadTimer{1};
std::atomic<UINT_PTR> g_nextWatch{1};

// A period of 0 becomes 1 ms, so the timer is not ready at every pass. The source owns its tag and
// deletes it when destroyed; the caller owns the returned reference, which DropSource gives back.
GSource* StartTimerSource(ThreadQueue& queue, bool thread, std::uint32_t serial, UINT_PTR id, UINT periodMs,
                          std::uint64_t generation) {
    GSource* source = g_timeout_source_new(periodMs ? periodMs : 1);
    auto* tag = new TimerTag{&queue, thread, serial, id, generation};
    g_source_set_callback(source, TimerFired, tag, [](gpointer p) { delete static_cast<TimerTag*>(p); });
    g_source_attach(source, queue.context);
    return source;
}

// Destroying detaches the source from its context, while unref returns our own reference; both are
// needed. The pointer is cleared, so a second call does nothing.
void DropSource(GSource*& source) {
    if (!source) return;
    g_source_destroy(source);
    g_source_unref(source);
    source = nullptr;
}

}  // namespace

// The monotonic clock keeps deadlines right when the system time is set.
std::int64_t NowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

ThreadQueue::ThreadQueue() : owner(std::this_thread::get_id()) {
    eventFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Process id and thread id are equal only on the main thread. It takes GLib's default context,
    // so other GLib code there shares the loop. Any other thread keeps a context it already has as
    // its default, or gets a new one that Shutdown must pop again.
    if (getpid() == gettid()) {
        context = g_main_context_ref(g_main_context_default());
    } else if (GMainContext* current = g_main_context_get_thread_default()) {
        context = g_main_context_ref(current);
    } else {
        context = g_main_context_new();
        g_main_context_push_thread_default(context);
        ownsContext = true;
    }
    source = g_source_new(&g_queueSourceFuncs, sizeof(QueueSource));
    reinterpret_cast<QueueSource*>(source)->queue = this;
    // A handler may run a nested loop, such as PumpMessagesUntil. Without this flag GLib would
    // hold the source back during its own dispatch, and the nested loop would deliver no messages.
    g_source_set_can_recurse(source, TRUE);
    g_source_attach(source, context);
}

ThreadQueue::~ThreadQueue() {
    if (eventFd >= 0) close(eventFd);
}

// Clearing alive and emptying both queues happen under one lock, so a later push is refused and
// nothing slips in between. The rest runs outside the lock. The context is released last because
// the sources are attached to it.
void ThreadQueue::Shutdown() {
    std::deque<PostedMessage> droppedPosts;
    std::deque<std::shared_ptr<SendRequest>> droppedSends;
    {
        std::lock_guard<std::mutex> hold(lock);
        if (!alive) return;
        alive = false;
        droppedPosts.swap(posted);
        droppedSends.swap(sends);
    }
    for (auto& request : droppedSends) {
        request->delivered = false;
        // delivered is set before the state becomes kDone, so a thread that sees kDone reads the
        // final answer.
        request->state.store(SendRequest::kDone);
        request->sender->Wake();
    }
    droppedPosts.clear();  // frees the records they own
    for (auto& [key, timer] : windowTimers) DropSource(timer.source);
    for (auto& [key, timer] : threadTimers) DropSource(timer.source);
    for (auto& [key, watch] : fdWatches) DropSource(watch);
    windowTimers.clear();
    threadTimers.clear();
    fdWatches.clear();
    RemoveWindowsOfQueue(this);  // windows of a thread that ended are gone
    DropSource(source);
    if (ownsContext) {
        g_main_context_pop_thread_default(context);
    }
    g_main_context_unref(context);
    context = nullptr;
}

bool ThreadQueue::PushPosted(PostedMessage&& message) {
    std::lock_guard<std::mutex> hold(lock);
    if (!alive) return false;
    posted.push_back(std::move(message));
    // Still under the lock: while alive is true, Shutdown cannot have released the context.
    g_main_context_wakeup(context);
    return true;
}

// The receiving thread may be sleeping in either of two places, so both are woken: its context,
// and the event descriptor that WaitFdServingSends polls.
bool ThreadQueue::PushSend(const std::shared_ptr<SendRequest>& request) {
    std::lock_guard<std::mutex> hold(lock);
    if (!alive) return false;
    sends.push_back(request);
    g_main_context_wakeup(context);
    Wake();
    return true;
}

// Takes no lock, since the descriptor stays open until the destructor. Several wakes before a read
// add up in the counter and are drained by one read.
void ThreadQueue::Wake() {
    std::uint64_t one = 1;
    ssize_t ignored = write(eventFd, &one, sizeof one);
    (void)ignored;
}

void ThreadQueue::Wakeup() {
    std::lock_guard<std::mutex> hold(lock);
    if (alive) g_main_context_wakeup(context);
}

bool ThreadQueue::HasWork() {
    std::lock_guard<std::mutex> hold(lock);
    return !posted.empty() || !sends.empty();
}

// Takes one request at a time and releases the lock before calling the window, whose handler may
// itself post or send.
void ThreadQueue::ServeSends() {
    for (;;) {
        std::shared_ptr<SendRequest> request;
        {
            std::lock_guard<std::mutex> hold(lock);
            if (sends.empty()) return;
            request = std::move(sends.front());
            sends.pop_front();
        }
        int expected = SendRequest::kPending;
        // Claims the request in one atomic step; one that is no longer pending is skipped and
        // never run.
        if (!request->state.compare_exchange_strong(expected, SendRequest::kRunning)) continue;
        LRESULT result = 0;
        request->delivered =
            CallWindow(HwndSerial(request->hwnd), request->msg, request->wParam, request->lParam, &result);
        request->result = result;
        request->state.store(SendRequest::kDone);
        request->sender->Wake();
    }
}

void ThreadQueue::DispatchPosted() {
    size_t count;
    {
        std::lock_guard<std::mutex> hold(lock);
        count = posted.size();
    }
    // Only what was queued when the dispatch began, so that timers and other sources get their turn.
    for (size_t i = 0; i < count; ++i) {
        // Looked at before each posted message, so a blocked sender does not wait for the whole
        // batch.
        ServeSends();
        PostedMessage message;
        {
            std::lock_guard<std::mutex> hold(lock);
            // A nested loop inside an earlier handler may have taken the rest, so count can be too
            // high.
            if (posted.empty()) return;
            message = std::move(posted.front());
            posted.pop_front();
        }
        LRESULT ignored = 0;
        switch (message.kind) {
            case PostedMessage::kWindow: {
                // The message keeps its record until this pass of the loop ends, so the pointer in
                // lParam is good for the duration of the call.
                LPARAM lParam =
                    message.record ? reinterpret_cast<LPARAM>(message.record.get()) : message.lParam;
                CallWindow(message.serial, message.msg, message.wParam, lParam, &ignored);
                break;
            }
            case PostedMessage::kWindowTimer: {
                auto it = windowTimers.find({message.serial, message.wParam});
                // Drops a tick that was queued before its timer was stopped or restarted: after a
                // restart as generation 8, a waiting tick of generation 7 no longer matches.
                if (it == windowTimers.end() || it->second.generation != message.generation) break;
                // Cleared before the call, so the timer can tick again in a nested loop that the
                // handler runs.
                it->second.pending = false;
                CallWindow(message.serial, WM_TIMER, message.wParam, 0, &ignored);
                break;
            }
            case PostedMessage::kThreadTimer: {
                auto it = threadTimers.find(message.wParam);
                if (it == threadTimers.end() || it->second.generation != message.generation) break;
                it->second.pending = false;
                TimerProc callback = it->second.callback;  // the callback may kill its own timer
                if (callback) callback(message.wParam);
                break;
            }
        }
        // Messages still queued stay there for a later loop.
        if (quit) return;
    }
}

// Makes the queue on first use. The constructor records the calling thread as owner and picks its
// context, so a queue has to be created on the thread it serves.
std::shared_ptr<ThreadQueue> CurrentQueue() {
    if (!t_holder.queue) t_holder.queue = std::make_shared<ThreadQueue>();
    return t_holder.queue;
}

// Starting an id that already runs replaces it: the old source is dropped, and the new generation
// makes its queued tick stale. The timer belongs to the calling thread's queue.
UINT_PTR StartWindowTimer(std::uint32_t serial, UINT_PTR id, UINT periodMs) {
    auto queue = CurrentQueue();
    TimerState& state = queue->windowTimers[{serial, id}];
    DropSource(state.source);
    state.pending = false;
    state.generation = g_nextGeneration++;
    state.source = StartTimerSource(*queue, false, serial, id, periodMs, state.generation);
    return id;
}

// Searches only the calling thread's queue, so a timer started on another thread is not found and
// gives false.
bool StopWindowTimer(std::uint32_t serial, UINT_PTR id) {
    auto queue = CurrentQueue();
    auto it = queue->windowTimers.find({serial, id});
    if (it == queue->windowTimers.end()) return false;
    DropSource(it->second.source);
    queue->windowTimers.erase(it);
    return true;
}

void KillWindowTimers(ThreadQueue& queue, std::uint32_t serial) {
    for (auto it = queue.windowTimers.begin(); it != queue.windowTimers.end();) {
        if (it->first.first == serial) {
            DropSource(it->second.source);
            it = queue.windowTimers.erase(it);
        } else {
            ++it;
        }
    }
}

// Returns 1 when fd is ready, or on a wake-up if fd is negative; 0 when the deadline has passed;
// -1 when poll fails. The deadline is a point on NowMs's clock, and a negative one waits without
// end. With a deadline of 5000 at time 4700, poll gets 300 ms; each round works this out afresh,
// also after a signal.
int WaitFdServingSends(int fd, short events, std::int64_t deadlineMs, bool serveSends) {
    auto queue = CurrentQueue();
    for (;;) {
        if (serveSends) queue->ServeSends();
        pollfd fds[2] = {{queue->eventFd, POLLIN, 0}, {fd, events, 0}};
        int count = fd >= 0 ? 2 : 1;
        int timeout = -1;
        if (deadlineMs >= 0) {
            std::int64_t left = deadlineMs - NowMs();
            if (left < 0) left = 0;
            timeout = static_cast<int>(left);
        }
        int ready = poll(fds, count, timeout);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        // fd is looked at first. A wake-up that came together with it is left unread and ends the
        // next poll at once, so it is not lost.
        if (fd >= 0 && fds[1].revents) return 1;
        if (fds[0].revents) {
            std::uint64_t drained;
            ssize_t ignored = read(queue->eventFd, &drained, sizeof drained);
            (void)ignored;
            if (fd < 0) return 1;
        }
        if (deadlineMs >= 0 && NowMs() >= deadlineMs) return 0;
    }
}

}  // namespace detail

// The flag is reset on the way out, so one PostQuitMessage ends one loop: in nested loops the
// inner one returns and the outer goes on.
int RunMessageLoop() {
    auto queue = detail::CurrentQueue();
    while (!queue->quit) g_main_context_iteration(queue->context, TRUE);
    queue->quit = false;
    return queue->quitCode;
}

// Acts on the calling thread's own queue. The loop ends once the handler now running has returned.
void PostQuitMessage(int exitCode) {
    auto queue = detail::CurrentQueue();
    queue->quit = true;
    queue->quitCode = exitCode;
    g_main_context_wakeup(queue->context);
}

bool IsQuitPosted() {
    return detail::CurrentQueue()->quit;
}

// done() is asked before the clock, so a timeout of 0 still tests it once; a negative timeout
// waits without end. A posted quit does not end this wait, and its flag stays set for the
// enclosing RunMessageLoop.
bool PumpMessagesUntil(const std::function<bool()>& done, int timeoutMs) {
    auto queue = detail::CurrentQueue();
    std::int64_t deadline = timeoutMs < 0 ? -1 : detail::NowMs() + timeoutMs;
    // A short tick keeps done() looked at when it depends on other threads that do not wake this loop.
    GSource* tick = g_timeout_source_new(5);
    g_source_set_callback(
        tick, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
    g_source_attach(tick, queue->context);
    bool result = false;
    for (;;) {
        if (done()) {
            result = true;
            break;
        }
        if (deadline >= 0 && detail::NowMs() >= deadline) break;
        g_main_context_iteration(queue->context, TRUE);
    }
    g_source_destroy(tick);
    g_source_unref(tick);
    return result;
}

// Stops at the first pass that finds nothing to dispatch. The bound of 1000 passes lets the caller
// go on even when some source is ready every time.
void PumpPendingMessages() {
    auto queue = detail::CurrentQueue();
    for (int i = 0; i < 1000 && g_main_context_iteration(queue->context, FALSE); ++i) {
    }
}

UINT_PTR SetThreadTimer(UINT periodMs, TimerProc callback) {
    if (!callback) return 0;
    auto queue = detail::CurrentQueue();
    // The counter starts at 1, which leaves 0 free to mean failure.
    UINT_PTR id = detail::g_nextThreadTimer++;
    detail::TimerState& state = queue->threadTimers[id];
    state.callback = std::move(callback);
    state.generation = detail::g_nextGeneration++;
    state.source = detail::StartTimerSource(*queue, true, 0, id, periodMs, state.generation);
    return id;
}

// A tick already queued needs no removal: DispatchPosted finds no entry for it and drops it.
bool KillThreadTimer(UINT_PTR timerId) {
    auto queue = detail::CurrentQueue();
    auto it = queue->threadTimers.find(timerId);
    if (it == queue->threadTimers.end()) return false;
    detail::DropSource(it->second.source);
    queue->threadTimers.erase(it);
    return true;
}

namespace {
// The id lets a watch whose callback answers false find and erase its own entry in fdWatches.
struct WatchTag {
    FdCallback callback;
    UINT_PTR id;
};
}  // namespace

// The watch lasts until its callback returns false or RemoveFdWatch is called. The callback runs
// on the thread that added it, whenever that thread's context is iterated.
UINT_PTR AddFdWatch(int fd, unsigned events, FdCallback callback) {
    if (fd < 0 || !callback) return 0;
    auto queue = detail::CurrentQueue();
    GSource* source = g_unix_fd_source_new(fd, static_cast<GIOCondition>(events));
    UINT_PTR id = detail::g_nextWatch++;
    auto* tag = new WatchTag{std::move(callback), id};
    g_source_set_callback(source,
                          G_SOURCE_FUNC(+[](gint fdReady, GIOCondition condition, gpointer data) -> gboolean {
                              auto* watch = static_cast<WatchTag*>(data);
                              if (watch->callback(fdReady, condition)) return G_SOURCE_CONTINUE;
                              auto q = detail::CurrentQueue();
                              // Looked up only after the callback, which may have removed the
                              // watch itself; the entry's reference has then already been given
                              // back and must not be released twice.
                              auto it = q->fdWatches.find(watch->id);
                              if (it != q->fdWatches.end()) {
                                  g_source_unref(it->second);
                                  q->fdWatches.erase(it);
                              }
                              return G_SOURCE_REMOVE;
                          }),
                          tag, [](gpointer p) { delete static_cast<WatchTag*>(p); });
    g_source_attach(source, queue->context);
    queue->fdWatches[id] = source;
    return id;
}

bool RemoveFdWatch(UINT_PTR watchId) {
    auto queue = detail::CurrentQueue();
    auto it = queue->fdWatches.find(watchId);
    if (it == queue->fdWatches.end()) return false;
    detail::DropSource(it->second);
    queue->fdWatches.erase(it);
    return true;
}

// The pointer is lent: no reference is added, and the queue releases its own when the thread ends.
GMainContext* ThreadMainContext() {
    return detail::CurrentQueue()->context;
}

}  // namespace kelo
