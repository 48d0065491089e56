#pragma once
// Small text helpers of the foundation library: splitting, dotted version numbers, a module's file version.

#include <cstdint>
#include <list>
#include <string>
#include <vector>

namespace kelo {

// Empties list; returns 0 for an empty text. Otherwise every piece between separators (a separator is taken
// to end the text when it does not), trimmed of white space on both sides, empty pieces included.
int SplitToList(std::string text, std::list<std::string>& list, char separator);

// The non-empty pieces between occurrences of delimiter, in order.
std::vector<std::string> SplitString(const std::string& text, const std::string& delimiter);

// Dotted version text to two 32-bit words. 0 for a null or empty text and for a single piece (the words
// unchanged); 1 otherwise: a.b gives a<<16, b<<16; a.b.c gives (a<<16)+b, c<<16; a.b.c.d gives
// (a<<16)+b, (c<<16)+d; more than four pieces leave the words unchanged. A piece that is no number reads 0.
int ParseVersion(const char* text, std::uint32_t& high, std::uint32_t& low);

// 1 when a is the higher version, -1 when lower, 0 when equal (texts that do not parse count as 0.0).
int CompareVersions(const std::string& a, const std::string& b);

// The file version built into a program or library ("2, 0, 1, 5") in dotted form ("2.0.1.5"); "0.0.0.0"
// when the file has none. A Windows name ("X.dll") is also tried as its native name ("libX.so").
std::string GetModuleFileVersion(const std::string& path);

// UTF-8 is the narrow code page here, so the text is copied as it is.
std::string& Utf8ToAnsi(std::string& out, const char* utf8);

}  // namespace kelo
