/*
 * Turns each report into an address carrying an MD5 check value and fetches these one after
 * another on short-lived threads. ReportOnline appends an address and StartNext takes the oldest,
 * provided no worker exists. The worker thread fetches it, marks itself finished and posts
 * WM_REPORT_DONE, upon which OnReportDone joins it and calls StartNext again. The window's thread
 * and the worker share nothing but the two atomics in Flags, so the queue needs no lock.
 */
#include "client/net/WebOnlineReport.h"

#include <curl/curl.h>

#include <atomic>
#include <system_error>

#include "client/core/FenwoFrame.h"
#include "client/net/HttpClient.h"
#include "client/net/TransferThreads.h"
#include "foundation/Digest.h"
#include "platform/CurlSockets.h"
#include "platform/MessageWindow.h"
#include "platform/Settings.h"
#include "platform/ThreadName.h"
#include "platform/Trace.h"

namespace kelo {
namespace {

constexpr const char* kDefaultStatusSite = "127.0.0.1:8780";
// The report key is shared with the online-status service; 8 random bytes (16 hex characters) stand in
// until the service's key is set.
constexpr const char* kReportKeySetting = "ReportKey";
constexpr size_t kReportKeyBytes = 8;
// These values repeat fields two to five of OnlineReportLine (102, fenwo, fenwo, 1), so a change
// here must be made there too, or the check value covers something else than what is sent.
constexpr const char* kFixedFields =
    "&ProductType=102&UserTerminalID=\"fenwo\"&ServerTerminalID=\"fenwo\"&Status=1";

// The window's side sets abort and the worker sets finished.
struct Flags {
    std::atomic<bool> abort{false};
    std::atomic<bool> finished{false};
};

// Claims the whole block as consumed; a smaller count would make libcurl fail the transfer with a
// write error.
size_t Discard(char*, size_t size, size_t count, void*) {
    return size * count;
}

// A nonzero return makes libcurl abort the transfer, whether this report was stopped or the
// process is ending.
int CheckAbort(void* flags, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Flags*>(flags)->abort.load() || TransfersEnding() ? 1 : 0;
}

// One GET whose answer does not matter: the service only counts it.
void Fetch(const std::string& address, Flags& flags) {
    InitHttpLibrary();
    CURL* curl = curl_easy_init();
    if (!curl) return;
    curl_easy_setopt(curl, CURLOPT_URL, address.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    // Keeps libcurl from using signals for its timeouts, which does not suit a process with
    // several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    kelo::UseCloseOnExecSockets(curl);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    const std::string caFile = HttpCaFile();
    if (!caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(Settings::GetInt("HttpConnectTimeoutMs", 10000)));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(Settings::GetInt("HttpTimeoutMs", 30000)));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Discard);
    // libcurl calls CheckAbort only while this is 0.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, CheckAbort);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &flags);
    CURLcode result = curl_easy_perform(curl);
    if (result != CURLE_OK) Trace("online report: %s", curl_easy_strerror(result));
    curl_easy_cleanup(curl);
}

}  // namespace

// The thread holds its own reference to the flags and must be joined before this is destroyed,
// since destroying a joinable std::thread ends the process.
struct CWebOnlineReport::Worker {
    std::shared_ptr<Flags> flags = std::make_shared<Flags>();
    std::thread thread;
};

// User 42, version 1.0 and key ab give "42,102,fenwo,fenwo,1,1.0,fenwo,ab".
std::string OnlineReportLine(const std::string& userId, const std::string& version, const std::string& key) {
    return userId + ",102,fenwo,fenwo,1," + version + ",fenwo," + key;
}

std::string OnlineReportAddress(const std::string& host, const std::string& userId,
                                const std::string& version, const std::string& key) {
    // The key enters the address only through the hash of this line.
    const std::string line = OnlineReportLine(userId, version, key);
    std::string check;
    Md5Hex(check, line.data(), static_cast<int>(line.size()));
    return "http://" + host + "/status/Insert.php?UID=" + userId + "&Check=" + check + kFixedFields +
           "&ProductVersion=\"" + version + "\"&ProductPosition=\"fenwo\"";
}

CWebOnlineReport::CWebOnlineReport(HWND owner) : m_owner(owner) {}

CWebOnlineReport::~CWebOnlineReport() {
    if (m_worker) {
        // Set before the join, which would otherwise last until the fetch ends or times out.
        m_worker->flags->abort = true;
        if (m_worker->thread.joinable()) m_worker->thread.join();
        m_worker.reset();
    }
    m_addresses.clear();
}

void CWebOnlineReport::ReportOnline(const std::string& userId, const std::string& version) {
    const std::string key = Settings::GetSecret(kReportKeySetting, kReportKeyBytes);
    if (key.empty()) {
        Trace("online report: no report key");
        return;
    }
    m_addresses.push_back(OnlineReportAddress(Settings::GetString("OnlineStatusSite", kDefaultStatusSite),
                                              userId, version, key));
    StartNext();
}

void CWebOnlineReport::OnReportDone() {
    // Only a worker that has finished is joined: a stray WM_REPORT_DONE never blocks the window.
    if (m_worker && m_worker->flags->finished) {
        if (m_worker->thread.joinable()) m_worker->thread.join();
        m_worker.reset();
    }
    StartNext();
}

void CWebOnlineReport::StartNext() {
    // A finished worker still counts as busy until OnReportDone has removed it.
    if (m_addresses.empty() || m_worker) return;
    std::string address = std::move(m_addresses.front());
    m_addresses.pop_front();
    auto worker = std::make_unique<Worker>();
    try {
        worker->thread = std::thread([address = std::move(address), flags = worker->flags, owner = m_owner,
                                      slot = CTransferThreadSlot()]() mutable {
            NameThisThread("online-report");
            Fetch(address, *flags);
            // Must precede the message: OnReportDone ignores a worker not yet marked finished, and
            // the queue would stand still.
            flags->finished = true;
            PostMessage(owner, WM_REPORT_DONE, 0, 0);
            slot.Leave();
        });
    } catch (const std::system_error&) {
        return;  // the address is consumed; the next report starts the one after it
    }
    // The message may be posted already, but it is handled on this same thread, so after this
    // assignment.
    m_worker = std::move(worker);
}

std::unique_ptr<IFrameOnlineReport> MakeFrameOnlineReport(HWND window) {
    return std::make_unique<CWebOnlineReport>(window);
}

}  // namespace kelo
