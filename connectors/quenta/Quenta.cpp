/*
 * Turns the host's calls into request lines for a message server and the server's lines into host
 * callbacks. Requests go through Request into the socket's queue, which also accepts them before a
 * connection exists and after one is lost; they leave in order once connected. Received lines come
 * back through OnReceive, which stores the token that later requests carry and picks the callback
 * by MsgID. Start must come first for anything to be sent, and Stop tries to push out what is
 * queued before it closes.
 */
#include "connectors/quenta/Quenta.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/MessageLoop.h"
#include "platform/Settings.h"
#include "platform/Trace.h"

namespace kelo {
namespace {

constexpr long long kKeepAliveMs = 120000;
// As an array, its sizeof counts the terminator: 17 characters and the zero byte make 18 bytes.
constexpr char kKeepAlive[] = "MsgID=KeepAlive\r\n";

// A value that could add fields or end the line, on the server's side too (it cuts at a zero byte).
bool BreaksLine(const std::string& value) {
    // The explicit length 4 keeps the zero byte in the set; without it the string would end before
    // that byte. An equals sign is let through, so a password "p=w" goes out unchanged.
    return value.find_first_of(std::string("&\r\n\0", 4)) != std::string::npos;
}

// Takes the first IPv4 result and leaves it in network order, as Connect expects. getaddrinfo is
// synchronous, so a slow lookup holds the calling thread.
bool ResolveIPv4(const std::string& host, uint32_t& address) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (host.empty() || getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return false;
    address = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
    freeaddrinfo(found);
    return true;
}

}  // namespace

CQuenta::CQuenta(IQuentaCallback* callback) : m_callback(callback) {
    m_socket.SetNotify(this);
}

// The timer's lambda holds this, so it must end before the object does. Unlike Stop, nothing is
// flushed here.
CQuenta::~CQuenta() {
    StopKeepAlive();
    m_socket.Close();
}

// True means only that connecting has begun; the outcome comes later through OnConnected. Lines
// queued earlier, the user and the token survive a new Start. After false the previous connection
// is gone too.
bool CQuenta::Start(const std::string& host, int port) {
    Trace("CQuenta::Start()");
    // A second Start ends the first connection and its keep-alive.
    StopKeepAlive();
    m_running = false;
    if (m_socket.IsOpen()) m_socket.Close();
    uint32_t address = 0;
    if (port <= 0 || port > 65535 || !ResolveIPv4(host, address)) {
        Trace("CQuenta::Start(): the message server's address does not resolve");
        return false;
    }
    if (!m_socket.Connect(address, port)) {
        Trace("CQuenta::Start(): connect failed (%d)", errno);
        return false;
    }
    m_running = true;
    long long period = Settings::GetInt("MessageServerKeepAliveMs", kKeepAliveMs);
    // A period out of range falls back to the default instead of being clamped: 5 gives 120000,
    // not 10.
    if (period < 10 || period > 86400000) period = kKeepAliveMs;
    // The period counts from here, not from the moment the connection is made.
    m_keepAliveTimer = SetThreadTimer(static_cast<UINT>(period), [this](UINT_PTR) { KeepAlive(); });
    return true;
}

bool CQuenta::Stop() {
    Trace("CQuenta::Stop()");
    // Cleared first, so a keep-alive can no longer be written once stopping has begun.
    m_running = false;
    StopKeepAlive();
    // The host's last requests (the sign-out's LogoutID) go out when the socket takes them at once.
    m_socket.Flush();
    // A line only partly sent is dropped here, while whole lines still queued wait for the next
    // Start.
    m_socket.Close();
    return true;
}

void CQuenta::StopKeepAlive() {
    if (m_keepAliveTimer) KillThreadTimer(m_keepAliveTimer);
    m_keepAliveTimer = 0;
}

// On the Start thread, so it never overlaps a queued line; skipped while lines wait or nothing is connected.
void CQuenta::KeepAlive() {
    if (!m_running || !m_socket.IsConnected() || !m_socket.IsIdle()) return;
    m_socket.WriteNow(std::string(kKeepAlive, sizeof kKeepAlive));  // with its zero byte
}

// True says the line was queued, not that it was sent.
bool CQuenta::Request(std::string line) {
    m_socket.Queue(std::move(line));
    return true;
}

bool CQuenta::Login(const std::string& serviceType, const std::string& user, const std::string& password) {
    if (BreaksLine(serviceType) || BreaksLine(user) || BreaksLine(password)) return false;
    // Stored only after the checks, so a refused call leaves the earlier name. OnReceive passes it
    // to OnLogin, because it reads no user from the reply.
    m_user = user;
    return Request(BuildLine("LoginRq", {{"ServiceType", serviceType}, {"User", user}, {"Pwd", password}}));
}

bool CQuenta::LoginST(const std::string& serviceType, const std::string& serviceTicket,
                      const std::string& userId) {
    if (BreaksLine(serviceType) || BreaksLine(serviceTicket) || BreaksLine(userId)) return false;
    m_user = userId;
    return Request(
        BuildLine("LoginRqST", {{"ServiceType", serviceType}, {"ST", serviceTicket}, {"UserID", userId}}));
}

void CQuenta::Logout() {
    // A number in decimal cannot break the line, so no check is needed. The token itself is kept.
    Request(BuildLine("LogoutID", {{"Token", std::to_string(m_token)}}));
}

bool CQuenta::SendMsg(const std::string& to, const std::string& message) {
    if (BreaksLine(to) || BreaksLine(message)) return false;
    // The token is written into the line now, not when it is sent: a message queued before the
    // first LoginRs carries 0.
    return Request(BuildLine("UpMsgRq", {{"Token", std::to_string(m_token)}, {"To", to}, {"Msg", message}}));
}

bool CQuenta::HistoryMsg() {
    return Request(BuildLine("HisMsgRq", {{"Token", std::to_string(m_token)}}));
}

void CQuenta::OnReceive(const std::string& text) {
    LineFields fields;
    if (SplitLineFields(text, fields) == 0) return;
    const std::string id = GetLineField("MsgID", fields);
    if (id == "LoginRs") {
        // Set before the callback, so a request made inside OnLogin already carries the new token.
        // A missing or non-numeric value gives 0: "Result=7" alone reports 7 and leaves the token
        // 0.
        m_token = static_cast<int32_t>(std::atol(GetLineField("Token", fields).c_str()));
        int32_t result = std::atoi(GetLineField("Result", fields).c_str());
        if (m_callback) m_callback->OnLogin(m_user, &result);
    } else if (id == "DownMsg") {
        // Decoded only after the split, so an escaped separator stays inside its field:
        // "a%26b%3Dc" arrives as "a&b=c". The UpMsgRs text below is passed on undecoded.
        if (m_callback)
            m_callback->OnDownMsg(GetLineField("MsgType", fields),
                                  LineFieldDecode(GetLineField("Msg", fields)));
    } else if (id == "UpMsgRs") {
        if (m_callback)
            m_callback->OnUpMsgResult(GetLineField("To", fields), GetLineField("Msg", fields),
                                      std::atoi(GetLineField("Result", fields).c_str()));
    }
}

// The timer keeps running, but KeepAlive does nothing while the socket is not connected.
void CQuenta::OnClose(int error) {
    // No reconnection and no report to the host.
    Trace("CQuenta: the message server closed the connection (%d)", error);
}

void CQuenta::OnConnected(int error) {
    if (error == 0)
        Trace("CQuenta: connected");
    else
        Trace("CQuenta: connection failed (%s)", std::strerror(error));
}

}  // namespace kelo
