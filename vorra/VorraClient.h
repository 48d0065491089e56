#pragma once
// The hub client: connects to the hub server on this machine, authenticates with its peer identity,
// keeps the list of peers the server announces, and passes the server's plain messages and the routed
// messages of other peers to its host.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "vorra/VorraLink.h"
#include "vorra/VorraObject.h"
#include "vorra/VorraWorker.h"

namespace vorra {

struct ControlDocument;

class CVorraClient final : public IVorraClient, public CVorraObject {
public:
    explicit CVorraClient(IVorraReceiver* receiver) : m_receiver(receiver) {}
    ~CVorraClient() override;

    int Connect(const VorraPeer* self, int port, const char* host) override;
    int Close() override;
    int GetPort() override { return m_port; }
    int Send(int type, const char* data, int length, const VorraPeer* target) override;
    bool IsPeerOnline(const VorraPeer* peer) override;
    int GetState() override { return m_state; }

    IVorra* AsVorra() override { return this; }
    bool OnWorkerThread() const override { return m_worker.IsCurrent(); }

private:
    struct PeerRecord {
        int connection;
        VorraPeer peer;
    };
    using LinkPtr = std::shared_ptr<CVorraLink>;

    // Worker thread.
    void DoConnect(unsigned generation);
    void OnConnected(const LinkPtr& link, const boost::system::error_code& ec);
    void Read(const LinkPtr& link);
    void OnRead(const LinkPtr& link, const boost::system::error_code& ec, size_t length);
    // False when the message ended the connection.
    bool HandleMessage(const LinkPtr& link, std::string_view message);
    void ApplyPeerSet(const ControlDocument& doc);
    void ConnectionLost(const LinkPtr& link, int error);
    bool IsCurrent(const LinkPtr& link);
    void SendAuthRequest(const LinkPtr& link);

    void Notify(int code, int param, const VorraPeer* peer);
    LinkPtr CurrentLink();

    IVorraReceiver* m_receiver;
    // Declared first so that it outlives every socket below.
    CVorraWorker m_worker;

    std::mutex m_linkLock;
    LinkPtr m_link;
    unsigned m_generation = 0;  // guarded by m_linkLock; each Connect and Close moves it on
    std::string m_host = "localhost";
    VorraPeer m_self{};

    std::atomic<int> m_port{0};
    std::atomic<int> m_state{2};
    std::atomic<bool> m_authenticated{false};

    std::mutex m_peersLock;
    std::vector<PeerRecord> m_peers;
};

}  // namespace vorra
