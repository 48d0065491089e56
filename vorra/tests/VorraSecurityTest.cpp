// What a local peer without the identity texts can do to the hub, and what a peer that stops reading or a
// careless sender can do to the stream: none of it reaches the host, locks the real peers out, grows
// without bound or corrupts the messages that follow.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/mman.h>

#include <algorithm>
#include <filesystem>
#include <new>

#include "VorraTestSupport.h"
#include "tests/support/InheritedDescriptors.h"
#include "tests/support/TimeOutCheck.h"
#include "vorra/VorraLink.h"
#include "vorra/VorraServer.h"
#include "vorra/VorraWire.h"

using namespace vorratest;

// Allocations of the calling thread, while a GuardedHeap is alive, end right before an inaccessible page:
// a read past the end of a buffer faults at once instead of passing unseen.
namespace {

thread_local bool t_guarded = false;
constexpr size_t kPage = 4096;

struct GuardedBlock {
    void* user = nullptr;
    void* base = nullptr;
    size_t mapped = 0;
};
GuardedBlock g_blocks[4096];

void* GuardedNew(size_t size) {
    size_t rounded = (size + 15) & ~size_t(15);
    size_t pages = (rounded + kPage - 1) / kPage + 1;
    void* base = mmap(nullptr, pages * kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) throw std::bad_alloc();
    char* guard = static_cast<char*>(base) + (pages - 1) * kPage;
    mprotect(guard, kPage, PROT_NONE);
    void* user = guard - rounded;
    for (GuardedBlock& block : g_blocks)
        if (!block.user) {
            block = {user, base, pages * kPage};
            return user;
        }
    throw std::bad_alloc();
}

bool GuardedDelete(void* p) {
    if (!p) return true;
    for (GuardedBlock& block : g_blocks)
        if (block.user == p) {
            munmap(block.base, block.mapped);
            block = {};
            return true;
        }
    return false;
}

class GuardedHeap {
public:
    GuardedHeap() { t_guarded = true; }
    ~GuardedHeap() { t_guarded = false; }
};

}  // namespace

