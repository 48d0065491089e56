#pragma once
// Local folders served to the engine's page views under a URI scheme of ours: "<scheme>://<host>/<path>"
// is the file <path> inside the folder registered under that host, and nothing else. A path that climbs
// out of the folder, an absolute one, an escaped '/' or a link that leads out is not found. Each host is
// an origin of its own, and a folder is served only to the views it was opened for, while they show a page
// of that origin: the pages of one folder read that folder's files as same-origin requests, while other
// origins (web pages, other folders, other widgets' views) get nothing.
//
// One scheme can serve any number of folders (roots), each under a host made from a name the caller
// chooses (a widget's id, for example). The HTML widget windows serve their unpacked widget folders under
// "kelo-widget"; other views can serve theirs under a scheme name of their own. The movie views' scheme,
// in a web context of their own, serves its content folders through the same path check and type table.
//
// Everything runs on the thread that runs GTK (WebKit's default context).

#include <memory>
#include <string>

typedef struct _WebKitWebView WebKitWebView;

namespace kelo {

// The scheme of the widgets' unpacked folders.
constexpr char kWidgetScheme[] = "kelo-widget";

// The real path of the file that the request path (as it stands in the address: "/a/b%20c.txt") names
// inside the folder; empty when the path leaves the folder, names no regular file or cannot be decoded.
// The path is decoded once (an escaped '/' or zero byte is refused); '\\' separates levels as '/' does,
// and a level not found as it is matches an entry without regard to case, as widget files are named on
// Windows (ResolveUnpackedFileInside of protocol/WidgetPackage.h).
// ".." levels glued on with '\\' (which WebKit does not take as levels) are taken as in an address; one
// above the folder is refused.
std::string ResolveConfinedPath(const std::string& folder, const std::string& requestPath);
// The address path that a request path written with '\\' stands for: its levels as ResolveConfinedPath
// takes them, joined with '/' and escaped. Empty when the path holds no '\\' (escaped or not) or is refused.
std::string SlashSpelling(const std::string& requestPath);
// A script for pages of the scheme, run at the start of every document (frames too): a document reached by
// an address written with '\\' takes its '/' spelling as its address, so its relative references start from
// its own folder, as they did on Windows. WebKit takes '\\' as a separator only in the web's own schemes,
// and a response of a scheme of ours cannot redirect.
std::string SlashSpellingScript(const std::string& scheme);
// The Content-Type a file is served with, by its extension; "application/octet-stream" for others.
std::string ContentTypeOf(const std::string& path);
// The host that stands for a root name: the name itself when it is made of lower-case ASCII letters,
// digits and single hyphens inside, else "x--" and the name's bytes in hexadecimal (a form no plain name
// takes, so two names never share a host).
std::string HostForRootName(const std::string& name);

// The folder that a request of the scheme for a file of the host reads: the latest of the host's folders
// served to the view, while the view shows a page of the host's origin (shownPage, its address) and the
// request names no other origin (originHeader: its "Origin" header, null when it has none). Empty: the
// request is refused.
std::string FolderServing(const std::string& scheme, const std::string& host, WebKitWebView* view,
                          const std::string& shownPage, const char* originHeader);

// One folder served while the object lives. Two objects for the same scheme and name share the host;
// the folder of the latest is served until it goes, then the earlier one's again.
class ServedFolder {
public:
    // Registers the scheme with WebKit on first use with a display open (else with the first view allowed):
    // secure, CORS-enabled, and display-isolated (only pages of the same scheme may load its files).
    ServedFolder(const std::string& scheme, const std::string& name, const std::string& folder);
    ~ServedFolder();
    ServedFolder(const ServedFolder&) = delete;
    ServedFolder& operator=(const ServedFolder&) = delete;

    // "<scheme>://<host>/"
    const std::string& BaseUri() const { return m_base; }
    const std::string& Folder() const { return m_folder; }
    // The address of a file given by its absolute path (query and fragment kept); empty when the path does
    // not lie inside the folder (links and ".." resolved).
    std::string UriOfPath(const std::string& path) const;
    // Serves the folder to the view's pages of the folder's origin. A folder is served to no other view,
    // nor to a page of another origin shown in its view or framed in its page. The view must outlive the
    // object.
    void AllowView(WebKitWebView* view);
    // Whether the address is one of this folder's origin.
    bool Serves(const std::string& uri) const;

private:
    std::string m_scheme;
    std::string m_host;
    std::string m_base;
    std::string m_folder;
    uint64_t m_serial = 0;
};

}  // namespace kelo
