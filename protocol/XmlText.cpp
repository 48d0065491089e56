#include "protocol/XmlText.h"
#include "platform/BoundedFile.h"

#include <tinyxml.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>
#include <vector>

namespace kelo {

std::string XmlEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '\'':
                out += "&apos;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string CDataSections(std::string_view text) {
    static constexpr std::string_view kEnd = "]]>";
    std::string out = "<![CDATA[";
    size_t start = 0;
    for (size_t hit = text.find(kEnd); hit != std::string_view::npos; hit = text.find(kEnd, start)) {
        out.append(text.substr(start, hit + 2 - start));
        out += "]]><![CDATA[";
        start = hit + 2;
    }
    out.append(text.substr(start));
    out += "]]>";
    return out;
}

namespace {

void KeepWhiteSpace() {
    static std::once_flag once;
    std::call_once(once, [] { TiXmlBase::SetCondenseWhiteSpace(false); });
}

// Off from start-up, so that every TinyXML reader of the process sees the same texts whether or not a
// command has been read yet.
const bool g_whiteSpaceKept = (KeepWhiteSpace(), true);

// Follows TinyXML's reading step for step, without recursion and without building anything, to find
// how deep its recursive parser would go. It steps over characters as TinyXML does (UTF-8 lead bytes take
// their whole sequence, even over a quote or a '<'), ends where TinyXML ends, and treats its white space,
// names and letters with TinyXML's own tests.
class NestingScanner {
public:
    NestingScanner(std::string_view text, bool utf8, size_t limit)
        : m_text(text.substr(0, text.find('\0'))), m_utf8(utf8), m_limit(limit) {}

    size_t Run() {
        size_t i = 0;
        SkipWhiteSpace(i);
        std::vector<std::string_view> open;  // names of the open elements, innermost last
        size_t deepest = 0;
        for (;;) {
            SkipWhiteSpace(i);
            if (open.empty()) {
                if (At(i) != '<') return deepest;  // the document ends at anything else
            } else {
                if (At(i) == 0) return deepest;
                if (At(i) != '<') {
                    while (At(i) != 0 && At(i) != '<') i += CharLength(i);
                    if (At(i) == 0 || At(i + 1) == 0) return deepest;
                    continue;
                }
                if (Starts(i, "</")) {
                    std::string_view name = open.back();
                    if (!Starts(i + 2, name)) return deepest;
                    i += 2 + name.size();
                    SkipWhiteSpace(i);
                    if (At(i) != '>') return deepest;
                    ++i;
                    open.pop_back();
                    continue;
                }
            }
            if (StartsNoCase(i, "<?xml")) {
                if (!Declaration(i)) return deepest;
            } else if (Starts(i, "<!--")) {
                i += 4;
                while (At(i) != 0 && !Starts(i, "-->")) ++i;
                if (At(i) != 0) i += 3;
            } else if (Starts(i, "<![CDATA[")) {
                i += 9;
                while (At(i) != 0 && !Starts(i, "]]>")) ++i;
                if (At(i) == 0 || At(i + 3) == 0) return deepest;
                i += 3;
            } else if (!Starts(i, "<!") && (IsAlpha(At(i + 1)) || At(i + 1) == '_')) {
                ++i;
                SkipWhiteSpace(i);  // under UTF-8 this steps over byte order marks
                size_t nameStart = i;
                if (!ReadName(i)) return deepest;
                std::string_view name = m_text.substr(nameStart, i - nameStart);
                Tag tag = StartTag(i);
                if (tag == kStopped) return deepest;
                if (tag == kOpened) {
                    open.push_back(name);
                    deepest = std::max(deepest, open.size());
                    if (deepest > m_limit) return deepest;
                }
            } else {
                // Anything else starting with '<' is kept as an unknown node up to the next '>'.
                ++i;
                while (At(i) != 0 && At(i) != '>') ++i;
                if (At(i) == '>') ++i;
            }
        }
    }

private:
    enum Tag { kEmpty, kOpened, kStopped };

