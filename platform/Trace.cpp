#include "Trace.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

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
    vfprintf(stderr, format, ap);
    va_end(ap);
    fputc('\n', stderr);
}

}  // namespace kelo
