#include <gtest/gtest.h>

#include <vector>

#include "client/core/SchemeCommand.h"

namespace kelo {
namespace {

struct ParseCase {
    const char* name;
    const char* text;
    bool parses;
    SchemeCommand expected;
};

// The arguments are not in member order: the aggregate starts with file, so a member added to
// SchemeCommand needs its matching place in this list. The -1 defaults are what a record holds
// when the text has no usable position.
SchemeCommand Record(std::string id, std::string usr, std::string file, std::string version,
                     std::string updateTime, int32_t method, int32_t x = -1, int32_t y = -1) {
    return SchemeCommand{std::move(file),
                         std::move(id),
                         std::move(usr),
                         std::move(version),
                         std::move(updateTime),
                         method,
                         x,
                         y};
}

TEST(ParseSchemeCommandTest, Table) {
    // A key counts only at the start of a field, right after the prefix or a bar: in
    // |file=/x/id=bad/a.fenwo|id=good| the id is good. One quote is dropped at either end even if
    // its partner is missing, but a second leading quote hides the prefix and the parse fails.
    // Numbers end at the first character that is no digit, so 303abc gives 303 and x gives 0.
    const ParseCase cases[] = {
        {"install as a helper writes it",
         "KeloFenwo://|id=w1|usr=u7|version=1.2|file=/i/widgets/w1.fenwo|method=301|", true,
         Record("w1", "u7", "/i/widgets/w1.fenwo", "1.2", "", 301)},
        {"quoted like a shell argument", "\"KeloFenwo://|id=w1|method=302|\"", true,
         Record("w1", "", "", "", "", 302)},
        {"only a leading quote", "\"KeloFenwo://|id=w1|method=302|", true, Record("w1", "", "", "", "", 302)},
        {"only a trailing quote", "KeloFenwo://|method=302|id=w1\"", true, Record("w1", "", "", "", "", 302)},
        {"two leading quotes", "\"\"KeloFenwo://|id=w1|\"", false, {}},
        {"id= inside an earlier value", "KeloFenwo://|file=/x/id=bad/a.fenwo|id=good|method=301|", true,
         Record("good", "", "/x/id=bad/a.fenwo", "", "", 301)},
        {"usr= inside another key's value", "KeloFenwo://|id=usr=no|method=304|", true,
         Record("usr=no", "", "", "", "", 304)},
        {"field right after the prefix", "KeloFenwo://id=w2|method=306", true,
         Record("w2", "", "", "", "", 306)},
        {"last value runs to the end", "KeloFenwo://|usr=u1|method=305|updatetime=-1234567890123", true,
         Record("", "u1", "", "", "-1234567890123", 305)},
        {"first of two fields counts", "KeloFenwo://|id=a|id=b|", true, Record("a", "", "", "", "", 0)},
        {"no method", "KeloFenwo://|id=w1|", true, Record("w1", "", "", "", "", 0)},
        {"method read like atoi", "KeloFenwo://|method=303abc|", true, Record("", "", "", "", "", 303)},
        {"method without digits", "KeloFenwo://|method=x|", true, Record("", "", "", "", "", 0)},
        {"position", "KeloFenwo://|position=100,200|", true, Record("", "", "", "", "", 0, 100, 200)},
        {"position without a comma", "KeloFenwo://|position=100|", true, Record("", "", "", "", "", 0)},
        {"position with empty parts", "KeloFenwo://|position=,|", true, Record("", "", "", "", "", 0, 0, 0)},
        {"bare prefix", "KeloFenwo://", true, Record("", "", "", "", "", 0)},
        {"other letter case", "kelofenwo://|method=304|", false, {}},
        {"no prefix", "|method=304|", false, {}},
        {"empty", "", false, {}},
        {"lone quote", "\"", false, {}},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.name);
        SchemeCommand record;
        ASSERT_EQ(ParseSchemeCommand(c.text, record), c.parses);
        // The rows that fail say nothing about the record, so what a failed parse leaves in it is
        // not part of the contract.
        if (!c.parses) continue;
        EXPECT_EQ(record.id, c.expected.id);
        EXPECT_EQ(record.usr, c.expected.usr);
        EXPECT_EQ(record.file, c.expected.file);
        EXPECT_EQ(record.version, c.expected.version);
        EXPECT_EQ(record.updateTime, c.expected.updateTime);
        EXPECT_EQ(record.method, c.expected.method);
        EXPECT_EQ(record.x, c.expected.x);
        EXPECT_EQ(record.y, c.expected.y);
    }
    SchemeCommand record;
    EXPECT_FALSE(ParseSchemeCommand(nullptr, record));
}

// Each override joins its name and arguments into one string, so a single comparison checks which
// method ran, with what values and in what order.
class RecordingTarget : public ISchemeCommandTarget {
public:
    int32_t InstallPackage(const std::string& id, const std::string& user, const std::string& path,
                           const std::string& version) override {
        calls.push_back("install " + id + " " + user + " " + path + " " + version);
        return answer;
    }
    int32_t StartFromPage(const std::string& id, const std::string& user) override {
        calls.push_back("start " + id + " " + user);
        return answer;
    }
    int32_t OfferPackage(const std::string& id, const std::string& version) override {
        calls.push_back("offer " + id + " " + version);
        return answer;
    }
    int32_t IsListFull(const std::string& user) override {
        calls.push_back("full " + user);
        return answer;
    }
    void SetListTime(const std::string& user, const std::string& time) override {
        calls.push_back("time " + user + " " + time);
    }
    int32_t CancelFromPage(const std::string& id) override {
        calls.push_back("cancel " + id);
        return answer;
    }
    // No table row expects 7 for another reason, so a 7 from the executor is the target's own
    // answer passed on.
    int32_t answer = 7;
    std::vector<std::string> calls;
};

TEST(ExecuteSchemeCommandTest, MethodsAndAnswers) {
    struct Case {
        const char* text;
        int32_t withService;
        const char* call;  // null: nothing runs
        int32_t withoutService;
    } cases[] = {
        {"KeloFenwo://|id=w|usr=u|version=2.0|file=/p/w.fenwo|method=301|", 7, "install w u /p/w.fenwo 2.0",
         0},
        {"KeloFenwo://|id=w|usr=u|method=302|", 0, "start w u", 0},
        {"KeloFenwo://|id=w|method=303|version=2.0", 7, "offer w 2.0", 1},
        {"KeloFenwo://|usr=u|method=304|", 7, "full u", 0},
        {"KeloFenwo://|usr=u|method=305|updatetime=99", 0, "time u 99", 0},
        {"KeloFenwo://|id=w|method=306|", 0, "cancel w", 0},
        {"KeloFenwo://|id=w|method=300|", 0, nullptr, 0},
        {"KeloFenwo://|id=w|", 0, nullptr, 0},
        {"KELOFENWO://|usr=u|method=304|", -1, nullptr, -1},
        {"", -1, nullptr, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // A new target for each row, so that the call count below belongs to this text alone.
        RecordingTarget target;
        // Methods 301, 303 and 304 hand back the target's 7. Methods 302 and 306 get a 7 as well,
        // but the caller sees 0, and 305 has no answer to give.
        EXPECT_EQ(ExecuteSchemeCommand(c.text, &target), c.withService);
        if (c.call) {
            ASSERT_EQ(target.calls.size(), 1u);
            EXPECT_EQ(target.calls[0], c.call);
        } else {
            // Method 300 and a missing method still parse, so they end in 0 with no call; -1 is
            // kept for text without the prefix.
            EXPECT_TRUE(target.calls.empty());
        }
        // A null target is a valid argument: the result is then 1 for method 303, 0 for the other
        // texts with the prefix, and still -1 without it.
        EXPECT_EQ(ExecuteSchemeCommand(c.text, nullptr), c.withoutService);
    }
}

}  // namespace
}  // namespace kelo
