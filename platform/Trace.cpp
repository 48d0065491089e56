#include "Trace.h"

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
    va_list again;
    va_copy(again, args);
    int length = vsnprintf(nullptr, 0, format, args);
    if (length < 0) {
        va_end(again);
        return;
    }
    std::string text(static_cast<size_t>(length) + 1, '\0');
    vsnprintf(text.data(), text.size(), format, again);
    va_end(again);
    text.resize(static_cast<size_t>(length));
    // The caller's final line break ends the line; one is added when it wrote none. The line is written
    // at once, so that lines of several threads do not interleave.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    std::string line = TraceEscaped(text) + '\n';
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
