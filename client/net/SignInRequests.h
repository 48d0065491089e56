#pragma once
// The sign-in's addresses and the single-sign-on service's reply: the sign-on page, the manager page's
// login and logout commands and the ticket page, each built byte for byte; and the reader of the
// sign-on reply.

#include <cstdint>
#include <string>

namespace kelo {

// "https://" + the setting SsoService + "/sso/login.php".
std::string SsoLoginPage();
// "http://" + the setting WebServiceSite, without a trailing slash.
std::string WebSiteAddress();
// The web site's "/manager/manager.php".
std::string ManagerPageAddress();

// The sign-on request queued through the sign-in client; user name and password are percent-encoded.
std::string BuildSsoLoginUrl(const std::string& page, const std::string& userName,
                             const std::string& password);
// The same fields in the order of the synchronous sign-on.
std::string BuildSsoLoginUrlSync(const std::string& page, const std::string& userName,
                                 const std::string& password);
// "?cmd=login&uid=...&from=0&st=..."; a null ticket leaves "&st=" empty. Tickets come from a reply, so
// they are percent-encoded here (a ticket of letters, digits and "-._~" stays as it is).
std::string BuildManagerLoginUrl(const std::string& managerPage, const std::string& uid, const char* ticket);
// "?cmd=loginout&uid=...&from=0&tgc=...".
std::string BuildManagerLogoutUrl(const std::string& managerPage, const std::string& uid,
                                  const std::string& token);
// The site's "/login.php?uid=...&ReturnUrl=page&from=0&ticket=...".
std::string BuildSiteTicketUrl(const std::string& site, const std::string& uid, const std::string& page,
                               const std::string& ticket);

// Results of ParseSsoLoginReply.
enum : int32_t {
    kSsoReplyOk = 0,           // no error ticket (a ticket beginning "ST-" is the service ticket)
    kSsoReplyErrorTicket = 1,  // a ticket beginning "ERR-"
    kSsoReplyNotJson = 2,      // the text is not JSON
    kSsoReplyBadPassword = 3,  // "ERR-6101-101" or "ERR-6101-5"
};

// Reads "ticket", "tgt" and "uid" (strings) of a JSON object; other members and types are skipped. A
// JSON value that is not an object fills nothing and gives 0.
int32_t ParseSsoLoginReply(const std::string& text, std::string& ticket, std::string& tgt, std::string& uid);

// Whether a user id from a reply may become a folder name and a request value: 1 to 64 letters,
// digits, '_', '-' or '.', and not "." or "..".
bool IsSafeUserId(const std::string& uid);

}  // namespace kelo
