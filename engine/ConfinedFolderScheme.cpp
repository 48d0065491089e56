#include "engine/ConfinedFolderScheme.h"

#include <gdk/gdk.h>
#include <gio/gio.h>
#include <libsoup/soup.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <map>
#include <set>
#include <vector>

#include "engine/WebViewParts.h"
#include "platform/BoundedFile.h"
#include "platform/Trace.h"
#include "protocol/WidgetPackage.h"

namespace kelo {

namespace {

struct RootEntry {
    uint64_t serial;
    std::string folder;
    std::set<WebKitWebView*> views;  // the only views its files are served to
};

struct SchemeState {
    std::map<std::string, std::vector<RootEntry>> roots;  // host -> folders, the latest last
    bool inWebKit = false;
};

std::map<std::string, std::unique_ptr<SchemeState>>& Schemes() {
    static std::map<std::string, std::unique_ptr<SchemeState>> schemes;
    return schemes;
}

// A widget's page, script or picture; nothing near this.
constexpr size_t kMaxServedFileBytes = 256 << 20;

uint64_t NextSerial() {
    static uint64_t serial = 0;
    return ++serial;
}

std::string RealPath(const std::string& path) {
    char buffer[PATH_MAX];
    if (!realpath(path.c_str(), buffer)) return {};
    return buffer;
}

std::string AsciiLower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// The levels a request path names inside its folder: decoded once (an escaped '/' or zero byte is
// refused), a backslash, escaped or not, separating levels as '/' does, since widget pages name their files
// as Windows does; "." and ".." levels are taken as a page's address takes them, and a ".." above the
// folder or a leading backslash (an absolute name) is refused. backslash: the path holds one.
bool RequestLevels(const std::string& requestPath, std::vector<std::string>& levels, bool& backslash) {
    levels.clear();
    backslash = false;
    if (requestPath.empty() || requestPath[0] != '/') return false;
    gchar* decoded = g_uri_unescape_string(requestPath.c_str(), "/");
    if (!decoded) return false;
    std::string relative = decoded;
    g_free(decoded);
    relative.erase(0, relative.find_first_not_of('/'));
    if (!relative.empty() && relative[0] == '\\') return false;
    backslash = relative.find('\\') != std::string::npos;
    size_t start = 0;
    while (start <= relative.size()) {
        size_t end = relative.find_first_of("/\\", start);
        if (end == std::string::npos) end = relative.size();
        std::string level = relative.substr(start, end - start);
        if (level == "..") {
            if (levels.empty()) return false;
            levels.pop_back();
        } else if (!level.empty() && level != ".") {
            levels.push_back(level);
        }
        start = end + 1;
    }
    return true;
}

// Host and path of "<scheme>://<host><path>[?query][#fragment]".
bool SplitUri(const std::string& uri, std::string& host, std::string& path) {
    size_t start = uri.find("://");
    if (start == std::string::npos) return false;
    start += 3;
    size_t slash = uri.find_first_of("/?#", start);
    host = uri.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (slash == std::string::npos || uri[slash] != '/') {
        path = "/";
        return true;
    }
    size_t end = uri.find_first_of("?#", slash);
    path = uri.substr(slash, end == std::string::npos ? std::string::npos : end - slash);
    return true;
}

void Respond(WebKitURISchemeRequest* request, GInputStream* stream, gint64 length, int status,
             const char* reason, const std::string& type) {
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason);
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    soup_message_headers_append(headers, "Cache-Control", "no-cache");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

void NotFound(WebKitURISchemeRequest* request) {
    GInputStream* empty = g_memory_input_stream_new();
    Respond(request, empty, 0, 404, "Not Found", "text/plain");
    g_object_unref(empty);
}

// The latest root of the host that the view may read; null for any other view (another widget's, or none).
const RootEntry* EntryServing(const std::vector<RootEntry>& entries, WebKitWebView* view) {
    if (!view) return nullptr;
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        if (it->views.count(view)) return &*it;
    }
    return nullptr;
}

// Whether the request comes from a page of the root's own origin: the view shows a page of it (not a
// remote page the widget navigated to), and a request that names its origin (fetch, XHR, posts: a frame
// of another site inside the widget's page) names this one.
bool FromOwnOrigin(const std::string& scheme, const std::string& host, const std::string& shownPage,
                   const char* originHeader) {
    std::string origin = scheme + "://" + host;
    if (shownPage.compare(0, origin.size() + 1, origin + "/") != 0) return false;
    return !originHeader || origin == originHeader;
}

void OnRequest(WebKitURISchemeRequest* request, gpointer) {
    const gchar* uri = webkit_uri_scheme_request_get_uri(request);
    std::string host, path;
    if (!uri || !SplitUri(uri, host, path)) return NotFound(request);
    const gchar* scheme = webkit_uri_scheme_request_get_scheme(request);
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    const gchar* shown = view ? webkit_web_view_get_uri(view) : nullptr;
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
    const char* origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
    std::string folder = FolderServing(scheme ? scheme : "", host, view, shown ? shown : "", origin);
    if (folder.empty()) {
        Trace("engine: a page of another origin asked for a widget's file\n");
        return NotFound(request);
    }
    std::string file = ResolveConfinedPath(folder, path);
    if (file.empty()) {
        Trace("engine: a page asked for a file its folder does not hold\n");
        return NotFound(request);
    }
    // WebKit splits addresses of schemes of ours only at '/': a sheet reached by "Style\\Main.css" would
    // take its own references ("Base.css", "images/a.png") from the folder above. A sheet load (WebKit asks
    // for "text/css" first; a script reading the file does not) gets an import of its '/' spelling instead,
    // whose folder is its own. A response cannot redirect here; pages fix their own address
    // (SlashSpellingScript).
    const char* accept = headers ? soup_message_headers_get_one(headers, "Accept") : nullptr;
    if (std::string spelling = SlashSpelling(path);
        !spelling.empty() && accept && g_str_has_prefix(accept, "text/css")) {
        std::string sheet = "@import url(\"" + spelling + "\");\n";
        GInputStream* body = g_memory_input_stream_new_from_data(g_memdup2(sheet.data(), sheet.size()),
                                                                 static_cast<gssize>(sheet.size()), g_free);
        Respond(request, body, static_cast<gint64>(sheet.size()), 200, "OK", "text/css");
        g_object_unref(body);
        return;
    }
    // Only the regular file it was when resolved, within the bound: never a FIFO or device put there since.
    struct stat st {};
    int fd = OpenBoundedFile(file, kMaxServedFileBytes, st);
    GMappedFile* mapped = fd >= 0 ? g_mapped_file_new_from_fd(fd, FALSE, nullptr) : nullptr;
    if (fd >= 0) close(fd);
    if (!mapped) return NotFound(request);
    GBytes* bytes = g_mapped_file_get_bytes(mapped);
    g_mapped_file_unref(mapped);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    const gint64 length = static_cast<gint64>(g_bytes_get_size(bytes));
    g_bytes_unref(bytes);
    Respond(request, stream, length, 200, "OK", ContentTypeOf(file));
    g_object_unref(stream);
}

// WebKit starts only on a display, and a folder is requested only through a view, which needs one: the
// scheme is registered once a display is open, at the latest when the first view is allowed.
SchemeState& Register(const std::string& scheme) {
    auto& slot = Schemes()[scheme];
    if (!slot) slot = std::make_unique<SchemeState>();
    if (!slot->inWebKit && gdk_display_get_default()) {
        slot->inWebKit = true;
        WebKitWebContext* context = EngineWebContext();
        webkit_web_context_register_uri_scheme(context, scheme.c_str(), OnRequest, slot.get(), nullptr);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
        webkit_security_manager_register_uri_scheme_as_display_isolated(security, scheme.c_str());
    }
    return *slot;
}

}  // namespace

