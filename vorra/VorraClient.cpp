/*
 * Takes a connection through its stages on the worker thread: DoConnect opens the socket,
 * OnConnected sends the authentication request, and OnRead feeds the framer, whose messages
 * HandleMessage applies or hands to the receiver. Each attempt has its own link, and a callback
 * goes on only while its link is still m_link; that is how a Close or a later Connect silences the
 * callbacks of an older socket. Connect only queues the attempt, and the receiver learns the
 * outcome through Notify. Send writes on the caller's thread and is refused until the hub has
 * answered the authentication.
 */
#include "vorra/VorraClient.h"

#include <strings.h>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>

#include "platform/Trace.h"
#include "vorra/VorraSockets.h"
#include "vorra/VorraWire.h"

namespace vorra {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// The hub's orderly close reaches the receiver as error 0, other failures as their own error
// value.
int SocketError(const boost::system::error_code& ec) {
    return ec == asio::error::eof ? 0 : ec.value();
}

}  // namespace

CVorraClient::~CVorraClient() {
    // Moving the generation on makes a DoConnect that is still queued return before it opens a
    // socket.
    m_worker.Stop([this] {
        LinkPtr link;
        {
            std::lock_guard hold(m_linkLock);
            link = std::move(m_link);
            ++m_generation;
        }
        if (link) link->CloseOnWorker();
    });
    m_state = 2;
    std::lock_guard hold(m_linkLock);
    m_link.reset();
}

// Codes sent from here: 0 connection lost (param is the error), 1 connected, 2 authenticated, 3 a
// peer's last connection is gone.
void CVorraClient::Notify(int code, int param, const VorraPeer* peer) {
    NotifyEvent(m_receiver, code, param, peer);
}

// Returns a shared owner, so the link stays alive for the caller even if the worker replaces
// m_link meanwhile.
CVorraClient::LinkPtr CVorraClient::CurrentLink() {
    std::lock_guard hold(m_linkLock);
    return m_link;
}

bool CVorraClient::IsCurrent(const LinkPtr& link) {
    std::lock_guard hold(m_linkLock);
    return m_link == link;
}

// Returns -1 only for a null self; 0 means the attempt is queued, not that it succeeded. A null
// host keeps the one from the last call, at first "localhost".
int CVorraClient::Connect(const VorraPeer* self, int port, const char* host) {
    if (!self) return -1;
    unsigned generation;
    {
        std::lock_guard hold(m_linkLock);
        if (host) m_host = host;
        m_self = NormalizePeer(*self);
        generation = ++m_generation;
    }
    m_port = port;
    m_authenticated = false;
    m_worker.Start();
    // The states are 0 connecting, 1 connected, 2 closed or lost.
    m_state = 0;
    asio::post(m_worker.Io(), [this, generation] { DoConnect(generation); });
    return 0;
}

void CVorraClient::DoConnect(unsigned generation) {
    std::string host;
    LinkPtr old;
    auto link = std::make_shared<CVorraLink>(m_worker.Io(), CVorraFramer::kFromServer);
    {
        std::lock_guard hold(m_linkLock);
        if (generation != m_generation) return;  // a later Connect or a Close came first
        host = m_host;
        old = std::move(m_link);
        m_link = link;
    }
    // The replaced link ends without a Notify: it is no longer m_link, so its aborted read is
    // dropped by IsCurrent.
    if (old) old->CloseOnWorker();
    // Only this machine is reached: the peer identity must not leave it.
    boost::system::error_code ec;
    asio::ip::address address;
    if (strcasecmp(host.c_str(), "localhost") == 0)
        address = asio::ip::address_v4::loopback();
    else
        address = asio::ip::make_address(host, ec);
    int port = m_port;
    if (ec || !address.is_loopback()) {
        kelo::Trace("vorra: hub host '%s' is not a loopback address\n", host.c_str());
        // This works only because link is already m_link; ConnectionLost ignores other links.
        ConnectionLost(link, EADDRNOTAVAIL);
        return;
    }
    // Checked as an int, before the cast to 16 bits: 65536 would otherwise become port 0.
    if (port <= 0 || port > 65535) {
        ConnectionLost(link, EINVAL);
        return;
    }
    tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
    OpenSocket(link->Socket(), endpoint.protocol(), ec);
    if (ec) {
        ConnectionLost(link, ec.value());
        return;
    }
    link->Socket().async_connect(endpoint,
                                 [this, link](const boost::system::error_code& e) { OnConnected(link, e); });
}

