#pragma once
// Block ciphers (DES-ECB, AES-ECB) on top of libcrypto, and the encrypted form of configuration values.

#include <string>

struct evp_cipher_ctx_st;

namespace kelo {

// --- DES (ECB, in place) ---------------------------------------------------------------------------
// The schedule is per thread, rebuilt at every call.

// Builds the schedule from the first 8 bytes of key (shorter texts are zero-filled); mode 0 encrypts,
// 1 decrypts.
void DesSetKey(const char* key, int mode);
// -1 when buffer or key is null, or length is below 8 or not a multiple of 8; else 0.
int DesEncrypt(const char* key, char* buffer, int length);
int DesDecrypt(const char* key, char* buffer, int length);
// DES-ECB decryption in place. A null key uses the scramble table: its first 8 bytes are the key and
// afterwards byte i is XORed with table byte (i mod 42). 0, or -1 (buffer untouched) for a length
// DesDecrypt refuses.
int DecryptBuffer(char* buffer, int length, const char* key);

// The 42-byte scramble table (setting "ScrambleTable", 84 hex digits).
const std::string& ScrambleTable();
// The 8-character DES key of configuration values (setting "ConfigKey").
std::string GetConfigKey();

// --- Configuration values --------------------------------------------------------------------------
constexpr int kConfigValueSize = 64;

// text -> 64 zero-padded bytes -> DES-ECB with the configuration key -> percent-encoded.
// -1 (out empty) when text is longer than 64 bytes; else 0.
int EncryptConfigValue(const std::string& text, std::string& out);
// The reverse: the value's text up to the first zero byte. -1 when the stored text does not decode.
int DecryptConfigValue(const std::string& stored, std::string& out);

// --- AES (ECB) -------------------------------------------------------------------------------------
// A key schedule for one direction. Owned by the caller; not for use on two threads at once.
class AesSchedule {
public:
    AesSchedule();
    ~AesSchedule();
    AesSchedule(const AesSchedule&) = delete;
    AesSchedule& operator=(const AesSchedule&) = delete;

    // 10, 12 or 14 once a key is set, 0 before.
    int Rounds() const { return m_rounds; }
    bool Decrypts() const { return m_decrypt; }

private:
    friend void AesSetKey(const unsigned char* key, AesSchedule& schedule, int bits, bool decrypt);
    friend int AesEcb(const void* in, void* out, long long length, const AesSchedule& schedule);

    int m_rounds = 0;
    bool m_decrypt = false;
    evp_cipher_ctx_st* m_ctx = nullptr;
};

// Key expansion; bits is 128 (the size used everywhere here), 192 or 256.
void AesSetEncryptKey(const unsigned char* key, AesSchedule& schedule, int bits = 128);
void AesSetDecryptKey(const unsigned char* key, AesSchedule& schedule, int bits = 128);
// One 16-byte block in the schedule's direction; in and out may be the same. A schedule without a key,
// or one made for the other direction, copies the block unchanged and gives 0; else 1.
int AesEncryptBlock(const unsigned char* in, unsigned char* out, const AesSchedule& schedule);
int AesDecryptBlock(const unsigned char* in, unsigned char* out, const AesSchedule& schedule);
// Bulk ECB in the schedule's direction over whole blocks (length a multiple of 16; in == out allowed).
// 0 when the schedule has no key or length is not a multiple of 16, else 1.
int AesEcb(const void* in, void* out, long long length, const AesSchedule& schedule);

}  // namespace kelo
