#pragma once
// One message loop per thread, on that thread's GLib GMainContext: the main thread uses GLib's default
// context (so GTK windows share the loop), every other thread gets a context of its own, pushed as its
// thread default the first time the thread uses the layer. Windows (MessageWindow.h), their timers, thread
// timers and descriptor watches all live on the loop of the thread that made them.

#include <functional>

#include "platform/WinTypes.h"

typedef struct _GMainContext GMainContext;

namespace kelo {

// Runs the calling thread's loop until PostQuitMessage is called on this thread; returns its exit code.
// Messages still queued stay queued (and their records are freed when the thread ends).
int RunMessageLoop();

// Asks the calling thread's loop to end (the WM_QUIT of this thread). Outside RunMessageLoop it has no effect
// beyond ending the next RunMessageLoop at once.
void PostQuitMessage(int exitCode);

// Whether PostQuitMessage was called on this thread and RunMessageLoop has not ended for it yet. Nested
// loops (modal dialogs) end on it and leave it posted for the outer loop.
bool IsQuitPosted();

// Serves the calling thread's loop until done() is true or timeoutMs passes (-1: no limit). Returns done().
// For tests and for waits that must keep the thread's windows answering.
bool PumpMessagesUntil(const std::function<bool()>& done, int timeoutMs);

// Serves whatever is ready now without waiting.
void PumpPendingMessages();

// Window-less timers on the calling thread's loop (SetTimer with a callback). Returns a non-zero id, 0 on
// failure. The callback runs on this thread; at most one tick is pending at a time.
using TimerProc = std::function<void(UINT_PTR timerId)>;
UINT_PTR SetThreadTimer(UINT periodMs, TimerProc callback);
// Only from the thread that set it. Returns false for an unknown id.
bool KillThreadTimer(UINT_PTR timerId);

// Calls callback on this thread's loop whenever fd is ready for the given events (G_IO_IN = 1, G_IO_OUT = 4,
// G_IO_ERR = 8, G_IO_HUP = 16). The callback returns false to end the watch. The fd stays the caller's.
using FdCallback = std::function<bool(int fd, unsigned events)>;
UINT_PTR AddFdWatch(int fd, unsigned events, FdCallback callback);
bool RemoveFdWatch(UINT_PTR watchId);

// The GMainContext of the calling thread's loop (borrowed; for GLib/GTK code that attaches its own sources).
GMainContext* ThreadMainContext();

}  // namespace kelo
