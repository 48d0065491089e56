/*
 * Lets a test drive one side of a connection through the library and the other through plain
 * sockets, with blocking waits in place of fixed sleeps. Callbacks reach RecordingReceiver on
 * whichever thread calls it and are stored under one mutex, while the test thread sleeps on a
 * condition variable until enough have arrived. StartServer ties the helpers together: it writes
 * the settings, creates the server, allows the two fixed peers, starts it and waits for an event.
 * RawAuthenticated then connects to a given port and completes the text login. The smart pointers
 * stop or close their object before destroying it.
 */
#pragma once
// Shared pieces of the hub tests: a receiver that records what the hub reports, raw sockets that play
// the other side byte for byte, and a settings file that lets servers take free ports.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/Settings.h"
#include "vorra/Vorra"

namespace vorratest {

using namespace std::chrono_literals;
// Upper limit for a wait, not a delay: the waits return as soon as their condition holds, so only
// a failing test spends the whole 30 seconds.
constexpr auto kWait = 30s;

// The peer starts zeroed and at most one byte less than the field is copied, so a longer hash is
// cut and the text stays null-terminated.
inline VorraPeer Peer(int32_t id, const std::string& hash) {
    VorraPeer peer{};
    peer.id = id;
    memcpy(peer.hash, hash.data(), std::min(hash.size(), sizeof peer.hash - 1));
    return peer;
}
inline const VorraPeer kImPeer = Peer(0x2000, "im-identity-text");
inline const VorraPeer kEnginePeer = Peer(0x2001, "engine-identity-text");

// Most significant byte first, whatever the host's byte order: type 8 becomes the bytes 00 00 00
// 08.
inline std::string TypeBytes(uint32_t type) {
    return {char(type >> 24), char(type >> 16), char(type >> 8), char(type)};
}
// The explicit length is needed, since a string built from the literal "\0" would stop at the null
// and be empty.
inline std::string Zero() {
    return std::string(1, '\0');
}
// The first 136 bytes of the struct exactly as they lie in memory, so numbers keep the host's byte
// order.
inline std::string PeerBytes(const VorraPeer& peer) {
    return std::string(reinterpret_cast<const char*>(&peer), 136);
}

// Holds a copy of the peer, so a recorded event stays readable after the callback's pointer is
// gone; empty when the callback passed null.
struct Event {
    int code, param;
    std::optional<VorraPeer> peer;
};
struct Data {
    int type;
    std::string bytes;
    std::optional<VorraPeer> from;
};

class RecordingReceiver : public IVorraReceiver {
public:
    // The hook runs before the lock is taken, so it may call this object's own locking methods
    // without deadlock. It also runs before the event is stored, so once WaitEvent has seen an
    // event, the hook for it has returned.
    void OnEvent(int code, int param, const VorraPeer* peer) override {
        if (onEvent) onEvent(code, param, peer);
        std::lock_guard hold(m_lock);
        events.push_back({code, param, peer ? std::optional(*peer) : std::nullopt});
        m_changed.notify_all();
    }
    void OnData(int type, const char* data, int length, const VorraPeer* from) override {
        if (onData) onData(type, data, length, from);
        std::lock_guard hold(m_lock);
        // Built from pointer and length, so null bytes inside the data are kept.
        received.push_back({type, std::string(data, length), from ? std::optional(*from) : std::nullopt});
        m_changed.notify_all();
    }

    // Waits until the count of events with this code reaches count.
    bool WaitEvent(int code, size_t count = 1, std::chrono::milliseconds timeout = kWait) {
        std::unique_lock hold(m_lock);
        return m_changed.wait_for(hold, timeout, [&] { return CountLocked(code) >= count; });
    }
    // Counts everything received since the last Clear, not since this call: after two items,
    // waiting for one more needs a count of 3.
    bool WaitData(size_t count, std::chrono::milliseconds timeout = kWait) {
        std::unique_lock hold(m_lock);
        return m_changed.wait_for(hold, timeout, [&] { return received.size() >= count; });
    }
    size_t CountEvents(int code) {
        std::lock_guard hold(m_lock);
        return CountLocked(code);
    }
    // Returns a copy taken under the lock, so a test can walk through it while callbacks keep
    // adding.
    std::vector<Event> Events() {
        std::lock_guard hold(m_lock);
        return events;
    }
    std::vector<Data> Received() {
        std::lock_guard hold(m_lock);
        return received;
    }
    void Clear() {
        std::lock_guard hold(m_lock);
        events.clear();
        received.clear();
    }

