/*
 * Turns a package file into digests, builds the text its publisher signs, and checks a signature
 * over that text. DigestFile opens a path and leaves the hashing to DigestOpenFile, which computes
 * both digests in one pass. The SHA-256 text then goes into PackageStatement, and the resulting
 * statement into VerifyStatement with the key and signature in Base64. The functions share no
 * state, and failures come back as false.
 */
#include "update/library/UpdateSignature.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "foundation/Encoding.h"
#include "platform/BoundedFile.h"

namespace kelo::tamsun {
namespace {

constexpr size_t kEd25519KeyBytes = 32;
constexpr size_t kEd25519SignatureBytes = 64;
constexpr size_t kDigestBlock = 1024;

// Writes two digits a byte, high half first: 0xAF gives "AF" or "af". A 16-byte MD5 becomes 32
// characters, a 32-byte SHA-256 64.
std::string Hex(const unsigned char* data, unsigned size, bool upper) {
    static const char* lower = "0123456789abcdef";
    static const char* capital = "0123456789ABCDEF";
    const char* digits = upper ? capital : lower;
    std::string out;
    for (unsigned i = 0; i < size; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

// Base64 with nothing but the alphabet and its padding; empty when the text holds anything else.
std::string StrictBase64Decode(const std::string& text) {
    // Checks only which characters occur, not where '=' stands. The empty result of a refusal
    // fails the length checks in VerifyStatement.
    for (char c : text) {
        bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                        c == '+' || c == '/' || c == '=';
        if (!alphabet) return {};
    }
    return Base64Decode(text);
}

}  // namespace

std::string PackageStatement(const UpdateDescription& published, const std::string& which,
                             const std::string& sha256Hex) {
    // The signature covers these exact bytes, so the labels, their order and the final newline
    // must match what the signer used; changing any of them makes existing signatures fail.
    return "KeloFenwo update package\nmodule=" + published.module + "\nupdate_code=" + published.update_code +
           "\ntype=" + published.type + "\nmain_ver=" + published.main_ver +
           "\npatch_ver=" + published.patch_ver + "\nfile=" + which + "\nsha256=" + sha256Hex + "\n";
}

bool DigestFile(const std::string& path, std::string& md5Upper, std::string& sha256Hex) {
    struct stat st {};
    int fd = OpenBoundedFile(path, static_cast<size_t>(-1), st);
    if (fd < 0) return false;
    bool ok = DigestOpenFile(fd, md5Upper, sha256Hex);
    close(fd);
    return ok;
}

// The descriptor stays open and belongs to the caller. Go by the return value: md5Upper is already
// set when the SHA-256 step fails.
bool DigestOpenFile(int fd, std::string& md5Upper, std::string& sha256Hex) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md5(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!md5 || !sha || EVP_DigestInit_ex(md5.get(), EVP_md5(), nullptr) != 1 ||
        EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1)
        return false;
    char block[kDigestBlock];
    for (off_t offset = 0;;) {
        // pread takes its own offset, so hashing starts at byte 0 wherever the descriptor stands
        // and leaves that position unmoved.
        ssize_t n = pread(fd, block, sizeof block, offset);
        // A read interrupted by a signal is repeated at the same offset, so no block is skipped or
        // hashed twice.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        EVP_DigestUpdate(md5.get(), block, static_cast<size_t>(n));
        EVP_DigestUpdate(sha.get(), block, static_cast<size_t>(n));
        offset += n;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned size = 0;
    if (EVP_DigestFinal_ex(md5.get(), digest, &size) != 1) return false;
    md5Upper = Hex(digest, size, true);
    if (EVP_DigestFinal_ex(sha.get(), digest, &size) != 1) return false;
    sha256Hex = Hex(digest, size, false);
    return true;
}

bool VerifyStatement(const std::string& publicKeyBase64, const std::string& statement,
                     const std::string& signatureBase64) {
    std::string key = StrictBase64Decode(publicKeyBase64);
    std::string signature = StrictBase64Decode(signatureBase64);
    // The lengths are checked after decoding, so text that decodes to a shorter or longer value
    // ends here, before OpenSSL sees it.
    if (key.size() != kEd25519KeyBytes || signature.size() != kEd25519SignatureBytes) return false;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                    reinterpret_cast<const unsigned char*>(key.data()), key.size()),
        EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // Ed25519 hashes internally, so OpenSSL requires the digest argument to be null and the whole
    // message in one EVP_DigestVerify call.
    if (!pkey || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
        return false;
    // Only 1 means a match; a mismatch gives 0 and other errors may be negative, so the result
    // must not be used as a plain truth value.
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                            signature.size(), reinterpret_cast<const unsigned char*>(statement.data()),
                            statement.size()) == 1;
}

}  // namespace kelo::tamsun
