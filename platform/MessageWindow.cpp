/*
 * Routes messages through one process-wide table that maps a serial to a shared window entry; an
 * HWND carries the process id and that serial. Handles of another process go to the Remote
 * functions, while for a local one the entry's queue decides between a direct WindowProc call and
 * a request handed to the owning thread. The table lock guards the map and the entries' changing
 * fields, and is released before a window procedure runs or a window is published. Create enters
 * the window in the table before WM_CREATE, and Destroy takes it out between WM_DESTROY and
 * WM_NCDESTROY.
 */
#include "platform/MessageWindow.h"

#include <unistd.h>

#include <unordered_map>

#include "platform/WindowFinder.h"
#include "platform/internal/ThreadQueue.h"
#include "platform/internal/WindowCore.h"

namespace kelo {
namespace detail {
namespace {

// Never destroyed: connection threads may still look windows up while the process exits.
std::mutex& g_tableLock = *new std::mutex;
auto& g_table = *new std::unordered_map<std::uint32_t, std::shared_ptr<WindowEntry>>;
std::uint32_t g_nextSerial = 1;

bool IsThisProcess(HWND hwnd) {
    return HwndProcessId(hwnd) == static_cast<std::uint32_t>(getpid());
}

bool DefaultRemoteAllowed(UINT msg) {
    return msg == WM_COPYDATA || msg == WM_CLOSE ||
           (msg >= kRegisteredMessageFirst && msg <= kRegisteredMessageLast);
}

}  // namespace

// Holders must not call the table functions below: they take this same non-recursive mutex and
// would deadlock.
std::mutex& WindowTableLock() {
    return g_tableLock;
}

// The shared_ptr keeps the entry alive after the lock is released, even if the window is removed
// meanwhile. A found entry is therefore no promise of a live window; entry->window may be null.
std::shared_ptr<WindowEntry> FindWindowEntry(std::uint32_t serial) {
    std::lock_guard<std::mutex> hold(g_tableLock);
    auto it = g_table.find(serial);
    return it == g_table.end() ? nullptr : it->second;
}

std::uint32_t AddWindowEntry(const std::shared_ptr<WindowEntry>& entry) {
    std::lock_guard<std::mutex> hold(g_tableLock);
    std::uint32_t serial;
    // Skips 0 and serials still in use once the counter wraps: after 4294967295 the next value is
    // 0, which is rejected, then 1, or 2 if window 1 still exists.
    do {
        serial = g_nextSerial++;
    } while (serial == 0 || g_table.count(serial));
    g_table[serial] = entry;
    return serial;
}

void RemoveWindowEntry(std::uint32_t serial) {
    // Moved out under the lock so that unpublishing, and freeing the entry if this was the last
    // reference, happen after the lock is dropped.
    std::shared_ptr<WindowEntry> entry;
    {
        std::lock_guard<std::mutex> hold(g_tableLock);
        auto it = g_table.find(serial);
        if (it == g_table.end()) return;
        entry = std::move(it->second);
        g_table.erase(it);
    }
    if (entry->published) UnpublishWindow(serial);
}

void RemoveWindowsOfQueue(ThreadQueue* queue) {
    // Serials are collected first because RemoveWindowEntry takes the lock itself and erases from
    // the map being walked.
    std::vector<std::uint32_t> serials;
    {
        std::lock_guard<std::mutex> hold(g_tableLock);
        for (auto& [serial, entry] : g_table)
            if (entry->queue.get() == queue) serials.push_back(serial);
    }
    for (std::uint32_t serial : serials) RemoveWindowEntry(serial);
}

bool CallWindow(std::uint32_t serial, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT* result) {
    auto entry = FindWindowEntry(serial);
    // A window procedure runs only on its owner's thread, so a call from any other thread is
    // refused and *result stays untouched.
    if (!entry || !entry->window || entry->queue != CurrentQueue()) return false;
    *result = entry->window->WindowProc(msg, wParam, lParam);
    return true;
}

bool LocalWindowExists(std::uint32_t serial) {
    return FindWindowEntry(serial) != nullptr;
}

bool LocalWindowInfo(std::uint32_t serial, std::string* className, std::string* title) {
    std::lock_guard<std::mutex> hold(g_tableLock);
    auto it = g_table.find(serial);
    if (it == g_table.end()) return false;
    if (className) *className = it->second->className;
    if (title) *title = it->second->title;
    return true;
}

// An unpublished window refuses even the default messages. The check reads the entry's copy of the
// allowed set, so it never touches the MessageWindow object.
bool LocalRemoteAllowed(std::uint32_t serial, UINT msg) {
    std::lock_guard<std::mutex> hold(g_tableLock);
    auto it = g_table.find(serial);
    if (it == g_table.end() || !it->second->published) return false;
    return DefaultRemoteAllowed(msg) || it->second->remoteAllowed.count(msg) > 0;
}

namespace {

// Waits for a send handed to another thread of this process. Gives up at the deadline only while the
// receiver has not started it: its lParam may point into this thread's stack.
bool WaitSendDone(const std::shared_ptr<SendRequest>& request, std::int64_t deadline, bool serveSends) {
    for (;;) {
        if (request->state.load() == SendRequest::kDone) return true;
        int ready = WaitFdServingSends(-1, 0, deadline, serveSends);
        // Checked again because the receiver may have finished just as the wait ran out.
        if (request->state.load() == SendRequest::kDone) return true;
        if (ready == 0) {
            int expected = SendRequest::kPending;
            // The exchange settles the race with the receiver. With a 200 ms limit and a handler
            // running from 150 to 900 ms, it fails at 200, the deadline becomes unlimited, and the
            // send still succeeds at 900.
            if (request->state.compare_exchange_strong(expected, SendRequest::kAbandoned)) return false;
            deadline = -1;
        }
    }
}

bool SendImpl(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, UINT flags, std::int64_t timeoutMs,
              LRESULT* result) {
    if (!hwnd) return false;
    if (!IsThisProcess(hwnd)) return RemoteSend(hwnd, msg, wParam, lParam, flags, timeoutMs, result);
    std::uint32_t serial = HwndSerial(hwnd);
    auto entry = FindWindowEntry(serial);
    if (!entry) return false;
    auto queue = CurrentQueue();
    // On the owner's own thread the call is direct, so neither the flags nor the time-out apply to
    // it.
    if (entry->queue == queue) return CallWindow(serial, msg, wParam, lParam, result);
    auto request = std::make_shared<SendRequest>();
    request->hwnd = hwnd;
    request->msg = msg;
    request->wParam = wParam;
    request->lParam = lParam;
    request->sender = queue;
    if (!entry->queue->PushSend(request)) return false;
    // Dropped before blocking, so that a long wait does not keep a removed window's entry alive.
    entry.reset();
    std::int64_t deadline = timeoutMs < 0 ? -1 : NowMs() + timeoutMs;
    // SMTO_BLOCK stops this thread from serving incoming sends while it waits. A request can also
    // end as done but undelivered, which counts as failure.
    if (!WaitSendDone(request, deadline, (flags & SMTO_BLOCK) == 0) || !request->delivered) return false;
    *result = request->result;
    return true;
}

}  // namespace
}  // namespace detail

MessageWindow::MessageWindow() = default;

MessageWindow::~MessageWindow() {
    // No WM_DESTROY from here: a derived object is already gone. Call Destroy first to get one.
    if (!m_hwnd) return;
    std::uint32_t serial = HwndSerial(m_hwnd);
    m_hwnd = nullptr;
    auto entry = detail::FindWindowEntry(serial);
    if (!entry) return;
    {
        // Other threads may still hold the entry; the null tells CallWindow and DestroyWindow that
        // the object is gone.
        std::lock_guard<std::mutex> hold(detail::WindowTableLock());
        entry->window = nullptr;
    }
    if (entry->queue == detail::CurrentQueue()) detail::KillWindowTimers(*entry->queue, serial);
    detail::RemoveWindowEntry(serial);
}

bool MessageWindow::Create(const std::string& className, const std::string& title, bool publish) {
    if (m_hwnd) return false;
    auto entry = std::make_shared<detail::WindowEntry>();
    entry->window = this;
    entry->queue = detail::CurrentQueue();
    entry->className = className;
    entry->title = title;
    // Carries over messages allowed before the window existed.
    entry->remoteAllowed = m_remoteAllowed;
    m_className = className;
    std::uint32_t serial = detail::AddWindowEntry(entry);
    m_hwnd = MakeHwnd(static_cast<std::uint32_t>(getpid()), serial);
    // The handle and table entry already work here, so the WM_CREATE handler can set timers or
    // change the title. That is why a refusal has to kill timers as well as remove the entry.
    if (WindowProc(WM_CREATE, 0, 0) == -1) {
        detail::KillWindowTimers(*entry->queue, serial);
        detail::RemoveWindowEntry(serial);
        m_hwnd = nullptr;
        return false;
    }
    if (publish) {
        // Read back from the entry because the WM_CREATE handler may have replaced the title
        // passed in.
        std::string currentTitle = GetWindowText();
        if (!detail::PublishWindow(serial, className, currentTitle)) {
            Destroy();
            return false;
        }
        // Set only after publishing succeeded, so the Destroy on the failure path above does not
        // unpublish anything.
        std::lock_guard<std::mutex> hold(detail::WindowTableLock());
        entry->published = true;
    }
    return true;
}

void MessageWindow::Destroy() {
    if (!m_hwnd) return;
    std::uint32_t serial = HwndSerial(m_hwnd);
    auto entry = detail::FindWindowEntry(serial);
    if (!entry || entry->queue != detail::CurrentQueue()) return;
    // Sent first, while the handle still resolves and handlers can use it.
    WindowProc(WM_DESTROY, 0, 0);
    detail::KillWindowTimers(*entry->queue, serial);
    detail::RemoveWindowEntry(serial);
    {
        std::lock_guard<std::mutex> hold(detail::WindowTableLock());
        entry->window = nullptr;
    }
    // Cleared before the last message: if its handler deletes this object, the destructor sees no
    // handle and returns at once. No member may be touched after that call.
    m_hwnd = nullptr;
    WindowProc(WM_NCDESTROY, 0, 0);  // may delete this
}

std::string MessageWindow::GetWindowText() const {
    std::string title;
    if (m_hwnd) detail::LocalWindowInfo(HwndSerial(m_hwnd), nullptr, &title);
    return title;
}

void MessageWindow::SetWindowText(const std::string& title) {
    if (!m_hwnd) return;
    auto entry = detail::FindWindowEntry(HwndSerial(m_hwnd));
    if (!entry) return;
    bool published;
    {
        std::lock_guard<std::mutex> hold(detail::WindowTableLock());
        entry->title = title;
        // Copied out under the lock so that the republishing below runs without it.
        published = entry->published;
    }
    if (published) detail::UpdatePublishedTitle(HwndSerial(m_hwnd), m_className, title);
}

void MessageWindow::OnMessage(UINT msg, Handler handler) {
    m_handlers[msg] = std::move(handler);
}

void MessageWindow::AllowRemoteMessage(UINT msg) {
    // Kept in the object too, so the permission outlives Destroy and applies to a later Create.
    m_remoteAllowed.insert(msg);
    if (!m_hwnd) return;
    if (auto entry = detail::FindWindowEntry(HwndSerial(m_hwnd))) {
        std::lock_guard<std::mutex> hold(detail::WindowTableLock());
        entry->remoteAllowed.insert(msg);
    }
}

bool MessageWindow::IsRemoteMessageAllowed(UINT msg) const {
    return detail::DefaultRemoteAllowed(msg) || m_remoteAllowed.count(msg) > 0;
}

UINT_PTR MessageWindow::SetTimer(UINT_PTR id, UINT periodMs) {
    if (!m_hwnd) return 0;
    auto entry = detail::FindWindowEntry(HwndSerial(m_hwnd));
    if (!entry || entry->queue != detail::CurrentQueue()) return 0;
    return detail::StartWindowTimer(HwndSerial(m_hwnd), id, periodMs);
}

bool MessageWindow::KillTimer(UINT_PTR id) {
    if (!m_hwnd) return false;
    return detail::StopWindowTimer(HwndSerial(m_hwnd), id);
}

LRESULT MessageWindow::WindowProc(UINT msg, WPARAM wParam, LPARAM lParam) {
    auto it = m_handlers.find(msg);
    // An empty handler counts as none and falls through to the default. A handler for WM_CLOSE
    // replaces the default, so the window then stays unless the handler calls Destroy.
    if (it != m_handlers.end() && it->second) return it->second(wParam, lParam);
    return DefWindowProc(msg, wParam, lParam);
}

LRESULT MessageWindow::DefWindowProc(UINT msg, WPARAM, LPARAM) {
    // Destroy may delete this object, so only the constant is returned afterwards.
    if (msg == WM_CLOSE) Destroy();
    return 0;
}

BOOL PostMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (!hwnd) return 0;
    if (!detail::IsThisProcess(hwnd)) return detail::RemotePost(hwnd, msg, wParam, lParam) ? 1 : 0;
    auto entry = detail::FindWindowEntry(HwndSerial(hwnd));
    if (!entry) return 0;
    detail::PostedMessage message;
    message.serial = HwndSerial(hwnd);
    message.msg = msg;
    message.wParam = wParam;
    message.lParam = lParam;
    // A result of 1 means queued, not handled; the message names its window by serial, not by
    // pointer.
    return entry->queue->PushPosted(std::move(message)) ? 1 : 0;
}

