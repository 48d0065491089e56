#include "browserhelpers/common/DownloadTransfer.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>

#include "platform/BoundedFile.h"
#include "platform/CurlSockets.h"
#include "platform/MessageWindow.h"
#include "platform/Settings.h"
#include "protocol/WidgetPackage.h"

namespace kelo {

void TransferSignal::Cancel() {
    m_cancel.store(true);
    std::lock_guard<std::mutex> hold(m_lock);
    if (m_multi) curl_multi_wakeup(static_cast<CURLM*>(m_multi));
}

void TransferSignal::Attach(void* multiHandle) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_multi = multiHandle;
}

void TransferSignal::Detach() {
    std::lock_guard<std::mutex> hold(m_lock);
    m_multi = nullptr;
}

bool CDownloadBindStatusCallback::OnProgress(uint64_t done, uint64_t total, uint32_t bindStatus) {
    if (Cancelled()) return false;
    switch (bindStatus) {
        case BINDSTATUS_FINDINGRESOURCE:
        case BINDSTATUS_CONNECTING:
        case BINDSTATUS_REDIRECTING:
        case BINDSTATUS_BEGINDOWNLOADDATA:
            m_manager->SetTaskStatus(m_id, static_cast<int32_t>(bindStatus));
            break;
        case BINDSTATUS_USINGCACHEDCOPY:
            m_manager->SetTaskStatus(m_id, kDownloadCached);
            break;
        case BINDSTATUS_SENDINGREQUEST:
            m_manager->SetTaskStatus(m_id, kDownloadRequestSent);
            break;
        case BINDSTATUS_DOWNLOADINGDATA:
            m_manager->SetTaskProgress(m_id, done, total);
            break;
        case BINDSTATUS_ENDDOWNLOADDATA:
            m_manager->SetTaskProgress(m_id, done, total);
            m_manager->SetTaskStatus(m_id, kDownloadEnded);
            break;
        default:
            break;
    }
    return true;
}

namespace {

// A server that takes no connection, or sends nothing, must not hold a transfer (and its page's slot) for
// ever: the connection has this long to be made, and the transfer fails once no byte came for the other.
constexpr long long kDefaultConnectTimeoutMs = 30000;
constexpr long long kDefaultStallTimeoutMs = 60000;

// A setting in milliseconds, from 1 ms to a day; the default for a missing or unusable value.
long TimeoutSetting(const char* name, long long defaultMs) {
    return static_cast<long>(Settings::GetIntInRange(name, defaultMs, 1, 24LL * 3600 * 1000));
}

long StallTimeoutMs() {
    return TimeoutSetting("HelperStallTimeoutMs", kDefaultStallTimeoutMs);
}

struct Transfer {
    CDownloadBindStatusCallback* callback = nullptr;
    FILE* file = nullptr;
    CURL* easy = nullptr;
    curl_off_t lastDone = -1;
    // When the request went out or the last byte came in; unset while a connection is being made.
    std::optional<std::chrono::steady_clock::time_point> lastActivity;
    bool sawLocation = false;
    uint64_t written = 0;
    uint64_t cap = 0;
};

size_t WriteBody(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    // A body that never ends fills no disk: past the largest package the client would read, it fails.
    if (transfer->written + size * count > transfer->cap) return 0;
    transfer->written += size * count;
    transfer->lastActivity = std::chrono::steady_clock::now();
    return fwrite(data, 1, size * count, transfer->file);
}

// Each header block ends in an empty line: a redirect's block starts the next request, the final
// response's block starts the data.
size_t ReadHeader(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    transfer->lastActivity = std::chrono::steady_clock::now();
    const size_t length = size * count;
    std::string line(data, length);
    if (line.rfind("HTTP/", 0) == 0) {
        transfer->sawLocation = false;
    } else if (strncasecmp(line.c_str(), "Location:", 9) == 0) {
        transfer->sawLocation = true;
    } else if (line == "\r\n" || line == "\n") {
        long code = 0;
        curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &code);
        bool goOn = true;
        if (code >= 300 && code < 400 && transfer->sawLocation)
            goOn = transfer->callback->OnProgress(0, 0, BINDSTATUS_REDIRECTING);
        else if (code >= 200 && code < 300)
            goOn = transfer->callback->OnProgress(0, 0, BINDSTATUS_BEGINDOWNLOADDATA);
        if (!goOn) return 0;
    }
    return length;
}

int SocketReady(void* user, curl_socket_t, curlsocktype) {
    auto* transfer = static_cast<Transfer*>(user);
    transfer->lastActivity.reset();  // a new connection (also after a redirect) has its connect time-out
    return transfer->callback->OnProgress(0, 0, BINDSTATUS_CONNECTING) ? CURL_SOCKOPT_OK : CURL_SOCKOPT_ERROR;
}

