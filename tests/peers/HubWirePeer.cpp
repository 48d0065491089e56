#include "tests/peers/HubWirePeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>

#include "tests/support/TestTime.h"

namespace hubpeer {
namespace {

constexpr uint32_t kControlType = 8;
constexpr std::string_view kControlEnd = "</vorra>";

std::string TypeBytes(uint32_t type) {
    return {char(type >> 24), char(type >> 16), char(type >> 8), char(type)};
}

}  // namespace

std::string AuthenticationRequest(int32_t id, const std::string& identity) {
    return TypeBytes(kControlType) + "<vorra type='auth'><item id='" + std::to_string(id) + "' hash='" +
           identity + "'/></vorra>";
}

HubWirePeer::~HubWirePeer() {
    Close();
}

void HubWirePeer::Close() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
}

bool HubWirePeer::Connect(int port) {
    Close();
    m_closed = false;
    m_buffer.clear();
    m_searched = 0;
    m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0) return false;
    int one = 1;
    setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

bool HubWirePeer::Authenticate(int32_t id, const std::string& identity,
                               std::optional<std::chrono::milliseconds> timeout) {
    if (!SendRaw(AuthenticationRequest(id, identity))) return false;
    std::optional<WireMessage> answer = ReceiveType(kControlType, timeout);
    return answer && answer->body == "<vorra type='auth'></vorra>";
}

bool HubWirePeer::SendPlain(uint32_t type, const std::string& data) {
    return SendRaw(TypeBytes(type) + data + std::string(1, '\0'));
}

bool HubWirePeer::SendRaw(const std::string& bytes) {
    if (m_fd < 0) return false;
    return send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

bool HubWirePeer::Fill(std::chrono::steady_clock::time_point deadline) {
    if (m_fd < 0 || m_closed) return false;
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) left = 0ms;
    pollfd p{m_fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[64 << 10];
    ssize_t got = recv(m_fd, chunk, sizeof chunk, 0);
    if (got <= 0) {
        m_closed = true;
        return false;
    }
    m_buffer.append(chunk, static_cast<size_t>(got));
    return true;
}

std::optional<WireMessage> HubWirePeer::TakeMessage() {
    if (m_buffer.size() < 4) return std::nullopt;
    WireMessage message;
    for (int i = 0; i < 4; ++i) message.type = (message.type << 8) | static_cast<unsigned char>(m_buffer[i]);
    size_t used = 0;
    if (message.type == kControlType) {
        size_t end = m_buffer.find(kControlEnd, 4);
        if (end == std::string::npos) return std::nullopt;
        end += kControlEnd.size();
        message.body = m_buffer.substr(4, end - 4);
        used = end;
        // Peer-set documents carry a zero byte after them; the authentication answer does not.
        if (message.body.find("type='set'") != std::string::npos) {
            if (m_buffer.size() <= end) return std::nullopt;
            used = end + 1;
        }
    } else {
        // Documents of megabytes come in many reads: each byte is searched once.
        size_t zero = m_buffer.find('\0', std::max<size_t>(4, m_searched));
        if (zero == std::string::npos) {
            m_searched = m_buffer.size();
            return std::nullopt;
        }
        message.body = m_buffer.substr(4, zero - 4);
        used = zero + 1;
    }
    m_buffer.erase(0, used);
    m_searched = 0;
    return message;
}

std::optional<WireMessage> HubWirePeer::Receive(std::optional<std::chrono::milliseconds> timeout) {
    return ReceiveUntil(kelo::test::WaitDeadline(timeout));
}

std::optional<WireMessage> HubWirePeer::ReceiveUntil(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        if (auto message = TakeMessage()) return message;
        if (!Fill(deadline)) return std::nullopt;
    }
}

std::optional<WireMessage> HubWirePeer::ReceiveType(uint32_t type,
                                                    std::optional<std::chrono::milliseconds> timeout) {
    const auto deadline = kelo::test::WaitDeadline(timeout);
    for (;;) {
        std::optional<WireMessage> message = ReceiveUntil(deadline);
        if (!message) return std::nullopt;
        if (message->type == type) return message;
    }
}

bool HubWirePeer::WaitClosed(std::optional<std::chrono::milliseconds> timeout) {
    const auto deadline = kelo::test::WaitDeadline(timeout);
    while (!m_closed) {
        if (!Fill(deadline) && !m_closed) return false;
    }
    return true;
}

bool HubWirePeer::QuietFor(std::chrono::milliseconds period) {
    if (!m_buffer.empty()) return false;
    auto deadline = std::chrono::steady_clock::now() + period;
    if (Fill(deadline)) return false;
    return !m_closed;
}

std::vector<std::pair<std::string, char>> DeliveredParts(const std::string& document) {
    std::vector<std::pair<std::string, char>> parts;
    const std::string widget = "<widget id=\"", text = "<![CDATA[";
    for (size_t at = document.find(widget); at != std::string::npos; at = document.find(widget, at + 1)) {
        const size_t id = at + widget.size(), idEnd = document.find('"', id);
        const size_t start = idEnd == std::string::npos ? idEnd : document.find(text, idEnd);
        if (start == std::string::npos) break;
        const size_t first = start + text.size();
        parts.emplace_back(
            document.substr(id, idEnd - id),
            first < document.size() && document.compare(first, 3, "]]>") != 0 ? document[first] : 0);
    }
    return parts;
}

}  // namespace hubpeer
