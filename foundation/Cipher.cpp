// The low-level DES API is deprecated in OpenSSL 3 but is the only DES that needs no legacy provider.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "foundation/Cipher.h"

#include <openssl/des.h>
#include <openssl/evp.h>

#include <climits>
#include <cstring>

#include "foundation/Encoding.h"
#include "platform/Settings.h"

namespace kelo {
namespace {

constexpr char kDefaultConfigKey[] = "7C1F93A5";
constexpr char kDefaultScrambleTable[] =
    "26fff8b89d7e32ddd4bb011533e3ab80269e7882bb23f88d26bc56eb9f9de1c1233d000db276c7461270";
constexpr size_t kScrambleSize = 42;

// One schedule per thread, overwritten by each DesSetKey call, so threads using different keys do
// not disturb each other.
thread_local DES_key_schedule t_desSchedule;

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Gives an empty string on a wrong length or a non-hex digit; ScrambleTable takes that as the
// signal to use the default.
std::string ParseTable(const std::string& hex) {
    if (hex.size() != kScrambleSize * 2) return {};
    std::string table;
    for (size_t i = 0; i < hex.size(); i += 2) {
        int hi = HexValue(hex[i]), lo = HexValue(hex[i + 1]);
        if (hi < 0 || lo < 0) return {};
        // The first digit is the high half: "1f" gives 1 << 4 | 15 = 31.
        table.push_back(static_cast<char>(hi << 4 | lo));
    }
    return table;
}

// Works in place, each 8-byte block on its own. The length must be a positive multiple of 8: 16
// runs two blocks, while 12 returns -1 before the buffer or the schedule is touched. Mode 0
// encrypts, other values decrypt.
int DesRun(const char* key, char* buffer, int length, int mode) {
    if (!buffer || !key || length < 8 || length % 8 != 0) return -1;
    DesSetKey(key, mode);
    for (int i = 0; i < length; i += 8) {
        auto* block = reinterpret_cast<DES_cblock*>(buffer + i);
        DES_ecb_encrypt(block, block, &t_desSchedule, mode == 0 ? DES_ENCRYPT : DES_DECRYPT);
    }
    return 0;
}

}  // namespace

void DesSetKey(const char* key, int /*mode: ECB uses one schedule for both directions*/) {
    DES_cblock k{};
    // Stops at a zero byte or after 8 bytes, so shorter keys are padded with zeros and longer ones
    // are cut.
    for (size_t i = 0; key && i < sizeof k && key[i]; ++i) k[i] = static_cast<unsigned char>(key[i]);
    // The unchecked call skips the parity and weak-key tests, which an arbitrary text key could
    // fail.
    DES_set_key_unchecked(&k, &t_desSchedule);
}

int DesEncrypt(const char* key, char* buffer, int length) {
    return DesRun(key, buffer, length, 0);
}

int DesDecrypt(const char* key, char* buffer, int length) {
    return DesRun(key, buffer, length, 1);
}

// A given key means plain DES. A null key selects the table: its first 8 bytes are the DES key,
// then the whole table is XORed over the result. Data for this path must therefore be XORed first
// and encrypted second.
int DecryptBuffer(char* buffer, int length, const char* key) {
    if (key) return DesDecrypt(key, buffer, length);
    const std::string& table = ScrambleTable();
    std::string tableKey = table.substr(0, 8);
    if (DesDecrypt(tableKey.c_str(), buffer, length) != 0) return -1;
    // The table repeats every 42 bytes, so byte 42 uses entry 0 again.
    for (int i = 0; i < length; ++i) buffer[i] ^= table[static_cast<size_t>(i) % kScrambleSize];
    return 0;
}

const std::string& ScrambleTable() {
    // Read once: the table must not change under a running process.
    static const std::string table = [] {
        std::string t = ParseTable(Settings::GetString("ScrambleTable", kDefaultScrambleTable));
        // The fallback also keeps the size at kScrambleSize, which the indexing in DecryptBuffer
        // relies on.
        return t.empty() ? ParseTable(kDefaultScrambleTable) : t;
    }();
    return table;
}

std::string GetConfigKey() {
    return Settings::GetString("ConfigKey", kDefaultConfigKey);
}

int EncryptConfigValue(const std::string& text, std::string& out) {
    out.clear();
    if (text.size() > kConfigValueSize) return -1;
    // The zero fill marks where the text ends: 40 characters leave 24 zeros, and
    // DecryptConfigValue stops at the first. Text must not contain a zero byte itself.
    char block[kConfigValueSize] = {};
    std::memcpy(block, text.data(), text.size());
    std::string key = GetConfigKey();
    if (DesEncrypt(key.c_str(), block, kConfigValueSize) != 0) return -1;
    PercentEncode(out, block, kConfigValueSize);
    return 0;
}

int DecryptConfigValue(const std::string& stored, std::string& out) {
    out.clear();
    std::string decoded;
    if (PercentDecode(decoded, stored.data(), static_cast<unsigned>(stored.size())) != 0) return -1;
    // One byte more than the block so that a full 64-byte text still ends in a zero.
    char block[kConfigValueSize + 1] = {};
    std::memcpy(block, decoded.data(), std::min(decoded.size(), static_cast<size_t>(kConfigValueSize)));
    std::string key = GetConfigKey();
    // c_str() is never null, so this takes the plain DES path that matches EncryptConfigValue.
    if (DecryptBuffer(block, kConfigValueSize, key.c_str()) != 0) return -1;
    out = block;
    return 0;
}

// --- AES ---

AesSchedule::AesSchedule() = default;

AesSchedule::~AesSchedule() {
    EVP_CIPHER_CTX_free(m_ctx);
}

// A nonzero m_rounds marks the schedule as ready. It is cleared first and set last, so a bad key
// size or a failed setup leaves a schedule that AesEcb refuses.
void AesSetKey(const unsigned char* key, AesSchedule& schedule, int bits, bool decrypt) {
    const EVP_CIPHER* cipher = bits == 256   ? EVP_aes_256_ecb()
                               : bits == 192 ? EVP_aes_192_ecb()
                               : bits == 128 ? EVP_aes_128_ecb()
                                             : nullptr;
    schedule.m_rounds = 0;
    if (!cipher || !key) return;
    // An existing context is reused when the key changes; the schedule owns it until its
    // destructor.
    if (!schedule.m_ctx) schedule.m_ctx = EVP_CIPHER_CTX_new();
    if (!schedule.m_ctx) return;
    if (EVP_CipherInit_ex(schedule.m_ctx, cipher, nullptr, key, nullptr, decrypt ? 0 : 1) != 1) return;
    // With padding on, decryption would hold back the last block, and AesEcb would see fewer bytes
    // written than it passed in.
    EVP_CIPHER_CTX_set_padding(schedule.m_ctx, 0);
    schedule.m_decrypt = decrypt;
    // 128, 192 and 256 bits give 10, 12 and 14 rounds.
    schedule.m_rounds = bits / 32 + 6;
}

void AesSetEncryptKey(const unsigned char* key, AesSchedule& schedule, int bits) {
    AesSetKey(key, schedule, bits, false);
}

void AesSetDecryptKey(const unsigned char* key, AesSchedule& schedule, int bits) {
    AesSetKey(key, schedule, bits, true);
}

// Returns 1 on success and 0 on failure, unlike the DES functions, where 0 is success. The
// direction is the one fixed by AesSetKey. A zero length succeeds without writing.
int AesEcb(const void* in, void* out, long long length, const AesSchedule& schedule) {
    if (schedule.m_rounds == 0 || length < 0 || length % 16 != 0) return 0;
    auto* src = static_cast<const unsigned char*>(in);
    auto* dst = static_cast<unsigned char*>(out);
    // The step is a multiple of 16, so long inputs are split only between blocks.
    constexpr long long kStep = 1 << 30;  // EVP takes int lengths
    while (length > 0) {
        int n = static_cast<int>(std::min(length, kStep));
        int written = 0;
        if (EVP_CipherUpdate(schedule.m_ctx, dst, &written, src, n) != 1 || written != n) return 0;
        src += n;
        dst += n;
        length -= n;
    }
    return 1;
}

// Needs a schedule set for encryption. Otherwise the input is copied to the output unchanged and 0
// is returned, so callers must check the result.
int AesEncryptBlock(const unsigned char* in, unsigned char* out, const AesSchedule& schedule) {
    if (schedule.Rounds() != 0 && !schedule.Decrypts() && AesEcb(in, out, 16, schedule)) return 1;
    if (out != in) std::memmove(out, in, 16);
    return 0;
}

int AesDecryptBlock(const unsigned char* in, unsigned char* out, const AesSchedule& schedule) {
    if (schedule.Rounds() != 0 && schedule.Decrypts() && AesEcb(in, out, 16, schedule)) return 1;
    // memmove allows the two blocks to overlap.
    if (out != in) std::memmove(out, in, 16);
    return 0;
}

}  // namespace kelo
