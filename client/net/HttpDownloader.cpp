/*
 * Runs one HTTP transfer from request to saved file. Start readies a client on the caller's thread
 * and launches the watchdog, whose RunTransfer lets a second thread wait for the headers, offers
 * them to the callback, opens the target and passes the body on in blocks. Stop sets the cancel
 * flag and aborts the response, and the watchdog then winds up. m_runLock orders the callers,
 * m_lock keeps the response alive while Stop aborts it, and m_doneLock carries the news that the
 * watchdog is through. The callback and the URL are read without a lock, so they are set before
 * Start.
 */
#include "client/net/HttpDownloader.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/BoundedFile.h"
#include "platform/RuntimeFolder.h"
#include "platform/ThreadName.h"
#include "platform/Trace.h"

const char* const kHttpHeaderTable[11] = {
    "Server",  "Date",          "X-Powered-By", "Content-Length",    "Set-Cookie",
    "Expires", "Cache-control", "Connection",   "Transfer-Encoding", "Content-Type",
    ""};

namespace {

constexpr uint32_t kSecureFlags = INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE | INTERNET_FLAG_SECURE |
                                  INTERNET_FLAG_KEEP_CONNECTION | INTERNET_FLAG_RESYNCHRONIZE |
                                  INTERNET_FLAG_HYPERLINK | INTERNET_FLAG_NO_UI |
                                  INTERNET_FLAG_PRAGMA_NOCACHE | INTERNET_FLAG_CACHE_ASYNC;
constexpr int kStopWaitMs = 1000;

bool IsFolder(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The URL's last name: after its last backslash, or else after its last slash.
std::string LastName(const std::string& url) {
    size_t pos = url.rfind('\\');
    if (pos == std::string::npos) pos = url.rfind('/');
    return pos == std::string::npos ? url : url.substr(pos + 1);
}

}  // namespace

// An unset or empty TMPDIR falls back to /tmp. With TMPDIR=/var/tmp and user id 501 the result is
// /var/tmp/kelofenwo-downloads-501.
std::string GetPrivateTempFolder() {
    const char* base = getenv("TMPDIR");
    std::string folder = (base && *base ? std::string(base) : std::string("/tmp"));
    if (folder.back() != '/') folder += '/';
    // Another user may have made the name first, or may change a level on its way: such a folder is never
    // written to.
    folder =
        kelo::GuardedFolder(folder + "kelofenwo-downloads-" + std::to_string(getuid()), "download folder");
    if (!folder.empty()) folder.pop_back();
    return folder;
}

// The block is filled before it is read: not cleared (a queue may hold thousands of transfers).
CHttpDownloader::CHttpDownloader() : m_block(std::make_unique_for_overwrite<ReceivedBlock>()) {}

// Runs on whichever thread drops the last reference, which may be the watchdog itself at the end
// of WatchdogMain.
CHttpDownloader::~CHttpDownloader() {
    Stop();
    // Never freed while its threads run: the watchdog holds a reference until its last step.
    std::lock_guard<std::recursive_mutex> serial(m_runLock);
    if (m_watchdog.joinable()) {
        // A thread cannot join itself, and destroying a std::thread that is still joinable would
        // end the process, so here it is detached.
        if (m_watchdog.get_id() == std::this_thread::get_id())
            m_watchdog.detach();
        else
            m_watchdog.join();
    }
    CloseTargetFile();
    m_received = 0;
    m_contentLength = 0;
    m_completed = false;
    m_cancel = false;
    m_finished = true;
    // Comes last, when the file is closed and the counters are reset. The callback is a plain
    // pointer, so its object must outlive the transfer.
    if (m_callback) m_callback->OnFreeContext(this, m_context);
}

void CHttpDownloader::SetCallback(IHttpDownloaderCallBack* callback, void* context) {
    m_callback = callback;
    m_context = context;
}

// An https URL, written with slashes or backslashes, replaces the request flags, so
// SetRequestFlags has to come after SetUrl to have effect. Other URLs leave the flags as they are.
void CHttpDownloader::SetUrl(const char* url) {
    m_url = url ? std::string(url).substr(0, kMaxUrl) : std::string();
    if (strncasecmp(m_url.c_str(), "https://", 8) == 0 || strncasecmp(m_url.c_str(), "https:\\\\", 8) == 0)
        m_flags = kSecureFlags;
}

void CHttpDownloader::SetTargetPath(const char* path) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_targetPath = path ? std::string(path).substr(0, kMaxPath) : std::string();
}

