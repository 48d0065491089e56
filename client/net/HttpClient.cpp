/*
 * Runs each HTTP transfer on a curl easy handle inside a multi handle of its own, so that the
 * calling thread drives it and can be woken while it waits. CreateRequest only configures the
 * handles; WaitForHeaders and then ReceiveBody alternate Drive and Wait until a flag tells them to
 * leave. Those flags, the status and the headers are set by curl's callbacks, which run on the
 * driving thread inside curl's own calls, and by Finish when curl reports the end. Another thread
 * steps in through Abort, which sets an atomic flag and wakes the poll.
 */
#include "client/net/HttpClient.h"

#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "client/net/TransferThreads.h"
#include "platform/CurlSockets.h"
#include "platform/Settings.h"
#include "platform/Trace.h"

namespace {

constexpr int kPollMs = 1000;
// A connection that delivers nothing for this long is a failed read, as a receive time-out would be.
constexpr long kStallSeconds = 60;

// The system's own errno wins when curl has one; otherwise the curl code is mapped. A stall
// without an errno thus gives ETIMEDOUT, and a code not listed gives EIO, so a failure does not
// come out as 0.
int ErrorFor(CURL* easy, int code) {
    long osErrno = 0;
    if (easy && curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErrno) == CURLE_OK && osErrno != 0)
        return static_cast<int>(osErrno);
    switch (code) {
        case CURLE_OK:
            return 0;
        case CURLE_OUT_OF_MEMORY:
            return ENOMEM;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return EHOSTUNREACH;
        case CURLE_COULDNT_CONNECT:
            return ECONNREFUSED;
        case CURLE_OPERATION_TIMEDOUT:
            return ETIMEDOUT;
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
            return EINVAL;
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CACERT_BADFILE:
            return EPROTO;
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
        case CURLE_RECV_ERROR:
            return ECONNRESET;
        case CURLE_ABORTED_BY_CALLBACK:
            return ECANCELED;
        default:
            return EIO;
    }
}

// Works on unterminated data. " a b\r\n" gives "a b", and a bare "\r\n" gives the empty text by
// which OnHeaderLine knows the end of a header block.
std::string Trimmed(const char* data, size_t size) {
    size_t b = 0, e = size;
    while (b < e && (data[b] == ' ' || data[b] == '\t')) ++b;
    while (e > b && (data[e - 1] == '\r' || data[e - 1] == '\n' || data[e - 1] == ' ' || data[e - 1] == '\t'))
        --e;
    return std::string(data + b, e - b);
}

// WinINet-style addresses may write the separator after the scheme with backslashes.
std::string CurlUrl(const std::string& url) {
    size_t colon = url.find(':');
    if (colon != std::string::npos && url.compare(colon, 3, ":\\\\") == 0)
        return url.substr(0, colon) + "://" + url.substr(colon + 3);
    return url;
}

constexpr long long kDefaultMaxReplyBytes = 4LL * 1024 * 1024;

}  // namespace

std::string HttpCaFile() {
    return kelo::Settings::GetString("HttpCaFile", "");
}

uint64_t HttpMaxReplyBytes() {
    long long bytes = kelo::Settings::GetInt("MaxReplyBytes", kDefaultMaxReplyBytes);
    // Zero or a negative setting falls back to the default; cast as it is, -1 would become an
    // enormous limit.
    return static_cast<uint64_t>(bytes > 0 ? bytes : kDefaultMaxReplyBytes);
}

CHttpResponse::~CHttpResponse() {
    Close();
}

