#pragma once
// A one-shot request worker for the synchronous requests that must finish within a few seconds: the
// caller starts it, waits for its handle with a time limit, stops it and reads what arrived.
// Certificates are always checked; the CA file is the setting "HttpCaFile" (empty: the system's store).

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "client/net/TransferThreads.h"

namespace kelo {

// The handle of a running worker: the caller waits on it.
class CHttpReqThread {
public:
    // true when the worker ended within `ms`.
    bool Wait(uint32_t ms);

private:
    friend class CHttpReqBase;
    void MarkDone();
    std::mutex m_lock;
    std::condition_variable m_cv;
    bool m_done = false;
};

class CHttpReqBase {
public:
    CHttpReqBase() = default;
    // Stops a running worker.
    virtual ~CHttpReqBase();
    CHttpReqBase(const CHttpReqBase&) = delete;
    CHttpReqBase& operator=(const CHttpReqBase&) = delete;

    // On the worker, once it ends: whether the body ended normally, and the address.
    virtual void OnComplete(int complete, const char* url);
    // On the worker, for every piece of the body; false ends the request.
    virtual bool OnData(const char* bytes, uint32_t count, uint64_t contentLength);
    // On the worker, after the first piece of the body; `request` is the library's request handle.
    virtual void OnRequest(void* request);

    // Starts the worker unless one exists; the handle of the (new or running) worker, null when no
    // thread could be made. `headers` are "Name: value" lines separated by CR LF; with a body the request
    // is a POST.
    CHttpReqThread* Request(const char* url, const char* headers, const char* body, uint32_t length);
    // Makes a running request give up, waits for the worker (unless called on it) and forgets it.
    void Stop();

protected:
    // On the caller's thread before a new worker starts: forget the last result.
    virtual void ClearResult() {}

private:
    void WorkerMain(std::string url, std::string headers, std::string body, bool hasBody,
                    CTransferThreadSlot slot);

    std::mutex m_lock;  // the worker and the abort flag's wake-up handle
    std::thread m_worker;
    std::unique_ptr<CHttpReqThread> m_handle;
    std::atomic<bool> m_abort{false};
    void* m_multi = nullptr;  // the running request's handle that Stop wakes
};

// Collects the body in memory, at most HttpMaxReplyBytes (a longer body ends the request incomplete).
class CHttpReqBuffer : public CHttpReqBase {
public:
    ~CHttpReqBuffer() override;
    void OnComplete(int complete, const char* url) override;
    bool OnData(const char* bytes, uint32_t count, uint64_t contentLength) override;
    void OnRequest(void* request) override;

protected:
    void ClearResult() override;

public:
    // Read these after Stop.
    int Complete() const { return m_complete; }
    const std::string& Body() const { return m_body; }

private:
    std::atomic<int> m_complete{0};
    std::string m_body;
    uint64_t m_maxBytes = 0;
};

}  // namespace kelo
