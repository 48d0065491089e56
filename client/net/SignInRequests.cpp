/*
 * Builds the addresses used while signing in and out, and reads the sign-on reply that supplies
 * values for them. A ticket and user id filled in by ParseSsoLoginReply are what the manager login
 * and site ticket builders take, and IsSafeUserId is the test for such an id before it is used.
 * The functions hold no state; the service addresses come from Settings.
 */
#include "client/net/SignInRequests.h"

#include <json/json.h>

#include <memory>

#include "foundation/Encoding.h"
#include "foundation/InstallPaths.h"
#include "platform/Settings.h"

namespace kelo {

namespace {

// Host and port only: SsoLoginPage and WebSiteAddress put the scheme in front, so a setting must
// not carry one either.
constexpr const char* kDefaultSsoService = "127.0.0.1:8781";
constexpr const char* kDefaultSite = "127.0.0.1:8780";

// Keeps an '&' or '=' inside a value, such as a password, from being read as the start of another
// query field.
std::string Encoded(const std::string& text) {
    std::string out;
    PercentEncode(out, text.data(), static_cast<unsigned>(text.size()));
    return out;
}

bool StartsWith(const std::string& text, const char* prefix) {
    // Searching backwards from position 0 can match only at the start, so the rest of the text is
    // not scanned.
    return text.rfind(prefix, 0) == 0;
}

}  // namespace

std::string SsoLoginPage() {
    return "https://" + Settings::GetString("SsoService", kDefaultSsoService) + "/sso/login.php";
}

std::string WebSiteAddress() {
    return "http://" + Settings::GetString("WebServiceSite", kDefaultSite);
}

std::string ManagerPageAddress() {
    return WebSiteAddress() + "/manager/manager.php";
}

std::string BuildSsoLoginUrl(const std::string& page, const std::string& userName,
                             const std::string& password) {
    return page + "?" + "username=" + Encoded(userName) + "&password=" + Encoded(password) +
           "&service=fenwo" + "&returntype=TEXT2&client=app";
}

std::string BuildSsoLoginUrlSync(const std::string& page, const std::string& userName,
                                 const std::string& password) {
    return page + "?username=" + Encoded(userName) + "&password=" + Encoded(password) +
           "&returntype=TEXT2&service=fenwo&client=app";
}

// The uid is inserted as it stands, so it should be one IsSafeUserId accepts. The null test comes
// first because a std::string cannot be made from a null pointer.
std::string BuildManagerLoginUrl(const std::string& managerPage, const std::string& uid, const char* ticket) {
    return managerPage + "?cmd=login" + "&uid=" + uid + "&from=0" + "&st=" + (ticket ? Encoded(ticket) : "");
}

std::string BuildManagerLogoutUrl(const std::string& managerPage, const std::string& uid,
                                  const std::string& token) {
    return managerPage + "?cmd=loginout" + "&uid=" + uid + "&from=0" + "&tgc=" + token;
}

std::string BuildSiteTicketUrl(const std::string& site, const std::string& uid, const std::string& page,
                               const std::string& ticket) {
    return site + "/login.php" + "?uid=" + uid + "&ReturnUrl=" + page + "&from=0" +
           "&ticket=" + Encoded(ticket);
}

int32_t ParseSsoLoginReply(const std::string& text, std::string& ticket, std::string& tgt, std::string& uid) {
    Json::Value root;
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    builder["allowComments"] = false;
    builder["failIfExtra"] = true;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    try {
        if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors)) return kSsoReplyNotJson;
    } catch (const std::exception&) {  // nesting deeper than the reader's limit
        return kSsoReplyNotJson;
    }
    // Looking up a member by name in an array, string or number would throw, so those values leave
    // here.
    if (!root.isObject()) return kSsoReplyOk;
    // The const reference selects the lookup that yields a null value for a missing member instead
    // of inserting one.
    const Json::Value& reply = root;
    int32_t result = kSsoReplyOk;
    const Json::Value& t = reply["ticket"];
    if (t.isString()) {
        // The ticket is filled even when it is an error text, so check the result before using it:
        // "ERR-6101-5" gives kSsoReplyBadPassword, "ERR-7" gives kSsoReplyErrorTicket. A missing
        // ticket still gives kSsoReplyOk and leaves the caller's string untouched.
        ticket = t.asString();
        if (StartsWith(ticket, "ST-")) {
            result = kSsoReplyOk;
        } else if (StartsWith(ticket, "ERR-")) {
            result = (ticket == "ERR-6101-101" || ticket == "ERR-6101-5") ? kSsoReplyBadPassword
                                                                          : kSsoReplyErrorTicket;
        }
    }
    const Json::Value& u = reply["uid"];
    if (u.isString()) uid = u.asString();
    const Json::Value& g = reply["tgt"];
    if (g.isString()) tgt = g.asString();
    return result;
}

bool IsSafeUserId(const std::string& uid) {
    if (uid.empty() || uid.size() > 64 || !IsSafeUserFolderName(uid)) return false;
    for (unsigned char c : uid) {
        // Ranges are spelled out so the locale has no say, and bytes of non-ASCII letters are
        // refused. Dots pass here, so refusing ".." rests on IsSafeUserFolderName above.
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                  c == '-' || c == '.';
        if (!ok) return false;
    }
    return true;
}

}  // namespace kelo
