// The LineMessage splitter and decoder on arbitrary lines: never past the text, and the encoder's
// output always decodes back.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "connectors/common/LineMessage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    kelo::LineFields fields;
    size_t count = kelo::SplitLineFields(input, fields);
    if (count != fields.size() || count > size / 2 + 1) abort();
    for (const auto& [name, value] : fields) {
        std::string decoded = kelo::LineFieldDecode(value);
        if (decoded.size() > value.size()) abort();
        if (kelo::GetLineField(name, fields) != value) abort();
    }
    if (kelo::LineFieldDecode(input).size() > size) abort();
    if (kelo::LineFieldDecode(kelo::LineFieldEncode(input)) != input) abort();
    return 0;
}
