// A server with several real hub clients: the roads the client program and the engine take.

#include <gtest/gtest.h>

#include <atomic>

#include "VorraTestSupport.h"

using namespace vorratest;

namespace {

// The client is given a pointer to the receiver. Members are destroyed in reverse order, so the
// client goes first and the receiver outlives it; keep this order.
struct Member {
    RecordingReceiver receiver;
    ClientPtr client;
};

// Fixture with one listening server. The receiver is declared before the server for the same
// reason as in Member: it has to be there until the server is gone.
class Hub : public ::testing::Test {
protected:
    void SetUp() override {
        m_server = StartServer(m_serverReceiver);
        ASSERT_TRUE(m_server);
        m_port = m_server->GetPort();
    }
    // A client that connected and was accepted (or, with expectAccepted false, only connected).
    std::unique_ptr<Member> Join(const VorraPeer& peer, bool expectAccepted = true) {
        // Held on the heap so that the receiver's address, already handed to the client, stays the
        // same when the result is passed to the caller.
        auto member = std::make_unique<Member>();
        member->client = MakeClient(&member->receiver);
        member->client->Connect(&peer, m_port, nullptr);
        // Event 2 tells the client that it was accepted, and state 1 goes with it. A peer that is
        // to be refused must pass false, or the wait for event 2 fails the test.
        if (expectAccepted) {
            EXPECT_TRUE(member->receiver.WaitEvent(2));
            EXPECT_EQ(member->client->GetState(), 1);
        }
        return member;
    }
    // The server raises event 4 per authenticated peer. The count is cumulative over the test, so
    // pass the total number of joins so far.
    bool WaitJoined(size_t count) { return m_serverReceiver.WaitEvent(4, count); }

    RecordingReceiver m_serverReceiver;
    ServerPtr m_server;
    int m_port = 0;
};

TEST_F(Hub, AuthenticatesRoutesAndAnnounces) {
    auto im = Join(kImPeer);
    auto engine = Join(kEnginePeer);
    ASSERT_TRUE(WaitJoined(2));
    EXPECT_TRUE(m_server->IsConnected(&kEnginePeer));

    // The id is the engine's and only the identity text differs, so a matching id is not enough to
    // get in.
    auto stranger = Join(Peer(0x2001, "not-the-engine"), false);
    ASSERT_TRUE(stranger->receiver.WaitEvent(0)) << "a peer not allowed is dropped";
    EXPECT_EQ(stranger->receiver.CountEvents(2), 0u);
    EXPECT_EQ(stranger->client->GetState(), 2);

    // The engine's command reaches the host with the engine's peer and the zero byte.
    ASSERT_EQ(engine->client->Send(100, "<f cmd='auth'/>", 15, nullptr), 0);
    ASSERT_TRUE(m_serverReceiver.WaitData(1));
    Data command = m_serverReceiver.Received().front();
    EXPECT_EQ(command.type, 100);
    EXPECT_EQ(command.bytes, std::string("<f cmd='auth'/>") + Zero());
    ASSERT_TRUE(command.from);
    EXPECT_EQ(command.from->id, 0x2001);

    // Routed from im to the engine; the engine's message to its own peer comes back to nobody.
    ASSERT_EQ(im->client->Send(100, "hello", 5, &kEnginePeer), 0);
    ASSERT_TRUE(engine->receiver.WaitData(1));
    ASSERT_EQ(engine->client->Send(100, "self", 4, &kEnginePeer), 0);
    // The marker gives the wait below a definite end: had the self-addressed message been
    // delivered ahead of it, that message would stand at got[1]. Length 7 takes in the literal's
    // zero byte, which the server does not add itself.
    ASSERT_EQ(m_server->Send(100, "marker", 7, &kEnginePeer), 0);
    ASSERT_TRUE(engine->receiver.WaitData(2));
    std::vector<Data> got = engine->receiver.Received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].bytes, "hello" + Zero());
    ASSERT_TRUE(got[0].from);
    EXPECT_EQ(got[0].from->id, 0x2000);
    EXPECT_STREQ(got[0].from->hash, kImPeer.hash);
    EXPECT_EQ(got[1].bytes, std::string("marker", 7));
    // A message from the host itself carries no sender, unlike the routed one before it.
    EXPECT_FALSE(got[1].from);
    EXPECT_TRUE(im->receiver.Received().empty());
}

