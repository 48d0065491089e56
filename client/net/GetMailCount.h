#pragma once
// The mail-count request: the main window's five-minute timer has this ask the mail service for the
// user's mail over NetCore, on the window's thread. Nothing reads the reply; it is kept until the next
// request.

#include <cstdint>
#include <memory>
#include <string>

#include "client/core/FrameServices.h"
#include "client/net/NetCore.h"

namespace kelo {

// "http://" + the setting MailServiceSite + "/mailproxy/mail.php".
std::string MailPageAddress();

// The cookies of the old server's request, which no part of the client starts: the text stays empty.
// One per process, made on first use.
class COldServerInfo final : public NetCore::IHttpCallback {
public:
    static COldServerInfo& Instance();
    ~COldServerInfo();

    std::string GetCookie() const { return m_cookie; }

    void OnError(int32_t, const char*) override {}
    void OnHead(const char*, int) override {}
    void OnStatus(int32_t) override {}
    void OnContentLength(int64_t) override {}
    void OnCookie(const char* cookie, int length) override;
    void OnData(const char*, int) override {}
    void OnComplete() override { m_done = 1; }

private:
    COldServerInfo() = default;

    int32_t m_done = 0;
    std::string m_cookie;
    NetCore::IHttpObj* m_http = nullptr;
};

class CGetMailCount final : public NetCore::IHttpCallback, public IFrameMailCount {
public:
    CGetMailCount() = default;
    ~CGetMailCount() override;
    CGetMailCount(const CGetMailCount&) = delete;
    CGetMailCount& operator=(const CGetMailCount&) = delete;

    // Releases the previous request, whatever it is doing, and starts a new one.
    void Request() override;
    // The reply of the latest request so far.
    const std::string& Reply() const { return m_reply; }

    void OnError(int32_t, const char*) override {}
    void OnHead(const char*, int) override {}
    void OnStatus(int32_t) override {}
    void OnContentLength(int64_t) override {}
    void OnCookie(const char*, int) override {}
    void OnData(const char* data, int length) override;
    void OnComplete() override {}

private:
    NetCore::IHttpObj* m_http = nullptr;
    std::string m_reply;
};

std::unique_ptr<IFrameMailCount> MakeFrameMailCount();

}  // namespace kelo
