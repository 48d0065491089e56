/*
 * Turns a complete response head into a status, a header map and a content length, and tells the
 * connected listeners about each step. For one head the order is fixed: the raw head, then the
 * status, the length and the cookies. Body pieces, the close and errors are passed straight on, an
 * error together with its text. The parsed values stay in the members after the signals have run.
 */
#include "client/net/HttpResponseEx.h"

#include <cctype>
#include <cstring>

#include "client/net/NetCore.h"

namespace NetCore {
namespace {

bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

std::string Trim(const std::string& text) {
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && IsSpace(text[begin])) ++begin;
    while (end > begin && IsSpace(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

std::string ToLower(std::string text) {
    // The cast is needed because std::tolower is undefined for a negative char other than EOF,
    // which bytes above 127 can be.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The three-digit code after the version of "HTTP/1.1 404 Not Found"; -1 when it is not a number.
int32_t ReadStatus(const std::string& line, size_t space) {
    // Extra spaces before the code are skipped. In "HTTP/1.1 404 Not Found" the space is at 8, the
    // code begins at 9 and ends at 12.
    size_t begin = line.find_first_not_of(' ', space);
    if (begin == std::string::npos) return -1;
    size_t end = line.find(' ', begin);
    std::string code = line.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    if (code.size() != 3) return -1;
    for (char c : code)
        if (c < '0' || c > '9') return -1;
    return std::stoi(code);
}

}  // namespace

int64_t ReadContentLength(const std::string& value) {
    // Eighteen digits stay below 10^18, well inside int64_t, so the multiplication below cannot
    // overflow. A sign, a space or a list such as "5, 5" gives -1.
    if (value.empty() || value.size() > 18) return -1;
    int64_t length = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return -1;
        length = length * 10 + (c - '0');
    }
    return length;
}

CHttpResponseEx::CHttpResponseEx() : m_buffer(new char[kBufferSize]()) {}

CHttpResponseEx::~CHttpResponseEx() = default;

void CHttpResponseEx::OnHeadReceived(const char* head, int length) {
    m_head.assign(head, static_cast<size_t>(length));
    // Sent before parsing, so listeners also see a head that is then rejected.
    m_onHead(m_head.c_str(), length);

    std::string text;
    text.reserve(m_head.size());
    for (size_t i = 0; i < m_head.size(); ++i) {
        // Only the CR of a CR LF pair is dropped, so both line ends split at '\n' below and a lone
        // CR stays in its line.
        if (m_head[i] == '\r' && i + 1 < m_head.size() && m_head[i + 1] == '\n') continue;
        text += m_head[i];
    }
    text = Trim(text);
    size_t lineEnd = text.find('\n');
    // With a single line lineEnd is npos: substr takes the whole text and the header loop does not
    // run.
    std::string statusLine = text.substr(0, lineEnd);
    size_t space = statusLine.find(' ');
    if (space == std::string::npos) {
        // Only a missing space rejects the head. A code that is not three digits is reported as
        // status -1 and the headers are still read.
        OnErrorCode(kErrorBadHead);
        return;
    }
    m_status = ReadStatus(statusLine, space);
    while (lineEnd != std::string::npos) {
        size_t begin = lineEnd + 1;
        lineEnd = text.find('\n', begin);
        std::string line =
            Trim(text.substr(begin, lineEnd == std::string::npos ? std::string::npos : lineEnd - begin));
        if (line.empty()) continue;
        size_t colon = line.find(':');
        std::string name = Trim(line.substr(0, colon));
        // A line without a colon becomes a name with an empty value.
        std::string value = colon == std::string::npos ? std::string() : Trim(line.substr(colon + 1));
        m_headers.emplace(ToLower(name), value);
    }
    m_onStatus(m_status);
    auto declared = m_headers.lower_bound("content-length");  // the first of several
    // lower_bound returns the first name not less than the one asked for, which may be a different
    // header, hence the comparison.
    m_contentLength = declared == m_headers.end() || declared->first != "content-length"
                          ? -1
                          : ReadContentLength(declared->second);
    m_onContentLength(m_contentLength);
    auto [first, last] = m_headers.equal_range("set-cookie");
    for (auto it = first; it != last; ++it)
        m_onCookie(it->second.c_str(), static_cast<int>(it->second.size()));
}

void CHttpResponseEx::OnBodyData(const char* data, int length) {
    m_onData(data, length);
}

void CHttpResponseEx::OnClosed(int) {
    m_onComplete();
}

void CHttpResponseEx::OnErrorCode(int32_t code) {
    m_onError(code, ErrorText(code));
}

}  // namespace NetCore