TEST_F(Hub, PeerSetsFollowJoinsAndLeaves) {
    // Same id as kImPeer with another identity text, so the two count as different peers and can
    // be connected together.
    VorraPeer secondIm = Peer(0x2000, "second-im-identity");
    m_server->AddAllowed(&secondIm);
    auto im1 = Join(kImPeer);
    auto im2 = Join(secondIm);
    auto engine1 = Join(kEnginePeer);
    ASSERT_TRUE(WaitJoined(3));
    // A member learns of those who join after it, not of those already there.
    auto online = [](Member& m, const VorraPeer& p) {
        for (int i = 0; i < 100; ++i) {
            if (m.client->IsPeerOnline(&p)) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    };
    EXPECT_TRUE(online(*im1, kEnginePeer));
    EXPECT_TRUE(online(*im2, kEnginePeer));
    EXPECT_TRUE(online(*im1, secondIm));
    EXPECT_FALSE(engine1->client->IsPeerOnline(&kImPeer));

    // A second connection under the engine's identity is refused while the first stays.
    auto engine2 = Join(kEnginePeer, false);
    ASSERT_TRUE(engine2->receiver.WaitEvent(0));
    EXPECT_EQ(engine2->receiver.CountEvents(2), 0u);
    // Still the three joins from the start: the refused connection added none.
    EXPECT_EQ(m_serverReceiver.CountEvents(4), 3u);
    EXPECT_TRUE(m_server->IsConnected(&kEnginePeer));

    // Destroying the member destroys its client, which closes the connection. The server and both
    // remaining members then report event 3.
    engine1.reset();
    ASSERT_TRUE(m_serverReceiver.WaitEvent(3));
    ASSERT_TRUE(im1->receiver.WaitEvent(3));
    ASSERT_TRUE(im2->receiver.WaitEvent(3));
    // Relies on the leave being the newest event of im1, so nothing else may join or leave before
    // this line.
    Event left = im1->receiver.Events().back();
    ASSERT_TRUE(left.peer);
    EXPECT_EQ(left.peer->id, 0x2001);
    EXPECT_FALSE(im1->client->IsPeerOnline(&kEnginePeer));
    EXPECT_FALSE(m_server->IsConnected(&kEnginePeer));
    // The refused connection never authenticated: its close concerns no peer of the host.
    for (const Event& e : m_serverReceiver.Events()) {
        if (e.code == 3) {
            EXPECT_TRUE(e.peer && (e.peer->id == 0 || e.peer->id == 0x2001));
        }
    }
}

TEST_F(Hub, ClientsReconnectAfterTheServerRestarts) {
    auto engine = Join(kEnginePeer);
    ASSERT_TRUE(WaitJoined(1));
    ASSERT_EQ(m_server->Stop(), 0);
    ASSERT_TRUE(engine->receiver.WaitEvent(0));
    EXPECT_EQ(engine->client->GetState(), 2);
    EXPECT_EQ(engine->client->Send(100, "x", 1, nullptr), -1);

    // Set before Start, so that the restarted server listens on the port the client is about to
    // use again.
    UseHubPort(m_port);
    m_server->Start(10);
    // The first start is still recorded, so the restart is the second event 2. The same holds for
    // the client's second acceptance below.
    ASSERT_TRUE(m_serverReceiver.WaitEvent(2, 2));
    EXPECT_EQ(m_server->GetPort(), m_port);
    engine->client->Connect(&kEnginePeer, m_port, nullptr);
    ASSERT_TRUE(engine->receiver.WaitEvent(2, 2));
    ASSERT_EQ(engine->client->Send(100, "again", 5, nullptr), 0);
    ASSERT_TRUE(m_serverReceiver.WaitData(1));
    EXPECT_EQ(m_serverReceiver.Received().front().bytes, "again" + Zero());
}

TEST_F(Hub, StopAndDestroyRefuseToRunInsideAReceiverCall) {
    // The starting values differ from the expected results (-1 from Stop, 0 from the two destroy
    // calls), so a callback that did not run cannot pass for a refusal.
    std::atomic<int> stopResult{0};
    std::atomic<int> destroyServer{-1}, destroyClient{-1};
    std::atomic<bool> done{false};
    IVorraServer* server = m_server.get();
    // Installed while no client is connected yet, so the first join is sure to run it.
    m_serverReceiver.onEvent = [&](int code, int, const VorraPeer*) {
        if (code != 4) return;
        stopResult = server->Stop();
        destroyServer = DestoryVORRAServer(server);
    };
    // Built by hand instead of through Join, because onEvent has to be in place before Connect can
    // raise event 2.
    auto engine = std::make_unique<Member>();
    engine->client = MakeClient(&engine->receiver);
    IVorraClient* client = engine->client.get();
    engine->receiver.onEvent = [&](int code, int, const VorraPeer*) {
        if (code != 2) return;
        destroyClient = DestoryVORRAClient(client);
        done = true;
    };
    client->Connect(&kEnginePeer, m_port, nullptr);
    ASSERT_TRUE(engine->receiver.WaitEvent(2));
    ASSERT_TRUE(WaitJoined(1));
    EXPECT_EQ(stopResult, -1);
    EXPECT_EQ(destroyServer, 0);
    EXPECT_EQ(destroyClient, 0);
    EXPECT_EQ(m_server->GetState(), 1) << "the server still listens";
    // Both refused objects must still work: the client sends and the server's receiver gets the
    // data.
    EXPECT_EQ(client->Send(100, "still here", 10, nullptr), 0);
    ASSERT_TRUE(m_serverReceiver.WaitData(1));
}

TEST(HubExports, IgnoreUnknownObjects) {
    RecordingReceiver receiver;
    IVorraServer* server = nullptr;
    ASSERT_TRUE(CreateVORRAServer(&server, &receiver));
    ASSERT_NE(server, nullptr);
    // The address of a plain int is no object of the library. A virtual call through it would be
    // undefined behaviour, so it has to be turned down by its address.
    int notOurs = 0;
    EXPECT_FALSE(DestoryVORRAServer(reinterpret_cast<IVorra*>(&notOurs)));
    EXPECT_FALSE(DestoryVORRAClient(nullptr));
    EXPECT_TRUE(DestoryVORRAServer(server));
    EXPECT_FALSE(DestoryVORRAServer(server)) << "forgotten once destroyed";
}

}  // namespace
