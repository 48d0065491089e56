/*
 * Implements global hot keys as key grabs on the X root window. Registering and unregistering are
 * packed into jobs for one detached thread that works the display connection, and the caller waits
 * for the answer. The same thread reads key presses, compares them with its table of grabs and
 * posts WM_HOTKEY to the matching window. When the connection is lost the thread is marked dead,
 * and the next call starts a new one with an empty table.
 */
#include "platform/HotKey.h"

#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "platform/MessageWindow.h"
#include "platform/ThreadName.h"

namespace kelo {
namespace {

// Letters map to the lower-case keysym, since Shift travels in the modifier mask instead. 0x74,
// for example, gives XK_F1 + 4, which is XK_F5. NoSymbol makes the registration fail.
KeySym VirtualKeyToKeySym(UINT vk) {
    if (vk >= 'A' && vk <= 'Z') return XK_a + (vk - 'A');
    if (vk >= '0' && vk <= '9') return XK_0 + (vk - '0');
    if (vk >= 0x70 && vk <= 0x7B) return XK_F1 + (vk - 0x70);
    switch (vk) {
        case 0x20:
            return XK_space;
        case 0x25:
            return XK_Left;
        case 0x26:
            return XK_Up;
        case 0x27:
            return XK_Right;
        case 0x28:
            return XK_Down;
    }
    return NoSymbol;
}

// Yields the same three bits that Run keeps of an event's state, so the two can be compared
// directly.
unsigned ModifierMask(UINT modifiers) {
    unsigned mask = 0;
    if (modifiers & MOD_ALT) mask |= Mod1Mask;
    if (modifiers & MOD_CONTROL) mask |= ControlMask;
    if (modifiers & MOD_SHIFT) mask |= ShiftMask;
    return mask;
}

// Caps Lock and Num Lock must not stop the key from matching.
const unsigned kLockVariants[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};

// An Xlib error handler gets no context of its own, so the outcome of a grab comes back through
// this flag. BadAccess is the server's answer when another client already holds the key.
bool g_grabFailed = false;
int RecordGrabError(Display*, XErrorEvent* error) {
    if (error->error_code == BadAccess || error->error_code == BadValue) g_grabFailed = true;
    return 0;
}

// keycode and mask are what a press is compared with; modifiers and vk are kept as the caller gave
// them, because they go back in lParam.
struct Grab {
    HWND hwnd;
    int id;
    KeyCode keycode;
    unsigned mask;
    UINT modifiers;
    UINT vk;
};

// Xlib's I/O error handler is process-wide and by default ends the process. Ours returns for the hot-key
// connection (whose exit handler then marks it dead) and hands every other display to the handler before it.
std::atomic<::Display*> g_ourDisplay{nullptr};
XIOErrorHandler g_previousIoHandler = nullptr;
int ChainIoError(::Display* display) {
    if (display == g_ourDisplay.load()) return 0;
    return g_previousIoHandler ? g_previousIoHandler(display) : 0;
}

// Owns its own display connection; every Xlib call happens on its thread.
class HotKeyThread {
public:
    // One instance serves the whole process. A dead one is dropped without delete, since callers
    // may still be inside its Call; its grabs go with it, so the keys have to be registered again.
    static HotKeyThread* Get() {
        static std::mutex startLock;
        static HotKeyThread* instance = nullptr;  // lives until the process ends
        std::lock_guard<std::mutex> hold(startLock);
        if (instance && instance->Dead()) instance = nullptr;  // its server went away; left to itself
        if (!instance) {
            auto* candidate = new HotKeyThread();
            if (!candidate->Start()) {
                delete candidate;
                return nullptr;
            }
            instance = candidate;
        }
        return instance;
    }

    // Runs work on the X thread and returns its result.
    bool Call(std::function<bool(Display*)> work) {
        // The caller and the queue share the job, so it outlives whichever of them lets go first.
        auto job = std::make_shared<Job>();
        job->work = std::move(work);
        {
            std::lock_guard<std::mutex> hold(m_lock);
            m_jobs.push_back(job);
        }
        // The job is queued before the byte is written, so the woken thread finds it. The pipe
        // does not block: when it is full, a wake-up is already waiting in it.
        char c = 1;
        ssize_t ignored = write(m_wake[1], &c, 1);
        (void)ignored;
        std::unique_lock<std::mutex> hold(m_lock);
        m_done.wait(hold, [&] { return job->finished || m_dead; });
        return job->finished && job->result;
    }

    std::map<std::pair<HWND, int>, Grab> grabs;  // X thread only

private:
    struct Job {
        std::function<bool(Display*)> work;
        bool finished = false;
        bool result = false;
    };

    bool Start() {
        const char* name = getenv("DISPLAY");
        if (!name || !*name) return false;
        m_display = XOpenDisplay(name);
        if (!m_display) return false;
        // A lost server must not end the process (Xlib's default); the hot keys just stop.
        XSetIOErrorExitHandler(
            m_display,
            [](::Display*, void* self) {
                auto* thread = static_cast<HotKeyThread*>(self);
                std::lock_guard<std::mutex> hold(thread->m_lock);
                thread->m_dead = true;
                thread->m_done.notify_all();
            },
            this);
        g_ourDisplay = m_display;
        static std::once_flag chained;
        // Done once per process: a second installation would return ChainIoError itself as the
        // previous handler, and it would then call itself for every other display.
        std::call_once(chained, [] { g_previousIoHandler = XSetIOErrorHandler(ChainIoError); });
        if (pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
            XCloseDisplay(m_display);
            return false;
        }
        std::thread([this] { Run(); }).detach();
        return true;
    }

