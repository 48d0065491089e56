/*
 * Hosts a movie control in a GTK window, in one of two ways chosen by m_windowed. At 0 the movie
 * is rendered off screen and composed onto a canvas with per-pixel transparency; otherwise the
 * control's own view widget sits in the client area. CreateHostWindow stores style and rectangle,
 * and the WM_CREATE handler builds frame, control, callbacks and signals from them in that order.
 * Calls from the movie end in overridable methods, whose reply goes back through the control. Map,
 * iconify, visibility and cover changes all meet in UpdateSuspension, which puts the movie to
 * sleep or wakes it.
 */
#include "engine/FlashHostWnd.h"

#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstring>

#include "engine/DialogLook.h"
#include "engine/EnginePaths.h"
#include "foundation/XmlDocument.h"
#include "platform/Trace.h"
#include "protocol/WidgetPackage.h"
#include "protocol/XmlText.h"

namespace kelo {

namespace {

constexpr char kMouseOverCall[] = "<invoke name='OnMouseOver'><arguments></arguments></invoke>";
constexpr char kMouseOutCall[] = "<invoke name='OnMouseOut'><arguments></arguments></invoke>";

}  // namespace

// Turns the XML of a call into a name and a flat list of texts. An invoke named f with a true
// element and a string element holding a gives name f and arguments "1" and "a". The outputs count
// only on true: name is already overwritten when the arguments element turns out to be absent.
bool ParseFlashCallRequest(const std::string& request, std::string& name,
                           std::vector<std::string>& arguments) {
    CXmlDocument document;
    if (!document.SetDocument(request.c_str()) || !document.FindElement("invoke")) return false;
    name = document.GetAttribute("name");
    if (!document.EnterElement() || !document.FindElement("arguments") || !document.EnterElement())
        return false;
    arguments.clear();
    while (document.FindElement(nullptr)) {
        // A boolean carries its value in the tag, not in text, so it is mapped here; other types
        // arrive as their plain text and the type itself is lost.
        std::string tag = document.GetTagName();
        if (tag == "true")
            arguments.emplace_back("1");
        else if (tag == "false")
            arguments.emplace_back("0");
        else
            arguments.push_back(document.GetData());
    }
    return true;
}

// The handler calls the virtual OnCreateWindow later, when CreateHostWindow runs, so a derived
// class's override is reached although the registration happens in the base constructor.
CFlashHostWnd::CFlashHostWnd() {
    OnMessage(WM_CREATE, [this](WPARAM, LPARAM) { return OnCreateWindow(); });
}

CFlashHostWnd::~CFlashHostWnd() {
    // Released rather than queried from here on.
    m_windowed = 1;
    // The timer holds a plain pointer to this object and must go first. With m_windowed at 1, a
    // draw that still arrives during the teardown returns from TransparentPaint before it touches
    // the surfaces released below.
    if (m_coverCheck) g_source_remove(m_coverCheck);
    m_control.DestroyControl();
    ReleaseRenderSurfaces();
    if (m_mask) g_object_unref(m_mask);
    m_mask = nullptr;
    DestroyFrameWindow();
}

// Only a windowed host with m_skinned set hands the sizes to the container. The other cases still
// return 1, so having no skin does not count as a failure.
int32_t CFlashHostWnd::InitFrameMetrics(int32_t caption, int32_t left, int32_t right, int32_t bottom) {
    // Movie windows never paint the skinned frame.
    if (m_windowed == 0) {
        m_skinned = 0;
        return 1;
    }
    if (m_skinned) return CWidgetContainer::InitFrameMetrics(caption, left, right, bottom);
    return 1;
}

// The skin file wins: when it loads, none of the loose pictures are read. Otherwise the pictures
// come from the widget's folder, and the normal and hot state of a button share one file. A
// windowless host loads nothing.
void CFlashHostWnd::LoadSkin(const std::string& widgetFolder) {
    if (m_windowed == 0) return;
    if (LoadSkinFile(widgetFolder, m_captionHeight, m_leftWidth, m_rightWidth, m_bottomHeight)) return;
    std::string folder = FolderWithSlash(widgetFolder);
    m_closeNormal.Load(ResolveUnpackedFileInside(folder, "close.png"));
    m_closeHot.Load(ResolveUnpackedFileInside(folder, "close.png"));
    m_minimizeNormal.Load(ResolveUnpackedFileInside(folder, "convert.png"));
    m_minimizeHot.Load(ResolveUnpackedFileInside(folder, "convert.png"));
    m_background.Load(ResolveUnpackedFileInside(folder, "background.png"));
}

// The default accepts the call and leaves the reply empty, so the movie is sent no return value.
int32_t CFlashHostWnd::OnFlashCall(const std::string&, const std::vector<std::string>&, std::string&,
                                   std::string&) {
    return 1;
}

void CFlashHostWnd::OnFlashCallEvent(const std::string&) {}

// Brings an FSCommand into the same handler as other calls. The list has exactly one entry, even
// when the argument is empty. The control is used after OnFlashCall returns, so the host has to
// outlive a call that gives a reply.
void CFlashHostWnd::OnFSCommand(const std::string& command, const std::string& argument) {
    std::vector<std::string> arguments{argument};
    std::string reply, spare;
    if (OnFlashCall(command, arguments, reply, spare) && !reply.empty()) m_control.SetReturnValue(reply);
}

// A request that does not parse is dropped without an answer. The movie gets a return value only
// when the handler returns non-zero and has filled the reply.
void CFlashHostWnd::HandleFlashCallRequest(const std::string& request) {
    std::string name;
    std::vector<std::string> arguments;
    if (!ParseFlashCallRequest(request, name, arguments)) return;
    std::string reply, spare;
    if (OnFlashCall(name, arguments, reply, spare) && !reply.empty()) m_control.SetReturnValue(reply);
}

// Refuses when a window already exists. The three values are stored before Create because
// OnCreateWindow takes no parameters and reads them from the members; ResizeWindow also reads the
// style later.
bool CFlashHostWnd::CreateHostWindow(uint32_t style, const RECT& rect, uint32_t exStyle) {
    if (GetHwnd() || !EnsureGtk()) return false;
    m_createStyle = style;
    m_createExStyle = exStyle;
    m_createRect = rect;
    return MessageWindow::Create(kFlashClassName, "");
}

// Builds the window and returns 0, or -1 when the frame or the control cannot be made. Signals are
// connected with this object as their data, so the widgets must not outlive the host.
LRESULT CFlashHostWnd::OnCreateWindow() {
    if (!CreateFrameWindow(m_createStyle, m_createExStyle, m_createRect)) return -1;
    InitFrameMetrics(-1, -1, -1, -1);
    GtkWidget* window = GetGtkWindow();
    // An empty or reversed rectangle still gives a movie of at least 1 by 1: left 50 and right 50
    // give a width of 1.
    int width = std::max(1, static_cast<int>(m_createRect.right - m_createRect.left));
    int height = std::max(1, static_cast<int>(m_createRect.bottom - m_createRect.top));
    bool transparent = m_windowed == 0;
    if (transparent) {
        m_canvas = gtk_drawing_area_new();
        gtk_widget_set_can_focus(m_canvas, TRUE);
        gtk_widget_add_events(m_canvas, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK |
                                            GDK_POINTER_MOTION_MASK | GDK_SCROLL_MASK |
                                            GDK_SMOOTH_SCROLL_MASK | GDK_ENTER_NOTIFY_MASK |
                                            GDK_LEAVE_NOTIFY_MASK);
        gtk_widget_set_hexpand(m_canvas, TRUE);
        gtk_widget_set_vexpand(m_canvas, TRUE);
        gtk_box_pack_start(GTK_BOX(GetClientArea()), m_canvas, TRUE, TRUE, 0);
        g_signal_connect(m_canvas, "draw", G_CALLBACK(OnCanvasDraw), this);
        g_signal_connect(m_canvas, "button-press-event", G_CALLBACK(OnCanvasButton), this);
        g_signal_connect(m_canvas, "button-release-event", G_CALLBACK(OnCanvasButton), this);
        g_signal_connect(m_canvas, "motion-notify-event", G_CALLBACK(OnCanvasInput), this);
        g_signal_connect(m_canvas, "scroll-event", G_CALLBACK(OnCanvasInput), this);
        g_signal_connect(m_canvas, "enter-notify-event", G_CALLBACK(OnCanvasInput), this);
        g_signal_connect(m_canvas, "leave-notify-event", G_CALLBACK(OnCanvasInput), this);
        // GTK delivers key events to the top-level window first, so the keys are taken there
        // rather than from the canvas.
        g_signal_connect(window, "key-press-event", G_CALLBACK(OnWindowKey), this);
        g_signal_connect(window, "key-release-event", G_CALLBACK(OnWindowKey), this);
        gtk_widget_show(m_canvas);
    }
    // A transparent host passes no parent, as its movie gets no widget and is drawn by
    // TransparentPaint; a windowed one gives the client area for the view to live in.
    bool made = m_control.Create(transparent ? nullptr : GetClientArea(), width, height,
                                 transparent ? TransparentFlashProperties() : FlashPersistedProperties{},
                                 kFlashControlId);
    // The canvas is a child of the window and is destroyed with it, so the pointer is cleared
    // first and later checks of m_canvas see that it is gone.
    if (!made) {
        m_canvas = nullptr;
        DestroyGtkWindow();
        return -1;
    }
    m_control.SetProperty(kDispidScaleMode, 3);
    m_control.SetProperty(kDispidAlignMode, 5);
    // Calls of this kind go to OnFlashCallEvent, which does nothing in this class, so a derived
    // class must override it to receive them. FSCommands take the shorter way and reach
    // OnFlashCall directly.
    m_control.onFlashCall = [this](const std::string& request) { OnFlashCallEvent(request); };
    m_control.onFSCommand = [this](const std::string& command, const std::string& arguments) {
        OnFSCommand(command, arguments);
    };
    m_control.onOpenUrl = [this](const std::string& url) { MovieOpens(url); };
    if (transparent) {
        // Only queues the changed area. The actual drawing happens in the draw handler, which also
        // limits its rendering to the area GTK asks for.
        m_control.onInvalidate = [this](const RECT& area) {
            if (m_canvas)
                gtk_widget_queue_draw_area(m_canvas, area.left, area.top, area.right - area.left,
                                           area.bottom - area.top);
        };
        m_control.onLoaded = [this](bool) {
            if (m_canvas) gtk_widget_queue_draw(m_canvas);
        };
        // Keeps the control the size of the canvas after each layout. The rectangle starts at 0,0
        // because the movie is drawn in canvas coordinates. The swapped connection makes the host
        // the first argument of the lambda.
        g_signal_connect_swapped(m_canvas, "size-allocate", G_CALLBACK(+[](CFlashHostWnd* self) {
                                     GtkAllocation a;
                                     gtk_widget_get_allocation(self->m_canvas, &a);
                                     self->m_control.MoveWindow(RECT{0, 0, a.width, a.height});
                                 }),
                                 this);
    } else {
        GtkWidget* view = m_control.GetViewWidget();
        g_signal_connect(view, "button-press-event", G_CALLBACK(OnViewButton), this);
        g_signal_connect(view, "context-menu", G_CALLBACK(OnViewContextMenu), this);
        if (m_createStyle & WS_CAPTION) gtk_window_set_decorated(GTK_WINDOW(window), TRUE);
    }
    // GDK reports visibility changes only for windows that ask for them, so without this mask
    // m_obscured would not be updated.
    gtk_widget_add_events(window, GDK_VISIBILITY_NOTIFY_MASK);
    g_signal_connect(window, "visibility-notify-event", G_CALLBACK(OnVisibility), this);
    g_signal_connect(window, "window-state-event", G_CALLBACK(OnWindowState), this);
    g_signal_connect(window, "map", G_CALLBACK(OnMapChanged), this);
    g_signal_connect(window, "unmap", G_CALLBACK(OnMapChanged), this);
    SetStyleBits(GetStyle() | WS_CLIPCHILDREN);
    // Only a transparent host works out covering by itself. The id is kept so that the destructor
    // can remove the timer.
    if (transparent) m_coverCheck = g_timeout_add(kCoverCheckMs, OnCoverCheck, this);
    // Sets the starting state: a window that is not yet mapped begins with its movie asleep, and
    // the map handler wakes it.
    UpdateSuspension();
    return 0;
}

// --- Painting ---

void CFlashHostWnd::ReleaseRenderSurfaces() {
    // Setting the cached size to 0 makes the next TransparentPaint allocate new surfaces, as it
    // refuses to draw a canvas of size 0.
    for (cairo_surface_t** surface : {&m_white, &m_black, &m_result}) {
        if (*surface) cairo_surface_destroy(*surface);
        *surface = nullptr;
    }
    m_cachedWidth = m_cachedHeight = 0;
}

// Obtains a transparent picture from a movie by rendering it twice, on white and on black, and
// comparing the two. The result is kept between draws, so a partial update changes only its own
// rectangle. Returns false when nothing was painted.
bool CFlashHostWnd::TransparentPaint(cairo_t* cr) {
    if (m_windowed || !m_control.IsWindowless() || !m_canvas) return false;
    int width = gtk_widget_get_allocated_width(m_canvas);
    int height = gtk_widget_get_allocated_height(m_canvas);
    if (width <= 0 || height <= 0) return false;
    GdkRectangle update;
    if (!gdk_cairo_get_clip_rectangle(cr, &update) || update.width <= 0 || update.height <= 0)
        update = GdkRectangle{0, 0, width, height};
    GdkRectangle client{0, 0, width, height};
    // The pixel loops below index raw memory with this rectangle and check nothing more, so it
    // must lie inside the surfaces.
    if (!gdk_rectangle_intersect(&update, &client, &update)) return false;

    if (width != m_cachedWidth || height != m_cachedHeight) {
        ReleaseRenderSurfaces();
        m_white = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
        m_black = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
        m_result = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
        m_cachedWidth = width;
        m_cachedHeight = height;
        // The old input shape was made for another size, so it is rebuilt even if no alpha value
        // differs from the empty new surface.
        m_shapeStale = true;
    }
    const RECT bounds{0, 0, width, height};
    for (cairo_surface_t* surface : {m_white, m_black}) {
        cairo_t* render = cairo_create(surface);
        // Only the update rectangle is composed, so only it is rendered.
        gdk_cairo_rectangle(render, &update);
        cairo_clip(render);
        // The surfaces still hold the previous frame, so the backdrop replaces it outright before
        // the movie is blended over it.
        double level = surface == m_white ? 1.0 : 0.0;
        cairo_set_source_rgb(render, level, level, level);
        cairo_set_operator(render, CAIRO_OPERATOR_SOURCE);
        cairo_paint(render);
        cairo_set_operator(render, CAIRO_OPERATOR_OVER);
        // The movie is given the whole canvas as its bounds even for a small update. The clip does
        // the limiting; passing the small rectangle instead would shift or scale the picture.
        m_control.Draw(render, bounds);
        cairo_destroy(render);
        // Cairo may hold back drawing, so the surface is flushed before its memory is read
        // directly.
        cairo_surface_flush(surface);
    }
    cairo_surface_flush(m_result);
    const int stride = cairo_image_surface_get_stride(m_result);
    const unsigned char* white = cairo_image_surface_get_data(m_white);
    const unsigned char* black = cairo_image_surface_get_data(m_black);
    unsigned char* result = cairo_image_surface_get_data(m_result);
    bool alphaChanged = false;
    for (int y = update.y; y < update.y + update.height; ++y) {
        size_t row = static_cast<size_t>(y) * stride;
        const auto* w = reinterpret_cast<const uint32_t*>(white + row);
        const auto* b = reinterpret_cast<const uint32_t*>(black + row);
        auto* r = reinterpret_cast<uint32_t*>(result + row);
        for (int x = update.x; x < update.x + update.width; ++x) {
            // A pixel differs between the two renders by as much as the backdrop shines through.
            // Red at alpha 128 is 255,127,127 on white and 128,0,0 on black; the difference of 127
            // in green corresponds to 255 - 127 = 128.
            uint32_t pixel = AlphaFromRenders(w[x], b[x]);
            // The exclusive-or leaves the top byte zero when the alpha is the same: 80FF0000
            // against 8000FF00 changes only colour, 80FF0000 against 00000000 changes the shape
            // too.
            if ((pixel ^ r[x]) >> 24) alphaChanged = true;
            r[x] = pixel;
        }
    }
    // The pixels were written behind cairo's back, so it must be told before the surface serves as
    // a source.
    cairo_surface_mark_dirty(m_result);
    if (alphaChanged) m_shapeStale = true;

    // The layered window's part: the composed picture replaces what the window showed there.
    cairo_save(cr);
    gdk_cairo_rectangle(cr, &update);
    cairo_clip(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_surface(cr, m_result, 0, 0);
    cairo_paint_with_alpha(cr, m_blendAlpha / 255.0);
    cairo_restore(cr);
    ++m_paints;
    if (m_control.IsPlaying() && !m_firstFramePainted) {
        m_firstFramePainted = true;
        Trace("engine: first movie frame painted\n");
    }
    // This comes after the composing because the shape is read from m_result.
    if (m_shapeStale) UpdateInputShape();
    return true;
}

// Clicks pass through where the movie is fully transparent, as they do through a layered window.
void CFlashHostWnd::UpdateInputShape() {
    // Collects the runs of non-transparent pixels in each row into a region and makes it the
    // window's input shape. An alpha of 1 already counts as solid. With no such pixel the region
    // is empty and the whole window lets clicks through.
    GtkWidget* window = GetGtkWindow();
    if (!window || !m_result || !gtk_widget_get_realized(window)) return;
    // Cleared only after the checks above, so an update that came before the window was realized
    // stays due and the next paint tries again.
    m_shapeStale = false;
    const int width = m_cachedWidth, height = m_cachedHeight;
    const int stride = cairo_image_surface_get_stride(m_result);
    const unsigned char* data = cairo_image_surface_get_data(m_result);
    cairo_region_t* region = cairo_region_create();
    for (int y = 0; y < height; ++y) {
        const auto* row = reinterpret_cast<const uint32_t*>(data + static_cast<size_t>(y) * stride);
        int x = 0;
        while (x < width) {
            while (x < width && (row[x] >> 24) == 0) ++x;
            // For a row with alphas 0, 0, 200, 255, 0 the run starts at 2 and x stops at 4, which
            // gives a rectangle 2 wide and 1 high.
            int start = x;
            while (x < width && (row[x] >> 24) != 0) ++x;
            if (x > start) {
                cairo_rectangle_int_t run{start, y, x - start, 1};
                cairo_region_union_rectangle(region, &run);
            }
        }
    }
    gtk_widget_input_shape_combine_region(window, region);
    cairo_region_destroy(region);
}

// True means that a redraw has been queued, not that it has happened; GTK draws when the loop gets
// to it.
bool CFlashHostWnd::PaintNow() {
    if (m_windowed || !m_canvas || !m_control.IsWindowless()) return false;
    gtk_widget_queue_draw(m_canvas);
    return true;
}

// The style bit is kept in step with GTK because it is what gets read back to tell whether a
// window stays on top.
void CFlashHostWnd::PlaceTopmost(bool topmost) {
    if (GtkWidget* window = GetGtkWindow()) gtk_window_set_keep_above(GTK_WINDOW(window), topmost);
    SetExStyleBits(topmost ? GetExStyle() | WS_EX_TOPMOST : GetExStyle() & ~WS_EX_TOPMOST);
}

// Changes only the present stacking order, not whether the window stays on top. Before the window
// is realized there is nothing to raise and the call has no effect.
void CFlashHostWnd::RaiseWindow() {
    GtkWidget* window = GetGtkWindow();
    if (GdkWindow* gdk = window ? gtk_widget_get_window(window) : nullptr) gdk_window_raise(gdk);
}

void CFlashHostWnd::MoveWindowTopLeft(int x, int y) {
    if (GtkWidget* window = GetGtkWindow()) gtk_window_move(GTK_WINDOW(window), x, y);
}

// Takes the outer size of the window. GTK sizes a window without its frame, so with a caption both
// side borders come off the width, and the caption and one border off the height. Neither falls
// below 1.
void CFlashHostWnd::ResizeWindow(int width, int height) {
    GtkWidget* window = GetGtkWindow();
    if (!window) return;
    if (m_createStyle & WS_CAPTION) {
        width -= 2 * FrameSystemMetrics::kBorder;
        height -= FrameSystemMetrics::kCaption + FrameSystemMetrics::kBorder;
    }
    gtk_window_resize(GTK_WINDOW(window), std::max(1, width), std::max(1, height));
}

void CFlashHostWnd::MinimizeWindow() {
    if (GtkWidget* window = GetGtkWindow()) gtk_window_iconify(GTK_WINDOW(window));
}

void CFlashHostWnd::SetWindowTitle(const std::string& title) {
    SetWindowText(title);
    if (GtkWidget* window = GetGtkWindow()) gtk_window_set_title(GTK_WINDOW(window), title.c_str());
}

// Values outside the range are pulled in, 300 to 255 and -5 to 0, which keeps the factor in
// TransparentPaint between 0 and 1. It shows with the redraw queued here.
void CFlashHostWnd::SetBlendAlpha(int32_t alpha) {
    m_blendAlpha = std::clamp(alpha, 0, 255);
    if (m_canvas) gtk_widget_queue_draw(m_canvas);
}

void CFlashHostWnd::RepaintAfterMove(int x, int y) {
    if (m_windowed) return;
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
    if (!monitor && display) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return;
    GdkRectangle work;
    gdk_monitor_get_workarea(monitor, &work);
    RECT window = GetWindowRect();
    int width = window.right - window.left, height = window.bottom - window.top;
    // With a work area 1920 wide, a window 300 wide is repainted at x 1620, since 1620 + 300
    // reaches 1920, but not at 1619 unless another side matches.
    if (x <= 0 || y <= 0 || x + width >= work.width || y + height >= work.height) PaintNow();
}

// --- Mask, hover, calls ---

bool CFlashHostWnd::LoadMask(const std::string& moviePath) {
    // The old mask goes first, so a failed load leaves the host without a mask rather than with
    // that of the previous movie.
    if (m_mask) g_object_unref(m_mask);
    m_mask = nullptr;
    if (m_windowed) return true;
    // Beside the movie, named in any case as the movie's other files are.
    size_t slash = moviePath.rfind('/');
    if (slash == std::string::npos) return false;
    // For a movie clock.swf the folder part keeps its slash and the name looked for is
    // clock.swf.mask.png.
    std::string path =
        ResolveUnpackedFileInside(moviePath.substr(0, slash + 1), moviePath.substr(slash + 1) + ".mask.png");
    if (path.empty()) return false;
    m_mask = LoadPictureFile(path);
    return m_mask != nullptr;
}

namespace {
// Reads one pixel, taking window and mask coordinates as equal, without scaling. False outside the
// picture, without a mask, or for a format other than 8 bits with at least three channels; rgb is
// then left unset.
bool MaskPixel(GdkPixbuf* mask, int x, int y, uint8_t rgb[3]) {
    if (!mask || x < 0 || y < 0 || x >= gdk_pixbuf_get_width(mask) || y >= gdk_pixbuf_get_height(mask))
        return false;
    if (gdk_pixbuf_get_bits_per_sample(mask) != 8 || gdk_pixbuf_get_n_channels(mask) < 3) return false;
    // Rows may be padded, so the step between them is the rowstride and not the width times the
    // channels.
    const guchar* pixel = gdk_pixbuf_get_pixels(mask) +
                          static_cast<size_t>(y) * gdk_pixbuf_get_rowstride(mask) +
                          static_cast<size_t>(x) * gdk_pixbuf_get_n_channels(mask);
    std::memcpy(rgb, pixel, 3);
    return true;
}
}  // namespace

// True only where the mask has exactly the marking colour, which makes that spot a handle for
// dragging the window. Without a movie or a mask nothing is a handle.
bool CFlashHostWnd::HitTestMask(int x, int y) {
    uint8_t rgb[3];
    if (m_control.GetMovie().empty() || !MaskPixel(m_mask, x, y, rgb)) return false;
    return rgb[0] == kMaskRed && rgb[1] == kMaskGreen && rgb[2] == kMaskBlue;
}

// Unlike HitTestMask this accepts a pixel of any colour: it asks only whether the point lies
// within the mask picture.
bool CFlashHostWnd::PointerOverMask(int x, int y) {
    uint8_t rgb[3];
    return !m_control.GetMovie().empty() && MaskPixel(m_mask, x, y, rgb);
}

void CFlashHostWnd::CallMovie(const std::string& request) {
    m_control.CallFunction(request);
}

// Has a side effect besides its answer: it tells a windowless movie that the mouse is over it. The
// canvas handlers call it for that and ignore the result.
int CFlashHostWnd::FlashHitTest(int x, int y) {
    if (m_windowed == 0 && m_control.IsWindowless()) {
        CallMovie(kMouseOverCall);
        if (HitTestMask(x, y)) return HTCAPTION;
    }
    return HTCLIENT;
}

void CFlashHostWnd::OnHoverTick() {
    // A tick that came while the engine waits on a movie would wait inside that wait, and under load ticks
    // piled up hundreds deep, each holding the ones below past their time; the next tick tells it.
    if (CShockwaveflash::CallsWaiting() > 0) return;
    GtkWidget* window = GetGtkWindow();
    GdkWindow* gdk = window ? gtk_widget_get_window(window) : nullptr;
    if (!gdk) return;
    GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gdk));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    // Starting at -1 means that without a pointer device the point lies outside the mask, and the
    // movie is told that the mouse has left. A host without a mask tells its movie so on each tick
    // that gets this far.
    int x = -1, y = -1;
    if (pointer) gdk_window_get_device_position(gdk, pointer, &x, &y, nullptr);
    if (!PointerOverMask(x, y)) CallMovie(kMouseOutCall);
}