int RequestReady(void* user, char*, char*, int, int) {
    auto* transfer = static_cast<Transfer*>(user);
    transfer->lastActivity = std::chrono::steady_clock::now();
    return transfer->callback->OnProgress(0, 0, BINDSTATUS_SENDINGREQUEST) ? CURL_PREREQFUNC_OK
                                                                           : CURL_PREREQFUNC_ABORT;
}

int TransferProgress(void* user, curl_off_t total, curl_off_t done, curl_off_t, curl_off_t) {
    auto* transfer = static_cast<Transfer*>(user);
    if (done != transfer->lastDone) {
        transfer->lastDone = done;
        return transfer->callback->OnProgress(static_cast<uint64_t>(done), static_cast<uint64_t>(total),
                                              BINDSTATUS_DOWNLOADINGDATA)
                   ? 0
                   : 1;
    }
    return transfer->callback->Cancelled() ? 1 : 0;
}

void Configure(CURL* easy, const std::string& url, Transfer& transfer, curl_slist* headers) {
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    // Packages come from web addresses only, also after a redirect.
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(easy, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    kelo::UseCloseOnExecSockets(easy);
    curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                     TimeoutSetting("HelperConnectTimeoutMs", kDefaultConnectTimeoutMs));
    // A trickle: libcurl counts it in whole seconds, below one byte a second for that long. Silence is
    // counted by the transfer's own loop (RunTransfer).
    const long stallMs = StallTimeoutMs();
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, (stallMs + 999) / 1000);
    // Every download fetches the package anew.
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    std::string caFile = Settings::GetString("HttpCaFile", "");
    if (!caFile.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, caFile.c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, WriteBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, ReadHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, SocketReady);
    curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, RequestReady);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, TransferProgress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
}

// True when the whole body is in the temporary file; stopped is set when the task was stopped meanwhile.
bool RunTransfer(DownloadStartRecord& record, bool& stopped) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    Transfer transfer;
    transfer.callback = record.callback.get();
    transfer.cap = MaxPackageBytes();
    if (!transfer.callback->OnProgress(0, 0, BINDSTATUS_FINDINGRESOURCE)) {
        stopped = true;
        return false;
    }
    int fd = OpenRegularFileToWrite(record.tempPath, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return false;
    transfer.file = fdopen(fd, "wb");
    if (!transfer.file) {
        close(fd);
        return false;
    }
    CURL* easy = curl_easy_init();
    CURLM* multi = curl_multi_init();
    curl_slist* headers = curl_slist_append(nullptr, "Pragma: no-cache");
    headers = curl_slist_append(headers, "Cache-Control: no-cache");
    CURLcode result = CURLE_FAILED_INIT;
    if (easy && multi) {
        transfer.easy = easy;
        Configure(easy, record.url, transfer, headers);
        curl_multi_add_handle(multi, easy);
        record.signal->Attach(multi);
        // libcurl's speed is an average over several seconds, so a body that stops after a burst would run
        // on that much longer than the stall time-out: no byte for that long ends the transfer here.
        const std::chrono::milliseconds stall(StallTimeoutMs());
        int running = 1;
        while (running && !record.signal->Cancelled()) {
            if (curl_multi_perform(multi, &running) != CURLM_OK || !running) break;
            std::chrono::milliseconds wait(1000);
            if (transfer.lastActivity) {
                const auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - *transfer.lastActivity);
                if (idle >= stall) break;
                wait = std::min(wait, stall - idle);
            }
            curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
        }
        record.signal->Detach();
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &left))
            if (message->msg == CURLMSG_DONE && message->easy_handle == easy) result = message->data.result;
        curl_multi_remove_handle(multi, easy);
    }
    bool written = fclose(transfer.file) == 0;
    curl_off_t done = 0, total = 0;
    if (easy) {
        curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &done);
        curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
    }
    curl_slist_free_all(headers);
    if (multi) curl_multi_cleanup(multi);
    if (easy) curl_easy_cleanup(easy);
    if (record.signal->Cancelled()) {
        stopped = true;
        return false;
    }
    if (result != CURLE_OK || !written) return false;
    if (!transfer.callback->OnProgress(static_cast<uint64_t>(done),
                                       static_cast<uint64_t>(total < 0 ? 0 : total),
                                       BINDSTATUS_ENDDOWNLOADDATA)) {
        stopped = true;
        return false;
    }
    return true;
}

}  // namespace

void DownloadThreadProc(std::unique_ptr<DownloadStartRecord> record) {
    bool stopped = false;
    bool complete = RunTransfer(*record, stopped);
    if (stopped) return;
    // The completion then finds no temporary file and fails the task.
    if (!complete) unlink(record->tempPath.c_str());
    PostMessage(record->hostWindow, WM_DOWNLOAD_COMPLETE, 0,
                std::make_unique<DownloadCompletion>(record->task));
}

}  // namespace kelo
