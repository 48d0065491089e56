#pragma once
// A light XML document: the text is kept as one buffer and a table of element positions (byte offsets
// into it) is built by a single parsing pass. Navigation moves a cursor over that table; attribute
// values and element texts are cut out of the buffer only when asked for. Offsets, error texts and the
// bytes that AddElement inserts are visible to callers, so the behaviour here is exact, not "any XML".
//
// Limits that the packed position records impose (a document beyond them is refused with an error, not
// stored with wrapped offsets): text shorter than 2 GiB, start tags shorter than 1 MiB, end tags of at
// most 1023 bytes, nesting levels up to 65535. Nothing recurses on the depth of the input.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kelo {

class CXmlDocument {
public:
    CXmlDocument();
    ~CXmlDocument();
    CXmlDocument(const CXmlDocument&) = delete;
    CXmlDocument& operator=(const CXmlDocument&) = delete;

    // Replaces the text (null means empty) and parses it; true when it holds a well-formed root element.
    // The cursor goes back to the top level with no current element.
    bool SetDocument(const char* text);
    // Moves to the next element among the cursor parent's children whose tag name matches name
    // (without regard to case; "item[..." and "item/..." select elements named item). Null or empty
    // name: the next element whatever its name. On failure the cursor does not move.
    bool FindElement(const char* name);
    // The current element becomes the parent whose children FindElement walks.
    bool EnterElement();
    // Decoded value of a quoted attribute of the current element; an empty name gives the name of the
    // first attribute.
    std::string GetAttribute(const char* name) const;
    // Decoded text of the current element when it has an end tag and no child elements.
    std::string GetData() const;

    // Inserts "<name>text</name>\r\n" (or "<name/>\r\n") next to the current element, or with asChild
    // among the current element's children, and keeps every position in step with the text.
    bool AddElement(const char* name, const char* text, bool insertBefore, bool asChild);
    std::string GetTagName() const;
    bool HasRootElement() const;

    const std::string& GetDocumentText() const { return m_text; }
    // Message of the last parse; empty after a successful one.
    const std::string& GetError() const { return m_error; }

    // '<', '&' and '>' become references; with quotes also the apostrophe and the double quote.
    static std::string EscapeText(const char* text, bool quotes);

private:
    friend struct XmlDocumentProbe;  // test access to the position records

    struct Position {
        int32_t start;        // offset of the start tag's '<'
        int32_t length;       // up to the end tag's '>' inclusive (start tag only for "<x/>")
        uint32_t tagLengths;  // start tag length in the low 22 bits, end tag length in the high 10
        uint32_t levelFlags;  // nesting level in the low 16 bits, kFirstSibling
        int32_t parent;       // index of the enclosing element, 0 for the root
        int32_t firstChild;   // 0 when none
        int32_t nextSibling;  // 0 for the last sibling
        int32_t prevSibling;  // the first sibling's previous is the last sibling
    };
    static_assert(sizeof(Position) == 32);

    static constexpr uint32_t kFirstSibling = 0x80000;
    static constexpr uint32_t kSegmentBits = 16;
    static constexpr uint32_t kSegmentSize = 1u << kSegmentBits;

    static uint32_t StartTagLength(const Position& p) { return p.tagLengths & 0x3FFFFF; }
    static uint32_t EndTagLength(const Position& p) { return p.tagLengths >> 22; }
    static uint32_t Level(const Position& p) { return p.levelFlags & 0xFFFF; }
    static void SetTagLengths(Position& p, uint32_t startLength, uint32_t endLength) {
        p.tagLengths = startLength | (endLength << 22);
    }

    Position& At(uint32_t index) { return m_segments[index >> kSegmentBits][index & (kSegmentSize - 1)]; }
    const Position& At(uint32_t index) const {
        return m_segments[index >> kSegmentBits][index & (kSegmentSize - 1)];
    }

    bool Parse();
    void ReservePositions(uint32_t count);
    uint32_t TakeIndex();
    void ClearTopRecord();
    void ClearCursor();
    void LinkLast(uint32_t parent, uint32_t index);
    void LinkAfter(uint32_t sibling, uint32_t index);
    void LinkBefore(uint32_t parent, uint32_t sibling, uint32_t index);
    size_t TagNameLength(uint32_t index) const;
    std::string Decode(size_t begin, size_t end) const;

    std::string m_text;
    std::string m_error;

    std::vector<std::unique_ptr<Position[]>> m_segments;
    uint32_t m_reserved = 0;  // records allocated over all segments
    uint32_t m_nextFree = 1;

    // Cursor.
    uint32_t m_parent = 0;
    uint32_t m_current = 0;
    uint32_t m_child = 0;
    int m_nodeType = 0;
};

}  // namespace kelo
