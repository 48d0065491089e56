#pragma once
// A hub peer for tests that speaks the hub's wire by hand over a plain TCP socket, independently of the
// hub library: it plays the engine or the instant-messaging client against a running hub server.
//
// Wire, as the server writes it: a big-endian 32-bit type, then the body. Type 8 bodies are control
// documents: the authentication answer ends at "</vorra>", a peer-set document is followed by one zero
// byte. Other types are FenwoCommand documents whose sender put one zero byte after the text.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace hubpeer {

using namespace std::chrono_literals;

struct WireMessage {
    uint32_t type = 0;
    std::string body;  // for type 8 the document; for other types the text before the zero byte
};

class HubWirePeer {
public:
    HubWirePeer() = default;
    ~HubWirePeer();
    HubWirePeer(const HubWirePeer&) = delete;
    HubWirePeer& operator=(const HubWirePeer&) = delete;

    // TCP connection to 127.0.0.1:port.
    bool Connect(int port);
    // The waits below take the test's own time unless given a time-out (tests/support/TestTime.h): a short
    // one for what may rightly never come.

    // Sends the authentication request and waits for the server's answer. False when the server closes
    // the connection instead (a refused identity) or nothing comes within the time-out.
    bool Authenticate(int32_t id, const std::string& identity,
                      std::optional<std::chrono::milliseconds> timeout = {});
    // A client's plain message: type, data, one zero byte.
    bool SendPlain(uint32_t type, const std::string& data);
    // Raw bytes, for tests that misbehave on purpose.
    bool SendRaw(const std::string& bytes);

    // The next message, peer-set documents included; nothing on time-out or close.
    std::optional<WireMessage> Receive(std::optional<std::chrono::milliseconds> timeout = {});
    // The next message of the given type; others are skipped.
    std::optional<WireMessage> ReceiveType(uint32_t type,
                                           std::optional<std::chrono::milliseconds> timeout = {});
    // True when the server closed the connection within the time-out (messages before the close are
    // skipped).
    bool WaitClosed(std::optional<std::chrono::milliseconds> timeout = {});
    // True when nothing at all arrives within the period.
    bool QuietFor(std::chrono::milliseconds period);
    bool Closed() const { return m_closed; }
    void Close();

private:
    // Reads more bytes into the buffer; false on time-out or close.
    bool Fill(std::chrono::steady_clock::time_point deadline);
    std::optional<WireMessage> ReceiveUntil(std::chrono::steady_clock::time_point deadline);
    // Takes one whole message from the buffer when it holds one.
    std::optional<WireMessage> TakeMessage();

    int m_fd = -1;
    bool m_closed = false;
    std::string m_buffer;
    // How far the buffer holds no zero byte (for the message being read).
    size_t m_searched = 0;
};

// The same bytes the authentication request carries.
std::string AuthenticationRequest(int32_t id, const std::string& identity);

// Each widget part of a message delivery document, in order: the widget's id (as written) and the first
// character of its text (0 for an empty one). Found by hand, since the reader takes long over documents of
// megabytes that hold hundreds of thousands of CDATA sections.
std::vector<std::pair<std::string, char>> DeliveredParts(const std::string& document);

}  // namespace hubpeer
