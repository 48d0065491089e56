// The login link: the encrypted token of the session's user and the address built around it.
#include <gtest/gtest.h>

#include <cstring>

#include "engine/LoginLink.h"
#include "engine/UserSession.h"
#include "engine/tests/EngineTestSupport.h"
#include "foundation/Cipher.h"
#include "foundation/Encoding.h"

namespace kelo::engine_test {
namespace {

// The fixture writes the sign-in straight into the shared session that the token is built from,
// and takes a finished token apart again to compare its plain text.
class LoginLinkTest : public EngineTest {
protected:
    void SignIn(const std::string& user, const std::string& token) {
        GetUserSession()->user = user;
        GetUserSession()->verifyToken = token;
    }
    // The 64 bytes the token decrypts to.
    std::string Decrypt(const std::string& token) {
        std::string bytes;
        // The token is percent-encoded over the encrypted bytes, so this layer comes off before
        // the key is applied.
        EXPECT_EQ(PercentDecode(bytes, token.data(), static_cast<unsigned>(token.size())), 0);
        EXPECT_EQ(bytes.size(), 64u);
        // A failed expectation does not stop the helper, so the resize keeps the 64-byte
        // decryption inside the buffer even for a token of the wrong length.
        bytes.resize(64);
        std::string key = GetConfigKey();
        EXPECT_EQ(DecryptBuffer(bytes.data(), 64, key.c_str()), 0);
        return bytes;
    }
};

TEST_F(LoginLinkTest, TokenDecryptsToThePlainTextPaddedWithZeros) {
    SignIn("alice", "v3r1fy");
    std::string token;
    ASSERT_TRUE(BuildLoginToken(token));
    std::string plain = "uid=alice&password=v3r1fy";
    // The text is 4 + 5 + 10 + 6 = 25 bytes, which leaves 39 zeros.
    std::string expected = plain + std::string(64 - plain.size(), '\0');
    EXPECT_EQ(Decrypt(token), expected);
    // Every encrypted byte is written, so the token is never short.
    EXPECT_GE(token.size(), 64u);
    // A byte takes at most three characters as %XX, so 64 bytes give at most 192.
    EXPECT_LE(token.size(), 192u);
}

TEST_F(LoginLinkTest, LinkIsStableAndEndsWithTheRedirectParameter) {
    WriteSettings("LoginPageUrl=http://127.0.0.1:1/loginr.php\n");
    SignIn("bob", "tok");
    std::string first, second, token;
    ASSERT_TRUE(BuildLoginUrl(first));
    ASSERT_TRUE(BuildLoginUrl(second));
    ASSERT_TRUE(BuildLoginToken(token));
    EXPECT_EQ(first, second);
    EXPECT_EQ(first, "http://127.0.0.1:1/loginr.php?vertify=" + token + "&redirect_url=");
}

TEST_F(LoginLinkTest, WithoutAUserTheLinkIsStillBuilt) {
    std::string token;
    ASSERT_TRUE(BuildLoginToken(token));
    // The fixed parts alone are 4 + 10 = 14 bytes, followed by 50 zeros.
    std::string plain = "uid=&password=";
    EXPECT_EQ(Decrypt(token), plain + std::string(64 - plain.size(), '\0'));
}

TEST_F(LoginLinkTest, TooLongTextGivesNoLink) {
    SignIn(std::string(40, 'u'), std::string(20, 'p'));  // 4 + 40 + 10 + 20 = 74 bytes
    // The outputs start non-empty so that a failure has to clear them, not just leave them alone.
    std::string token = "x", url = "x";
    EXPECT_FALSE(BuildLoginToken(token));
    EXPECT_FALSE(BuildLoginUrl(url));
    EXPECT_TRUE(token.empty());
    EXPECT_TRUE(url.empty());
    SignIn(std::string(40, 'u'), std::string(10, 'p'));  // exactly 64 fits
    EXPECT_TRUE(BuildLoginToken(token));
}

TEST_F(LoginLinkTest, EncryptWithoutKeyUndoesDecryptWithoutKey) {
    char block[16] = "some plain text";
    char copy[16];
    // Encryption works in place, so the plain text is kept aside for both comparisons.
    std::memcpy(copy, block, 16);
    EncryptBuffer(16, nullptr, block);
    EXPECT_NE(std::memcmp(block, copy, 16), 0);
    ASSERT_EQ(DecryptBuffer(block, 16, nullptr), 0);
    EXPECT_EQ(std::memcmp(block, copy, 16), 0);
    // Lengths that are not whole blocks are left alone.
    char odd[12] = "eleven char";
    EncryptBuffer(12, GetConfigKey().c_str(), odd);
    EXPECT_STREQ(odd, "eleven char");
}

TEST_F(LoginLinkTest, BrowserOpenerCanBeReplaced) {
    std::string opened;
    SetBrowserOpener([&](const std::string& url) {
        opened = url;
        return true;
    });
    EXPECT_TRUE(OpenInBrowser("http://127.0.0.1/x"));
    EXPECT_EQ(opened, "http://127.0.0.1/x");
    // The opener refers to a local of this test, so it is taken out before that local ends.
    SetBrowserOpener({});
}

}  // namespace
}  // namespace kelo::engine_test