std::string FolderServing(const std::string& scheme, const std::string& host, WebKitWebView* view,
                          const std::string& shownPage, const char* originHeader) {
    auto state = Schemes().find(scheme);
    if (state == Schemes().end() || !state->second) return {};
    auto root = state->second->roots.find(host);
    if (root == state->second->roots.end()) return {};
    const RootEntry* entry = EntryServing(root->second, view);
    if (!entry || !FromOwnOrigin(scheme, host, shownPage, originHeader)) return {};
    return entry->folder;
}

std::string ResolveConfinedPath(const std::string& folder, const std::string& requestPath) {
    std::vector<std::string> levels;
    bool backslash = false;
    if (folder.empty() || !RequestLevels(requestPath, levels, backslash)) return {};
    std::string relative;
    for (const std::string& level : levels) relative += (relative.empty() ? "" : "/") + level;
    return ResolveUnpackedFileInside(folder, relative);
}

std::string SlashSpelling(const std::string& requestPath) {
    std::vector<std::string> levels;
    bool backslash = false;
    if (!RequestLevels(requestPath, levels, backslash) || !backslash || levels.empty()) return {};
    std::string path;
    for (const std::string& level : levels) {
        gchar* piece = g_uri_escape_string(level.c_str(), nullptr, FALSE);
        path += '/';
        path += piece;
        g_free(piece);
    }
    return path;
}

