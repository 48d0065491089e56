/*
 * Pins down the line format from both sides: single lines are split, looked up, decoded, encoded
 * and built, then a byte stream is cut into lines. The larger tests walk a table of inputs and
 * expected results and print the input or a label on a mismatch. The framing tests pass their
 * chunks through one helper, so a single LineFramer carries unfinished bytes from read to read.
 */
#include "connectors/common/LineMessage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelo {
namespace {

TEST(LineMessageTest, SplitsFieldsByTheFormatsRules) {
    struct Case {
        std::string line;
        LineFields expected;
    };
    // The line end goes before the last part is measured: "MsgID=X&a\r\n" leaves "a", one
    // character, which is dropped just as it is without the line end.
    const std::vector<Case> cases = {
        {"MsgID=UpMsgRs&Result=0&To=a&Msg=b",
         {{"MsgID", "UpMsgRs"}, {"Result", "0"}, {"To", "a"}, {"Msg", "b"}}},
        {"MsgID=X&a", {{"MsgID", "X"}}},  // a one-character last part is dropped
        {"MsgID=X&flag", {{"MsgID", "X"}, {"flag", "flag"}}},
        {"MsgID=X&k=a=b", {{"MsgID", "X"}, {"k", "a=b"}}},
        {"MsgID=X&k=1&k=2", {{"MsgID", "X"}, {"k", "2"}}},
        {"MsgID=X&", {{"MsgID", "X"}}},
        {"", {{"", ""}}},
        {"MsgID=X&a&b=1", {{"MsgID", "X"}, {"a", "a"}, {"b", "1"}}},  // only the last part is cut short
        // The line end is not part of the last field.
        {"MsgID=LoginRs&Result=0&Token=7\r\n", {{"MsgID", "LoginRs"}, {"Result", "0"}, {"Token", "7"}}},
        {"MsgID=KeepAlive\r\n", {{"MsgID", "KeepAlive"}}},
        {"MsgID=X&a\r\n", {{"MsgID", "X"}}},
        {"MsgID=X\n", {{"MsgID", "X"}}},
    };
    for (const Case& c : cases) {
        // The stale entry must vanish, which shows that a caller may reuse one map for line after
        // line.
        LineFields fields = {{"stale", "1"}};
        // The count is of map entries, not of parts: "MsgID=X&k=1&k=2" has three parts but returns
        // 2.
        EXPECT_EQ(SplitLineFields(c.line, fields), c.expected.size()) << c.line;
        EXPECT_EQ(fields, c.expected) << c.line;
    }
}

TEST(LineMessageTest, LooksFieldsUp) {
    LineFields fields;
    SplitLineFields("MsgID=DownMsg&MsgType=t&Msg=", fields);
    EXPECT_EQ(GetLineField("MsgType", fields), "t");
    // A field sent empty and one not sent look the same through GetLineField; telling them apart
    // takes a look into the map.
    EXPECT_EQ(GetLineField("Msg", fields), "");
    EXPECT_EQ(GetLineField("Absent", fields), "");
}

TEST(LineMessageTest, DecodesEscapes) {
    // "%zz" shows the arithmetic on non-hex characters: the letter is taken as upper case, 'Z' -
    // 55 is 35, and 16 * 35 + 35 = 595 leaves 83 modulo 256, the letter 'S'.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a%2Bb%2bc", "a+b+c"},
        {"%26%3D%0D%0A", "&=\r\n"},
        {"a+b", "a+b"},
        {"%B0", "\xB0"},
        {"%zz", std::string(1, static_cast<char>((16 * ('Z' - 55) + ('Z' - 55)) & 0xFF))},
        {"%00x", std::string("\0x", 2)},
        // A '%' without two characters after it never reads past the text.
        {"abc%", "abc%"},
        {"abc%4", "abc%4"},
        {"%", "%"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(LineFieldDecode(in), out) << in;
}

TEST(LineMessageTest, EncodesAllButLettersAndDigits) {
    // A space must become "%20", since the decoder leaves '+' as it is.
    EXPECT_EQ(LineFieldEncode("a b&c"), "a%20b%26c");
    EXPECT_EQ(LineFieldEncode("\xB0"), "%B0");
    EXPECT_EQ(LineFieldEncode("Az09-_.%"), "Az09%2D%5F%2E%25");
    EXPECT_EQ(LineFieldEncode(std::string("\0", 1)), "%00");
    const std::string all = [] {
        std::string s;
        // The counter is an int because a byte-sized one would wrap before reaching 256 and the
        // loop would not end.
        for (int i = 0; i < 256; ++i) s.push_back(static_cast<char>(i));
        return s;
    }();
    EXPECT_EQ(LineFieldDecode(LineFieldEncode(all)), all);
}

TEST(LineMessageTest, BuildsLines) {
    EXPECT_EQ(BuildLine("KeepAlive"), "MsgID=KeepAlive\r\n");
    // "-2" goes out unescaped although LineFieldEncode would give "%2D2": encoding is left to the
    // caller. An empty value still writes its name and '='.
    EXPECT_EQ(BuildLine("AppConnectRs", {{"Result", "-2"}, {"AppWidgetID", ""}}),
              "MsgID=AppConnectRs&Result=-2&AppWidgetID=\r\n");
}

// The framer comes by reference, so a second call goes on where the first stopped. Lines are
// copied out of their views, which need not outlive the callback.
std::vector<std::string> Frame(LineFramer& framer, const std::vector<std::string>& chunks) {
    std::vector<std::string> lines;
    for (const std::string& chunk : chunks)
        framer.Feed(chunk.data(), chunk.size(), [&](std::string_view line) { lines.emplace_back(line); });
    return lines;
}

TEST(LineMessageTest, FramesLinesAcrossAndWithinReads) {
    struct Case {
        const char* what;
        bool zeroEnds;
        std::vector<std::string> chunks;
        std::vector<std::string> lines;
        size_t pending;
    };
    using S = std::string;
    // Strings with zero bytes carry a length, as a plain literal would end at the first zero. With
    // zeroEnds, the zero after "\r\n" ends an empty line and adds nothing, and a '\r' right before
    // a zero is not part of the line.
    const std::vector<Case> cases = {
        {"two lines in one read", false, {"MsgID=A\r\nMsgID=B\r\n"}, {"MsgID=A", "MsgID=B"}, 0},
        {"a line split over reads", false, {"MsgI", "D=A\r", "\nMsg"}, {"MsgID=A"}, 3},
        {"byte by byte", false, {"M", "s", "g", "I", "D", "=", "A", "\r", "\n"}, {"MsgID=A"}, 0},
        {"a lone CR or LF does not end a line", false, {"a\rb\nc\r\n"}, {"a\rb\nc"}, 0},
        {"zero byte is data in Galvo's framing", false, {S("a\0b\r\n", 5)}, {S("a\0b", 3)}, 0},
        {"empty lines are skipped", false, {"\r\n\r\nx\r\n"}, {"x"}, 0},
        {"zero byte ends a line in Quenta's",
         true,
         {S("MsgID=A\r\n\0MsgID=B\r\n\0", 20)},
         {"MsgID=A", "MsgID=B"},
         0},
        {"zero byte alone", true, {S("a\0b\0", 4)}, {"a", "b"}, 0},
        {"CR before a zero byte", true, {S("a\r\0", 3)}, {"a"}, 0},
        {"zero byte split from its line",
         true,
         {"MsgID=A\r", S("\n\0MsgID=B", 10), S("\0", 1)},
         {"MsgID=A", "MsgID=B"},
         0},
    };
    for (const Case& c : cases) {
        LineFramer framer(c.zeroEnds, 64);
        EXPECT_EQ(Frame(framer, c.chunks), c.lines) << c.what;
        EXPECT_EQ(framer.Pending(), c.pending) << c.what;
    }
}

TEST(LineMessageTest, DropsLinesLongerThanTheBufferAndGoesOn) {
    LineFramer framer(false, 8);
    // Eight bytes just fit, even when the '\r' and '\n' arrive in separate reads. The ninth byte
    // of "123456789" starts the skipping, which lasts over the next reads until the '\n' before
    // "ok".
    std::vector<std::string> lines =
        Frame(framer, {"12345678\r\n", "123456789", "0123456789", "abc\r", "\nok\r\n", "12345678\r", "\n"});
    EXPECT_EQ(lines, (std::vector<std::string>{"12345678", "ok", "12345678"}));
    // Three reads and the '\n' belong to the one long line, so it counts once.
    EXPECT_EQ(framer.Dropped(), 1u);
    EXPECT_EQ(framer.Pending(), 0u);

    // However long the line, no more than the limit is ever held.
    LineFramer held(false, 8);
    const std::string flood(100000, 'x');
    Frame(held, {flood});
    EXPECT_LE(held.Pending(), 8u);
    // The leading "\r\n" ends the flood; without it "MsgID=A" would be skipped as part of that
    // line.
    EXPECT_EQ(Frame(held, {"\r\nMsgID=A\r\n"}), std::vector<std::string>{"MsgID=A"});
}

}  // namespace
}  // namespace kelo