    unsigned char At(size_t i) const { return i < m_text.size() ? static_cast<unsigned char>(m_text[i]) : 0; }
    static bool IsWhiteSpace(unsigned char c) { return isspace(c) || c == '\n' || c == '\r'; }
    static bool IsAlpha(unsigned char c) { return c < 127 ? isalpha(c) : true; }
    static bool IsAlphaNum(unsigned char c) { return c < 127 ? isalnum(c) : true; }
    size_t CharLength(size_t i) const {
        size_t length = m_utf8 ? static_cast<size_t>(TiXmlBase::utf8ByteTable[At(i)]) : 1;
        return length ? length : 1;
    }
    bool Starts(size_t i, std::string_view tag) const {
        return i < m_text.size() && m_text.substr(i, tag.size()) == tag;
    }
    bool StartsNoCase(size_t i, std::string_view tag) const {
        if (i >= m_text.size() || m_text.size() - i < tag.size()) return false;
        for (size_t k = 0; k < tag.size(); ++k)
            if (tolower(At(i + k)) != tolower(static_cast<unsigned char>(tag[k]))) return false;
        return true;
    }
    void SkipWhiteSpace(size_t& i) const {
        while (At(i) != 0) {
            if (m_utf8 && At(i) == 0xEF &&
                ((At(i + 1) == 0xBB && At(i + 2) == 0xBF) || (At(i + 1) == 0xBF && At(i + 2) == 0xBE) ||
                 (At(i + 1) == 0xBF && At(i + 2) == 0xBF))) {
                i += 3;
                continue;
            }
            if (!IsWhiteSpace(At(i))) break;
            ++i;
        }
    }
    bool ReadName(size_t& i) const {
        if (!IsAlpha(At(i)) && At(i) != '_') return false;
        while (At(i) != 0 &&
               (IsAlphaNum(At(i)) || At(i) == '_' || At(i) == '-' || At(i) == '.' || At(i) == ':'))
            ++i;
        return true;
    }
    // One attribute, name="value"; false where TinyXML gives up.
    bool Attribute(size_t& i) const {
        SkipWhiteSpace(i);
        if (At(i) == 0 || !ReadName(i) || At(i) == 0) return false;
        SkipWhiteSpace(i);
        if (At(i) != '=') return false;
        ++i;
        SkipWhiteSpace(i);
        if (At(i) == 0) return false;
        unsigned char quote = At(i);
        if (quote == '\'' || quote == '"') {
            ++i;
            while (At(i) != 0 && At(i) != quote) i += CharLength(i);
            if (At(i) == 0) return false;
            ++i;
            return At(i) != 0;
        }
        while (At(i) != 0 && !IsWhiteSpace(At(i)) && At(i) != '/' && At(i) != '>') {
            if (At(i) == '\'' || At(i) == '"') return false;
            ++i;
        }
        return true;
    }
    // After an element's name: its attributes up to "/>" or ">".
    Tag StartTag(size_t& i) const {
        if (At(i) == 0) return kStopped;
        for (;;) {
            SkipWhiteSpace(i);
            if (At(i) == 0) return kStopped;
            if (At(i) == '/') {
                ++i;
                if (At(i) != '>') return kStopped;
                ++i;
                return kEmpty;
            }
            if (At(i) == '>') {
                ++i;
                return kOpened;
            }
            if (!Attribute(i) || At(i) == 0) return kStopped;
        }
    }
    bool Declaration(size_t& i) const {
        i += 5;
        while (At(i) != 0) {
            if (At(i) == '>') {
                ++i;
                return true;
            }
            SkipWhiteSpace(i);
            if (At(i) == 0) return false;
            if (StartsNoCase(i, "version") || StartsNoCase(i, "encoding") || StartsNoCase(i, "standalone")) {
                if (!Attribute(i)) return false;
            } else {
                while (At(i) != 0 && At(i) != '>' && !IsWhiteSpace(At(i))) ++i;
            }
        }
        return false;
    }

    std::string_view m_text;
    bool m_utf8;
    size_t m_limit;
};

bool StartsNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (tolower(static_cast<unsigned char>(text[i])) != tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

// The encoding TinyXML would settle on for an ordinary document: UTF-8 after a byte order mark, or when a
// leading declaration names UTF-8 or no encoding at all.
bool ReadsAsUtf8(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) return true;
    size_t start = text.find_first_not_of(" \t\r\n\v\f");
    if (start == std::string_view::npos || !StartsNoCase(text.substr(start), "<?xml")) return false;
    size_t end = text.find('>', start);
    if (end == std::string_view::npos) return false;
    std::string head(text.substr(start, end + 1 - start));
    head.append(4, '\0');
    TiXmlDocument doc;
    doc.Parse(head.c_str(), nullptr, TIXML_ENCODING_LEGACY);
    const TiXmlDeclaration* declaration = doc.FirstChild() ? doc.FirstChild()->ToDeclaration() : nullptr;
    if (!declaration) return false;
    std::string_view encoding = declaration->Encoding();
    return encoding.empty() || StartsNoCase(encoding, "UTF-8") || StartsNoCase(encoding, "UTF8");
}

}  // namespace

size_t XmlNestingDepth(std::string_view text, bool utf8, size_t limit) {
    return NestingScanner(text, utf8, limit).Run();
}

bool ParseXmlExact(TiXmlDocument& doc, const std::string& text) {
    KeepWhiteSpace();
    doc.Clear();
    doc.ClearError();
    std::string_view body(text.data(), strnlen(text.data(), text.size()));
    if (body.size() > kMaxXmlBytes) return false;
    bool utf8 = ReadsAsUtf8(body);
    // TinyXML's parser recurses on the nesting: a deep document would overflow the stack.
    if (XmlNestingDepth(body, utf8, kMaxXmlDepth) > kMaxXmlDepth) return false;
    // TinyXML steps over a whole UTF-8 sequence even when the text ends inside it; zero bytes after the
    // end keep such a step inside the buffer.
    std::string padded(body);
    padded.append(4, '\0');
    doc.Parse(padded.c_str(), nullptr, utf8 ? TIXML_ENCODING_UTF8 : TIXML_ENCODING_LEGACY);
    return !doc.Error() && doc.RootElement() != nullptr;
}

bool LoadXmlFileExact(TiXmlDocument& doc, const std::string& path, int* readError) {
    doc.Clear();
    doc.ClearError();
    std::string raw;
    int read = ReadBoundedFile(path, kMaxXmlBytes, raw);
    if (readError) *readError = read;
    if (read != 0) return false;
    // Line ends as TinyXML's own file reader leaves them.
    std::string text;
    text.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '\r') {
            text += raw[i];
            continue;
        }
        text += '\n';
        if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
    }
    return ParseXmlExact(doc, text);
}

bool ElementText(const TiXmlElement* element, std::string& text) {
    text.clear();
    if (!element) return false;
    bool found = false;
    for (const TiXmlNode* child = element->FirstChild(); child; child = child->NextSibling()) {
        if (const TiXmlText* piece = child->ToText()) {
            text += piece->ValueStr();
            found = true;
        }
    }
    return found;
}

}  // namespace kelo
