#pragma once
// NetCore: the client's own small asynchronous HTTP/1.1 client. One object carries out one plain-HTTP
// request on a non-blocking socket watched by the loop of the thread that started it; every callback runs
// on that thread. The owner stops the callbacks by releasing the object, never from inside a callback.

#include <cstdint>

namespace NetCore {

// Error codes reported through IHttpCallback::OnError.
enum : int32_t {
    kErrorAddressInUse = 100,
    kErrorAddressNotAvailable = 101,
    kErrorAddressFamily = 102,
    kErrorRefused = 103,
    kErrorNoDestination = 104,
    kErrorBadPointer = 105,
    kErrorInvalidArgument = 106,
    kErrorAlreadyConnected = 107,
    kErrorTooManySockets = 108,
    kErrorNetworkUnreachable = 109,
    kErrorNoBuffers = 110,
    kErrorNotConnected = 111,
    kErrorNotSocket = 112,
    kErrorTimedOut = 113,
    kErrorNetworkDown = 114,
    kErrorReset = 115,
    kErrorAborted = 116,
    kErrorCannotConnect = 199,
    kErrorBadHead = 200,
    kErrorBuildHead = -100,
    kErrorBadUrl = -99,
    kErrorOther = 1000,
};

// The English text of an error code; "unkown error!" for codes without one.
const char* ErrorText(int32_t code);

// What a transfer reports, in this order of slots. Every call runs on the transfer's thread; texts and
// bytes are lent for the call.
class IHttpCallback {
public:
    virtual void OnError(int32_t code, const char* text) = 0;
    // The response head up to and including the empty line that ends it.
    virtual void OnHead(const char* head, int length) = 0;
    // -1 when the status line's code is not a number.
    virtual void OnStatus(int32_t status) = 0;
    // -1 when absent or unreadable.
    virtual void OnContentLength(int64_t length) = 0;
    // Once per Set-Cookie header, in the order received.
    virtual void OnCookie(const char* cookie, int length) = 0;
    virtual void OnData(const char* data, int length) = 0;
    // The server closed the connection after the request was sent.
    virtual void OnComplete() = 0;

protected:
    ~IHttpCallback() = default;
};

// One request, in this order of slots.
class IHttpObj {
public:
    // Closes the connection and frees request and response.
    virtual ~IHttpObj() = default;
    // Creates request and response and connects the response's reports to the callback. Returns 1.
    virtual int Init() = 0;
    // 1, or -1 when the URL cannot be parsed or is not plain http; the request becomes a GET.
    virtual int SetUrl(const char* url) = 0;
    // As SetUrl; the request becomes a POST of the file (a form this client does not send).
    virtual int SetPostFile(const char* url, const char* fileName) = 0;
    // As SetUrl; the request becomes a POST of the data (borrowed; a form this client does not send).
    virtual int SetPostData(const char* url, const void* data, int64_t length) = 0;
    // Adds a request header, replacing the value of one with exactly the same name. Returns 1.
    virtual int AddHeader(const char* name, const char* value) = 0;
    // Keeps a parameter that no request sends. Returns 1.
    virtual int AddParam(const char* name, const char* value) = 0;
    virtual int Reserved() = 0;
    // Connects and, once connected, sends the request. True only when the connection was made at once;
    // otherwise the outcome arrives through the callback.
    virtual bool StartTransfer() = 0;
    virtual const char* GetName() = 0;
    virtual int IsReady() = 0;
    // Stores the callback when none is set and it is not null.
    virtual bool SetCallback(IHttpCallback* callback) = 0;
    // Forgets the callback: true when one was set.
    virtual bool ClearCallback() = 0;
};

// A new object, null when memory runs out.
IHttpObj* HttpCreate();
// Deletes *object and sets it to null.
void HttpRelease(IHttpObj** object);

}  // namespace NetCore