void* operator new(size_t size) {
    if (t_guarded) return GuardedNew(size);
    if (void* p = malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    if (!GuardedDelete(p)) free(p);
}
void operator delete(void* p, size_t) noexcept {
    operator delete(p);
}

namespace {

using vorra::CVorraServer;

class HubSecurity : public ::testing::Test {
protected:
    void Start(const std::string& settings = "", int limit = 10) {
        m_server = StartServer(m_receiver, limit, settings);
        ASSERT_TRUE(m_server);
        m_port = m_server->GetPort();
    }

    RecordingReceiver m_receiver;
    ServerPtr m_server;
    int m_port = 0;
};

TEST_F(HubSecurity, RefusesASecondConnectionUnderAConnectedIdentity) {
    Start();
    RawSocket engine = RawAuthenticated(m_port, kEnginePeer);
    ASSERT_TRUE(m_receiver.WaitEvent(4));
    RawSocket again;
    ASSERT_TRUE(again.Connect(m_port));
    again.Write(AuthRequest(kEnginePeer));
    EXPECT_TRUE(again.WaitClosed());
    EXPECT_EQ(m_receiver.CountEvents(4), 1u);
    // The first one is untouched and the host still reaches it.
    ASSERT_EQ(m_server->Send(100, "still", 6, &kEnginePeer), 0);
    EXPECT_EQ(engine.Read(10), TypeBytes(100) + "still" + Zero());
    // Once it is gone, the identity may connect again.
    engine = RawSocket();
    ASSERT_TRUE(m_receiver.WaitEvent(3));
    RawSocket later = RawAuthenticated(m_port, kEnginePeer);
    EXPECT_TRUE(m_receiver.WaitEvent(4, 2));
}

TEST_F(HubSecurity, IdleConnectionsDoNotKeepThePeersOut) {
    Start();
    // More idle connections than the limit and than the hub holds unauthenticated.
    std::vector<RawSocket> idle(CVorraServer::kMaxUnauthenticated + 8);
    for (RawSocket& socket : idle) ASSERT_TRUE(socket.Connect(m_port));
    RawSocket engine = RawAuthenticated(m_port, kEnginePeer);
    RawSocket im = RawAuthenticated(m_port, kImPeer);
    EXPECT_TRUE(m_receiver.WaitEvent(4, 2));
    EXPECT_TRUE(m_server->IsConnected(&kEnginePeer));
    EXPECT_TRUE(m_server->IsConnected(&kImPeer));
    // The oldest idle connection made room for the newer ones.
    EXPECT_TRUE(idle.front().WaitClosed());
}

TEST_F(HubSecurity, DropsAConnectionThatDoesNotAuthenticateInTime) {
    Start("HubAuthTimeout=200\n");
    // Dropped once its time has passed, and not much later.
    const auto timeOut = std::chrono::milliseconds(200);
    RawSocket idle;
    kelo::test::Stopwatch watch;
    ASSERT_TRUE(idle.Connect(m_port));
    EXPECT_TRUE(idle.WaitClosed(kelo::test::TimeOutLimit(timeOut)));
    EXPECT_TRUE(kelo::test::TookTimeOut(watch.Elapsed(), timeOut));
    // A peer that authenticates at once keeps its connection past the deadline.
    RawSocket engine = RawAuthenticated(m_port, kEnginePeer);
    ASSERT_TRUE(m_receiver.WaitEvent(4));
    EXPECT_EQ(engine.ReadQuiet(600ms), "");
    EXPECT_TRUE(m_server->IsConnected(&kEnginePeer));
}

struct Misbehaviour {
    const char* name;
    std::string bytes;
};

// Each of these used to keep its connection open, with up to 8 MiB held or the hub's thread busy.
TEST_F(HubSecurity, HoldsAnUnauthenticatedConnectionOnAShortLeash) {
    Start();
    const Misbehaviour cases[] = {
        {"a plain message that never ends", TypeBytes(100) + std::string(1 << 20, 'x')},
        {"a routed message first", TypeBytes(9) + std::string(200, 'r')},
        {"an unclosed nested control document",
         [] {
             std::string out = TypeBytes(8) + "<vorra type='auth'>";
             while (out.size() < (63 << 10)) out += "<a>";
             return out;
         }()},
        {"a stream of ignored control documents",
         [] {
             std::string out;
             while (out.size() < (40 << 10)) out += TypeBytes(8) + "<other type='auth'/>";
             return out;
         }()},
    };
    for (const Misbehaviour& c : cases) {
        RawSocket raw;
        ASSERT_TRUE(raw.Connect(m_port));
        for (size_t at = 0; at < c.bytes.size(); at += 1024)
            if (!raw.Write(c.bytes.substr(at, 1024))) break;
        EXPECT_TRUE(raw.WaitClosed()) << c.name;
    }
    EXPECT_EQ(m_receiver.CountEvents(4), 0u);
    EXPECT_TRUE(m_receiver.Received().empty());
    RawSocket engine = RawAuthenticated(m_port, kEnginePeer);
    EXPECT_TRUE(m_receiver.WaitEvent(4));
}

TEST(HubControl, SurvivesDocumentsNestedDeep) {
    std::string deep = "<vorra type='auth'>";
    for (int i = 0; i < 60000; ++i) deep += "<item id='8193' hash='x'>";
    vorra::ControlDocument doc = vorra::ParseControl(deep);
    EXPECT_FALSE(doc.valid);
    std::string closed = "<vorra type='set'>";
    for (int i = 0; i < 60000; ++i) closed += "<a>";
    for (int i = 0; i < 60000; ++i) closed += "</a>";
    closed += "</vorra>";
    EXPECT_FALSE(vorra::ParseControl(closed).valid);
}

// A document that ends inside a UTF-8 sequence, in a buffer whose last byte is the one before an
// inaccessible page: the reader must stay inside what it was given.
TEST(HubControl, ReadsNoByteBeyondTheDocument) {
    for (size_t fill = 0; fill < 48; ++fill) {
        std::string body = "<?xml version='1.0'?><vorra type='auth'><item id='8193' hash='" +
                           std::string(fill, 'h') + "\xF0";
        GuardedHeap guarded;
        vorra::ControlDocument doc = vorra::ParseControl(body);
        EXPECT_FALSE(doc.valid);
        std::string lead =
            "<vorra type='auth'><item id='8193' hash='" + std::string(fill, 'h') + "'/></vorra>\xEF";
        EXPECT_TRUE(vorra::ParseControl(lead).valid);
    }
}

// The contract of the wire: the receiver ends a message at its first zero byte.
TEST(HubSend, RefusesWhatTheReceiverCannotDelimit) {
    RecordingReceiver serverReceiver;
    ServerPtr server = StartServer(serverReceiver);
    ASSERT_TRUE(server);
    RecordingReceiver clientReceiver;
    ClientPtr client = MakeClient(&clientReceiver);
    client->Connect(&kEnginePeer, server->GetPort(), nullptr);
    ASSERT_TRUE(clientReceiver.WaitEvent(2));
    ASSERT_TRUE(serverReceiver.WaitEvent(4));

    EXPECT_EQ(server->Send(100, "abc", 3, nullptr), -1) << "no zero byte to end it";
    EXPECT_EQ(server->Send(100, "def\0", 4, nullptr), 0);
    EXPECT_EQ(server->Send(100, "g\0h\0", 4, nullptr), -1) << "a zero byte inside";
    EXPECT_EQ(server->Send(100, "", 0, nullptr), -1);
    EXPECT_EQ(server->Send(100, nullptr, 1, nullptr), -1);
    EXPECT_EQ(server->Send(101, "ijk\0", 4, &kEnginePeer), 0);
    EXPECT_EQ(client->Send(100, "l\0m", 3, nullptr), -1) << "the client appends the zero byte";
    EXPECT_EQ(client->Send(100, "nop", 3, nullptr), 0);
    EXPECT_EQ(client->Send(100, "", 0, nullptr), 0);

    ASSERT_TRUE(clientReceiver.WaitData(2));
    std::vector<Data> got = clientReceiver.Received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].type, 100);
    EXPECT_EQ(got[0].bytes, std::string("def\0", 4));
    EXPECT_EQ(got[1].type, 101);
    EXPECT_EQ(got[1].bytes, std::string("ijk\0", 4));
    ASSERT_TRUE(serverReceiver.WaitData(2));
    got = serverReceiver.Received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].bytes, std::string("nop\0", 4));
    EXPECT_EQ(got[1].bytes, std::string("\0", 1));
}