// Returns a copy made under the lock, because OpenTarget rewrites the path on the watchdog thread.
std::string CHttpDownloader::GetTargetPath() const {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_targetPath;
}

// RunTransfer does not close the file when it ends: it stays open until the owner calls this,
// starts again or lets the object go. The -1 makes a repeated call harmless.
void CHttpDownloader::CloseTargetFile() {
    if (m_file >= 0) close(m_file);
    m_file = -1;
}

void CHttpDownloader::FireEvent(int type, int code, void* data) {
    // Kept without a callback too, so that a queue can see the transfer end.
    m_lastEvent = type;
    if (m_callback) m_callback->OnEvent(type, code, this, m_context, data);
}

// True means that the watchdog was launched, not that the transfer succeeded. A false return sends
// no event, so the caller has to report it.
bool CHttpDownloader::Start() {
    std::lock_guard<std::recursive_mutex> serial(m_runLock);
    // A transfer cancelled while it waited in a queue does not run later behind its owner's back.
    if (m_stoppedBeforeStart) return false;
    if (Stop() == -1) return false;
    // The Stop above sets this flag on a transfer that never ran. Left set, it would make every
    // later Start return at the first check if this one fails further down.
    m_stoppedBeforeStart = false;
    m_everStarted = true;
    CloseTargetFile();
    m_received = 0;
    m_contentLength = 0;
    m_completed = false;
    m_cancel = false;
    // Stays true until OnPrepare has accepted, so a start that fails before then leaves the
    // transfer looking finished.
    m_finished = true;
    if (m_url.empty()) return false;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_client = std::make_unique<CHttpClient>();
    }
    // Called on the starter's thread without m_lock held, so the callback can use setters that
    // take that lock, such as SetTargetPath.
    if (m_callback && !m_callback->OnPrepare(m_client.get(), this, m_context)) return false;
    m_finished = false;
    {
        // Lowered before the thread exists. Otherwise Stop could take the end of the last run for
        // the end of this one and block in join without its time limit.
        std::lock_guard<std::mutex> hold(m_doneLock);
        m_watchdogDone = false;
    }
    // Taken before the thread is created: a quick run could otherwise reach its Release first and
    // destroy the object.
    AddRef();  // the watchdog's own reference
    try {
        m_watchdog = std::thread(&CHttpDownloader::WatchdogMain, this, kelo::CTransferThreadSlot());
    } catch (const std::system_error&) {
        m_finished = true;
        m_watchdogDone = true;
        // No thread will give the watchdog's reference back, so it is returned here.
        Release();
        return false;
    }
    return true;
}

// Asks the run to end and waits a limited time for it. After -1 the thread is still joinable, so a
// later call can finish the job.
int CHttpDownloader::Stop() {
    // From inside a callback the watchdog cannot be waited for.
    if (m_watchdogThread.load() == std::this_thread::get_id()) {
        std::lock_guard<std::mutex> hold(m_lock);
        m_cancel = true;
        if (m_response) m_response->Abort();
        return -1;
    }
    std::lock_guard<std::recursive_mutex> serial(m_runLock);
    if (!m_watchdog.joinable()) {
        if (!m_everStarted) m_stoppedBeforeStart = true;
        // Also the answer when an earlier Stop has already joined the run.
        return 0;
    }
    {
        // RunTransfer checks the flag and creates the response under this same lock. Either it
        // sees the cancel and creates nothing, or the response already exists here and gets the
        // abort.
        std::lock_guard<std::mutex> hold(m_lock);
        m_cancel = true;
        if (m_response) m_response->Abort();
    }
    if (m_watchdog.get_id() == std::this_thread::get_id()) return -1;  // its last step, releasing
    {
        // join has no time limit, so the wait is on the flag, and join follows when only the
        // watchdog's last steps remain.
        std::unique_lock<std::mutex> hold(m_doneLock);
        if (!m_doneCv.wait_for(hold, std::chrono::milliseconds(kStopWaitMs),
                               [this] { return m_watchdogDone; }))
            return -1;
    }
    m_watchdog.join();
    // The client goes after the join, since the watchdog creates its request from it.
    std::lock_guard<std::mutex> hold(m_lock);
    m_client.reset();
    return 1;
}

