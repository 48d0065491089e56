// Parses arbitrary bytes, then drives the cursor, the readers and AddElement with the rest of the input.
// Besides the sanitizers it checks that the position records always agree with the text, and that
// after AddElement on a well-formed document they equal those of a fresh parse of the new text.

#include <fuzzer/FuzzedDataProvider.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/XmlDocument.h"
#include "foundation/tests/XmlDocumentProbe.h"

namespace {

// Prints the reason and the whole document before aborting, so that a crash report shows the text
// that broke the rule. Because it calls abort directly instead of using assert, the check also
// runs in builds that define NDEBUG.
void Check(bool condition, const char* what, const kelo::CXmlDocument& doc) {
    if (condition) return;
    std::fprintf(stderr, "%s\n--- document ---\n%s\n", what, doc.GetDocumentText().c_str());
    std::abort();
}

// Walk reports a mismatch between records and text through fault, which must stay empty for every
// document, even one that did not parse. Only a well-formed text can be parsed again, so the
// comparison with a fresh document is skipped for the others.
void CheckRecords(const kelo::CXmlDocument& doc, bool wellFormed) {
    std::string fault;
    const auto edited = kelo::XmlDocumentProbe::Walk(doc, &fault);
    if (!fault.empty()) std::fprintf(stderr, "%s\n", fault.c_str());
    Check(fault.empty(), "records disagree with the text", doc);
    if (!wellFormed) return;
    kelo::CXmlDocument fresh;
    Check(fresh.SetDocument(doc.GetDocumentText().c_str()), "edited document no longer parses", doc);
    Check(kelo::XmlDocumentProbe::Walk(fresh, &fault) == edited, "edited records differ from a fresh parse",
          doc);
}

// About half of the names come from the fixed list, which makes repeated and findable names likely
// and also includes an empty name and names with brackets or a slash. The rest are arbitrary
// strings of at most 12 bytes.
std::string Name(FuzzedDataProvider& in) {
    static const char* const kNames[] = {"a", "B", "item", "x[1]", "a/b", "", "root"};
    if (in.ConsumeBool()) return kNames[in.ConsumeIntegralInRange<size_t>(0, std::size(kNames) - 1)];
    return in.ConsumeRandomLengthString(12);
}

// A well-formed document built from the input, so that edits of valid trees are reached often.
std::string BuildDocument(FuzzedDataProvider& in) {
    static const char* const kPieces[] = {" ",    "\r\n", "text", "&amp;", "<!--c-->", "<![CDATA[<x>]]>",
                                          "<?p?>"};
    std::string doc = in.ConsumeBool() ? "<?xml version=\"1.0\"?>\n" : "";
    std::vector<std::string> open;
    const int count = in.ConsumeIntegralInRange<int>(1, 40);
    for (int i = 0; i < count; ++i) {
        const int what = in.ConsumeIntegralInRange<int>(0, 3);
        // With no element open, a new one is started whatever the choice was, so text, comments
        // and closing tags land only inside the root.
        if (open.empty() || what == 0) {
            std::string name = Name(in);
            if (name.empty() || !std::isalpha(static_cast<unsigned char>(name[0])))
                name = "e" + std::to_string(i);
            // Cuts the name at the first character that would end it inside a tag: "a/b" becomes
            // "a", while "x[1]" stays whole. The first character is a letter by now, so the cut
            // cannot leave an empty name.
            name = name.substr(0, name.find_first_of(" \t\r\n/><\"'"));
            const bool empty = in.ConsumeBool();
            doc += "<" + name + (in.ConsumeBool() ? " v='1'" : "") + (empty ? "/>" : ">");
            if (!empty) open.push_back(name);
            // An empty element with nothing open was the root itself. Going on would add a second
            // root and make the text malformed; the same holds for the break after a closing tag.
            if (empty && open.empty()) break;
        } else if (what == 1) {
            doc += "</" + open.back() + ">";
            open.pop_back();
            if (open.empty()) break;
        } else {
            doc += kPieces[in.ConsumeIntegralInRange<size_t>(0, std::size(kPieces) - 1)];
        }
    }
    // The piece count can run out while elements are still open, so they are closed here,
    // innermost first.
    while (!open.empty()) {
        doc += "</" + open.back() + ">";
        open.pop_back();
    }
    return doc;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    // A string of random length may end before the input does, and the bytes left over choose the
    // steps below.
    const std::string text = in.ConsumeBool() ? BuildDocument(in) : in.ConsumeRandomLengthString(size);
    kelo::CXmlDocument doc;
    bool wellFormed = doc.SetDocument(text.c_str());
    Check(wellFormed == doc.HasRootElement(), "parse result and root disagree", doc);
    Check(wellFormed == doc.GetError().empty(), "parse result and error text disagree", doc);
    if (wellFormed) CheckRecords(doc, true);

    // The step limit bounds the time for one input, since each added element makes every later
    // check walk and parse a longer text.
    for (int steps = 0; steps < 64 && in.remaining_bytes() > 0; ++steps) {
        switch (in.ConsumeIntegralInRange<int>(0, 7)) {
            case 0: {
                const bool null = in.ConsumeBool();
                const std::string name = Name(in);
                doc.FindElement(null ? nullptr : name.c_str());
                break;
            }
            case 1:
                doc.EnterElement();
                break;
            case 2: {
                const std::string name = Name(in);
                doc.GetAttribute(name.c_str());
                break;
            }
            case 3:
                doc.GetData();
                break;
            case 4:
                doc.GetTagName();
                break;
            // Two of the eight choices lead here, so edits are tried twice as often as any single
            // other step.
            case 5:
            case 6: {
                const std::string name = Name(in);
                const std::string value = in.ConsumeRandomLengthString(16);
                const bool before = in.ConsumeBool();
                const bool asChild = in.ConsumeBool();
                // Must be read before AddElement, which may itself create the root.
                const bool hadRoot = doc.HasRootElement();
                if (doc.AddElement(name.c_str(), value.c_str(), before, asChild)) {
                    Check(doc.HasRootElement(), "added element but no root", doc);
                    // A new root in a text that did not parse stays as broken as that text.
                    wellFormed = wellFormed || (!hadRoot && text.find('<') == std::string::npos);
                    CheckRecords(doc, wellFormed);
                }
                break;
            }
            case 7: {
                const bool again = doc.SetDocument(doc.GetDocumentText().c_str());
                Check(!wellFormed || again, "well-formed text no longer parses", doc);
                // A malformed text may parse after edits, so the flag follows the newest result in
                // both directions.
                wellFormed = again;
                break;
            }
        }
    }
    return 0;
}
