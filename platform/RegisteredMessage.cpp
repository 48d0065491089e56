#include "platform/RegisteredMessage.h"

namespace kelo {

UINT RegisterWindowMessage(const std::string& name) {
    if (name.empty()) return 0;
    // FNV-1a: the same bytes give the same number in every process and every build.
    std::uint32_t hash = 2166136261u;
    for (unsigned char c : name) {
        hash ^= c;
        hash *= 16777619u;
    }
    return kRegisteredMessageFirst + (hash % (kRegisteredMessageLast - kRegisteredMessageFirst + 1));
}

}  // namespace kelo
