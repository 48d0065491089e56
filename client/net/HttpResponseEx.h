#pragma once
// NetCore's response: parses the head and reports head, status, content length, cookies, body pieces,
// completion and errors through one signal each, which the HTTP object connects to its callback.

#include <boost/signals2/signal.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace NetCore {

class CHttpResponseEx {
public:
    static constexpr int kBufferSize = 5120;

    CHttpResponseEx();
    virtual ~CHttpResponseEx();
    CHttpResponseEx(const CHttpResponseEx&) = delete;
    CHttpResponseEx& operator=(const CHttpResponseEx&) = delete;

    // The head as received, up to and including the empty line that ends it.
    virtual void OnHeadReceived(const char* head, int length);
    virtual void OnBodyData(const char* data, int length);
    virtual void OnClosed(int argument);
    virtual void OnErrorCode(int32_t code);

    char* Buffer() { return m_buffer.get(); }

    // Header names in lower case; repeated names keep their order.
    std::multimap<std::string, std::string> m_headers;
    int64_t m_contentLength = -1;
    std::unique_ptr<char[]> m_buffer;
    int32_t m_status = 0;
    std::string m_head;

    boost::signals2::signal<void(int32_t code, const char* text)> m_onError;
    boost::signals2::signal<void(const char* head, int length)> m_onHead;
    boost::signals2::signal<void(int32_t status)> m_onStatus;
    boost::signals2::signal<void(int64_t length)> m_onContentLength;
    boost::signals2::signal<void(const char* cookie, int length)> m_onCookie;
    boost::signals2::signal<void(const char* data, int length)> m_onData;
    boost::signals2::signal<void()> m_onComplete;
};

// The response as the HTTP object holds it.
template <class Owner>
class THttpResponseEx : public CHttpResponseEx {};

// The decimal Content-Length value, -1 when it is not one.
int64_t ReadContentLength(const std::string& value);

}  // namespace NetCore
