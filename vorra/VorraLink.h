#pragma once
// One TCP connection of a hub object: the socket (used on the worker thread), the bytes read and
// their framing, and a writer that any thread may use. Writes go straight to the socket when nothing
// waits before them; what the socket does not take at once is queued and flushed on the worker, so
// frames never interleave and their order is kept. A peer that stops reading cannot make the queue grow
// past kMaxQueued: the link then gives up and shuts the socket down, so the worker's read sees the end.

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "vorra/VorraFramer.h"

namespace vorra {

class CVorraLink : public std::enable_shared_from_this<CVorraLink> {
public:
    // Room for the largest message a framer takes, and more.
    static constexpr size_t kMaxQueued = kVorraMaxQueued;

    CVorraLink(boost::asio::io_context& io, CVorraFramer::Side side)
        : m_io(io), m_socket(io), m_framer(side) {}

    // Worker thread only.
    boost::asio::ip::tcp::socket& Socket() { return m_socket; }
    CVorraFramer& Framer() { return m_framer; }
    std::array<char, 64 << 10>& ReadBuffer() { return m_readBuffer; }
    // The socket is connected: writes may go.
    void MarkOpen();
    // Closes the socket; writes fail from now on.
    void CloseOnWorker();

    // Any thread. False when the link is not open, the socket failed or the queue would pass its cap.
    bool Write(std::string_view frame);
    // Any thread: no more writes, and the socket is shut down so that the worker's read ends.
    void Shutdown();
    bool IsOpen();
    // Any thread: the bytes waiting for the socket to take them.
    size_t Queued();

private:
    void ArmFlush();
    void GiveUpLocked();
    void Flush();

    boost::asio::io_context& m_io;
    boost::asio::ip::tcp::socket m_socket;
    CVorraFramer m_framer;
    std::array<char, 64 << 10> m_readBuffer;

    std::mutex m_writeLock;
    bool m_open = false;
    int m_fd = -1;
    std::string m_pending;
    size_t m_pendingStart = 0;
    bool m_flushArmed = false;
};

}  // namespace vorra
