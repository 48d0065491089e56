// The hub server against raw client sockets: authentication, what it relays and announces, byte for byte.

#include <gtest/gtest.h>

#include "VorraTestSupport.h"

using namespace vorratest;

namespace {

// Builds the announcement the server sends to other clients when a peer joins ("add") or leaves
// ("del"). The id is written in decimal, so 0x2001 becomes 8193. The text ends with a zero byte,
// which the answer to an authentication does not have. conn is the number of the connection,
// counted in order of connecting.
std::string PeerSet(const char* kind, int conn, const VorraPeer& peer) {
    return TypeBytes(8) + "<vorra type='set'><item type='" + kind + "'><conn>" + std::to_string(conn) +
           "</conn><id>" + std::to_string(peer.id) + "</id><hash>" + peer.hash + "</hash></item></vorra>" +
           Zero();
}

// Starts a server per test and leaves the client side to raw sockets, so the tests see the exact
// bytes. The receiver is declared before the server and therefore outlives it.
class ServerWire : public ::testing::Test {
protected:
    void SetUp() override {
        m_server = StartServer(m_receiver);
        ASSERT_TRUE(m_server);
        m_port = m_server->GetPort();
        ASSERT_GT(m_port, 0);
        // The newest event after a start is the one for listening, and its parameter is the port
        // actually in use.
        EXPECT_EQ(m_receiver.Events().back().param, m_port);
        EXPECT_EQ(m_server->GetState(), 1);
    }

    RecordingReceiver m_receiver;
    ServerPtr m_server;
    int m_port = 0;
};

TEST_F(ServerWire, AcceptsAnAllowedPeer) {
    RawSocket raw;
    ASSERT_TRUE(raw.Connect(m_port));
    // A TCP connection alone does not count as connected; the peer is unknown until its request
    // has been accepted.
    EXPECT_FALSE(m_server->IsConnected(&kEnginePeer));
    raw.Write(AuthRequest(kEnginePeer));
    // Asks for one byte more than the answer holds. A trailing zero byte would be returned too and
    // break the comparison; without one, the read ends after 500 ms.
    EXPECT_EQ(raw.Read(kAuthAccepted.size() + 1, 500ms), kAuthAccepted) << "no zero byte after the answer";
    ASSERT_TRUE(m_receiver.WaitEvent(4));
    Event joined = m_receiver.Events().back();
    ASSERT_TRUE(joined.peer);
    EXPECT_EQ(joined.peer->id, 0x2001);
    EXPECT_STREQ(joined.peer->hash, kEnginePeer.hash);
    EXPECT_TRUE(m_server->IsConnected(&kEnginePeer));
    EXPECT_FALSE(m_server->IsConnected(&kImPeer));
}

struct RefusalCase {
    const char* name;
    std::string bytes;
};

TEST_F(ServerWire, DropsWhatIsNotAnAllowedPeer) {
    // The last case is dropped although its type is in capitals. Other types are ignored and leave
    // the connection open, as the next test shows, so the drop means that 'AUTH' was taken as an
    // authentication request.
    const RefusalCase cases[] = {
        {"data before authentication", TypeBytes(100) + "x" + Zero()},
        {"peer not allowed", AuthRequest(Peer(0x2001, "someone-else"))},
        {"identity with another case", AuthRequest(Peer(0x2001, "ENGINE-identity-text"))},
        {"item without hash", TypeBytes(8) + "<vorra type='auth'><item id='8193'/></vorra>"},
        {"no item", TypeBytes(8) + "<vorra type='AUTH'></vorra>"},
    };
    for (const RefusalCase& c : cases) {
        // A new connection per case, since the server closes it each time.
        RawSocket raw;
        ASSERT_TRUE(raw.Connect(m_port));
        raw.Write(c.bytes);
        EXPECT_TRUE(raw.WaitClosed()) << c.name;
    }
    // The receiver is not cleared between the cases, so these counts cover all five refusals
    // together.
    EXPECT_EQ(m_receiver.CountEvents(4), 0u);
    EXPECT_EQ(m_receiver.CountEvents(3), 0u) << "a drop by the server raises no event";
    EXPECT_TRUE(m_receiver.Received().empty());
}

TEST_F(ServerWire, IgnoresControlDocumentsWithAnotherRootOrNoType) {
    RawSocket raw;
    ASSERT_TRUE(raw.Connect(m_port));
    raw.Write(TypeBytes(8) + "<other type='auth'><item id='8193' hash='engine-identity-text'/></other>");
    raw.Write(TypeBytes(8) + "<vorra><item id='8193' hash='engine-identity-text'/></vorra>");
    raw.Write(TypeBytes(8) + "<vorra type='set'/>");
    // Silence alone could also mean a closed connection. The accepted request further down proves
    // that the same connection stayed open and in step after three ignored documents.
    EXPECT_EQ(raw.ReadQuiet(), "");
    EXPECT_FALSE(m_server->IsConnected(&kEnginePeer));
    raw.Write(AuthRequest(kEnginePeer));
    EXPECT_EQ(raw.Read(kAuthAccepted.size()), kAuthAccepted);
}

TEST_F(ServerWire, KeepsMessageBoundaries) {
    RawSocket raw = RawAuthenticated(m_port, kEnginePeer);
    raw.Write(TypeBytes(100) + "first" + Zero() + TypeBytes(100) + "second" + Zero());
    ASSERT_TRUE(m_receiver.WaitData(2));
    std::string third = TypeBytes(100) + "<f cmd='widget'/>" + Zero();
    // Cuts the message after its 4 type bytes and the 5 bytes "<f cm". The pause makes it likely
    // that the server reads the two pieces separately.
    raw.Write(third.substr(0, 9));
    std::this_thread::sleep_for(50ms);
    raw.Write(third.substr(9));
    ASSERT_TRUE(m_receiver.WaitData(3));
    std::vector<Data> got = m_receiver.Received();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].bytes, "first" + Zero());
    EXPECT_EQ(got[1].bytes, "second" + Zero());
    EXPECT_EQ(got[2].bytes, "<f cmd='widget'/>" + Zero());
    for (const Data& d : got) {
        EXPECT_EQ(d.type, 100);
        ASSERT_TRUE(d.from);
        EXPECT_EQ(d.from->id, 0x2001);
    }
}

