/*
 * Splits an address text into scheme, host, path and port, and writes the head of a GET request
 * from the stored parts. The setters that take an address share Take, which changes the members
 * only once the address has proved to be readable plain http. Headers gathered through AddHeader
 * are written out by BuildHead, while parameters and post data are stored but do not enter the
 * head. The state is plain members without a lock.
 */
#include "client/net/HttpRequestEx.h"

#include <cctype>
#include <cstring>
#include <new>
#include <stdexcept>

namespace NetCore {
namespace {

constexpr size_t kMaxUrlLength = 2048;
constexpr size_t kMaxSchemeLength = 5;

bool EqualsNoCase(const std::string& a, const char* b) {
    size_t n = strlen(b);
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// A port is decimal digits only.
bool ReadPort(const std::string& text, long& port) {
    // Nine digits at most keep the value below 1,000,000,000, so std::stol cannot overflow even
    // where long has 32 bits. The range is the caller's check: "70000" passes here and is refused
    // in ParseUrl.
    if (text.empty() || text.size() > 9) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    port = std::stol(text);
    return true;
}

}  // namespace

bool ParseUrl(const char* url, CParsedUrl& out) {
    if (!url) return false;
    const std::string full(url);
    if (full.empty() || full.size() > kMaxUrlLength) return false;
    // Filled as a local and moved to `out` at the end, so a refused address leaves the caller's
    // value untouched.
    CParsedUrl parsed;
    parsed.full = full;
    std::string rest;
    size_t separator = full.find("://");
    if (separator == std::string::npos) {
        parsed.scheme = kSchemeHttp;
        rest = full;
    } else {
        std::string scheme = full.substr(0, separator);
        if (scheme.size() > kMaxSchemeLength) return false;
        if (EqualsNoCase(scheme, "http"))
            parsed.scheme = kSchemeHttp;
        else if (EqualsNoCase(scheme, "https"))
            parsed.scheme = kSchemeHttps;
        else
            return false;
        rest = full.substr(separator + 3);
    }
    // The scheme is already cut off, so this is the slash that starts the path. An address without
    // one gets it appended: "a.com" gives host "a.com" and path "/".
    size_t slash = rest.find('/');
    if (slash == std::string::npos) {
        rest += '/';
        slash = rest.size() - 1;
    }
    size_t colon = rest.find(':');
    size_t hostEnd = slash;
    // Only a colon before the path can introduce a port. For "a.com:8080/x" the colon is at 5 and
    // the slash at 10, so the port text is the 4 characters from 6 and the host ends at 5; the
    // colon in "a.com/x:1" is left to the path.
    if (colon != std::string::npos && colon < slash) {
        std::string portText = rest.substr(colon + 1, slash - colon - 1);
        long port = 0;
        if (portText.size() < 2) {
            hostEnd = colon;
        } else if (ReadPort(portText, port)) {
            if (port < 1 || port > 65535) return false;
            parsed.port = static_cast<int32_t>(port);
            hostEnd = colon;
        }
        // Any other text stays in the host, colon and all, on port 80.
    }
    parsed.host = rest.substr(0, hostEnd);
    if (parsed.host.find('.') == std::string::npos) return false;
    parsed.path = rest.substr(slash);
    out = std::move(parsed);
    return true;
}

bool CHttpRequestEx::Take(const char* url) {
    CParsedUrl parsed;
    // An https address parses well but is refused here, before a member is written.
    if (!ParseUrl(url, parsed) || parsed.scheme != kSchemeHttp) return false;
    m_scheme = parsed.scheme;
    m_host = std::move(parsed.host);
    m_path = std::move(parsed.path);
    m_port = parsed.port;
    return true;
}

int CHttpRequestEx::SetUrl(const char* url) {
    if (!Take(url)) return -1;
    // Set after Take, so a refused address also keeps the earlier method. The headers are not
    // cleared by a new address.
    m_method = kMethodGet;
    return 1;
}

int CHttpRequestEx::SetPostFile(const char* url, const char* fileName) {
    if (!Take(url)) return -1;
    m_method = kMethodPost;
    try {
        m_postFile = fileName ? fileName : "";
    } catch (const std::bad_alloc&) {
        throw std::runtime_error("void CHttpRequestEx::SetPostFile not alloc");
    }
    return 1;
}

int CHttpRequestEx::SetPostData(const char* url, const void* data, int64_t length) {
    if (!Take(url)) return -1;
    m_method = kMethodPost;
    // Only the pointer is kept: the caller's bytes must stay valid for as long as this request may
    // be read.
    m_postData = data;
    m_postLength = length;
    return 1;
}

int CHttpRequestEx::AddHeader(const char* name, const char* value, bool replace) {
    if (!name) return 1;
    // emplace leaves an existing entry alone, so without `replace` the first value wins. Names
    // compare byte for byte: "accept" and "Accept" are two headers.
    auto [it, added] = m_headers.emplace(name, value ? value : "");
    if (!added && replace) it->second = value ? value : "";
    return 1;
}

int CHttpRequestEx::AddParam(const char* name, const char* value) {
    if (name) m_params[name] = value ? value : "";
    return 1;
}

bool CHttpRequestEx::BuildHead(std::string& head) const {
    if (m_method != kMethodGet || m_host.empty()) return false;
    head = "GET " + m_path + " HTTP/1.1\r\n";
    if (m_port == 80)
        head += "Host: " + m_host + "\r\n";
    else
        head += "Host:" + m_host + ":" + std::to_string(m_port) + "\r\n";
    for (const auto& [name, value] : m_headers) head += name + ": " + value + "\r\n";
    // The empty line ends the head; without it the server would wait for more headers.
    head += "\r\n";
    return true;
}

}  // namespace NetCore
