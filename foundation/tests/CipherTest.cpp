/*
 * Checks the AES and DES ciphers, the buffer and configuration value encryption built on DES, and
 * the MD5 digest against known answers, round trips and refused lengths. Block cipher and digest
 * tests need no state. Those that depend on settings use a fixture that points KELO_SETTINGS at a
 * temporary file and reloads it, so defaults apply until a test writes another value. Binary data
 * is written as hex in the tables and converted on the way in and out.
 */
#include "foundation/Cipher.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/Digest.h"
#include "foundation/XZip.h"
#include "platform/Settings.h"

namespace kelo {
namespace {

// Reads two digits at a time, so "2b7e" gives the bytes 0x2b and 0x7e. A single digit left at the
// end is ignored, and a pair without any hex digit makes std::stoi throw.
std::string FromHex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

std::string ToHex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    // The loop variable must be unsigned: where char is signed, a byte such as 0xff would be
    // negative and index before the start of digits.
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// The pointer is valid only while the string lives. A temporary argument lasts to the end of the
// full expression, which is long enough for the call it is passed to.
const unsigned char* U(const std::string& s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

// Settings of this process come from a file of the test's own, never the user's.
class CipherTest : public ::testing::Test {
protected:
    // The process id in the folder name keeps test processes that run at the same time from
    // sharing a settings file. The empty file leaves every setting at its default.
    void SetUp() override {
        m_dir = std::filesystem::temp_directory_path() / ("kelo-cipher-" + std::to_string(::getpid()));
        std::filesystem::create_directories(m_dir);
        WriteSettings("");
    }
    void TearDown() override {
        // The folder goes first, so the reload that follows can no longer read the values this
        // test wrote.
        std::filesystem::remove_all(m_dir);
        Settings::Reload();
    }
    void WriteSettings(const std::string& text) {
        std::string path = (m_dir / "settings.conf").string();
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the reload reads the file.
        std::ofstream(path) << text;
        ::setenv("KELO_SETTINGS", path.c_str(), 1);
        Settings::Reload();
    }
    std::filesystem::path m_dir;
};

struct AesVector {
    int bits;
    const char* key;
    const char* plain;
    const char* cipher;
};

TEST(AesTest, KnownAnswerVectors) {
    const AesVector vectors[] = {
        {128, "2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734",
         "3925841d02dc09fbdc118597196a0b32"},
        {128, "000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
         "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {192, "000102030405060708090a0b0c0d0e0f1011121314151617", "00112233445566778899aabbccddeeff",
         "dda97ca4864cdfe06eaf70a0ec0d7191"},
        {256, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
         "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
    };
    for (const AesVector& v : vectors) {
        SCOPED_TRACE(v.key);
        std::string key = FromHex(v.key), plain = FromHex(v.plain);
        AesSchedule enc, dec;
        AesSetEncryptKey(U(key), enc, v.bits);
        AesSetDecryptKey(U(key), dec, v.bits);
        // The number of rounds follows from the key length: 128 / 32 + 6 = 10, and likewise 12 for
        // 192 bits and 14 for 256 bits.
        EXPECT_EQ(enc.Rounds(), v.bits / 32 + 6);
        unsigned char out[16], back[16];
        EXPECT_EQ(AesEncryptBlock(U(plain), out, enc), 1);
        EXPECT_EQ(ToHex(std::string(reinterpret_cast<char*>(out), 16)), v.cipher);
        // Decrypts the block just produced, with a schedule set up separately for the other
        // direction.
        EXPECT_EQ(AesDecryptBlock(out, back, dec), 1);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(back), 16), plain);
    }
}

// A return of 0 tells the caller that no cipher was applied, although the output still receives
// the block unchanged. Callers that ignore the result would therefore pass on plain data.
TEST(AesTest, ScheduleWithoutKeyOrOtherDirectionCopiesBlock) {
    std::string plain = FromHex("00112233445566778899aabbccddeeff");
    AesSchedule none, enc;
    AesSetEncryptKey(U(std::string(16, 'k')), enc);
    unsigned char out[16];
    EXPECT_EQ(AesEncryptBlock(U(plain), out, none), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 16), plain);
    EXPECT_EQ(AesDecryptBlock(U(plain), out, enc), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 16), plain);
}

