// The hub client against a raw server socket: the bytes it writes and how it reads what a server sends.

#include <gtest/gtest.h>

#include <cerrno>

#include "VorraTestSupport.h"

using namespace vorratest;

namespace {

// Builds a whole set message: type 8, the document and the closing zero. kind goes in unchanged,
// so a test can vary its case.
std::string PeerSet(const char* kind, int conn, const VorraPeer& peer) {
    return TypeBytes(8) + "<vorra type='set'><item type='" + kind + "'><conn>" + std::to_string(conn) +
           "</conn><id>" + std::to_string(peer.id) + "</id><hash>" + peer.hash + "</hash></item></vorra>" +
           Zero();
}

class ClientWire : public ::testing::Test {
protected:
    void SetUp() override {
        m_client = MakeClient(&m_receiver);
        ASSERT_TRUE(m_client);
    }
    // Connects, checks the authentication request byte for byte, and optionally accepts it.
    RawSocket ConnectRaw(bool accept = true) {
        m_client->Connect(&kEnginePeer, m_listener.Port(), "127.0.0.1");
        std::optional<RawSocket> raw = m_listener.Accept();
        EXPECT_TRUE(raw);
        // Reads exactly as many bytes as the request has, so whatever the client sends next is the
        // first thing a test reads.
        std::string expected = AuthRequest(kEnginePeer);
        EXPECT_EQ(raw->Read(expected.size()), expected);
        EXPECT_TRUE(m_receiver.WaitEvent(1));
        if (accept) {
            raw->Write(kAuthAccepted);
            EXPECT_TRUE(m_receiver.WaitEvent(2));
        }
        return std::move(*raw);
    }
    // Waits until a plain message sent after earlier ones has arrived: all before it were handled.
    void Sync(RawSocket& raw) {
        // Counted before the write; afterwards the message could already be included, and the wait
        // would ask for one too many.
        size_t before = m_receiver.Received().size();
        raw.Write(TypeBytes(100) + "sync" + Zero());
        ASSERT_TRUE(m_receiver.WaitData(before + 1));
    }

    RawListener m_listener;
    RecordingReceiver m_receiver;
    // Declared last and so destroyed first, while the receiver it calls and the listener still
    // exist.
    ClientPtr m_client;
};

TEST_F(ClientWire, AuthenticatesAndFramesPlainAndRoutedMessages) {
    RawSocket raw = ConnectRaw(false);
    EXPECT_EQ(m_client->GetState(), 1);
    EXPECT_EQ(m_client->Send(100, "abcde", 5, nullptr), -1) << "not authenticated yet";
    raw.Write(kAuthAccepted);
    ASSERT_TRUE(m_receiver.WaitEvent(2));

    ASSERT_EQ(m_client->Send(100, "abcde", 5, nullptr), 0);
    // Four type bytes, five characters and the zero byte the client appends make 10.
    EXPECT_EQ(raw.Read(10), TypeBytes(100) + "abcde" + Zero());

    ASSERT_EQ(m_client->Send(100, "<x/>", 4, &kEnginePeer), 0);
    std::string routed = raw.Read(4 + 136 + 4 + 5);
    ASSERT_EQ(routed.size(), 149u);
    // Two byte orders meet here: type 9 is big-endian, while the id 0x2001 follows little-endian
    // as 01 20 00 00.
    EXPECT_EQ(routed.substr(0, 8), std::string("\0\0\0\x09\x01\x20\0\0", 8));
    std::string hashField(132, '\0');
    hashField.replace(0, strlen(kEnginePeer.hash), kEnginePeer.hash);
    EXPECT_EQ(routed.substr(8, 132), hashField);
    // The inner type starts at 140, behind the outer type (4) and the peer (136); with the text
    // and its zero the message has 149 bytes.
    EXPECT_EQ(routed.substr(140), TypeBytes(100) + "<x/>" + Zero());

    // Types 8 and 9 belong to the hub itself, so Send refuses them from the host, and the quiet
    // read shows that nothing was written.
    EXPECT_EQ(m_client->Send(8, "<vorra/>", 8, nullptr), -1);
    EXPECT_EQ(m_client->Send(9, "x", 1, &kImPeer), -1);
    EXPECT_EQ(raw.ReadQuiet(), "");
    EXPECT_EQ(m_client->GetPort(), m_listener.Port());
}

TEST_F(ClientWire, PassesPlainAndRelayedMessagesToTheHost) {
    RawSocket raw = ConnectRaw();
    std::string relayed = TypeBytes(9) + PeerBytes(kImPeer) + TypeBytes(100) + "pay" + Zero();
    // Two messages in one write, then one written in two pieces.
    raw.Write(TypeBytes(100) + "doc" + Zero() + relayed);
    // Byte 70 falls inside the hash field, so the client has to hold half a header until the rest
    // comes. The pause makes it likely that the halves arrive as separate reads.
    raw.Write(relayed.substr(0, 70));
    std::this_thread::sleep_for(50ms);
    raw.Write(relayed.substr(70));
    ASSERT_TRUE(m_receiver.WaitData(3));
    std::vector<Data> got = m_receiver.Received();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].type, 100);
    EXPECT_EQ(got[0].bytes, "doc" + Zero());
    EXPECT_FALSE(got[0].from);
    // The relayed messages reach the host with their inner type 100 and the sender taken from the
    // header, not as type 9.
    for (int i : {1, 2}) {
        EXPECT_EQ(got[i].type, 100);
        EXPECT_EQ(got[i].bytes, "pay" + Zero()) << "the relayed payload keeps its zero byte";
        ASSERT_TRUE(got[i].from);
        EXPECT_EQ(got[i].from->id, 0x2000);
        EXPECT_STREQ(got[i].from->hash, kImPeer.hash);
    }
}

