// The one reader of outside XML: what it refuses before TinyXML's recursive parser sees it, and that its
// count of the nesting never falls short of what TinyXML builds.

#include "protocol/XmlText.h"

#include <gtest/gtest.h>
#include <tinyxml.h>

#include <random>
#include <string>
#include <vector>

#include "protocol/FenwoCommandReader.h"
#include "tests/support/Sanitizers.h"

namespace {

using kelo::kMaxXmlBytes;
using kelo::kMaxXmlDepth;
using kelo::ParseXmlExact;
using kelo::XmlNestingDepth;

std::string Repeat(const std::string& piece, size_t count) {
    std::string out;
    out.reserve(piece.size() * count);
    for (size_t i = 0; i < count; ++i) out += piece;
    return out;
}

std::string Nested(size_t depth) {
    return Repeat("<a>", depth) + Repeat("</a>", depth);
}

// Deepest element nesting of a parsed tree, walked without recursion.
size_t TreeDepth(const TiXmlNode* top) {
    size_t deepest = 0;
    std::vector<std::pair<const TiXmlNode*, size_t>> pending{{top, 0}};
    while (!pending.empty()) {
        auto [node, depth] = pending.back();
        pending.pop_back();
        deepest = std::max(deepest, depth);
        for (const TiXmlNode* child = node->FirstChild(); child; child = child->NextSibling())
            pending.push_back({child, depth + (child->ToElement() ? 1 : 0)});
    }
    return deepest;
}

struct DeepCase {
    const char* name;
    std::string text;
};

// Each of these overflowed the stack of TinyXML's parser before anything bounded the nesting.
TEST(XmlText, RefusesDocumentsNestedTooDeep) {
    const std::string utf8 = "<?xml version='1.0' encoding='UTF-8'?>";
    const DeepCase cases[] = {
        {"closed FenwoCommand", "<fenwo cmd='widget' type='start'>" + Nested(60000) + "</fenwo>"},
        {"never closed", Repeat("<a>", 200000)},
        {"text before every level", Repeat("<a>x", 100000)},
        {"attributes on every level", Repeat("<a n='v' m=\"w\">", 100000)},
        {"comments and CDATA between levels", Repeat("<a><!-- c --><![CDATA[<b>]]>", 60000)},
        // Under UTF-8 a lead byte swallows the end tag behind it: TinyXML nests where bytes say it closes.
        {"UTF-8 lead byte before each end tag", utf8 + Repeat("<a>\xF0</a>", 100000)},
        {"UTF-8 byte order mark", "\xEF\xBB\xBF" + Repeat("<a>\xE4</a>", 100000)},
        // A lead byte inside a quoted value swallows the quote: the "/>" after it is still the value.
        {"UTF-8 lead byte hides a closing quote", utf8 + Repeat("<a x='\xF0'/>'>", 100000)},
    };
    for (const DeepCase& c : cases) {
        TiXmlDocument doc;
        EXPECT_FALSE(ParseXmlExact(doc, c.text)) << c.name;
        EXPECT_FALSE(doc.RootElement()) << c.name;
        EXPECT_EQ(kelo::ReadFenwoCommand(c.text).kind, kelo::ReadFenwoCommand("").kind) << c.name;
    }
}

TEST(XmlText, ReadsDocumentsUpToTheBound) {
    TiXmlDocument doc;
    ASSERT_TRUE(ParseXmlExact(doc, Nested(kMaxXmlDepth)));
    EXPECT_EQ(TreeDepth(&doc), kMaxXmlDepth);
    EXPECT_FALSE(ParseXmlExact(doc, Nested(kMaxXmlDepth + 1)));
    // Many siblings are not depth.
    ASSERT_TRUE(ParseXmlExact(doc, "<r>" + Repeat("<i a='1'/><j>t</j>", 50000) + "</r>"));
    EXPECT_EQ(TreeDepth(&doc), 2u);
}

TEST(XmlText, RefusesTextsBeyondTheSizeBound) {
    TiXmlDocument doc;
    std::string fits = "<r>" + std::string(kMaxXmlBytes - 7, 'x') + "</r>";
    ASSERT_EQ(fits.size(), kMaxXmlBytes);
    EXPECT_TRUE(ParseXmlExact(doc, fits));
    EXPECT_FALSE(ParseXmlExact(doc, "<r>" + std::string(kMaxXmlBytes - 6, 'x') + "</r>"));
    // What lies after the first zero byte is not part of the document.
    EXPECT_TRUE(ParseXmlExact(doc, "<r/>" + std::string(1, '\0') + std::string(kMaxXmlBytes, '<')));
}

TEST(XmlText, ReadsUtf8WhereTheDocumentSaysSo) {
    TiXmlDocument doc;
    ASSERT_TRUE(ParseXmlExact(doc, "<?xml version='1.0' encoding='utf-8'?><r>&#x4E2D;</r>"));
    EXPECT_STREQ(doc.RootElement()->GetText(), "\xE4\xB8\xAD");
    ASSERT_TRUE(ParseXmlExact(doc, "\xEF\xBB\xBF<r a='\xE4\xB8\xAD'/>"));
    EXPECT_STREQ(doc.RootElement()->Attribute("a"), "\xE4\xB8\xAD");
    ASSERT_TRUE(ParseXmlExact(doc, "<r>\xD6\xD0 text</r>"));
    EXPECT_STREQ(doc.RootElement()->GetText(), "\xD6\xD0 text");
}

// Random documents of pieces that steer TinyXML's reader: the scanner's count is never below the
// nesting TinyXML reaches (the tree may hold one more, an element given up inside its start tag). The
// sanitizer build reads the first tenth of the same documents: 200 000 TinyXML trees, each allocation
// unwound the exact way, took its pass over 5 minutes on a busy machine, and the comparison itself is
// the normal build's to make in full.
TEST(XmlText, NestingCountMatchesTinyXml) {
    const std::vector<std::string> pieces = {
        "<a>",
        "<b>",
        "</a>",
        "</b>",
        "<a/>",
        "<b x='1'>",
        "<a x=\"&amp;\">",
        "<a x='\xF0'/>'>",
        "\xF0",
        "\xE4",
        "\xC3",
        "'",
        "\"",
        ">",
        "/>",
        "<!--",
        "-->",
        "<![CDATA[",
        "]]>",
        "<!x>",
        "<?pi?>",
        "<?xml version='1.0'?>",
        " ",
        "\n",
        "text",
        "&amp;",
        "&#x41;",
        "&#65;",
        "=",
        "<",
        "</",
        "\xEF\xBB\xBF",
        "x=y ",
        "<a x=y>",
        "< a>",
        "<_b>",
        "</a >",
        "<a\n>",
        "<a x = '2' >",
        "\x80",
    };
    std::mt19937 random(18);
    std::uniform_int_distribution<size_t> pick(0, pieces.size() - 1), length(1, 40);
    size_t exact = 0, total = 0;
    constexpr int kRounds = KELO_UNDER_ASAN ? 10000 : 100000;
    for (int round = 0; round < kRounds; ++round) {
        std::string text;
        for (size_t n = length(random); n > 0; --n) text += pieces[pick(random)];
        for (bool utf8 : {false, true}) {
            std::string padded = text + std::string(4, '\0');
            TiXmlDocument doc;
            doc.Parse(padded.c_str(), nullptr, utf8 ? TIXML_ENCODING_UTF8 : TIXML_ENCODING_LEGACY);
            size_t tree = TreeDepth(&doc);
            size_t counted = XmlNestingDepth(text, utf8, 1000);
            ASSERT_LE(tree, counted + 1) << (utf8 ? "utf-8: " : "bytes: ") << text;
            ++total;
            exact += tree == counted || tree == counted + 1;
        }
    }
    EXPECT_EQ(exact, total) << "the count runs ahead of TinyXML";
}

}  // namespace
