#include "browserhelpers/common/SiteCheck.h"

#include <algorithm>
#include <optional>

#include "platform/Settings.h"

namespace kelo {
namespace {

// The web service's site when no setting names it (the client's own default).
constexpr char kDefaultWebServiceSite[] = "127.0.0.1:8780";

struct Origin {
    std::string scheme;
    std::string host;
    int port = 0;
    bool operator==(const Origin&) const = default;
};

std::string Lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

bool IsDigits(const std::string& text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// A host written as a browser keeps it, apart from the case of its letters: names of letters, digits,
// '-', '.' and '_', or an IPv6 literal. Spellings a browser would still decode (percent escapes,
// non-ASCII names) are refused; a different spelling of an allowed host is refused, never mistaken for it.
bool IsPlainHost(const std::string& host) {
    if (host.empty()) return false;
    if (host.front() == '[')
        return host.size() > 2 && host.back() == ']' &&
               host.find_first_not_of("0123456789abcdefABCDEF:.", 1) == host.size() - 1;
    return host.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._") ==
           std::string::npos;
}

// The origin of an http or https address, split where a browser splits it (the URL Standard's rules for
// these schemes): any run of '/' and '\' after the scheme, the authority ending at the first '/', '\',
// '?' or '#', the user information ending at its last '@', and the port after the host's ':'. So
// "http://evil.example\@127.0.0.1/" is evil.example, as the browser showing that page reads it.
std::optional<Origin> ParseOrigin(const std::string& address) {
    for (unsigned char c : address)
        if (c <= 0x20 || c >= 0x7F) return std::nullopt;
    const size_t colon = address.find(':');
    if (colon == std::string::npos) return std::nullopt;
    Origin origin;
    origin.scheme = Lower(address.substr(0, colon));
    if (origin.scheme != "http" && origin.scheme != "https") return std::nullopt;
    const size_t start = address.find_first_not_of("/\\", colon + 1);
    if (start == std::string::npos) return std::nullopt;
    const size_t end = std::min(address.find_first_of("/\\?#", start), address.size());
    std::string hostPort = address.substr(start, end - start);
    const size_t at = hostPort.rfind('@');
    if (at != std::string::npos) hostPort.erase(0, at + 1);
    if (hostPort.empty()) return std::nullopt;
    // An IPv6 literal holds colons of its own; the port's colon follows its bracket.
    const size_t portColon = hostPort.find(':', hostPort.front() == '[' ? hostPort.find(']') : 0);
    origin.host = Lower(hostPort.substr(0, portColon));
    if (!IsPlainHost(origin.host)) return std::nullopt;
    const std::string port = portColon == std::string::npos ? "" : hostPort.substr(portColon + 1);
    if (port.empty()) {
        origin.port = origin.scheme == "https" ? 443 : 80;
    } else {
        if (!IsDigits(port)) return std::nullopt;
        const size_t digits = port.find_first_not_of('0');
        if (digits != std::string::npos && port.size() - digits > 5) return std::nullopt;
        origin.port = digits == std::string::npos ? 0 : std::stoi(port.substr(digits));
        if (origin.port > 65535) return std::nullopt;
    }
    return origin;
}

}  // namespace

std::string DefaultAllowedSites() {
    return "http://" + Settings::GetString("WebServiceSite", kDefaultWebServiceSite);
}

std::vector<std::string> AllowedSites() {
    std::string text = Settings::GetString("AllowedSites", DefaultAllowedSites());
    std::vector<std::string> sites;
    std::string current;
    for (char c : text + " ") {
        if (c == ' ' || c == ',' || c == '\t') {
            if (!current.empty()) sites.push_back(current);
            current.clear();
        } else {
            current += c;
        }
    }
    return sites;
}

bool IsAllowedPage(const std::string& pageAddress) {
    std::optional<Origin> page = ParseOrigin(pageAddress);
    if (!page) return false;
    for (const std::string& site : AllowedSites())
        if (ParseOrigin(site) == page) return true;
    return false;
}

}  // namespace kelo
