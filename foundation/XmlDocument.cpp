/*
 * Holds an XML text together with a table of element records whose offsets point into it.
 * SetDocument stores the text and runs Parse, which pulls nodes one by one from NodeScanner, keeps
 * a stack of open elements and links a record per element under record 0. FindElement and
 * EnterElement move a cursor over those links, and the getters re-read the stored text at the
 * recorded offsets, decoding references on the way out. AddElement edits the text and then repairs
 * offsets, lengths and links, so text and table must change together.
 */
#include "foundation/XmlDocument.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace kelo {

namespace {

// Positions store offsets and lengths as int32_t, so no offset in an accepted text may pass this
// value.
constexpr size_t kMaxDocumentLength = std::numeric_limits<int32_t>::max();
// The largest 20-bit number; it fits in the 22 bits that Position::tagLengths gives the start tag.
constexpr size_t kMaxStartTagLength = (1u << 20) - 1;
// The largest value the 10 end tag bits of Position::tagLengths can hold; one byte more would be
// cut off by the shift.
constexpr size_t kMaxEndTagLength = 1023;
// The level shares levelFlags with kFirstSibling, so a larger level would run into bits outside
// the 0xFFFF mask.
constexpr uint32_t kMaxLevel = 0xFFFF;

// Parse changes its state only on kStartTag and kEndTag, and GetData takes content only from kText
// and kCData. The other non-negative kinds are merely stepped over, while the two negative ones
// end the scan.
enum NodeKind {
    kEndOfDocument = -2,
    kError = -1,
    kEndTag = 0,
    kStartTag = 1,
    kText = 2,
    kWhiteSpace = 4,
    kCData = 8,
    kProcessingInstruction = 16,
    kComment = 32,
    kDoctype = 64,
};

struct Node {
    int kind = kEndOfDocument;
    size_t start = 0;
    // At least 1 for every node scanned with success, which is what lets callers advance by it
    // without looping forever; 0 at the end of the text or after an error.
    size_t length = 0;
    size_t nameBegin = 0;  // tag name of start and end tags, [nameBegin, nameEnd)
    size_t nameEnd = 0;
    bool emptyTag = false;
};

bool IsSpace(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool IsNameStart(unsigned char c) {
    // The last test admits a to z, the ASCII characters above z, and every byte from 0x80 up, so a
    // name may begin with a multi-byte UTF-8 character.
    return (c >= 'A' && c <= 'Z') || c == ':' || c == '_' || c > 0x60;
}

bool EndsName(unsigned char c) {
    return IsSpace(c) || c == '/' || c == '>';
}

unsigned char Lower(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
}

std::string AtOffset(const char* what, size_t offset) {
    return std::string(what) + " at offset " + std::to_string(offset);
}

// Scans one node of text[pos, end). Text is UTF-8 here: trail bytes are never ASCII, so stepping byte
// by byte never splits a character at a delimiter.
class NodeScanner {
public:
    NodeScanner(const char* text, size_t end) : m_text(text), m_end(end) {}

    // Chooses the scan from the one or two bytes at pos, which must be a node boundary. The
    // scanner keeps no position of its own: the caller goes on at start + length. The error string
    // is written only on failure.
    Node Scan(size_t pos, std::string& error) const {
        Node node;
        node.start = pos;
        if (pos >= m_end) return node;
        const unsigned char c = Byte(pos);
        if (c != '<') return ScanText(node);
        if (pos + 1 >= m_end) return Fail(node, error, Unterminated("tag", pos));
        const unsigned char next = Byte(pos + 1);
        if (next == '/') return ScanEndTag(node, error);
        if (next == '?') {
            node.kind = kProcessingInstruction;
            return Finish(node, error, FindTerminator(pos + 1, "?>"), "Processing instruction");
        }
        if (next == '!') return ScanMarkup(node, error);
        if (IsNameStart(next)) return ScanStartTag(node, error);
        return Fail(node, error, AtOffset("Incorrect tag name character", pos));
    }

private:
    unsigned char Byte(size_t i) const { return static_cast<unsigned char>(m_text[i]); }

    static std::string Unterminated(const char* what, size_t offset) {
        return AtOffset(what, offset) + " unterminated";
    }

    // Every scan failure passes through here, so kind kError and a filled message go together.
    static Node Fail(Node& node, std::string& error, std::string message) {
        node.kind = kError;
        error = std::move(message);
        return node;
    }

    // Position just past the first '>' from `from` on whose preceding bytes complete `terminator`;
    // those bytes may overlap the node's opening characters, never its '<' (at from - 1 or before).
    size_t FindTerminator(size_t from, const char* terminator) const {
        // Number of bytes that must stand directly before the '>': 2 for "-->", 0 for ">", where
        // the first '>' found is accepted.
        const size_t extra = std::strlen(terminator) - 1;
        for (size_t i = from; i < m_end; ++i) {
            // The second test keeps the comparison from reading before `from`. In "<!-->" with
            // from = 1 and extra = 2, the '>' at 4 passes, bytes 2 and 3 are "--", and the result
            // is 5, so this counts as a complete comment.
            if (Byte(i) != '>' || i < from + extra) continue;
            if (std::memcmp(m_text + i - extra, terminator, extra) == 0) return i + 1;
        }
        return 0;
    }

    // Zero can stand for "not found" because a found position lies past the node's '<' and is
    // therefore never 0.
    static Node Finish(Node& node, std::string& error, size_t after, const char* what) {
        if (after == 0) return Fail(node, error, Unterminated(what, node.start));
        node.length = after - node.start;
        return node;
    }

    Node ScanText(Node& node) const {
        size_t i = node.start;
        while (i < m_end && IsSpace(Byte(i))) ++i;
        // White space followed by other characters is one kText node that keeps its leading
        // blanks; only a run that reaches '<' or the end is kWhiteSpace.
        node.kind = (i >= m_end || Byte(i) == '<') ? kWhiteSpace : kText;
        while (i < m_end && Byte(i) != '<') ++i;
        node.length = i - node.start;
        return node;
    }

    // The name stops at a blank, '/' or '>', and whatever follows it up to the '>' is passed over,
    // so "</a >" has the name "a".
    Node ScanEndTag(Node& node, std::string& error) const {
        node.kind = kEndTag;
        node.nameBegin = node.start + 2;
        size_t i = node.nameBegin;
        while (i < m_end && !EndsName(Byte(i))) ++i;
        node.nameEnd = i;
        while (i < m_end && Byte(i) != '>') ++i;
        return Finish(node, error, i < m_end ? i + 1 : 0, "Element end tag");
    }

    Node ScanStartTag(Node& node, std::string& error) const {
        node.kind = kStartTag;
        node.nameBegin = node.start + 1;
        size_t i = node.nameBegin;
        while (i < m_end && !EndsName(Byte(i))) ++i;
        node.nameEnd = i;
        char quote = 0;
        // Quotes are tracked so that a '>' inside an attribute value does not end the tag. In "<a
        // t='x>y'/>" the '>' at 7 is skipped and the one at 11 ends the tag, giving length 12. The
        // other kind of quote is plain text while one is open.
        for (i = node.nameBegin; i < m_end; ++i) {
            const char c = m_text[i];
            if (quote) {
                if (c == quote) quote = 0;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '>') {
                // The byte before is part of this tag, because the scan starts at the name's first
                // byte and that byte is never '>'.
                node.emptyTag = m_text[i - 1] == '/';
                node.length = i + 1 - node.start;
                return node;
            }
        }
        return Fail(node, error, Unterminated("Element tag", node.start));
    }

    // "<!": comment, CDATA section or document type declaration.
    Node ScanMarkup(Node& node, std::string& error) const {
        const size_t pos = node.start;
        if (pos + 2 >= m_end) return Fail(node, error, Unterminated("tag", pos));
        switch (Byte(pos + 2)) {
            case '-':
                if (pos + 3 >= m_end) return Fail(node, error, Unterminated("tag", pos));
                if (Byte(pos + 3) != '-') return Fail(node, error, AtOffset("Incorrect comment tag", pos));
                node.kind = kComment;
                return Finish(node, error, FindTerminator(pos + 1, "-->"), "Comment");
            case '[':
                if (pos + 3 >= m_end) return Fail(node, error, Unterminated("tag", pos));
                if (Byte(pos + 3) != 'C') return Fail(node, error, AtOffset("Incorrect tag", pos));
                node.kind = kCData;
                return Finish(node, error, FindTerminator(pos + 1, "]]>"), "CDATA Section");
            case 'D':
                return ScanDoctype(node, error);
            default:
                // Includes markup declarations ('E', 'A', 'N'), which belong inside a doctype only.
                return Fail(node, error, AtOffset("Incorrect ! tag", pos));
        }
    }

    // Looks for the first '>' outside nested markup, jumping over each nested item as a whole. In
    // "<!DOCTYPE r [<!ELEMENT r ANY>]>" the declaration at 13 ends at 28, the scan goes on at 29,
    // and the '>' at 30 closes the doctype with length 31.
    Node ScanDoctype(Node& node, std::string& error) const {
        node.kind = kDoctype;
        size_t i = node.start + 3;
        while (i < m_end) {
            const unsigned char c = Byte(i);
            if (c == '>') {
                node.length = i + 1 - node.start;
                return node;
            }
            // A '<' in the very last position cannot open anything, so it is stepped over and the
            // loop runs out into the unterminated error.
            if (c != '<' || i + 1 >= m_end) {
                ++i;
                continue;
            }
            size_t after = 0;
            if (Byte(i + 1) == '?') {
                after = FindTerminator(i + 1, "?>");
            } else if (Byte(i + 1) == '!') {
                // Leaving the loop, here and below, leads to the shared "Doctype unterminated"
                // message, which reports the doctype's own offset instead of the nested item's.
                if (i + 2 >= m_end) break;
                const unsigned char kind = Byte(i + 2);
                if (kind == '-') {
                    if (i + 3 >= m_end) break;
                    if (Byte(i + 3) != '-') return Fail(node, error, AtOffset("Incorrect comment tag", i));
                    after = FindTerminator(i + 1, "-->");
                } else if (kind == 'E' || kind == 'A' || kind == 'N') {
                    // For element, attribute list, entity and notation declarations the first '>'
                    // is taken as the end.
                    after = FindTerminator(i + 1, ">");
                } else {
                    return Fail(node, error, AtOffset("Incorrect ! tag", i));
                }
            } else {
                ++i;
                continue;
            }
            if (after == 0) break;
            i = after;
        }
        return Fail(node, error, Unterminated("Doctype", node.start));
    }

    const char* m_text;
    size_t m_end;
};

// Compares a name in the text with a wanted name, over the length of the one in the text, without
// regard to ASCII case; the wanted name may go on with one of " =/[" (as in "item[2]").
bool NameMatches(const char* candidate, size_t length, const char* wanted, size_t wantedLength) {
    // A wanted name shorter than the text's name can't match; the check also keeps wanted[i]
    // within bounds in the loop below.
    if (wantedLength < length) return false;
    for (size_t i = 0; i < length; ++i) {
        if (Lower(static_cast<unsigned char>(candidate[i])) != Lower(static_cast<unsigned char>(wanted[i])))
            return false;
    }
    if (wantedLength == length) return true;
    // Readable because wantedLength is greater than length here. For the text name "item" and the
    // wanted name "item[2]" this is '[', a match; for "items" it is 's', no match.
    const char rest = wanted[length];
    return rest == ' ' || rest == '=' || rest == '/' || rest == '[';
}

bool NameMatches(const char* candidate, size_t length, const char* wanted) {
    return NameMatches(candidate, length, wanted, std::strlen(wanted));
}

struct Token {
    size_t begin = 0;
    size_t end = 0;
    bool quoted = false;  // [begin, end) is then the inside of the quotes
    bool valid = false;
};

bool EndsToken(unsigned char c) {
    return IsSpace(c) || std::strchr("<>=\\/?!", c) != nullptr;  // strchr also matches c == 0
}

// Reads the next token at or after pos and leaves pos behind it. A token is a quoted string
// without its quotes, a single delimiter byte, or a run up to the next delimiter. At least one
// byte is consumed unless only blanks remain, which gives an invalid token, so loops over tokens
// end.
Token ReadToken(const std::string& text, size_t& pos, size_t end) {
    Token token;
    while (pos < end && IsSpace(static_cast<unsigned char>(text[pos]))) ++pos;
    if (pos >= end) return token;
    token.valid = true;
    const char c = text[pos];
    if (c == '"' || c == '\'') {
        token.quoted = true;
        token.begin = ++pos;
        while (pos < end && text[pos] != c) ++pos;
        token.end = pos;
        // Steps over the closing quote; a string that is never closed ends at `end`, and there is
        // nothing to step over.
        if (pos < end) ++pos;
        return token;
    }
    token.begin = pos;
    // A delimiter is a token by itself. Without this case the run loop below would stop at once
    // and pos would not move.
    if (EndsToken(static_cast<unsigned char>(c))) {
        token.end = ++pos;
        return token;
    }
    while (pos < end && !EndsToken(static_cast<unsigned char>(text[pos]))) ++pos;
    token.end = pos;
    return token;
}

int HexValue(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// The reservation comes first because ClearTopRecord writes to record 0, which has to exist by
// then. From here on At(0) is valid for the whole life of the object.
CXmlDocument::CXmlDocument() : m_error("Empty document") {
    ReservePositions(8);
    ClearTopRecord();
}

CXmlDocument::~CXmlDocument() = default;

bool CXmlDocument::SetDocument(const char* text) {
    std::string copy = text ? text : "";  // text may point into m_text
    m_text.swap(copy);
    // Parse puts a message it finds here in front of its own, so clearing it makes GetError speak
    // of the new text alone.
    m_error.clear();
    return Parse();
}

void CXmlDocument::ClearCursor() {
    m_parent = 0;
    m_current = 0;
    m_child = 0;
    m_nodeType = 0;
}

// Record 0 is no element but the parent of the root: its firstChild is the root. Since TakeIndex
// starts at 1, no element has index 0, and 0 can mean "none" in the sibling and child links and in
// the cursor.
void CXmlDocument::ClearTopRecord() {
    At(0) = Position{};
    SetTagLengths(At(0), 0, 1);
    m_nextFree = 1;
}

// Makes room for `count` records, or for half as many again as are in use when count is 0. At
// finds a record by shifting its index, so every segment but the last must have full size. Growing
// copies at most the last segment, which makes references into that one invalid; records in
// earlier segments stay where they are.
void CXmlDocument::ReservePositions(uint32_t count) {
    if (count == 0) count = m_nextFree + m_nextFree / 2;
    if (count <= m_reserved) return;
    const uint32_t segments = static_cast<uint32_t>(m_segments.size());
    // Growth stops at the end of the segment after the last one in use.
    const uint64_t limit = (static_cast<uint64_t>(segments) + 1) << kSegmentBits;
    // Clamping lets one call add at most one segment. The limit is still above m_reserved, so a
    // call that gets here always gains room, which TakeIndex relies on.
    if (count > limit) count = static_cast<uint32_t>(limit);
    // Allocated size of the last segment, whether or not its records are taken; all of it is
    // copied when the segment grows.
    const uint32_t usedInLast = segments ? m_reserved - ((segments - 1) << kSegmentBits) : 0;
    auto reallocate = [](std::unique_ptr<Position[]>& segment, uint32_t used, uint32_t size) {
        auto grown = std::make_unique<Position[]>(size);
        std::memcpy(grown.get(), segment.get(), used * sizeof(Position));
        segment = std::move(grown);
    };
    if (segments && count <= (segments << kSegmentBits)) {
        reallocate(m_segments.back(), usedInLast, count - ((segments - 1) << kSegmentBits));
    } else {
        // The last segment is filled up before another follows. With 50000 records reserved and
        // 75000 wanted, the first segment grows to 65536 and the new one gets 9464.
        if (segments && usedInLast < kSegmentSize) reallocate(m_segments.back(), usedInLast, kSegmentSize);
        if (m_segments.capacity() == segments) m_segments.reserve(segments * 2 + 4);
        m_segments.push_back(std::make_unique<Position[]>(count - (segments << kSegmentBits)));
    }
    m_reserved = count;
}

// May reallocate the last segment, so fetch Position references again after calling it. The record
// is zeroed because Parse starts again at index 1 and reuses old ones.
uint32_t CXmlDocument::TakeIndex() {
    if (m_nextFree >= m_reserved) ReservePositions(0);
    const uint32_t index = m_nextFree++;
    At(index) = Position{};
    return index;
}

// Appends without walking the list, since the first sibling's prevSibling is the last sibling. The
// record's level must already be stored, because kFirstSibling is added to levelFlags here and a
// later assignment would erase it.
void CXmlDocument::LinkLast(uint32_t parent, uint32_t index) {
    Position& p = At(parent);
    Position& x = At(index);
    x.parent = static_cast<int32_t>(parent);
    if (p.firstChild == 0) {
        p.firstChild = static_cast<int32_t>(index);
        // An only child is its own last sibling.
        x.prevSibling = static_cast<int32_t>(index);
        x.levelFlags |= kFirstSibling;
        return;
    }
    Position& first = At(p.firstChild);
    const uint32_t last = static_cast<uint32_t>(first.prevSibling);
    At(last).nextSibling = static_cast<int32_t>(index);
    x.prevSibling = static_cast<int32_t>(last);
    first.prevSibling = static_cast<int32_t>(index);
}

// Takes the parent from the sibling, which must already be linked. If the sibling was the last
// one, the first sibling's prevSibling has to name the new last.
void CXmlDocument::LinkAfter(uint32_t sibling, uint32_t index) {
    Position& s = At(sibling);
    Position& x = At(index);
    x.parent = s.parent;
    x.prevSibling = static_cast<int32_t>(sibling);
    x.nextSibling = s.nextSibling;
    s.nextSibling = static_cast<int32_t>(index);
    if (x.nextSibling != 0)
        At(x.nextSibling).prevSibling = static_cast<int32_t>(index);
    else
        At(At(x.parent).firstChild).prevSibling = static_cast<int32_t>(index);
}

void CXmlDocument::LinkBefore(uint32_t parent, uint32_t sibling, uint32_t index) {
    Position& p = At(parent);
    Position& s = At(sibling);
    Position& x = At(index);
    x.parent = static_cast<int32_t>(parent);
    x.nextSibling = static_cast<int32_t>(sibling);
    // Also right when the sibling is first, as its prevSibling then names the last one. If record
    // 3 is an only child and 4 goes before it, 4 gets prevSibling 3, the last, and 3 gets
    // prevSibling 4.
    x.prevSibling = s.prevSibling;
    if (p.firstChild == static_cast<int32_t>(sibling)) {
        p.firstChild = static_cast<int32_t>(index);
        s.levelFlags &= ~kFirstSibling;
        x.levelFlags |= kFirstSibling;
    } else {
        At(s.prevSibling).nextSibling = static_cast<int32_t>(index);
    }
    s.prevSibling = static_cast<int32_t>(index);
}

// Rebuilds the whole table from m_text in one pass. On failure record 0 is reset, so no element
// can be reached, but the text itself is kept. Indices given out before the call mean nothing
// afterwards.
bool CXmlDocument::Parse() {
    const std::string oldError = m_error;
    ClearCursor();
    m_nextFree = 1;
    // A starting guess of one element per 64 bytes plus 8, so 6400 bytes reserve 108 records;
    // TakeIndex grows the table when there are more.
    ReservePositions(static_cast<uint32_t>(std::min<size_t>(m_text.size() / 64 + 8, UINT32_MAX)));
    m_error.clear();

    bool ok = false;
    if (m_text.empty()) {
        m_error = "Empty document";
    } else if (m_text.size() > kMaxDocumentLength) {
        m_error = "Document too long";
    } else {
        ClearTopRecord();
        const char* text = m_text.c_str();
        const NodeScanner scanner(text, m_text.size());
        auto name = [&](size_t begin, size_t end) {
            return "'" + std::string(text + begin, end - begin) + "'";
        };
        // An explicit stack in place of recursion, so nesting depth uses heap memory and not call
        // stack.
        std::vector<uint32_t> open;  // open elements, innermost last
        open.reserve(6);
        uint32_t parent = 0;
        uint32_t level = 0;
        bool root = false;
        size_t pos = 0;
        for (;;) {
            std::string scanError;
            const Node node = scanner.Scan(pos, scanError);
            if (node.kind == kEndOfDocument) {
                if (!open.empty()) {
                    // The innermost open element is reported. Its name can be measured because its
                    // start tag length was stored when it was pushed.
                    const Position& e = At(open.back());
                    const size_t begin = static_cast<size_t>(e.start) + 1;
                    m_error = "Element " + name(begin, begin + TagNameLength(open.back())) + " at offset " +
                              std::to_string(e.start) + " not ended";
                } else if (root) {
                    ok = true;
                } else {
                    m_error = "Root element not found";
                }
                break;
            }
            if (node.kind == kError) {
                m_error = scanError;
                break;
            }
            if (node.kind == kStartTag) {
                const auto tag = [&] { return name(node.nameBegin, node.nameEnd); };
                // Taken before any reference to a record is formed, since this call can move the
                // last segment.
                const uint32_t index = TakeIndex();
                // The root has been seen and closed, so a further element at the top level ends
                // the parse.
                if (root && open.empty()) {
                    m_error = "Element " + tag() + " at offset " + std::to_string(node.start) +
                              " is sibling to root";
                    break;
                }
                if (node.length > kMaxStartTagLength) {
                    m_error = "Element " + tag() + " at offset " + std::to_string(node.start) + " too long";
                    break;
                }
                // Level is that of the element about to be stored, the root having 0, so 65535 is
                // the deepest accepted.
                if (level > kMaxLevel) {
                    m_error = "Element " + tag() + " at offset " + std::to_string(node.start) +
                              " nested too deeply";
                    break;
                }
                root = true;
                Position& x = At(index);
                x.start = static_cast<int32_t>(node.start);
                x.levelFlags = level;
                LinkLast(parent, index);
                if (node.emptyTag) {
                    x.length = static_cast<int32_t>(node.length);
                    // An end tag length of 0 marks "<x/>" for good; GetData and AddElement test
                    // for it. An element still open also has 0 until its end tag is met.
                    SetTagLengths(x, static_cast<uint32_t>(node.length), 0);
                } else {
                    SetTagLengths(x, static_cast<uint32_t>(node.length), 0);
                    if (open.size() == open.capacity()) open.reserve(open.size() * 2 + 6);
                    open.push_back(index);
                    parent = index;
                    ++level;
                }
            } else if (node.kind == kEndTag) {
                const auto tag = [&] { return name(node.nameBegin, node.nameEnd); };
                if (open.empty()) {
                    m_error =
                        "No start tag for end tag " + tag() + " at offset " + std::to_string(node.start);
                    break;
                }
                if (node.length > kMaxEndTagLength) {
                    m_error = "End tag " + tag() + " at offset " + std::to_string(node.start) + " too long";
                    break;
                }
                Position& e = At(open.back());
                // From the start tag's '<' through the end tag's '>': in "<a>x</a>" the end tag
                // starts at 4 with length 4, so the length is 8.
                e.length = static_cast<int32_t>(node.start + node.length - static_cast<size_t>(e.start));
                SetTagLengths(e, StartTagLength(e), static_cast<uint32_t>(node.length));
                const size_t startName = static_cast<size_t>(e.start) + 1;
                const size_t startNameLength = TagNameLength(open.back());
                // ASCII case is ignored, so "<Item>" may be closed by "</ITEM>".
                if (!NameMatches(text + startName, startNameLength, text + node.nameBegin,
                                 node.nameEnd - node.nameBegin)) {
                    // The end tag's offset here is that of its '/', one more than the '<' offset
                    // which the other messages give.
                    m_error = "End tag " + tag() + " at offset " + std::to_string(node.start + 1) +
                              " does not match start tag " + name(startName, startName + startNameLength) +
                              " at offset " + std::to_string(e.start);
                    break;
                }
                open.pop_back();
                parent = open.empty() ? 0 : open.back();
                --level;
            }
            // Text, comments and the other kinds get no record; they are only stepped over and
            // found again in the text when needed.
            pos = node.start + node.length;
        }
    }

    if (ok) {
        At(0).length = static_cast<int32_t>(m_text.size());
    } else {
        ClearTopRecord();
    }
    ClearCursor();
    if (!oldError.empty()) m_error = m_error.empty() ? oldError : oldError + ", " + m_error;
    return ok;
}

// The name's length is not stored but counted from the text each time, so m_text and the record
// must agree when this is called.
size_t CXmlDocument::TagNameLength(uint32_t index) const {
    const Position& p = At(index);
    const size_t begin = static_cast<size_t>(p.start) + 1;
    const size_t end = static_cast<size_t>(p.start) + StartTagLength(p);
    size_t i = begin;
    while (i < end && !EndsName(static_cast<unsigned char>(m_text[i]))) ++i;
    return i - begin;
}

// Starts at the sibling after the current element, or at the parent's first child when there is
// none, so repeated calls walk forward through the matches. The search doesn't wrap: the last
// sibling's nextSibling is 0, although the first one's prevSibling leads to the last.
bool CXmlDocument::FindElement(const char* name) {
    uint32_t candidate =
        static_cast<uint32_t>(m_current ? At(m_current).nextSibling : At(m_parent).firstChild);
    const bool any = name == nullptr || *name == '\0';
    for (; candidate != 0; candidate = static_cast<uint32_t>(At(candidate).nextSibling)) {
        if (any || NameMatches(m_text.c_str() + At(candidate).start + 1, TagNameLength(candidate), name)) {
            m_current = candidate;
            // Child insertions remembered for the previous element must not steer AddElement under
            // this one.
            m_child = 0;
            m_nodeType = 1;
            return true;
        }
    }
    return false;
}

// Needs an element chosen by FindElement or AddElement and uses that choice up, so a second call
// in a row returns false. No method moves the parent back up; only a new parse returns it to the
// top.
bool CXmlDocument::EnterElement() {
    if (m_nodeType != 1 || m_current == 0) return false;
    m_parent = m_current;
    m_current = 0;
    m_child = 0;
    m_nodeType = 0;
    return true;
}

std::string CXmlDocument::GetTagName() const {
    if (m_current == 0) return {};
    return m_text.substr(static_cast<size_t>(At(m_current).start) + 1, TagNameLength(m_current));
}

bool CXmlDocument::HasRootElement() const {
    return m_reserved > 0 && At(0).firstChild != 0;
}

// Walks the tokens of the start tag. For y in `<a x="1" y="2">` it drops a, passes x, = and the
// quoted 1, matches y, drops = and decodes 2. A missing attribute and an empty value both give an
// empty string.
std::string CXmlDocument::GetAttribute(const char* name) const {
    if (m_current == 0 || name == nullptr) return {};
    const Position& p = At(m_current);
    size_t pos = static_cast<size_t>(p.start) + 1;
    const size_t end = static_cast<size_t>(p.start) + StartTagLength(p);
    ReadToken(m_text, pos, end);  // the tag name
    for (;;) {
        const Token token = ReadToken(m_text, pos, end);
        if (!token.valid) return {};
        // Values are passed over, so text inside quotes is never taken for an attribute name.
        if (token.quoted) continue;
        const char c = m_text[token.begin];
        if (token.end - token.begin == 1 && (c == '/' || c == '>' || c == '?')) return {};
        if (token.end - token.begin == 1 && c == '=') continue;
        if (*name == '\0') return m_text.substr(token.begin, token.end - token.begin);
        if (!NameMatches(m_text.c_str() + token.begin, token.end - token.begin, name)) continue;
        ReadToken(m_text, pos, end);  // '='
        const Token value = ReadToken(m_text, pos, end);
        // An unquoted value gives the same empty result as a missing attribute.
        if (!value.valid || !value.quoted) return {};
        return Decode(value.begin, value.end);
    }
}

// Joins the decoded text and the raw CDATA between the two tags, so "<a>x<!--c-->&lt;</a>" gives
// "x<". An element with child elements, or one written as "<a/>", gives an empty string.
std::string CXmlDocument::GetData() const {
    if (m_current == 0) return {};
    const Position& p = At(m_current);
    if (p.firstChild != 0 || EndTagLength(p) == 0) return {};
    const size_t begin = static_cast<size_t>(p.start) + StartTagLength(p);
    const size_t end = static_cast<size_t>(p.start) + static_cast<size_t>(p.length) - EndTagLength(p);
    if (begin >= end) return {};
    // Without a '<' there is no comment or CDATA section, and the range is decoded whole, even if
    // it is nothing but blanks. In the scan below, blanks standing alone between two nodes are
    // left out.
    if (std::memchr(m_text.data() + begin, '<', end - begin) == nullptr) return Decode(begin, end);

    std::string result;
    // The scanner ends where the end tag begins, so it never reports the end tag itself.
    const NodeScanner scanner(m_text.c_str(), end);
    std::string ignored;
    for (size_t pos = begin; pos < end;) {
        const Node node = scanner.Scan(pos, ignored);
        if (node.kind == kEndOfDocument || node.kind == kError) break;
        if (node.kind == kText) {
            result += Decode(node.start, node.start + node.length);
        } else if (node.kind == kCData && node.length >= 12) {
            result.append(m_text, node.start + 9, node.length - 12);  // inside "<![CDATA[" and "]]>"
        }
        pos = node.start + node.length;
    }
    return result;
}

// One pass from left to right whose output is not looked at again, so "&amp;lt;" becomes "&lt;"
// and not "<". An ampersand that starts no convertible reference is copied, and the bytes after it
// follow as ordinary text.
std::string CXmlDocument::Decode(size_t begin, size_t end) const {
    static const struct {
        const char* reference;
        char byte;
    } kNamed[] = {{"&lt;", '<'}, {"&amp;", '&'}, {"&gt;", '>'}, {"&apos;", '\''}, {"&quot;", '"'}};
    const char* text = m_text.c_str();
    std::string out;
    out.reserve(end - begin);
    size_t i = begin;
    while (i < end) {
        if (text[i] != '&') {
            out += text[i++];
            continue;
        }
        bool converted = false;
        for (const auto& named : kNamed) {
            const size_t length = std::strlen(named.reference);
            // The length test comes first so that a reference cut off by `end` is not completed
            // with bytes beyond the range.
            if (i + length <= end && std::memcmp(text + i, named.reference, length) == 0) {
                out += named.byte;
                i += length;
                converted = true;
                break;
            }
        }
        if (converted) continue;
        if (i + 1 < end && text[i + 1] == '#') {
            size_t digits = i + 2;
            const bool hex = digits < end && text[digits] == 'x';
            if (hex) ++digits;
            // With at most 7 digits the value stays below 2^28, so the sum in the loop below
            // cannot overflow 32 bits.
            const size_t limit = std::min(end, digits + 8);  // ';' at most 7 bytes past the prefix
            size_t semicolon = digits;
            while (semicolon < limit && text[semicolon] != ';') ++semicolon;
            auto digit = [&](size_t k) {
                const int v = HexValue(static_cast<unsigned char>(text[k]));
                return (hex || v < 10) ? v : -1;
            };
            if (semicolon < limit && digits < semicolon && digit(digits) >= 0) {
                uint32_t value = 0;
                for (size_t k = digits; k < semicolon && digit(k) >= 0; ++k)
                    value = value * (hex ? 16 : 10) + digit(k);
                value &= 0xFFFF;
                // "&#65;" and "&#x41;" both give the byte 'A'. A value outside this range, such as
                // 8364, leaves the reference in the output as written.
                if (value >= 1 && value <= 255) {
                    out += static_cast<char>(value);
                    i = semicolon + 1;
                    continue;
                }
            }
        }
        out += '&';
        ++i;
    }
    return out;
}

// Every '&' is escaped, even one that already starts a reference: "&lt;" becomes "&amp;lt;", which
// Decode turns back into "&lt;". Null gives an empty string.
std::string CXmlDocument::EscapeText(const char* text, bool quotes) {
    std::string out;
    if (text == nullptr) return out;
    for (const char* p = text; *p; ++p) {
        switch (*p) {
            case '<':
                out += "&lt;";
                break;
            case '&':
                out += "&amp;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '\'':
                out += quotes ? "&apos;" : "'";
                break;
            case '"':
                out += quotes ? "&quot;" : "\"";
                break;
            default:
                out += *p;
        }
    }
    return out;
}

// Works in two stages: first every check and the insertion text, then the change itself. Each
// return of false comes before the first change, so a refused call leaves text, records and cursor
// as they were.
bool CXmlDocument::AddElement(const char* name, const char* text, bool insertBefore, bool asChild) {
    // A name the parser would read differently would leave records that disagree with the text.
    if (name == nullptr || !IsNameStart(static_cast<unsigned char>(name[0]))) return false;
    const size_t nameLength = std::strlen(name);
    // The end tag takes three bytes more than the name, so names of up to 1020 bytes are accepted.
    // That also keeps the new start tag far below its own limit.
    if (std::strpbrk(name, " \t\r\n/><\"'") != nullptr || nameLength + 3 > kMaxEndTagLength) return false;

    uint32_t parent = 0;
    uint32_t neighbour = 0;
    if (asChild) {
        if (m_current == 0) return false;
        parent = m_current;
        // The child added last, if any, so repeated calls with asChild and without insertBefore
        // place the children in call order.
        neighbour = m_child;
    } else {
        parent = m_parent;
        neighbour = m_current;
    }
    // A document has one root, so at the top level an element can be added only while there is
    // none.
    if (parent == 0 && HasRootElement()) return false;
    const Position& p = At(parent);
    if (parent != 0 && Level(p) + 1 > kMaxLevel) return false;
    // Without a remembered neighbour the element goes before the first child or after the last,
    // the last being the first child's prevSibling.
    if (neighbour == 0 && p.firstChild != 0)
        neighbour = static_cast<uint32_t>(insertBefore ? p.firstChild : At(p.firstChild).prevSibling);

    const bool emptyParent = parent != 0 && EndTagLength(p) == 0;
    // Measured now because it is needed again after the text has changed.
    const size_t parentNameLength = parent != 0 ? TagNameLength(parent) : 0;
    // Splitting "<p/>" gives the parent an end tag, which has to fit into its 10 bits too.
    if (emptyParent && parentNameLength + 3 > kMaxEndTagLength) return false;

    // Where the element goes.
    size_t offset = 0;
    if (neighbour != 0) {
        const Position& n = At(neighbour);
        offset = static_cast<size_t>(n.start) + (insertBefore ? 0 : static_cast<size_t>(n.length));
    } else if (parent == 0) {
        offset = insertBefore ? 0 : m_text.size();
    } else if (emptyParent) {
        // Offset of the '/' in "/>", the byte that gets replaced.
        offset = static_cast<size_t>(p.start) + StartTagLength(p) - 2;
    } else {
        offset = static_cast<size_t>(p.start) +
                 (insertBefore ? StartTagLength(p) : static_cast<size_t>(p.length) - EndTagLength(p));
    }
    size_t skip = offset;
    while (skip < m_text.size() && IsSpace(static_cast<unsigned char>(m_text[skip]))) ++skip;
    // Blanks before the next tag or the end of the text are passed, so the element starts on the
    // line below. In "<r>\r\n<a/>\r\n</r>", adding after a moves the offset from 9 to 11, in front
    // of "</r>". If other text follows the blanks, the offset stays.
    if (skip == m_text.size() || m_text[skip] == '<') offset = skip;

    const bool hasText = text != nullptr && *text != '\0';
    std::string element = "<" + std::string(name);
    size_t elementLength = 0;
    if (hasText) {
        element += ">" + EscapeText(text, false) + "</" + name + ">";
    } else {
        element += "/>";
    }
    // Taken before the line break is added, since a record's length ends at the '>'.
    elementLength = element.size();
    element += "\r\n";

    std::string inserted;
    size_t replaced = 0;
    size_t lead = 0;  // bytes in front of the element's '<'
    // The '/' is replaced and the old '>' closes the new end tag. Adding b to "<p/>" replaces the
    // byte at 2 and gives "<p>\r\n<b/>\r\n</p>": the text grows by 11 to 15 bytes and b starts at
    // 2 + 3 = 5.
    if (emptyParent) {
        inserted =
            ">\r\n" + element + "</" + m_text.substr(static_cast<size_t>(p.start) + 1, parentNameLength);
        replaced = 1;
        // The two tags touch, as in "<p></p>", so a line break goes in first to put the child on
        // its own line.
        lead = 3;
    } else if (parent != 0 && StartTagLength(p) + EndTagLength(p) == static_cast<uint32_t>(p.length)) {
        offset = static_cast<size_t>(p.start) + StartTagLength(p);
        inserted = "\r\n" + element;
        lead = 2;
    } else {
        inserted = element;
    }
    const size_t delta = inserted.size() - replaced;
    // Checked before anything changes, because the offsets below are added up in int32_t.
    if (m_text.size() + delta > kMaxDocumentLength) return false;

    const uint32_t index = TakeIndex();  // may move segments: no Position references above this line
    m_text.replace(offset, replaced, inserted);

    // Everything after the insertion moves; every enclosing element grows.
    for (uint32_t i = 1; i < index; ++i) {
        Position& e = At(i);
        if (static_cast<size_t>(e.start) >= offset) e.start += static_cast<int32_t>(delta);
    }
    // Enclosing elements start before the offset, so the loop above left their start alone and
    // only their length changes.
    for (uint32_t a = parent; a != 0; a = static_cast<uint32_t>(At(a).parent))
        At(a).length += static_cast<int32_t>(delta);
    At(0).length = static_cast<int32_t>(m_text.size());

    Position& x = At(index);
    x.start = static_cast<int32_t>(offset + lead);
    x.length = static_cast<int32_t>(elementLength);
    // "<b>" is the name plus 2 bytes, "<b/>" the name plus 3, and "</b>" the name plus 3.
    SetTagLengths(x, static_cast<uint32_t>(nameLength + (hasText ? 2 : 3)),
                  hasText ? static_cast<uint32_t>(nameLength + 3) : 0);
    // Must come before linking, which may add kFirstSibling to this field.
    x.levelFlags = parent != 0 ? Level(At(parent)) + 1 : 0;
    if (neighbour == 0)
        LinkLast(parent, index);
    else if (insertBefore)
        LinkBefore(parent, neighbour, index);
    else
        LinkAfter(neighbour, index);
    if (emptyParent) {
        Position& q = At(parent);
        // The parent's start tag lost its '/', so it is one byte shorter, and its end tag length
        // is no longer 0. For "<p/>" the lengths go from 4 and 0 to 3 and 4.
        SetTagLengths(q, StartTagLength(q) - 1, static_cast<uint32_t>(parentNameLength + 3));
    }

    // With asChild the cursor stays on the parent and only the remembered child changes; otherwise
    // the new element becomes current, ready for EnterElement or for a further sibling.
    if (asChild) {
        m_child = index;
    } else {
        m_current = index;
        m_child = 0;
        m_nodeType = 1;
    }
    return true;
}

}  // namespace kelo
