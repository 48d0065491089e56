#pragma once
// The login link: the address of the web service's login page with the user's id and verify token,
// encrypted with the configuration key, and a redirect parameter to which the caller appends the target.
// HTML widgets get it for "{login}" and for their "login://" links; Flash widgets for GetUserAuthed.
// The link carries a secret: it is never traced.

#include <functional>
#include <string>

namespace kelo {

constexpr int kLoginTokenSize = 64;

// DES-ECB in place when key is given (buffer not null, length a positive multiple of 8); without a key
// each byte is first XORed with the scramble table and the table's first 8 bytes are the key. 0.
int EncryptBuffer(int length, const char* key, char* buffer);

// The encrypted, percent-encoded "uid=<user>&password=<verify token>" of the session's user.
// false (out empty) when that text does not fit the 64-byte block: a cut token would name another
// password, so no link is made.
bool BuildLoginToken(std::string& out);
// login page + "?vertify=" + token + "&redirect_url="; false (out empty) when no token can be made.
bool BuildLoginUrl(std::string& out);

// Settings: the login page (an http address whose path is /loginr.php), and the addresses the about
// box shows.
std::string GetLoginPageUrl();
std::string GetPublisherHomeUrl();
std::string GetPublisherMailAddress();
std::string GetServiceHomeUrl();
std::string GetAuthorTeamName();

// Opens an address in the user's web browser (http and https only). Tests put a recorder in place.
using BrowserOpener = std::function<bool(const std::string& url)>;
bool OpenInBrowser(const std::string& url);
// An empty opener restores the real one.
void SetBrowserOpener(BrowserOpener opener);

}  // namespace kelo
