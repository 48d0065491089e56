#pragma once
// The HTTP client class library under the downloader, on libcurl. A request is driven by the thread
// that asks for something (the response, then the body): the headers are waited for, then the body is
// handed to the reader's sink piece by piece as the library receives it, as curl's own write callback
// does. Certificates are always checked; the CA file is the setting "HttpCaFile" (empty: the system's
// store).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

// The CA file of every HTTPS request of the client: the setting "HttpCaFile" (empty: the system's store).
std::string HttpCaFile();
// The most a reply kept in memory (a text the client reads) may hold: the setting "MaxReplyBytes", by
// default 4 MiB. A longer reply ends its transfer as a failure.
uint64_t HttpMaxReplyBytes();

typedef void CURL;
typedef void CURLM;
struct curl_mime;

// Request flags of the transfer, kept with their historical values.
constexpr uint32_t INTERNET_FLAG_RELOAD = 0x80000000;
constexpr uint32_t INTERNET_FLAG_NO_CACHE_WRITE = 0x04000000;
constexpr uint32_t INTERNET_FLAG_SECURE = 0x00800000;
constexpr uint32_t INTERNET_FLAG_KEEP_CONNECTION = 0x00400000;
constexpr uint32_t INTERNET_FLAG_RESYNCHRONIZE = 0x00000800;
constexpr uint32_t INTERNET_FLAG_HYPERLINK = 0x00000400;
constexpr uint32_t INTERNET_FLAG_NO_UI = 0x00000200;
constexpr uint32_t INTERNET_FLAG_PRAGMA_NOCACHE = 0x00000100;
constexpr uint32_t INTERNET_FLAG_CACHE_ASYNC = 0x00000080;

// A failed body read; `code` is the system error code.
class CHttpReadError : public std::runtime_error {
public:
    explicit CHttpReadError(int c) : std::runtime_error("http read failed"), code(c) {}
    int code;
};

class CHttpResponse {
public:
    ~CHttpResponse();
    CHttpResponse(const CHttpResponse&) = delete;
    CHttpResponse& operator=(const CHttpResponse&) = delete;

    // Blocks until the final response's headers are in. false: failed or aborted (see LastError).
    bool WaitForHeaders();
    long StatusCode() const { return m_status; }
    // Occurrence `index` of the header `name` (case ignored) of the final response; null when none.
    const char* GetHeader(const std::string& name, int index) const;
    // The Content-Length, or -1 when the response has none.
    long long GetContentLength() const;
    // Takes a piece of the body as it arrives; false stops the transfer.
    using BodySink = std::function<bool(const char* data, size_t size)>;
    // Hands the body to sink, in the pieces the library receives, until it has ended (true) or the sink
    // stopped it (false). Throws CHttpReadError on a failed read or an abort.
    bool ReceiveBody(const BodySink& sink);
    // Any thread: makes a blocked WaitForHeaders or ReadContent give up promptly.
    void Abort();
    // Closes the connection; later reads fail.
    void Close();
    int LastError() const { return m_error; }

private:
    friend class CHttpClient;
    CHttpResponse() = default;
    bool Init(const std::string& url, int method,
              const std::vector<std::pair<std::string, std::string>>& fields);
    void Drive();
    // Until the library has something to do, the poll step passes, Abort, or the process begins to end.
    void Wait();
    // Abort was called, or the process is ending.
    bool Aborted() const;
    void Finish(int curlCode);
    static size_t OnHeaderLine(char* data, size_t size, size_t count, void* self);
    static size_t OnBody(char* data, size_t size, size_t count, void* self);

    CURL* m_easy = nullptr;
    CURLM* m_multi = nullptr;
    curl_mime* m_mime = nullptr;
    std::string m_postBody;
    std::atomic<bool> m_abort{false};
    bool m_ready = false;
    bool m_done = false;
    int m_result = 0;  // curl's code once done
    int m_error = 0;
    long m_status = 0;
    bool m_blockHasLocation = false;
    std::vector<std::pair<std::string, std::string>> m_headers;
    // The reader's sink during ReceiveBody. Body that comes before it (with the headers) stays with the
    // library, paused, until then.
    const BodySink* m_sink = nullptr;
    bool m_paused = false;
    bool m_stopped = false;  // by the sink
};

class CHttpClient {
public:
    enum Method { kGet = 0, kFormPost = 1, kUploadPost = 2 };

    CHttpClient() = default;
    // Field texts are passed as given either way: the system text is UTF-8 already.
    void SetUseUtf8(bool on) { m_useUtf8 = on; }
    void AddFormField(const std::string& name, const std::string& value) {
        m_fields.emplace_back(name, value);
    }
    const std::vector<std::pair<std::string, std::string>>& GetFormFields() const { return m_fields; }

    // A request not yet sent; null without memory. `flags` are the transfer's request flags.
    std::unique_ptr<CHttpResponse> CreateRequest(const std::string& url, Method method, uint32_t flags,
                                                 int* error);

private:
    bool m_useUtf8 = true;
    std::vector<std::pair<std::string, std::string>> m_fields;
};
