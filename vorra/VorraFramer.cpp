/*
 * Collects received bytes in one buffer and cuts them into messages. Append adds what a read
 * brought, and Next is then called until it has no whole message left. Taking a message only moves
 * m_start; a later Append removes the used bytes. Control documents are scanned as markup from
 * their start on each try, while other messages are searched for a zero byte from where the last
 * search stopped.
 */
#include "vorra/VorraFramer.h"

#include <cstring>

#include "vorra/VorraWire.h"

namespace vorra {

namespace {

constexpr size_t npos = std::string_view::npos;

// Looser than XML's own rule: quotes and '<' count as name characters too.
bool IsNameChar(char c) {
    return c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '/' && c != '>' && c != '=';
}

// End of a start tag (the index of its '>'), honouring quoted attribute values; npos when unfinished.
size_t StartTagEnd(std::string_view text, size_t from) {
    // Holds the quote that is open, or 0. In <a t="x>y"> the first '>' is inside quotes, so the
    // last one ends the tag; a quote of the other kind inside a value is plain text.
    char quote = 0;
    for (size_t i = from; i < text.size(); ++i) {
        char c = text[i];
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == '>') {
            return i;
        }
    }
    return npos;
}

}  // namespace

// Counts open elements without comparing their names. In "<a><b/></a>" the depth goes to 1, stays
// there for <b/>, and falls to 0 at </a>, which gives 11. rootTag may be set even when the result
// is 0.
size_t FindRootEnd(std::string_view text, std::string_view& rootTag) {
    int depth = 0;
    bool rootSeen = false;
    size_t i = 0;
    while ((i = text.find('<', i)) != npos) {
        std::string_view rest = text.substr(i);
        size_t end;
        // Comments and CDATA must be tested before the general "<!" case, because they may contain
        // '>' and tags that do not count.
        if (rest.starts_with("<!--")) {
            end = text.find("-->", i + 4);
            if (end == npos) return 0;
            i = end + 3;
        } else if (rest.starts_with("<![CDATA[")) {
            end = text.find("]]>", i + 9);
            if (end == npos) return 0;
            i = end + 3;
        } else if (rest.starts_with("<?")) {
            end = text.find("?>", i + 2);
            if (end == npos) return 0;
            i = end + 2;
        } else if (rest.starts_with("<!")) {
            end = text.find('>', i + 2);
            if (end == npos) return 0;
            i = end + 1;
        } else if (rest.starts_with("</")) {
            end = text.find('>', i + 2);
            if (end == npos) return 0;
            i = end + 1;
            // A closing tag ahead of the root is passed over and leaves the depth alone.
            if (rootSeen && --depth == 0) return i;
        } else {
            end = StartTagEnd(text, i + 1);
            if (end == npos) return 0;
            bool selfClosing = text[end - 1] == '/';
            if (!rootSeen) {
                rootSeen = true;
                rootTag = text.substr(i, end + 1 - i);
            }
            i = end + 1;
            // Depth 0 here means that the root itself is self-closing, as in <vorra/>.
            if (!selfClosing)
                ++depth;
            else if (depth == 0)
                return i;
        }
    }
    return 0;
}

bool FindAttribute(std::string_view tag, std::string_view name, std::string_view& value) {
    size_t i = 1;
    while (i < tag.size() && IsNameChar(tag[i])) ++i;  // element name
    while (i < tag.size()) {
        while (i < tag.size() && !IsNameChar(tag[i])) ++i;
        size_t nameStart = i;
        while (i < tag.size() && IsNameChar(tag[i])) ++i;
        std::string_view attr = tag.substr(nameStart, i - nameStart);
        while (i < tag.size() && (tag[i] == ' ' || tag[i] == '\t' || tag[i] == '\r' || tag[i] == '\n')) ++i;
        // A name without '=' is passed over, and the search goes on with the next name.
        if (i >= tag.size() || tag[i] != '=') continue;
        ++i;
        while (i < tag.size() && (tag[i] == ' ' || tag[i] == '\t' || tag[i] == '\r' || tag[i] == '\n')) ++i;
        if (i >= tag.size() || (tag[i] != '\'' && tag[i] != '"')) continue;
        char quote = tag[i++];
        size_t close = tag.find(quote, i);
        if (close == npos) return false;
        if (attr == name) {
            value = tag.substr(i, close - i);
            return true;
        }
        // Values are skipped whole, so text inside one cannot match: in <vorra a="type='x'"
        // type="set"> the type found is "set".
        i = close + 1;
    }
    return false;
}

