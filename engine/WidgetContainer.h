#pragma once
// The base of the engine's widget windows: a borderless GTK window that paints its own frame (caption
// band, borders, close and minimise buttons) from skin pictures, answers its own hit test, turns a
// finished click on a button into a system command, asks for the context menu on a right click in the
// caption, and can clip itself to the pixels that differ from a colour key.
//
// The object is also a platform message window: the frame's notices, the system commands the buttons
// post and the animation timer arrive through its handler table. Everything runs on the thread that
// created it (the engine's user-interface thread, whose loop GTK shares).

#include <cairo.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/IWidgetStartupWnd.h"
#include "engine/WindowAnimator.h"
#include "platform/MessageWindow.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _GdkPixbuf GdkPixbuf;
typedef struct _cairo_region cairo_region_t;

namespace kelo {

constexpr UINT WM_MOVE = 0x0003;

// Private messages of the widget windows.
constexpr UINT WM_WIDGET_CONTEXTMENU = 2025;
constexpr UINT WM_JSCALL = 2027;

// Styles beyond those the frame uses.
constexpr uint32_t WS_VISIBLE = 0x10000000u;
constexpr uint32_t WS_CLIPCHILDREN = 0x02000000u;
constexpr uint32_t WS_CAPTION = 0x00C00000u;
constexpr uint32_t WS_THICKFRAME = 0x00040000u;
constexpr uint32_t WS_MINIMIZEBOX = 0x00020000u;
constexpr uint32_t WS_SYSMENU = 0x00080000u;

// Hit-test codes.
constexpr int HTCLIENT = 1;
constexpr int HTCAPTION = 2;
constexpr int HTSYSMENU = 3;
constexpr int HTMINBUTTON = 8;
constexpr int HTMAXBUTTON = 9;
constexpr int HTBORDER = 18;
constexpr int HTCLOSE = 20;

// System commands the buttons post (WM_SYSCOMMAND wParam).
constexpr WPARAM SC_MINIMIZE = 0xF020;
constexpr WPARAM SC_MAXIMIZE = 0xF030;
constexpr WPARAM SC_CLOSE = 0xF060;
constexpr WPARAM SC_RESTORE = 0xF120;

// Part codes of GetPartRect and DrawFrameButton.
constexpr int kPartClose = 1;
constexpr int kPartMinimize = 3;

// The frame figures the platform would give (pixels).
struct FrameSystemMetrics {
    static constexpr int kFrame = 4;        // sizing frame
    static constexpr int kDialogFrame = 3;  // fixed frame
    static constexpr int kBorder = 1;
    static constexpr int kCaption = 19;
    static constexpr int kIcon = 32;
};

// A skin picture; empty until loaded.
class SkinPicture {
public:
    SkinPicture() = default;
    ~SkinPicture();
    SkinPicture(const SkinPicture&) = delete;
    SkinPicture& operator=(const SkinPicture&) = delete;
    bool Load(const std::string& path);
    void Reset();
    bool IsNull() const { return m_pixbuf == nullptr; }
    int Width() const;
    int Height() const;
    GdkPixbuf* Get() const { return m_pixbuf; }

private:
    GdkPixbuf* m_pixbuf = nullptr;
};

// The clip shape of a picture: one rectangle per run of pixels that differ from the key (a COLORREF,
// 0x00BBGGRR), rows top to bottom, each left to right. The surface is 32-bit (ARGB32 or RGB24).
std::vector<RECT> RegionRectsFromImage(cairo_surface_t* image, uint32_t colorKey);

// Starts GTK once on the calling thread; false when there is no display.
bool EnsureGtk();

// The folder's path ending in '/' (the empty path stays empty).
std::string FolderWithSlash(const std::string& folder);

// The pictures and borders a "widget.skin" names; false when the file is missing or unreadable.
struct WidgetSkinFile {
    std::vector<std::pair<std::string, std::string>> images;  // name, path inside the folder
    std::vector<std::pair<std::string, int>> borders;         // name, value
};
bool ReadWidgetSkinFile(const std::string& widgetFolder, WidgetSkinFile& out);

class CWidgetContainer : public MessageWindow, public IAnimatedWindow {
public:
    CWidgetContainer();
    ~CWidgetContainer() override;

    virtual int32_t InitFrameMetrics(int32_t caption, int32_t left, int32_t right, int32_t bottom);
    virtual void DrawCaptionBand(cairo_t* cr, const RECT& band, int32_t active);
    virtual void DrawLeftBorder(cairo_t* cr, const RECT& border, int32_t active);
    virtual void DrawRightBorder(cairo_t* cr, const RECT& border, int32_t active);
    virtual void DrawBottomBorder(cairo_t* cr, const RECT& border, int32_t active);
    // state: 0 normal, 1 pressed, 2 hot.
    virtual void DrawFrameButton(cairo_t* cr, int32_t part, int32_t active, int32_t state);
    // In window coordinates (origin at the window's top-left corner).
    virtual RECT GetPartRect(int32_t part);
    virtual void PaintFrame(cairo_t* cr, bool buffered);
    virtual RECT ResolvePartRect(const RECT& window, const RECT& edgeRelative);
    virtual void LoadSkin(const std::string& widgetFolder);