TEST_F(ServerWire, ClosesAConnectionWhoseMessageNeverEnds) {
    RawSocket raw = RawAuthenticated(m_port, kEnginePeer);
    std::string chunk(1 << 20, 'x');
    raw.Write(TypeBytes(100));
    // Up to 9 MiB without a zero byte. The loop stops early when a write fails, which happens once
    // the server has closed the connection.
    for (int i = 0; i < 9; ++i)
        if (!raw.Write(chunk)) break;
    EXPECT_TRUE(raw.WaitClosed());
    EXPECT_TRUE(m_receiver.Received().empty());
}

TEST_F(ServerWire, RelaysRoutedMessagesAndAnnouncesPeers) {
    RawSocket im = RawAuthenticated(m_port, kImPeer);
    RawSocket idle;  // connected, never authenticated: gets no identity texts
    ASSERT_TRUE(idle.Connect(m_port));
    RawSocket engine = RawAuthenticated(m_port, kEnginePeer);
    // The engine is number 3 because the idle connection took number 2, although it never
    // authenticated.
    std::string joined = PeerSet("add", 3, kEnginePeer);
    EXPECT_EQ(im.Read(joined.size()), joined);
    EXPECT_EQ(idle.ReadQuiet(), "");

    // A routed message wraps a whole plain one: its type, its data and its zero byte.
    std::string payload = TypeBytes(100) + "hi" + Zero();
    im.Write(TypeBytes(9) + PeerBytes(kEnginePeer) + payload);
    // The sender names the receiver in the header, and the server puts the sender's peer in its
    // place, so the engine learns who wrote. The payload passes unchanged.
    std::string relayed = TypeBytes(9) + PeerBytes(kImPeer) + payload;
    EXPECT_EQ(engine.Read(relayed.size()), relayed);

    // To the sender's own peer: nobody gets it, the sender included.
    im.Write(TypeBytes(9) + PeerBytes(kImPeer) + payload);
    EXPECT_EQ(im.ReadQuiet(), "");
    EXPECT_EQ(engine.ReadQuiet(), "");
    EXPECT_TRUE(m_receiver.Received().empty()) << "routed messages are not the host's";
}

