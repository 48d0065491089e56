#include "engine/HtmlViewEx.h"

#include <gtk/gtk.h>
#include <limits.h>
#include <stdlib.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <memory>
#include <random>

#include "engine/ConfinedFolderScheme.h"
#include "engine/WebViewParts.h"
#include "platform/MessageWindow.h"
#include "platform/Trace.h"

namespace kelo {

namespace {

constexpr UINT kJsCallMessage = 2027;
constexpr UINT kContextMenuMessage = 2025;
constexpr char kLoginScheme[] = "login";
// No scroll bars on the page itself (the host flag): a page a little larger than its window would
// otherwise show them along the right and bottom edges.
constexpr char kNoScrollBarsSheet[] = "html{scrollbar-width:none !important}";
// The world in which every frame tells the view what it shows; pages cannot reach into it, so a frame
// cannot tell another origin than its own.
constexpr char kFrameWorld[] = "kelo-frames";
constexpr char kFrameHandler[] = "keloFrame";

std::string FrameScript() {
    return std::string("if(window!==window.top){try{window.webkit.messageHandlers.") + kFrameHandler +
           ".postMessage([String(location.href),String(self.origin)]);}catch(e){}}";
}

std::string RealPath(const std::string& path) {
    char buffer[PATH_MAX];
    if (!realpath(path.c_str(), buffer)) return {};
    return buffer;
}

// A name a page of another site cannot guess.
std::string RandomHandlerName() {
    std::random_device device;
    char text[40];
    std::snprintf(text, sizeof text, "kelo%08x%08x%08x", device(), device(), device());
    return text;
}

// Defines window.external on pages of the widget's origin; the handler checks the page again. A call
// answers a promise of the reply text.
std::string ExternalScript(const std::string& handler, const std::string& base) {
    return "(function(){"
           "if(location.href.indexOf(" +
           JsStringLiteral(base) +
           ")!==0)return;"
           "var h=window.webkit&&window.webkit.messageHandlers&&window.webkit.messageHandlers." +
           handler +
           ";if(!h)return;"
           "var s=function(v){return v===undefined||v===null?'':String(v);};"
           "var ext={OnJSCall:function(n,a){return h.postMessage([s(n),s(a)]);}};"
           "try{Object.defineProperty(window,'external',{value:ext,configurable:true,writable:true});}"
           "catch(e){window.external=ext;}"
           "})();";
}

// Every login:// request ends here without a word: a main frame's is seen by its failed load (the view
// hands it to its owner then), a frame's is simply not carried out.
void OnLoginRequest(WebKitURISchemeRequest* request, gpointer) {
    GError* error = g_error_new_literal(WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED, "login link");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

void RegisterLoginScheme() {
    static bool registered = false;
    if (registered) return;
    registered = true;
    webkit_web_context_register_uri_scheme(EngineWebContext(), kLoginScheme, OnLoginRequest, nullptr,
                                           nullptr);
}

bool IsLoginUri(const char* uri) {
    return uri && g_ascii_strncasecmp(uri, "login:", 6) == 0;
}

// The page's answer, given once: the reply's text, or the empty text when the window gave none.
class ScriptReply : public JsCallReply {
public:
    ScriptReply(WebKitScriptMessageReply* reply, JSCContext* context)
        : m_reply(webkit_script_message_reply_ref(reply)),
          m_context(static_cast<JSCContext*>(g_object_ref(context))) {}
    ~ScriptReply() override {
        Answer({});
        webkit_script_message_reply_unref(m_reply);
        g_object_unref(m_context);
    }
    void Answer(const std::string& text) override {
        if (m_answered) return;
        m_answered = true;
        JSCValue* value = jsc_value_new_string(m_context, text.c_str());
        webkit_script_message_reply_return_value(m_reply, value);
        g_object_unref(value);
    }

private:
    WebKitScriptMessageReply* m_reply;
    JSCContext* m_context;
    bool m_answered = false;
};

std::string JsValueText(JSCValue* value) {
    if (!value || jsc_value_is_undefined(value) || jsc_value_is_null(value)) return {};
    char* text = jsc_value_to_string(value);
    std::string out = text ? text : "";
    g_free(text);
    return out;
}

}  // namespace

bool IsUrlInsideFolder(const std::string& url, const std::string& folder) {
    if (folder.empty() || url.empty()) return false;
    std::string path;
    if (url.rfind("file:", 0) == 0) {
        std::string bare = url.substr(0, url.find_first_of("?#"));
        gchar* file = g_filename_from_uri(bare.c_str(), nullptr, nullptr);
        if (!file) return false;
        path = file;
        g_free(file);
    } else if (url[0] == '/') {
        path = url.substr(0, url.find_first_of("?#"));
    } else {
        return false;
    }
    std::string real = RealPath(path);
    std::string base = RealPath(folder);
    if (real.empty() || base.empty()) return false;
    if (base.back() != '/') base += '/';
    return real.size() > base.size() && real.compare(0, base.size(), base) == 0;
}

CHtmlViewEx::CHtmlViewEx() = default;

CHtmlViewEx::~CHtmlViewEx() {
    Destroy();
}

bool CHtmlViewEx::Create(GtkWidget* container, HWND parent, const std::string& trustedFolder,
                         const std::string& rootName) {
    if (m_view || !container) return false;
    m_parent = parent;
    m_trustedFolder = trustedFolder;
    m_handlerName = RandomHandlerName();
    RegisterLoginScheme();
    if (!trustedFolder.empty()) {
        std::string name = rootName;
        if (name.empty()) {
            std::string folder = trustedFolder;
            while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
            name = folder.substr(folder.find_last_of('/') + 1);
        }
        m_served = std::make_unique<ServedFolder>(kWidgetScheme, name, trustedFolder);
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    std::string signal = "script-message-with-reply-received::" + m_handlerName;
    g_signal_connect(content, signal.c_str(), G_CALLBACK(OnScriptMessage), this);
    if (m_served && webkit_user_content_manager_register_script_message_handler_with_reply(
                        content, m_handlerName.c_str(), nullptr)) {
        WebKitUserScript* script = webkit_user_script_new(
            ExternalScript(m_handlerName, m_served->BaseUri()).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
    }
    if (m_served) {
        // Pages and frames reached by a Windows-written address ("Skin\Main.htm") find the files beside them.
        WebKitUserScript* script = webkit_user_script_new(
            SlashSpellingScript(kWidgetScheme).c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
    }
    g_signal_connect(content, (std::string("script-message-received::") + kFrameHandler).c_str(),
                     G_CALLBACK(OnFrameShown), this);
    if (webkit_user_content_manager_register_script_message_handler_in_world(content, kFrameHandler,
                                                                             kFrameWorld)) {
        WebKitUserScript* script = webkit_user_script_new_for_world(
            FrameScript().c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kFrameWorld, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
        m_framesTold = true;
    }
    m_foreignFrameShown = !m_framesTold;
    if (m_hostFlags & kHostFlagScrollNo) {
        WebKitUserStyleSheet* sheet =
            webkit_user_style_sheet_new(kNoScrollBarsSheet, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                        WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
        webkit_user_content_manager_add_style_sheet(content, sheet);
        webkit_user_style_sheet_unref(sheet);
    }

    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", EngineWebContext(),
                                              "user-content-manager", content, nullptr));
    g_object_unref(content);
    if (!view) return false;
    m_view = WEBKIT_WEB_VIEW(view);

    WebKitSettings* settings = webkit_web_view_get_settings(m_view);
    // Pages may not read data of other origins, nor file pages other files.
    LockDownWebSettings(settings);
    // A page's new window never becomes one of ours ("create" answers none): its address goes to the
    // owner, which decides, and holds openings that no click caused to a pace of its own. WebKit's own
    // blocker would drop those before the owner could see them.
    webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
    // Pages need no compositing, which costs memory and start time where drawing is done in software; the
    // engine leaves it on for the process because movie views need it (PrepareWebKitEnvironment).
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

    // The widget's files are this view's alone.
    if (m_served) m_served->AllowView(m_view);

    g_signal_connect(view, "decide-policy", G_CALLBACK(OnDecidePolicy), this);
    g_signal_connect(view, "context-menu", G_CALLBACK(OnContextMenu), this);
    g_signal_connect(view, "script-dialog", G_CALLBACK(OnScriptDialog), this);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(OnProcessEnded), this);
    g_signal_connect(view, "load-failed", G_CALLBACK(OnLoadFailed), this);
    g_signal_connect(view, "load-changed", G_CALLBACK(OnLoadChanged), this);
    g_signal_connect(view, "create", G_CALLBACK(OnCreateWebView), this);
    g_signal_connect(view, "button-press-event", G_CALLBACK(OnButtonPress), this);

    PackViewFilling(container, view);
    return true;
}

void CHtmlViewEx::Destroy() {
    if (!m_view) return;
    m_served.reset();
    GtkWidget* view = GTK_WIDGET(m_view);
    m_view = nullptr;
    g_signal_handlers_disconnect_by_data(view, this);
    if (WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(WEBKIT_WEB_VIEW(view)))
        g_signal_handlers_disconnect_by_data(content, this);
    gtk_widget_destroy(view);
}

void CHtmlViewEx::Navigate(const std::string& url) {
    if (!m_view || url.empty()) return;
    if (url[0] == '/') {
        if (std::string served = m_served ? m_served->UriOfPath(url) : std::string(); !served.empty()) {
            webkit_web_view_load_uri(m_view, served.c_str());
            return;
        }
        size_t cut = url.find_first_of("?#");
        std::string path = url.substr(0, cut);
        gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
        if (!uri) return;
        std::string full = std::string(uri) + (cut == std::string::npos ? "" : url.substr(cut));
        g_free(uri);
        webkit_web_view_load_uri(m_view, full.c_str());
        return;
    }
    webkit_web_view_load_uri(m_view, url.c_str());
}

bool CHtmlViewEx::OnShowContextMenu(int menuId, int screenX, int screenY) {
    bool widgetMenu = false;
    bool browserMenu = false;
    switch (m_contextMenuMode) {
        case 0:
            break;
        case 1:
            browserMenu = true;
            break;
        case 2:
            browserMenu = menuId == kMenuIdControl || menuId == kMenuIdTextSelection;
            break;
        case 3:
            browserMenu = menuId == kMenuIdTextSelection;
            widgetMenu = !browserMenu;
            break;
        default:
            browserMenu = true;
            break;
    }
    if (widgetMenu && m_parent)
        SendMessage(m_parent, kContextMenuMessage, reinterpret_cast<WPARAM>(this),
                    MAKELPARAM(static_cast<UINT>(screenX), static_cast<UINT>(screenY)));
    return !browserMenu;
}

void CHtmlViewEx::OnJSCall(const std::string& name, const std::string& argument,
                           std::unique_ptr<JsCallReply> reply) {
    if (!m_parent) return;
    auto record = std::make_unique<JsCallRecord>();
    record->name = name;
    record->arguments.push_back(argument);
    record->reply = std::move(reply);
    PostMessage(m_parent, kJsCallMessage, 0, std::move(record));
}

std::string CHtmlViewEx::CurrentUri() const {
    if (!m_view) return {};
    const gchar* uri = webkit_web_view_get_uri(m_view);
    return uri ? uri : "";
}

std::string CHtmlViewEx::Title() const {
    if (!m_view) return {};
    const gchar* title = webkit_web_view_get_title(m_view);
    return title ? title : "";
}

bool CHtmlViewEx::CurrentPageTrusted() const {
    return m_committedUri.empty() || IsTrustedUri(m_committedUri);
}

bool CHtmlViewEx::IsTrustedUri(const std::string& uri) const {
    return m_served && m_served->Serves(uri);
}

std::string CHtmlViewEx::TrustedBaseUri() const {
    return m_served ? m_served->BaseUri() : std::string();
}

int CHtmlViewEx::OnDecidePolicy(WebKitWebView*, void* raw, int type, void* self) {
    auto* view = static_cast<CHtmlViewEx*>(self);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    // A new window goes on to "create", which every form of it reaches (window.open only there).
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) return FALSE;
    std::string uri = NavigationUri(WEBKIT_POLICY_DECISION(raw));
    // Whether a login link comes from the main frame shows only once its load fails (a frame's failure is
    // not reported): it goes on to the login scheme, which ends it.
    if (IsLoginUri(uri.c_str())) return FALSE;
    int cancel = 0;
    view->navigationSignal(uri, &cancel);
    if (cancel) {
        webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(raw));
        return TRUE;
    }
    return FALSE;
}

int CHtmlViewEx::OnContextMenu(WebKitWebView*, void*, void* rawEvent, void* rawHit, void* self) {
    auto* view = static_cast<CHtmlViewEx*>(self);
    auto* hit = WEBKIT_HIT_TEST_RESULT(rawHit);
    guint context = hit ? webkit_hit_test_result_get_context(hit) : 0;
    int menuId = 0;
    if (context & WEBKIT_HIT_TEST_RESULT_CONTEXT_EDITABLE)
        menuId = kMenuIdControl;
    else if (context & WEBKIT_HIT_TEST_RESULT_CONTEXT_SELECTION)
        menuId = kMenuIdTextSelection;
    double x = 0, y = 0;
    if (rawEvent) gdk_event_get_root_coords(static_cast<GdkEvent*>(rawEvent), &x, &y);
    return view->OnShowContextMenu(menuId, static_cast<int>(x), static_cast<int>(y)) ? TRUE : FALSE;
}

int CHtmlViewEx::OnScriptMessage(void*, void* rawValue, void* rawReply, void* self) {
    auto* view = static_cast<CHtmlViewEx*>(self);
    auto* value = static_cast<JSCValue*>(rawValue);
    auto reply = std::make_unique<ScriptReply>(static_cast<WebKitScriptMessageReply*>(rawReply),
                                               jsc_value_get_context(value));
    // The page may have changed since it was given the object: only the widget's own pages reach it.
    if (!view->IsTrustedUri(view->m_committedUri)) {
        Trace("engine: script call from a page outside the widget's origin refused\n");
        return TRUE;
    }
    if (!jsc_value_is_array(value)) return TRUE;
    JSCValue* name = jsc_value_object_get_property_at_index(value, 0);
    JSCValue* argument = jsc_value_object_get_property_at_index(value, 1);
    std::string nameText = JsValueText(name);
    std::string argumentText = JsValueText(argument);
    if (name) g_object_unref(name);
    if (argument) g_object_unref(argument);
    view->OnJSCall(nameText, argumentText, std::move(reply));
    return TRUE;
}

// The page that may speak is the committed one: a load still under way has not replaced it yet.
void CHtmlViewEx::OnLoadChanged(WebKitWebView* webView, int event, void* self) {
    if (event != WEBKIT_LOAD_COMMITTED) return;
    auto* view = static_cast<CHtmlViewEx*>(self);
    const gchar* uri = webkit_web_view_get_uri(webView);
    view->m_committedUri = uri ? uri : "about:blank";
    // The new page's frames report once it is committed; those of the page before are gone. Frames that
    // cannot tell count as another's.
    view->m_foreignFrameShown = !view->m_framesTold;
}

GtkWidget* CHtmlViewEx::OnCreateWebView(WebKitWebView*, void* rawAction, void* self) {
    auto* action = static_cast<WebKitNavigationAction*>(rawAction);
    WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
    const gchar* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    const gchar* method = request ? webkit_uri_request_get_http_method(request) : nullptr;
    static_cast<CHtmlViewEx*>(self)->newWindowSignal(uri ? uri : "", method ? method : "GET");
    return nullptr;
}

int CHtmlViewEx::OnButtonPress(GtkWidget*, void* rawEvent, void* self) {
    // A double click also delivers a 2BUTTON_PRESS after its second press: that is no press of its own.
    auto* event = static_cast<GdkEventButton*>(rawEvent);
    if (event && event->type == GDK_BUTTON_PRESS) static_cast<CHtmlViewEx*>(self)->pressSignal();
    return FALSE;
}

// A frame of the widget's origin shows the widget's pages, or a blank or inline document the page made
// (their origin is the page's); anything else is another's.
void CHtmlViewEx::OnFrameShown(void*, void* rawResult, void* self) {
    auto* view = static_cast<CHtmlViewEx*>(self);
    JSCValue* value = webkit_javascript_result_get_js_value(static_cast<WebKitJavascriptResult*>(rawResult));
    std::string href, origin;
    if (value && jsc_value_is_array(value)) {
        JSCValue* first = jsc_value_object_get_property_at_index(value, 0);
        JSCValue* second = jsc_value_object_get_property_at_index(value, 1);
        href = JsValueText(first);
        origin = JsValueText(second);
        if (first) g_object_unref(first);
        if (second) g_object_unref(second);
    }
    bool own = view->IsTrustedUri(href) || (href.rfind("about:", 0) == 0 && view->IsTrustedUri(origin + "/"));
    if (!own) view->m_foreignFrameShown = true;
}

void CHtmlViewEx::OnProcessEnded(WebKitWebView*, int reason, void*) {
    Trace("engine: page process ended (%d)\n", reason);
}

// Only main-frame loads report failures: a login link that failed here came from the main frame.
int CHtmlViewEx::OnLoadFailed(WebKitWebView*, int, const char* uri, void* error, void* self) {
    if (IsLoginUri(uri)) {
        int cancel = 0;
        static_cast<CHtmlViewEx*>(self)->navigationSignal(uri, &cancel);
        return TRUE;
    }
    auto* failure = static_cast<GError*>(error);
    Trace("engine: page not loaded: %s\n", failure ? failure->message : "");
    return FALSE;
}

int CHtmlViewEx::OnScriptDialog(WebKitWebView*, void*, void* self) {
    return static_cast<CHtmlViewEx*>(self)->m_silent ? TRUE : FALSE;
}

}  // namespace kelo
