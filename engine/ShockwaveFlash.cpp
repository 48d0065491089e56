#include "engine/ShockwaveFlash.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <random>

#include "engine/HtmlViewEx.h"
#include "engine/WebViewParts.h"
#include "platform/MessageLoop.h"
#include "platform/Trace.h"
#include "protocol/XmlText.h"

namespace kelo {

namespace {

// How long a call into the movie may take before the control gives up on it.
constexpr int kCallLimitMs = 30000;
// How often a movie is loaded when its player dies while starting.
constexpr int kLoadAttempts = 3;
// How often kept calls are tried again while the web process is taken by another call.
constexpr UINT kPostedRetryMs = 20;

std::string FolderOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string FileNameOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string WithSlash(const std::string& folder) {
    return folder.empty() || folder.back() == '/' ? folder : folder + "/";
}

// The movie's address below the host: its path inside the folder, each part escaped.
std::string MoviePathIn(const std::string& movie, const std::string& folder) {
    std::string relative = movie.substr(folder.size());
    gchar* escaped = g_uri_escape_string(relative.c_str(), "/", FALSE);
    std::string out = "/" + std::string(escaped ? escaped : "");
    g_free(escaped);
    return out;
}

// Marks the host page's own scripts for the page's script policy.
std::string ScriptNonce() {
    std::random_device device;
    char text[40];
    std::snprintf(text, sizeof text, "%08x%08x%08x%08x", device(), device(), device(), device());
    return text;
}

std::string LowerText(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// Flash's scale modes by number, and the alignment bits (1 left, 2 right, 4 top, 8 bottom).
const char* ScaleModeName(int32_t mode, const std::string& stored) {
    switch (mode) {
        case 0:
            return "showAll";
        case 1:
            return "noBorder";
        case 2:
            return "exactFit";
        case 3:
            return "noScale";
        default:
            break;
    }
    std::string lower = LowerText(stored);
    if (lower == "noborder") return "noBorder";
    if (lower == "exactfit") return "exactFit";
    if (lower == "noscale") return "noScale";
    return "showAll";
}

std::string AlignName(int32_t bits) {
    if (bits < 0) return "";
    std::string out;
    if (bits & 4) out += "T";
    if (bits & 8) out += "B";
    if (bits & 1) out += "L";
    if (bits & 2) out += "R";
    return out;
}

struct PendingScript {
    std::shared_ptr<bool> alive;
    bool done = false;
    std::string text;
};

void OnFunctionDone(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::shared_ptr<PendingScript>> holder(
        static_cast<std::shared_ptr<PendingScript>*>(data));
    PendingScript& pending = **holder;
    GError* error = nullptr;
    JSCValue* value =
        webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (value && jsc_value_is_string(value)) {
        char* text = jsc_value_to_string(value);
        pending.text = text ? text : "";
        g_free(text);
    }
    if (value) g_object_unref(value);
    if (error) g_error_free(error);
    pending.done = true;
}

}  // namespace

FlashPersistedProperties TransparentFlashProperties() {
    return FlashPersistedProperties{"Transparent", "High", "ShowAll"};
}

// The page's half of the calls. Values cross as ExternalInterface XML. A bridge answer starts with 'R'
// (the reply, maybe empty) or 'C' (a call into the movie to run first, whose result goes back as a
// "result" request); a call into the movie gives 'R' and its value, or 'E'.
std::string MovieBridgeScript() {
    return "(function(){'use strict';"
           "function esc(s){return String(s).replace(/&/g,'&amp;').replace(/</g,'&lt;').replace(/>/g,'&gt;')"
           ".replace(/\"/g,'&quot;').replace(/'/g,'&apos;');}"
           "function enc(v){"
           "if(v===undefined)return '<undefined/>';if(v===null)return '<null/>';"
           "if(v===true)return '<true/>';if(v===false)return '<false/>';"
           "if(typeof v==='number')return '<number>'+v+'</number>';"
           "if(typeof v==='string')return '<string>'+esc(v)+'</string>';"
           "var i,o;if(Array.isArray(v)){o='<array>';for(i=0;i<v.length;i++)"
           "o+='<property id=\"'+i+'\">'+enc(v[i])+'</property>';return o+'</array>';}"
           "if(typeof v==='object'){o='<object>';for(i in v){if(Object.prototype.hasOwnProperty.call(v,i))"
           "o+='<property id=\"'+esc(i)+'\">'+enc(v[i])+'</property>';}return o+'</object>';}"
           "return '<undefined/>';}"
           // A string holding elements gives their markup, as the player's own decoder does (the engine
           // answers NewWindow so); an element of another name gives its text.
           "function inner(e){var s=new XMLSerializer(),o='',c;"
           "for(c=e.firstChild;c;c=c.nextSibling)o+=s.serializeToString(c);return o;}"
           "function dec(e){if(!e)return undefined;var c,r;switch(e.nodeName){"
           "case 'string':return e.firstElementChild?inner(e):e.textContent;"
           "case 'number':return Number(e.textContent);case 'undefined':return undefined;"
           "case 'true':return true;case 'false':return false;case 'null':return null;"
           "case 'array':r=[];for(c=e.firstElementChild;c;c=c.nextElementSibling)"
           "if(c.nodeName==='property')r[Number(c.getAttribute('id'))]=dec(c.firstElementChild);return r;"
           "case 'object':r={};for(c=e.firstElementChild;c;c=c.nextElementSibling)"
           "if(c.nodeName==='property')r[c.getAttribute('id')]=dec(c.firstElementChild);return r;}"
           "return e.textContent;}"
           "function parse(x){var d=new DOMParser().parseFromString('<r>'+x+'</r>','text/xml');"
           "if(d.getElementsByTagName('parsererror').length)return null;return d.documentElement;}"
           "function post(kind,body){var q=new XMLHttpRequest();q.open('POST','/.kelo/bridge/'+kind,false);"
           "try{q.send(body);}catch(e){return '';}return q.status===200?q.responseText:'';}"
           "function hostCall(x){var r=parse(x),inv=r&&r.firstElementChild;"
           "if(!inv||inv.nodeName!=='invoke')return 'E';var name=inv.getAttribute('name'),args=[],c,a;"
           "for(c=inv.firstElementChild;c;c=c.nextElementSibling)if(c.nodeName==='arguments'){"
           "for(a=c.firstElementChild;a;a=a.nextElementSibling)args.push(dec(a));break;}"
           "var p=document.getElementById('p');if(!p||!name||typeof p[name]!=='function')return 'E';"
           "try{return 'R'+enc(p[name].apply(p,args));}catch(e){return 'E';}}"
           "function run(reply){for(;;){var t=reply.charAt(0),rest=reply.slice(1);"
           "if(t==='C'){reply=post('result',hostCall(rest));continue;}"
           "if(t==='R'&&rest){var r=parse(rest);return r?dec(r.firstElementChild):undefined;}"
           "return undefined;}}"
           // A name may be any text (function source too): its line ends and tabs go as character
           // references, which every XML reader keeps (a conforming one turns raw ones into spaces).
           "function call(name,args){var x='<invoke name=\"'+esc(name).replace(/\\n/g,'&#10;')"
           ".replace(/\\r/g,'&#13;').replace(/\\t/g,'&#9;')+'\" returntype=\"xml\"><arguments>';"
           "for(var i=0;i<args.length;i++)x+=enc(args[i]);"
           "return run(post('call',x+'</arguments></invoke>'));}"
           "window.__keloBridge={hostCall:hostCall,"
           "fscommand:function(c,a){run(post('fscommand',String(c)+'\\n'+(a===undefined?'':String(a))));},"
           "notify:function(k,t){post('notice',k+'\\n'+(t||''));}};"
           // The player calls a movie's ExternalInterface.call(name, ...) by building a function from the
           // text "return (<name>)(...arguments);" and running it. Every such text becomes a call of the
           // engine under the name exactly as the movie wrote it (a dotted path, words with spaces, a
           // function's source): nothing of it runs in the page, so the movie reaches neither the page's
           // own functions nor the browser's (a movie calling "Report" means the engine).
           "var F=window.Function,head='return (',tail=')(...arguments);';"
           "var G=function(){var s=arguments[0];if(arguments.length===1&&typeof s==='string'&&"
           "s.length>=head.length+tail.length&&s.slice(0,head.length)===head&&s.slice(-tail.length)===tail){"
           "var n=s.slice(head.length,s.length-tail.length);"
           "return function(){return call(n,Array.prototype.slice.call(arguments));};}"
           "return F.apply(this,arguments);};G.prototype=F.prototype;window.Function=G;"
           "})();";
}

// --- CShockwaveflash ---

CShockwaveflash::CShockwaveflash() : m_alive(std::make_shared<bool>(true)) {}

CShockwaveflash::~CShockwaveflash() {
    DestroyControl();
    *m_alive = false;
}

bool CShockwaveflash::Create(GtkWidget* container, int width, int height,
                             const FlashPersistedProperties& properties, int id) {
    if (m_view) return false;
    std::string player = MoviePlayerFolder();
    if (!MoviePlayerPresent(player)) {
        Trace("engine: no movie player in %s\n", player.c_str());
        return false;
    }
    bool windowless = LowerText(properties.windowMode) == "transparent";
    if (!windowless && !container) return false;
    WebKitWebView* view = MoviePlayerContext::Get().NewView();
    if (!view) return false;
    m_view = view;
    m_id = id;
    m_properties = properties;
    MoviePlayerContext::Get().Register(view, this);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(OnProcessEnded), this);
    g_signal_connect(view, "decide-policy", G_CALLBACK(OnDecidePolicy), this);
    g_signal_connect(view, "create", G_CALLBACK(OnCreateView), this);

