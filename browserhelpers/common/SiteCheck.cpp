#include "browserhelpers/common/SiteCheck.h"

#include <curl/curl.h>

#include <optional>

#include "platform/Settings.h"

namespace kelo {
namespace {

// The web service's site when no setting names it (the client's own default).
constexpr char kDefaultWebServiceSite[] = "127.0.0.1:8780";

struct Origin {
    std::string scheme;
    std::string host;
    std::string port;
    bool operator==(const Origin&) const = default;
};

std::string Lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

std::optional<Origin> ParseOrigin(const std::string& address) {
    for (unsigned char c : address)
        if (c <= 0x20 || c == 0x7F) return std::nullopt;
    CURLU* url = curl_url();
    if (!url) return std::nullopt;
    std::optional<Origin> origin;
    if (curl_url_set(url, CURLUPART_URL, address.c_str(), 0) == CURLUE_OK) {
        char* scheme = nullptr;
        char* host = nullptr;
        char* port = nullptr;
        if (curl_url_get(url, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(url, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
            curl_url_get(url, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
            Origin parsed{Lower(scheme), Lower(host), port};
            if (parsed.scheme == "http" || parsed.scheme == "https") origin = parsed;
        }
        curl_free(scheme);
        curl_free(host);
        curl_free(port);
    }
    curl_url_cleanup(url);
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