bool CHttpDownloader::StopAndWait() {
    if (m_watchdogThread.load() == std::this_thread::get_id()) {
        Stop();
        return false;
    }
    // The lock is recursive, so the Stop below can take it again on this thread.
    std::lock_guard<std::recursive_mutex> serial(m_runLock);
    if (Stop() != -1) return true;
    if (m_watchdog.get_id() == std::this_thread::get_id()) return false;
    {
        std::unique_lock<std::mutex> hold(m_doneLock);
        m_doneCv.wait(hold, [this] { return m_watchdogDone; });
    }
    m_watchdog.join();
    std::lock_guard<std::mutex> hold(m_lock);
    m_client.reset();
    return true;
}

void CHttpDownloader::WatchdogMain(kelo::CTransferThreadSlot slot) {
    kelo::NameThisThread("download-watch");
    // Lets Stop recognise a call made from inside a callback, where waiting would block the
    // watchdog on itself.
    m_watchdogThread = std::this_thread::get_id();
    RunTransfer();
    m_watchdogThread = std::thread::id();  // ids of ended threads are given out again
    // Set before the done flag, so an owner whose Stop returned 1 finds IsFinished true.
    m_finished = true;
    {
        // Changed under the lock, so that a waiter which has just tested the flag cannot miss the
        // notification.
        std::lock_guard<std::mutex> hold(m_doneLock);
        m_watchdogDone = true;
    }
    m_doneCv.notify_all();
    // A copy of the pointer, because the member may be gone after Release.
    std::shared_ptr<CWakeSignal> ended = m_endSignal;
    Release();  // may destroy the object: nothing of it is touched after this
    if (ended) ended->Raise();
    slot.Leave();
}

// The lock keeps a concurrent Stop from aborting a response that is being freed. RunTransfer's raw
// pointer is dead after this call.
void CHttpDownloader::DropResponse() {
    std::lock_guard<std::mutex> hold(m_lock);
    m_response.reset();
}

// A kind other than 1 opens no file, and the body then reaches only the callback. On failure
// *error holds an errno value.
bool CHttpDownloader::OpenTarget(int* error) {
    if (m_targetKind != 1) return true;
    std::string path = GetTargetPath();
    if (path.empty()) path = GetPrivateTempFolder();
    if (path.empty()) {
        *error = EACCES;
        return false;
    }
    if (IsFolder(path)) {
        if (path.back() != '/') path += '/';
        std::string name = LastName(m_url);
        if (name.find('.') != std::string::npos && name != "." && name != "..") {
            path += name;
        } else {
            // mkostemp fills in the six X's and creates the file, which claims the name. The
            // descriptor is closed again because the open shared by both cases follows below.
            std::string tmpl = path + "emXXXXXX";
            int fd = mkostemp(tmpl.data(), O_CLOEXEC);
            if (fd < 0) {
                *error = errno;
                return false;
            }
            close(fd);
            path = tmpl;
        }
    }
    // An existing file is emptied. The helper reports failure as a negative errno, hence the
    // change of sign.
    int fd = kelo::OpenRegularFileToWrite(path, O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) {
        *error = -fd;
        return false;
    }
    m_file = fd;
    std::lock_guard<std::mutex> hold(m_lock);
    // Unless the path is set anew, a second Start finds this file here instead of the folder and
    // writes to the same file again.
    m_targetPath = path.substr(0, kMaxPath);
    return true;
}

