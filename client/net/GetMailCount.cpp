/*
 * Fetches one page over NetCore, with the requesting object as its own callback. Request builds
 * the address, adds the cookie text held by the process-wide COldServerInfo and starts the
 * transfer; OnData then gathers the pieces in m_reply. Both the next Request and the destructor
 * release the handle.
 */
#include "client/net/GetMailCount.h"

#include <cstring>
#include <exception>

#include "platform/Settings.h"
#include "platform/Trace.h"

namespace kelo {
namespace {

constexpr const char* kDefaultMailSite = "127.0.0.1:8780";

}  // namespace

std::string MailPageAddress() {
    return "http://" + Settings::GetString("MailServiceSite", kDefaultMailSite) + "/mailproxy/mail.php";
}

COldServerInfo& COldServerInfo::Instance() {
    static COldServerInfo info;
    return info;
}

COldServerInfo::~COldServerInfo() {
    NetCore::HttpRelease(&m_http);
}

void COldServerInfo::OnCookie(const char* cookie, int length) {
    if (cookie && length > 0) m_cookie.append(cookie, static_cast<size_t>(length));
}

CGetMailCount::~CGetMailCount() {
    NetCore::HttpRelease(&m_http);
}

void CGetMailCount::Request() {
    try {
        NetCore::HttpRelease(&m_http);
        // Each request has its own reply.
        m_reply.clear();
        m_http = NetCore::HttpCreate();
        if (!m_http) return;
        m_http->Init();
        m_http->SetUrl(MailPageAddress().c_str());
        m_http->AddHeader("COOKIE", COldServerInfo::Instance().GetCookie().c_str());
        m_http->SetCallback(this);
        m_http->StartTransfer();
    } catch (const std::exception& error) {
        Trace("mail count: %s", error.what());
    }
}

void CGetMailCount::OnData(const char* data, int length) {
    if (!data || length <= 0) return;
    // strnlen stops at the first zero byte and reads no further than length, so the piece needs no
    // terminator: "ab\0cd" with length 5 adds only "ab".
    m_reply.append(data, strnlen(data, static_cast<size_t>(length)));
}

std::unique_ptr<IFrameMailCount> MakeFrameMailCount() {
    return std::make_unique<CGetMailCount>();
}

}  // namespace kelo