TEST_F(ClientWire, IgnoresControlDocumentsWithAnotherRootOrNoType) {
    m_client->Connect(&kEnginePeer, m_listener.Port(), nullptr);  // null host: localhost
    std::optional<RawSocket> raw = m_listener.Accept();
    ASSERT_TRUE(raw);
    raw->Read(AuthRequest(kEnginePeer).size());
    // Each document misses one condition of a valid one: the first has another root, the second no
    // type attribute. A valid document that is not the answer closes the connection instead, as
    // ClosesWhenTheFirstDocumentIsNotTheAnswer shows.
    raw->Write(TypeBytes(8) + "<other type='set'/>" + TypeBytes(8) + "<vorra><item/></vorra>");
    raw->Write(kAuthAccepted);
    ASSERT_TRUE(m_receiver.WaitEvent(2)) << "the ignored documents did not close the connection";
    EXPECT_EQ(m_receiver.CountEvents(0), 0u);
}

TEST_F(ClientWire, KeepsThePeerListFromSetDocuments) {
    RawSocket raw = ConnectRaw();
    // Number 5 is added twice, once in capitals, and must still be one entry: a single del for 5
    // and one for 6 later empty the list.
    raw.Write(PeerSet("add", 5, kImPeer) + PeerSet("ADD", 5, kImPeer) + PeerSet("del", 9, kImPeer));
    Sync(raw);
    EXPECT_TRUE(m_client->IsPeerOnline(&kImPeer));
    EXPECT_EQ(m_receiver.CountEvents(3), 0u) << "a del for an unknown number raises nothing";

    // The same peer under two numbers: only the second del makes it leave.
    raw.Write(PeerSet("add", 6, kImPeer) + PeerSet("del", 5, kImPeer));
    Sync(raw);
    EXPECT_EQ(m_receiver.CountEvents(3), 0u);
    EXPECT_TRUE(m_client->IsPeerOnline(&kImPeer));
    // Number 6 is the last one for this peer, so removing it takes the peer offline and raises
    // event 3 with its record.
    raw.Write(PeerSet("del", 6, kImPeer));
    ASSERT_TRUE(m_receiver.WaitEvent(3));
    EXPECT_FALSE(m_client->IsPeerOnline(&kImPeer));
    Event left = m_receiver.Events().back();
    ASSERT_TRUE(left.peer);
    EXPECT_EQ(left.peer->id, 0x2000);
    EXPECT_STREQ(left.peer->hash, kImPeer.hash);
}