// Hands all paths to the movie as one string, separated by a bar: /a/x.png and /b/y.png become
// /a/x.png|/b/y.png.
void CFlashHostWnd::OnDroppedFiles(const std::vector<std::string>& paths) {
    std::string joined;
    for (const std::string& path : paths) joined += (joined.empty() ? "" : "|") + path;
    // The paths are text of the request: a '&' or '<' in a file name must not break it.
    CallMovie("<invoke name='OnDropFiles'><arguments><string>" + XmlEscape(joined) +
              "</string></arguments></invoke>");
}

void CFlashHostWnd::DragAcceptFiles(bool accept) {
    GtkWidget* target = m_canvas ? m_canvas : m_control.GetViewWidget();
    // Returning on an unchanged value keeps the handler from being connected twice, which would
    // deliver each drop twice. Before the window exists nothing is remembered, so the call has to
    // come after creation.
    if (!target || accept == m_acceptDrops) return;
    m_acceptDrops = accept;
    if (accept) {
        static const GtkTargetEntry kUriList[] = {{const_cast<gchar*>("text/uri-list"), 0, 0}};
        // With GTK's default handling of motion, highlight and drop, only the arrival of the data
        // needs a handler here.
        gtk_drag_dest_set(target, GTK_DEST_DEFAULT_ALL, kUriList, 1, GDK_ACTION_COPY);
        g_signal_connect(target, "drag-data-received", G_CALLBACK(OnDragData), this);
    } else {
        gtk_drag_dest_unset(target);
        g_signal_handlers_disconnect_by_func(target, reinterpret_cast<gpointer>(OnDragData), this);
    }
}