void CVorraClient::OnConnected(const LinkPtr& link, const boost::system::error_code& ec) {
    if (!IsCurrent(link)) return;
    if (ec) {
        if (ec != asio::error::operation_aborted) ConnectionLost(link, SocketError(ec));
        return;
    }
    link->MarkOpen();
    // Sent before the receiver hears of the connection. Send refuses until the answer is in, so
    // this request is the first frame on the link.
    if (!m_authenticated) SendAuthRequest(link);
    m_state = 1;
    Notify(1, 0, nullptr);
    // The receiver may have called Close inside Notify; then no read may be started.
    if (IsCurrent(link)) Read(link);
}

void CVorraClient::SendAuthRequest(const LinkPtr& link) {
    VorraPeer self;
    {
        // Copied under the lock because Connect can rewrite m_self from another thread.
        std::lock_guard hold(m_linkLock);
        self = m_self;
    }
    std::string frame;
    AppendType(frame, kTypeControl);
    frame += AuthRequestText(self);
    link->Write(frame);
}

// One read is outstanding at a time: OnRead asks for the next only after the framer has copied and
// used up this one's bytes, so the shared read buffer is not overwritten early.
void CVorraClient::Read(const LinkPtr& link) {
    link->Socket().async_read_some(
        asio::buffer(link->ReadBuffer()),
        [this, link](const boost::system::error_code& ec, size_t length) { OnRead(link, ec, length); });
}

void CVorraClient::OnRead(const LinkPtr& link, const boost::system::error_code& ec, size_t length) {
    if (!IsCurrent(link)) return;
    if (ec) {
        if (ec != asio::error::operation_aborted) ConnectionLost(link, SocketError(ec));
        return;
    }
    CVorraFramer& framer = link->Framer();
    framer.Append(link->ReadBuffer().data(), length);
    // One read can bring several messages or only part of one, so the framer is emptied before
    // reading on.
    for (;;) {
        std::string_view message;
        CVorraFramer::Result result = framer.Next(message);
        if (result == CVorraFramer::kNone) break;
        if (result == CVorraFramer::kOverflow) {
            kelo::Trace("vorra: the hub sent an oversized message; connection closed\n");
            ConnectionLost(link, EMSGSIZE);
            return;
        }
        // The second test catches a receiver that called Close while it was handling the message.
        if (!HandleMessage(link, message) || !IsCurrent(link)) return;
    }
    Read(link);
}

bool CVorraClient::HandleMessage(const LinkPtr& link, std::string_view message) {
    int type = int(ReadType(message.data()));
    std::string_view body = message.substr(kTypeSize);
    if (type == kTypeControl) {
        ControlDocument doc = ParseControl(body);
        // An unreadable control document is skipped and the connection stays up.
        if (!doc.valid) return true;
        if (!m_authenticated) {
            if (!EqualsNoCase(doc.type, "auth")) {
                // Anything but the answer to the authentication: this is not a hub to stay with.
                ConnectionLost(link, 0);
                return false;
            }
            // Set before Notify so that the receiver can already Send from inside that call.
            m_authenticated = true;
            Notify(2, 0, nullptr);
        } else if (EqualsNoCase(doc.type, "set")) {
            ApplyPeerSet(doc);
        }
        return true;
    }
    // Data that comes before the authentication answer is dropped, and the request is sent again.
    if (!m_authenticated) {
        if (link->IsOpen()) SendAuthRequest(link);
        return true;
    }
    if (type == kTypeRouted) {
        if (body.size() < kPeerSize + kTypeSize) return true;  // shorter than its header
        VorraPeer sender = ReadPeer(body.data());
        int inner = int(ReadType(body.data() + kPeerSize));
        // The payload still ends with the message's zero byte, and the length passed on counts it.
        std::string_view payload = body.substr(kPeerSize + kTypeSize);
        DeliverData(m_receiver, inner, payload.data(), int(payload.size()), &sender);
    } else {
        DeliverData(m_receiver, type, body.data(), int(body.size()), nullptr);
    }
    return true;
}

