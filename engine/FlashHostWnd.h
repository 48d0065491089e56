#pragma once
// The window that hosts one movie player control: the common base of the movie widget window and of the
// extra windows a movie opens. In transparent mode (the default) the control is windowless and every
// paint renders the movie twice, over white and over black, derives each pixel's alpha from the
// difference and shows the result in the window's ARGB visual, so that a compositing manager blends it
// per pixel; the window takes input only where it is not fully transparent. In windowed mode the control
// is an ordinary child of an ordinary window.
//
// It also carries what both movie windows share: the parsing of the movie's calls into a call by name and
// the answer, "widget.skin", the mask picture whose magenta pixels drag the window, the hover notices,
// dropped files and the right click that asks for the widget's menu.

#include <cstdint>
#include <string>
#include <vector>

#include "engine/BrowserOpenGate.h"
#include "engine/ShockwaveFlash.h"
#include "engine/WidgetContainer.h"

namespace kelo {

constexpr char kFlashClassName[] = "KeloFlashClassWnd";
constexpr UINT_PTR kFlashAnimationTimer = 10001;
constexpr UINT_PTR kFlashHoverTimer = 10003;
constexpr UINT kFlashHoverMs = 200;
// How often a transparent window checks whether other windows cover it.
constexpr unsigned kCoverCheckMs = 1000;

// The pixel colour of the mask's drag areas.
constexpr uint8_t kMaskRed = 255, kMaskGreen = 0, kMaskBlue = 255;

// One call of the movie: its name and its arguments as texts (true "1", false "0"). false when the request
// does not parse, has no invoke element or no arguments element.
bool ParseFlashCallRequest(const std::string& request, std::string& name,
                           std::vector<std::string>& arguments);

// The two-pass alpha rule on one pixel (32-bit, blue in the low byte): the colour of the render over black
// and the alpha 255 - (white.blue - black.blue).
inline uint32_t AlphaFromRenders(uint32_t overWhite, uint32_t overBlack) {
    uint32_t alpha = ((overBlack & 0xFF) - (overWhite & 0xFF) - 1) & 0xFF;
    return (overBlack & 0x00FFFFFFu) | (alpha << 24);
}

class CFlashHostWnd : public CWidgetContainer {
public:
    CFlashHostWnd();
    ~CFlashHostWnd() override;

    int32_t InitFrameMetrics(int32_t caption, int32_t left, int32_t right, int32_t bottom) override;
    void LoadSkin(const std::string& widgetFolder) override;
    // A call of the movie by name; non-zero when handled. The base answers nothing.
    virtual int32_t OnFlashCall(const std::string& name, const std::vector<std::string>& arguments,
                                std::string& reply, std::string& spare);
    // The control's FlashCall event. The base does nothing; the movie windows parse it
    // (HandleFlashCallRequest).
    virtual void OnFlashCallEvent(const std::string& request);
    // The control's FSCommand event.
    virtual void OnFSCommand(const std::string& command, const std::string& argument);

    // Creates the window (class "KeloFlashClassWnd") with the styles and rectangle; false when the window
    // or its control could not be made.
    bool CreateHostWindow(uint32_t style, const RECT& rect, uint32_t exStyle);

    bool LoadMask(const std::string& moviePath);
    bool HitTestMask(int x, int y);
    bool PointerOverMask(int x, int y);
    // Calls a function of the movie; the reply is dropped.
    void CallMovie(const std::string& request);
    // The gate of the widget this window belongs to, and the widget's id: every address its movie opens
    // goes through that gate to the user's browser, and the user's presses on the movie feed it. The base
    // belongs to no widget: its movie opens nothing.
    virtual BrowserOpenGate* OpenGate() { return nullptr; }
    virtual std::string GateOwnerId() const { return {}; }
    // Calls the movie's function with a text; one that cannot be made now waits for its turn
    // (CShockwaveflash::PostCall).
    void PostMovieCall(const std::string& function, const std::string& text) {
        m_control.PostCall(function, text);
    }

    // The movie windows' shared handling (points in client coordinates).
    // The non-client hit test: HTCAPTION on a mask pixel (after telling the movie OnMouseOver), else
    // HTCLIENT.
    int FlashHitTest(int x, int y);
    // The hover timer's tick: OnMouseOut when the pointer is not over the mask picture.
    void OnHoverTick();
    // Dropped files, joined with "|" into one OnDropFiles call.
    void OnDroppedFiles(const std::vector<std::string>& paths);
    // Whether dropped files are taken (the movie asks with AcceptDropFiles).
    void DragAcceptFiles(bool accept);
    bool AcceptsDroppedFiles() const { return m_acceptDrops; }
    // The repaint near the work area's edges after a move.
    void RepaintAfterMove(int x, int y);
    // Paints the movie at once (transparent mode); false when it cannot.
    bool PaintNow();

