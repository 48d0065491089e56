// The sign-on reply reader on arbitrary text: it must not crash, and only a reply that is not JSON
// leaves the result at 2.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "client/net/SignInRequests.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::string ticket, tgt, uid;
    int32_t result = kelo::ParseSsoLoginReply(text, ticket, tgt, uid);
    if (result < 0 || result > 3) abort();
    if (result == kelo::kSsoReplyNotJson && !(ticket.empty() && tgt.empty() && uid.empty())) abort();
    if (result == kelo::kSsoReplyBadPassword && ticket != "ERR-6101-101" && ticket != "ERR-6101-5") abort();
    if (kelo::IsSafeUserId(uid) &&
        uid.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_.-") !=
            std::string::npos)
        abort();
    return 0;
}