    // The non-client handling, fed by the GTK events; points in window coordinates. Each returns true
    // when the event was consumed (no default processing).
    int NcHitTest(int x, int y);
    bool OnNcMouseMove(int hit);
    bool OnNcLButtonDown(int hit);
    bool OnLButtonDown(int x, int y);
    bool OnMouseMove(int x, int y);
    bool OnLButtonUp(int x, int y);
    bool OnNcRButtonUp(int hit, int screenX, int screenY);
    void OnNcActivate(int32_t active);

    // IAnimatedWindow, on the GTK window.
    bool HasLayeredStyle() override;
    void SetLayeredAlpha(uint8_t alpha) override;
    void PlaceWindow(const RECT& rect, bool show) override;
    UINT_PTR StartTimer(UINT_PTR id, UINT intervalMs) override;
    void StopTimer(UINT_PTR id) override;
    void EnableInput(bool enable) override;

    // Read-outs.
    GtkWidget* GetGtkWindow() const { return m_window; }
    uint32_t GetStyle() const { return m_style; }
    uint32_t GetExStyle() const { return m_exStyle; }
    // The window's rectangle on the screen.
    RECT GetWindowRect() const;
    int32_t CaptionHeight() const { return m_captionHeight; }
    int32_t LeftWidth() const { return m_leftWidth; }
    int32_t RightWidth() const { return m_rightWidth; }
    int32_t BottomHeight() const { return m_bottomHeight; }
    bool HasMinimizeButton() const { return m_hasMinimize != 0; }
    bool IsTracking() const { return m_tracking != 0; }
    int32_t HotPart() const { return m_hotPart; }
    int32_t PressedPart() const { return m_pressedPart; }
    bool IsFrameReady() const { return m_frameReady != 0; }

protected:
    // Makes the GTK window (hidden) at the rectangle and hooks its events; false without a display.
    bool CreateFrameWindow(uint32_t style, uint32_t exStyle, const RECT& rect);
    // Destroys the GTK window and the message window; safe to repeat.
    void DestroyFrameWindow();
    // Only the GTK window (a failed WM_CREATE, whose message window the layer ends itself).
    void DestroyGtkWindow();
    // Where the derived window puts its content: a box inside the frame.
    GtkWidget* GetClientArea() const { return m_client; }
    void SetStyleBits(uint32_t style) { m_style = style; }
    void SetExStyleBits(uint32_t exStyle) { m_exStyle = exStyle; }
    void ShowFrameWindow();
    void HideFrameWindow();
    // The default handling of WM_SYSCOMMAND: close, minimise.
    LRESULT OnSysCommand(WPARAM command);
    // Repaints the frame; with a region key, re-clips the window.
    void OnSized();
    // Loads the pictures the folder's "widget.skin" names; each border it names goes to its variable, the
    // others keep their values. false, with nothing loaded, when the folder has no readable skin file.
    bool LoadSkinFile(const std::string& widgetFolder, int32_t& top, int32_t& left, int32_t& right,
                      int32_t& bottom);

    SkinPicture m_closeNormal;
    SkinPicture m_closeHot;
    SkinPicture m_minimizeNormal;
    SkinPicture m_minimizeHot;
    SkinPicture m_background;
    int32_t m_captionHeight = 0;
    int32_t m_leftWidth = 0;
    int32_t m_rightWidth = 0;
    int32_t m_bottomHeight = 0;
    int32_t m_regionColorKey = -1;
    int32_t m_skinned = 1;

private:
    void ApplyClientMargins();
    void RedrawFrameButtons();
    void ReleaseTracking();
    void PostSysCommand(WPARAM command);
    cairo_region_t* RegionFromWindow();

    static int OnDrawThunk(GtkWidget*, cairo_t*, void*);
    static int OnButtonThunk(GtkWidget*, void* event, void*);
    static int OnMotionThunk(GtkWidget*, void* event, void*);
    static int OnCrossingThunk(GtkWidget*, void* event, void*);
    static int OnConfigureThunk(GtkWidget*, void* event, void*);
    static int OnFocusThunk(GtkWidget*, void* event, void*);
    static int OnDeleteThunk(GtkWidget*, void* event, void*);

    RECT m_minimizeRect;
    RECT m_closeRect;
    int32_t m_hasMinimize = 1;
    int32_t m_hasClose = 1;
    int32_t m_lastActivation = -1;
    int32_t m_tracking = 0;
    int32_t m_pressed = 0;
    int32_t m_hotPart = 0;
    int32_t m_pressedPart = 0;
    int32_t m_frameReady = 0;

    GtkWidget* m_window = nullptr;
    GtkWidget* m_client = nullptr;
    uint32_t m_style = 0;
    uint32_t m_exStyle = 0;
    RECT m_rect;
    bool m_enabled = true;
};

}  // namespace kelo