TEST_F(ServerWire, SendsToAllOrToOnePeer) {
    EXPECT_EQ(m_server->Send(100, "x", 1, nullptr), -1) << "no connection";
    RawSocket im = RawAuthenticated(m_port, kImPeer);
    RawSocket engine = RawAuthenticated(m_port, kEnginePeer);
    // The im socket was there first and is told of the engine, connection 2. These bytes must be
    // taken off the stream before later reads can be compared.
    im.Read(PeerSet("add", 2, kEnginePeer).size());

    std::string doc = "<f cmd='quit'/>";
    // The length includes the terminating zero of c_str(), because the server sends what it is
    // given and ends nothing by itself.
    ASSERT_EQ(m_server->Send(100, doc.c_str(), int(doc.size()) + 1, nullptr), 0);
    EXPECT_EQ(im.Read(4 + doc.size() + 1), TypeBytes(100) + doc + Zero());
    EXPECT_EQ(engine.Read(4 + doc.size() + 1), TypeBytes(100) + doc + Zero());

    // Length 4 covers "abc" and the literal's zero byte; with the 4 type bytes that makes the 8
    // bytes read below.
    ASSERT_EQ(m_server->Send(100, "abc", 4, &kEnginePeer), 0);
    EXPECT_EQ(engine.Read(8), TypeBytes(100) + "abc" + Zero()) << "the server appends no zero byte";
    EXPECT_EQ(im.ReadQuiet(), "");
    EXPECT_EQ(m_server->Send(100, "abc", 4, &kImPeer), 0);
    VorraPeer nobody = Peer(7, "nobody");
    EXPECT_EQ(m_server->Send(100, "abc", 4, &nobody), -1);
    EXPECT_EQ(m_server->Send(8, "<vorra/>", 8, nullptr), -1);
    EXPECT_EQ(m_server->Send(9, "abc", 3, nullptr), -1);
    // The refused sends, and the one meant for im, must not have put a single byte on the engine's
    // connection.
    EXPECT_EQ(engine.ReadQuiet(), "");
}

TEST_F(ServerWire, AnnouncesALeavingPeer) {
    VorraPeer another = Peer(0x2000, "another-allowed");
    m_server->AddAllowed(&another);
    RawSocket im = RawAuthenticated(m_port, kImPeer);
    RawSocket other = RawAuthenticated(m_port, another);
    // Held by pointer so that the test can close this connection at a chosen moment with reset().
    auto engine = std::make_unique<RawSocket>(RawAuthenticated(m_port, kEnginePeer));
    // Numbers follow the order of connecting: im is 1, other is 2 and the engine is 3. The im
    // socket hears of the two that came after it and not of itself.
    std::string joined = PeerSet("add", 2, another) + PeerSet("add", 3, kEnginePeer);
    EXPECT_EQ(im.Read(joined.size()), joined);

    engine.reset();  // the peer closes its own connection
    // The announcement repeats the number given at the join, so a client can match the two.
    std::string left = PeerSet("del", 3, kEnginePeer);
    EXPECT_EQ(im.Read(left.size()), left);
    ASSERT_TRUE(m_receiver.WaitEvent(3));
    Event gone = m_receiver.Events().back();
    ASSERT_TRUE(gone.peer);
    EXPECT_EQ(gone.peer->id, 0x2001);
    EXPECT_FALSE(m_server->IsConnected(&kEnginePeer));

    // Assigning an empty socket closes the old connection.
    other = RawSocket();
    // Only the im connection is left: the last remaining client is not told.
    EXPECT_TRUE(m_receiver.WaitEvent(3, 2));
    EXPECT_EQ(im.ReadQuiet(), "");
}

