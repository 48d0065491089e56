/*
 * Feeds hand-built byte streams to CVorraFramer and checks which messages come out. Split drives
 * the boundary test: it appends a stream in two pieces and drains Next after each, so the result
 * can be compared with the messages that made up the stream. The other tests append once and look
 * at a single Next result, kNone for an unfinished message and kOverflow for one past the cap. A
 * framer is built for one direction, and its stream state carries over between Append calls, so a
 * fresh one is used per stream.
 */
#include "vorra/VorraFramer.h"

#include <gtest/gtest.h>

#include "VorraTestSupport.h"
#include "vorra/VorraWire.h"

using vorra::CVorraFramer;
using vorratest::TypeBytes;
using vorratest::Zero;

namespace {

std::vector<std::string> Split(const std::string& stream, size_t cut) {
    CVorraFramer framer(CVorraFramer::kFromServer);
    std::vector<std::string> out;
    // Drained after both pieces, so a message completed by the first piece must come out before
    // the rest arrives. The view is copied into a string at once, before the framer is touched
    // again.
    auto drain = [&] {
        std::string_view message;
        while (framer.Next(message) == CVorraFramer::kMessage) out.emplace_back(message);
    };
    framer.Append(stream.data(), cut);
    drain();
    framer.Append(stream.data() + cut, stream.size() - cut);
    drain();
    return out;
}

struct StreamCase {
    const char* name;
    std::vector<std::string> messages;
};

// Each stream is cut at every position: the messages come out the same, whole and in order.
TEST(VorraFramer, KeepsBoundariesWhereverTheStreamIsCut) {
    VorraPeer engine = vorra::MakePeer(0x2001, "engine");
    // 4 type bytes, 136 peer bytes and the 4 bytes of the inner type: 144 bytes that are full of
    // zeros, none of which may end the message.
    std::string routedHeader =
        TypeBytes(9) + std::string(reinterpret_cast<const char*>(&engine), 136) + TypeBytes(100);
    std::string setDoc = TypeBytes(8) + vorra::PeerSetText(true, 3, engine) + std::string(1, '\0');
    const StreamCase cases[] = {
        {"plain messages",
         {TypeBytes(100) + "hello" + Zero(), TypeBytes(100) + Zero(), TypeBytes(7) + "x" + Zero()}},
        {"routed, header full of zero bytes",
         {routedHeader + "<a/>" + Zero(), TypeBytes(100) + "b" + Zero()}},
        {"auth request then data",
         {TypeBytes(8) + "<vorra type='auth'><item id='1' hash='h'/></vorra>",
          TypeBytes(100) + "d" + Zero()}},
        {"accepted then type 100",
         {TypeBytes(8) + "<vorra type='auth'></vorra>", TypeBytes(100) + "<f cmd='quit'/>" + Zero()}},
        {"peer set keeps its zero byte", {setDoc, setDoc, TypeBytes(100) + "x" + Zero()}},
        {"self-closed root and comments",
         {TypeBytes(8) + "<?xml version='1.0'?><!-- <x> --><vorra type='x'/>",
          TypeBytes(100) + "y" + Zero()}},
        {"quoted '>' and nested roots",
         {TypeBytes(8) + "<vorra type='a>b'><vorra><i/></vorra></vorra>",
          TypeBytes(8) + "<other type='set'/>", TypeBytes(100) + Zero()}},
        {"control text cut by a zero byte",
         {TypeBytes(8) + "<vorra type='auth'>" + Zero(), TypeBytes(100) + "z" + Zero()}},
    };
    for (const StreamCase& c : cases) {
        std::string stream;
        for (const std::string& m : c.messages) stream += m;
        // Both ends are included, so one of the two appends may be empty. The first case is 10 + 5
        // + 6 = 21 bytes long and is cut in 22 ways.
        for (size_t cut = 0; cut <= stream.size(); ++cut)
            ASSERT_EQ(Split(stream, cut), c.messages) << c.name << ", cut at " << cut;
    }
}

TEST(VorraFramer, HoldsAnUnfinishedMessage) {
    CVorraFramer framer(CVorraFramer::kFromClient);
    std::string_view message;
    std::string part = TypeBytes(100) + "no end yet";
    framer.Append(part.data(), part.size());
    EXPECT_EQ(framer.Next(message), CVorraFramer::kNone);
    // 4 + 20 + 1 = 25 bytes, far short of the 144 a routed header takes, so the zero byte still
    // belongs to the header and ends nothing.
    std::string routed = TypeBytes(9) + std::string(20, 'a') + Zero();  // zero inside the routed header
    CVorraFramer routedFramer(CVorraFramer::kFromClient);
    routedFramer.Append(routed.data(), routed.size());
    EXPECT_EQ(routedFramer.Next(message), CVorraFramer::kNone);
}

TEST(VorraFramer, GivesUpPastTheCap) {
    CVorraFramer framer(CVorraFramer::kFromClient, 1000);
    std::string_view message;
    // 1004 bytes with no zero byte: the cap of 1000 is passed before an end is seen.
    std::string big = TypeBytes(100) + std::string(1000, 'x');
    framer.Append(big.data(), big.size());
    EXPECT_EQ(framer.Next(message), CVorraFramer::kOverflow);
    // The same whether its end comes in the same piece or not: the cap counts the whole message.
    for (size_t length : {999u, 1000u, 1001u}) {
        CVorraFramer whole(CVorraFramer::kFromClient, 1000);
        // 4 type bytes, length - 5 filler bytes and the zero byte add up to length. The type of a
        // following message comes behind it, so at length 1000 the framer holds 1004 bytes and
        // must still deliver.
        std::string bytes = TypeBytes(100) + std::string(length - 5, 'x') + '\0' + TypeBytes(100);
        whole.Append(bytes.data(), bytes.size());
        EXPECT_EQ(whole.Next(message), length <= 1000 ? CVorraFramer::kMessage : CVorraFramer::kOverflow)
            << length;
    }

    CVorraFramer control(CVorraFramer::kFromServer);
    // The padding alone is as long as the control cap, so the root's opening tag pushes the
    // unclosed document over it.
    std::string doc =
        TypeBytes(8) + "<vorra type='auth'>" + std::string(CVorraFramer::kMaxControlMessage, ' ');
    control.Append(doc.data(), doc.size());
    EXPECT_EQ(control.Next(message), CVorraFramer::kOverflow);
}

}  // namespace
