// Hub speed against plain TCP on loopback, measured in the same run:
//  - round trip of a command-sized routed message (client -> server -> client) against a TCP echo;
//  - throughput of 20 clients x 10 000 messages to the server's host, with the count of lost messages.
// The last line is the round trip's ratio; a lost or damaged message leaves no figure and a non-zero exit.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Settings.h"
#include "vorra/Vorra"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kRoundTrips = 20000;
// Warm-up rounds run like the others but are not recorded: each round-trip loop makes 22000 passes
// and keeps 20000 samples.
constexpr int kWarmUp = 2000;
constexpr int kClients = 20;
constexpr int kMessagesPerClient = 10000;
// About the size of a widget start command.
const std::string kCommand =
    "<fenwo cmd='widget' type='start'><widget id='{3F2504E0-4F89-11D3-9A0C-0305E82C3301}'>"
    "<file><![CDATA[/home/user/.local/share/kelofenwo/widgets/clock.fenwo]]></file>"
    "<position x='120' y='340'/><update type='0'><context><![CDATA[]]></context>"
    "</update></widget></fenwo>";

VorraPeer Peer(int id, const std::string& hash) {
    VorraPeer peer{};
    peer.id = id;
    // The record starts zeroed and the copy stops one byte short of the field, so the hash keeps a
    // closing zero even when the text is too long.
    memcpy(peer.hash, hash.data(), std::min(hash.size(), sizeof peer.hash - 1));
    return peer;
}

// Binds with sin_port left at 0, so the kernel picks a free port, and getsockname reads that
// choice back into port for ConnectTo.
int Listen(int& port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd, 64);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    return fd;
}

int ConnectTo(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Nagle's algorithm would hold back small writes until earlier ones are acknowledged and would
    // distort both the latency and the throughput baseline.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        perror("connect");
        exit(1);
    }
    return fd;
}

// TCP may deliver a message in pieces, so this loops until n bytes are in. It returns false when
// the peer closes or recv fails, leaving buf partly filled.
bool ReadFull(int fd, char* buf, size_t n) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = recv(fd, buf + got, n - got, 0);
        if (r <= 0) return false;
        got += size_t(r);
    }
    return true;
}

