#include "Trace.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace kelo {

bool TraceEnabled() {
    static const bool enabled = [] {
        const char* v = getenv("KELO_TRACE");
        return v && *v && *v != '0';
    }();
    return enabled;
}

void Trace(const char* format, ...) {
    if (!TraceEnabled()) return;
    va_list ap;
    va_start(ap, format);
    va_list again;
    va_copy(again, ap);
    int length = vsnprintf(nullptr, 0, format, ap);
    va_end(ap);
    if (length < 0) {
        va_end(again);
        return;
    }
    std::string line(static_cast<size_t>(length) + 1, '\0');
    vsnprintf(line.data(), line.size(), format, again);
    va_end(again);
    line.resize(static_cast<size_t>(length));
    // One line per call, whether or not the text ends in its own line break, written at once so that
    // lines of several threads do not interleave.
    if (line.empty() || line.back() != '\n') line += '\n';
    fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace kelo
