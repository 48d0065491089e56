/*
 * Ties a request, a response and a connection together behind IHttpObj and passes the response's
 * reports on to one callback. The setters fill the request, Init connects the response's signals
 * to the callback, and StartTransfer builds the connection over both and starts it. The request
 * and the response are created when first needed and then kept, so the setters also work before
 * Init. Without Init a transfer can start, but its reports do not reach the callback.
 */
#include "client/net/HttpObj.h"

#include <stdexcept>

namespace NetCore {

// Returns string literals: the caller does not free them, and an unknown code gets the default
// text instead of null.
const char* ErrorText(int32_t code) {
    switch (code) {
        case kErrorAddressInUse:
            return "Only one usage of each socket address (protocol/network address/port) is normally "
                   "permitted";
        case kErrorAddressNotAvailable:
            return "The requested address is not valid in its context.";
        case kErrorAddressFamily:
            return "An address incompatible with the requested protocol was used";
        case kErrorRefused:
            return "No connection could be made because the target machine actively refused it.";
        case kErrorNoDestination:
            return " A required address was omitted from an operation on a socket.!";
        case kErrorBadPointer:
            return "The system detected an invalid pointer address in attempting to use a pointer argument "
                   "in a "
                   "call.";
        case kErrorInvalidArgument:
            return "An invalid argument was supplied";
        case kErrorAlreadyConnected:
            return "A connect request was made on an already connected socket";
        case kErrorTooManySockets:
            return "Too many open sockets";
        case kErrorNetworkUnreachable:
            return "A socket operation was attempted to an unreachable network";
        case kErrorNoBuffers:
            return "An operation on a socket could not be performed because the system lacked sufficient "
                   "buffer "
                   "space or because a queue was full.";
        case kErrorNotConnected:
            return " A request to send or receive data was disallowed because the socket is not connected "
                   "and "
                   "(when sending on a datagram socket using a sendto call) no address was supplied";
        case kErrorNotSocket:
            return "An operation was attempted on something that is not a socket.";
        case kErrorTimedOut:
            return "A connection attempt failed because the connected party did not properly respond after a "
                   "period of time, or established connection failed because connected host has failed to "
                   "respond";
        case kErrorNetworkDown:
            return " A socket operation encountered a dead network";
        case kErrorReset:
            return "An existing connection was forcibly closed by the remote host.";
        case kErrorAborted:
            return "An established connection was aborted by the software in your host machine";
        case kErrorCannotConnect:
            return "can't connect to host";
        case kErrorBadHead:
            return "parse http head fails";
        case kErrorBuildHead:
            return "Create Http Head Error!";
        case kErrorBadUrl:
            return "parse Url error!";
        default:
            return "unkown error!";
    }
}

// Gives null when memory is short instead of throwing. The parts are allocated later, and those
// steps do throw.
IHttpObj* HttpCreate() {
    return new (std::nothrow) CHttpObj();
}

// Clears the caller's pointer as well, so a second call with the same variable deletes null and
// does nothing.
void HttpRelease(IHttpObj** object) {
    if (!object) return;
    delete *object;
    *object = nullptr;
}

// The connection was built with raw pointers to the request and the response, so it has to go
// before them.
CHttpObj::~CHttpObj() {
    m_socket.reset();
    m_request.reset();
    m_response.reset();
}

// Keeps an existing request, so that successive setters add to the same one. The error thrown
// still derives from std::bad_alloc, so handlers for that type catch it too.
void CHttpObj::AllocateRQ() {
    if (m_request) return;
    try {
        m_request = std::make_unique<CHttpRequestEx>();
    } catch (const std::bad_alloc&) {
        throw CNetCoreAllocError("CHttpObj::AllocateRQ() alloc memroy failed");
    }
}

void CHttpObj::AllocateRS() {
    if (m_response) return;
    try {
        m_response = std::make_unique<THttpResponseEx<CHttpObj>>();
    } catch (const std::bad_alloc&) {
        throw CNetCoreAllocError("CHttpObj::AllocateRS() alloc memroy failed");
    }
}

int CHttpObj::Init() {
    AllocateRQ();
    AllocateRS();
    // Connecting a second time would deliver each report twice, so a repeated Init stops here.
    if (m_signalsConnected) return 1;
    m_signalsConnected = true;
    // The forwarders: each reaches the callback registered at the time of the report.
    m_response->m_onError.connect([this](int32_t code, const char* text) {
        // The lambdas hold a plain this. That works because the response belongs to this object
        // and is destroyed with it. With no callback set, a report is dropped.
        if (m_callback) m_callback->OnError(code, text);
    });
    m_response->m_onHead.connect([this](const char* head, int length) {
        if (m_callback) m_callback->OnHead(head, length);
    });
    m_response->m_onStatus.connect([this](int32_t status) {
        if (m_callback) m_callback->OnStatus(status);
    });
    m_response->m_onContentLength.connect([this](int64_t length) {
        if (m_callback) m_callback->OnContentLength(length);
    });
    m_response->m_onCookie.connect([this](const char* cookie, int length) {
        if (m_callback) m_callback->OnCookie(cookie, length);
    });
    m_response->m_onData.connect([this](const char* data, int length) {
        if (m_callback) m_callback->OnData(data, length);
    });
    m_response->m_onComplete.connect([this] {
        if (m_callback) m_callback->OnComplete();
    });
    return 1;
}

int CHttpObj::SetUrl(const char* url) {
    AllocateRQ();
    return m_request->SetUrl(url);
}

int CHttpObj::SetPostFile(const char* url, const char* fileName) {
    AllocateRQ();
    return m_request->SetPostFile(url, fileName);
}

int CHttpObj::SetPostData(const char* url, const void* data, int64_t length) {
    AllocateRQ();
    return m_request->SetPostData(url, data, length);
}

int CHttpObj::AddHeader(const char* name, const char* value) {
    AllocateRQ();
    return m_request->AddHeader(name, value, true);
}

int CHttpObj::AddParam(const char* name, const char* value) {
    AllocateRQ();
    return m_request->AddParam(name, value);
}

int CHttpObj::Reserved() {
    AllocateRQ();
    return m_request->Reserved();
}

// Throws when neither Init nor a setter has run, since there is no request to send. A request
// without a host is a normal failure instead: it returns false and is reported to the callback.
bool CHttpObj::StartTransfer() {
    if (!m_request) throw std::runtime_error("void CHttpObj::StartTransfer() not alloc");
    AllocateRS();
    // Built once and used again by later calls. The pointers it was given stay right, because the
    // request and the response are not replaced during the object's life.
    if (!m_socket) {
        try {
            m_socket = std::make_unique<CHttpSocketEx>(m_request.get(), m_response.get());
        } catch (const std::bad_alloc&) {
            throw CNetCoreAllocError("void CHttpObj::StartTransfer() alloc memroy failed");
        }
    }
    // Checked after the connection exists, so that it can hold the failed state: GetState then
    // tells a bad address from a transfer that was never started, which gives -1.
    if (m_request->m_host.empty()) {
        // No address was ever accepted.
        m_socket->SetState(kStateFailed);
        m_response->OnErrorCode(kErrorBadUrl);
        return false;
    }
    return m_socket->Start();
}

const char* CHttpObj::GetName() {
    return "a";
}

int CHttpObj::IsReady() {
    return 1;
}

// One callback at a time: a second one is refused until ClearCallback, and so is null. The object
// does not own it, so it must live until it is cleared or the object is released.
bool CHttpObj::SetCallback(IHttpCallback* callback) {
    if (m_callback || !callback) return false;
    m_callback = callback;
    return true;
}

bool CHttpObj::ClearCallback() {
    if (!m_callback) return false;
    m_callback = nullptr;
    return true;
}

}  // namespace NetCore
