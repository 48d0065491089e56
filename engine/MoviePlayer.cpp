/*
 * Supplies the web views that play movies and answers what their pages load. One shared web
 * context holds the views; a view comes from NewView and must be registered with its client before
 * it loads, because Serve refuses requests from a view it cannot match. Serve then checks the
 * address's host against that client and picks the source by path: the client's page, a player
 * file, a bridge call handed to the client, or a file in the widget's content folder. Files go out
 * through one size-bounded open, which the movie header check also uses. PrepareWebKitEnvironment
 * has to run before WebKit starts its processes, which inherit the environment.
 */
#include "engine/MoviePlayer.h"

#include <dirent.h>
#include <gtk/gtk.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/ConfinedFolderScheme.h"
#include "engine/WebViewParts.h"
#include "platform/BoundedFile.h"
#include "platform/ProgramPath.h"
#include "platform/Settings.h"
#include "platform/Trace.h"

namespace kelo {

namespace {

// Serve tests these paths before it looks in the content folder, so a widget's own file under one
// of them is never reached. The page path must match exactly, the other two are prefixes.
constexpr char kPagePath[] = "/.kelo/page";
constexpr char kPlayerPrefix[] = "/.kelo/player/";
constexpr char kBridgePrefix[] = "/.kelo/bridge/";

// stat follows symbolic links, so a link to a regular file counts, while a folder or a dangling
// link does not.
bool IsRegularFile(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Ignores case, so "CORE.WASM" ends with ".wasm". The size test comes first because a shorter text
// would put the compared pointer before its start.
bool EndsWith(const std::string& text, const char* tail) {
    size_t n = std::strlen(tail);
    return text.size() >= n && strcasecmp(text.c_str() + text.size() - n, tail) == 0;
}

void FinishWithBytes(WebKitURISchemeRequest* request, GBytes* bytes, const std::string& mime) {
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_content_type(response, mime.c_str());
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    // The page and the player must never come from a stale cache.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    soup_message_headers_set_content_type(headers, mime.c_str(), nullptr);
    // The response takes over the headers, so they are not freed here; the response and the stream
    // are still this function's to release.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

// A file answered from a mapping: the player's .wasm files are large.
void FinishWithFile(WebKitURISchemeRequest* request, const std::string& path) {
    int fd = OpenMovieViewFile(path);
    GMappedFile* mapped = fd >= 0 ? g_mapped_file_new_from_fd(fd, FALSE, nullptr) : nullptr;
    // The mapping outlives the descriptor, so it can be closed at once whether or not the mapping
    // succeeded.
    if (fd >= 0) close(fd);
    if (!mapped) {
        FailMovieRequest(request, 404, "not readable");
        return;
    }
    GBytes* bytes = g_mapped_file_get_bytes(mapped);
    // The bytes hold their own reference to the mapping, which therefore lasts until the stream
    // that WebKit reads has released them.
    g_mapped_file_unref(mapped);
    FinishWithBytes(request, bytes, ContentTypeOf(path));
    g_bytes_unref(bytes);
}

// Blocks until the body ends. A request without a body gives an empty string, and a read error
// ends the loop with what has arrived so far.
std::string ReadBody(WebKitURISchemeRequest* request) {
    std::string body;
    GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
    if (!stream) return body;
    char buffer[16384];
    for (;;) {
        gssize n = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, nullptr);
        if (n <= 0) break;
        body.append(buffer, static_cast<size_t>(n));
    }
    g_object_unref(stream);
    return body;
}

// Keeps a player request inside the player folder: a slash, a percent sign or a leading dot is
// refused, so "ruffle.js" passes while "../x" and "%2e%2e" do not.
bool IsPlainFileName(const std::string& name) {
    if (name.empty() || name[0] == '.') return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
               c == '_' || c == '-';
    });
}

}  // namespace

void PrepareWebKitEnvironment() {
    for (const char* name : {"WEBKIT_DISABLE_COMPOSITING_MODE", "WEBKIT_DISABLE_DMABUF_RENDERER"}) {
        // Being set is enough for removal, whatever the value, so even "0" is cleared.
        if (std::getenv(name)) {
            Trace("engine: %s set in the environment; movies need it off\n", name);
            unsetenv(name);
        }
    }
    setenv("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1", 1);
}

std::string MoviePlayerFolder() {
    std::string folder = Settings::GetString("MoviePlayerFolder", "");
    // The fallback is never empty, so back() below is valid. Callers append file names directly
    // and rely on the closing slash.
    if (folder.empty()) folder = GetProgramFolder() + "ruffle/";
    if (folder.back() != '/') folder += '/';
    return folder;
}

