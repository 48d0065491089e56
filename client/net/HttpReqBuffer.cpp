/*
 * Performs one HTTP request at a time on a worker thread, using libcurl. Request copies its
 * arguments and starts the worker, which drives a multi handle, feeds the body to OnData in
 * pieces, reports through OnComplete and then marks the handle that callers wait on.
 * CHttpReqBuffer gathers the body in memory up to a cap. m_lock guards the worker, the wait handle
 * and the multi handle that Stop wakes. A new Request needs a Stop first, even if the last one has
 * ended.
 */
#include "client/net/HttpReqBuffer.h"

#include "client/net/HttpClient.h"
#include "client/net/TransferThreads.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <new>

#include "platform/CurlSockets.h"
#include "platform/Settings.h"
#include "platform/ThreadName.h"
#include "platform/Trace.h"

namespace kelo {

namespace {

// The longest sleep between two checks of the end conditions, when nothing wakes the poll earlier.
constexpr int kPollMs = 1000;
constexpr long kStallSeconds = 60;
constexpr uint32_t kPieceSize = 4096;

// Addresses may write the separator after the scheme with backslashes.
std::string CurlUrl(const std::string& url) {
    size_t colon = url.find(':');
    if (colon != std::string::npos && url.compare(colon, 3, ":\\\\") == 0)
        return url.substr(0, colon) + "://" + url.substr(colon + 3);
    return url;
}

// What the worker's body callback needs.
struct WorkerState {
    CHttpReqBase* owner;
    CURL* easy;
    bool first = true;
    bool refused = false;
    // Stays 0 when the server gave no length.
    uint64_t contentLength = 0;
};

}  // namespace

// True once the request has ended, false when the time ran out. The flag is not lowered again, so
// later calls return at once.
bool CHttpReqThread::Wait(uint32_t ms) {
    std::unique_lock<std::mutex> hold(m_lock);
    return m_cv.wait_for(hold, std::chrono::milliseconds(ms), [&] { return m_done; });
}

void CHttpReqThread::MarkDone() {
    std::lock_guard<std::mutex> hold(m_lock);
    m_done = true;
    // Notified with the lock held, so a waiter cannot leave Wait before notify_all is through.
    m_cv.notify_all();
}

CHttpReqBase::~CHttpReqBase() {
    Stop();
}

void CHttpReqBase::OnComplete(int, const char*) {}

bool CHttpReqBase::OnData(const char*, uint32_t, uint64_t) {
    return true;
}

void CHttpReqBase::OnRequest(void*) {}

// The handle belongs to this object, so callers must not free it; the next run replaces it. Null
// means that the worker could not be started.
CHttpReqThread* CHttpReqBase::Request(const char* url, const char* headers, const char* body,
                                      uint32_t length) {
    std::lock_guard<std::mutex> hold(m_lock);
    // A worker that has finished is still joinable until Stop. Until then the new arguments are
    // ignored and the old handle comes back.
    if (m_worker.joinable()) return m_handle.get();
    ClearResult();
    m_abort = false;
    try {
        m_handle = std::make_unique<CHttpReqThread>();
        // The strings are copied before the thread starts, so the caller's buffers may go once
        // this returns. The separate flag lets an empty body that is not null still be sent as a
        // POST.
        m_worker = std::thread(
            &CHttpReqBase::WorkerMain, this, std::string(url ? url : ""), std::string(headers ? headers : ""),
            body ? std::string(body, length) : std::string(), body != nullptr, CTransferThreadSlot());
    } catch (...) {
        m_handle.reset();
        return nullptr;
    }
    return m_handle.get();
}

void CHttpReqBase::Stop() {
    std::thread worker;
    {
        // The thread is moved out under the lock but joined after it is released: the worker takes
        // the same lock on its way out, so joining inside would deadlock.
        std::lock_guard<std::mutex> hold(m_lock);
        if (!m_worker.joinable()) return;
        m_abort = true;
        // Cuts the poll short. If the worker has not published its handle yet, the loop condition
        // sees m_abort instead.
        if (m_multi) curl_multi_wakeup(static_cast<CURLM*>(m_multi));
        worker = std::move(m_worker);
    }
    // True when Stop is called from one of the worker's own callbacks, where a join would wait for
    // itself.
    if (worker.get_id() == std::this_thread::get_id()) {
        worker.detach();
    } else {
        worker.join();
    }
}

// OnComplete is called on each path, with 0 also for an empty URL or when curl could not be set
// up.
void CHttpReqBase::WorkerMain(std::string url, std::string headers, std::string body, bool hasBody,
                              CTransferThreadSlot slot) {
    NameThisThread("http-request");
    InitHttpLibrary();
    int complete = 0;
    CURL* easy = curl_easy_init();
    CURLM* multi = curl_multi_init();
    curl_slist* headerList = nullptr;
    WorkerState state{this, easy};
    if (easy && multi && !url.empty()) {
        curl_easy_setopt(easy, CURLOPT_URL, CurlUrl(url).c_str());
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        // A redirect is held to the same two schemes, so a server cannot send the request on to
        // file or another protocol.
        curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
        // Keeps curl from using signals for its timeouts, which does not work in a program with
        // several threads.
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        kelo::UseCloseOnExecSockets(easy);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
        std::string caFile = HttpCaFile();
        if (!caFile.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, caFile.c_str());
        // A status of 400 or more ends as an error, so the server's error page is not taken for
        // the result.
        curl_easy_setopt(easy, CURLOPT_FAILONERROR, 1L);
        // Less than 1 byte per second for 60 seconds ends the transfer. A slow one that keeps
        // moving has no time limit here.
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
        curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, static_cast<long>(kPieceSize));
        curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, nullptr);
        headerList = curl_slist_append(headerList, "Accept: */*");
        // Extra header lines, CR LF separated.
        for (size_t at = 0; at < headers.size();) {
            // "A: 1\r\nB: 2" is cut at 4, goes on at 6, and the last line ends at the string's
            // end. Empty lines are skipped.
            size_t end = headers.find("\r\n", at);
            if (end == std::string::npos) end = headers.size();
            if (end > at) headerList = curl_slist_append(headerList, headers.substr(at, end - at).c_str());
            at = end + 2;
        }
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headerList);
        if (hasBody) {
            curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
            // curl does not copy these bytes. They belong to this function's own parameter, which
            // outlives the transfer.
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
        } else {
            curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_0);
            curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
        }
        curl_easy_setopt(
            easy, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t count, void* self) -> size_t {
                auto* s = static_cast<WorkerState*>(self);
                size_t n = size * count;
                // Before the first piece the headers are complete, so the length can be asked for.
                // OnRequest runs once, ahead of the first OnData.
                if (s->first) {
                    s->first = false;
                    curl_off_t length = 0;
                    if (curl_easy_getinfo(s->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
                        length > 0)
                        s->contentLength = static_cast<uint64_t>(length);
                    s->owner->OnRequest(s->easy);
                }
                // A delivery of 10000 bytes goes out as 4096, 4096 and 1808.
                for (size_t at = 0; at < n; at += kPieceSize) {
                    uint32_t piece = static_cast<uint32_t>(std::min<size_t>(kPieceSize, n - at));
                    if (!s->owner->OnData(data + at, piece, s->contentLength)) {
                        s->refused = true;
                        // Fewer bytes than were offered makes curl end the transfer with a write
                        // error.
                        return 0;
                    }
                }
                return n;
            });
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &state);
        if (curl_multi_add_handle(multi, easy) == CURLM_OK) {
            {
                std::lock_guard<std::mutex> hold(m_lock);
                m_multi = multi;
            }
            // curl's codes start at 0, so -1 means that there is no outcome yet.
            int result = -1;
            while (!m_abort && !TransfersEnding()) {
                int running = 0;
                if (curl_multi_perform(multi, &running) != CURLM_OK) break;
                int left = 0;
                while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
                    if (msg->msg == CURLMSG_DONE) result = msg->data.result;
                }
                if (result != -1 || running == 0) break;
                // The extra descriptor lets the end of all transfers wake the poll at once.
                // Without one, it is noticed within kPollMs.
                curl_waitfd ending{TransfersEndingFd(), CURL_WAIT_POLLIN, 0};
                curl_multi_poll(multi, ending.fd >= 0 ? &ending : nullptr, ending.fd >= 0 ? 1 : 0, kPollMs,
                                nullptr);
            }
            {
                // Cleared before the cleanup below, so that Stop cannot wake a handle that has
                // been freed.
                std::lock_guard<std::mutex> hold(m_lock);
                m_multi = nullptr;
            }
            if (!m_abort && !TransfersEnding() && result == CURLE_OK && !state.refused) complete = 1;
            kelo::Trace("http request: ended, curl code %d\n", result);
            curl_multi_remove_handle(multi, easy);
        }
    }
    // Freed in the order curl asks for: the easy handle after its removal, then the multi handle.
    // The header list goes last, because the easy handle refers to it.
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    curl_slist_free_all(headerList);
    // Comes before MarkDone, so a caller returning from Wait finds the result already stored.
    OnComplete(complete, url.c_str());
    {
        std::lock_guard<std::mutex> hold(m_lock);
        if (m_handle) m_handle->MarkDone();
    }
    slot.Leave();
}

// Stops here and not just in the base: by the time the base destructor runs, m_body is gone and
// the worker's virtual calls would no longer reach this class.
CHttpReqBuffer::~CHttpReqBuffer() {
    Stop();
}

void CHttpReqBuffer::ClearResult() {
    m_complete = 0;
    m_body.clear();
    // Read for each request, so a changed setting counts from the next one.
    m_maxBytes = HttpMaxReplyBytes();
}

void CHttpReqBuffer::OnComplete(int complete, const char*) {
    m_complete = complete;
}

bool CHttpReqBuffer::OnData(const char* bytes, uint32_t count, uint64_t) {
    // A reply that never ends must not take all the memory: past the cap the request fails.
    if (m_body.size() + count > m_maxBytes) return false;
    m_body.append(bytes, count);
    return true;
}

void CHttpReqBuffer::OnRequest(void*) {}

}  // namespace kelo
