#pragma once
// The hub server: listens on the loopback address, authenticates connections against the allowed
// list, hands plain messages of authenticated clients to the host, relays routed messages between
// clients and tells the others when a peer joins or leaves.
//
// Every local user can reach the port, so a connection that has not authenticated is held on a short
// leash: it must authenticate within the setting "HubAuthTimeout" (milliseconds, 10000), its first
// message must be a control document, it may send at most kMaxUnauthenticatedBytes, and at most
// kMaxUnauthenticated such connections are held (a new one pushes out the oldest). The connection limit
// of Start counts authenticated connections only, and each allowed peer may be connected once.

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "vorra/VorraLink.h"
#include "vorra/VorraObject.h"
#include "vorra/VorraWorker.h"

namespace vorra {

class CVorraServer final : public IVorraServer, public CVorraObject {
public:
    static constexpr size_t kMaxUnauthenticatedBytes = 16 << 10;
    static constexpr size_t kMaxUnauthenticated = 32;
    static constexpr long long kDefaultAuthTimeoutMs = 10000;

    explicit CVorraServer(IVorraReceiver* receiver);
    ~CVorraServer() override;

    int AddAllowed(const VorraPeer* peer) override;
    int Start(int maxConnections) override;
    int Stop() override;
    int GetPort() override { return m_port; }
    int Send(int type, const char* data, int length, const VorraPeer* target) override;
    int RemoveAllowed(const VorraPeer* peer) override;
    bool IsConnected(const VorraPeer* peer) override;
    void Disconnect(const VorraPeer* peer) override;
    int GetState() override { return m_state; }
    size_t QueuedBytes(const VorraPeer* peer) override;

    IVorra* AsVorra() override { return this; }
    bool OnWorkerThread() const override { return m_worker.IsCurrent(); }

private:
    struct CConnection {
        int number = 0;
        std::shared_ptr<CVorraLink> link;
        bool authenticated = false;                               // guarded by m_lock
        VorraPeer peer{};                                         // guarded by m_lock
        bool dropped = false;                                     // worker only
        size_t unauthenticatedBytes = 0;                          // worker only
        std::unique_ptr<boost::asio::steady_timer> authDeadline;  // worker only
    };
    using ConnectionPtr = std::shared_ptr<CConnection>;

    // Worker thread.
    void Listen(long long port);
    void Accept();
    void Read(const ConnectionPtr& connection);
    void OnRead(const ConnectionPtr& connection, const boost::system::error_code& ec, size_t length);
    void HandleMessage(const ConnectionPtr& connection, std::string_view message);
    void Authenticate(const ConnectionPtr& connection, std::string_view body);
    void ArmAuthDeadline(const ConnectionPtr& connection);
    void ConnectionClosed(const ConnectionPtr& connection, int error);
    void Drop(int number);
    void Drop(int number, bool announce);
    void DropAll();
    void SendPeerSet(bool add, int number, const VorraPeer& peer);

    // Any thread: sends frame to every authenticated connection but the excluded one, or to those
    // whose peer equals target.
    int Deliver(std::string_view frame, int excluded, const VorraPeer* target);
    bool IsAllowed(const VorraPeer& peer);
    void Notify(int code, int param, const VorraPeer* peer);

    IVorraReceiver* m_receiver;
    // Declared first so that it outlives every socket below.
    CVorraWorker m_worker;
    std::unique_ptr<boost::asio::ip::tcp::acceptor> m_acceptor;  // worker only
    boost::asio::steady_timer m_acceptRetry;

    std::atomic<int> m_port{0};
    std::atomic<int> m_state{2};
    std::atomic<int> m_limit{10};
    std::atomic<long long> m_authTimeoutMs{kDefaultAuthTimeoutMs};

    std::mutex m_allowedLock;
    std::vector<VorraPeer> m_allowed;

    std::mutex m_lock;
    std::map<int, ConnectionPtr> m_connections;
    int m_nextNumber = 1;
};

}  // namespace vorra