TEST(AesTest, BulkEcbMatchesBlockByBlock) {
    std::string key = FromHex("000102030405060708090a0b0c0d0e0f");
    AesSchedule enc;
    AesSetEncryptKey(U(key), enc);
    std::string data(16 * 100, '\0');
    // The values wrap at 256, so the pattern repeats every 256 bytes. The 16 blocks within one
    // repeat all differ, which makes a block written to a neighbouring place visible.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
    std::string bulk(data.size(), '\0');
    ASSERT_EQ(AesEcb(data.data(), bulk.data(), static_cast<long long>(data.size()), enc), 1);
    for (size_t i = 0; i < data.size(); i += 16) {
        unsigned char block[16];
        AesEncryptBlock(U(data) + i, block, enc);
        ASSERT_EQ(std::string(reinterpret_cast<char*>(block), 16), bulk.substr(i, 16)) << i;
    }
    // 17 is not a multiple of the 16-byte block, so the whole call is refused.
    EXPECT_EQ(AesEcb(data.data(), bulk.data(), 17, enc), 0);
}

TEST(DesTest, ClassicVectors) {
    struct {
        const char* key;
        const char* plain;
        const char* cipher;
    } const vectors[] = {
        {"0123456789abcdef", "4e6f772069732074", "3fa40e8a984d4815"},
        {"133457799bbcdff1", "0123456789abcdef", "85e813540f0ab405"},
        {"0e329232ea6d0d73", "8787878787878787", "0000000000000000"},
    };
    for (const auto& v : vectors) {
        SCOPED_TRACE(v.key);
        std::string key = FromHex(v.key), buffer = FromHex(v.plain);
        // Both calls work in place, so the decryption below starts from the cipher text left here.
        ASSERT_EQ(DesEncrypt(key.c_str(), buffer.data(), 8), 0);
        EXPECT_EQ(ToHex(buffer), v.cipher);
        ASSERT_EQ(DesDecrypt(key.c_str(), buffer.data(), 8), 0);
        EXPECT_EQ(ToHex(buffer), v.plain);
    }
}

TEST(DesTest, LengthRules) {
    // Zero, negative lengths and lengths that are not a multiple of eight are all refused before
    // any byte changes.
    for (int length : {0, 7, 12, -8}) {
        std::string buffer(16, 'x');
        EXPECT_EQ(DesEncrypt("12345678", buffer.data(), length), -1) << length;
        EXPECT_EQ(DesDecrypt("12345678", buffer.data(), length), -1) << length;
        EXPECT_EQ(buffer, std::string(16, 'x'));
    }
    EXPECT_EQ(DesEncrypt("12345678", nullptr, 8), -1);
    // ECB: equal plain blocks give equal cipher blocks.
    std::string buffer = "ABCDEFGHABCDEFGH";
    ASSERT_EQ(DesEncrypt("12345678", buffer.data(), 16), 0);
    EXPECT_NE(buffer.substr(0, 8), "ABCDEFGH");
    EXPECT_EQ(buffer.substr(0, 8), buffer.substr(8, 8));
}

TEST(DesTest, KeyUsesFirstEightBytes) {
    std::string a = "plaintxt", b = "plaintxt";
    DesEncrypt("12345678", a.data(), 8);
    DesEncrypt("12345678-and-more", b.data(), 8);
    EXPECT_EQ(a, b);
}

TEST_F(CipherTest, DecryptBufferReversesDesEncrypt) {
    std::string text = "some text of 24 bytes...";
    std::string buffer = text;
    // 24 bytes are three whole DES blocks, so no padding is involved.
    ASSERT_EQ(DesEncrypt("7C1F93A5", buffer.data(), 24), 0);
    EXPECT_EQ(DecryptBuffer(buffer.data(), 24, "7C1F93A5"), 0);
    EXPECT_EQ(buffer, text);
}

TEST_F(CipherTest, DecryptBufferWithoutKeyUsesScrambleTable) {
    const std::string& table = ScrambleTable();
    ASSERT_EQ(table.size(), 42u);
    // The reverse of what an encrypting side does without a key: XOR with the table, then DES.
    std::string text(48, '\0');
    for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
    std::string buffer = text;
    // The index starts again after 42 bytes, so byte 42 is combined with table[0]. A text of 48
    // bytes is long enough to cover that wrap.
    for (size_t i = 0; i < buffer.size(); ++i) buffer[i] ^= table[i % 42];
    // DecryptBuffer must undo the steps in reverse: DES with the first eight characters of the
    // table as key, then the XOR.
    ASSERT_EQ(DesEncrypt(table.substr(0, 8).c_str(), buffer.data(), 48), 0);
    EXPECT_EQ(DecryptBuffer(buffer.data(), 48, nullptr), 0);
    EXPECT_EQ(buffer, text);
}

