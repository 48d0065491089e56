/*
 * Runs a listening socket and its connections on one worker thread and passes messages between
 * them and the host's receiver. Start posts Listen, and from there each asynchronous step arms the
 * next: Accept takes in a connection and starts Read, OnRead cuts the bytes into messages, and
 * HandleMessage sends each to Authenticate, to the receiver, or through Deliver to another client.
 * Calls from other threads share the connection map and the authenticated flags with the worker
 * under m_lock. That mutex is not recursive, so receiver calls and methods that lock it again must
 * run after it is released.
 */
#include "vorra/VorraServer.h"

#include <boost/asio/post.hpp>
#include <chrono>
#include <exception>

#include "platform/Settings.h"
#include "platform/Trace.h"
#include "vorra/VorraSockets.h"
#include "vorra/VorraWire.h"

namespace vorra {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// An orderly close by the peer becomes 0, so the host can tell it from a failure, which keeps its
// system error number.
int SocketError(const boost::system::error_code& ec) {
    return ec == asio::error::eof ? 0 : ec.value();
}

// Errors of accept that concern one pending connection or a passing shortage, not the socket.
bool IsPassingAcceptError(const boost::system::error_code& ec) {
    // The last three are compared as raw numbers, which works because AcceptInto builds its codes
    // from errno.
    return ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
           ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
           ec == asio::error::try_again || ec == asio::error::interrupted || ec.value() == ENFILE ||
           ec.value() == EPROTO || ec.value() == EPERM;
}

}  // namespace

CVorraServer::CVorraServer(IVorraReceiver* receiver) : m_receiver(receiver), m_acceptRetry(m_worker.Io()) {}

CVorraServer::~CVorraServer() {
    m_worker.Stop([this] { DropAll(); });
    m_state = 2;
    std::lock_guard hold(m_lock);
    m_connections.clear();
}

void CVorraServer::Notify(int code, int param, const VorraPeer* peer) {
    NotifyEvent(m_receiver, code, param, peer);
}

// Adding a peer twice leaves one entry and still returns 0, so a single RemoveAllowed takes it out
// again.
int CVorraServer::AddAllowed(const VorraPeer* peer) {
    if (!peer) return -1;
    VorraPeer clean = NormalizePeer(*peer);
    std::lock_guard hold(m_allowedLock);
    for (const VorraPeer& allowed : m_allowed)
        if (PeersEqual(allowed, clean)) return 0;
    m_allowed.push_back(clean);
    return 0;
}

// Affects later authentications only: the list is consulted in Authenticate alone, so a peer that
// is connected stays so until Disconnect. Returns -1 when the peer was not listed.
int CVorraServer::RemoveAllowed(const VorraPeer* peer) {
    if (!peer) return -1;
    std::lock_guard hold(m_allowedLock);
    for (auto it = m_allowed.begin(); it != m_allowed.end(); ++it) {
        if (PeersEqual(*it, *peer)) {
            m_allowed.erase(it);
            return 0;
        }
    }
    return -1;
}

bool CVorraServer::IsAllowed(const VorraPeer& peer) {
    std::lock_guard hold(m_allowedLock);
    for (const VorraPeer& allowed : m_allowed)
        if (PeersEqual(allowed, peer)) return true;
    return false;
}

// Returns 0 before the port is open; success or failure of listening reaches the host later as an
// event from Listen. The limit and the timeout are stored first, so a second Start on a running
// hub still changes both, although Listen then returns at once.
int CVorraServer::Start(int maxConnections) {
    m_limit = maxConnections;
    // A setting of zero or less becomes 1 ms, so the deadline cannot be switched off.
    m_authTimeoutMs = std::max(1LL, kelo::Settings::GetInt("HubAuthTimeout", kDefaultAuthTimeoutMs));
    long long port = kelo::Settings::GetInt("HubPort", 5000);
    m_worker.Start();
    asio::post(m_worker.Io(), [this, port] { Listen(port); });
    return 0;
}

