#include "client/net/TransferThreads.h"

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>

#include "platform/Trace.h"

namespace kelo {
namespace {

// A transfer that was told to give up ends within a poll step; only work inside the TLS library (a CA
// file being read) cannot be cut short. Past this the process ends anyway.
constexpr std::chrono::seconds kExitWait{30};

struct Shared {
    std::mutex lock;
    std::condition_variable changed;
    size_t live = 0;
    std::atomic<bool> ending{false};
    int endingFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
};

// Never freed: the exit handler and threads that end late still use it.
Shared& State() {
    static Shared* shared = new Shared;
    return *shared;
}

bool WaitForTransfers(std::chrono::milliseconds limit) {
    Shared& s = State();
    s.ending = true;
    if (s.endingFd >= 0) {
        uint64_t one = 1;
        ssize_t ignored = write(s.endingFd, &one, sizeof one);
        (void)ignored;
    }
    std::unique_lock<std::mutex> hold(s.lock);
    return s.changed.wait_for(hold, limit, [&] { return s.live == 0; });
}

void EndTransfersAtExit() {
    if (!WaitForTransfers(kExitWait)) Trace("http: %zu transfer threads still run at exit\n", State().live);
}

}  // namespace

void InitHttpLibrary() {
    static std::once_flag once;
    std::call_once(once, [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        State();
        // Exit handlers run last-registered first: this one runs before those the TLS library registered
        // while curl_global_init set it up.
        std::atexit(EndTransfersAtExit);
    });
}

bool TransfersEnding() {
    return State().ending.load();
}

int TransfersEndingFd() {
    return State().endingFd;
}

CTransferThreadSlot::CTransferThreadSlot() {
    // The exit handler is in place before the thread exists: one that set the library up on its own could
    // do so while the process is already ending.
    InitHttpLibrary();
    Shared& s = State();
    std::lock_guard<std::mutex> hold(s.lock);
    ++s.live;
}

CTransferThreadSlot::CTransferThreadSlot(CTransferThreadSlot&& other) noexcept : m_counted(other.m_counted) {
    other.m_counted = false;
}

CTransferThreadSlot::~CTransferThreadSlot() {
    if (!m_counted) return;
    Shared& s = State();
    std::lock_guard<std::mutex> hold(s.lock);
    --s.live;
    s.changed.notify_all();
}

void CTransferThreadSlot::Leave() {
    if (!m_counted) return;
    OPENSSL_thread_stop();
    m_counted = false;
    Shared& s = State();
    std::lock_guard<std::mutex> hold(s.lock);
    --s.live;
    s.changed.notify_all();
}

}  // namespace kelo