// A message the other side's reader would give its connection up on is never sent; the connection stays.
TEST(HubSend, RefusesWhatTheReaderWouldNotTake) {
    RecordingReceiver serverReceiver;
    ServerPtr server = StartServer(serverReceiver);
    ASSERT_TRUE(server);
    RecordingReceiver engineReceiver, imReceiver;
    ClientPtr engine = MakeClient(&engineReceiver);
    ClientPtr im = MakeClient(&imReceiver);
    engine->Connect(&kEnginePeer, server->GetPort(), nullptr);
    im->Connect(&kImPeer, server->GetPort(), nullptr);
    ASSERT_TRUE(engineReceiver.WaitEvent(2));
    ASSERT_TRUE(imReceiver.WaitEvent(2));
    ASSERT_TRUE(serverReceiver.WaitEvent(4, 2));

    // Data lengths that make a message of exactly the longest length; and longer ones, which the reader
    // would take for a stream that never ends.
    const size_t plain = kVorraMaxMessage - vorra::kTypeSize - 1;
    const size_t routed = kVorraMaxMessage - vorra::kRoutedHeaderSize - 1;
    const std::string longest(plain, 'a'), over(1 << 20, 'b');
    EXPECT_EQ(server->Send(100, (longest + over + Zero()).data(), int(plain + over.size() + 1), &kEnginePeer),
              -1);
    EXPECT_EQ(engine->Send(100, (longest + over).data(), int(plain + over.size()), nullptr), -1);
    EXPECT_EQ(
        im->Send(100, std::string(routed + over.size(), 'd').data(), int(routed + over.size()), &kEnginePeer),
        -1);
    EXPECT_EQ(server->Send(100, (longest + Zero()).data(), int(plain + 1), &kEnginePeer), 0);
    EXPECT_EQ(engine->Send(100, longest.data(), int(plain), nullptr), 0);
    EXPECT_EQ(im->Send(100, std::string(routed, 'e').data(), int(routed), &kEnginePeer), 0);
    EXPECT_EQ(server->Send(100, "after\0", 6, &kEnginePeer), 0);
    EXPECT_EQ(engine->Send(100, "after", 5, nullptr), 0);

    // What arrived, as its first bytes and its length (the routed one comes by way of the server's worker,
    // so not necessarily in sending order).
    auto summary = [](const std::vector<Data>& received) {
        std::vector<std::string> lines;
        for (const Data& data : received)
            lines.push_back(data.bytes.substr(0, 5) + " " + std::to_string(data.bytes.size()));
        std::sort(lines.begin(), lines.end());
        return lines;
    };
    ASSERT_TRUE(engineReceiver.WaitData(3));
    EXPECT_EQ(summary(engineReceiver.Received()),
              (std::vector<std::string>{"aaaaa " + std::to_string(plain + 1), "after 6",
                                        "eeeee " + std::to_string(routed + 1)}));
    ASSERT_TRUE(serverReceiver.WaitData(2));
    EXPECT_EQ(summary(serverReceiver.Received()),
              (std::vector<std::string>{"aaaaa " + std::to_string(plain + 1), "after 6"}));
    EXPECT_EQ(engineReceiver.CountEvents(0), 0u);
    EXPECT_EQ(serverReceiver.CountEvents(3), 0u);
}