void CVorraServer::Listen(long long port) {
    if (m_acceptor && m_acceptor->is_open()) return;
    if (port < 0 || port > 65535) {
        kelo::Trace("vorra: hub port %lld is out of range\n", port);
        Notify(0, 0, nullptr);
        return;
    }
    m_acceptor = std::make_unique<tcp::acceptor>(m_worker.Io());
    boost::system::error_code ec;
    // Loopback only: the hub is for processes of this machine.
    tcp::endpoint endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port));
    // Each step runs only if the one before it succeeded, so the first error is the one that gets
    // traced. With port 0 the system picks a free port, which is why m_port is read back from the
    // socket and not taken from the setting.
    OpenAcceptor(*m_acceptor, endpoint.protocol(), ec);
    if (!ec) m_acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) m_acceptor->bind(endpoint, ec);
    if (!ec) m_acceptor->listen(5, ec);
    if (!ec) m_port = m_acceptor->local_endpoint(ec).port();
    if (ec) {
        kelo::Trace("vorra: cannot listen on port %lld: %s\n", port, ec.message().c_str());
        boost::system::error_code ignored;
        m_acceptor->close(ignored);
        Notify(0, 0, nullptr);
        return;
    }
    // The state is set before the event because Deliver refuses to send in any other state, and
    // the host may react to the event by sending.
    m_state = 1;
    Notify(2, m_port, nullptr);
    Accept();
}

// Waits until the listening socket is readable and then takes one connection. One wait is
// outstanding at a time, so each path through the handler must either call Accept again, arm the
// retry timer or end listening for good; a path that just returned would leave the hub deaf while
// its state still says 1.
void CVorraServer::Accept() {
    m_acceptor->async_wait(tcp::acceptor::wait_read, [this](boost::system::error_code ec) {
        if (ec == asio::error::operation_aborted || !m_acceptor || !m_acceptor->is_open()) return;
        auto link = std::make_shared<CVorraLink>(m_worker.Io(), CVorraFramer::kFromClient);
        if (!ec) AcceptInto(*m_acceptor, link->Socket(), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            Accept();  // the pending connection went away before it was taken
            return;
        }
        if (ec) {
            if (IsPassingAcceptError(ec)) {
                // Out of descriptors leaves the connection pending: wait a little before trying again.
                m_acceptRetry.expires_after(std::chrono::milliseconds(100));
                m_acceptRetry.async_wait([this](const boost::system::error_code& e) {
                    if (!e && m_acceptor && m_acceptor->is_open()) Accept();
                });
                return;
            }
            boost::system::error_code ignored;
            m_acceptor->close(ignored);
            m_state = 2;
            Notify(0, ec.value(), nullptr);
            return;
        }
        boost::system::error_code endpointError;
        tcp::endpoint remote = link->Socket().remote_endpoint(endpointError);
        bool local =
            !endpointError && remote.address().is_v4() && (remote.address().to_v4().to_uint() >> 24) == 127;
        ConnectionPtr connection;
        int pushedOut = 0;
        if (local) {
            std::lock_guard hold(m_lock);
            int authenticated = 0, waiting = 0;
            // The map is ordered by number and numbers only grow, so the first waiting connection
            // met is the oldest.
            for (const auto& [number, other] : m_connections) {
                if (other->authenticated) {
                    ++authenticated;
                } else if (waiting++ == 0) {
                    pushedOut = number;  // the oldest one still to authenticate
                }
            }
            // The newcomer is not in the count yet. With 31 waiting it simply becomes the 32nd;
            // with 32 waiting the oldest must go, which brings the total back to 32.
            if (size_t(waiting) < kMaxUnauthenticated) pushedOut = 0;
            // The count is taken before the new one is added, so a limit of 10 admits an eleventh.
            if (authenticated <= m_limit) {
                connection = std::make_shared<CConnection>();
                connection->number = m_nextNumber++;
                connection->link = link;
                link->MarkOpen();
                m_connections[connection->number] = connection;
            } else {
                // A newcomer that is turned away takes no place, so nobody is pushed out for it.
                pushedOut = 0;
            }
        }
        if (pushedOut) {
            kelo::Trace("vorra: connection %d pushed out by a newer one before it authenticated\n",
                        pushedOut);
            // Called after the block above has released m_lock, which Drop takes itself. Nothing
            // is announced, since the other clients were never told of this connection.
            Drop(pushedOut, false);
        }
        if (connection) {
            ArmAuthDeadline(connection);
            Read(connection);
        } else {
            link->CloseOnWorker();
        }
        Accept();
    });
}