void CFlashHostWnd::OnDragData(GtkWidget*, void* context, int, int, void* raw, unsigned, unsigned time,
                               void* self) {
    auto* host = static_cast<CFlashHostWnd*>(self);
    std::vector<std::string> paths;
    if (gchar** uris = gtk_selection_data_get_uris(static_cast<GtkSelectionData*>(raw))) {
        for (gchar** uri = uris; *uri; ++uri) {
            // Gives null for a URI that is not a local file, and such entries are skipped; escapes
            // are decoded, so %20 becomes a space.
            if (gchar* path = g_filename_from_uri(*uri, nullptr, nullptr)) {
                paths.emplace_back(path);
                g_free(path);
            }
        }
        g_strfreev(uris);
    }
    // The drag is finished before the movie hears of it, because the call into the movie turns the
    // loop. FALSE tells the source not to delete anything, since the drop is a copy.
    gtk_drag_finish(static_cast<GdkDragContext*>(context), !paths.empty(), FALSE, time);
    if (!paths.empty()) host->OnDroppedFiles(paths);
}

// --- Input and visibility ---

void CFlashHostWnd::ScreenToClient(int& x, int& y) {
    RECT window = GetWindowRect();
    x -= window.left;
    y -= window.top;
}

void CFlashHostWnd::PostContextMenu(int screenX, int screenY) {
    // Posted, so the menu is handled after the GTK event handler has returned. Each coordinate is
    // cut to 16 bits, so the receiver must read the halves as signed: -10 travels as FFF6.
    PostMessage(GetHwnd(), WM_WIDGET_CONTEXTMENU, reinterpret_cast<WPARAM>(this),
                MAKELPARAM(static_cast<UINT>(screenX), static_cast<UINT>(screenY)));
}