void CVorraFramer::Append(const char* data, size_t length) {
    // Used bytes are removed only once they fill half the buffer, so an erase never moves more
    // bytes than it drops: with 600 of 1000 used, 400 move.
    if (m_start > 0 && m_start * 2 >= m_buffer.size()) {
        m_buffer.erase(0, m_start);
        m_start = 0;
    }
    m_buffer.append(data, length);
}

size_t CVorraFramer::ControlLength(std::string_view pending) const {
    std::string_view body = pending.substr(kTypeSize);
    size_t zero = body.find('\0');
    std::string_view rootTag;
    size_t rootEnd = FindRootEnd(body.substr(0, zero), rootTag);
    // A zero byte ends a document whose root is unfinished; without one, 0 asks for more bytes.
    if (rootEnd == 0) return zero == npos ? 0 : kTypeSize + zero + 1;
    // Peer-set documents are sent with one zero byte after them; other documents without.
    std::string_view type;
    if (m_side == kFromServer && (rootTag.starts_with("<vorra ") || rootTag.starts_with("<vorra\t")) &&
        FindAttribute(rootTag, "type", type) && EqualsNoCase(type, "set")) {
        // The zero byte may come in the next read. Returning now would leave it as the first byte
        // of the next message and shift that message's type by one.
        if (rootEnd == body.size()) return 0;
        if (body[rootEnd] == '\0') ++rootEnd;
    }
    return kTypeSize + rootEnd;
}

bool CVorraFramer::PendingType(uint32_t& type) const {
    if (m_buffer.size() - m_start < kTypeSize) return false;
    type = ReadType(m_buffer.data() + m_start);
    return true;
}

CVorraFramer::Result CVorraFramer::Next(std::string_view& message) {
    std::string_view pending(m_buffer.data() + m_start, m_buffer.size() - m_start);
    if (pending.size() < kTypeSize) return kNone;
    uint32_t type = ReadType(pending.data());
    size_t length = 0;
    if (type == kTypeControl) {
        length = ControlLength(pending);
        // An unfinished document may fill the cap exactly; one byte more gives the stream up.
        if (length == 0 && pending.size() > std::min(m_maxMessage, kMaxControlMessage)) return kOverflow;
    } else {
        // The header of a routed message can hold zero bytes, so the search starts behind it.
        // m_scanned spares a repeat: after 300 bytes without a zero byte, 200 more are searched
        // from 300 on.
        size_t from = std::max(type == kTypeRouted ? kRoutedHeaderSize : kTypeSize, m_scanned);
        if (pending.size() > from) {
            const void* zero = memchr(pending.data() + from, 0, pending.size() - from);
            if (zero) length = static_cast<const char*>(zero) - pending.data() + 1;
            m_scanned = pending.size();
        }
        if (length == 0 && pending.size() > m_maxMessage) return kOverflow;
    }
    if (length == 0) return kNone;
    // However the stream was cut: a message that ends in the read that passed the cap is too long as well.
    if (length > (type == kTypeControl ? std::min(m_maxMessage, kMaxControlMessage) : m_maxMessage))
        return kOverflow;
    message = pending.substr(0, length);
    // The bytes stay where they are, since message points into them.
    m_start += length;
    // The count is relative to the message start, so it must restart with each message.
    m_scanned = 0;
    return kMessage;
}

}  // namespace vorra