// The waiting handler holds the connection, so the object lives until the timer fires or is
// cancelled.
void CVorraServer::ArmAuthDeadline(const ConnectionPtr& connection) {
    connection->authDeadline = std::make_unique<asio::steady_timer>(m_worker.Io());
    connection->authDeadline->expires_after(std::chrono::milliseconds(m_authTimeoutMs.load()));
    connection->authDeadline->async_wait([this, connection](const boost::system::error_code& ec) {
        if (ec || connection->dropped) return;
        {
            std::lock_guard hold(m_lock);
            // Cancelling cannot recall a handler that is already queued with success, so the flag
            // is checked again here; otherwise a client that authenticated at the last moment
            // would be dropped.
            if (connection->authenticated) return;
        }
        kelo::Trace("vorra: connection %d did not authenticate in time; dropped\n", connection->number);
        Drop(connection->number, false);
    });
}

// The handler's copy of the connection keeps the link and its read buffer alive while the read is
// pending. OnRead starts the next read after it has used up the buffer, so there is one read at a
// time.
void CVorraServer::Read(const ConnectionPtr& connection) {
    auto& link = *connection->link;
    link.Socket().async_read_some(asio::buffer(link.ReadBuffer()),
                                  [this, connection](const boost::system::error_code& ec, size_t length) {
                                      OnRead(connection, ec, length);
                                  });
}

// Handles one finished read, which may hold part of a message or several of them. A drop by the
// hub sets the dropped flag before it closes the socket, so the aborted read ends at the first
// line and is not reported as a close by the peer.
void CVorraServer::OnRead(const ConnectionPtr& connection, const boost::system::error_code& ec,
                          size_t length) {
    if (connection->dropped) return;
    if (ec) {
        if (ec != asio::error::operation_aborted) ConnectionClosed(connection, SocketError(ec));
        return;
    }
    CVorraFramer& framer = connection->link->Framer();
    framer.Append(connection->link->ReadBuffer().data(), length);
    // The flag is read anew for each message, because the message just handled may have
    // authenticated the connection and the rest of the same read then falls under the normal
    // rules.
    for (;;) {
        bool authenticated;
        {
            std::lock_guard hold(m_lock);
            authenticated = connection->authenticated;
        }
        if (!authenticated) {
            // Before authentication only a control document may come, and only so much.
            connection->unauthenticatedBytes += length;
            length = 0;
            uint32_t type;
            if (connection->unauthenticatedBytes > kMaxUnauthenticatedBytes ||
                (framer.PendingType(type) && type != kTypeControl)) {
                kelo::Trace("vorra: connection %d sent what no peer sends before authenticating; dropped\n",
                            connection->number);
                Drop(connection->number);
                return;
            }
        }
        std::string_view message;
        CVorraFramer::Result result = framer.Next(message);
        if (result == CVorraFramer::kNone) break;
        if (result == CVorraFramer::kOverflow) {
            kelo::Trace("vorra: connection %d sent an oversized message; dropped\n", connection->number);
            Drop(connection->number);
            return;
        }
        HandleMessage(connection, message);
        if (connection->dropped) return;
    }
    Read(connection);
}

// The message must hold at least its type field, since the type is read without a length check.
// Flag and peer are copied under the lock so that the host's handler runs without it and may call
// Send or IsConnected itself.
void CVorraServer::HandleMessage(const ConnectionPtr& connection, std::string_view message) {
    int type = int(ReadType(message.data()));
    std::string_view body = message.substr(kTypeSize);
    bool authenticated;
    VorraPeer peer;
    {
        std::lock_guard hold(m_lock);
        authenticated = connection->authenticated;
        peer = connection->peer;
    }
    if (type == kTypeControl) {
        // Control documents from a client that has authenticated are ignored.
        if (!authenticated) Authenticate(connection, body);
        return;
    }
    if (!authenticated) {
        Drop(connection->number);
        return;
    }
    if (type == kTypeRouted) {
        // The body is the target peer, then an inner type, then the payload.
        if (body.size() < kPeerSize + kTypeSize) return;  // shorter than its header
        VorraPeer target = ReadPeer(body.data());
        std::string frame;
        frame.reserve(kTypeSize + kPeerSize + body.size() - kPeerSize);
        AppendType(frame, kTypeRouted);
        // The sender's peer takes the place of the target, so the receiver learns who wrote. It
        // comes from the connection and not from the message, so a client cannot pass itself off
        // as another.
        AppendPeer(frame, peer);
        frame.append(body.substr(kPeerSize));
        // The result is not used: a message to a peer that is not connected is lost without word
        // to the sender. The sender's own connection is excluded, so it cannot route to itself.
        Deliver(frame, connection->number, &target);
        return;
    }
    DeliverData(m_receiver, type, body.data(), int(body.size()), &peer);
}

