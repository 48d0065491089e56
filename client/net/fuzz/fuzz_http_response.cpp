// NetCore's response reading on arbitrary bytes, cut into pieces the way reads might cut them: it must not
// crash, a head it reports ends with an empty line and stays within its cap, the body stays within its
// cap, and nothing is reported after the transfer failed.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "client/net/HttpRequestEx.h"
#include "client/net/HttpResponseEx.h"
#include "client/net/HttpSocketEx.h"

using namespace NetCore;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte picks the size of the pieces (1 to 256 bytes).
    const size_t piece = static_cast<size_t>(data[0]) + 1;
    const char* bytes = reinterpret_cast<const char*>(data + 1);
    const size_t length = size - 1;

    CHttpRequestEx request;
    CHttpResponseEx response;
    bool failed = false;
    int64_t body = 0;
    response.m_onError.connect([&](int32_t code, const char* text) {
        if (!text) abort();
        if (code != 200 && code != 110) abort();  // the only errors a response's bytes can cause
        if (code == 110) failed = true;
    });
    response.m_onHead.connect([&](const char* head, int headLength) {
        std::string text(head, static_cast<size_t>(headLength));
        if (failed || text.size() > kMaxHeadBytes) abort();
        bool ends = (text.size() >= 4 && text.compare(text.size() - 4, 4, "\r\n\r\n") == 0) ||
                    (text.size() >= 2 && text.compare(text.size() - 2, 2, "\n\n") == 0);
        if (!ends) abort();
    });
    response.m_onStatus.connect([&](int32_t status) {
        if (status < -1 || status > 999) abort();
    });
    response.m_onContentLength.connect([&](int64_t declared) {
        if (declared < -1) abort();
    });
    response.m_onCookie.connect([&](const char* cookie, int cookieLength) {
        if (!cookie || cookieLength < 0) abort();
    });
    response.m_onData.connect([&](const char*, int dataLength) {
        if (failed || dataLength <= 0) abort();
        body += dataLength;
        if (body > kMaxBodyBytes) abort();  // the cap of a socket not started
    });

    CHttpSocketEx socket(&request, &response);
    socket.SetState(kStateRequestSent);
    for (size_t at = 0; at < length && socket.GetState() != kStateFailed; at += piece) {
        size_t n = length - at < piece ? length - at : piece;
        socket.OnResponseBytes(bytes + at, static_cast<int>(n));
    }

    // The same bytes as an address.
    CParsedUrl url;
    std::string text(bytes, length);
    if (ParseUrl(text.c_str(), url)) {
        if (url.host.find('.') == std::string::npos || url.path.empty() || url.path[0] != '/') abort();
        if (url.port < 1 || url.port > 65535 || url.scheme < kSchemeHttp || url.scheme > kSchemeHttps)
            abort();
    }
    return 0;
}