    GtkWidget* widget = GTK_WIDGET(view);
    gtk_widget_set_size_request(widget, std::max(1, width), std::max(1, height));
    if (windowless) {
        m_offscreen = gtk_offscreen_window_new();
        gtk_container_add(GTK_CONTAINER(m_offscreen), widget);
        gtk_window_resize(GTK_WINDOW(m_offscreen), std::max(1, width), std::max(1, height));
        g_signal_connect(m_offscreen, "damage-event", G_CALLBACK(OnDamage), this);
        gtk_widget_show_all(m_offscreen);
    } else {
        PackViewFilling(container, widget);
    }
    return true;
}

void CShockwaveflash::DestroyControl() {
    // Pages waiting on an answer are let go before the view ends.
    for (BridgeFrame* frame : m_frames) {
        if (frame->held) {
            FinishMovieRequest(frame->held, "R", "text/plain");
            g_object_unref(frame->held);
            frame->held = nullptr;
        }
    }
    for (GdkEvent* event : m_pendingInput) gdk_event_free(event);
    m_pendingInput.clear();
    std::erase_if(s_posted, [this](const PostedCall& call) { return call.control == this; });
    m_postedCalls = 0;
    m_postedBytes = 0;
    if (!m_view) return;
    WebKitWebView* view = m_view;
    m_view = nullptr;
    MoviePlayerContext::Get().Unregister(view);
    g_signal_handlers_disconnect_by_data(view, this);
    if (m_offscreen) {
        g_signal_handlers_disconnect_by_data(m_offscreen, this);
        gtk_widget_destroy(m_offscreen);
        m_offscreen = nullptr;
    } else {
        gtk_widget_destroy(GTK_WIDGET(view));
    }
    m_state = State::Empty;
}

GtkWidget* CShockwaveflash::GetViewWidget() const {
    return m_view ? GTK_WIDGET(m_view) : nullptr;
}

void CShockwaveflash::SetProperty(int dispid, int32_t value) {
    switch (dispid) {
        case kDispidScaleMode:
            m_scaleMode = value;
            return;
        case kDispidAlignMode:
            m_alignMode = value;
            return;
        default:
            throw FlashControlError("no such property");
    }
}

void CShockwaveflash::SetMovie(const std::string& path) {
    m_movie = path;
    if (!m_view) return;
    if (path.empty()) {
        m_state = State::Empty;
        LoadOwnPage("about:blank");
        return;
    }
    std::string folder = WithSlash(m_contentFolder);
    // A movie outside the given folder reaches its own folder only.
    if (folder.empty() || !IsUrlInsideFolder(path, folder)) folder = FolderOf(path);
    m_servedFolder = folder;
    m_host = MovieHostFor(folder);
    m_loadAttempts = 0;
    StartLoad();
}

void CShockwaveflash::StartLoad() {
    ++m_loadAttempts;
    m_state = State::Loading;
    LoadOwnPage(std::string(kMovieScheme) + "://" + m_host + "/.kelo/page");
}

void CShockwaveflash::LoadOwnPage(const std::string& uri) {
    m_ownLoad = uri;
    webkit_web_view_load_uri(m_view, uri.c_str());
}

std::string CShockwaveflash::HostPage() {
    if (m_movie.empty() || m_servedFolder.empty() ||
        m_movie.compare(0, m_servedFolder.size(), m_servedFolder) != 0)
        return "<!DOCTYPE html><html><body></body></html>";
    std::string mode = LowerText(m_properties.windowMode);
    if (mode != "transparent" && mode != "opaque") mode = "window";
    std::string address = MoviePathIn(m_movie, m_servedFolder);
    // The movie's relative addresses name files beside it, as where the movie is a file of its own (the
    // host page lives elsewhere).
    std::string base = std::string(kMovieScheme) + "://" + m_host + FolderOf(address);
    std::string config = "{url:" + JsStringLiteral(address) + ",base:" + JsStringLiteral(base) +
                         ",publicPath:'/.kelo/player/',polyfills:false,allowScriptAccess:true,autoplay:'on',"
                         "unmuteOverlay:'hidden',splashScreen:false,contextMenu:'off',"
                         "letterbox:'off',warnOnUnsupportedContent:false,showSwfDownload:false,menu:false,"
                         "openUrlMode:'allow',logLevel:'warn',wmode:" +
                         JsStringLiteral(mode) +
                         ",backgroundColor:null,quality:" + JsStringLiteral(LowerText(m_properties.quality)) +
                         ",scale:" + JsStringLiteral(ScaleModeName(m_scaleMode, m_properties.scale)) +
                         ",salign:" + JsStringLiteral(AlignName(m_alignMode)) + ",forceScale:true}";
    // Only the page's own scripts run (and the player's, from its folder, with the worker it makes to tick
    // while hidden): an address with a script scheme that the movie opens (getURL, navigateToURL, a link in
    // its text) is refused by the browser however it is spelt, since a script the page did not mark needs
    // 'unsafe-inline'.
    std::string nonce = ScriptNonce();
    std::string marked = "<script nonce=\"" + nonce + "\"";
    return "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><meta http-equiv=\"Content-Security-Policy\" "
           "content=\"script-src 'nonce-" +
           nonce +
           "' 'self' 'unsafe-eval' 'wasm-unsafe-eval'; worker-src "
           "blob:\"><style>html,body{margin:0;padding:0;"
           "width:100%;height:100%;overflow:hidden;background:transparent}"
           "#p{display:block;width:100%;height:100%}</style>" +
           marked + ">" + MovieBridgeScript() +
           // The player can die while it starts (an error inside its WebAssembly) without telling its
           // loader; the page reports what nothing caught.
           "window.addEventListener('error',function(e){window.__keloBridge.notify('crash',"
           "String(e.message||e));});"
           // A script address the movie opens is refused by the page's script policy (an inline script to
           // the browser): the engine traces that one was, never its text.
           "document.addEventListener('securitypolicyviolation',function(e){"
           "if(e.blockedURI==='inline'&&String(e.effectiveDirective).indexOf('script-src')===0)"
           "window.__keloBridge.notify('refused','');});"
           "</script>" +
           marked + " src=\"/.kelo/player/ruffle.js\"></script></head><body>" + marked +
           ">"
           "(function(){var b=window.__keloBridge;try{"
           "var p=window.RufflePlayer.newest().createPlayer();p.id='p';document.body.appendChild(p);"
           "p.onFSCommand=function(c,a){b.fscommand(c,a);return true;};"
           "p.addEventListener('loadeddata',function(){b.notify('ready','');});"
           "p.ruffle().load(" +
           config +
           ").catch(function(e){b.notify('error',String(e));});"
           "}catch(e){b.notify('error',String(e));}})();"
           "</script></body></html>";
}

void CShockwaveflash::OnBridgeRequest(WebKitURISchemeRequest* request, const std::string& kind,
                                      const std::string& body) {
    if (kind == "call") {
        HandleMovieCall(request, body, false);
    } else if (kind == "fscommand") {
        HandleMovieCall(request, body, true);
    } else if (kind == "result") {
        BridgeFrame* frame = m_frames.empty() ? nullptr : m_frames.back();
        if (!frame || !frame->awaitingResult || frame->held) {
            FinishMovieRequest(request, "R", "text/plain");
            g_object_unref(request);
            return;
        }
        // The page stays blocked on this request until the call being answered is done.
        frame->held = request;
        frame->result = body;
        frame->resultArrived = true;
    } else if (kind == "notice") {
        FinishMovieRequest(request, "", "text/plain");
        g_object_unref(request);
        HandleNotice(body);
    } else {
        FailMovieRequest(request, 404, "no such bridge call");
        g_object_unref(request);
    }
}

void CShockwaveflash::HandleMovieCall(WebKitURISchemeRequest* request, const std::string& body,
                                      bool fsCommand) {
    struct Active {
        Active() { ++s_activeFrames; }
        ~Active() { --s_activeFrames; }
    } active;
    BridgeFrame frame;
    frame.held = request;
    m_frames.push_back(&frame);
    std::shared_ptr<bool> alive = m_alive;
    if (fsCommand) {
        size_t cut = body.find('\n');
        std::string command = body.substr(0, cut);
        std::string arguments = cut == std::string::npos ? std::string() : body.substr(cut + 1);
        if (onFSCommand) onFSCommand(command, arguments);
    } else if (onFlashCall) {
        onFlashCall(body);
    }
    // The handler may have ended the control; its destructor let the page go then.
    if (!*alive) return;
    m_frames.pop_back();
    if (frame.held) {
        FinishMovieRequest(frame.held, "R" + frame.reply, "text/plain");
        g_object_unref(frame.held);
    }
}

void CShockwaveflash::HandleNotice(const std::string& body) {
    size_t cut = body.find('\n');
    std::string kind = body.substr(0, cut);
    if (kind == "ready") {
        Loaded(true);
    } else if (kind == "error") {
        Trace("engine: movie not played: %s\n", cut == std::string::npos ? "" : body.c_str() + cut + 1);
        Loaded(false);
    } else if (kind == "crash") {
        Trace("engine: movie page error: %s\n", cut == std::string::npos ? "" : body.c_str() + cut + 1);
        // A player that died while starting is started afresh, a few times.
        if (m_state == State::Loading && m_view && m_loadAttempts < kLoadAttempts) StartLoad();
    } else if (kind == "refused") {
        Trace("engine: movie %s opened a script address, which its page refuses; nothing ran\n",
              TraceEscaped(FileNameOf(m_movie)).c_str());
    }
}

void CShockwaveflash::Loaded(bool playing) {
    if (m_state != State::Loading) return;
    m_state = playing ? State::Playing : State::Failed;
    if (playing && m_suspended) RunScript("document.getElementById('p').ruffle().suspend();");
    if (onLoaded) onLoaded(playing);
}

void CShockwaveflash::SetReturnValue(const std::string& value) {
    if (m_frames.empty()) return;
    m_frames.back()->reply = value;
}

std::string CShockwaveflash::CallFunction(const std::string& request) {
    return MakeCall(request);
}

std::string CShockwaveflash::MakeCall(std::string request) {
    if (!m_view) throw FlashControlError("no control");
    if (m_state != State::Playing) throw FlashControlError("no movie playing");
    std::string answer;
    struct Depth {
        CShockwaveflash& control;
        std::shared_ptr<bool> alive;
        explicit Depth(CShockwaveflash& c) : control(c), alive(c.m_alive) { ++control.m_callDepth; }
        ~Depth() {
            if (!*alive) return;
            if (--control.m_callDepth == 0) control.DeliverInput();
        }
    } depth(*this);
    BridgeFrame* frame = m_frames.empty() ? nullptr : m_frames.back();
    if (frame && frame->held) {
        answer = Continue(*frame, request);
    } else if (frame) {
        // The page is running an earlier call into the movie and cannot take another now.
        throw FlashControlError("movie busy");
    } else if (s_activeFrames > 0) {
        // All movies share one web process, which cannot run this call while another movie's page waits for
        // the engine's answer.
        throw FlashControlError("another movie waits on the engine");
    } else {
        answer = EvaluateCall(std::move(request));
    }
    if (answer.empty() || answer[0] != 'R') throw FlashControlError("movie call failed");
    return answer.substr(1);
}

bool CShockwaveflash::CanTakeCall() const {
    // The same states in which CallFunction refuses: the page runs an earlier call, or another page waits.
    if (!m_frames.empty()) return m_frames.back()->held != nullptr;
    return s_activeFrames == 0;
}

void CShockwaveflash::PostCall(const std::string& function, const std::string& argument) {
    if (!m_view) return;
    // The newest always gets its place, however long: the client has bounded each message already.
    while (m_postedCalls > 0 &&
           (m_postedCalls >= kMaxPostedCalls || m_postedBytes + argument.size() > kMaxPostedBytes))
        DropOldestPosted();
    // Only the argument waits: the call's text, escaped several times over, is built when it is made.
    s_posted.push_back({this, function, argument});
    ++m_postedCalls;
    m_postedBytes += argument.size();
    RunPostedCalls();
}

void CShockwaveflash::DropOldestPosted() {
    auto oldest = std::find_if(s_posted.begin(), s_posted.end(),
                               [this](const PostedCall& call) { return call.control == this; });
    if (oldest == s_posted.end()) return;
    --m_postedCalls;
    m_postedBytes -= oldest->argument.size();
    s_posted.erase(oldest);
    Trace("engine: call into the movie dropped, %zu wait (%zu bytes)\n", m_postedCalls, m_postedBytes);
}

void CShockwaveflash::RunPostedCalls() {
    // One kept call at a time, and none inside the wait of another call into a movie: a call made in a wait
    // holds that wait until it returns, so one movie's calls, made one after another in the wait of
    // another's, kept that movie from its messages for as long as they came.
    if (s_runningPosted) return;
    s_runningPosted = true;
    while (!s_posted.empty() && s_waitingCalls == 0 && s_posted.front().control->CanTakeCall()) {
        PostedCall call = std::move(s_posted.front());
        s_posted.pop_front();
        --call.control->m_postedCalls;
        call.control->m_postedBytes -= call.argument.size();
        std::string request = "<invoke name=\"" + XmlEscape(call.function) +
                              "\" returntype=\"xml\"><arguments><string>" + XmlEscape(call.argument) +
                              "</string></arguments></invoke>";
        call.argument = std::string();
        try {
            call.control->MakeCall(std::move(request));
        } catch (const FlashControlError&) {
        }
    }
    s_runningPosted = false;
    if (s_posted.empty()) {
        if (s_postedTimer) KillThreadTimer(s_postedTimer);
        s_postedTimer = 0;
    } else if (!s_postedTimer) {
        s_postedTimer = SetThreadTimer(kPostedRetryMs, [](UINT_PTR) { RunPostedCalls(); });
    }
}

std::string CShockwaveflash::Continue(BridgeFrame& frame, const std::string& request) {
    WaitingCall waiting;
    WebKitURISchemeRequest* held = frame.held;
    frame.held = nullptr;
    frame.awaitingResult = true;
    frame.resultArrived = false;
    FinishMovieRequest(held, "C" + request, "text/plain");
    g_object_unref(held);
    std::shared_ptr<bool> alive = m_alive;
    PumpMessagesUntil([&] { return !*alive || !m_view || m_state != State::Playing || frame.resultArrived; },
                      kCallLimitMs);
    if (!*alive) return {};
    frame.awaitingResult = false;
    if (!frame.resultArrived) return {};
    return frame.result;
}

std::string CShockwaveflash::EvaluateCall(std::string request) {
    WaitingCall waiting;
    auto pending = std::make_shared<PendingScript>();
    pending->alive = m_alive;
    // The request is the function's argument, handed over rather than copied, not a literal in a script's
    // text, which escaping made half as long again: a message of megabytes is several escapes' worth already.
    if (!g_utf8_validate(request.data(), static_cast<gssize>(request.size()), nullptr)) {
        gchar* valid = g_utf8_make_valid(request.data(), static_cast<gssize>(request.size()));
        request = valid;
        g_free(valid);
    }
    auto* owned = new std::string(std::move(request));
    GVariant* text = g_variant_new_from_data(
        G_VARIANT_TYPE_STRING, owned->c_str(), owned->size() + 1, FALSE,
        [](gpointer data) { delete static_cast<std::string*>(data); }, owned);
    GVariantDict arguments;
    g_variant_dict_init(&arguments, nullptr);
    g_variant_dict_insert_value(&arguments, "request", text);
    webkit_web_view_call_async_javascript_function(
        m_view, "return window.__keloBridge?window.__keloBridge.hostCall(request):'E';", -1,
        g_variant_dict_end(&arguments), nullptr, nullptr, nullptr, OnFunctionDone,
        new std::shared_ptr<PendingScript>(pending));
    std::shared_ptr<bool> alive = m_alive;
    PumpMessagesUntil([&] { return pending->done || !*alive || !m_view; }, kCallLimitMs);
    return pending->done ? pending->text : std::string();
}

void CShockwaveflash::RunScript(const std::string& script) {
    if (!m_view) return;
    webkit_web_view_evaluate_javascript(m_view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
}

bool CShockwaveflash::Draw(cairo_t* cr, const RECT& bounds) {
    if (!m_view || !m_offscreen) return false;
    // A size change is laid out on the next turn of the loop; the view cannot be drawn before it is.
    gtk_container_check_resize(GTK_CONTAINER(m_offscreen));
    cairo_save(cr);
    cairo_rectangle(cr, bounds.left, bounds.top, bounds.right - bounds.left, bounds.bottom - bounds.top);
    cairo_clip(cr);
    cairo_translate(cr, bounds.left, bounds.top);
    gtk_widget_draw(GTK_WIDGET(m_view), cr);
    cairo_restore(cr);
    return true;
}

void CShockwaveflash::MoveWindow(const RECT& rect) {
    if (!m_view) return;
    int width = std::max(1, static_cast<int>(rect.right - rect.left));
    int height = std::max(1, static_cast<int>(rect.bottom - rect.top));
    gtk_widget_set_size_request(GTK_WIDGET(m_view), width, height);
    if (m_offscreen) gtk_window_resize(GTK_WINDOW(m_offscreen), width, height);
}

bool CShockwaveflash::OnWindowMessage(const GdkEvent* event) {
    if (!m_view || !m_offscreen || !event) return false;
    GdkWindow* target = gtk_widget_get_window(GTK_WIDGET(m_view));
    if (!target) return false;
    GdkEventType type = event->type;
    bool key = type == GDK_KEY_PRESS || type == GDK_KEY_RELEASE;
    if (type == GDK_BUTTON_PRESS || key) {
        // Keys reach the movie only while the view and the player hold the focus.
        if (!gtk_widget_has_focus(GTK_WIDGET(m_view))) gtk_widget_grab_focus(GTK_WIDGET(m_view));
        if (!m_focused && m_state == State::Playing) {
            RunScript("document.getElementById('p').focus();");
            m_focused = true;
        }
    }
    GdkEvent* copy = gdk_event_copy(event);
    if (copy->any.window) g_object_unref(copy->any.window);
    copy->any.window = GDK_WINDOW(g_object_ref(target));
    m_pendingInput.push_back(copy);
    // Input that arrives while a call into the movie turns the loop waits for it, so that it keeps its order.
    if (m_callDepth == 0) DeliverInput();
    return true;
}

void CShockwaveflash::DeliverInput() {
    while (!m_pendingInput.empty() && m_view) {
        GdkEvent* event = m_pendingInput.front();
        m_pendingInput.pop_front();
        gtk_widget_event(GTK_WIDGET(m_view), event);
        gdk_event_free(event);
    }
}

void CShockwaveflash::Suspend(bool suspend) {
    if (m_suspended == suspend) return;
    m_suspended = suspend;
    if (m_state == State::Playing)
        RunScript(suspend ? "document.getElementById('p').ruffle().suspend();"
                          : "document.getElementById('p').ruffle().resume();");
}

void CShockwaveflash::OnDamage(GtkWidget*, void* raw, void* self) {
    auto* control = static_cast<CShockwaveflash*>(self);
    auto* event = static_cast<GdkEventExpose*>(raw);
    if (!control->onInvalidate || !event) return;
    RECT area{event->area.x, event->area.y, event->area.x + event->area.width,
              event->area.y + event->area.height};
    control->onInvalidate(area);
}

// The view shows its host page and nothing else: the one navigation it takes is the page the engine loads.
// Whatever else the page asks for (the movie's getURL, navigateToURL and links, in this page, in another
// frame or in a new window) is refused here and handed to the host.
int CShockwaveflash::OnDecidePolicy(WebKitWebView*, void* raw, int type, void* self) {
    auto* control = static_cast<CShockwaveflash*>(self);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* decision = WEBKIT_NAVIGATION_POLICY_DECISION(raw);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(decision);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && !control->m_ownLoad.empty() &&
        NavigationUri(WEBKIT_POLICY_DECISION(raw)) == control->m_ownLoad) {
        control->m_ownLoad.clear();
        return FALSE;
    }
    webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(raw));
    if (action) control->MovieOpens(action);
    return TRUE;
}