// Ten bytes are no whole number of DES blocks. Both the path with a key and the one without must
// notice this before touching the buffer.
TEST_F(CipherTest, DecryptBufferRefusesBadLength) {
    std::string buffer = "0123456789";
    EXPECT_EQ(DecryptBuffer(buffer.data(), 10, "7C1F93A5"), -1);
    EXPECT_EQ(DecryptBuffer(buffer.data(), 10, nullptr), -1);
    EXPECT_EQ(buffer, "0123456789");
}

TEST_F(CipherTest, ConfigValueRoundTrips) {
    // The values cover the empty text, a short one, the longest accepted length of 64, and
    // characters that need escaping in the stored form.
    for (const std::string& text : {std::string(), std::string("user@example"), std::string(64, 'z'),
                                    std::string("with space+plus/%")}) {
        SCOPED_TRACE(text);
        std::string stored, back;
        ASSERT_EQ(EncryptConfigValue(text, stored), 0);
        // The allowed characters are those that percent encoding leaves alone, plus the '%' that
        // starts an escape.
        EXPECT_EQ(stored.find_first_not_of(
                      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789!'()*-._~%"),
                  std::string::npos);
        ASSERT_EQ(DecryptConfigValue(stored, back), 0);
        EXPECT_EQ(back, text);
    }
}

TEST_F(CipherTest, ConfigValueFormUsesDesOfSixtyFourBytes) {
    std::string stored, expected;
    ASSERT_EQ(EncryptConfigValue("abc", stored), 0);
    // The text is padded with zero bytes to 64, so "abc" is followed by 61 zeros and becomes eight
    // DES blocks.
    std::string block(64, '\0');
    block.replace(0, 3, "abc");
    DesEncrypt("7C1F93A5", block.data(), 64);
    std::string decoded;
    // Undoes the escapes by hand, so that the stored form is checked without relying on the
    // library's own decoder.
    for (size_t i = 0; i < stored.size(); ++i) {
        if (stored[i] == '%') {
            decoded += static_cast<char>(std::stoi(stored.substr(i + 1, 2), nullptr, 16));
            // Skips the two digits; the loop's own increment skips the '%'.
            i += 2;
        } else {
            decoded += stored[i];
        }
    }
    EXPECT_EQ(decoded, block);
}

TEST_F(CipherTest, ConfigValueTooLongIsRefused) {
    std::string stored = "left over";
    // One byte more than the 64-byte block holds. The output is cleared as well, so the caller
    // cannot mistake its earlier content for a result.
    EXPECT_EQ(EncryptConfigValue(std::string(65, 'a'), stored), -1);
    EXPECT_TRUE(stored.empty());
    std::string out;
    // The escape breaks off after one digit, so decoding fails before any decryption.
    EXPECT_EQ(DecryptConfigValue("%4", out), -1);
}

TEST_F(CipherTest, ConfigKeyIsASetting) {
    EXPECT_EQ(GetConfigKey(), "7C1F93A5");
    std::string withDefault;
    // Has to be made before the setting changes, since the key is looked up at each call.
    EncryptConfigValue("secret", withDefault);
    WriteSettings("ConfigKey=Zq81mK0p\n");
    EXPECT_EQ(GetConfigKey(), "Zq81mK0p");
    std::string withOther, back;
    EncryptConfigValue("secret", withOther);
    EXPECT_NE(withOther, withDefault);
    ASSERT_EQ(DecryptConfigValue(withOther, back), 0);
    EXPECT_EQ(back, "secret");
}

TEST_F(CipherTest, PackagePasswordIsASetting) {
    EXPECT_EQ(GetPackagePassword(), "tRwQmzcvbxlpa731");
    WriteSettings("PackagePassword=another-secret\n");
    EXPECT_EQ(GetPackagePassword(), "another-secret");
}

TEST(DigestTest, Md5Vectors) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    };
    for (const auto& [input, digest] : cases) {
        std::string out;
        Md5Hex(out, input.data(), static_cast<int>(input.size()));
        EXPECT_EQ(out, digest) << input;
    }
    // Null with length zero counts as the empty input, and the old content of out is replaced.
    std::string out = "x";
    Md5Hex(out, nullptr, 0);
    EXPECT_EQ(out, "d41d8cd98f00b204e9800998ecf8427e");
}

}  // namespace
}  // namespace kelo