    bool Dead() {
        std::lock_guard<std::mutex> hold(m_lock);
        return m_dead;
    }

    // Each round handles the waiting events, then the queued jobs, and sleeps in poll only when
    // neither is left.
    void Run() {
        NameThisThread("hot-key");
        while (!Dead()) {
            while (!Dead() && XPending(m_display) > 0) {
                XEvent event;
                XNextEvent(m_display, &event);
                if (event.type != KeyPress) continue;
                // Drops the lock and mouse button bits. Ctrl+Alt with Num Lock on arrives as 0x1C
                // and becomes 0x0C, the mask stored in the grab.
                unsigned state = event.xkey.state & (ShiftMask | ControlMask | Mod1Mask);
                for (auto& [key, grab] : grabs) {
                    if (grab.keycode == event.xkey.keycode && grab.mask == state)
                        PostMessage(grab.hwnd, WM_HOTKEY, static_cast<WPARAM>(grab.id),
                                    MAKELPARAM(grab.modifiers, grab.vk));
                }
            }
            std::deque<std::shared_ptr<Job>> jobs;
            {
                std::lock_guard<std::mutex> hold(m_lock);
                jobs.swap(m_jobs);
            }
            for (auto& job : jobs) {
                // Runs without m_lock: the exit handler takes that lock when the connection breaks
                // during an Xlib call, and would otherwise block this thread on itself.
                bool result = job->work(m_display);
                std::lock_guard<std::mutex> hold(m_lock);
                job->result = result;
                job->finished = true;
            }
            if (!jobs.empty()) m_done.notify_all();
            pollfd fds[2] = {{ConnectionNumber(m_display), POLLIN, 0}, {m_wake[0], POLLIN, 0}};
            if (Dead()) break;
            XFlush(m_display);
            // The XSync calls inside the jobs may already have read events into Xlib's own queue.
            // Poll sees only the socket and would sleep over them.
            if (Dead() || XPending(m_display) > 0) continue;
            poll(fds, 2, -1);
            if (fds[1].revents) {
                char buf[64];
                while (read(m_wake[0], buf, sizeof buf) > 0) {
                }
            }
        }
    }

    Display* m_display = nullptr;
    bool m_dead = false;  // guarded by m_lock
    int m_wake[2] = {-1, -1};
    std::mutex m_lock;
    std::condition_variable m_done;
    std::deque<std::shared_ptr<Job>> m_jobs;
};

void Ungrab(Display* display, const Grab& grab) {
    Window root = DefaultRootWindow(display);
    for (unsigned variant : kLockVariants) XUngrabKey(display, grab.keycode, grab.mask | variant, root);
    XSync(display, False);
}

}  // namespace

bool RegisterHotKey(HWND hwnd, int id, UINT modifiers, UINT vk) {
    try {
        KeySym sym = VirtualKeyToKeySym(vk);
        if (!hwnd || sym == NoSymbol) return false;
        HotKeyThread* thread = HotKeyThread::Get();
        if (!thread) return false;
        return thread->Call([&](Display* display) {
            if (thread->grabs.count({hwnd, id})) return false;  // as Windows: the id is taken
            Grab grab{hwnd, id, XKeysymToKeycode(display, sym), ModifierMask(modifiers), modifiers, vk};
            if (grab.keycode == 0) return false;
            Window root = DefaultRootWindow(display);
            // Brings in the errors of earlier requests while the old handler is still set, so that
            // they do not count against this grab.
            XSync(display, False);
            g_grabFailed = false;
            auto previous = XSetErrorHandler(RecordGrabError);
            for (unsigned variant : kLockVariants)
                XGrabKey(display, grab.keycode, grab.mask | variant, root, False, GrabModeAsync,
                         GrabModeAsync);
            // XGrabKey has no reply. Only after this round trip have all errors of the four grabs
            // arrived, so the handler may not be put back sooner.
            XSync(display, False);
            XSetErrorHandler(previous);
            if (g_grabFailed) {
                // All or nothing: if one lock variant is refused, those that were granted are
                // given back.
                Ungrab(display, grab);
                return false;
            }
            thread->grabs[{hwnd, id}] = grab;
            return true;
        });
    } catch (...) {
        return false;
    }
}

// Only a pair of window and id found in the grab table counts; an unknown pair gives false and
// leaves the server's grabs alone.
bool UnregisterHotKey(HWND hwnd, int id) {
    try {
        HotKeyThread* thread = HotKeyThread::Get();
        if (!thread) return false;
        return thread->Call([&](Display* display) {
            auto it = thread->grabs.find({hwnd, id});
            if (it == thread->grabs.end()) return false;
            Ungrab(display, it->second);
            thread->grabs.erase(it);
            return true;
        });
    } catch (...) {
        return false;
    }
}

}  // namespace kelo
