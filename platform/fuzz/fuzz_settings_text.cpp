// The settings file's text as the user or a crash may have left it: the reader, and the line a new
// secret is appended as, which must then be the value read.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/Settings.h"

namespace {

bool Trimmed(const std::string& text) {
    const char* space = " \t\r\n";
    return text.empty() || (text.find_first_of(space) != 0 && text.find_last_of(space) != text.size() - 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider provider(data, size);
    const std::string name = provider.ConsumeRandomLengthString(32);
    const std::string text = provider.ConsumeRemainingBytesAsString();
    for (const auto& [key, value] : kelo::ParseSettingsText(text)) {
        if (!Trimmed(key) || !Trimmed(value) || key.find('=') != std::string::npos ||
            key.find('\n') != std::string::npos || value.find('\n') != std::string::npos || key[0] == '#')
            std::abort();
    }
    // Settings names are words of the program; the appended line is GetSecret's.
    if (name.empty() || name[0] == '#' || name.find_first_of("=\n") != std::string::npos || !Trimmed(name))
        return 0;
    const std::string fresh = "0123456789abcdef";
    const std::string line = (text.empty() || text.back() == '\n' ? "" : "\n") + name + "=" + fresh + "\n";
    if (kelo::ParseSettingsText(text + line).at(name) != fresh) std::abort();
    return 0;
}