// A press of the user on the movie: the opening the movie makes of it may go to the browser.
void CFlashHostWnd::NoteUserPress() {
    if (BrowserOpenGate* gate = OpenGate()) gate->NoteClick();
}

void CFlashHostWnd::MovieOpens(const std::string& url) {
    BrowserOpenGate* gate = OpenGate();
    if (!gate) {
        Trace("engine: a movie outside a widget opens no address\n");
        return;
    }
    OpenForWidget(*gate, GateOwnerId(), url);
}

int CFlashHostWnd::OnCanvasButton(GtkWidget*, void* raw, void* self) {
    auto* host = static_cast<CFlashHostWnd*>(self);
    auto* event = static_cast<GdkEventButton*>(raw);
    // The right button asks for the widget's menu; the movie never sees it.
    if (event->button == 3) {
        // Only the first press posts the request. The release and the extra double-click event are
        // swallowed too, or the movie would see half a click.
        if (event->type == GDK_BUTTON_PRESS)
            host->PostContextMenu(static_cast<int>(event->x_root), static_cast<int>(event->y_root));
        return TRUE;
    }
    int x = static_cast<int>(event->x), y = static_cast<int>(event->y);
    // Releases, double-click events and other buttons go to the movie without a drag test. GDK
    // sends a double click in addition to its two plain presses, so only the plain ones are noted
    // as presses.
    if (event->type != GDK_BUTTON_PRESS || event->button != 1) {
        if (event->type == GDK_BUTTON_PRESS) host->NoteUserPress();
        host->m_control.OnWindowMessage(static_cast<GdkEvent*>(raw));
        return TRUE;
    }
    // The hit test's call into the movie turns the loop, so the press is handed on (or the drag begun)
    // first: a release served meanwhile must not overtake it.
    if (host->m_windowed == 0 && host->m_control.IsWindowless() && host->HitTestMask(x, y)) {
        // The window manager takes over the pointer from here. The press is neither passed to the
        // movie nor noted as one that may open an address.
        gtk_window_begin_move_drag(GTK_WINDOW(host->GetGtkWindow()), 1, static_cast<int>(event->x_root),
                                   static_cast<int>(event->y_root), event->time);
    } else {
        host->NoteUserPress();
        host->m_control.OnWindowMessage(static_cast<GdkEvent*>(raw));
    }
    host->FlashHitTest(x, y);
    return TRUE;
}

