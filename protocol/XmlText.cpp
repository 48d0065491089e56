#include "protocol/XmlText.h"

#include <tinyxml.h>

#include <mutex>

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

}  // namespace

bool ParseXmlExact(TiXmlDocument& doc, const std::string& text) {
    KeepWhiteSpace();
    doc.Clear();
    doc.ClearError();
    // TinyXML steps over a whole UTF-8 sequence even when the text ends inside it; zero bytes after the
    // end keep such a step inside the buffer.
    std::string padded = text;
    padded.append(4, '\0');
    doc.Parse(padded.c_str(), nullptr, TIXML_ENCODING_UNKNOWN);
    return !doc.Error() && doc.RootElement() != nullptr;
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