// The folder must end in a slash. The player counts as present with ruffle.js and at least two
// .wasm files, all regular; a folder that cannot be opened leaves the count at 0.
bool MoviePlayerPresent(const std::string& folder) {
    if (!IsRegularFile(folder + "ruffle.js")) return false;
    int wasm = 0;
    if (DIR* dir = opendir(folder.c_str())) {
        while (dirent* entry = readdir(dir)) {
            std::string name = entry->d_name;
            if (EndsWith(name, ".wasm") && IsRegularFile(folder + name)) ++wasm;
        }
        closedir(dir);
    }
    return wasm >= 2;
}

// The caller owns the returned descriptor and closes it. A negative result means refused, already
// reported here with the negated value as the reason.
int OpenMovieViewFile(const std::string& path) {
    struct stat st {};
    int fd = OpenBoundedFile(path, kMaxMovieViewFileBytes, st);
    if (fd < 0) ReportRefusedFile("movie file", path, -fd, kMaxMovieViewFileBytes);
    return fd;
}

bool LooksLikeMovie(const std::string& path) {
    int fd = OpenMovieViewFile(path);
    if (fd < 0) return false;
    struct stat st {};
    unsigned char header[8];
    bool read =
        fstat(fd, &st) == 0 && pread(fd, header, sizeof header, 0) == static_cast<ssize_t>(sizeof header);
    close(fd);
    if (!read) return false;
    bool plain = header[0] == 'F', zlib = header[0] == 'C', lzma = header[0] == 'Z';
    if ((!plain && !zlib && !lzma) || header[1] != 'W' || header[2] != 'S' || header[3] == 0) return false;
    // The length is stored low byte first: the bytes 15 00 00 00 (hex) give 21, the smallest
    // length accepted. The top byte is widened to unsigned before the shift so that 0x80 and above
    // cannot overflow an int.
    uint32_t length =
        header[4] | (header[5] << 8) | (header[6] << 16) | (static_cast<uint32_t>(header[7]) << 24);
    // Header, frame rectangle, rate and count at the least; an uncompressed movie's file holds all of it.
    if (length < 21) return false;
    if (plain) return static_cast<uint64_t>(st.st_size) >= length;
    // In a compressed movie the header states the unpacked length, which cannot be compared with
    // the file's size, so only a minimum size is asked for.
    return st.st_size > 12;
}

// The first variable that is set and not empty decides, even if its value turns out unusable.
// "de_DE.UTF-8" is cut to "de_DE" and becomes "de-DE"; "C.UTF-8" is cut to "C" and gives "en-US",
// as does having none set.
std::string PreferredLanguageTag() {
    const char* names[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
    std::string locale;
    for (const char* name : names) {
        const char* value = std::getenv(name);
        if (value && *value) {
            locale = value;
            break;
        }
    }
    locale = locale.substr(0, locale.find_first_of(".@"));
    std::replace(locale.begin(), locale.end(), '_', '-');
    bool letters = !locale.empty() && std::all_of(locale.begin(), locale.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    });
    // The player refuses "C" as a language and stops.
    if (!letters || locale == "C" || locale == "POSIX" || locale.size() < 2 || locale[1] == '-')
        return "en-US";
    return locale;
}

// Derives the host from the folder's text alone, so the same spelling gives the same host in each
// run, while a trailing slash more or less gives another. The result is "w" and 16 lowercase hex
// digits, 17 characters that fit the buffer with their terminator.
std::string MovieHostFor(const std::string& contentFolder) {
    uint64_t hash = 1469598103934665603ull;
    for (unsigned char c : contentFolder) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    char text[24];
    std::snprintf(text, sizeof text, "w%016llx", static_cast<unsigned long long>(hash));
    return text;
}

void FinishMovieRequest(WebKitURISchemeRequest* request, const std::string& body, const std::string& mime) {
    // g_bytes_new copies the text, so the body may be a temporary, as the page passed by Serve can
    // be.
    GBytes* bytes = g_bytes_new(body.data(), body.size());
    FinishWithBytes(request, bytes, mime);
    g_bytes_unref(bytes);
}