// Takes its own copy, because sorting reorders the samples. With an even count it returns the
// upper of the two middle values: 20000 samples give index 10000. The vector must not be empty.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Baseline: a thread that echoes what it reads; the measuring thread writes and blocks on the answer.
double EchoRoundTripMicros(size_t size) {
    int port;
    int listener = Listen(port);
    std::thread echo([listener] {
        int fd = accept(listener, nullptr, nullptr);
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        char buf[65536];
        for (;;) {
            ssize_t r = recv(fd, buf, sizeof buf, 0);
            if (r <= 0) break;
            send(fd, buf, size_t(r), MSG_NOSIGNAL);
        }
        close(fd);
    });
    int fd = ConnectTo(port);
    std::string message(size, 'x');
    std::vector<char> answer(size);
    std::vector<double> samples;
    for (int i = 0; i < kWarmUp + kRoundTrips; ++i) {
        auto start = Clock::now();
        send(fd, message.data(), message.size(), MSG_NOSIGNAL);
        ReadFull(fd, answer.data(), answer.size());
        if (i >= kWarmUp)
            samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    // Closing this end first makes the echo thread's recv return 0 and leave its loop; joining
    // before the close would wait forever.
    close(fd);
    echo.join();
    close(listener);
    return Median(samples);
}

// Counts events by code and data messages by number. The hub calls it on its own thread while the
// measuring thread reads, hence the lock around events and the atomic for received.
class CountingReceiver : public IVorraReceiver {
public:
    void OnEvent(int code, int, const VorraPeer*) override {
        std::lock_guard hold(m_lock);
        // The code is used directly as an index, so it has to lie in 0 to 7.
        ++events[code];
    }
    void OnData(int, const char*, int, const VorraPeer*) override {
        // The release pairs with the acquire loads in HubRoundTripMicros, which spins on this
        // counter.
        received.fetch_add(1, std::memory_order_release);
    }
    int Events(int code) {
        std::lock_guard hold(m_lock);
        return events[code];
    }
    std::atomic<long> received{0};

private:
    std::mutex m_lock;
    int events[8] = {};
};

// The host side of the throughput run: checks that each peer's messages come whole and in order.
class CheckingReceiver : public CountingReceiver {
public:
    CheckingReceiver() : next(kClients, 0) {}
    void OnData(int type, const char* data, int length, const VorraPeer* from) override {
        // The sender's id gives its slot: 0x3003 is client 3. A message without a sender gets -1
        // and is counted as corrupt.
        int index = from ? from->id - 0x3000 : -1;
        int sequence = -1;
        // The closing zero is checked before sscanf, which reads up to a zero byte. For
        // "3:17:<fenwo..." the client number is skipped and sequence becomes 17; text that does
        // not match leaves it at -1, which equals no expected number.
        if (type == 100 && length > 0 && data[length - 1] == '\0') sscanf(data, "%*d:%d", &sequence);
        // next moves only on a match. If client 3 is at 17 and 18 arrives, 18 and the messages
        // after it count as corrupt until a 17 comes.
        if (index >= 0 && index < kClients && sequence == next[index]) {
            ++next[index];
            received.fetch_add(1, std::memory_order_release);
        } else {
            corrupt.fetch_add(1);
        }
    }
    std::vector<int> next;  // worker thread only
    std::atomic<long> corrupt{0};
};

// Polls once a millisecond, which suits set-up and draining but is too coarse for timing a single
// message. Returns false once the limit has passed.
template <class Predicate>
bool WaitUntil(Predicate done, std::chrono::seconds limit) {
    auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void UseFreeHubPort() {
    // The process id keeps parallel runs apart. The file needs a directory of its own, because
    // main deletes the whole parent directory of the settings path at the end.
    auto dir = std::filesystem::temp_directory_path() / ("bench-vorra-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "settings.conf") << "HubPort=0\n";
    std::filesystem::permissions(dir / "settings.conf",
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    std::filesystem::permissions(dir / "settings.conf",
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    setenv("KELO_SETTINGS", (dir / "settings.conf").c_str(), 1);
    kelo::Settings::Reload();
}

// Times one message from a through the server to b's OnData; nothing travels back. Returns the
// median in microseconds, or -1 when a message did not arrive within 10 seconds.
double HubRoundTripMicros() {
    VorraPeer im = Peer(0x2000, "bench-im"), engine = Peer(0x2001, "bench-engine");
    CountingReceiver serverReceiver, aReceiver, bReceiver;
    IVorraServer* server;
    IVorraClient *a, *b;
    CreateVORRAServer(&server, &serverReceiver);
    server->AddAllowed(&im);
    server->AddAllowed(&engine);
    server->Start(10);
    // The clients below ask for the server's port, so the server's event 2 is awaited before
    // GetPort is called.
    WaitUntil([&] { return serverReceiver.Events(2) > 0; }, std::chrono::seconds(30));
    CreateVORRAClient(&a, &aReceiver);
    CreateVORRAClient(&b, &bReceiver);
    a->Connect(&im, server->GetPort(), nullptr);
    b->Connect(&engine, server->GetPort(), nullptr);
    WaitUntil([&] { return aReceiver.Events(2) > 0 && bReceiver.Events(2) > 0; }, std::chrono::seconds(30));

    std::vector<double> samples;
    bool lost = false;
    for (int i = 0; i < kWarmUp + kRoundTrips && !lost; ++i) {
        // Read before Send: the message may arrive before Send returns, and a count taken
        // afterwards would already include it, so the loop below would see no change.
        long before = bReceiver.received.load(std::memory_order_acquire);
        auto start = Clock::now();
        a->Send(100, kCommand.data(), int(kCommand.size()), &engine);
        // Spins without sleeping, since a pause would add its own length to the sample. After 10
        // seconds it sets lost, which ends this loop and the outer one.
        while (!lost && bReceiver.received.load(std::memory_order_acquire) == before)
            lost = Clock::now() - start > std::chrono::seconds(10);
        if (i >= kWarmUp)
            samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    // Clients go before the server. The receivers are locals declared above, so they outlive the
    // hub objects that call them.
    a->Close();
    b->Close();
    DestoryVORRAClient(a);
    DestoryVORRAClient(b);
    server->Stop();
    DestoryVORRAServer(server);
    return lost || samples.empty() ? -1 : Median(samples);
}

// Puts the order check in front of a fixed text: client 19, sequence 9999 gives "19:9999:" and the
// first 200 characters of kCommand, 208 in all. The second number is what both throughput readers
// parse.
std::string Numbered(int client, int sequence) {
    char head[32];
    snprintf(head, sizeof head, "%d:%d:", client, sequence);
    return head + kCommand.substr(0, 200);
}

// Baseline: 20 raw sockets writing the bytes a hub client writes for the same messages (type, text, zero
// byte) to one thread that polls them, cuts each connection's bytes into messages the way the hub's reader
// does (the 4-byte type, then the text up to its zero byte) and checks each message's order as the hub's
// host does.
double RawThroughput(long& damaged) {
    int port;
    int listener = Listen(port);
    std::vector<int> senders, readers;
    // One thread connects and then accepts, which works because the kernel completes the
    // connection from the listen backlog. Taking them in pairs makes readers[i] the other end of
    // senders[i].
    for (int i = 0; i < kClients; ++i) {
        senders.push_back(ConnectTo(port));
        readers.push_back(accept(listener, nullptr, nullptr));
    }
    const long total = long(kClients) * kMessagesPerClient;
    damaged = 0;
    auto start = Clock::now();
    // Reads while the writers send; without it the socket buffers would fill and the blocking
    // sends would never finish.
    std::thread reader([&] {
        struct Stream {
            // State kept per connection, because a read can end anywhere. If it ends after two
            // type bytes, typeBytes stays 2 and the next read skips the other two before
            // collecting text.
            size_t typeBytes = 0;  // of the current message's type read so far
            std::string text;
            int next = 0;
        };
        std::vector<Stream> streams(kClients);
        std::vector<pollfd> fds;
        for (int fd : readers) fds.push_back({fd, POLLIN, 0});
        long count = 0;
        char buf[65536];
        // Damaged messages count towards the total too, so a wrong sequence does not keep the loop
        // from ending.
        while (count < total) {
            if (poll(fds.data(), fds.size(), 1000) <= 0) continue;
            for (size_t c = 0; c < fds.size(); ++c) {
                if (!(fds[c].revents & POLLIN)) continue;
                ssize_t r = recv(fds[c].fd, buf, sizeof buf, 0);
                Stream& s = streams[c];
                for (ssize_t i = 0; i < r;) {
                    if (s.typeBytes < 4) {
                        ++s.typeBytes;
                        ++i;
                        continue;
                    }
                    const char* end = static_cast<const char*>(memchr(buf + i, '\0', size_t(r - i)));
                    // stop lies one past the zero byte, or at the end of the read when there is
                    // none; then the partial text stays in the stream for the next read.
                    ssize_t stop = end ? end - buf + 1 : r;
                    s.text.append(buf + i, size_t(stop - i));
                    i = stop;
                    if (!end) break;
                    int sequence = -1;
                    sscanf(s.text.c_str(), "%*d:%d", &sequence);
                    if (sequence == s.next)
                        ++s.next;
                    else
                        ++damaged;
                    ++count;
                    s.text.clear();
                    s.typeBytes = 0;
                }
            }
        }
    });
    std::vector<std::thread> writers;
    for (int c = 0; c < kClients; ++c) {
        writers.emplace_back([&, c] {
            for (int s = 0; s < kMessagesPerClient; ++s) {
                // The explicit length 4 keeps the leading zeros, where a C string would end at
                // once. The letter d is byte 100, so this is type 100 in big-endian, the type
                // HubThroughput sends.
                std::string m = std::string("\0\0\0d", 4) + Numbered(c, s);
                m += '\0';
                send(senders[c], m.data(), m.size(), MSG_NOSIGNAL);
            }
        });
    }
    for (auto& w : writers) w.join();
    reader.join();
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    for (int fd : senders) close(fd);
    for (int fd : readers) close(fd);
    close(listener);
    return total / seconds;
}

// Connects every client before the clock starts, then lets one thread per client send. A message
// counted as corrupt is absent from received, so it raises lost as well.
double HubThroughput(long& lost, long& corrupt) {
    CheckingReceiver serverReceiver;
    IVorraServer* server;
    CreateVORRAServer(&server, &serverReceiver);
    std::vector<VorraPeer> peers;
    for (int c = 0; c < kClients; ++c) {
        peers.push_back(Peer(0x3000 + c, "bench-client-" + std::to_string(c)));
        server->AddAllowed(&peers.back());
    }
    server->Start(kClients + 5);
    WaitUntil([&] { return serverReceiver.Events(2) > 0; }, std::chrono::seconds(30));
    // Sized once here: a receiver holds a mutex and an atomic and cannot be moved, so this vector
    // could not grow later.
    std::vector<CountingReceiver> receivers(kClients);
    std::vector<IVorraClient*> clients(kClients);
    for (int c = 0; c < kClients; ++c) {
        CreateVORRAClient(&clients[c], &receivers[c]);
        clients[c]->Connect(&peers[c], server->GetPort(), nullptr);
        WaitUntil([&] { return receivers[c].Events(2) > 0; }, std::chrono::seconds(30));
    }
    const long total = long(kClients) * kMessagesPerClient;
    auto start = Clock::now();
    std::vector<std::thread> writers;
    std::atomic<long> refused{0};
    for (int c = 0; c < kClients; ++c) {
        writers.emplace_back([&, c] {
            for (int s = 0; s < kMessagesPerClient; ++s) {
                std::string m = Numbered(c, s);
                if (clients[c]->Send(100, m.data(), int(m.size()), nullptr) != 0) ++refused;
            }
        });
    }
    // Joined writers only mean that the Send calls returned; messages may still be under way, so
    // the clock runs until the host has counted them. A refused Send never arrives, and the wait
    // then lasts its full 60 seconds.
    for (auto& w : writers) w.join();
    WaitUntil([&] { return serverReceiver.received.load() + serverReceiver.corrupt.load() >= total; },
              std::chrono::seconds(60));
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    lost = total - serverReceiver.received.load();
    corrupt = serverReceiver.corrupt.load() + refused.load();
    for (IVorraClient* client : clients) {
        client->Close();
        DestoryVORRAClient(client);
    }
    server->Stop();
    DestoryVORRAServer(server);
    return total / seconds;
}

}  // namespace

int main() {
    UseFreeHubPort();
    long rawDamaged = 0, lost = 0, corrupt = 0;
    double raw = RawThroughput(rawDamaged);
    double rate = HubThroughput(lost, corrupt);
    printf("throughput, %d clients x %d messages, the same bytes on both sides:\n", kClients,
           kMessagesPerClient);
    printf("  raw TCP           %10.0f msg/s\n", raw);
    printf("  hub               %10.0f msg/s\n", rate);
    printf("  ratio hub/raw     %10.2f\n", rate / raw);
    printf("  messages lost     %10ld\n", lost);
    printf("  messages damaged  %10ld (raw %ld)\n", corrupt, rawDamaged);

    // The echo carries as many bytes as a routed message: type 4, peer 136, inner type 4, the 264
    // characters of kCommand and the closing zero, 409 in all.
    size_t routedSize = 4 + 136 + 4 + kCommand.size() + 1;
    double echo = EchoRoundTripMicros(routedSize);
    double hub = HubRoundTripMicros();
    printf("round trip, %zu-byte routed message (median of %d):\n", routedSize, kRoundTrips);
    printf("  raw TCP echo      %8.1f us\n", echo);
    printf("  hub A->server->B  %8.1f us\n", hub);
    std::error_code ignored;
    // The overload with an error code does not throw, so a failed clean-up cannot change the
    // result.
    std::filesystem::remove_all(std::filesystem::path(kelo::Settings::FilePath()).parent_path(), ignored);
    // HubRoundTripMicros reports a loss as -1, which the hub <= 0 test catches before a ratio is
    // formed.
    if (lost != 0 || corrupt != 0 || rawDamaged != 0 || echo <= 0 || hub <= 0) {
        printf("bench_vorra: messages were lost or damaged; no ratio\n");
        return 1;
    }
    // Lower is better: an echo of 20 us and a hub time of 28 us give 1.40, within the goal.
    printf("bench_vorra: ratio %.2f (goal <= 1.50)\n", hub / echo);
    return 0;
}