// window.open with a target no frame has: no view is made.
GtkWidget* CShockwaveflash::OnCreateView(WebKitWebView*, WebKitNavigationAction* action, void* self) {
    if (action) static_cast<CShockwaveflash*>(self)->MovieOpens(action);
    return nullptr;
}

void CShockwaveflash::MovieOpens(WebKitNavigationAction* action) {
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const gchar* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    if (!uri || !*uri) return;
    // WebKit hands out no body of a form post, and the browser takes only an address: opening the address
    // alone would lose the movie's variables, and putting them into it would carry what the movie meant to
    // post into the browser's history and the server's logs.
    const gchar* method = webkit_uri_request_get_http_method(request);
    if (method && g_ascii_strcasecmp(method, "GET") != 0) {
        Trace("engine: movie %s posts to an address; a post is not handed to the browser, nothing opened\n",
              TraceEscaped(FileNameOf(m_movie)).c_str());
        return;
    }
    if (onOpenUrl)
        onOpenUrl(uri);
    else
        Trace("engine: movie %s opens an address; nothing opens it here\n",
              TraceEscaped(FileNameOf(m_movie)).c_str());
}

void CShockwaveflash::OnProcessEnded(WebKitWebView*, int reason, void* self) {
    auto* control = static_cast<CShockwaveflash*>(self);
    Trace("engine: movie process ended (%d)\n", reason);
    if (control->m_state == State::Loading) control->Loaded(false);
    if (control->m_state == State::Playing) control->m_state = State::Failed;
}

// --- CFlashCtrlEx ---

std::string CFlashCtrlEx::CallFunction(const std::string& request) {
    if (!IsCreated()) return {};
    try {
        return CShockwaveflash::CallFunction(request);
    } catch (const FlashControlError&) {
        // Movies rarely have every function the engine calls (OnMouseOver, OnMouseOut, ...).
        return {};
    }
}

}  // namespace kelo
