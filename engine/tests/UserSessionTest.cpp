// The verify text, the session answers and the engine's reading of the LaunchString.
#include <gtest/gtest.h>

#include "engine/LaunchState.h"
#include "engine/UserSession.h"
#include "engine/tests/EngineTestSupport.h"
#include "protocol/FenwoCommand.h"
#include "protocol/FenwoCommandReader.h"

namespace kelo::engine_test {
namespace {

TEST(EngineBase64DecodeTest, Table) {
    struct Case {
        const char* in;
        std::string out;
    } cases[] = {
        {"QUI=", "AB"},
        {"QUI", ""},  // an unpadded group of three is dropped
        {"QQ==", "A"},
        {"QQ", ""},
        {"Q===", ""},  // a single pending character gives nothing
        {"QUJD", "ABC"},
        {"QU*J\nD", "ABC"},           // characters outside the alphabet are skipped
        {"QUJDRA==garbage", "ABCD"},  // the first '=' ends the text
        {"QUJDRA", "ABC"},
        {"", ""},
        {"/w==", "\xff"},
    };
    for (const Case& c : cases) EXPECT_EQ(EngineBase64Decode(c.in), c.out) << c.in;
}

class VerifyTextTest : public EngineTest {};

TEST_F(VerifyTextTest, SubstitutionUsesTheAlphabetSettings) {
    // Swapping the first two letters of each case in the second alphabet.
    std::string from = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string to = "BACDEFGHIJKLMNOPQRSTUVWXYZbacdefghijklmnopqrstuvwxyz9876543210";
    WriteSettings("VerifyAlphabetFrom=" + from + "\nVerifyAlphabetTo=" + to + "\n");
    std::string text = "Ab0-9=";
    SubstituteVerifyAlphabet(text);
    EXPECT_EQ(text, "Ba9-0=");
}

TEST_F(VerifyTextTest, BadAlphabetSettingFallsBackToTheBuiltInOne) {
    std::string builtIn = "AB";
    SubstituteVerifyAlphabet(builtIn);
    WriteSettings("VerifyAlphabetTo=AAAA\nVerifyAlphabetFrom=abc\n");
    std::string text = "AB";
    SubstituteVerifyAlphabet(text);
    EXPECT_EQ(text, builtIn);
}

TEST_F(VerifyTextTest, DecodeUndoesTheSubstitutionThenBase64) {
    // With identical alphabets only the Base64 stage remains.
    std::string same = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    WriteSettings("VerifyAlphabetFrom=" + same + "\nVerifyAlphabetTo=" + same + "\n");
    std::string text = "QUI=";
    DecodeVerifyText(text);
    EXPECT_EQ(text, "AB");
}

SessionAnswer AnswerOf(const std::string& document) {
    EngineCommand command = ReadEngineCommand(document);
    EXPECT_EQ(command.kind, EngineCommand::Kind::SessionAnswer) << document;
    return command.session;
}

TEST_F(VerifyTextTest, SessionAnswers) {
    std::string same = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    WriteSettings("VerifyAlphabetFrom=" + same + "\nVerifyAlphabetTo=" + same + "\n");
    UserSession session;
    session.user = "old";
    session.loginContext = "oldctx";
    session.verifyToken = "oldtoken";

    // Context with a bar: the part before is decoded into the verify token, the part after is the login.
    session.ApplySessionAnswer(
        AnswerOf("<fenwo cmd='auth' type='set' id=''><tgc><usr>u1</usr><context>QUI=|Y</context></tgc>"
                 "<sts><st server='fenwo'>t1</st><st server='b'>t2</st><st "
                 "server='fenwo'>t3</st><st>x</st></sts></fenwo>"));
    EXPECT_EQ(session.user, "u1");
    EXPECT_EQ(session.verifyToken, "AB");
    EXPECT_EQ(session.loginContext, "Y");
    EXPECT_EQ(session.serverTickets, (std::map<std::string, std::string>{{"b", "t2"}, {"fenwo", "t3"}}));

    // Without a bar only the login context changes; an empty usr keeps the user.
    session.ApplySessionAnswer(AnswerOf(
        "<fenwo cmd='auth' type='set' id=''><tgc><usr></usr><context>plain</context></tgc></fenwo>"));
    EXPECT_EQ(session.user, "u1");
    EXPECT_EQ(session.verifyToken, "AB");
    EXPECT_EQ(session.loginContext, "plain");

    // An empty part after the bar leaves the login context.
    session.ApplySessionAnswer(
        AnswerOf("<fenwo cmd='auth' type='set' id=''><tgc><context>QQ==|</context></tgc></fenwo>"));
    EXPECT_EQ(session.verifyToken, "A");
    EXPECT_EQ(session.loginContext, "plain");

    // An answer with only tickets keeps the user.
    session.ApplySessionAnswer(
        AnswerOf("<fenwo cmd='auth' type='set' id=''><sts><st server='c'>t4</st></sts></fenwo>"));
    EXPECT_EQ(session.user, "u1");
    EXPECT_EQ(session.serverTickets.size(), 3u);

    // The empty answer (nobody signed in, sent at sign-out) forgets the user and everything of theirs.
    session.ApplySessionAnswer(AnswerOf(WriteEmptySessionAnswer()));
    EXPECT_EQ(session.user, "");
    EXPECT_EQ(session.verifyToken, "");
    EXPECT_EQ(session.loginContext, "");
    EXPECT_TRUE(session.serverTickets.empty());
}

class LaunchStringTest : public EngineTest {};

TEST_F(LaunchStringTest, ReadsTheKeysItKnows) {
    struct Case {
        const char* text;
        int port;
        std::string path;
        int x, y;
        std::string user;
        std::string id;
    } cases[] = {
        {"KeloFenwo://|port=5000|file=/w/a.fenwo|position=10,20|usr=u1|", 5000, "/w/a.fenwo", 10, 20, "u1",
         ""},
        {"\"KeloFenwo://|port=5000|file=/w/a.fenwo|position=10,20|usr=u1|\"", 5000, "/w/a.fenwo", 10, 20,
         "u1", ""},
        {"KeloFenwo://|port=7|file=/w/a.fenwo|position=-1,-1", 7, "/w/a.fenwo", -1, -1, "", ""},
        // Without a comma the position stays as it was.
        {"KeloFenwo://|port=7|position=10", 7, "", -1, -1, "", ""},
        // Keys count only at field starts: a folder named like a key does not confuse the reader.
        {"KeloFenwo://|file=/xport=9/a.fenwo|port=11|id=w9", 11, "/xport=9/a.fenwo", -1, -1, "", "w9"},
        {"KeloFenwo://|port=|file=", 0, "", -1, -1, "", ""},
        // Wrong case of the prefix: nothing is read.
        {"kelofenwo://|port=5000|file=/w/a.fenwo", -1, "", -1, -1, "", ""},
        {"", -1, "", -1, -1, "", ""},
    };
    for (const Case& c : cases) {
        DestroyUserSession();
        LaunchState state;
        ParseLaunchString(state, c.text);
        EXPECT_EQ(state.hubPort, c.port) << c.text;
        EXPECT_EQ(state.pendingPath, c.path) << c.text;
        EXPECT_EQ(state.pendingX, c.x) << c.text;
        EXPECT_EQ(state.pendingY, c.y) << c.text;
        EXPECT_EQ(state.pendingId, c.id) << c.text;
        EXPECT_EQ(GetUserSession()->user, c.user) << c.text;
    }
}

TEST_F(LaunchStringTest, AbsentKeysKeepEarlierValuesAndVerifyIsDecoded) {
    std::string same = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    WriteSettings("VerifyAlphabetFrom=" + same + "\nVerifyAlphabetTo=" + same + "\n");
    LaunchState state;
    ParseLaunchString(state, "KeloFenwo://|port=5000|position=3,4|version=2|method=7|vertify=QUI=|usr=me");
    ParseLaunchString(state, "KeloFenwo://|file=/p.fenwo");
    EXPECT_EQ(state.hubPort, 5000);
    EXPECT_EQ(state.pendingX, 3);
    EXPECT_EQ(state.pendingY, 4);
    EXPECT_EQ(state.version, "2");
    EXPECT_EQ(state.method, 7);
    EXPECT_EQ(state.pendingPath, "/p.fenwo");
    EXPECT_EQ(GetUserSession()->verifyToken, "AB");
    EXPECT_EQ(GetUserSession()->user, "me");
}

}  // namespace
}  // namespace kelo::engine_test