int CFlashHostWnd::OnCanvasInput(GtkWidget*, void* raw, void* self) {
    auto* host = static_cast<CFlashHostWnd*>(self);
    auto* event = static_cast<GdkEvent*>(raw);
    // Every pointer move is a hit test, as the system asks one for every move.
    host->m_control.OnWindowMessage(event);
    if (event->type == GDK_MOTION_NOTIFY)
        host->FlashHitTest(static_cast<int>(event->motion.x), static_cast<int>(event->motion.y));
    return TRUE;
}

// Returns TRUE only when the control took the key; otherwise GTK goes on with its own handling.
int CFlashHostWnd::OnWindowKey(GtkWidget*, void* raw, void* self) {
    return static_cast<CFlashHostWnd*>(self)->m_control.OnWindowMessage(static_cast<GdkEvent*>(raw)) ? TRUE
                                                                                                     : FALSE;
}

int CFlashHostWnd::OnCanvasDraw(GtkWidget*, cairo_t* cr, void* self) {
    return static_cast<CFlashHostWnd*>(self)->TransparentPaint(cr) ? TRUE : FALSE;
}

int CFlashHostWnd::OnViewButton(GtkWidget*, void* raw, void* self) {
    auto* event = static_cast<GdkEventButton*>(raw);
    if (event->button != 3) {
        // A windowed view takes its input itself.
        if (event->type == GDK_BUTTON_PRESS) static_cast<CFlashHostWnd*>(self)->NoteUserPress();
        return FALSE;
    }
    if (event->type == GDK_BUTTON_PRESS)
        static_cast<CFlashHostWnd*>(self)->PostContextMenu(static_cast<int>(event->x_root),
                                                           static_cast<int>(event->y_root));
    return TRUE;
}