// Records are kept per connection, and one peer may have several. With a peer on connections 5 and
// 9, "del" of 5 tells the receiver nothing; "del" of 9 then gives code 3. An "add" is stored
// without a notification.
void CVorraClient::ApplyPeerSet(const ControlDocument& doc) {
    for (const ControlItem& item : doc.items) {
        if (!item.hasType || !item.hasConn || !item.hasId || !item.hasHash) continue;
        bool add = EqualsNoCase(item.type, "add");
        if (!add && !EqualsNoCase(item.type, "del")) continue;
        PeerRecord record{ParseDecimal(item.conn), MakePeer(ParseDecimal(item.id), item.hash)};
        bool left = false;
        {
            std::lock_guard hold(m_peersLock);
            auto same = m_peers.begin();
            while (same != m_peers.end() && same->connection != record.connection) ++same;
            if (add) {
                // A second "add" for a known connection changes nothing.
                if (same == m_peers.end()) m_peers.push_back(record);
                continue;
            }
            if (same == m_peers.end()) continue;
            // The peer stored at the "add" counts, not the one named in the "del" item.
            record.peer = same->peer;
            m_peers.erase(same);
            left = true;
            for (const PeerRecord& other : m_peers)
                if (PeersEqual(other.peer, record.peer)) left = false;
        }
        // Called after m_peersLock is released, since the receiver may call IsPeerOnline, which
        // takes the same lock.
        if (left) Notify(3, 0, &record.peer);
    }
}

// The closed link stays in m_link, so a later Send fails in Write. The peers are dropped without a
// code 3 for each; code 0 stands for them all.
void CVorraClient::ConnectionLost(const LinkPtr& link, int error) {
    if (!IsCurrent(link)) return;
    link->CloseOnWorker();
    {
        std::lock_guard hold(m_peersLock);
        m_peers.clear();
    }
    // Set before Notify, or it would overwrite the state of a Connect made by the receiver in that
    // call.
    m_state = 2;
    Notify(0, error, nullptr);
}

// Sends no Notify. Even without a link it moves the generation on, which cancels a Connect still
// in the queue.
int CVorraClient::Close() {
    LinkPtr link;
    {
        std::lock_guard hold(m_linkLock);
        link = std::move(m_link);
        ++m_generation;
    }
    m_state = 2;
    if (!link) return 0;
    // Stops writes at once from the calling thread; closing the socket itself is left to the
    // worker, which may be using it.
    link->Shutdown();
    if (m_worker.IsCurrent())
        link->CloseOnWorker();
    else
        asio::post(m_worker.Io(), [link] { link->CloseOnWorker(); });
    return 0;
}

// Returns 0 once the frame is sent or queued, which does not mean that it arrived. The two types
// refused here have framing of their own, and a zero byte inside the data would end the message
// early at the reader.
int CVorraClient::Send(int type, const char* data, int length, const VorraPeer* target) {
    if (type == kTypeControl || type == kTypeRouted || !HasNoZero(data, length)) return -1;
    // The extra 1 is the closing zero byte. A message of exactly kVorraMaxMessage bytes passes
    // here, as it does in the framer.
    if ((target ? kRoutedHeaderSize : kTypeSize) + size_t(length) + 1 > kVorraMaxMessage) {
        // The server's reader would give the connection up on it.
        kelo::Trace("vorra: a message of %d bytes is longer than a hub message may be; not sent\n", length);
        return -1;
    }
    if (!m_authenticated) return -1;
    LinkPtr link = CurrentLink();
    if (!link) return -1;
    std::string frame;
    frame.reserve(kRoutedHeaderSize + size_t(length) + 1);
    // A routed frame is the routed type, the target, the inner type, the data and a zero byte; a
    // plain one starts at the type.
    if (target) {
        AppendType(frame, kTypeRouted);
        AppendPeer(frame, *target);
    }
    AppendType(frame, uint32_t(type));
    frame.append(data ? data : "", size_t(length));
    frame += '\0';
    return link->Write(frame) ? 0 : -1;
}

bool CVorraClient::IsPeerOnline(const VorraPeer* peer) {
    if (!peer) return false;
    std::lock_guard hold(m_peersLock);
    for (const PeerRecord& record : m_peers)
        if (PeersEqual(record.peer, *peer)) return true;
    return false;
}

}  // namespace vorra
