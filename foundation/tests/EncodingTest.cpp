/*
 * Checks the Base64, percent and hex conversions against tables of inputs and expected results.
 * Beyond plain encoding, the tables pin down how the decoders treat malformed text: Base64
 * decoding tolerates it, while percent decoding reports a cut-off escape but copies one with wrong
 * digits.
 */
#include "foundation/Encoding.h"

#include <gtest/gtest.h>

#include <string>

namespace kelo {
namespace {

// The last case has bytes above 0x7f and a zero byte, hence the explicit length. The bits of ff fe
// 00 split into 63, 63, 56 and 0, which gives "//4A".
TEST(Base64Test, EncodeRfcVectors) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\xff\xfe\0", 3), "//4A"},
    };
    for (const auto& [plain, text] : cases) {
        EXPECT_EQ(Base64Encode(plain), text) << plain;
        EXPECT_EQ(Base64Decode(text), plain) << text;
    }
}

TEST(Base64Test, DecodeLeniency) {
    const std::pair<std::string, std::string> cases[] = {
        {"Zm9vYg==Zm9v", "foob"},        // stops at the first '=' in the third place
        {"Zm8=Zm9v", "fo"},              // ... or the fourth
        {"Zm!v", Base64Decode("ZmAv")},  // a foreign character counts as 'A'
        {"Zm9", "fo"},                   // a short last group decodes as if padded
        {"Zm9vZ", "foo"},                // a single leftover character gives nothing
        {"", ""},
    };
    for (const auto& [text, plain] : cases) EXPECT_EQ(Base64Decode(text), plain) << text;
}

TEST(PercentTest, Encode) {
    const std::pair<std::string, std::string> cases[] = {
        {" +", "%20%2B"},
        {"AZaz09!'()*-._~", "AZaz09!'()*-._~"},
        {std::string("\0\xff/:", 4), "%00%FF%2F%3A"},
        {"", ""},
    };
    for (const auto& [plain, text] : cases) {
        // Old content shows that the encoder replaces its output instead of appending; the empty
        // input must clear it too.
        std::string out = "stale";
        EXPECT_EQ(PercentEncode(out, plain.data(), static_cast<unsigned>(plain.size())), 0);
        EXPECT_EQ(out, text) << text;
    }
}

TEST(PercentTest, Decode) {
    struct {
        std::string text;
        int result;
        std::string plain;
    } const cases[] = {
        {"%20%2B", 0, " +"},     {"%2b%41a+b", 0, "+Aa+b"},  // lower-case digits; '+' stays
        {"ab%zzc", 0, "ab%zzc"},                             // not hex: copied
        {"ab%4", -1, "ab"},                                  // '%' without two characters
        {"ab%", -1, "ab"},       {"%00x", 0, std::string("\0x", 2)},
    };
    for (const auto& c : cases) {
        std::string out;
        EXPECT_EQ(PercentDecode(out, c.text.data(), static_cast<unsigned>(c.text.size())), c.result)
            << c.text;
        // Checked on failure as well: with -1 the output keeps what was decoded before the broken
        // escape.
        EXPECT_EQ(out, c.plain) << c.text;
    }
}

TEST(HexTest, Encode) {
    const unsigned char data[] = {0x00, 0x1f, 0xab, 0xff};
    // Eight digits and a terminator.
    char out[9];
    EXPECT_EQ(HexEncode(out, sizeof out, data, 4), 8);
    EXPECT_STREQ(out, "001fabff");
    char exact[8];
    EXPECT_EQ(HexEncode(exact, sizeof exact, data, 4), 8);
    // With room for just the digits no terminator is written, so the text must be read by length.
    EXPECT_EQ(std::string(exact, 8), "001fabff");
    // Seven characters cannot hold eight digits, which gives -2; a null pointer gives -1.
    EXPECT_EQ(HexEncode(out, 7, data, 4), -2);
    EXPECT_EQ(HexEncode(nullptr, 9, data, 4), -1);
    EXPECT_EQ(HexEncode(out, 9, nullptr, 4), -1);
}

}  // namespace
}  // namespace kelo
