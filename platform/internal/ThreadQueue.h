#pragma once
// The per-thread queue behind the message loop, and the table of local windows.

#include <glib.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "platform/MessageLoop.h"
#include "platform/MessageWindow.h"

namespace kelo::detail {

struct ThreadQueue;

// A send handed to another thread. The sender waits until it is done; when the sender gives up before the
// receiver starts it, the receiver skips it (its lParam may point into the sender's stack).
struct SendRequest {
    enum State { kPending, kRunning, kDone, kAbandoned };
    HWND hwnd = nullptr;
    UINT msg = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
    LRESULT result = 0;
    bool delivered = false;
    std::atomic<int> state{kPending};
    std::shared_ptr<ThreadQueue> sender;
};

struct PostedMessage {
    enum Kind { kWindow, kWindowTimer, kThreadTimer };
    Kind kind = kWindow;
    std::uint32_t serial = 0;
    UINT msg = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
    OwnedRecord record{nullptr, [](void*) {}};
    std::uint64_t generation = 0;
};

struct TimerState {
    GSource* source = nullptr;
    bool pending = false;
    std::uint64_t generation = 0;
    TimerProc callback;  // thread timers only
};

struct ThreadQueue : std::enable_shared_from_this<ThreadQueue> {
    ThreadQueue();
    ~ThreadQueue();
    void Shutdown();  // at thread end: frees what is queued, fails waiting senders

    // Any thread.
    bool PushPosted(PostedMessage&& message);
    bool PushSend(const std::shared_ptr<SendRequest>& request);
    void Wake();    // the event descriptor, for a thread waiting in a send
    void Wakeup();  // the GLib loop

    // Owner thread.
    void ServeSends();
    bool HasWork();
    void DispatchPosted();

    std::thread::id owner;
    GMainContext* context = nullptr;
    bool ownsContext = false;
    GSource* source = nullptr;
    int eventFd = -1;

    std::mutex lock;  // guards posted, sends, alive
    std::deque<PostedMessage> posted;
    std::deque<std::shared_ptr<SendRequest>> sends;
    bool alive = true;

    // Owner thread only.
    bool quit = false;
    int quitCode = 0;
    std::map<std::pair<std::uint32_t, UINT_PTR>, TimerState> windowTimers;
    std::map<UINT_PTR, TimerState> threadTimers;
    std::map<UINT_PTR, GSource*> fdWatches;
};

// The calling thread's queue, made on first use.
std::shared_ptr<ThreadQueue> CurrentQueue();

struct WindowEntry {
    MessageWindow* window = nullptr;  // touched on the owner thread only
    std::shared_ptr<ThreadQueue> queue;
    std::string className;
    std::string title;
    bool published = false;
    std::set<UINT> remoteAllowed;
};

std::shared_ptr<WindowEntry> FindWindowEntry(std::uint32_t serial);
std::uint32_t AddWindowEntry(const std::shared_ptr<WindowEntry>& entry);
void RemoveWindowEntry(std::uint32_t serial);
std::mutex& WindowTableLock();

// Owner thread: calls the window procedure of a live local window; false when it is gone.
bool CallWindow(std::uint32_t serial, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result);
void KillWindowTimers(ThreadQueue& queue, std::uint32_t serial);
void RemoveWindowsOfQueue(ThreadQueue* queue);
UINT_PTR StartWindowTimer(std::uint32_t serial, UINT_PTR id, UINT periodMs);
bool StopWindowTimer(std::uint32_t serial, UINT_PTR id);

}  // namespace kelo::detail