void CVorraServer::Authenticate(const ConnectionPtr& connection, std::string_view body) {
    ControlDocument doc = ParseControl(body);
    // Another kind of document is skipped without a drop; the connection keeps waiting under its
    // deadline and byte limit.
    if (!doc.valid || !EqualsNoCase(doc.type, "auth")) return;
    if (!doc.hasAuthItem || !doc.hasAuthId || !doc.hasAuthHash) {
        Drop(connection->number);
        return;
    }
    VorraPeer peer = MakePeer(ParseDecimal(doc.authId), doc.authHash);
    // An empty hash is refused even if such a peer is on the list.
    if (HashText(peer).empty() || !IsAllowed(peer)) {
        kelo::Trace("vorra: connection %d is not an allowed peer; dropped\n", connection->number);
        Drop(connection->number);
        return;
    }
    const char* refusal = nullptr;
    {
        // The checks and the change share one hold of the lock, and flag and peer are set
        // together, so another thread cannot see an authenticated connection without its peer.
        // When the peer is connected already, the older connection stays and the new one is
        // refused.
        std::lock_guard hold(m_lock);
        int authenticated = 0;
        for (const auto& [number, other] : m_connections) {
            if (!other->authenticated) continue;
            ++authenticated;
            if (PeersEqual(other->peer, peer)) refusal = "its peer is connected already";
        }
        // The count leaves this connection out, as in Accept: with a limit of 10, ten others still
        // let it in and eleven do not. It is checked again because others may have authenticated
        // since the accept.
        if (!refusal && authenticated > m_limit) refusal = "the connection limit is reached";
        if (!refusal) {
            connection->authenticated = true;
            connection->peer = peer;
        }
    }
    if (refusal) {
        kelo::Trace("vorra: connection %d refused: %s\n", connection->number, refusal);
        Drop(connection->number);
        return;
    }
    if (connection->authDeadline) connection->authDeadline->cancel();
    std::string frame;
    AppendType(frame, kTypeControl);
    frame += kAuthAcceptedText;
    connection->link->Write(frame);
    SendPeerSet(true, connection->number, peer);
    Notify(4, 0, &peer);
}

// Runs when the peer closed or the socket failed, and is the sole source of event 3; connections
// the hub drops itself do not cause it. The flag is cleared first, so the search for another
// connection of the same peer cannot find this one.
void CVorraServer::ConnectionClosed(const ConnectionPtr& connection, int error) {
    bool wasAuthenticated;
    bool last = true;
    VorraPeer peer;
    {
        std::lock_guard hold(m_lock);
        wasAuthenticated = connection->authenticated;
        connection->authenticated = false;
        peer = connection->peer;
        for (const auto& [number, other] : m_connections)
            if (other->authenticated && PeersEqual(other->peer, peer)) last = false;
    }
    if (last) Notify(3, error, &peer);
    // The earlier value is passed on because the other Drop would read the flag just cleared and
    // leave the remaining clients uninformed.
    Drop(connection->number, wasAuthenticated);
}

void CVorraServer::Drop(int number) {
    bool authenticated = false;
    {
        std::lock_guard hold(m_lock);
        auto it = m_connections.find(number);
        if (it == m_connections.end()) return;
        authenticated = it->second->authenticated;
    }
    Drop(number, authenticated);
}

// Takes the connection out of the map first, so a second call for the same number finds nothing
// and returns. The closing and the announcement follow without the lock, as SendPeerSet takes it
// again.
void CVorraServer::Drop(int number, bool announce) {
    ConnectionPtr connection;
    {
        std::lock_guard hold(m_lock);
        auto it = m_connections.find(number);
        if (it == m_connections.end()) return;
        connection = it->second;
        m_connections.erase(it);
    }
    connection->dropped = true;
    if (connection->authDeadline) connection->authDeadline->cancel();
    connection->link->CloseOnWorker();
    if (announce) SendPeerSet(false, number, connection->peer);
}

