#pragma once
// The movie player control: plays a movie file, draws it windowless with transparency, and offers the
// two-way calls (the movie calls the engine by name and gets an answer; the engine calls the movie's
// registered functions and gets their result). Built on the Ruffle player's web build running in a
// WebKitGTK view of the shared movie context (engine/MoviePlayer.h).
//
// Windowless (transparent) mode: the view lives in an offscreen window; Draw renders it onto any cairo
// context over whatever was there, onInvalidate tells what changed, and OnWindowMessage hands it the
// host's input. Windowed mode: the view is an ordinary child of the host's content box.
//
// Calls, all on the user-interface thread:
// - Every ExternalInterface.call of the movie, whatever its name, is sent by the host page as the invoke XML
//   in a synchronous request to the scheme; onFlashCall runs with it and SetReturnValue's text answers it
//   (nothing set: the movie gets undefined).
// - CallFunction evaluates the call in the page and waits (the loop keeps turning) for its result. While a
//   movie call is being answered the page is blocked in its request: the call then goes back as the answer
//   (a continuation), the page runs it and sends its result as a new request, which is held in turn.
//
// The view shows its host page and nothing else. Every address the movie opens (getURL, navigateToURL, a
// link in its text; any target, a new window too) is taken from WebKit's own requests, refused in the view
// and handed to onOpenUrl; an address posted as a form opens nothing.

#include <cairo.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/MoviePlayer.h"
#include "engine/WidgetGeometry.h"
#include "platform/WinTypes.h"

typedef struct _GtkWidget GtkWidget;
typedef union _GdkEvent GdkEvent;
typedef struct _WebKitNavigationAction WebKitNavigationAction;

namespace kelo {

// Dispatch ids of the control's interface.
constexpr int kDispidMovie = 102;
constexpr int kDispidScaleMode = 120;
constexpr int kDispidAlignMode = 121;
constexpr int kDispidFSCommand = 150;
constexpr int kDispidFlashCall = 197;
constexpr int kDispidCallFunction = 198;
constexpr int kDispidSetReturnValue = 199;

constexpr int kFlashControlId = 100;

// What the control reports as an error (an unknown dispatch id, a call the movie does not answer).
class FlashControlError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The control's stored properties: window mode ("Window", "Opaque", "Transparent"), quality and scale.
struct FlashPersistedProperties {
    std::string windowMode = "Window";
    std::string quality = "High";
    std::string scale = "ShowAll";
};
// What a transparent host window creates the control from.
FlashPersistedProperties TransparentFlashProperties();

class CShockwaveflash : public IMovieViewClient {
public:
    CShockwaveflash();
    ~CShockwaveflash() override;
    CShockwaveflash(const CShockwaveflash&) = delete;
    CShockwaveflash& operator=(const CShockwaveflash&) = delete;

    // Creates the control at the size. A "Transparent" window mode makes it windowless; otherwise the view
    // is packed into container. false (nothing made) when the player's files are missing.
    bool Create(GtkWidget* container, int width, int height, const FlashPersistedProperties& properties,
                int id = kFlashControlId);
    void DestroyControl();
    bool IsCreated() const { return m_view != nullptr; }
    bool IsWindowless() const { return m_offscreen != nullptr; }
    int GetDlgCtrlID() const { return m_id; }

    // DISPATCH_PROPERTYPUT of 120 (scale mode), 121 (alignment); other ids raise FlashControlError.
    void SetProperty(int dispid, int32_t value);
    // Movie (102): the full path of the movie file; the empty text unloads.
    void SetMovie(const std::string& path);
    std::string GetMovie() const { return m_movie; }
    // The folder the movie's own loads are confined to (the widget's folder); by default the movie's.
    void SetContentFolder(const std::string& folder) { m_contentFolder = folder; }

    // CallFunction (198): the invoke XML; the result as the movie's value in the same XML form. Raises
    // FlashControlError when the movie has no such function, fails, or cannot be reached.
    std::string CallFunction(const std::string& request);
    // A call of the movie's function with one string argument whose answer nobody waits for (a message for
    // the movie). All movies share one web process, which cannot take a call while a page waits on the
    // engine or runs an earlier call: then the call is kept and made once it can be. Kept calls of all
    // controls are made one at a time, in the order they came, and never inside the wait of another call
    // into a movie. A control keeps the argument only, at most kMaxPostedCalls calls and kMaxPostedBytes of
    // arguments; past that its oldest are dropped, with a trace (the newest always gets its place). Errors
    // of the call are dropped too.
    void PostCall(const std::string& function, const std::string& argument);
    static constexpr size_t kMaxPostedCalls = 256;
    static constexpr size_t kMaxPostedBytes = 4 << 20;
    // How many kept calls wait for this control, and their arguments' bytes.
    size_t PostedCalls() const { return m_postedCalls; }
    size_t PostedBytes() const { return m_postedBytes; }
    // SetReturnValue (199): the answer of the movie call being handled.
    void SetReturnValue(const std::string& value);