// TRUE keeps WebKit from showing its own menu; the widget's menu is asked for by OnViewButton
// instead.
int CFlashHostWnd::OnViewContextMenu(GtkWidget*, void*, void*, void*, void*) {
    return TRUE;
}

int CFlashHostWnd::OnVisibility(GtkWidget*, void* raw, void* self) {
    auto* host = static_cast<CFlashHostWnd*>(self);
    // A partly hidden window still counts as visible, so its movie keeps running.
    host->m_obscured = static_cast<GdkEventVisibility*>(raw)->state == GDK_VISIBILITY_FULLY_OBSCURED;
    host->UpdateSuspension();
    return FALSE;
}

int CFlashHostWnd::OnWindowState(GtkWidget*, void* raw, void* self) {
    auto* host = static_cast<CFlashHostWnd*>(self);
    // The event carries the complete new state, not only the bits that changed, so the flag is
    // simply set from it.
    host->m_iconified =
        (static_cast<GdkEventWindowState*>(raw)->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    host->UpdateSuspension();
    return FALSE;
}

// Serves both map and unmap. GTK has already updated the mapped state when these handlers run, so
// UpdateSuspension reads the new value.
void CFlashHostWnd::OnMapChanged(GtkWidget*, void* self) {
    static_cast<CFlashHostWnd*>(self)->UpdateSuspension();
}

// A movie nobody can see sleeps.
void CFlashHostWnd::UpdateSuspension() {
    // One reason to hide is enough to put the movie to sleep, and all must be gone before it
    // wakes. Code that changes one of these flags has to call this afterwards.
    GtkWidget* window = GetGtkWindow();
    bool visible = window && gtk_widget_get_mapped(window) && !m_iconified && !m_obscured && !m_covered;
    m_control.Suspend(!visible);
}

// Under a compositing manager the X server reports every window as visible, so covering is worked out here:
// the opaque (not 32-bit) viewable top-level windows stacked above this one hide all of it.
bool CFlashHostWnd::CoveredByOtherWindows() {
    // Starts with this window's rectangle and cuts out each opaque window above it. For a window
    // 100 wide, one covering 0 to 60 and another 50 to 100 hide it together, though neither does
    // alone. When the answer cannot be found it is false, so the movie goes on playing.
    GtkWidget* window = GetGtkWindow();
    GdkWindow* gdk = window ? gtk_widget_get_window(window) : nullptr;
    if (!gdk || !GDK_IS_X11_WINDOW(gdk) || !gtk_widget_get_mapped(window)) return false;
    Display* display = GDK_WINDOW_XDISPLAY(gdk);
    ::Window root = DefaultRootWindow(display);
    // The top-level ancestor (a window manager may have framed the window).
    ::Window ours = GDK_WINDOW_XID(gdk);
    // Climbs until the parent is the root, because the list searched below holds only the root's
    // direct children and a framed window is not among them.
    for (;;) {
        ::Window rootReturn = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(display, ours, &rootReturn, &parent, &children, &count)) return false;
        if (children) XFree(children);
        if (parent == root || parent == 0) break;
        ours = parent;
    }
    ::Window rootReturn = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    // A window can disappear between the listing and the query of its attributes. The trap catches
    // the X error, which would otherwise end the program.
    gdk_x11_display_error_trap_push(gdk_window_get_display(gdk));
    bool covered = false;
    if (XQueryTree(display, root, &rootReturn, &parent, &children, &count)) {
        RECT mine = GetWindowRect();
        cairo_rectangle_int_t area{mine.left, mine.top, mine.right - mine.left, mine.bottom - mine.top};
        cairo_region_t* uncovered = cairo_region_create_rectangle(&area);
        bool above = false;
        // X lists the children from bottom to top, so those after our own entry are the ones above
        // it.
        for (unsigned i = 0; i < count; ++i) {
            if (children[i] == ours) {
                above = true;
                continue;
            }
            XWindowAttributes attributes{};
            if (!above || !XGetWindowAttributes(display, children[i], &attributes)) continue;
            // Unmapped and input-only windows hide nothing, and a 32-bit one may be see-through,
            // so none of them is cut out.
            if (attributes.map_state != IsViewable || attributes.c_class != InputOutput ||
                attributes.depth == 32)
                continue;
            cairo_rectangle_int_t other{attributes.x, attributes.y, attributes.width, attributes.height};
            cairo_region_subtract_rectangle(uncovered, &other);
        }
        // Requiring above rules out a covered result when our own window was not in the list.
        covered = above && cairo_region_is_empty(uncovered);
        cairo_region_destroy(uncovered);
        if (children) XFree(children);
    }
    gdk_x11_display_error_trap_pop_ignored(gdk_window_get_display(gdk));
    return covered;
}

int CFlashHostWnd::OnCoverCheck(void* self) {
    auto* host = static_cast<CFlashHostWnd*>(self);
    bool covered = host->CoveredByOtherWindows();
    // Acts only on a change, so a steady state costs no further call to the control.
    if (covered != host->m_covered) {
        host->m_covered = covered;
        host->UpdateSuspension();
    }
    return G_SOURCE_CONTINUE;
}

}  // namespace kelo