    // Placement the movie windows share. On top of the other windows or not (WS_EX_TOPMOST follows).
    void PlaceTopmost(bool topmost);
    // To the front of its band.
    void RaiseWindow();
    // Moves the window's top-left corner, keeping its size.
    void MoveWindowTopLeft(int x, int y);
    // The window's size, keeping its top-left corner; a captioned window's frame is the window manager's,
    // so its content takes the size less the caption and borders.
    void ResizeWindow(int width, int height);
    void MinimizeWindow();
    void SetWindowTitle(const std::string& title);

    void SetWindowed(int32_t windowed) { m_windowed = windowed; }
    // An owner that wants an ordinary captioned window clears it before creation.
    void SetSkinned(int32_t skinned) { m_skinned = skinned; }
    int32_t Windowed() const { return m_windowed; }
    void SetBlendAlpha(int32_t alpha);
    int32_t BlendAlpha() const { return m_blendAlpha; }
    void SetWindowAlpha(int32_t alpha) { m_windowAlpha = alpha; }
    int32_t WindowAlpha() const { return m_windowAlpha; }
    CFlashCtrlEx& Control() { return m_control; }
    // The last composed picture (ARGB32, premultiplied), for tests; null before the first paint.
    cairo_surface_t* ResultPicture() const { return m_result; }
    // Paints done since creation, and the first one after the movie started playing.
    int PaintCount() const { return m_paints; }
    bool FirstFramePainted() const { return m_firstFramePainted; }
    // Whether the window is hidden or covered, so that its movie sleeps.
    bool MovieSuspended() const { return m_control.IsSuspended(); }
    bool MoviePlaying() const { return m_control.IsPlaying(); }

protected:
    // WM_CREATE of the host; the movie windows extend it and call it first. -1 fails the creation.
    virtual LRESULT OnCreateWindow();
    // Parses a FlashCall request and answers it through OnFlashCall and SetReturnValue.
    void HandleFlashCallRequest(const std::string& request);
    // What Create was asked for.
    uint32_t m_createStyle = 0;
    uint32_t m_createExStyle = 0;
    RECT m_createRect{};

private:
    bool TransparentPaint(cairo_t* cr);
    void ReleaseRenderSurfaces();
    void UpdateInputShape();
    void UpdateSuspension();
    bool CoveredByOtherWindows();
    static int OnCoverCheck(void* self);
    void ScreenToClient(int& x, int& y);
    void PostContextMenu(int screenX, int screenY);
    void NoteUserPress();
    void MovieOpens(const std::string& url);

    static int OnCanvasDraw(GtkWidget*, cairo_t* cr, void* self);
    static int OnCanvasButton(GtkWidget*, void* event, void* self);
    static int OnCanvasInput(GtkWidget*, void* event, void* self);
    static int OnWindowKey(GtkWidget*, void* event, void* self);
    static int OnViewButton(GtkWidget*, void* event, void* self);
    static int OnViewContextMenu(GtkWidget*, void*, void* event, void*, void* self);
    static int OnVisibility(GtkWidget*, void* event, void* self);
    static int OnWindowState(GtkWidget*, void* event, void* self);
    static void OnMapChanged(GtkWidget*, void* self);
    static void OnDragData(GtkWidget*, void* context, int x, int y, void* data, unsigned info, unsigned time,
                           void* self);

    CFlashCtrlEx m_control;
    GtkWidget* m_canvas = nullptr;
    cairo_surface_t* m_white = nullptr;
    cairo_surface_t* m_black = nullptr;
    cairo_surface_t* m_result = nullptr;
    int32_t m_windowed = 0;
    int32_t m_windowAlpha = 255;
    int32_t m_blendAlpha = 255;
    int32_t m_cachedWidth = 0;
    int32_t m_cachedHeight = 0;
    GdkPixbuf* m_mask = nullptr;
    bool m_acceptDrops = false;
    bool m_shapeStale = true;
    bool m_obscured = false;
    bool m_iconified = false;
    bool m_covered = false;
    unsigned m_coverCheck = 0;
    int m_paints = 0;
    bool m_firstFramePainted = false;
};

}  // namespace kelo
