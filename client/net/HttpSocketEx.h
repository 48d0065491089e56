#pragma once
// NetCore's connection: sends the request once connected, reads the response head (in as many pieces as
// it comes, up to a cap), then passes the body on as it arrives until the server closes. A transfer that
// stays silent, or runs too long, ends with a time-out; so does a head or body beyond its cap.

#include <cstdint>
#include <string>

#include "client/net/AsyncSocketEx.h"
#include "client/net/HttpRequestEx.h"
#include "client/net/HttpResponseEx.h"

namespace NetCore {

enum : int32_t {
    kStateConnecting = 0,
    kStateConnected = 1,  // request not yet sent
    kStateRequestSent = 2,
    kStateBody = 3,
    kStateClosedEarly = 4,  // closed before the request was sent
    kStateFailed = 5,
};

// Caps of one response: the head's, and the body's until Start reads the client's cap on replies kept in
// memory (HttpMaxReplyBytes, whose default this is).
constexpr size_t kMaxHeadBytes = 64 * 1024;
constexpr int64_t kMaxBodyBytes = 4 * 1024 * 1024;

// The NetCore code of a failed connect (errno).
int32_t ConnectErrorCode(int error);
// The NetCore code of a connection that ended with an error (errno).
int32_t CloseErrorCode(int error);

class CHttpSocketEx : public kelo::CAsyncSocketEx {
public:
    // Both are borrowed and outlive the socket.
    CHttpSocketEx(CHttpRequestEx* request, CHttpResponseEx* response);
    ~CHttpSocketEx() override;

    // Connects to the request's host and starts the time-outs: the settings NetCoreIdleTimeoutMs (no byte
    // either way for that long) and NetCoreTimeoutMs (the whole transfer). The body's cap is
    // HttpMaxReplyBytes.
    bool Start();
    int32_t GetState() const { return m_state; }
    void SetState(int32_t state) { m_state = state; }
    // Bytes of the response as they were received; what they mean depends on the state.
    void OnResponseBytes(const char* data, int length);
    // Bytes of a head not yet complete.
    size_t BufferedHeadBytes() const { return m_headBuffer.size(); }
    int64_t MaxBodyBytes() const { return m_maxBodyBytes; }

protected:
    void OnConnect(int error) override;
    void OnSend(int error) override;
    void OnReceive(int error) override;
    void OnClose(int error) override;

private:
    void Fail(int32_t code);
    void StopTimer();
    void CheckTimeouts();

    CHttpRequestEx* m_request;
    CHttpResponseEx* m_response;
    int32_t m_state = kStateConnecting;
    std::string m_headBuffer;
    int64_t m_bodyBytes = 0;
    int64_t m_maxBodyBytes = kMaxBodyBytes;
    kelo::UINT_PTR m_timer = 0;
    int64_t m_lastActivityMs = 0;
    int64_t m_deadlineMs = 0;
    int64_t m_idleMs = 0;
};

}  // namespace NetCore
