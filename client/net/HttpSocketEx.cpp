/*
 * Drives one HTTP exchange as a state machine fed by socket notifications: Start connects,
 * OnConnect marks the connection ready, OnSend writes the request, OnReceive brings in the reply
 * and OnClose ends it. The state decides whether incoming bytes belong to the head or the body. A
 * thread timer checks the silence limit and the overall limit alongside. Calls into the response
 * can reach listeners that destroy this socket, so code that goes on afterwards consults a
 * liveness token before it touches a member.
 */
#include "client/net/HttpSocketEx.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>

#include "client/net/HttpClient.h"
#include "client/net/NetCore.h"
#include "platform/MessageLoop.h"
#include "platform/Settings.h"

namespace NetCore {
namespace {

constexpr const char* kUserAgent = "KeloFenwo/2.0 (compatible; MSIE 5.01; Windows NT 5.1;)";
constexpr long long kDefaultIdleMs = 30000;
constexpr long long kDefaultTransferMs = 120000;

int64_t NowMs() {
    // A steady clock, so setting the system time neither triggers nor delays a time-out.
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

long long PositiveSetting(const char* name, long long fallback) {
    // The range starts at 1 because a limit of 0 would make the first timer check fail the
    // transfer.
    return kelo::Settings::GetIntInRange(name, fallback, 1, LLONG_MAX);
}

}  // namespace

int32_t ConnectErrorCode(int error) {
    switch (error) {
        case EFAULT:
            return kErrorBadPointer;
        case EINVAL:
            return kErrorInvalidArgument;
        case EMFILE:
        case ENFILE:
            return kErrorTooManySockets;
        case ENOTSOCK:
            return kErrorNotSocket;
        case EDESTADDRREQ:
            return kErrorNoDestination;
        case EAFNOSUPPORT:
            return kErrorAddressFamily;
        case EADDRINUSE:
            return kErrorAddressInUse;
        case EADDRNOTAVAIL:
            return kErrorAddressNotAvailable;
        case ENETUNREACH:
            return kErrorNetworkUnreachable;
        case ENOBUFS:
            return kErrorNoBuffers;
        case EISCONN:
            return kErrorAlreadyConnected;
        case ENOTCONN:
            return kErrorNotConnected;
        case ETIMEDOUT:
            return kErrorTimedOut;
        case ECONNREFUSED:
            return kErrorRefused;
        default:
            return kErrorOther;
    }
}

int32_t CloseErrorCode(int error) {
    switch (error) {
        case ENETDOWN:
            return kErrorNetworkDown;
        case ECONNABORTED:
            return kErrorAborted;
        case ECONNRESET:
            return kErrorReset;
        default:
            // Errors not special to an open connection share the connect table, so ETIMEDOUT gives
            // kErrorTimedOut here too.
            return ConnectErrorCode(error);
    }
}

CHttpSocketEx::CHttpSocketEx(CHttpRequestEx* request, CHttpResponseEx* response)
    : m_request(request), m_response(response) {}

CHttpSocketEx::~CHttpSocketEx() {
    StopTimer();
}

bool CHttpSocketEx::Start() {
    if (!Create()) return false;
    m_state = kStateConnecting;
    m_headBuffer.clear();
    m_bodyBytes = 0;
    // Clamped before the cast: a larger value would turn negative and make the first body piece
    // exceed the cap.
    m_maxBodyBytes = static_cast<int64_t>(std::min<uint64_t>(HttpMaxReplyBytes(), INT64_MAX));
    m_idleMs = PositiveSetting("NetCoreIdleTimeoutMs", kDefaultIdleMs);
    const int64_t total = PositiveSetting("NetCoreTimeoutMs", kDefaultTransferMs);
    m_lastActivityMs = NowMs();
    // Fixed once for the whole transfer, while m_lastActivityMs moves with each connect, send or
    // received piece.
    m_deadlineMs = m_lastActivityMs + total;
    // A quarter of the shorter limit, kept within 10 to 1000 ms: the defaults give 30000 / 4 =
    // 7500, cut to 1000, and a limit of 200 gives 50. A time-out is thus noticed about one period
    // late at most.
    const kelo::UINT period =
        static_cast<kelo::UINT>(std::clamp<int64_t>(std::min(m_idleMs, total) / 4, 10, 1000));
    auto alive = AliveToken();
    // Set before Connect, so the limits cover connecting as well. The token is captured beside
    // `this` because a callback may still run when the socket is gone.
    m_timer = kelo::SetThreadTimer(period, [this, alive](kelo::UINT_PTR) {
        if (*alive) CheckTimeouts();
    });
    return Connect(m_request->m_host, m_request->m_port);
}

void CHttpSocketEx::StopTimer() {
    // The check and the reset to 0 let Fail, OnClose and the destructor each call this in any
    // order.
    if (m_timer) kelo::KillThreadTimer(m_timer);
    m_timer = 0;
}

void CHttpSocketEx::CheckTimeouts() {
    const int64_t now = NowMs();
    if (now - m_lastActivityMs >= m_idleMs || now >= m_deadlineMs) Fail(kErrorTimedOut);
}

void CHttpSocketEx::Fail(int32_t code) {
    // The order matters: the failed state makes later notifications ignore data, and the timer and
    // connection are finished before the listener hears of it. Reporting comes last because the
    // listener may destroy this socket; callers return right after Fail for the same reason.
    m_state = kStateFailed;
    StopTimer();
    Close();
    m_response->OnErrorCode(code);
}

void CHttpSocketEx::OnConnect(int error) {
    m_lastActivityMs = NowMs();
    if (error != 0) {
        Fail(ConnectErrorCode(error));
        return;
    }
    m_state = kStateConnected;
}

void CHttpSocketEx::OnSend(int) {
    // The head goes out once: a later send notification finds kStateRequestSent and returns.
    if (m_state != kStateConnected) return;
    // These two replace whatever the caller set under the same names.
    m_request->AddHeader("Accept", "*/*", true);
    m_request->AddHeader("User-Agent", kUserAgent, true);
    std::string head;
    // Fails for a POST or an empty host.
    if (!m_request->BuildHead(head)) {
        Fail(kErrorBuildHead);
        return;
    }
    m_state = kStateRequestSent;
    m_lastActivityMs = NowMs();
    Send(head.data(), static_cast<int>(head.size()));
}

void CHttpSocketEx::OnReceive(int error) {
    if (error != 0) {
        Fail(kErrorNetworkDown);
        return;
    }
    if (m_state != kStateRequestSent && m_state != kStateBody && m_state != kStateClosedEarly) return;
    char* buffer = m_response->Buffer();
    memset(buffer, 0, CHttpResponseEx::kBufferSize);
    // One byte is held back from the zeroed buffer, so a piece has at most 5119 bytes and is
    // followed by a null.
    int received = Receive(buffer, CHttpResponseEx::kBufferSize - 1);
    if (received > 0) {
        m_lastActivityMs = NowMs();
        OnResponseBytes(buffer, received);
        return;
    }
    // Zero means the server has finished sending; the errno values mean there is nothing to read
    // for now. Neither is a failure, and errno must be read before another call can change it.
    if (received == 0 || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
        return;  // the close follows
    // A failed read ends the connection as a close with that error does.
    Fail(CloseErrorCode(errno));
}

void CHttpSocketEx::OnResponseBytes(const char* data, int length) {
    if (length <= 0) return;
    auto alive = AliveToken();
    if (m_state == kStateRequestSent) {
        m_headBuffer.append(data, static_cast<size_t>(length));
        // The head ends at the first empty line, whichever line end the server uses.
        size_t crlf = m_headBuffer.find("\r\n\r\n");
        size_t lf = m_headBuffer.find("\n\n");
        // npos is the largest size_t, so the minimum is the earlier match, or npos when neither is
        // found. Searching the whole buffer also finds an empty line split across two pieces.
        size_t end = std::min(crlf, lf);
        if (end == std::string::npos) {
            // Without this check a server that never sends the empty line would make the buffer
            // grow until a time-out.
            if (m_headBuffer.size() > kMaxHeadBytes) Fail(kErrorBadHead);
            return;
        }
        // For "HTTP/1.1 200 OK\r\n\r\n" the match is at 15 and the head is 15 + 4 = 19 bytes long;
        // a bare "\n\n" adds 2.
        const size_t headLength = end + (end == crlf ? 4 : 2);
        // Catches a head whose end arrives in the same piece that takes it over the cap.
        if (headLength > kMaxHeadBytes) {
            Fail(kErrorBadHead);
            return;
        }
        // Local copies, since the member is cleared next and the listener may destroy the socket
        // during the call.
        std::string head = m_headBuffer.substr(0, headLength);
        std::string rest = m_headBuffer.substr(headLength);
        m_headBuffer.clear();
        m_response->OnHeadReceived(head.data(), static_cast<int>(head.size()));
        // The token comes first because m_state may no longer exist. A listener can also refuse
        // the body by setting kStateFailed through SetState.
        if (!*alive || m_state == kStateFailed) return;
        m_state = kStateBody;
        // Body bytes that came with the head. The state is now kStateBody, so this call takes the
        // body path and goes no deeper.
        if (!rest.empty()) OnResponseBytes(rest.data(), static_cast<int>(rest.size()));
        return;
    }
    if (m_state != kStateBody && m_state != kStateClosedEarly) return;
    m_bodyBytes += length;
    // Checked before delivery: a body of exactly the cap passes, and the piece that exceeds it is
    // not handed on.
    if (m_bodyBytes > m_maxBodyBytes) {
        Fail(kErrorNoBuffers);
        return;
    }
    m_response->OnBodyData(data, length);
}

void CHttpSocketEx::OnClose(int error) {
    StopTimer();
    if (error != 0) {
        m_state = kStateFailed;
        m_response->OnErrorCode(CloseErrorCode(error));
        return;
    }
    // Connected, but closed before the request was written: reported as a failed connection,
    // without a completion.
    if (m_state == kStateConnected) {
        m_state = kStateClosedEarly;
        m_response->OnErrorCode(kErrorCannotConnect);
        return;
    }
    auto alive = AliveToken();
    if (m_state == kStateRequestSent && !m_headBuffer.empty()) {
        // The server closed in the middle of the head.
        m_headBuffer.clear();
        m_response->OnErrorCode(kErrorBadHead);
        // Completion is signalled after this error too, unless the listener has destroyed the
        // socket.
        if (!*alive) return;
    }
    m_response->OnClosed(0);
}

}  // namespace NetCore