    // Optional hooks, read without the lock: set them before callbacks can start. Clear leaves
    // them in place.
    std::function<void(int, int, const VorraPeer*)> onEvent;
    std::function<void(int, const char*, int, const VorraPeer*)> onData;

private:
    // The caller must hold m_lock. The wait predicate runs with it held already, and locking again
    // there would deadlock.
    size_t CountLocked(int code) const {
        size_t n = 0;
        for (const Event& e : events) n += e.code == code;
        return n;
    }
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<Event> events;
    std::vector<Data> received;
};

// A blocking TCP socket on 127.0.0.1 with time-outs.
class RawSocket {
public:
    explicit RawSocket(int fd = -1) : m_fd(fd) {}
    RawSocket(RawSocket&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    // Swaps descriptors, so the one held before is closed when the moved-from object is destroyed.
    RawSocket& operator=(RawSocket&& other) noexcept {
        std::swap(m_fd, other.m_fd);
        return *this;
    }
    ~RawSocket() {
        if (m_fd >= 0) close(m_fd);
    }
    bool Connect(int port) {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(uint16_t(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int one = 1;
        // Turns off Nagle's algorithm, so small writes are not held back waiting for
        // acknowledgements.
        setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    bool Write(const std::string& bytes) {
        // MSG_NOSIGNAL makes a write to a closed connection return false instead of ending the
        // test process with SIGPIPE.
        return send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
    }
    // Reads exactly n bytes, or what came before the time-out or the close.
    std::string Read(size_t n, std::chrono::milliseconds timeout = kWait) {
        std::string out;
        // One deadline covers the whole call, so data trickling in cannot extend it.
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (out.size() < n) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !Readable(left)) break;
            char buf[4096];
            // Never asks for more than is still missing, so later bytes stay in the socket for the
            // next read. For n = 5000 the first call takes at most 4096 bytes, and if it gets them
            // all, the next takes at most 904.
            ssize_t got = recv(m_fd, buf, std::min(sizeof buf, n - out.size()), 0);
            if (got <= 0) break;
            out.append(buf, size_t(got));
        }
        return out;
    }
    // Everything that arrives until the line has been quiet for quiet.
    std::string ReadQuiet(std::chrono::milliseconds quiet = 200ms) {
        std::string out;
        char buf[4096];
        // The quiet period starts again after each chunk, so there is no limit on the total time
        // while data keeps coming.
        while (Readable(quiet)) {
            ssize_t got = recv(m_fd, buf, sizeof buf, 0);
            if (got <= 0) break;
            out.append(buf, size_t(got));
        }
        return out;
    }
    // True when the other side closed (or reset) the connection within the time-out.
    bool WaitClosed(std::chrono::milliseconds timeout = kWait) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !Readable(left)) return false;
            char buf[4096];
            // Data still arriving is thrown away; 0 (orderly close) and -1 (such as a reset) both
            // count as closed.
            if (recv(m_fd, buf, sizeof buf, 0) <= 0) return true;
        }
    }
    // The socket keeps ownership, so the caller must not close this descriptor.
    int Fd() const { return m_fd; }

private:
    // Also true on hang-up or error, which the recv that follows then reports.
    bool Readable(std::chrono::milliseconds timeout) {
        pollfd p{m_fd, POLLIN, 0};
        return poll(&p, 1, int(timeout.count())) > 0;
    }
    int m_fd;
};

