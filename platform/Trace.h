#pragma once
// Debug traces go to standard error, and only when the environment variable KELO_TRACE is set.
// Never pass passwords, tickets or tokens.
//
// A trace is one line: line breaks and other control characters inside its text are written as escapes
// (TraceEscaped), so that no name or text from outside (a page, a movie, a peer) can forge lines.

#include <cstdarg>
#include <cstdio>
#include <string>
#include <string_view>

namespace kelo {

// The longest text of one line; a longer one is cut there and says how many bytes were left out.
constexpr size_t kMaxTraceText = 16 * 1024;

bool TraceEnabled();
void Trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
// As Trace, onto another stream (the update programs trace to standard output); KELO_TRACE is the
// caller's to check.
void TraceTo(FILE* stream, const char* format, va_list args) __attribute__((format(printf, 2, 0)));
// The text with its control characters escaped: "\n", "\r", "\t", the others "\xHH" (a backslash stays
// as it is). For a text put into a line that something else writes (ACE's log in Galvo).
std::string TraceEscaped(std::string_view text);

}  // namespace kelo
