/*
 * Fixes the observable behaviour of CXmlDocument: which texts it accepts, its error wording,
 * cursor movement, decoding of values, and the exact text after an insertion. The usual path is
 * SetDocument, then FindElement and EnterElement to place the cursor, then a read or AddElement.
 * Since an edit adjusts the stored positions in place, successful edits are commonly followed by
 * ExpectConsistent, which compares these positions with a new parse of the resulting text. Many
 * tests run a table of cases, with a new document per case so that no cursor state carries over.
 */
#include "foundation/XmlDocument.h"

#include <gtest/gtest.h>

#include <string>

#include "foundation/tests/XmlDocumentProbe.h"

namespace {

using kelo::CXmlDocument;
using kelo::XmlDocumentProbe;

std::string Repeat(const std::string& s, size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
}

// The positions kept after edits must be exactly those a fresh parse of the text gives.
void ExpectConsistent(const CXmlDocument& doc) {
    std::string fault;
    // The links are checked first, because a list from a broken tree would make the comparison
    // below meaningless.
    const auto edited = XmlDocumentProbe::Walk(doc, &fault);
    ASSERT_EQ(fault, "") << doc.GetDocumentText();
    CXmlDocument fresh;
    // An edit that yields text the parser refuses fails here, even if the records agree with each
    // other.
    ASSERT_TRUE(fresh.SetDocument(doc.GetDocumentText().c_str())) << fresh.GetError();
    const auto parsed = XmlDocumentProbe::Walk(fresh, &fault);
    ASSERT_EQ(fault, "");
    // Guards the indexing in the loop. A failed ASSERT leaves only this helper, so the calling
    // test goes on with its next step.
    ASSERT_EQ(edited.size(), parsed.size());
    for (size_t i = 0; i < edited.size(); ++i) {
        EXPECT_TRUE(edited[i] == parsed[i]) << "element " << i << " of " << doc.GetDocumentText();
    }
}

TEST(XmlDocument, ConstructedEmpty) {
    CXmlDocument doc;
    // The error is set before any parse, and every query on a document without elements returns
    // false or an empty string.
    EXPECT_EQ(doc.GetError(), "Empty document");
    EXPECT_FALSE(doc.HasRootElement());
    EXPECT_FALSE(doc.FindElement(nullptr));
    EXPECT_FALSE(doc.EnterElement());
    EXPECT_EQ(doc.GetAttribute(""), "");
    EXPECT_EQ(doc.GetData(), "");
    EXPECT_EQ(doc.GetTagName(), "");
}

// One text with the expected result of SetDocument and the full error message, which is empty on
// success.
struct ParseCase {
    const char* text;
    bool ok;
    const char* error;
};

// Offsets in the messages are bytes counted from 0, usually at the '<'. The mismatch message
// points at the slash instead: in "<a></ab>" the end tag opens at 3 and the message says 4. Names
// in start and end tags match without regard to ASCII case, so "<a><b/></A>" parses.
TEST(XmlDocument, ParseResultsAndErrorTexts) {
    const ParseCase cases[] = {
        {"<a><b/></A>", true, ""},
        {"<a></ab>", false, "End tag 'ab' at offset 4 does not match start tag 'a' at offset 0"},
        {"<a/><b/>", false, "Element 'b' at offset 4 is sibling to root"},
        {"<a></a><b></b>", false, "Element 'b' at offset 7 is sibling to root"},
        {" \t\r\n ", false, "Root element not found"},
        {"<!-- only a comment -->", false, "Root element not found"},
        {"<?xml version=\"1.0\"?>", false, "Root element not found"},
        {"", false, "Empty document"},
        {"<a>", false, "Element 'a' at offset 0 not ended"},
        {"<a><b x='1'>", false, "Element 'b' at offset 3 not ended"},
        {"</a>", false, "No start tag for end tag 'a' at offset 0"},
        {"<a/></a>", false, "No start tag for end tag 'a' at offset 4"},
        {"<a><1/></a>", false, "Incorrect tag name character at offset 3"},
        {"<a>< b/></a>", false, "Incorrect tag name character at offset 3"},
        {"<a><!x></a>", false, "Incorrect ! tag at offset 3"},
        {"<a><!-x--></a>", false, "Incorrect comment tag at offset 3"},
        {"<a><![X[]]></a>", false, "Incorrect tag at offset 3"},
        {"<a/><!ENTITY x 'y'>", false, "Incorrect ! tag at offset 4"},
        {"<!DOCTYPE a [<!DOCTYPE b>]><a/>", false, "Incorrect ! tag at offset 13"},
        {"<!DOCTYPE a [<![CDATA[x]]>]><a/>", false, "Incorrect ! tag at offset 13"},
        {"<a x='>'", false, "Element tag at offset 0 unterminated"},
        {"<a></a", false, "Element end tag at offset 3 unterminated"},
        {"<a><![CDATA[x</a>", false, "CDATA Section at offset 3 unterminated"},
        {"<?xml", false, "Processing instruction at offset 0 unterminated"},
        {"<a><!-- x</a>", false, "Comment at offset 3 unterminated"},
        {"<!DOCTYPE a [<!ELEMENT a ANY>", false, "Doctype at offset 0 unterminated"},
        {"<!DOCTYPE a [<!-- x", false, "Doctype at offset 0 unterminated"},
        {"<a><", false, "tag at offset 3 unterminated"},
        {"<a><!-", false, "tag at offset 3 unterminated"},
        // Everything but elements is passed over, also outside the root.
        {"<?xml version=\"1.0\"?>\r\n<!DOCTYPE a [<!ELEMENT a ANY><!-- > --><?pi > ?>]>\n"
         "<a x='>' y=\"'\">t<!---->&amp;<![CDATA[<b>]]><?p?></a>\n<!-- tail -->",
         true, ""},
        {"<!--><?><a/>", true, ""},  // terminators may overlap the opening characters
        {"<a:b _c='1'></A:B>", true, ""},
        {"<\xE4\xB8\xAD>\xE6\x96\x87</\xE4\xB8\xAD>", true, ""},
    };
    for (const auto& c : cases) {
        CXmlDocument doc;
        EXPECT_EQ(doc.SetDocument(c.text), c.ok) << c.text;
        EXPECT_EQ(doc.GetError(), c.error) << c.text;
        // A refused text must leave no root and nothing to find, even when elements were read
        // before the error, as in "<a/><b/>".
        EXPECT_EQ(doc.HasRootElement(), c.ok) << c.text;
        EXPECT_EQ(doc.FindElement(nullptr), c.ok) << c.text;
        // Only for accepted texts, because the helper expects its second parse to succeed.
        if (c.ok) ExpectConsistent(doc);
    }
    CXmlDocument doc;
    // A null pointer is treated as an empty text and reports the same error.
    EXPECT_FALSE(doc.SetDocument(nullptr));
    EXPECT_EQ(doc.GetError(), "Empty document");
}

TEST(XmlDocument, ParseReplacesEarlierDocument) {
    CXmlDocument doc;
    ASSERT_TRUE(doc.SetDocument("<a><b/></a>"));
    // Puts the cursor on an element, so that the next parse also has to drop a cursor that points
    // into the old records.
    ASSERT_TRUE(doc.FindElement("a"));
    // An empty or broken text must not leave the old elements reachable.
    for (const char* text : {"", "<x>"}) {
        EXPECT_FALSE(doc.SetDocument(text));
        EXPECT_FALSE(doc.HasRootElement());
        EXPECT_FALSE(doc.FindElement(nullptr));
        EXPECT_EQ(doc.GetTagName(), "");
    }
    EXPECT_TRUE(doc.SetDocument("<c/>"));
    // A successful parse clears the error left by the failed ones.
    EXPECT_EQ(doc.GetError(), "");
    EXPECT_TRUE(doc.FindElement("c"));
}

// Beyond what the packed records hold: refused, never stored with wrapped fields.
TEST(XmlDocument, LimitsOfThePackedFields) {
    const size_t deepest = 65535;  // levels are counted from 0
    // 65536 nested elements take levels 0 to 65535. One more has its start tag at 65536 * 3 =
    // 196608, the offset in the expected message.
    const std::string nested = Repeat("<a>", deepest + 1) + Repeat("</a>", deepest + 1);
    const std::string tooDeep = Repeat("<a>", deepest + 2) + Repeat("</a>", deepest + 2);
    // The fixed parts take 6 + 3 bytes, so the tag is 1048566 + 9 = 1048575 bytes, the largest
    // value of 20 bits. One more 'y' gives 1048576, which is refused.
    const std::string longStart = "<a x='" + std::string((1u << 20) - 10, 'y') + "'/>";  // 1048575 bytes
    const std::string tooLongStart = "<a x='" + std::string((1u << 20) - 9, 'y') + "'/>";
    // "</a" and ">" take 4 bytes, so 1019 spaces give 1023, the largest value of 10 bits. The
    // trailing spaces are legal in an end tag and count towards its length.
    const std::string longEnd = "<a></a" + std::string(1019, ' ') + ">";  // end tag of 1023 bytes
    const std::string tooLongEnd = "<a></a" + std::string(1020, ' ') + ">";
    // The cases hold bare pointers, so the strings above must live until the loop ends.
    const ParseCase cases[] = {
        {nested.c_str(), true, ""},
        {tooDeep.c_str(), false, "Element 'a' at offset 196608 nested too deeply"},
        {longStart.c_str(), true, ""},
        {tooLongStart.c_str(), false, "Element 'a' at offset 0 too long"},
        {longEnd.c_str(), true, ""},
        {tooLongEnd.c_str(), false, "End tag 'a' at offset 3 too long"},
    };
    for (const auto& c : cases) {
        CXmlDocument doc;
        // Prints the size on failure, as the texts run to hundreds of thousands of bytes.
        EXPECT_EQ(doc.SetDocument(c.text), c.ok) << std::string(c.text).size();
        EXPECT_EQ(doc.GetError(), c.error);
    }

    CXmlDocument doc;
    ASSERT_TRUE(doc.SetDocument(nested.c_str()));
    std::string fault;
    EXPECT_EQ(XmlDocumentProbe::Walk(doc, &fault).size(), deepest + 1);
    EXPECT_EQ(fault, "");
    // Walk down to the deepest element: a child of it would need level 65536.
    for (size_t i = 0; i < deepest; ++i) ASSERT_TRUE(doc.FindElement("a") && doc.EnterElement());
    // The loop has entered 65535 elements, levels 0 to 65534; this call makes the one at level
    // 65535 current.
    ASSERT_TRUE(doc.FindElement("a"));
    // The refusal must leave the cursor where it is, because the next line adds beside the same
    // element.
    EXPECT_FALSE(doc.AddElement("b", nullptr, false, true));
    EXPECT_TRUE(doc.AddElement("b", nullptr, false, false));  // a sibling stays at level 65535
}

// More elements than one 65536-record segment holds.
TEST(XmlDocument, ManyElementsAcrossSegments) {
    const size_t count = 200000;
    // One root, count - 1 small elements and one last element make count + 1. With record 0 that
    // is 200002 records, which need four segments.
    const std::string text = "<r>" + Repeat("<i/>", count - 1) + "<last v='1'/></r>";
    CXmlDocument doc;
    ASSERT_TRUE(doc.SetDocument(text.c_str()));
    std::string fault;
    EXPECT_EQ(XmlDocumentProbe::Walk(doc, &fault).size(), count + 1);
    EXPECT_EQ(fault, "");
    ASSERT_TRUE(doc.FindElement("r") && doc.EnterElement());
    // Passes 199999 siblings, so the sibling links have to hold across the segment borders.
    ASSERT_TRUE(doc.FindElement("last"));
    EXPECT_EQ(doc.GetAttribute("v"), "1");
    // The insertion also moves the end of r, the enclosing element, which the check below verifies
    // together with the new record.
    EXPECT_TRUE(doc.AddElement("z", "end", false, false));
    ExpectConsistent(doc);
}

// A name given to FindElement and whether it matches the single element x.
struct FindCase {
    const char* name;
    bool found;
};

// Matching ignores ASCII case and stops at the first character that can't be part of a name, so
// "x[2]", "x/y" and "x=1" all search for x. A longer name is no match: "xy" does not find x. An
// empty or null name matches any element.
TEST(XmlDocument, FindElementMatchesNames) {
    const FindCase cases[] = {
        {"x", true},   {"X", true},   {"x[2]", true}, {"x/y", true}, {"x y", true},
        {"x=1", true}, {"xy", false}, {"y", false},   {"", true},    {nullptr, true},
    };
    for (const auto& c : cases) {
        // A new document per case is needed because a search begins after the current element;
        // with a shared one, a second search for x would fail.
        CXmlDocument doc;
        ASSERT_TRUE(doc.SetDocument("<x a='1'/>"));
        EXPECT_EQ(doc.FindElement(c.name), c.found) << (c.name ? c.name : "(null)");
        // After a failed first search there is still no current element, hence the empty tag name.
        EXPECT_EQ(doc.GetTagName(), c.found ? "x" : "");
    }
}

// FindElement looks among the siblings after the current element, and EnterElement makes that
// element the parent with no current child. Reaching a grandchild therefore takes a find and an
// enter for each level.
TEST(XmlDocument, CursorWalksSiblingsAndEntersElements) {
    CXmlDocument doc;
    ASSERT_TRUE(doc.SetDocument("<r><i n='1'><k/></i><j/><I n='2'/></r>"));
    EXPECT_FALSE(doc.EnterElement());    // no current element yet
    EXPECT_FALSE(doc.FindElement("i"));  // i is not at the top level
    ASSERT_TRUE(doc.FindElement("r"));
    EXPECT_FALSE(doc.FindElement("r"));  // no second root; the cursor stays
    EXPECT_EQ(doc.GetTagName(), "r");
    ASSERT_TRUE(doc.EnterElement());
    // Entering leaves the position before the first child, so nothing is current until the next
    // search.
    EXPECT_EQ(doc.GetTagName(), "");
    EXPECT_FALSE(doc.EnterElement());
    ASSERT_TRUE(doc.FindElement("i"));
    EXPECT_EQ(doc.GetAttribute("n"), "1");
    // The same call repeated continues after the first i, skips j and finds I, as names match
    // without case.
    ASSERT_TRUE(doc.FindElement("i"));
    EXPECT_EQ(doc.GetTagName(), "I");
    EXPECT_EQ(doc.GetAttribute("n"), "2");
    EXPECT_FALSE(doc.FindElement("i"));
    EXPECT_EQ(doc.GetAttribute("n"), "2");  // failure leaves the cursor in place
    EXPECT_FALSE(doc.FindElement("k"));     // grandchildren are not walked

    ASSERT_TRUE(doc.SetDocument("<r><i/><j/><k/></r>"));
    // A null name takes the next sibling whatever it is called, which makes the loop below visit
    // the children in document order and end after the last.
    ASSERT_TRUE(doc.FindElement(nullptr) && doc.EnterElement());
    std::string names;
    while (doc.FindElement(nullptr)) names += doc.GetTagName();
    EXPECT_EQ(names, "ijk");
}

// An element text, the attribute asked for, and the decoded value expected.
struct AttributeCase {
    const char* element;
    const char* name;
    const char* value;
};

// Attribute names match without case, while entity names don't: "&LT;" stays as written. A quoted
// value is skipped as a whole, so in t='x="q" z' x='3' the search for x gives 3, not q. A name
// must match in full: xy is passed over in the search for x. Line breaks and spaces are allowed
// around '='.
TEST(XmlDocument, GetAttribute) {
    const AttributeCase cases[] = {
        {"<a ID='7'/>", "id", "7"},
        {"<a ID=7/>", "id", ""},  // unquoted values are not found
        {"<a x=\"1\" y = '2'/>", "y", "2"},
        {"<a xy='1' x='2'/>", "x", "2"},
        {"<a t='x=\"q\" z' x='3'/>", "x", "3"},
        {"<a t='x=\"q\" z' x='3'/>", "t", "x=\"q\" z"},
        {"<a x='&lt;&amp;&gt;&apos;&quot;&#65;&#x42;&LT;'/>", "x", "<&>'\"AB&LT;"},
        {"<a x='1'/>", "", "x"},  // empty name: the first attribute's name
        {"<a/>", "", ""},
        {"<a x='1'/>", "y", ""},
        {"<a x='1'/>", nullptr, ""},
        {"<a x='1' / y='2'></a>", "y", ""},  // an unquoted '/' ends the search
        {"<?p?><a\r\n\tx\r\n=\r\n'4'></a>", "X", "4"},
    };
    for (const auto& c : cases) {
        CXmlDocument doc;
        ASSERT_TRUE(doc.SetDocument(c.element)) << c.element << ": " << doc.GetError();
        // Some cases do have an x attribute, but without a current element the result is empty.
        EXPECT_EQ(doc.GetAttribute("x"), "");  // no current element
        ASSERT_TRUE(doc.FindElement("a"));
        EXPECT_EQ(doc.GetAttribute(c.name), c.value) << c.element;
    }
}

// An element text and the character data expected from it.
struct DataCase {
    const char* element;
    const char* data;
};

// Text and CDATA are joined, while comments and processing instructions are dropped. CDATA is
// copied raw, so its "&amp;" stays, while "&gt;" in the text becomes '>'. Blanks that are the
// whole content are kept, yet line breaks and blanks around a lone comment give an empty result. A
// reference that can't be decoded is left in place and is no error. The hexadecimal form needs a
// small x.
TEST(XmlDocument, GetData) {
    const DataCase cases[] = {
        {"<a>1 &lt; 2</a>", "1 < 2"},
        {"<a>&#65;</a>", "A"},
        {"<a>&#x41;&#X41;</a>", "A&#X41;"},
        {"<a>&#20013;</a>", "&#20013;"},  // not a single byte: left as written
        {"<a>&#0;&#65536;</a>", "&#0;&#65536;"},
        {"<a>&#0000065;</a>", "A"},             // ';' 7 bytes after "&#"
        {"<a>&#00000065;</a>", "&#00000065;"},  // ';' too far
        {"<a>&amp &; &#; &#x;</a>", "&amp &; &#; &#x;"},
        {"<a>\xE4\xB8\xAD&amp;</a>", "\xE4\xB8\xAD&"},
        {"<a><b/></a>", ""},  // has a child element
        {"<a x='1'/>", ""},   // no end tag
        {"<a></a>", ""},
        {"<a>  </a>", "  "},
        {"<a> x <!--c--><![CDATA[<y>&amp;]]> &gt; <?p?></a>", " x <y>&amp; > "},
        {"<a>\n  <!--c-->\n</a>", ""},
        {"<a><![CDATA[]]></a>", ""},
    };
    for (const auto& c : cases) {
        CXmlDocument doc;
        ASSERT_TRUE(doc.SetDocument(c.element)) << c.element << ": " << doc.GetError();
        ASSERT_TRUE(doc.FindElement("a"));
        // An element that has a child element gives an empty string, the same as one without
        // content, so callers can't tell the two apart here.
        EXPECT_EQ(doc.GetData(), c.data) << c.element;
    }
}

// The flag adds the two quote characters to the escaped set, as an attribute value needs; '<', '>'
// and '&' are escaped either way. Bytes above 127 pass through unchanged, and null gives an empty
// string.
TEST(XmlDocument, EscapeText) {
    EXPECT_EQ(CXmlDocument::EscapeText("a<b&c>'\"\xE4\xB8\xAD", false), "a&lt;b&amp;c&gt;'\"\xE4\xB8\xAD");
    EXPECT_EQ(CXmlDocument::EscapeText("<'\">", true), "&lt;&apos;&quot;&gt;");
    EXPECT_EQ(CXmlDocument::EscapeText(nullptr, true), "");
}

// The answer document an engine builds: elements appended one after the other inside an empty root.
TEST(XmlDocument, AddElementAfterPrevious) {
    const std::string head = "<?xml version=\"1.0\" encoding=\"utf-8\"?>";
    CXmlDocument doc;
    ASSERT_TRUE(doc.SetDocument((head + "<UserInfo></UserInfo>").c_str()));
    ASSERT_TRUE(doc.FindElement("UserInfo") && doc.EnterElement());
    // The first insertion into an element with nothing between its tags adds a line break after
    // the start tag as well as after the new element. Later ones add only the break after the new
    // element.
    ASSERT_TRUE(doc.AddElement("user", "abc", false, false));
    EXPECT_EQ(doc.GetDocumentText(), head + "<UserInfo>\r\n<user>abc</user>\r\n</UserInfo>");
    // With asChild false the new element becomes current, so the next AddElement places login
    // after user without another search.
    EXPECT_EQ(doc.GetTagName(), "user");
    ExpectConsistent(doc);
    ASSERT_TRUE(doc.AddElement("login", "1", false, false));
    EXPECT_EQ(doc.GetDocumentText(),
              head + "<UserInfo>\r\n<user>abc</user>\r\n<login>1</login>\r\n</UserInfo>");
    EXPECT_EQ(doc.GetData(), "1");
    ExpectConsistent(doc);

    // The new elements are reachable by navigation.
    ASSERT_TRUE(doc.SetDocument(doc.GetDocumentText().c_str()));
    // SetDocument puts the cursor back at the top, so the path has to be walked again.
    ASSERT_TRUE(doc.FindElement("UserInfo") && doc.EnterElement() && doc.FindElement("user"));
    EXPECT_EQ(doc.GetData(), "abc");
}

// One insertion: the starting text, how to place the cursor, the arguments of AddElement, and the
// whole text expected afterwards.
struct AddCase {
    const char* text;
    const char* find;  // path of FindElement calls separated by '.'; "" leaves the cursor at the top
    bool enter;        // EnterElement after the path
    const char* name;
    const char* value;
    bool before;
    bool asChild;
    bool ok;
    const char* result;
};

// The insertion point depends on what surrounds it. After an element, white space is skipped if
// another tag follows: in "<r><a/> \n <c/></r>" the new b lands directly before c. When text
// follows, b goes directly after a instead. Adding before the first child keeps the indentation in
// front, so "\n  <a/>" becomes "\n  <b/>\r\n<a/>".
TEST(XmlDocument, AddElementPlacement) {
    const AddCase cases[] = {
        // A child of an empty-element tag turns it into a start and an end tag.
        {"<a/>", "a", false, "b", nullptr, false, true, true, "<a>\r\n<b/>\r\n</a>"},
        {"<r><a x='1' /></r>", "r.a", false, "b", "t", false, true, true,
         "<r><a x='1' >\r\n<b>t</b>\r\n</a></r>"},
        // Escaped text.
        {"<a></a>", "a", true, "t", "x<y&z>'\"", false, false, true,
         "<a>\r\n<t>x&lt;y&amp;z&gt;'\"</t>\r\n</a>"},
        // Next to the current element, before or after it.
        {"<r><a/><c/></r>", "r.c", false, "b", nullptr, true, false, true, "<r><a/><b/>\r\n<c/></r>"},
        {"<r><a/><c/></r>", "r.a", false, "b", nullptr, true, false, true, "<r><b/>\r\n<a/><c/></r>"},
        {"<r><a/> \n <c/></r>", "r.a", false, "b", nullptr, false, false, true,
         "<r><a/> \n <b/>\r\n<c/></r>"},
        {"<r><a/>text<c/></r>", "r.a", false, "b", nullptr, false, false, true,
         "<r><a/><b/>\r\ntext<c/></r>"},
        // No current element: last or first among the parent's children.
        {"<r><a/><c/></r>", "r", true, "b", nullptr, false, false, true, "<r><a/><c/><b/>\r\n</r>"},
        {"<r><a/><c/></r>", "r", true, "b", nullptr, true, false, true, "<r><b/>\r\n<a/><c/></r>"},
        {"<r>\n  <a/>\n</r>", "r", true, "b", nullptr, true, false, true, "<r>\n  <b/>\r\n<a/>\n</r>"},
        // As a child without a current child: last or first.
        {"<r><a/><c/></r>", "r", false, "b", nullptr, false, true, true, "<r><a/><c/><b/>\r\n</r>"},
        {"<r><a/><c/></r>", "r", false, "b", nullptr, true, true, true, "<r><b/>\r\n<a/><c/></r>"},
        {"<r>text</r>", "r", false, "b", nullptr, false, true, true, "<r>text<b/>\r\n</r>"},
        {"<r>text</r>", "r", false, "b", nullptr, true, true, true, "<r><b/>\r\ntext</r>"},
        {"<r><!--c--></r>", "r", false, "b", nullptr, true, true, true, "<r><b/>\r\n<!--c--></r>"},
        // Elements after the insertion keep their places.
        {"<r><p><a/></p><q x='1'><s/></q></r>", "r.p", false, "b", "1", false, true, true,
         "<r><p><a/><b>1</b>\r\n</p><q x='1'><s/></q></r>"},
        // A new root only when there is none.
        {"", "", false, "root", nullptr, false, false, true, "<root/>\r\n"},
        {"<?xml version=\"1.0\"?>\n", "", false, "root", "x", false, false, true,
         "<?xml version=\"1.0\"?>\n<root>x</root>\r\n"},
        {"<?xml version=\"1.0\"?>", "", false, "root", nullptr, true, false, true,
         "<root/>\r\n<?xml version=\"1.0\"?>"},
        {"<a/>", "", false, "b", nullptr, false, false, false, "<a/>"},
        {"<a/>", "a", false, "b", nullptr, false, false, false, "<a/>"},
        // Refused names and cursor states.
        {"<a/>", "", false, "b", nullptr, false, true, false, "<a/>"},  // no current element
        {"<a/>", "a", false, nullptr, nullptr, false, true, false, "<a/>"},
        {"<a/>", "a", false, "", nullptr, false, true, false, "<a/>"},
        {"<a/>", "a", false, "b c", nullptr, false, true, false, "<a/>"},
        {"<a/>", "a", false, "b>", nullptr, false, true, false, "<a/>"},
        {"<a/>", "a", false, "1b", nullptr, false, true, false, "<a/>"},
    };
    for (const auto& c : cases) {
        CXmlDocument doc;
        // The result is not checked, because an empty text and one holding only an XML declaration
        // are refused yet are valid places to add a root.
        doc.SetDocument(c.text);
        std::string path = c.find;
        // For "r.a" this finds r, enters it, finds a and stops without entering a. An empty path
        // skips the loop.
        for (size_t at = 0; !path.empty();) {
            const size_t dot = path.find('.', at);
            // Without a further dot the count is huge, and substr cuts it to the end of the
            // string.
            const std::string step = path.substr(at, dot - at);
            ASSERT_TRUE(doc.FindElement(step.c_str())) << c.text << " " << step;
            if (dot == std::string::npos) break;
            ASSERT_TRUE(doc.EnterElement());
            at = dot + 1;
        }
        if (c.enter) {
            ASSERT_TRUE(doc.EnterElement());
        }
        EXPECT_EQ(doc.AddElement(c.name, c.value, c.before, c.asChild), c.ok) << c.text;
        // Checked for refused insertions too: they must leave the text exactly as it was.
        EXPECT_EQ(doc.GetDocumentText(), c.result) << c.text;
        // After a refusal the document may have no root, which the helper could not parse.
        if (c.ok) ExpectConsistent(doc);
    }
}

TEST(XmlDocument, AddElementCursor) {
    CXmlDocument doc;
    ASSERT_TRUE(doc.SetDocument("<r><a/></r>"));
    ASSERT_TRUE(doc.FindElement("r"));
    // As a child: r stays current and the new element becomes its current child, so the next child
    // goes after (or before) it.
    ASSERT_TRUE(doc.AddElement("b", "1", false, true));
    EXPECT_EQ(doc.GetTagName(), "r");
    // The current child decides the place: b goes last as there is none yet, c follows b, and x
    // goes before c. The order becomes a, b, x, c.
    ASSERT_TRUE(doc.AddElement("c", "2", false, true));
    ASSERT_TRUE(doc.AddElement("x", nullptr, true, true));
    EXPECT_EQ(doc.GetDocumentText(), "<r><a/><b>1</b>\r\n<x/>\r\n<c>2</c>\r\n</r>");
    ExpectConsistent(doc);
    // Entering forgets the current child x, so the loop below starts from a.
    ASSERT_TRUE(doc.EnterElement());
    std::string names;
    while (doc.FindElement(nullptr)) names += doc.GetTagName();
    EXPECT_EQ(names, "abxc");

    // Not as a child: the new element becomes current, and a later child goes inside it.
    ASSERT_TRUE(doc.SetDocument("<r><a/></r>"));
    ASSERT_TRUE(doc.FindElement("r") && doc.EnterElement() && doc.FindElement("a"));
    ASSERT_TRUE(doc.AddElement("b", nullptr, false, false));
    // The later child c turns "<b/>" into a start and an end tag. b stays current, so d is then
    // placed after b and not after c.
    EXPECT_EQ(doc.GetTagName(), "b");
    ASSERT_TRUE(doc.AddElement("c", "z", false, true));
    ASSERT_TRUE(doc.AddElement("d", nullptr, false, false));
    EXPECT_EQ(doc.GetDocumentText(), "<r><a/><b>\r\n<c>z</c>\r\n</b>\r\n<d/>\r\n</r>");
    ExpectConsistent(doc);
    // The added d is current and is the last child, so no further sibling is found.
    EXPECT_FALSE(doc.FindElement(nullptr));
}

TEST(XmlDocument, AddElementNameLimits) {
    CXmlDocument doc;
    ASSERT_TRUE(doc.SetDocument("<a></a>"));
    ASSERT_TRUE(doc.FindElement("a"));
    // The end tag needs 3 bytes besides the name: 1020 + 3 = 1023 fits, while 1021 + 3 = 1024 does
    // not.
    EXPECT_TRUE(doc.AddElement(std::string(1020, 'n').c_str(), "t", false, true));
    EXPECT_FALSE(doc.AddElement(std::string(1021, 'n').c_str(), "t", false, true));
    ExpectConsistent(doc);

    // An empty-element parent whose name cannot fit in an end tag keeps its form.
    const std::string longName(1021, 'p');
    // As an empty-element tag this name is accepted, since the start tag has the much larger limit
    // of 1048575 bytes.
    ASSERT_TRUE(doc.SetDocument(("<" + longName + "/>").c_str()));
    ASSERT_TRUE(doc.FindElement(nullptr));
    // The child itself would fit, but the parent would have to gain an end tag of 1024 bytes, so
    // the insertion is refused.
    EXPECT_FALSE(doc.AddElement("b", nullptr, false, true));
}

}  // namespace