    // The events (FlashCall 197 with the request, FSCommand 150 with command and arguments).
    std::function<void(const std::string& request)> onFlashCall;
    std::function<void(const std::string& command, const std::string& arguments)> onFSCommand;
    // Windowless: a part of the picture changed (control coordinates).
    std::function<void(const RECT& area)> onInvalidate;
    // The movie is playing (true), or could not be played (false).
    std::function<void(bool playing)> onLoaded;
    // The movie opens an address, any scheme (the view has refused it): the host decides whether the
    // user's browser gets it. Unset: nothing opens.
    std::function<void(const std::string& url)> onOpenUrl;

    // The IViewObject::Draw role: renders the movie into bounds over what cr holds there.
    bool Draw(cairo_t* cr, const RECT& bounds);
    // The control's size follows the host's client area.
    void MoveWindow(const RECT& rect);
    // The IOleInPlaceObjectWindowless::OnWindowMessage role: an input event of the host (coordinates in
    // the control's own); true when the control took it.
    bool OnWindowMessage(const GdkEvent* event);
    // Stops and restarts the movie's clock (hidden or covered windows).
    void Suspend(bool suspend);
    bool IsSuspended() const { return m_suspended; }

    // How many calls into movies wait for their pages, of all controls (the loop turns meanwhile).
    static int CallsWaiting() { return s_waitingCalls; }

    bool IsPlaying() const { return m_state == State::Playing; }
    bool HasFailed() const { return m_state == State::Failed; }
    WebKitWebView* GetWebView() const { return m_view; }
    GtkWidget* GetViewWidget() const;

    // IMovieViewClient
    std::string MovieHost() override { return m_host; }
    std::string HostPage() override;
    std::string ContentFolder() override { return m_servedFolder; }
    void OnBridgeRequest(WebKitURISchemeRequest* request, const std::string& kind,
                         const std::string& body) override;

private:
    enum class State { Empty, Loading, Playing, Failed };
    // One movie call being answered: the request the page waits on (null while a continuation runs).
    struct BridgeFrame {
        WebKitURISchemeRequest* held = nullptr;
        std::string reply;
        bool awaitingResult = false;
        bool resultArrived = false;
        std::string result;
    };

    struct WaitingCall {
        WaitingCall() { ++s_waitingCalls; }
        ~WaitingCall() { --s_waitingCalls; }
    };

    void HandleMovieCall(WebKitURISchemeRequest* request, const std::string& body, bool fsCommand);
    void HandleNotice(const std::string& body);
    std::string MakeCall(std::string request);
    std::string EvaluateCall(std::string request);
    std::string Continue(BridgeFrame& frame, const std::string& request);
    void StartLoad();
    void LoadOwnPage(const std::string& uri);
    void MovieOpens(WebKitNavigationAction* action);
    void Loaded(bool playing);
    void RunScript(const std::string& script);
    void DeliverInput();
    bool CanTakeCall() const;
    void DropOldestPosted();
    static void RunPostedCalls();
    static void OnDamage(GtkWidget*, void* event, void* self);
    static void OnProcessEnded(WebKitWebView*, int reason, void* self);
    static int OnDecidePolicy(WebKitWebView*, void* decision, int type, void* self);
    static GtkWidget* OnCreateView(WebKitWebView*, WebKitNavigationAction* action, void* self);

    int m_id = kFlashControlId;
    FlashPersistedProperties m_properties;
    int32_t m_scaleMode = -1;
    int32_t m_alignMode = -1;
    std::string m_movie;
    std::string m_contentFolder;
    std::string m_servedFolder;
    std::string m_host;
    // The page the engine is loading into the view: the one navigation the view lets through.
    std::string m_ownLoad;
    State m_state = State::Empty;
    int m_loadAttempts = 0;
    bool m_suspended = false;
    bool m_focused = false;
    WebKitWebView* m_view = nullptr;
    GtkWidget* m_offscreen = nullptr;
    std::vector<BridgeFrame*> m_frames;
    // Input events not handed to the view yet, and how many calls into the movie are running.
    std::deque<GdkEvent*> m_pendingInput;
    int m_callDepth = 0;
    // This control's part of the kept calls.
    size_t m_postedCalls = 0;
    size_t m_postedBytes = 0;
    // Kept calls of all controls in the order they came, the timer that tries them again, and whether one is
    // being made (its wait turns the loop).
    struct PostedCall {
        CShockwaveflash* control;
        std::string function;
        std::string argument;
    };
    static inline std::deque<PostedCall> s_posted;
    static inline UINT_PTR s_postedTimer = 0;
    static inline bool s_runningPosted = false;
    // Movie calls being answered, of all controls.
    static inline int s_activeFrames = 0;
    // Calls into movies waiting for their pages, of all controls.
    static inline int s_waitingCalls = 0;
    // Cleared when the control goes, so that waits and late answers see it.
    std::shared_ptr<bool> m_alive;
};

// The engine's wrapper: CallFunction never raises; an error of the control gives the empty text.
class CFlashCtrlEx : public CShockwaveflash {
public:
    std::string CallFunction(const std::string& request);
};

// The page's side of the calls, for tests: the script that the host page runs before the player.
std::string MovieBridgeScript();

}  // namespace kelo