TEST_F(ServerWire, DisconnectDropsTheConnectionOfThePeer) {
    VorraPeer another = Peer(0x2000, "another-allowed");
    m_server->AddAllowed(&another);
    RawSocket a = RawAuthenticated(m_port, kEnginePeer);
    RawSocket im = RawAuthenticated(m_port, kImPeer);
    RawSocket other = RawAuthenticated(m_port, another);
    // The engine is connection 1 here. The im socket joined after it and so got no "add" for it,
    // yet it still receives the "del".
    m_server->Disconnect(&kEnginePeer);
    EXPECT_TRUE(a.WaitClosed());
    std::string joined = PeerSet("add", 3, another);
    std::string del = PeerSet("del", 1, kEnginePeer);
    EXPECT_EQ(im.Read(joined.size() + del.size()), joined + del);
    EXPECT_EQ(im.ReadQuiet(), "");
    EXPECT_FALSE(m_server->IsConnected(&kEnginePeer));
    // Event 3 is for a peer that closes its own connection; a drop asked for by the host is not
    // reported back to it.
    EXPECT_EQ(m_receiver.CountEvents(3), 0u);
}

TEST_F(ServerWire, AdmitsOneConnectionBeyondTheLimit) {
    m_server->Stop();
    ASSERT_TRUE(m_receiver.WaitEvent(2));
    // Forgets the first start, so that the wait after Start(2) cannot be satisfied by an old
    // event.
    m_receiver.Clear();
    m_server->Start(2);
    ASSERT_TRUE(m_receiver.WaitEvent(2));
    // Read again, since the restarted server may listen on another port than m_port.
    int port = m_server->GetPort();
    std::vector<RawSocket> held;
    // With a limit of 2, three connections are admitted and the fourth is closed. Each uses its
    // own identity, because a second connection under a connected identity would be refused for
    // that reason instead.
    for (int i = 0; i < 3; ++i) {
        VorraPeer peer = Peer(0x3000 + i, "peer-" + std::to_string(i));
        m_server->AddAllowed(&peer);
        held.push_back(RawAuthenticated(port, peer));
        ASSERT_TRUE(m_receiver.WaitEvent(4, i + 1)) << "connection " << i + 1;
    }
    RawSocket refused;
    // Connecting still succeeds at the TCP level; the refusal shows as a close afterwards.
    ASSERT_TRUE(refused.Connect(port));
    EXPECT_TRUE(refused.WaitClosed());
}

TEST_F(ServerWire, StopDropsEveryConnectionAndSendFails) {
    RawSocket raw = RawAuthenticated(m_port, kEnginePeer);
    EXPECT_EQ(m_server->Stop(), 0);
    EXPECT_EQ(m_server->GetState(), 2);
    EXPECT_TRUE(raw.WaitClosed());
    EXPECT_EQ(m_server->Send(100, "x", 1, nullptr), -1);
    RawSocket late;
    // The listening socket is gone as well, so not even a TCP connection can be made.
    EXPECT_FALSE(late.Connect(m_port));
}

TEST(ServerStart, ReportsAPortThatIsTaken) {
    RawListener taken;
    // Points the server at a port that the listener above already holds, so listening has to fail.
    UseHubPort(taken.Port());
    RecordingReceiver receiver;
    ServerPtr server = MakeServer(&receiver);
    EXPECT_EQ(server->Send(100, "x", 1, nullptr), -1) << "before listening";
    server->Start(10);
    ASSERT_TRUE(receiver.WaitEvent(0));
    // The failure is the first event raised and carries 0 where a successful start carries the
    // port.
    EXPECT_EQ(receiver.Events().front().param, 0);
    EXPECT_EQ(server->GetState(), 2);
    EXPECT_EQ(receiver.CountEvents(2), 0u);
}

TEST(ServerStart, AllowedListIgnoresDuplicatesAndRemoves) {
    RecordingReceiver receiver;
    ServerPtr server = MakeServer(&receiver);
    EXPECT_EQ(server->AddAllowed(&kEnginePeer), 0);
    // Adding the same peer again succeeds without a second entry: one removal empties the list,
    // and the next finds nothing and returns -1.
    EXPECT_EQ(server->AddAllowed(&kEnginePeer), 0);
    EXPECT_EQ(server->RemoveAllowed(&kEnginePeer), 0);
    EXPECT_EQ(server->RemoveAllowed(&kEnginePeer), -1);
}

}  // namespace
