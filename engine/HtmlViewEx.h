#pragma once
// The page view of HTML widgets (and of HTML settings pages): a WebKitGTK view that chooses the
// browser's context menus, offers widget pages one method on window.external, and asks its owner
// before every navigation.
//
// The widget's unpacked folder is served under the scheme "kelo-widget" (engine/ConfinedFolderScheme.h),
// one origin per widget, so that its pages read their own files. window.external is a script message
// handler under a name of its own per view, offered only to pages of that origin; a call is posted to the
// parent window as WM_JSCALL with a JsCallRecord (the message owns it), and the call's promise in the page
// resolves to the reply the window gives.
//
// "login://" addresses are passed to the owner only for navigations of the main frame; a frame's are
// ended without a word.
//
// A page's request for a new window (a link or form whose target is no frame of the page, window.open)
// never becomes a window: WebKit's "create" is answered with no view, and the address goes to the owner
// through the new-window signal. Which frames of the shown page are not of the widget's origin is known
// from a script in a world of its own that each frame runs first.

#include <boost/signals2/signal.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/WinTypes.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace kelo {

// The answer to one call of the page; answered once, with the empty text when the receiver gives none.
class JsCallReply {
public:
    virtual ~JsCallReply() = default;
    virtual void Answer(const std::string& text) = 0;
};

struct JsCallRecord {
    std::string name;
    std::vector<std::string> arguments;
    std::unique_ptr<JsCallReply> reply;  // null when nobody waits for an answer
};

class ServedFolder;

// Host flags: no 3-D border, no scroll bars.
constexpr uint32_t kHostFlagNo3DBorder = 4;
constexpr uint32_t kHostFlagScrollNo = 8;

// Browser menu ids the context-menu modes distinguish.
constexpr int kMenuIdControl = 2;
constexpr int kMenuIdTextSelection = 4;

// Whether url (a file:// address or an absolute path) names a file inside folder, links and ".."
// resolved. An empty folder holds nothing.
bool IsUrlInsideFolder(const std::string& url, const std::string& folder);

class CHtmlViewEx {
public:
    CHtmlViewEx();
    ~CHtmlViewEx();
    CHtmlViewEx(const CHtmlViewEx&) = delete;
    CHtmlViewEx& operator=(const CHtmlViewEx&) = delete;

    // Creates the view as a visible child filling container; calls go to parent. trustedFolder (the
    // widget's unpacked folder) is served under the widget scheme as the origin of rootName (the widget's
    // id; the folder's own name when empty), whose pages get window.external. false when the view cannot
    // be made.
    bool Create(GtkWidget* container, HWND parent, const std::string& trustedFolder,
                const std::string& rootName = "");
    void Destroy();
    bool IsCreated() const { return m_view != nullptr; }

    // An absolute path inside the trusted folder becomes its address under the widget scheme, another one
    // a file address; any other text is loaded as it stands.
    void Navigate(const std::string& url);

    // 0 no menu, 1 the browser's, 2 the browser's for controls and selections only, 3 the widget's except
    // for selections.
    void SetContextMenuMode(int32_t mode) { m_contextMenuMode = mode; }
    int32_t GetContextMenuMode() const { return m_contextMenuMode; }
    void SetInFrame(int32_t inFrame) { m_inFrame = inFrame; }
    // No script dialogs.
    void SetSilent(bool silent) { m_silent = silent; }

    // true when the browser's own menu is not to be shown.
    bool OnShowContextMenu(int menuId, int screenX, int screenY);
    // The one method of window.external; reply answers the page (null: nobody waits).
    void OnJSCall(const std::string& name, const std::string& argument,
                  std::unique_ptr<JsCallReply> reply = nullptr);

    // Whether a frame of another origin (a remote page, a data or sandboxed frame) has shown inside the
    // committed page.
    bool ForeignFrameShown() const { return m_foreignFrameShown; }

    // The page shown now, or the empty text before the first load.
    std::string CurrentUri() const;
    std::string Title() const;
    // No page committed yet (the engine's own first navigation), or a committed page of the widget's origin.
    bool CurrentPageTrusted() const;
    // Whether the address is one of the widget's origin.
    bool IsTrustedUri(const std::string& uri) const;
    const std::string& TrustedFolder() const { return m_trustedFolder; }
    // "kelo-widget://<host>/", empty without a trusted folder.
    std::string TrustedBaseUri() const;
    WebKitWebView* GetWebView() const { return m_view; }

    // Emitted before each navigation with the address; a handler sets *cancel to 1 to stop it.
    boost::signals2::signal<void(const std::string& url, int* cancel)> navigationSignal;
    // Emitted when a frame of the page asks for a new window, with the address it names (possibly empty or
    // of any scheme) and the request's method ("GET", "POST"). No window is made whatever the handler does.
    boost::signals2::signal<void(const std::string& url, const std::string& method)> newWindowSignal;
    // Emitted for each press of a pointer button of the user on the page (one per press, not per double
    // click), before the page sees it.
    boost::signals2::signal<void()> pressSignal;

private:
    static int OnDecidePolicy(WebKitWebView*, void* decision, int type, void* self);
    static int OnContextMenu(WebKitWebView*, void* menu, void* event, void* hit, void* self);
    static int OnScriptMessage(void* manager, void* value, void* reply, void* self);
    static int OnScriptDialog(WebKitWebView*, void* dialog, void* self);
    static GtkWidget* OnCreateWebView(WebKitWebView*, void* action, void* self);
    static int OnButtonPress(GtkWidget*, void* event, void* self);
    static void OnFrameShown(void* manager, void* result, void* self);
    static void OnLoadChanged(WebKitWebView*, int event, void* self);
    static void OnProcessEnded(WebKitWebView*, int reason, void* self);
    static int OnLoadFailed(WebKitWebView*, int event, const char* uri, void* error, void* self);

    int32_t m_contextMenuMode = 1;
    [[maybe_unused]] uint32_t m_hostFlags = 12;
    int32_t m_inFrame = 1;
    bool m_silent = false;
    HWND m_parent = nullptr;
    std::string m_trustedFolder;
    std::string m_handlerName;
    bool m_framesTold = false;
    bool m_foreignFrameShown = false;
    std::string m_committedUri;
    std::unique_ptr<ServedFolder> m_served;
    WebKitWebView* m_view = nullptr;
};

}  // namespace kelo