// A listening socket on 127.0.0.1 at a free port.
class RawListener {
public:
    RawListener() {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port in addr is still 0, so the system picks a free one; getsockname below reads
        // back which.
        bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        listen(m_fd, 16);
        socklen_t len = sizeof addr;
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len);
        m_port = ntohs(addr.sin_port);
    }
    ~RawListener() { close(m_fd); }
    int Port() const { return m_port; }
    std::optional<RawSocket> Accept(std::chrono::milliseconds timeout = kWait) {
        pollfd p{m_fd, POLLIN, 0};
        if (poll(&p, 1, int(timeout.count())) <= 0) return std::nullopt;
        int fd = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return std::nullopt;
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return RawSocket(fd);
    }

private:
    int m_fd;
    int m_port = 0;
};

// Points the settings at a file of this test process; HubPort 0 lets servers take a free port. extra:
// more name=value lines.
inline void UseHubPort(int port, const std::string& extra = "") {
    namespace fs = std::filesystem;
    // The process id keeps test processes running at the same time out of each other's settings.
    fs::path dir = fs::temp_directory_path() / ("vorra-tests-" + std::to_string(getpid()));
    struct RemoveAtExit {
        fs::path dir;
        ~RemoveAtExit() {
            std::error_code ignored;
            fs::remove_all(dir, ignored);
        }
    };
    // Created on the first call only; later calls use the same directory, which is removed at
    // normal process exit.
    static RemoveAtExit cleanup{dir};
    fs::create_directories(dir);
    fs::path file = dir / "settings.conf";
    // Replaces the whole file, so extra lines from an earlier call are gone. The temporary stream
    // closes at the end of this statement, which puts the text on disk before Reload.
    std::ofstream(file) << "HubPort=" << port << "\n" << extra;
    setenv("KELO_SETTINGS", file.c_str(), 1);
    kelo::Settings::Reload();
}

// unique_ptr skips the deleter for null, so server is never null here.
struct ServerDeleter {
    void operator()(IVorraServer* server) const {
        server->Stop();
        DestoryVORRAServer(server);
    }
};
struct ClientDeleter {
    void operator()(IVorraClient* client) const {
        client->Close();
        DestoryVORRAClient(client);
    }
};
using ServerPtr = std::unique_ptr<IVorraServer, ServerDeleter>;
using ClientPtr = std::unique_ptr<IVorraClient, ClientDeleter>;

// Null when creation fails. The receiver is not owned and should outlive the server.
inline ServerPtr MakeServer(IVorraReceiver* receiver) {
    IVorraServer* server = nullptr;
    if (!CreateVORRAServer(&server, receiver)) return nullptr;
    return ServerPtr(server);
}
inline ClientPtr MakeClient(IVorraReceiver* receiver) {
    IVorraClient* client = nullptr;
    if (!CreateVORRAClient(&client, receiver)) return nullptr;
    return ClientPtr(client);
}

// A started server with both peers allowed, listening on a free port.
inline ServerPtr StartServer(RecordingReceiver& receiver, int maxConnections = 10,
                             const std::string& settings = "") {
    // Settings come first, so that they are loaded before the server is created and started.
    UseHubPort(0, settings);
    ServerPtr server = MakeServer(&receiver);
    server->AddAllowed(&kImPeer);
    server->AddAllowed(&kEnginePeer);
    server->Start(maxConnections);
    // Event 2 must come within kWait, or the server is stopped and null returned. With a reused
    // receiver, call Clear first, as an older event 2 would satisfy this at once.
    if (!receiver.WaitEvent(2)) return nullptr;
    return server;
}

// The id goes in as decimal text, so kImPeer's 0x2000 appears as '8192'.
inline std::string AuthRequest(const VorraPeer& peer) {
    return TypeBytes(8) + "<vorra type='auth'><item id='" + std::to_string(peer.id) + "' hash='" + peer.hash +
           "'/></vorra>";
}
inline const std::string kAuthAccepted = TypeBytes(8) + "<vorra type='auth'></vorra>";

// A raw client authenticated at the server.
inline RawSocket RawAuthenticated(int port, const VorraPeer& peer) {
    RawSocket socket;
    socket.Connect(port);
    socket.Write(AuthRequest(peer));
    // Takes the reply off the stream, so the test's next read starts with what follows it.
    socket.Read(kAuthAccepted.size());
    return socket;
}

}  // namespace vorratest
