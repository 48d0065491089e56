/*
 * Hashes a byte range with libcrypto's one-shot EVP_Digest and spells the raw digest through
 * HexEncode; out stays empty unless both steps succeed.
 */
#include "foundation/Digest.h"

#include <openssl/evp.h>

#include "foundation/Encoding.h"

namespace kelo {

void Md5Hex(std::string& out, const char* data, int length) {
    out.clear();
    if (length < 0 || (!data && length > 0)) return;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned size = 0;
    // Null with length 0 is hashed as an empty input, not refused.
    if (EVP_Digest(data ? data : "", static_cast<size_t>(length), digest, &size, EVP_md5(), nullptr) != 1)
        return;
    char hex[2 * EVP_MAX_MD_SIZE + 1];
    int n = HexEncode(hex, sizeof hex, digest, static_cast<int>(size));
    if (n > 0) out.assign(hex, static_cast<size_t>(n));
}

}  // namespace kelo
