#pragma once
// Text encodings: Base64 (RFC 4648 alphabet), percent-encoding, lower-case hex.

#include <string>

namespace kelo {

// Every 3 bytes become 4 characters; a final group of 1 or 2 bytes ends in "==" or "=".
std::string Base64Encode(const std::string& data);
// Groups of 4 characters; stops at the first '=' in the third or fourth place of a group; characters
// outside the alphabet count as 0. A short last group decodes as if padded. Never fails.
std::string Base64Decode(const std::string& text);

// Letters, digits and !'()*-._~ are kept, a space becomes "%20", every other byte "%XX". Always 0.
int PercentEncode(std::string& out, const char* data, unsigned length);
// "%XX" becomes one byte, every other byte (also '+') is copied; a '%' whose next two characters are
// not hex digits is copied as it is. -1 when a '%' lacks two following characters (out then holds
// what came before it); else 0.
int PercentDecode(std::string& out, const char* data, unsigned length);

// Two lower-case hex digits per byte, zero-terminated when room is left. -1 for a null pointer, -2
// when outSize < 2 * length, else 2 * length.
int HexEncode(char* out, int outSize, const unsigned char* data, int length);

}  // namespace kelo
