#pragma once
// Debug traces go to standard error, and only when the environment variable KELO_TRACE is set.
// Never pass passwords, tickets or tokens.

namespace kelo {

bool TraceEnabled();
void Trace(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace kelo
