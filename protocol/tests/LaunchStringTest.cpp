/*
 * Checks the launch string, a prefix followed by key=value fields separated by bars, in both
 * directions. WriteLaunchString and LaunchUserPart refuse values that would break the format;
 * ReadLaunchString returns the fields as optional texts, which SchemeNumber and SplitPosition turn
 * into numbers. The agreement test runs the whole chain.
 */
#include "protocol/LaunchString.h"

#include <gtest/gtest.h>

#include <climits>

namespace kelo {
namespace {

TEST(LaunchStringWriter, Texts) {
    // A missing position is still written, as -1,-1.
    EXPECT_EQ(WriteLaunchString(5000, "/home/u/kelo/widgets/w1.fenwo", std::nullopt),
              "KeloFenwo://|port=5000|file=/home/u/kelo/widgets/w1.fenwo|position=-1,-1");
    EXPECT_EQ(WriteLaunchString(5001, "/a b/c", WidgetPosition{10, 20}),
              "KeloFenwo://|port=5001|file=/a b/c|position=10,20");
    EXPECT_EQ(LaunchUserPart("u1"), "|usr=u1|");
}

TEST(LaunchStringWriter, RefusesValuesThatWouldInjectFields) {
    // A bar would start a new field, so /a|usr=evil would read back as a file and a user.
    EXPECT_FALSE(WriteLaunchString(5000, "/a|usr=evil", std::nullopt));
    EXPECT_FALSE(WriteLaunchString(5000, "/a\nb", std::nullopt));
    EXPECT_FALSE(LaunchUserPart("u|port=1"));
    // The explicit length keeps the zero byte in the string; built from the literal alone it would
    // be just "u".
    EXPECT_FALSE(LaunchUserPart(std::string("u\0", 2)));
    EXPECT_TRUE(LaunchUserPart("用户"));
}

TEST(LaunchStringReader, Cases) {
    // Optional fields tell a missing key from an empty value: usr= at the end gives "", not
    // nothing.
    struct Case {
        const char* text;
        std::optional<std::string> port, file, position, usr, id;
    } cases[] = {
        {"KeloFenwo://|port=5000|file=/w/a.fenwo|position=-1,-1", "5000", "/w/a.fenwo", "-1,-1", {}, {}},
        {"KeloFenwo://|port=5000|file=/w/a.fenwo|position=10,20|usr=u1|",
         "5000",
         "/w/a.fenwo",
         "10,20",
         "u1",
         {}},
        {"\"KeloFenwo://|port=5000|file=/w/a.fenwo|position=10,20|usr=u1|\"",
         "5000",
         "/w/a.fenwo",
         "10,20",
         "u1",
         {}},
        // A folder whose name ends with a key text: only field starts count.
        {"KeloFenwo://|file=/w/myport=7/id=x.fenwo|port=5000|id=real",
         "5000",
         "/w/myport=7/id=x.fenwo",
         {},
         {},
         "real"},
        // The first field may follow the prefix without a bar; a later one with the same key loses.
        {"KeloFenwo://port=1|port=2|usr=", "1", {}, {}, "", {}},
        {"kelofenwo://|port=5000", {}, {}, {}, {}, {}},
        {"KeloFenwo:/|port=5000", {}, {}, {}, {}, {}},
        {"", {}, {}, {}, {}, {}},
        {"\"", {}, {}, {}, {}, {}},
    };
    for (const Case& c : cases) {
        LaunchValues v = ReadLaunchString(c.text);
        EXPECT_EQ(v.port, c.port) << c.text;
        EXPECT_EQ(v.file, c.file) << c.text;
        EXPECT_EQ(v.position, c.position) << c.text;
        EXPECT_EQ(v.usr, c.usr) << c.text;
        EXPECT_EQ(v.id, c.id) << c.text;
    }
}

TEST(LaunchStringReader, WriterAndReaderAgree) {
    // The file holds port=9, which must not replace the real port. The user part starts with its
    // own bar, so it can simply be appended.
    std::string text = *WriteLaunchString(5000, "/x/port=9", std::nullopt);
    text += *LaunchUserPart("u1");
    LaunchValues v = ReadLaunchString(text);
    EXPECT_EQ(SchemeNumber(*v.port), 5000);
    EXPECT_EQ(v.file, "/x/port=9");
    std::optional<WidgetPosition> at = SplitPosition(*v.position);
    ASSERT_TRUE(at);
    EXPECT_EQ(at->x, -1);
    EXPECT_EQ(at->y, -1);
    EXPECT_EQ(v.usr, "u1");
}

TEST(LaunchStringReader, NumbersAndPositions) {
    EXPECT_EQ(SchemeNumber("5000"), 5000);
    // Reading stops at the first character that is not a digit, and a number too large is held at
    // INT_MAX.
    EXPECT_EQ(SchemeNumber("12ab"), 12);
    EXPECT_EQ(SchemeNumber(""), 0);
    EXPECT_EQ(SchemeNumber("x"), 0);
    EXPECT_EQ(SchemeNumber("99999999999"), INT_MAX);
    EXPECT_FALSE(SplitPosition("10"));
    std::optional<WidgetPosition> at = SplitPosition("10,20,30");
    ASSERT_TRUE(at);
    EXPECT_EQ(at->x, 10);
    EXPECT_EQ(at->y, 20);
    // The comma alone makes a position; an empty part reads as 0, and a third part, as in
    // 10,20,30, is ignored.
    at = SplitPosition(",");
    ASSERT_TRUE(at);
    EXPECT_EQ(at->x, 0);
}

}  // namespace
}  // namespace kelo