std::string SlashSpellingScript(const std::string& scheme) {
    // Replacing the address reloads nothing; relative references made from then on (the parser's, the
    // page's own) start from the document's own folder. The URL parser takes the "." and ".." levels.
    return "(function(){try{if(location.protocol!==" + JsStringLiteral(scheme + ":") +
           ")return;var p=location.pathname;if(!/\\\\|%5c/i.test(p))return;"
           "history.replaceState(history.state,'',p.replace(/\\\\|%5c/gi,'/')+location.search+location.hash);"
           "}catch(e){}})();";
}

std::string ContentTypeOf(const std::string& path) {
    static const std::map<std::string, std::string> types = {
        {"html", "text/html"},        {"htm", "text/html"},         {"xhtml", "application/xhtml+xml"},
        {"js", "text/javascript"},    {"mjs", "text/javascript"},   {"css", "text/css"},
        {"json", "application/json"}, {"xml", "application/xml"},   {"txt", "text/plain"},
        {"png", "image/png"},         {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},         {"bmp", "image/bmp"},         {"ico", "image/x-icon"},
        {"svg", "image/svg+xml"},     {"webp", "image/webp"},       {"swf", "application/x-shockwave-flash"},
        {"flv", "video/x-flv"},       {"mp3", "audio/mpeg"},        {"wav", "audio/wav"},
        {"ogg", "audio/ogg"},         {"mp4", "video/mp4"},         {"webm", "video/webm"},
        {"woff", "font/woff"},        {"woff2", "font/woff2"},      {"ttf", "font/ttf"},
        {"otf", "font/otf"},          {"wasm", "application/wasm"},
    };
    size_t slash = path.rfind('/');
    size_t dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return "application/octet-stream";
    auto it = types.find(AsciiLower(path.substr(dot + 1)));
    return it == types.end() ? "application/octet-stream" : it->second;
}

std::string HostForRootName(const std::string& name) {
    bool plain =
        !name.empty() && name.front() != '-' && name.back() != '-' && name.find("--") == std::string::npos;
    for (char c : name) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) plain = false;
    }
    if (plain) return name;
    static const char digits[] = "0123456789abcdef";
    std::string host = "x--";
    for (unsigned char c : name) {
        host += digits[c >> 4];
        host += digits[c & 0x0F];
    }
    return host;
}

ServedFolder::ServedFolder(const std::string& scheme, const std::string& name, const std::string& folder)
    : m_scheme(scheme), m_host(HostForRootName(name)), m_folder(folder), m_serial(NextSerial()) {
    m_base = m_scheme + "://" + m_host + "/";
    Register(m_scheme).roots[m_host].push_back({m_serial, m_folder, {}});
}

ServedFolder::~ServedFolder() {
    auto& roots = Schemes()[m_scheme]->roots;
    auto it = roots.find(m_host);
    if (it == roots.end()) return;
    std::erase_if(it->second, [this](const RootEntry& entry) { return entry.serial == m_serial; });
    if (it->second.empty()) roots.erase(it);
}

std::string ServedFolder::UriOfPath(const std::string& path) const {
    size_t cut = path.find_first_of("?#");
    std::string file = RealPath(path.substr(0, cut));
    std::string folder = RealPath(m_folder);
    if (file.empty() || folder.empty()) return {};
    folder += '/';
    if (file.size() <= folder.size() || file.compare(0, folder.size(), folder) != 0) return {};
    std::string uri = m_base;
    std::string relative = file.substr(folder.size());
    for (size_t start = 0; start <= relative.size();) {
        size_t end = relative.find('/', start);
        if (end == std::string::npos) end = relative.size();
        gchar* piece = g_uri_escape_string(relative.substr(start, end - start).c_str(), nullptr, FALSE);
        uri += piece;
        g_free(piece);
        if (end < relative.size()) uri += '/';
        start = end + 1;
    }
    return uri + (cut == std::string::npos ? "" : path.substr(cut));
}

void ServedFolder::AllowView(WebKitWebView* view) {
    auto& roots = Register(m_scheme).roots;
    auto it = roots.find(m_host);
    if (it == roots.end()) return;
    for (RootEntry& entry : it->second) {
        if (entry.serial == m_serial) entry.views.insert(view);
    }
}

bool ServedFolder::Serves(const std::string& uri) const {
    return uri.size() >= m_base.size() && uri.compare(0, m_base.size(), m_base) == 0;
}

}  // namespace kelo
