#pragma once
// NetCore's request: the parsed address, the request headers and the head built from them byte for byte.

#include <cstdint>
#include <map>
#include <string>

namespace NetCore {

enum : int32_t { kSchemeInvalid = 0, kSchemeHttp = 1, kSchemeHttps = 2 };
enum : int { kMethodGet = 1, kMethodPost = 3 };

struct CParsedUrl {
    int32_t scheme = kSchemeInvalid;
    std::string host;
    std::string path;  // with the query
    int32_t port = 80;
    std::string full;
};

// False for an address this client cannot read: missing, empty or 2049 bytes and longer, an unknown
// scheme, a host without a dot, a port outside 1..65535. "https" reads as kSchemeHttps.
bool ParseUrl(const char* url, CParsedUrl& out);

class CHttpRequestEx {
public:
    // Each returns 1, or -1 for an address that cannot be read or is not plain http (the request then
    // keeps its earlier values): this client never sends in clear what was meant to go over TLS.
    virtual int SetUrl(const char* url);
    virtual int SetPostFile(const char* url, const char* fileName);
    virtual int SetPostData(const char* url, const void* data, int64_t length);
    virtual int AddHeader(const char* name, const char* value, bool replace);
    virtual int AddParam(const char* name, const char* value);
    virtual int Reserved() { return 1; }
    virtual ~CHttpRequestEx() = default;

    // The request head; false when it cannot be made (no address yet, or a POST, whose forms this client
    // does not build).
    bool BuildHead(std::string& head) const;

    int m_method = kMethodGet;
    const void* m_postData = nullptr;  // borrowed
    std::string m_postFile;
    int64_t m_postLength = 0;
    std::string m_postMessage;
    int64_t m_postMessageLength = 0;
    // Ordered by name in byte order, which is the order the head lists them in.
    std::map<std::string, std::string> m_headers;
    std::map<std::string, std::string> m_params;
    std::string m_path;
    int32_t m_scheme = kSchemeInvalid;
    std::string m_host;
    int32_t m_port = 80;

private:
    bool Take(const char* url);
};

}  // namespace NetCore
