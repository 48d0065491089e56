#include "Trace.h"

#include <algorithm>
#include <cstdlib>

namespace kelo {

bool TraceEnabled() {
    static const bool enabled = [] {
        const char* v = getenv("KELO_TRACE");
        return v && *v && *v != '0';
    }();
    return enabled;
}

std::string TraceEscaped(std::string_view text) {
    static const char digits[] = "0123456789abcdef";
    std::string escaped;
    escaped.reserve(text.size());
    for (char c : text) {
        unsigned char byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7F) {
            escaped += c;
        } else if (c == '\n') {
            escaped += "\\n";
        } else if (c == '\r') {
            escaped += "\\r";
        } else if (c == '\t') {
            escaped += "\\t";
        } else {
            escaped += "\\x";
            escaped += digits[byte >> 4];
            escaped += digits[byte & 0x0F];
        }
    }
    return escaped;
}

void TraceTo(FILE* stream, const char* format, va_list args) {
    // A trace may quote a text from outside of any length (a movie's call of megabytes): the line keeps its
    // start and says how much was left out. One byte more than is kept tells a final line break apart.
    std::string text(kMaxTraceText + 2, '\0');
    int length = vsnprintf(text.data(), text.size(), format, args);
    if (length < 0) return;
    const size_t total = static_cast<size_t>(length);
    text.resize(std::min(total, kMaxTraceText + 1));
    // The caller's final line break ends the line; one is added when it wrote none. The line is written
    // at once, so that lines of several threads do not interleave.
    if (total == text.size() && !text.empty() && text.back() == '\n') text.pop_back();
    std::string line;
    if (text.size() <= kMaxTraceText) {
        line = TraceEscaped(text);
    } else {
        // Cut before a character whose bytes did not all fit, not inside it.
        size_t cut = kMaxTraceText;
        size_t lead = cut;
        while (lead > 0 && cut - lead < 4 && (static_cast<unsigned char>(text[lead - 1]) & 0xC0) == 0x80)
            --lead;
        if (lead > 0) {
            unsigned char byte = static_cast<unsigned char>(text[lead - 1]);
            size_t needed = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
            if (lead - 1 + needed > cut) cut = lead - 1;
        }
        line = TraceEscaped(std::string_view(text).substr(0, cut)) + " ... (" + std::to_string(total - cut) +
               " bytes more)";
    }
    line += '\n';
    fwrite(line.data(), 1, line.size(), stream);
    fflush(stream);
}

void Trace(const char* format, ...) {
    if (!TraceEnabled()) return;
    va_list args;
    va_start(args, format);
    TraceTo(stderr, format, args);
    va_end(args);
}

}  // namespace kelo