// The whole run, on the watchdog thread. Each early return sends the event that ends the transfer,
// and a cancel takes precedence over a timeout or read error that it may have caused.
void CHttpDownloader::RunTransfer() {
    FireEvent(kEventStarted, 0);

    struct RequestState {
        std::mutex lock;
        std::condition_variable cv;
        bool done = false;
        bool ok = false;
    };
    auto state = std::make_shared<RequestState>();
    CHttpResponse* response = nullptr;
    int error = 0;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        if (m_cancel) {
            // A local mark for a cancel seen before any request was made.
            error = -1;
        } else {
            // The flags set by the owner count for GET only; other methods go out with the default
            // ones.
            m_response =
                m_client->CreateRequest(m_url, static_cast<CHttpClient::Method>(m_method),
                                        m_method == CHttpClient::kGet ? m_flags : kDefaultFlags, &error);
            response = m_response.get();
        }
    }
    if (error == -1) return FireEvent(kEventCancelled, 0);
    if (!response) return FireEvent(kEventFailed, error);

    std::thread request;
    try {
        // The thread borrows the raw response pointer. Each path below joins it before
        // DropResponse, so the pointer stays valid for as long as it runs.
        request = std::thread([state, response] {
            kelo::NameThisThread("download-req");
            bool ok = response->WaitForHeaders();
            std::lock_guard<std::mutex> hold(state->lock);
            state->ok = ok;
            state->done = true;
            state->cv.notify_all();
        });
    } catch (const std::system_error&) {
        DropResponse();
        return FireEvent(kEventCancelled, 0);
    }

    bool timedOut = false;
    {
        std::unique_lock<std::mutex> hold(state->lock);
        // Each expired interval is forgiven until m_extraWaits is used up. With 30000 ms and 2
        // extra waits the timeout comes after the third wait, at about 90 seconds. This limit
        // covers the headers, not the body.
        uint32_t forgiven = 0;
        while (!state->done) {
            if (state->cv.wait_for(hold, std::chrono::milliseconds(m_interval), [&] { return state->done; }))
                break;
            if (m_cancel) continue;  // Stop has aborted the request; it ends shortly
            if (forgiven < m_extraWaits) {
                ++forgiven;
                continue;
            }
            timedOut = true;
            break;
        }
    }
    if (timedOut) {
        // The abort makes WaitForHeaders return; without it the join could last as long as the
        // server stays silent.
        response->Abort();
        request.join();
        DropResponse();
        if (m_cancel) return FireEvent(kEventCancelled, 0);
        return FireEvent(kEventTimedOut, 0);
    }
    request.join();

    if (m_cancel) {
        DropResponse();
        return FireEvent(kEventCancelled, 0);
    }
    if (!state->ok) {
        // Read before the response is dropped. A missing code becomes EIO, so that it differs from
        // the 0 sent when OnHeader refuses.
        int code = response->LastError();
        DropResponse();
        return FireEvent(kEventFailed, code ? code : EIO);
    }
    // An error status is not the resource asked for; its code is the status itself.
    if (long status = response->StatusCode(); status >= 400) {
        DropResponse();
        return FireEvent(kEventFailed, static_cast<int>(status));
    }

    for (int index = 0; index < 11; ++index) {
        for (int occurrence = 0;; ++occurrence) {
            if (m_cancel) {
                DropResponse();
                return FireEvent(kEventCancelled, 0);
            }
            // Two Set-Cookie lines make three calls with index 4: the first value, the second,
            // then null. A header that is absent makes one call with null.
            const char* value = response->GetHeader(kHttpHeaderTable[index], occurrence);
            bool accepted = !m_callback || m_callback->OnHeader(index, value, this, m_context);
            if (!accepted) {
                DropResponse();
                return FireEvent(kEventFailed, 0);
            }
            if (!value) break;
        }
    }

    long long length = response->GetContentLength();
    // An unknown length is stored as 0, so the owner cannot tell it from an empty body.
    m_contentLength = length < 0 ? 0 : length;
    m_received = 0;
    // Read once, so a limit changed during the run counts from the next one. The check below comes
    // before OpenTarget, so a reply announced as too long does not empty an existing file.
    const uint64_t maxBytes = m_maxBytes;
    if (maxBytes && length > 0 && static_cast<uint64_t>(length) > maxBytes) {
        DropResponse();
        return FireEvent(kEventFailed, EFBIG);
    }

    if (!OpenTarget(&error)) {
        DropResponse();
        return FireEvent(kEventFailed, error);
    }
    // Sent after the target is open, so the callback can already ask for the file's real path.
    FireEvent(kEventHeaders, 0);

    // The body as the library receives it: each piece is written to the target in one go and reported
    // in blocks of at most 10239 bytes, as if each had been read on its own.
    ReceivedBlock* block = m_block.get();
    bool first = true;
    int ending = 0;  // the event of a body that was not taken to its end
    int code = 0;
    // Returning false stops the body; ending and code then tell the lines after ReceiveBody which
    // event to send.
    auto take = [&](const char* data, size_t size) -> bool {
        if (m_cancel) {
            ending = kEventCancelled;
            return false;
        }
        // The piece is checked as a whole before writing. With a limit of 10000 and 8000 received,
        // a piece of 4096 fails and none of it reaches the file.
        if (maxBytes && m_received + size > maxBytes) {
            ending = kEventFailed;
            code = EFBIG;
            return false;
        }
        if (first) {
            first = false;
            // The callback judges at most the first 10239 bytes. The target has been created by
            // then, so a refusal leaves an empty file.
            block->count = static_cast<int32_t>(std::min<size_t>(size, ReceivedBlock::kReadSize));
            std::memcpy(block->data, data, static_cast<size_t>(block->count));
            if (m_callback && !m_callback->OnFirstData(block, this, m_context)) {
                ending = kEventRefused;
                return false;
            }
        }
        if (m_file >= 0) {
            // write may take only part of the data, so the loop goes on from where it stopped. A
            // result of 0 is treated as a full disk, or the loop would not end.
            for (size_t written = 0; written < size;) {
                ssize_t w = write(m_file, data + written, size - written);
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) {
                    ending = kEventFailed;
                    code = w < 0 ? errno : ENOSPC;
                    return false;
                }
                written += static_cast<size_t>(w);
            }
        }
        // A piece of 16384 bytes makes two events, of 10239 and 6145 bytes. The file already holds
        // the whole piece at the first of them, so a cancel in between leaves more in the file
        // than m_received says.
        for (size_t done = 0; done < size;) {
            if (m_cancel) {
                ending = kEventCancelled;
                return false;
            }
            size_t n = std::min<size_t>(size - done, ReceivedBlock::kReadSize);
            // The same block is reused for each event, so a callback that wants to keep the data
            // has to copy it.
            std::memcpy(block->data, data + done, n);
            block->count = static_cast<int32_t>(n);
            m_received += n;
            FireEvent(kEventBlock, 0, block);
            done += n;
        }
        return true;
    };
    bool ended = false;
    try {
        ended = response->ReceiveBody(take);
    } catch (const CHttpReadError& e) {
        DropResponse();
        if (m_cancel) return FireEvent(kEventCancelled, 0);
        return FireEvent(kEventFailed, e.code);
    }
    if (ended) {
        FireEvent(kEventComplete, 0);
        // Set after the event, so IsCompleted is still false while the callback handles it.
        m_completed = true;
    } else if (ending == kEventFailed) {
        DropResponse();
        return FireEvent(kEventFailed, code);
    } else {
        FireEvent(ending, 0);
    }
    DropResponse();
}
