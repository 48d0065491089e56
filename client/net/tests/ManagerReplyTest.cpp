/*
 * Feeds hand-written JSON to the parsers of manager replies and checks both the returned 1 or 0
 * and the fields they fill. The same rules run through the tests: the "Fenwo" object counts only
 * as the first member, a value of the wrong JSON type is treated as missing, and a bad list entry
 * does not spoil its neighbours. The helper Fenwo supplies the envelope, and cases that bend the
 * envelope itself spell out their text.
 */
#include <gtest/gtest.h>

#include "client/net/ManagerReply.h"

namespace kelo {
namespace {

// An empty argument gives {"Fenwo": {}}, a valid envelope without members.
std::string Fenwo(const std::string& members) {
    return "{\"Fenwo\": {" + members + "}}";
}

TEST(ManagerReplyTest, HeaderReaderFollowsTheTypeRules) {
    struct Case {
        const char* name;
        std::string text;
        // 0 covers two situations, text that is not valid JSON and a reply that reports an error;
        // valid JSON without a usable Fenwo object still gives 1.
        int result;
        // Read from a JSON string only: "3" gives 3, "oops" gives -1 and so still counts as an
        // error, while the bare number 5 is ignored and leaves 0.
        int32_t error;
        // Kept as text although it arrives as a number. Whole numbers from 0 to 2147483647 are
        // accepted; 2147483648, -5, 5.0 and "5" all leave "0".
        std::string updatetime;
        int32_t hasUpgrade;
    };
    const std::vector<Case> cases = {
        {"success", Fenwo(R"("error": "0", "updatetime": 42, "hasUpgrade": 1)"), 1, 0, "42", 1},
        {"error", Fenwo(R"("error": "3", "updatetime": 42)"), 0, 3, "42", 0},
        {"negative error", Fenwo(R"("error": "-2")"), 0, -2, "0", 0},
        {"error not a number", Fenwo(R"("error": "oops")"), 0, -1, "0", 0},
        {"error of the wrong type", Fenwo(R"("error": 5)"), 1, 0, "0", 0},
        {"negative time", Fenwo(R"("updatetime": -5)"), 1, 0, "0", 0},
        {"time as text", Fenwo(R"("updatetime": "5")"), 1, 0, "0", 0},
        {"time as fraction", Fenwo(R"("updatetime": 5.0)"), 1, 0, "0", 0},
        {"time too large", Fenwo(R"("updatetime": 2147483648)"), 1, 0, "0", 0},
        {"largest time", Fenwo(R"("updatetime": 2147483647)"), 1, 0, "2147483647", 0},
        {"flag as text", Fenwo(R"("hasUpgrade": "1")"), 1, 0, "0", 0},
        {"not JSON", "<html>", 0, 0, "0", 0},
        {"empty", "", 0, 0, "0", 0},
        {"trailing garbage", Fenwo(R"("error": "0")") + " x", 0, 0, "0", 0},
        {"not an object", "5", 1, 0, "0", 0},
        {"Fenwo not first", R"({"AAA": 1, "Fenwo": {"error": "3"}})", 1, 0, "0", 0},
        {"Fenwo not an object", R"({"Fenwo": "x"})", 1, 0, "0", 0},
        {"Fenwo with later members", R"({"Fenwo": {"error": "0", "updatetime": 7}, "zzz": 1})", 1, 0, "7", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh header for each case, so that the values expected for missing members are its
        // defaults and not leftovers.
        ManagerReplyHeader h;
        EXPECT_EQ(ParseManagerReplyHeader(c.text, h), c.result);
        EXPECT_EQ(h.error, c.error);
        EXPECT_EQ(h.updatetime, c.updatetime);
        EXPECT_EQ(h.hasUpgrade, c.hasUpgrade);
    }
}

TEST(ManagerReplyTest, HeaderTextsAndDecodedTicket) {
    ManagerReplyHeader h;
    ASSERT_EQ(ParseManagerReplyHeader(Fenwo(R"("version": "1.0", "cmd": "login", "uid": "1001", "error": "0",
        "reason": "", "config": "c", "tgc": "dGlja2V0")"),
                                      h),
              1);
    EXPECT_EQ(h.version, "1.0");
    EXPECT_EQ(h.cmd, "login");
    EXPECT_EQ(h.uid, "1001");
    EXPECT_EQ(h.config, "c");
    // Unlike the other texts, this one arrives in base64: the eight characters dGlja2V0 decode to
    // the six of "ticket".
    EXPECT_EQ(h.tgc, "ticket");
}

TEST(ManagerReplyTest, WidgetListEntries) {
    WidgetListReply r;
    ASSERT_EQ(ParseWidgetListReply(Fenwo(R"("cmd": "get", "uid": "1001", "updatetime": 9, "widgets": [
        {"wid": "clock", "version": "1.2", "detail": "d", "public_date": "2008-01-01", "thumbimage": "t.png",
         "patch": "p", "type": "6"},
        5, "text", null,
        {"wid": "w2", "version": 3, "type": 6},
        {"wid": "w3", "type": "x"}])"),
                                   r),
              1);
    EXPECT_EQ(r.cmd, "get");
    EXPECT_EQ(r.uid, "1001");
    EXPECT_EQ(r.updatetime, "9");
    // Of six entries the number, the string and the null are dropped, so items[1] is the fifth
    // entry, w2.
    ASSERT_EQ(r.items.size(), 3u);
    EXPECT_EQ(r.items[0].wid, "clock");
    EXPECT_EQ(r.items[0].version, "1.2");
    EXPECT_EQ(r.items[0].detail, "d");
    EXPECT_EQ(r.items[0].publicDate, "2008-01-01");
    EXPECT_EQ(r.items[0].thumbImage, "t.png");
    EXPECT_EQ(r.items[0].patch, "p");
    EXPECT_EQ(r.items[0].type, 6);
    EXPECT_EQ(r.items[1].wid, "w2");
    EXPECT_EQ(r.items[1].version, "");  // a number where a string belongs
    // The type is expected as text: "6" gives 6, the bare number 6 gives 0, and so does the
    // unreadable "x" of the next entry.
    EXPECT_EQ(r.items[1].type, 0);
    EXPECT_EQ(r.items[2].type, 0);

    WidgetListReply none;
    EXPECT_EQ(ParseWidgetListReply(Fenwo(R"("widgets": [])"), none), 1);
    EXPECT_TRUE(none.items.empty());
    EXPECT_EQ(ParseWidgetListReply("not json", none), 0);
    // The envelope is not the first member here, so its widget is not read, yet the text is valid
    // JSON and the result stays 1.
    EXPECT_EQ(ParseWidgetListReply(R"({"A": {}, "Fenwo": {"widgets": [{"wid": "x"}]}})", none), 1);
    EXPECT_TRUE(none.items.empty());
}

TEST(ManagerReplyTest, ContextMessageAndErrorEntries) {
    WidgetContextReply c;
    ASSERT_EQ(ParseWidgetContextReply(Fenwo(R"("widgets": [{"wid": "a", "context": "x=1"}])"), c), 1);
    ASSERT_EQ(c.items.size(), 1u);
    EXPECT_EQ(c.items[0].context, "x=1");

    MessageReply m;
    ASSERT_EQ(
        ParseMessageReply(Fenwo(R"("messages": [{"type": "1", "context": "V2VsY29tZQ=="}, {"type": 2}])"), m),
        1);
    ASSERT_EQ(m.items.size(), 2u);
    // A message's context is base64 and comes out decoded, whereas the widget context above is
    // passed on as it is.
    EXPECT_EQ(m.items[0], std::make_pair(std::string("1"), std::string("Welcome")));
    // An object with no usable member still yields an entry, with both texts empty; the number 2
    // is not turned into "2".
    EXPECT_EQ(m.items[1], std::make_pair(std::string(), std::string()));

    WidgetErrorReply e;
    ASSERT_EQ(ParseWidgetErrorReply(Fenwo(R"("updatetime": 12, "widgets": [
        {"wid": "a", "error": "0"}, {"wid": "b", "error": "1", "reason": "no"}, {"wid": "c", "error": "?"}])"),
                                    e),
              1);
    EXPECT_EQ(e.updatetime, "12");
    ASSERT_EQ(e.items.size(), 3u);
    EXPECT_EQ(e.items[0].error, 0);
    EXPECT_EQ(e.items[1].error, 1);
    EXPECT_EQ(e.items[1].reason, "no");
    EXPECT_EQ(e.items[2].error, -1);  // garbled: never taken for a confirmation
}

// Stricter than the header parser, which returns 1 for any valid JSON that reports no error: here
// the Fenwo object must be present and come first. An absent error member counts as no error.
TEST(ManagerReplyTest, OnlyAFenwoObjectWithoutErrorIsAManagerReply) {
    EXPECT_TRUE(IsManagerReply(Fenwo(R"("error": "0", "widgets": [])")));
    EXPECT_TRUE(IsManagerReply(Fenwo("")));
    EXPECT_FALSE(IsManagerReply(Fenwo(R"("error": "2")")));
    EXPECT_FALSE(IsManagerReply("{}"));
    EXPECT_FALSE(IsManagerReply("[1]"));
    EXPECT_FALSE(IsManagerReply(R"({"A": 1, "Fenwo": {}})"));
    EXPECT_FALSE(IsManagerReply("<html>"));
}

}  // namespace
}  // namespace kelo
