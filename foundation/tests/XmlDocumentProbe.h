/*
 * Flattens the private record tree of a parsed document into a list of plain positions, checking
 * each record on the way. The walk starts at record 0, which stands for the document, and keeps
 * the pending records on an explicit stack, so deep nesting can't exhaust the call stack. It stops
 * at the first broken rule, and the list is then incomplete, so a caller has to look at the fault
 * before using the result.
 */
#pragma once
// Test access to CXmlDocument's position records: walks the element tree without recursion, checks
// the links and offsets against the text, and lists the elements in document order so that a document
// changed by AddElement can be compared with a fresh parse of its text.

#include <string>
#include <vector>

#include "foundation/XmlDocument.h"

namespace kelo {

struct XmlDocumentProbe {
    // Holds positions and level but no record numbers, since edited and freshly parsed documents
    // may number the same elements differently.
    struct Element {
        int start;
        int length;
        unsigned startTag;
        unsigned endTag;
        unsigned level;
        bool first;
        bool operator==(const Element&) const = default;
    };

    // Elements in document order; *fault names the first broken invariant (empty when none).
    static std::vector<Element> Walk(const CXmlDocument& doc, std::string* fault) {
        std::vector<Element> out;
        fault->clear();
        const std::string& text = doc.m_text;
        auto fail = [&](uint32_t index, const char* what) {
            // Later faults are often consequences of the first, so the first one is kept.
            if (fault->empty()) *fault = "record " + std::to_string(index) + ": " + what;
        };
        const auto& top = doc.At(0);
        // Link value 0 means "none", which works because record 0 is the document and can't be a
        // child or sibling.
        if (top.firstChild == 0) return out;
        if (static_cast<size_t>(top.length) != text.size()) fail(0, "document length");
        std::vector<uint32_t> stack{static_cast<uint32_t>(top.firstChild)};
        const uint32_t limit = doc.m_nextFree;
        while (!stack.empty() && fault->empty()) {
            const uint32_t index = stack.back();
            stack.pop_back();
            // A sound tree lists fewer than limit elements, as record 0 is not listed. Reaching
            // limit therefore means a record was visited twice, and this bound ends the walk on a
            // cycle.
            if (index == 0 || index >= limit || out.size() >= limit) {
                fail(index, "index out of range or cycle");
                break;
            }
            const auto& p = doc.At(index);
            const uint32_t parent = static_cast<uint32_t>(p.parent);
            const auto& up = doc.At(parent);
            const unsigned level = CXmlDocument::Level(p);
            const bool first = (p.levelFlags & CXmlDocument::kFirstSibling) != 0;
            out.push_back({p.start, p.length, CXmlDocument::StartTagLength(p), CXmlDocument::EndTagLength(p),
                           level, first});
            const size_t start = static_cast<size_t>(p.start);
            const size_t end = start + static_cast<size_t>(p.length);
            // Must come before the text is indexed below; a bad range would read outside the
            // string.
            if (p.start < 0 || p.length <= 0 || end > text.size()) {
                fail(index, "range outside the text");
                break;
            }
            if (text[start] != '<' || text[end - 1] != '>') fail(index, "range not on tag marks");
            if (CXmlDocument::StartTagLength(p) + CXmlDocument::EndTagLength(p) >
                static_cast<unsigned>(p.length))
                fail(index, "tag lengths exceed the element");
            // The start has to be strictly greater, because the parent's own start tag comes
            // first. Top-level elements have no enclosing range to compare with.
            if (parent != 0 && (p.start <= up.start || end > static_cast<size_t>(up.start) + up.length))
                fail(index, "not inside its parent");
            if (level != (parent == 0 ? 0 : CXmlDocument::Level(up) + 1)) fail(index, "level");
            if (first != (up.firstChild == static_cast<int32_t>(index))) fail(index, "first flag");
            // Sibling links are circular backwards only: for a, b, c the last nextSibling is 0,
            // while a's prevSibling is c. This lets the last child be reached from the first in
            // one step.
            const auto& head = doc.At(up.firstChild);
            if (p.nextSibling != 0) {
                const auto& next = doc.At(p.nextSibling);
                if (next.prevSibling != static_cast<int32_t>(index) || next.parent != p.parent)
                    fail(index, "next sibling link");
                if (next.start < p.start + p.length) fail(index, "sibling order");
            } else if (head.prevSibling != static_cast<int32_t>(index)) {
                fail(index, "first sibling does not point back to the last");
            }
            // Next sibling is visited after this element's children.
            if (p.nextSibling != 0) stack.push_back(static_cast<uint32_t>(p.nextSibling));
            if (p.firstChild != 0) stack.push_back(static_cast<uint32_t>(p.firstChild));
        }
        return out;
    }
};

}  // namespace kelo