bool CHttpResponse::Init(const std::string& url, int method,
                         const std::vector<std::pair<std::string, std::string>>& fields) {
    kelo::InitHttpLibrary();
    m_easy = curl_easy_init();
    m_multi = curl_multi_init();
    if (!m_easy || !m_multi) {
        m_error = ENOMEM;
        return false;
    }
    // curl copies string options such as this one, so the temporary may die at the end of the
    // statement.
    curl_easy_setopt(m_easy, CURLOPT_URL, CurlUrl(url).c_str());
    curl_easy_setopt(m_easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(m_easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(m_easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(m_easy, CURLOPT_MAXREDIRS, 10L);
    // Keeps curl from using signals for its time-outs, which would affect the whole multi-threaded
    // process.
    curl_easy_setopt(m_easy, CURLOPT_NOSIGNAL, 1L);
    kelo::UseCloseOnExecSockets(m_easy);
    curl_easy_setopt(m_easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(m_easy, CURLOPT_SSL_VERIFYHOST, 2L);
    std::string caFile = HttpCaFile();
    if (!caFile.empty()) curl_easy_setopt(m_easy, CURLOPT_CAINFO, caFile.c_str());
    // Together with the next option this ends a transfer that stays below 1 byte per second for
    // kStallSeconds. A slow one that keeps moving has no limit on its total time.
    curl_easy_setopt(m_easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(m_easy, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
    curl_easy_setopt(m_easy, CURLOPT_HEADERFUNCTION, &CHttpResponse::OnHeaderLine);
    curl_easy_setopt(m_easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(m_easy, CURLOPT_WRITEFUNCTION, &CHttpResponse::OnBody);
    curl_easy_setopt(m_easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(m_easy, CURLOPT_BUFFERSIZE, 256L * 1024);

    if (method == CHttpClient::kFormPost) {
        for (const auto& [name, value] : fields) {
            // Escaping keeps '&' and '=' inside a text apart from the separators: the field "a b"
            // with value "1&2" is sent as "a%20b=1%262".
            char* n = curl_easy_escape(m_easy, name.data(), static_cast<int>(name.size()));
            char* v = curl_easy_escape(m_easy, value.data(), static_cast<int>(value.size()));
            if (!n || !v) {
                curl_free(n);
                curl_free(v);
                m_error = ENOMEM;
                return false;
            }
            if (!m_postBody.empty()) m_postBody += '&';
            m_postBody.append(n).append("=").append(v);
            curl_free(n);
            curl_free(v);
        }
        // curl does not copy POSTFIELDS, so the body lives in a member and must stay unchanged
        // until the transfer is over.
        curl_easy_setopt(m_easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(m_postBody.size()));
        curl_easy_setopt(m_easy, CURLOPT_POSTFIELDS, m_postBody.c_str());
    } else if (method == CHttpClient::kUploadPost) {
        m_mime = curl_mime_init(m_easy);
        if (!m_mime) {
            m_error = ENOMEM;
            return false;
        }
        for (const auto& [name, value] : fields) {
            curl_mimepart* part = curl_mime_addpart(m_mime);
            if (!part) {
                m_error = ENOMEM;
                return false;
            }
            curl_mime_name(part, name.c_str());
            curl_mime_data(part, value.data(), value.size());
        }
        curl_easy_setopt(m_easy, CURLOPT_MIMEPOST, m_mime);
    }
    // Only attaches the request; nothing is sent until the first Drive.
    if (curl_multi_add_handle(m_multi, m_easy) != CURLM_OK) {
        m_error = ENOMEM;
        return false;
    }
    return true;
}

size_t CHttpResponse::OnHeaderLine(char* data, size_t size, size_t count, void* self) {
    auto* r = static_cast<CHttpResponse*>(self);
    size_t n = size * count;
    // Leaving the headers alone from here on also keeps pointers returned by GetHeader valid while
    // the body is read.
    if (r->m_ready) return n;  // trailers
    // A status line opens a new block, so headers of an earlier interim or redirect answer are
    // dropped. "HTTP/1.1 206 Partial" gives 206; a line without a space gives 0.
    if (n >= 5 && strncmp(data, "HTTP/", 5) == 0) {
        r->m_headers.clear();
        r->m_blockHasLocation = false;
        std::string line = Trimmed(data, n);
        size_t sp = line.find(' ');
        r->m_status = sp == std::string::npos ? 0 : strtol(line.c_str() + sp + 1, nullptr, 10);
        return n;
    }
    std::string line = Trimmed(data, n);
    if (line.empty()) {
        // End of one header block: interim and followed redirect answers are not the response.
        bool interim = r->m_status >= 100 && r->m_status < 200;
        // Location decides whether a 3xx is final: a 302 with it is passed over for the next
        // answer, while a 304 without it is the response itself.
        bool followed = r->m_status >= 300 && r->m_status < 400 && r->m_blockHasLocation;
        if (!interim && !followed) r->m_ready = true;
        return n;
    }
    size_t colon = line.find(':');
    if (colon == std::string::npos) return n;
    std::string name = Trimmed(line.data(), colon);
    std::string value = Trimmed(line.data() + colon + 1, line.size() - colon - 1);
    if (strcasecmp(name.c_str(), "Location") == 0) r->m_blockHasLocation = true;
    r->m_headers.emplace_back(std::move(name), std::move(value));
    return n;
}

// Hands each piece straight to the reader's sink. Before the reader takes the body the piece is left with
// the library (paused): that happens at most once, at the turn from the headers to the body.
size_t CHttpResponse::OnBody(char* data, size_t size, size_t count, void* self) {
    auto* r = static_cast<CHttpResponse*>(self);
    size_t n = size * count;
    r->m_ready = true;
    if (!r->m_sink) {
        r->m_paused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    // Taking 0 bytes of a non-empty piece makes curl fail the transfer. ReceiveBody then finds
    // Aborted on its next round and reports ECANCELED, not the write error.
    if (r->Aborted()) return 0;
    if (n > 0 && !(*r->m_sink)(data, n)) {
        // Lets ReceiveBody tell the sink's own stop from a failure, since curl ends both with an
        // error.
        r->m_stopped = true;
        return 0;
    }
    return n;
}

void CHttpResponse::Finish(int curlCode) {
    m_done = true;
    m_result = curlCode;
    if (curlCode != CURLE_OK) m_error = ErrorFor(m_easy, curlCode);
    // A transfer may succeed without a completed header block; without this WaitForHeaders would
    // keep waiting for one.
    if (curlCode == CURLE_OK) m_ready = true;
    kelo::Trace("http: transfer ended, curl code %d, error %d\n", curlCode, m_error);
}

void CHttpResponse::Drive() {
    int running = 0;
    CURLMcode mc = curl_multi_perform(m_multi, &running);
    if (mc != CURLM_OK) {
        // When the multi handle itself fails, no end message can be counted on, so the transfer is
        // ended here; otherwise the callers' loops would go on.
        m_done = true;
        m_result = CURLE_RECV_ERROR;
        m_error = EIO;
        return;
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(m_multi, &left)) {
        if (msg->msg == CURLMSG_DONE) Finish(msg->data.result);
    }
}

bool CHttpResponse::Aborted() const {
    return m_abort || kelo::TransfersEnding();
}

void CHttpResponse::Wait() {
    // The extra descriptor wakes the poll when the process starts to end. If it is negative only
    // curl's own sockets are watched, and the kPollMs limit still brings the caller back to its
    // Aborted check.
    curl_waitfd ending{kelo::TransfersEndingFd(), CURL_WAIT_POLLIN, 0};
    curl_multi_poll(m_multi, ending.fd >= 0 ? &ending : nullptr, ending.fd >= 0 ? 1 : 0, kPollMs, nullptr);
}

bool CHttpResponse::WaitForHeaders() {
    if (!m_multi) return false;
    for (;;) {
        if (Aborted()) {
            m_error = ECANCELED;
            return false;
        }
        Drive();
        // Tested before m_ready: headers that arrive in the same round as a failure still count as
        // a failed request.
        if (m_done && m_result != CURLE_OK) return false;
        if (m_ready) return true;
        Wait();
    }
}

const char* CHttpResponse::GetHeader(const std::string& name, int index) const {
    if (name.empty() || index < 0) return nullptr;
    for (const auto& [n, v] : m_headers) {
        // index drops only on a matching name, because && skips the rest otherwise. With index 1
        // the first match lowers it to 0 and the second is returned.
        if (strcasecmp(n.c_str(), name.c_str()) == 0 && index-- == 0) return v.c_str();
    }
    return nullptr;
}

long long CHttpResponse::GetContentLength() const {
    const char* value = GetHeader("Content-Length", 0);
    if (!value || !*value) return -1;
    char* end = nullptr;
    errno = 0;
    long long n = strtoll(value, &end, 10);
    // Overflow, a negative number and trailing text such as "12abc" all count as no length. errno
    // is cleared first because strtoll does not reset it on success.
    if (errno != 0 || *end != '\0' || n < 0) return -1;
    return n;
}

bool CHttpResponse::ReceiveBody(const BodySink& sink) {
    // Only the address of the caller's sink is kept, so Clear takes it back on each way out,
    // exceptions included.
    m_sink = &sink;
    struct Clear {
        CHttpResponse* r;
        ~Clear() { r->m_sink = nullptr; }
    } clear{this};
    for (;;) {
        if (Aborted()) throw CHttpReadError(ECANCELED);
        if (!m_multi) throw CHttpReadError(EBADF);
        if (m_paused) {
            // Cleared before resuming, because curl may call OnBody inside curl_easy_pause. The
            // sink can stop the transfer right there, hence the m_stopped test that follows.
            m_paused = false;
            curl_easy_pause(m_easy, CURLPAUSE_CONT);  // hands over the held piece at once
        }
        if (m_stopped) return false;
        if (m_done) {
            if (m_result != CURLE_OK) throw CHttpReadError(m_error ? m_error : EIO);
            return true;
        }
        Drive();
        if (m_stopped) return false;
        if (!m_done) Wait();
    }
}

void CHttpResponse::Abort() {
    // Set before the wake-up, so the woken thread finds it on its next check.
    m_abort = true;
    if (m_multi) curl_multi_wakeup(m_multi);
}

void CHttpResponse::Close() {
    // The easy handle must leave the multi handle before either is freed, and the form parts go
    // after the easy handle that uses them. The pointers are then nulled, so the destructor's
    // repeated Close does nothing.
    if (m_multi && m_easy) curl_multi_remove_handle(m_multi, m_easy);
    if (m_easy) curl_easy_cleanup(m_easy);
    if (m_mime) curl_mime_free(m_mime);
    if (m_multi) curl_multi_cleanup(m_multi);
    m_easy = nullptr;
    m_mime = nullptr;
    m_multi = nullptr;
}

std::unique_ptr<CHttpResponse> CHttpClient::CreateRequest(const std::string& url, Method method, uint32_t,
                                                          int* error) {
    // The constructor is private to this friend, which rules out make_unique; nothrow turns lack
    // of memory into ENOMEM.
    std::unique_ptr<CHttpResponse> r(new (std::nothrow) CHttpResponse());
    if (!r) {
        if (error) *error = ENOMEM;
        return nullptr;
    }
    if (!r->Init(url, method, m_fields)) {
        // error is written only on failure. Returning null destroys r, whose Close frees whatever
        // Init had already made.
        if (error) *error = r->LastError() ? r->LastError() : EIO;
        return nullptr;
    }
    return r;
}
