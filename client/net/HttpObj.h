#pragma once
// The one NetCore object behind IHttpObj: a request, its response and the connection that carries it.

#include <memory>
#include <new>

#include "client/net/HttpRequestEx.h"
#include "client/net/HttpResponseEx.h"
#include "client/net/HttpSocketEx.h"
#include "client/net/NetCore.h"

namespace NetCore {

// Out of memory in a named step; what() names it.
class CNetCoreAllocError : public std::bad_alloc {
public:
    explicit CNetCoreAllocError(const char* step) : m_step(step) {}
    const char* what() const noexcept override { return m_step; }

private:
    const char* m_step;
};

class CHttpObj : public IHttpObj {
public:
    ~CHttpObj() override;
    int Init() override;
    int SetUrl(const char* url) override;
    int SetPostFile(const char* url, const char* fileName) override;
    int SetPostData(const char* url, const void* data, int64_t length) override;
    int AddHeader(const char* name, const char* value) override;
    int AddParam(const char* name, const char* value) override;
    int Reserved() override;
    bool StartTransfer() override;
    const char* GetName() override;
    int IsReady() override;
    bool SetCallback(IHttpCallback* callback) override;
    bool ClearCallback() override;

    // The connection's state, -1 before StartTransfer.
    int32_t GetState() const { return m_socket ? m_socket->GetState() : -1; }
    size_t BufferedHeadBytes() const { return m_socket ? m_socket->BufferedHeadBytes() : 0; }

private:
    void AllocateRQ();
    void AllocateRS();

    std::unique_ptr<CHttpRequestEx> m_request;
    std::unique_ptr<THttpResponseEx<CHttpObj>> m_response;
    std::unique_ptr<CHttpSocketEx> m_socket;
    IHttpCallback* m_callback = nullptr;
    bool m_signalsConnected = false;
};

}  // namespace NetCore