BOOL PostMessageOwned(HWND hwnd, UINT msg, WPARAM wParam, OwnedRecord record) {
    if (!hwnd || !detail::IsThisProcess(hwnd)) return 0;  // the record is freed on return
    auto entry = detail::FindWindowEntry(HwndSerial(hwnd));
    if (!entry) return 0;
    detail::PostedMessage message;
    message.serial = HwndSerial(hwnd);
    message.msg = msg;
    message.wParam = wParam;
    message.record = std::move(record);
    return entry->queue->PushPosted(std::move(message)) ? 1 : 0;
}

LRESULT SendMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    LRESULT result = 0;
    // A 0 may be a failure or the handler's own answer; SendMessageTimeout tells the two apart.
    if (!detail::SendImpl(hwnd, msg, wParam, lParam, SMTO_NORMAL, -1, &result)) return 0;
    return result;
}

LRESULT SendMessageTimeout(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, UINT flags, UINT timeoutMs,
                           LRESULT* result) {
    LRESULT answer = 0;
    // The unsigned time-out widens to 64 bits, so even the largest value stays a finite limit and
    // is not taken for -1.
    if (!detail::SendImpl(hwnd, msg, wParam, lParam, flags, timeoutMs, &answer)) return 0;
    if (result) *result = answer;
    return 1;
}

