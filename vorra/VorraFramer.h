#pragma once
// Finds message boundaries in a hub connection's byte stream. The wire has no length field, so each
// message ends where its own bytes say: a plain or routed message at the zero byte its sender appends
// (searched after the type, or after the routed header), a control document at the end of its root
// element, or at a zero byte inside it; a peer-set document from a server also takes the zero byte
// that follows it.
// An unfinished message is held until its end arrives; a message longer than the size cap gives the stream
// up, whether it is still unfinished or ends in the bytes that passed the cap.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "vorra/Vorra"

namespace vorra {

class CVorraFramer {
public:
    static constexpr size_t kDefaultMaxMessage = kVorraMaxMessage;
    // Control documents are a few hundred bytes; the cap also bounds the rescans of an unfinished one.
    static constexpr size_t kMaxControlMessage = 4 << 10;

    // Only a server sends peer-set documents, so only a client's framer looks for their zero byte.
    enum Side { kFromServer, kFromClient };
    explicit CVorraFramer(Side side, size_t maxMessage = kDefaultMaxMessage)
        : m_side(side), m_maxMessage(maxMessage) {}

    void Append(const char* data, size_t length);

    enum Result { kNone, kMessage, kOverflow };
    // On kMessage, message views the whole message (type included) until the next call.
    Result Next(std::string_view& message);

    size_t Buffered() const { return m_buffer.size() - m_start; }
    // The type of the message that comes next, once its four bytes are there.
    bool PendingType(uint32_t& type) const;

private:
    // Length of the control document starting at the buffer's message start, 0 while unfinished.
    size_t ControlLength(std::string_view pending) const;

    Side m_side;
    size_t m_maxMessage;
    std::string m_buffer;
    size_t m_start = 0;    // where the unfinished message begins
    size_t m_scanned = 0;  // bytes of it already searched for a zero byte
};

// Length of the root element (from the buffer's start) when it is complete, else 0. rootTag receives
// the text of the root start tag.
size_t FindRootEnd(std::string_view text, std::string_view& rootTag);
// The value of the attribute name in a start tag, or false when it has none.
bool FindAttribute(std::string_view startTag, std::string_view name, std::string_view& value);

}  // namespace vorra
