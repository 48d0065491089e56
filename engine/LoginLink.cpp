/*
 * Turns the session's user and verify token into an encrypted login address, and opens addresses
 * through a replaceable opener. BuildLoginUrl relies on BuildLoginToken, which fills a fixed
 * block, encrypts it with EncryptBuffer and percent-encodes the bytes. The session is read on each
 * call, so a link reflects the user of that moment.
 */
#include "engine/LoginLink.h"

#include <cstring>

#include "engine/UserSession.h"
#include "foundation/Cipher.h"
#include "foundation/Encoding.h"
#include "platform/Settings.h"
#include "platform/Shell.h"

namespace kelo {

namespace {

BrowserOpener& Opener() {
    static BrowserOpener opener;
    return opener;
}

}  // namespace

int EncryptBuffer(int length, const char* key, char* buffer) {
    // DES works on blocks of 8 bytes; a length such as 60 leaves the buffer unchanged.
    if (!buffer || length < 8 || length % 8 != 0) return 0;
    if (key) {
        DesEncrypt(key, buffer, length);
        return 0;
    }
    const std::string& table = ScrambleTable();
    // The table starts over when the buffer is longer. The XOR comes before DES, so decoding must
    // undo DES first.
    for (int i = 0; i < length; ++i) buffer[i] ^= table[static_cast<size_t>(i) % table.size()];
    DesEncrypt(table.substr(0, 8).c_str(), buffer, length);
    return 0;
}

bool BuildLoginToken(std::string& out) {
    out.clear();
    const UserSession* session = GetUserSession();
    std::string plain = "uid=" + session->user + "&password=" + session->verifyToken;
    // The fixed parts take 14 characters, which leaves 50 for user and token together; exactly 64
    // still fits.
    if (plain.size() > static_cast<size_t>(kLoginTokenSize)) return false;
    // Zero bytes fill the rest of the block, so the encrypted length is the same for every user.
    char block[kLoginTokenSize] = {};
    std::memcpy(block, plain.data(), plain.size());
    std::string key = GetConfigKey();
    EncryptBuffer(kLoginTokenSize, key.c_str(), block);
    PercentEncode(out, block, kLoginTokenSize);
    return true;
}

bool BuildLoginUrl(std::string& out) {
    out.clear();
    std::string token;
    if (!BuildLoginToken(token)) return false;
    out = GetLoginPageUrl() + "?vertify=" + token + "&redirect_url=";
    return true;
}

std::string GetLoginPageUrl() {
    return Settings::GetString("LoginPageUrl", "http://login.kelofenwo.example/loginr.php");
}

std::string GetPublisherHomeUrl() {
    return Settings::GetString("PublisherHomeUrl", "http://www.kelofenwo.example/");
}

std::string GetPublisherMailAddress() {
    return Settings::GetString("PublisherMailAddress", "support@kelofenwo.example");
}

std::string GetServiceHomeUrl() {
    return Settings::GetString("ServiceHomeUrl", "http://www.kelofenwo.example/");
}

std::string GetAuthorTeamName() {
    return Settings::GetString("AuthorTeamName", "KeloFenwo");
}

bool OpenInBrowser(const std::string& url) {
    if (Opener()) return Opener()(url);
    return OpenUrl(url);
}

void SetBrowserOpener(BrowserOpener opener) {
    Opener() = std::move(opener);
}

}  // namespace kelo
