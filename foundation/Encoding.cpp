/*
 * Converts bytes to and from Base64 and percent-encoded text, and to hex. The converters share no
 * state beyond constant tables. Base64 works on groups of 24 bits, while percent-encoding and hex
 * split each byte into two 4-bit halves. Bytes are widened as unsigned char before they are
 * shifted or used as an index, because a negative char would give wrong bits or an index outside
 * the table.
 */
#include "foundation/Encoding.h"

namespace kelo {
namespace {

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUpperHex[] = "0123456789ABCDEF";
constexpr char kLowerHex[] = "0123456789abcdef";

int Base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return 0;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Explicit ranges keep the answer independent of the locale, and bytes from 0x80 up are never
// kept.
bool KeptAsIs(unsigned char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    for (const char* p = "!'()*-._~"; *p; ++p)
        if (c == static_cast<unsigned char>(*p)) return true;
    return false;
}

}  // namespace

std::string Base64Encode(const std::string& data) {
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        // The three bytes form one 24-bit number that is cut into four 6-bit indexes: "Man" is
        // 0x4D616E, giving 19, 22, 5 and 46, hence "TWFu".
        unsigned v = static_cast<unsigned char>(data[i]) << 16 |
                     static_cast<unsigned char>(data[i + 1]) << 8 | static_cast<unsigned char>(data[i + 2]);
        out += kBase64[v >> 18];
        out += kBase64[(v >> 12) & 63];
        out += kBase64[(v >> 6) & 63];
        out += kBase64[v & 63];
    }
    size_t rest = data.size() - i;
    if (rest > 0) {
        // The missing bytes stay zero bits, so a single "M" gives indexes 19 and 16 and then the
        // padding: "TQ==".
        unsigned v = static_cast<unsigned char>(data[i]) << 16;
        if (rest == 2) v |= static_cast<unsigned char>(data[i + 1]) << 8;
        out += kBase64[v >> 18];
        out += kBase64[(v >> 12) & 63];
        out += rest == 2 ? kBase64[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::string Base64Decode(const std::string& text) {
    std::string out;
    out.reserve(text.size() / 4 * 3 + 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        size_t n = std::min<size_t>(4, text.size() - i);
        unsigned v = 0;
        int chars = 0;  // characters of the group before the padding
        for (size_t k = 0; k < 4; ++k) {
            if (k >= n) break;
            char c = text[i + k];
            // A '=' in the first two places is not padding: it goes through Base64Value and counts
            // as 0.
            if (c == '=' && k >= 2) break;
            v |= static_cast<unsigned>(Base64Value(c)) << (18 - 6 * k);
            ++chars;
        }
        // Each byte needs 8 bits and a character brings 6, so two characters give one byte, three
        // give two, and a lone one gives none.
        if (chars >= 2) out += static_cast<char>(v >> 16);
        if (chars >= 3) out += static_cast<char>((v >> 8) & 0xFF);
        if (chars == 4) out += static_cast<char>(v & 0xFF);
        if (chars < 4) break;
    }
    return out;
}

int PercentEncode(std::string& out, const char* data, unsigned length) {
    out.clear();
    if (!data) return 0;
    out.reserve(length * 3);
    for (unsigned i = 0; i < length; ++i) {
        auto c = static_cast<unsigned char>(data[i]);
        if (KeptAsIs(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kUpperHex[c >> 4];
            out += kUpperHex[c & 15];
        }
    }
    return 0;
}

int PercentDecode(std::string& out, const char* data, unsigned length) {
    out.clear();
    if (!data) return 0;
    out.reserve(length);
    for (unsigned i = 0; i < length; ++i) {
        if (data[i] != '%') {
            out += data[i];
            continue;
        }
        // Since i is below length the subtraction cannot wrap; "%4" leaves 2 and fails.
        if (length - i < 3) return -1;
        int hi = HexDigit(data[i + 1]), lo = HexDigit(data[i + 2]);
        if (hi < 0 || lo < 0) {
            out.append(data + i, 3);
        } else {
            out += static_cast<char>(hi << 4 | lo);
        }
        // Both branches used three characters: two are skipped here and the loop's own step skips
        // the third.
        i += 2;
    }
    return 0;
}

int HexEncode(char* out, int outSize, const unsigned char* data, int length) {
    if (!out || !data) return -1;
    // Halving outSize instead of doubling length keeps the check from overflowing for a large
    // length.
    if (length < 0 || outSize / 2 < length) return -2;
    for (int i = 0; i < length; ++i) {
        out[2 * i] = kLowerHex[data[i] >> 4];
        out[2 * i + 1] = kLowerHex[data[i] & 15];
    }
    // A 16-byte input fits a 32-byte buffer but then has no terminator, so such a caller must rely
    // on the returned count.
    if (outSize > 2 * length) out[2 * length] = '\0';
    return 2 * length;
}

}  // namespace kelo
