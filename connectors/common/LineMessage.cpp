/*
 * Reads and writes messages of name=value fields joined by '&', one message to a line.
 * LineFramer::Feed cuts incoming bytes into lines of limited length and hands them to a handler;
 * SplitLineFields turns a line into fields, and BuildLine makes a line from them. Neither of those
 * two decodes or encodes values, so that is left to the caller, with LineFieldDecode and
 * LineFieldEncode.
 */
#include "connectors/common/LineMessage.h"

namespace kelo {
namespace {

// Only the first '=' separates, so "a=b=c" gives a the value "b=c". A part without '=' becomes its
// own value, and a repeated name keeps the last value.
void AddPart(std::string_view part, LineFields& fields) {
    size_t equals = part.find('=');
    if (equals == std::string_view::npos) {
        fields[std::string(part)] = std::string(part);
        return;
    }
    fields[std::string(part.substr(0, equals))] = std::string(part.substr(equals + 1));
}

// For '7' this is 55 - 48 = 7. A letter is first made upper case, so 'a' becomes 65 - 55 = 10.
// Other characters are not refused.
int HexValue(unsigned char c) {
    return c <= 64 ? c - 48 : (c & ~0x20) - 55;
}

}  // namespace

size_t SplitLineFields(std::string_view line, LineFields& fields) {
    fields.clear();
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t start = 0;
    for (size_t amp = line.find('&'); amp != std::string_view::npos; amp = line.find('&', start)) {
        AddPart(line.substr(start, amp - start), fields);
        start = amp + 1;
    }
    // Compared without sign, as the format always did: an empty text keeps its one empty part.
    if (start < line.size() - 1) AddPart(line.substr(start), fields);
    // Counts distinct names, not parts: "a=1&a=22" gives 1.
    return fields.size();
}

// A missing field and an empty one both give an empty text.
std::string GetLineField(const std::string& name, const LineFields& fields) {
    auto found = fields.find(name);
    return found == fields.end() ? std::string() : found->second;
}

std::string LineFieldDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // A '%' without two characters after it is copied as it is, so "50%" stays unchanged.
        if (text[i] == '%' && i + 2 < text.size()) {
            int value = 16 * HexValue(static_cast<unsigned char>(text[i + 1])) +
                        HexValue(static_cast<unsigned char>(text[i + 2]));
            out.push_back(static_cast<char>(static_cast<unsigned>(value) & 0xFF));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

std::string LineFieldEncode(std::string_view text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // Unsigned, because a negative char would index outside kHex.
    for (unsigned char c : text) {
        if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        }
    }
    return out;
}

std::string BuildLine(std::string_view name,
                      std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
    std::string line = "MsgID=";
    line += name;
    for (const auto& [field, value] : fields) {
        line += '&';
        line += field;
        line += '=';
        line += value;
    }
    line += "\r\n";
    return line;
}

// The state lives in members, so a line, or even its "\r\n", may be split between two calls. A
// '\n' without '\r' before it is ordinary data.
void LineFramer::Feed(const char* data, size_t size, const LineHandler& onLine) {
    for (size_t i = 0; i < size; ++i) {
        const char c = data[i];
        if (m_zeroEnds && c == '\0') {
            if (m_skipping) {
                m_skipping = false;
            } else {
                if (!m_pending.empty() && m_pending.back() == '\r') m_pending.pop_back();
                Emit(onLine);
            }
            m_lastCr = false;
            continue;
        }
        if (c == '\n' && m_lastCr) {
            if (m_skipping) {
                m_skipping = false;
            } else {
                m_pending.pop_back();
                Emit(onLine);
            }
            m_lastCr = false;
            continue;
        }
        m_lastCr = c == '\r';
        // The rest of an overlong line is thrown away, but m_lastCr is still kept up to date so
        // that its end is found.
        if (m_skipping) continue;
        m_pending.push_back(c);
        // The '\r' that may begin the line end does not count.
        if (m_pending.size() > m_maxLine + (m_lastCr ? 1 : 0)) {
            m_pending.clear();
            m_skipping = true;
            ++m_dropped;
        }
    }
}

void LineFramer::Emit(const LineHandler& onLine) {
    if (m_pending.empty()) return;
    // The line is moved out first, so a handler that calls Reset does not change the text it is
    // reading.
    std::string line;
    line.swap(m_pending);
    if (onLine) onLine(line);
}

void LineFramer::Reset() {
    m_pending.clear();
    m_skipping = false;
    m_lastCr = false;
}

}  // namespace kelo