// A program that the host or a library it loads starts (WebKit starts its web processes so) must not hold
// the hub's sockets: the hub would never see a closed connection close.
TEST(HubDescriptors, NoneReachesAStartedProgram) {
    kelo::test::InheritanceProbe probe;
    RecordingReceiver serverReceiver;
    ServerPtr server = StartServer(serverReceiver);
    ASSERT_TRUE(server);
    RecordingReceiver engineReceiver;
    ClientPtr engine = MakeClient(&engineReceiver);
    engine->Connect(&kEnginePeer, server->GetPort(), nullptr);
    ASSERT_TRUE(engineReceiver.WaitEvent(2));
    ASSERT_TRUE(serverReceiver.WaitEvent(4));
    const std::vector<std::string> none;
    EXPECT_EQ(probe.Added(), none);
}

// A peer that stops reading: the side that writes to it gives up once the queue passes its cap.
TEST(HubWriteQueue, ServerDropsAClientThatStopsReading) {
    RecordingReceiver receiver;
    ServerPtr server = StartServer(receiver);
    ASSERT_TRUE(server);
    RawSocket engine = RawAuthenticated(server->GetPort(), kEnginePeer);
    ASSERT_TRUE(receiver.WaitEvent(4));
    std::string chunk(64 << 10, 'q');
    chunk.back() = '\0';
    size_t sent = 0;
    while (server->Send(100, chunk.data(), int(chunk.size()), &kEnginePeer) == 0 &&
           sent < 4 * vorra::CVorraLink::kMaxQueued)
        sent += chunk.size();
    EXPECT_LT(sent, 4 * vorra::CVorraLink::kMaxQueued) << "the queue grew without bound";
    EXPECT_TRUE(receiver.WaitEvent(3)) << "the peer is dropped";
    EXPECT_FALSE(server->IsConnected(&kEnginePeer));
}

TEST(HubWriteQueue, ClientGivesUpOnAServerThatStopsReading) {
    RawListener listener;
    RecordingReceiver receiver;
    ClientPtr client = MakeClient(&receiver);
    client->Connect(&kEnginePeer, listener.Port(), nullptr);
    std::optional<RawSocket> server = listener.Accept();
    ASSERT_TRUE(server);
    server->Read(AuthRequest(kEnginePeer).size());
    server->Write(kAuthAccepted);
    ASSERT_TRUE(receiver.WaitEvent(2));
    std::string chunk(64 << 10, 'q');
    size_t sent = 0;
    while (client->Send(100, chunk.data(), int(chunk.size()), nullptr) == 0 &&
           sent < 4 * vorra::CVorraLink::kMaxQueued)
        sent += chunk.size();
    EXPECT_LT(sent, 4 * vorra::CVorraLink::kMaxQueued) << "the queue grew without bound";
    EXPECT_TRUE(receiver.WaitEvent(0));
    EXPECT_EQ(client->GetState(), 2);
}

// The library loaded and unloaded again and again, as a host may: nothing of it stays behind.
TEST(HubExports, LeaveNothingBehindWhenUnloaded) {
    namespace fs = std::filesystem;
    Dl_info info{};
    ASSERT_NE(dladdr(reinterpret_cast<void*>(&CreateVORRAServer), &info), 0);
    // A copy under another name is a library of its own, unloaded by its last dlclose.
    fs::path copy = fs::temp_directory_path() / ("libVorraCopy-" + std::to_string(getpid()) + ".so");
    fs::copy_file(info.dli_fname, copy, fs::copy_options::overwrite_existing);
    auto cycle = [&] {
        void* library = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library, nullptr) << dlerror();
        auto create =
            reinterpret_cast<bool (*)(IVorraServer**, IVorraReceiver*)>(dlsym(library, "CreateVORRAServer"));
        auto destroy = reinterpret_cast<bool (*)(IVorra*)>(dlsym(library, "DestoryVORRAServer"));
        ASSERT_TRUE(create && destroy);
        RecordingReceiver receiver;
        IVorraServer* server = nullptr;
        ASSERT_TRUE(create(&server, &receiver));
        ASSERT_TRUE(destroy(server));
        ASSERT_EQ(dlclose(library), 0);
    };
    for (int i = 0; i < 20; ++i) cycle();
    size_t before = mallinfo2().uordblks;
    constexpr int kCycles = 300;
    for (int i = 0; i < kCycles; ++i) cycle();
    size_t after = mallinfo2().uordblks;
    fs::remove(copy);
    EXPECT_LT(after, before + kCycles * 16) << "about " << (after - before) / kCycles << " bytes per load";
}

}  // namespace