// The page sees a failed load, not an HTTP response: the status survives only in the message, as
// in "403 another host". Any status but 404 becomes a permission error.
void FailMovieRequest(WebKitURISchemeRequest* request, int status, const char* why) {
    GError* error =
        g_error_new(G_IO_ERROR, status == 404 ? G_IO_ERROR_NOT_FOUND : G_IO_ERROR_PERMISSION_DENIED, "%d %s",
                    status, why);
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

// --- MoviePlayerContext ---

MoviePlayerContext& MoviePlayerContext::Get() {
    // Never deleted, so the pointer registered with the scheme handler stays valid for as long as
    // WebKit can call it.
    static MoviePlayerContext* context = new MoviePlayerContext();
    return *context;
}

MoviePlayerContext::MoviePlayerContext() {
    WebKitWebsiteDataManager* data = NewEngineWebsiteDataManager();
    m_context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    webkit_web_context_set_cache_model(m_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    std::string language = PreferredLanguageTag();
    const gchar* languages[] = {language.c_str(), nullptr};
    webkit_web_context_set_preferred_languages(m_context, languages);
    webkit_web_context_register_uri_scheme(
        m_context, kMovieScheme, reinterpret_cast<WebKitURISchemeRequestCallback>(OnRequest), this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(m_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kMovieScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kMovieScheme);
}

WebKitWebView* MoviePlayerContext::NewView() {
    GtkWidget* widget;
    // Related views share the web process: one player process for all movies.
    if (!m_views.empty())
        widget =
            GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", m_views.front().first, nullptr));
    else
        widget = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", m_context, nullptr));
    if (!widget) return nullptr;
    WebKitWebView* view = WEBKIT_WEB_VIEW(widget);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    LockDownWebSettings(settings);
    webkit_settings_set_enable_webgl(settings, TRUE);
    // Every window a movie asks for, with or without a click, comes to the engine (the view's "create"),
    // which makes none: what reaches the user's browser is bounded by the widget's gate.
    webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
    // The page's console messages are not written out: WebKit writes them as they come, so a movie whose
    // text reaches the player's messages could forge trace lines. The page's failures reach the trace
    // through the bridge.
    // Translucent parts of a movie stay translucent only with compositing on.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
    // Alpha 0 lets whatever lies behind the view show where the page paints nothing.
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
    return view;
}

void MoviePlayerContext::Register(WebKitWebView* view, IMovieViewClient* client) {
    m_views.emplace_back(view, client);
}

void MoviePlayerContext::Unregister(WebKitWebView* view) {
    m_views.erase(
        std::remove_if(m_views.begin(), m_views.end(), [&](const auto& e) { return e.first == view; }),
        m_views.end());
}

// Null for a view that was never registered or is already unregistered; Serve turns that into a
// 403.
IMovieViewClient* MoviePlayerContext::ClientOf(WebKitWebView* view) const {
    for (const auto& [v, client] : m_views) {
        if (v == view) return client;
    }
    return nullptr;
}

void MoviePlayerContext::OnRequest(WebKitURISchemeRequest* request, void* self) {
    static_cast<MoviePlayerContext*>(self)->Serve(request);
}

void MoviePlayerContext::Serve(WebKitURISchemeRequest* request) {
    IMovieViewClient* client = ClientOf(webkit_uri_scheme_request_get_web_view(request));
    if (!client) {
        FailMovieRequest(request, 403, "no movie view");
        return;
    }
    // The path as it stands in the address: a content file's is decoded once, by the confinement check.
    GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED_PATH, nullptr);
    if (!uri) {
        FailMovieRequest(request, 404, "bad address");
        return;
    }
    // An address may have no host, which becomes an empty string here. Both parts are copied
    // because the parsed address is released next.
    std::string host = g_uri_get_host(uri) ? g_uri_get_host(uri) : "";
    std::string path = g_uri_get_path(uri);
    g_uri_unref(uri);
    // A view reaches only its own folder's host.
    if (host != client->MovieHost() || path.empty() || path[0] != '/') {
        FailMovieRequest(request, 403, "another host");
        return;
    }
    if (path == kPagePath) {
        FinishMovieRequest(request, client->HostPage(), "text/html; charset=utf-8");
        return;
    }
    if (path.rfind(kPlayerPrefix, 0) == 0) {
        std::string name = path.substr(std::strlen(kPlayerPrefix));
        std::string file = MoviePlayerFolder() + name;
        // The name is checked before the disk is touched. For "/.kelo/player/ruffle.js" it is
        // "ruffle.js"; the bare prefix leaves an empty name and ends in the 404.
        if (!IsPlainFileName(name) || !IsRegularFile(file)) {
            FailMovieRequest(request, 404, "no such player file");
            return;
        }
        FinishWithFile(request, file);
        return;
    }
    if (path.rfind(kBridgePrefix, 0) == 0) {
        std::string kind = path.substr(std::strlen(kBridgePrefix));
        std::string body = ReadBody(request);
        // WebKit's own reference is sure to last only for this callback. The extra one goes to the
        // client with the request, so that the answer can come after Serve has returned.
        g_object_ref(request);
        client->OnBridgeRequest(request, kind, body);
        return;
    }
    // An empty result means the path was refused. A resolved file still passes the size-bounded
    // open in FinishWithFile, which can end in a 404 of its own.
    std::string file = ResolveConfinedPath(client->ContentFolder(), path);
    if (file.empty()) {
        FailMovieRequest(request, 404, "not in the widget's folder");
        return;
    }
    FinishWithFile(request, file);
}

}  // namespace kelo