// Empties the map in one swap and closes everything without telling clients or host. Closing the
// acceptor also ends its pending wait with operation_aborted, on which Accept does not go on.
void CVorraServer::DropAll() {
    std::map<int, ConnectionPtr> connections;
    {
        std::lock_guard hold(m_lock);
        connections.swap(m_connections);
    }
    for (auto& [number, connection] : connections) {
        connection->dropped = true;
        if (connection->authDeadline) connection->authDeadline->cancel();
        connection->link->CloseOnWorker();
    }
    m_acceptRetry.cancel();
    if (m_acceptor) {
        boost::system::error_code ignored;
        m_acceptor->close(ignored);
    }
    m_state = 2;
}

void CVorraServer::SendPeerSet(bool add, int number, const VorraPeer& peer) {
    std::lock_guard hold(m_lock);
    // For a del the departed connection is gone already, so a last remaining client is not told.
    if (m_connections.size() <= 1) return;
    std::string frame;
    AppendType(frame, kTypeControl);
    frame += PeerSetText(add, number, peer);
    // ParseControl reads a body up to its first zero.
    frame += '\0';
    // Identity texts go to authenticated connections only.
    for (const auto& [other, connection] : m_connections)
        if (other != number && connection->authenticated) connection->link->Write(frame);
}

// Returns 0 when at least one connection took the frame, and -1 when none did or the hub is not
// listening. The lock is held over the whole loop, so frames sent from several threads reach all
// connections in the same order.
int CVorraServer::Deliver(std::string_view frame, int excluded, const VorraPeer* target) {
    std::lock_guard hold(m_lock);
    if (m_state != 1 || m_connections.empty()) return -1;
    bool wrote = false;
    for (const auto& [number, connection] : m_connections) {
        if (!connection->authenticated || number == excluded) continue;
        if (target && !PeersEqual(connection->peer, *target)) continue;
        if (connection->link->Write(frame)) wrote = true;
    }
    return wrote ? 0 : -1;
}

int CVorraServer::Send(int type, const char* data, int length, const VorraPeer* target) {
    // The two hub types are reserved, so the host cannot forge a control or routed message. This
    // test must stay ahead of the size check, because it also rejects a negative length before the
    // cast to size_t.
    if (type == kTypeControl || type == kTypeRouted || !EndsAtItsOnlyZero(data, length)) return -1;
    if (kTypeSize + size_t(length) > kVorraMaxMessage) {
        // The client's reader would give the connection up on it.
        kelo::Trace("vorra: a message of %d bytes is longer than a hub message may be; not sent\n", length);
        return -1;
    }
    std::string frame;
    frame.reserve(kTypeSize + size_t(length));
    AppendType(frame, uint32_t(type));
    frame.append(data ? data : "", size_t(length));
    // Connection numbers start at 1, so 0 excludes nobody.
    if (!target) return Deliver(frame, 0, nullptr);
    VorraPeer clean = NormalizePeer(*target);
    return Deliver(frame, 0, &clean);
}

bool CVorraServer::IsConnected(const VorraPeer* peer) {
    if (!peer) return false;
    std::lock_guard hold(m_lock);
    for (const auto& [number, connection] : m_connections)
        if (connection->authenticated && PeersEqual(connection->peer, *peer)) return true;
    return false;
}

// The result is 0 for an unknown peer as well, so it does not show whether the peer is connected.
size_t CVorraServer::QueuedBytes(const VorraPeer* peer) {
    if (!peer) return 0;
    std::lock_guard hold(m_lock);
    size_t queued = 0;
    for (const auto& [number, connection] : m_connections)
        if (connection->authenticated && PeersEqual(connection->peer, *peer))
            queued += connection->link->Queued();
    return queued;
}

// Posts the drop because sockets are closed on the worker and Drop needs the lock held here. The
// number is passed, not the connection: if it is gone by then, Drop finds nothing.
void CVorraServer::Disconnect(const VorraPeer* peer) {
    if (!peer) return;
    std::lock_guard hold(m_lock);
    for (const auto& [number, connection] : m_connections)
        if (PeersEqual(connection->peer, *peer))
            asio::post(m_worker.Io(), [this, number = number] { Drop(number); });
}

int CVorraServer::Stop() {
    // Stopping waits for the worker thread, so on that thread it would wait for itself.
    if (m_worker.IsCurrent()) {
        kelo::Trace("vorra: Stop refused inside a receiver call\n");
        return -1;
    }
    m_worker.Stop([this] { DropAll(); });
    m_state = 2;
    return 0;
}

}  // namespace vorra