TEST_F(ClientWire, ResendsTheRequestWhenDataComesBeforeTheAnswer) {
    RawSocket raw = ConnectRaw(false);
    raw.Write(TypeBytes(100) + "early" + Zero());
    std::string again = AuthRequest(kEnginePeer);
    EXPECT_EQ(raw.Read(again.size()), again);
    // The early message only triggers a second request; it is not passed to the host.
    EXPECT_TRUE(m_receiver.Received().empty());
}

TEST_F(ClientWire, ClosesWhenTheFirstDocumentIsNotTheAnswer) {
    RawSocket raw = ConnectRaw(false);
    raw.Write(PeerSet("add", 1, kImPeer));
    EXPECT_TRUE(raw.WaitClosed());
    ASSERT_TRUE(m_receiver.WaitEvent(0));
    EXPECT_EQ(m_client->GetState(), 2) << "a closed connection must be retried by the host";
}

TEST_F(ClientWire, ReportsARefusedConnection) {
    int port;
    {
        // The listener closes at the end of this block, which leaves a port with nobody listening,
        // so the connection is refused.
        RawListener gone;
        port = gone.Port();
    }
    m_client->Connect(&kEnginePeer, port, "localhost");
    ASSERT_TRUE(m_receiver.WaitEvent(0));
    EXPECT_EQ(m_receiver.Events().front().param, ECONNREFUSED);
    EXPECT_EQ(m_client->GetState(), 2);
}

TEST_F(ClientWire, ReachesNoHostBeyondThisMachine) {
    // The invalid top-level domain is reserved and never resolves. The attempt has to end in event
    // 0 without event 1, the one a made connection raises.
    m_client->Connect(&kEnginePeer, m_listener.Port(), "hub.invalid");
    ASSERT_TRUE(m_receiver.WaitEvent(0));
    EXPECT_EQ(m_receiver.CountEvents(1), 0u);
    EXPECT_EQ(m_client->GetState(), 2);
}

TEST_F(ClientWire, AuthenticatesAgainAfterTheServerClosed) {
    {
        RawSocket raw = ConnectRaw();
        m_client->Send(100, "one", 3, nullptr);
        // Takes all 8 bytes of the message before the socket closes at the end of the block;
        // closing with unread data could reset the connection instead of ending it normally.
        raw.Read(8);
    }
    ASSERT_TRUE(m_receiver.WaitEvent(0));
    EXPECT_EQ(m_client->GetState(), 2);
    EXPECT_EQ(m_client->Send(100, "x", 1, nullptr), -1);

    RawSocket raw = ConnectRaw(false);  // checks the new request byte for byte
    // The earlier acceptance does not carry over: until the new connection is accepted, Send fails
    // as on the first one.
    EXPECT_EQ(m_client->Send(100, "x", 1, nullptr), -1);
    raw.Write(kAuthAccepted);
    ASSERT_TRUE(m_receiver.WaitEvent(2, 2));
    ASSERT_EQ(m_client->Send(100, "two", 3, nullptr), 0);
    EXPECT_EQ(raw.Read(8), TypeBytes(100) + "two" + Zero());
}

TEST_F(ClientWire, CloseRaisesNoEvent) {
    RawSocket raw = ConnectRaw();
    EXPECT_EQ(m_client->Close(), 0);
    EXPECT_EQ(m_client->GetState(), 2);
    EXPECT_TRUE(raw.WaitClosed());
    EXPECT_EQ(m_client->Send(100, "x", 1, nullptr), -1);
    // Leaves time for a late event from the worker thread; checking at once could pass before it
    // was raised.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(m_receiver.CountEvents(0), 0u);
}

}  // namespace
