// The registry file's text as another program or a crash may have left it: the reader, and the
// writer's round trip. What the reader takes in, and any value set on top of it, is written so that
// it reads back the same.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/Registry.h"

namespace {

std::string Lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

bool Same(const kelo::RegistryFileContent& a, const kelo::RegistryFileContent& b) {
    if (a.size() != b.size()) return false;
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
        if (i->first != j->first || i->second.path != j->second.path ||
            i->second.values.size() != j->second.values.size())
            return false;
        for (auto v = i->second.values.begin(), w = j->second.values.begin(); v != i->second.values.end();
             ++v, ++w) {
            if (v->first != w->first || v->second.name != w->second.name || v->second.data != w->second.data)
                return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider provider(data, size);
    const std::string path = provider.ConsumeRandomLengthString(64);
    const std::string name = provider.ConsumeRandomLengthString(64);
    const std::string value = provider.ConsumeRandomLengthString(64);
    kelo::RegistryFileContent content = kelo::ParseRegistryText(provider.ConsumeRemainingBytesAsString());
    for (const auto& [lower, key] : content) {
        if (lower != Lower(key.path)) std::abort();
        for (const auto& [lowerName, entry] : key.values)
            if (lowerName != Lower(entry.name)) std::abort();
    }
    if (!Same(kelo::ParseRegistryText(kelo::FormatRegistryText(content)), content)) std::abort();

    // A value set as SetString sets it.
    kelo::RegistryFileKey& key = content[Lower(path)];
    if (key.path.empty()) key.path = path;
    kelo::RegistryFileValue& slot = key.values[Lower(name)];
    if (slot.name.empty()) slot.name = name;
    slot.data = value;
    if (!Same(kelo::ParseRegistryText(kelo::FormatRegistryText(content)), content)) std::abort();
    return 0;
}
