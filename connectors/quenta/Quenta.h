#pragma once
// Quenta, the message-server client: one TCP connection to the message server, the requests queued as
// LineMessage lines (each sent with a zero byte after it, one line per write readiness), the replies and
// pushes handed to the host's callback, and a keep-alive. The socket is non-blocking and watched by the
// loop of the thread that called Start; everything, the callbacks included, runs on that thread.

#include <cstdint>
#include <deque>
#include <string>

#include "connectors/common/LineMessage.h"
#include "include/IQuenta.h"
#include "platform/WinTypes.h"

namespace kelo {

// What the socket tells its owner.
class IQuentaSocketNotify {
public:
    // One received line, without its end.
    virtual void OnReceive(const std::string& text) = 0;
    virtual void OnClose(int error) = 0;
    virtual void OnConnected(int error) = 0;

protected:
    ~IQuentaSocketNotify() = default;
};

// Replies longer than this without a line end are dropped.
constexpr size_t kQuentaMaxLine = 1 << 20;
constexpr size_t kQuentaReadSize = 2048;
// What one turn of the loop reads at most; the rest waits in the socket for the next turn.
constexpr size_t kQuentaReadPerTurn = 64 << 10;

class CQuentaSocket {
public:
    CQuentaSocket() = default;
    ~CQuentaSocket();
    CQuentaSocket(const CQuentaSocket&) = delete;
    CQuentaSocket& operator=(const CQuentaSocket&) = delete;

    void SetNotify(IQuentaSocketNotify* notify) { m_notify = notify; }
    bool IsOpen() const { return m_fd >= 0; }
    bool IsConnected() const { return m_connected; }
    // Nothing queued and no line half written.
    bool IsIdle() const { return m_queue.empty() && m_out.empty(); }

    // Creates the socket and starts connecting to the IPv4 address (network order) and port; false with
    // errno set when that fails at once.
    bool Connect(uint32_t address, int port);
    void Close();
    // Appends a complete line (its "\r\n" included); it goes out with a zero byte after it.
    void Queue(std::string line);
    // Writes the bytes ahead of the queue, as they are (the keep-alive); only while connected.
    void WriteNow(std::string bytes);
    // Writes what is queued as far as the socket takes it without waiting (before a close).
    void Flush();

private:
    bool OnWritable(unsigned events);
    bool OnReadable(unsigned events);
    void RequestWrite();
    void Closed(int error);

    std::deque<std::string> m_queue;
    IQuentaSocketNotify* m_notify = nullptr;
    bool m_connected = false;
    int m_port = 0;
    int m_fd = -1;
    bool m_connecting = false;
    UINT_PTR m_readWatch = 0;
    UINT_PTR m_writeWatch = 0;
    // The line being written and how much of it went.
    std::string m_out;
    size_t m_outSent = 0;
    LineFramer m_framer{true, kQuentaMaxLine};
    // Changes with every Close, so that a callback that closed the socket ends the read in progress.
    uint64_t m_generation = 0;
};

class CQuenta final : public IQuenta, public IQuentaSocketNotify {
public:
    explicit CQuenta(IQuentaCallback* callback);
    ~CQuenta();

    bool Start(const std::string& host, int port) override;
    bool Stop() override;
    bool Login(const std::string& serviceType, const std::string& user, const std::string& password) override;
    bool LoginST(const std::string& serviceType, const std::string& serviceTicket,
                 const std::string& userId) override;
    void Logout() override;
    bool SendMsg(const std::string& to, const std::string& message) override;
    bool HistoryMsg() override;

    void OnReceive(const std::string& text) override;
    void OnClose(int error) override;
    void OnConnected(int error) override;

private:
    bool Request(std::string line);
    void KeepAlive();
    void StopKeepAlive();

    IQuentaCallback* m_callback;
    CQuentaSocket m_socket;
    std::string m_user;
    int32_t m_token = 0;
    UINT_PTR m_keepAliveTimer = 0;
    bool m_running = false;
};

}  // namespace kelo
