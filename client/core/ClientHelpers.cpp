/*
 * Wraps file, desktop and libcurl calls in functions that keep no state between calls, apart from
 * the one-time libcurl set-up. The path helpers build on each other and report a missing folder as
 * an empty path, which the file helpers answer with false. HttpGetText collects the reply through
 * AppendBody and hands it out only after the whole transfer has succeeded.
 */
#include "client/core/ClientHelpers.h"

#include <curl/curl.h>
#include <unistd.h>

#include <mutex>

#include "client/net/HttpClient.h"
#include "platform/CurlSockets.h"
#include "platform/Settings.h"
#include "platform/Shell.h"

namespace kelo {

int GetCommonStartupFolder(std::string& out) {
    out = GetAutostartFolder();
    // Tested before back(), which is undefined on an empty string.
    if (out.empty()) return 0;
    if (out.back() != '/') out += '/';
    return 1;
}

std::string GetStartupShortcutPath() {
    std::string folder;
    if (!GetCommonStartupFolder(folder)) return {};
    return folder + "KeloFenwo.desktop";
}

bool PathFileExists(const std::string& path) {
    // access follows symbolic links, so a dangling link counts as missing, while a folder counts
    // as existing.
    return !path.empty() && access(path.c_str(), F_OK) == 0;
}

bool DeleteFile(const std::string& path) {
    // unlink removes a symbolic link itself, not its target, and fails on a folder.
    return !path.empty() && unlink(path.c_str()) == 0;
}

int OpenUrlInBrowser(const std::string& address) {
    OpenUrl(address);
    return 0;
}

namespace {

struct Body {
    std::string text;
    uint64_t maxBytes;
};

// Past the cap the transfer ends as a failure (a short count aborts it).
size_t AppendBody(char* data, size_t size, size_t count, void* user) {
    auto* body = static_cast<Body*>(user);
    // With a cap of 100 and 90 bytes held, a chunk of 10 still fits; one of 20 returns 0 instead
    // of 20, and libcurl stops with a write error.
    if (body->text.size() + size * count > body->maxBytes) return 0;
    body->text.append(data, size * count);
    return size * count;
}

}  // namespace

HRESULT HttpGetText(const std::string& address, std::string& text) {
    text.clear();
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    CURL* curl = curl_easy_init();
    if (!curl) return E_FAIL;
    Body body{{}, HttpMaxReplyBytes()};
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Pragma: no-cache");
    headers = curl_slist_append(headers, "Cache-Control: no-cache");
    curl_easy_setopt(curl, CURLOPT_URL, address.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are held to the same two schemes, so a reply cannot lead the transfer to a local
    // file.
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "KeloWidget Downloader");
    // The asterisk matches every host, so proxies named in the environment are ignored too.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // Keeps libcurl from using signals for its time-outs, which is needed where several threads
    // run.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    kelo::UseCloseOnExecSockets(curl);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(Settings::GetInt("HttpConnectTimeoutMs", 10000)));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(Settings::GetInt("HttpTimeoutMs", 30000)));
    std::string caFile = HttpCaFile();
    if (!caFile.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, AppendBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    CURLcode code = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    // libcurl reports a 404 page as a completed transfer, so the status is tested as well.
    if (code != CURLE_OK || status >= 400) return E_FAIL;
    text = std::move(body.text);
    return S_OK;
}

}  // namespace kelo