bool IsWindow(HWND hwnd) {
    if (!hwnd) return false;
    if (detail::IsThisProcess(hwnd)) return detail::LocalWindowExists(HwndSerial(hwnd));
    return detail::RemoteWindowInfo(hwnd, nullptr, nullptr);
}

bool DestroyWindow(HWND hwnd) {
    if (!hwnd || !detail::IsThisProcess(hwnd)) return false;
    auto entry = detail::FindWindowEntry(HwndSerial(hwnd));
    if (!entry || entry->queue != detail::CurrentQueue() || !entry->window) return false;
    entry->window->Destroy();
    return true;
}

// Local names come from the table, so any thread may ask without touching the window object.
bool GetClassName(HWND hwnd, std::string& out) {
    if (!hwnd) return false;
    if (detail::IsThisProcess(hwnd)) return detail::LocalWindowInfo(HwndSerial(hwnd), &out, nullptr);
    return detail::RemoteWindowInfo(hwnd, &out, nullptr);
}

bool GetWindowText(HWND hwnd, std::string& out) {
    if (!hwnd) return false;
    if (detail::IsThisProcess(hwnd)) return detail::LocalWindowInfo(HwndSerial(hwnd), nullptr, &out);
    return detail::RemoteWindowInfo(hwnd, nullptr, &out);
}

}  // namespace kelo
