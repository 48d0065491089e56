/*
 * Keeps one process-wide record of the signed-in user and merges each session answer into it.
 * Parts an answer lacks keep their former values, and tickets accumulate by server name. The token
 * half of a context goes through the letter substitution and then the Base64 decoder. Nothing here
 * locks the record, so its creation, use and destruction must not overlap between threads.
 */
#include "engine/UserSession.h"

#include <array>
#include <memory>

#include "platform/Settings.h"

namespace kelo {

namespace {

std::unique_ptr<UserSession> g_session;

constexpr char kDefaultAlphabetFrom[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr char kDefaultAlphabetTo[] = "qazwsxedcrfvtgbyhnujmikolpQAZWSXEDCRFVTGBYHNUJMIKOLP1234567890";

bool IsAlnum(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// True when the text holds each ASCII letter and digit exactly once.
bool IsAlphabet(const std::string& text) {
    // With the length fixed at 62, refusing repeats and other characters is enough to prove that
    // none is missing.
    if (text.size() != 62) return false;
    std::array<bool, 256> seen{};
    for (unsigned char c : text) {
        if (!IsAlnum(c) || seen[c]) return false;
        seen[c] = true;
    }
    return true;
}

// Each setting falls back on its own, so a custom alphabet can be paired with a built-in one; both
// always have 62 characters.
std::string Alphabet(const char* setting, const char* builtIn) {
    std::string value = Settings::GetString(setting, builtIn);
    return IsAlphabet(value) ? value : builtIn;
}

int Base64Value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

void UserSession::ApplySessionAnswer(const SessionAnswer& answer) {
    // Sent at sign-out: nothing of the previous user may serve the next pages and data folders.
    if (answer.empty) {
        user.clear();
        verifyToken.clear();
        loginContext.clear();
        serverTickets.clear();
        return;
    }
    if (answer.user) user = *answer.user;
    if (answer.context) {
        const std::string& context = *answer.context;
        // "abc|xyz" decodes "abc" into verifyToken and stores "xyz" as it is; "abc|" leaves
        // loginContext alone, and a text without a bar leaves verifyToken alone.
        size_t bar = context.find('|');
        if (bar == std::string::npos) {
            loginContext = context;
        } else {
            verifyToken = context.substr(0, bar);
            DecodeVerifyText(verifyToken);
            if (bar + 1 < context.size()) loginContext = context.substr(bar + 1);
        }
    }
    for (const ServerTicket& ticket : answer.tickets) serverTickets[ticket.server] = ticket.ticket;
}

UserSession* GetUserSession() {
    // The pointer dies with DestroyUserSession, so fetch it anew rather than keep it.
    if (!g_session) g_session = std::make_unique<UserSession>();
    return g_session.get();
}

void DestroyUserSession() {
    g_session.reset();
}

void SubstituteVerifyAlphabet(std::string& text) {
    std::string from = Alphabet("VerifyAlphabetFrom", kDefaultAlphabetFrom);
    std::string to = Alphabet("VerifyAlphabetTo", kDefaultAlphabetTo);
    // The table replaces each character once: with the built-in alphabets 'A' becomes 'q' and
    // stays so, although a 'q' in the input becomes 'H'. Bytes outside the alphabet map to
    // themselves.
    std::array<char, 256> map;
    for (int i = 0; i < 256; ++i) map[i] = static_cast<char>(i);
    for (size_t i = 0; i < from.size(); ++i) map[static_cast<unsigned char>(from[i])] = to[i];
    for (char& c : text) c = map[static_cast<unsigned char>(c)];
}

std::string EngineBase64Decode(const std::string& text) {
    std::string out;
    out.reserve(text.size() / 4 * 3 + 2);
    int group[4];
    int pending = 0;
    bool padded = false;
    for (unsigned char c : text) {
        if (c == '=') {
            padded = true;
            break;
        }
        int value = Base64Value(c);
        if (value < 0) continue;
        group[pending++] = value;
        if (pending == 4) {
            // Four 6-bit values make three bytes: "TWFu" gives 19, 22, 5, 46 and so 77, 97, 110,
            // which is "Man".
            out += static_cast<char>(group[0] << 2 | group[1] >> 4);
            out += static_cast<char>((group[1] & 0x0F) << 4 | group[2] >> 2);
            out += static_cast<char>((group[2] & 0x03) << 6 | group[3]);
            pending = 0;
        }
    }
    // Only padding flushes a short group; without it the group is dropped.
    if (padded && pending >= 2) {
        // Two characters carry one byte, three carry two: "TQ==" gives "M".
        out += static_cast<char>(group[0] << 2 | group[1] >> 4);
        if (pending == 3) out += static_cast<char>((group[1] & 0x0F) << 4 | group[2] >> 2);
    }
    return out;
}

void DecodeVerifyText(std::string& text) {
    SubstituteVerifyAlphabet(text);
    text = EngineBase64Decode(text);
}

}  // namespace kelo
