#pragma once
// A non-blocking TCP socket whose events arrive on the loop of the thread that created it, in the shape of
// the window-message socket kit the HTTP client was written for: OnConnect, OnSend, OnReceive and OnClose,
// each with an error (an errno value, 0 for none). Host names are looked up on a helper thread whose answer
// comes back to the loop, so that thread never waits on the resolver. Create, use and delete it on one
// thread; an event handler may close the socket but must not delete the object.

#include <sys/socket.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/WinTypes.h"

namespace kelo {

class CAsyncSocketEx {
public:
    CAsyncSocketEx();
    virtual ~CAsyncSocketEx();
    CAsyncSocketEx(const CAsyncSocketEx&) = delete;
    CAsyncSocketEx& operator=(const CAsyncSocketEx&) = delete;

    // Binds the socket to the calling thread's loop. False when it was created already.
    bool Create();
    // True when connected at once. Otherwise false with errno EWOULDBLOCK, and the outcome arrives by
    // OnConnect (failures too, so a caller always hears of it), or false with another errno when the
    // socket was not created or is in use.
    bool Connect(const std::string& host, int port);
    // Takes all of the bytes: what the socket does not take now is sent as it drains. Returns the length,
    // or -1 with errno (ENOTCONN before the connection is made).
    int Send(const void* data, int length);
    // The bytes received; 0 at the end of the stream; -1 with errno (EWOULDBLOCK: nothing yet).
    int Receive(void* buffer, int length);
    // Ends the connection and every event; no handler is called afterwards.
    void Close();
    bool IsConnected() const { return m_connected; }

protected:
    virtual void OnConnect(int) {}
    // Once when the connection is made: the request may be sent.
    virtual void OnSend(int) {}
    // Bytes are waiting; the handler reads them with Receive.
    virtual void OnReceive(int) {}
    // The peer ended the stream (0) or the connection failed (errno). The socket is closed already.
    virtual void OnClose(int) {}

    // Tells event code whether the object still exists after a handler ran.
    std::shared_ptr<bool> AliveToken() const { return m_alive; }

private:
    struct Resolve;

    void ConnectNext();
    void LookUp(const std::string& host, int port);
    void OnLookedUp();
    void DeferConnectFailure(int error);
    bool OnWritable(unsigned events);
    bool OnReadable();
    void Flush();
    void StopWatch(UINT_PTR& watch);

    std::shared_ptr<bool> m_alive;
    bool m_created = false;
    bool m_busy = false;  // a connect was asked for
    bool m_connected = false;
    int m_fd = -1;
    std::vector<sockaddr_storage> m_addresses;
    std::vector<socklen_t> m_lengths;
    size_t m_next = 0;
    std::shared_ptr<Resolve> m_resolve;
    UINT_PTR m_resolveWatch = 0;
    UINT_PTR m_readWatch = 0;
    UINT_PTR m_writeWatch = 0;
    UINT_PTR m_deferredTimer = 0;
    std::string m_pending;
    bool m_sendSignalled = false;
};

}  // namespace kelo
