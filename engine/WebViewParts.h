#pragma once
// Pieces the engine's two kinds of WebKit views share: the page view of HTML widgets (HtmlViewEx) and the
// movie player control (ShockwaveFlash, MoviePlayer).

#include <string>

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitSettings WebKitSettings;
typedef struct _WebKitPolicyDecision WebKitPolicyDecision;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebsiteDataManager WebKitWebsiteDataManager;

namespace kelo {

// WebKit's JavaScript engine opens /dev/urandom twice for the life of the process, without close-on-exec,
// and WebKit starts its web and network processes passing on every descriptor that is not: each of them
// would hold both. Has the engine open both now and marks every descriptor of a random device
// close-on-exec; once per process, after WebKit's start-up and before it starts a process
// (NewEngineWebsiteDataManager calls it once it has made WebKit's first object).
void KeepWebKitRandomDevicesToItself();

// Where the pages' website data goes (local storage, cookies, the web cache): the folders WebKit names
// after the program, $XDG_DATA_HOME/<program>/ and $XDG_CACHE_HOME/<program>/, when both pass the guarded
// walk (private to the user); otherwise nothing is kept on disk (an ephemeral manager). A new reference.
WebKitWebsiteDataManager* NewEngineWebsiteDataManager();
// The web context of the widget pages (made once, with such a manager; the process keeps it).
WebKitWebContext* EngineWebContext();

// A JavaScript string literal of the text, also safe inside an HTML script element.
std::string JsStringLiteral(const std::string& text);

// Scripts on; no file page reads other files, no script opens windows, no developer tools.
void LockDownWebSettings(WebKitSettings* settings);

// The view fills the box and is shown.
void PackViewFilling(GtkWidget* box, GtkWidget* view);

// The address a navigation or new-window decision asks for; empty when it names none.
std::string NavigationUri(WebKitPolicyDecision* decision);

}  // namespace kelo
