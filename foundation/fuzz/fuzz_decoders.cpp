// Base64 and percent decoders on arbitrary text, and the encoders' round trips.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "foundation/Encoding.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);

    std::string decoded = kelo::Base64Decode(input);
    // Four Base64 characters carry at most three bytes, so a result longer than its input means a
    // wrong length calculation.
    if (decoded.size() > size) abort();
    if (kelo::Base64Decode(kelo::Base64Encode(input)) != input) abort();

    std::string percent;
    int result = kelo::PercentDecode(percent, input.data(), static_cast<unsigned>(input.size()));
    // An escape shrinks three characters to one byte and other characters are copied, so the
    // output cannot outgrow the input.
    if ((result != 0 && result != -1) || percent.size() > size) abort();
    std::string encoded, back;
    kelo::PercentEncode(encoded, input.data(), static_cast<unsigned>(input.size()));
    if (kelo::PercentDecode(back, encoded.data(), static_cast<unsigned>(encoded.size())) != 0 ||
        back != input)
        abort();

    char hex[64];
    // Each byte needs two digits, so 32 bytes fill the 64 characters of hex exactly.
    int n = static_cast<int>(size < 32 ? size : 32);
    if (kelo::HexEncode(hex, sizeof hex, data, n) != 2 * n) abort();
    return 0;
}
