#pragma once
// What every movie view shares: where the player's files are (Ruffle's web build, unpacked beside the
// programs), the one web context of all movie views (so that they share one web process), and the URI
// scheme that serves a view its host page, the player's files and the files of its widget's folder, and
// carries the movie's calls to the engine.
//
// A view's addresses are kelomovie://<host>/...: "/.kelo/page" is the host page, "/.kelo/player/<file>"
// a file of the player folder, "/.kelo/bridge/<kind>" a call of the page (POST), and any other path a file
// inside the view's content folder, confined as the engine's other served folders are
// (ResolveConfinedPath). The host name is made from
// the content folder, so a widget keeps its origin (and its stored movie data) from one run to the next.

#include <cstddef>
#include <string>
#include <vector>

#include "engine/ConfinedFolderScheme.h"

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitURISchemeRequest WebKitURISchemeRequest;

namespace kelo {

constexpr char kMovieScheme[] = "kelomovie";

// Movie views keep their translucent parts only with WebKit's compositing and its DMA-BUF renderer, both
// chosen once per process from the environment when WebKit starts: the engine clears the two switches
// that turn them off (WEBKIT_DISABLE_COMPOSITING_MODE, WEBKIT_DISABLE_DMABUF_RENDERER) before any view
// exists and while it has no other threads. Page views opt out of compositing per view (HtmlViewEx).
// It also turns off WebKit's memory-pressure monitor, a thread that reads the system's memory files every
// 5 s for as long as the process lives and was the engine's largest cost while its widgets sit still; the
// price is that web processes are no longer told when the whole system runs short of memory.
void PrepareWebKitEnvironment();

// The player folder: the setting MoviePlayerFolder, else "ruffle/" in the program's folder; ends in '/'.
std::string MoviePlayerFolder();
// The folder holds the player's script and its two .wasm files.
bool MoviePlayerPresent(const std::string& folder);
// The largest file a movie view is given: a movie, a file it loads beside it, or one of the player's.
constexpr size_t kMaxMovieViewFileBytes = 256 << 20;
// A descriptor for the regular file at path within that bound, for a movie view; -errno when there is
// none, and a FIFO, device or larger file is told on standard error. Never waits on what is at path.
int OpenMovieViewFile(const std::string& path);
// The file starts like a movie: "FWS", "CWS" or "ZWS", a version, and a length that an uncompressed
// movie's file does not fall short of. It is a regular file within the movie views' bound.
bool LooksLikeMovie(const std::string& path);
// The Content-Type a file of the folder is served with: that of every folder the engine serves.
inline std::string MimeTypeOfFile(const std::string& path) {
    return ContentTypeOf(path);
}
// The language tag of the user's locale ("zh-CN" for zh_CN.UTF-8), "en-US" for C and POSIX.
std::string PreferredLanguageTag();
// The host name of a content folder's addresses.
std::string MovieHostFor(const std::string& contentFolder);

// The side of a movie view that the scheme asks.
class IMovieViewClient {
public:
    virtual ~IMovieViewClient() = default;
    virtual std::string MovieHost() = 0;
    virtual std::string HostPage() = 0;
    virtual std::string ContentFolder() = 0;
    // A call of the page; the client now owns the request (one reference) and must finish it.
    virtual void OnBridgeRequest(WebKitURISchemeRequest* request, const std::string& kind,
                                 const std::string& body) = 0;
};

class MoviePlayerContext {
public:
    // Made on first use, on the user-interface thread; lives until the process ends.
    static MoviePlayerContext& Get();

    // A new view in the shared web process (related to a live movie view when there is one), hardware
    // accelerated, transparent, with scripts on and the preferred language set.
    WebKitWebView* NewView();
    void Register(WebKitWebView* view, IMovieViewClient* client);
    void Unregister(WebKitWebView* view);

    WebKitWebContext* Context() const { return m_context; }
    size_t ViewCount() const { return m_views.size(); }

private:
    MoviePlayerContext();
    static void OnRequest(WebKitURISchemeRequest* request, void* self);
    void Serve(WebKitURISchemeRequest* request);
    IMovieViewClient* ClientOf(WebKitWebView* view) const;

    WebKitWebContext* m_context = nullptr;
    std::vector<std::pair<WebKitWebView*, IMovieViewClient*>> m_views;
};

// Answers a request with bytes, or with an error status.
void FinishMovieRequest(WebKitURISchemeRequest* request, const std::string& body, const std::string& mime);
void FailMovieRequest(WebKitURISchemeRequest* request, int status, const char* why);

}  // namespace kelo
