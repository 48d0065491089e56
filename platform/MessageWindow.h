#pragma once
// Message windows: a message number with wParam and lParam, served by the thread that created the window.
//
// - PostMessage queues from any thread (and to a published window of another process).
// - SendMessage calls the window procedure directly on the owning thread; from another thread of this process
//   it hands the message over and blocks, and while it waits the sending thread still serves sends
//   addressed to its own windows, so two threads sending to each other do not deadlock. To a window of
//   another process it goes over that window's socket (WindowFinder.h).
// - Timers (SetTimer/KillTimer) deliver WM_TIMER with wParam = the timer id, one pending tick at most.
// - A record posted with PostMessage(hwnd, msg, wParam, std::unique_ptr<T>) belongs to the message: the
//   handler sees it as lParam for the duration of the call and the layer frees it afterwards, also when the
//   window is gone or the message is never delivered. Handlers copy what they keep.
//
// Threads: a MessageWindow is created, used (SetTimer, Destroy) and destroyed on one thread, its owner.
// Handles (HWND) may be used from any thread and any process.

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "platform/WinTypes.h"

namespace kelo {

class MessageWindow {
public:
    using Handler = std::function<LRESULT(WPARAM wParam, LPARAM lParam)>;

    MessageWindow();
    // Destroys the window when it still exists (on the owning thread).
    virtual ~MessageWindow();
    MessageWindow(const MessageWindow&) = delete;
    MessageWindow& operator=(const MessageWindow&) = delete;

    // Creates the window on the calling thread; WM_CREATE is sent before this returns and a result of -1
    // fails the creation. With publish, other processes of the same user can find it (class name and title,
    // EnumWindows/FindWindow) and send or post to it.
    bool Create(const std::string& className, const std::string& title, bool publish = false);
    // Sends WM_DESTROY and WM_NCDESTROY, then forgets the handle: later messages to it fail, queued records
    // are freed. The object may delete itself from its WM_NCDESTROY handler.
    void Destroy();

    HWND GetHwnd() const { return m_hwnd; }
    const std::string& GetClassName() const { return m_className; }
    std::string GetWindowText() const;
    // Also republishes the title for other processes.
    void SetWindowText(const std::string& title);

    // The handler table: the handler for msg replaces any earlier one. Handlers run on the owning thread.
    void OnMessage(UINT msg, Handler handler);

    // Messages of other processes reach the window only when allowed: WM_COPYDATA, WM_CLOSE and registered
    // messages (0xC000..0xFFFF) are; any other number must be allowed here, since its lParam from another
    // process is only a number.
    void AllowRemoteMessage(UINT msg);
    bool IsRemoteMessageAllowed(UINT msg) const;

    // Starts or restarts timer id with the period; returns id, 0 on failure. KillTimer: false when unknown.
    UINT_PTR SetTimer(UINT_PTR id, UINT periodMs);
    bool KillTimer(UINT_PTR id);

    // Every message goes through here: the handler table first, else DefWindowProc.
    virtual LRESULT WindowProc(UINT msg, WPARAM wParam, LPARAM lParam);
    // Default handling: WM_CLOSE destroys the window, everything else answers 0.
    LRESULT DefWindowProc(UINT msg, WPARAM wParam, LPARAM lParam);

private:
    HWND m_hwnd = nullptr;
    std::string m_className;
    std::map<UINT, Handler> m_handlers;
    std::set<UINT> m_remoteAllowed;
};

// Queues a message; false when the window does not exist (or its thread has ended).
BOOL PostMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

// Queues a message that owns a record: see above. Local windows only; the record is freed on every path.
using OwnedRecord = std::unique_ptr<void, void (*)(void*)>;
BOOL PostMessageOwned(HWND hwnd, UINT msg, WPARAM wParam, OwnedRecord record);
template <class T>
BOOL PostMessage(HWND hwnd, UINT msg, WPARAM wParam, std::unique_ptr<T> record) {
    return PostMessageOwned(hwnd, msg, wParam,
                            OwnedRecord(record.release(), [](void* p) { delete static_cast<T*>(p); }));
}

// Waits without limit (a window of another process: until it answers or its process goes). 0 on failure.
LRESULT SendMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);

// Returns non-zero when the window answered within timeoutMs, its answer in *result (may be null);
// 0 on failure or time-out. Flags: SMTO_BLOCK, SMTO_ABORTIFHUNG (no hang detection here: the time-out rules).
LRESULT SendMessageTimeout(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, UINT flags, UINT timeoutMs,
                           LRESULT* result);

// True while the handle names a live window (of this or another process).
bool IsWindow(HWND hwnd);
// Destroys a window of the calling thread; false for a window of another thread or process.
bool DestroyWindow(HWND hwnd);

}  // namespace kelo
