#pragma once
// MD5 digest (RFC 1321) in its text form.

#include <string>

namespace kelo {

// out = MD5 of the bytes as 32 lower-case hex digits (empty when data is null with a length > 0).
void Md5Hex(std::string& out, const char* data, int length);

}  // namespace kelo
