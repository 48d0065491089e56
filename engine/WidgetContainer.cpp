/*
 * Paints and runs a borderless GTK window whose frame comes from skin pictures. The order matters:
 * the style bits and pictures must be in place before InitFrameMetrics, which derives margins and
 * button places from them and sets the flag that lets drawing start. GTK signals enter through
 * static thunks, which turn them into hit tests, hover and press tracking, repaints and window
 * messages. A finished button click is posted as WM_SYSCOMMAND and comes back through the message
 * window to OnSysCommand. Painting, hit testing and the clip region share the same button
 * rectangles and margins, so a change to one shows in all three.
 */
#include "engine/WidgetContainer.h"

#include <gdk/gdk.h>
#include <gtk/gtk.h>
#include <tinyxml.h>

#include <algorithm>
#include <cstdlib>

#include "engine/DialogLook.h"
#include "engine/EnginePaths.h"
#include "platform/Trace.h"
#include "platform/dialogs/ModalDialog.h"
#include "protocol/WidgetPackage.h"
#include "protocol/XmlText.h"

namespace kelo {

namespace {

// An inverted rectangle counts as empty too, so callers can pass on computed edges without
// ordering them first.
bool IsEmptyRect(const RECT& r) {
    return r.right <= r.left || r.bottom <= r.top;
}

// The right and bottom edges are excluded, so touching rectangles share no pixel: with buttons at
// 255..275 and 275..295, x = 275 belongs to the second one only.
bool PtInRect(const RECT& r, int x, int y) {
    return x >= r.left && x < r.right && y >= r.top && y < r.bottom;
}

RECT MakeRect(int left, int top, int right, int bottom) {
    RECT r;
    r.left = left;
    r.top = top;
    r.right = right;
    r.bottom = bottom;
    return r;
}

// Draws the source part of a picture scaled into the destination. copy replaces what is below (the
// picture's alpha included); otherwise the picture is blended over it.
void DrawPicture(cairo_t* cr, const SkinPicture& picture, int dx, int dy, int dw, int dh, int sx, int sy,
                 int sw, int sh, bool copy) {
    // The size check also guards the scale below: a zero source size would divide by zero, and a
    // zero scale would put the cairo context into an error state that stops all later drawing on
    // it.
    if (picture.IsNull() || dw <= 0 || dh <= 0 || sw <= 0 || sh <= 0) return;
    cairo_save(cr);
    cairo_rectangle(cr, dx, dy, dw, dh);
    cairo_clip(cr);
    // Moves the origin to the destination corner and then scales, so the source is set in picture
    // pixels. The offset of -sx, -sy brings the wanted part to that corner; 10 source pixels on 20
    // destination pixels give a scale of 2.
    cairo_translate(cr, dx, dy);
    cairo_scale(cr, static_cast<double>(dw) / sw, static_cast<double>(dh) / sh);
    gdk_cairo_set_source_pixbuf(cr, picture.Get(), -sx, -sy);
    // The clip set above confines this operator to the destination; without it the paint would
    // also clear what lies around the rectangle.
    if (copy) cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_paint(cr);
    cairo_restore(cr);
}

}  // namespace

// --- SkinPicture ---

SkinPicture::~SkinPicture() {
    Reset();
}

// The old picture goes first, so after a failed load the object is empty and does not keep the
// previous picture.
bool SkinPicture::Load(const std::string& path) {
    Reset();
    m_pixbuf = LoadPictureFile(path);
    return m_pixbuf != nullptr;
}

// Drops the one reference this object owns. Clearing the pointer makes a second call harmless,
// which the destructor relies on after an explicit reset.
void SkinPicture::Reset() {
    if (m_pixbuf) g_object_unref(m_pixbuf);
    m_pixbuf = nullptr;
}

int SkinPicture::Width() const {
    return m_pixbuf ? gdk_pixbuf_get_width(m_pixbuf) : 0;
}

int SkinPicture::Height() const {
    return m_pixbuf ? gdk_pixbuf_get_height(m_pixbuf) : 0;
}

std::vector<RECT> RegionRectsFromImage(cairo_surface_t* image, uint32_t colorKey) {
    std::vector<RECT> rects;
    // Other surface types have no pixel memory to read, and other formats do not hold the 32-bit
    // pixels the loop expects; both give an empty list.
    if (!image || cairo_surface_get_type(image) != CAIRO_SURFACE_TYPE_IMAGE) return rects;
    cairo_format_t format = cairo_image_surface_get_format(image);
    if (format != CAIRO_FORMAT_ARGB32 && format != CAIRO_FORMAT_RGB24) return rects;
    // Pending drawing must reach the memory before it is read directly.
    cairo_surface_flush(image);
    int width = cairo_image_surface_get_width(image);
    int height = cairo_image_surface_get_height(image);
    int stride = cairo_image_surface_get_stride(image);
    const unsigned char* data = cairo_image_surface_get_data(image);
    // COLORREF is 0x00BBGGRR, a pixel 0xAARRGGBB.
    uint32_t key = ((colorKey & 0xFF) << 16) | (colorKey & 0xFF00) | ((colorKey >> 16) & 0xFF);
    rects.reserve(static_cast<size_t>(height));
    // Each row is cut into runs by skipping key pixels and then collecting the others. With k for
    // the key, the row k k a a k a gives the rectangles 2..4 and 5..6, each one pixel high. The
    // top byte is masked off, so alpha plays no part in the comparison.
    for (int y = 0; y < height; ++y) {
        // Rows are found by the stride, which may be larger than four bytes times the width.
        const auto* row = reinterpret_cast<const uint32_t*>(data + static_cast<size_t>(y) * stride);
        int x = 0;
        while (x < width) {
            while (x < width && (row[x] & 0xFFFFFF) == key) ++x;
            int start = x;
            while (x < width && (row[x] & 0xFFFFFF) != key) ++x;
            if (x > start) rects.push_back(MakeRect(start, y, x, y + 1));
        }
    }
    return rects;
}

// A display that could not be opened is tried again at the next call: an X server that was busy or
// resetting must not keep every later widget window from being made.
std::string FolderWithSlash(const std::string& folder) {
    // Adding a slash to an empty path would turn it into the root folder.
    return folder.empty() || folder.back() == '/' ? folder : folder + "/";
}

// Entries are appended to what the caller passes in, in file order and with duplicates kept. A
// skin file without an images element is still a success and adds nothing.
bool ReadWidgetSkinFile(const std::string& widgetFolder, WidgetSkinFile& out) {
    std::string folder = FolderWithSlash(widgetFolder);
    std::string path = ResolveUnpackedFileInside(folder, "widget.skin");
    TiXmlDocument doc;
    if (path.empty() || !LoadXmlFileExact(doc, path)) return false;
    const TiXmlElement* images = doc.RootElement()->FirstChildElement("images");
    if (!images) return true;
    for (const TiXmlElement* e = images->FirstChildElement("image"); e; e = e->NextSiblingElement("image")) {
        const char* name = e->Attribute("name");
        const char* file = e->Attribute("file");
        if (!name || !file) continue;
        // The file name comes from the skin file, so it is resolved inside the widget's folder; a
        // name that resolves to nothing drops this entry, and the rest are still read.
        std::string picture = ResolveUnpackedFileInside(folder, file);
        if (!picture.empty()) out.images.emplace_back(name, picture);
    }
    for (const TiXmlElement* e = images->FirstChildElement("border"); e;
         e = e->NextSiblingElement("border")) {
        const char* name = e->Attribute("name");
        const char* value = e->Attribute("value");
        // atoi reads leading digits and gives 0 for text without any, so "12px" counts as 12 and
        // "wide" as 0.
        if (name && value) out.borders.emplace_back(name, std::atoi(value));
    }
    return true;
}

bool EnsureGtk() {
    if (EnsureGuiDisplay()) return true;
    Trace("engine: no display for widget windows\n");
    return false;
}

// --- CWidgetContainer ---

CWidgetContainer::CWidgetContainer() {
    // The handler captures this object, so it is valid only as long as the object and its message
    // window live together.
    OnMessage(WM_SYSCOMMAND, [this](WPARAM w, LPARAM) { return OnSysCommand(w); });
}

CWidgetContainer::~CWidgetContainer() {
    DestroyFrameWindow();
}

// Negative arguments ask for defaults: the caption takes the background picture's height, or 19
// without one, and the other three edges take the frame width less its border, 4 - 1 = 3 for a
// sizing frame or 3 - 1 = 2 for a fixed one. Values of zero and above are kept as given.
int32_t CWidgetContainer::InitFrameMetrics(int32_t caption, int32_t left, int32_t right, int32_t bottom) {
    // Focus events bring 0 or 1, so -1 makes the first one after this call count as a change and
    // repaint the frame.
    m_lastActivation = -1;
    m_tracking = 0;
    m_pressed = 0;
    m_hotPart = 0;
    m_pressedPart = 0;
    m_style &= ~WS_CAPTION;

    m_captionHeight = caption;
    m_leftWidth = left;
    m_rightWidth = right;
    m_bottomHeight = bottom;
    bool thick = (m_style & WS_THICKFRAME) != 0;
    int frameX = thick ? FrameSystemMetrics::kFrame : FrameSystemMetrics::kDialogFrame;
    int frameY = frameX;
    // This flag is only ever cleared, so a later call with WS_MINIMIZEBOX set does not bring the
    // button back.
    if (!(m_style & WS_MINIMIZEBOX)) m_hasMinimize = 0;

    if (m_captionHeight < 0)
        m_captionHeight = m_background.IsNull() ? FrameSystemMetrics::kCaption : m_background.Height();
    if (m_leftWidth < 0) m_leftWidth = frameX - FrameSystemMetrics::kBorder;
    if (m_rightWidth < 0) m_rightWidth = frameX - FrameSystemMetrics::kBorder;
    if (m_bottomHeight < 0) m_bottomHeight = frameY - FrameSystemMetrics::kBorder;

    int buttonWidth = m_closeNormal.IsNull() ? FrameSystemMetrics::kIcon : m_closeNormal.Width();
    int buttonHeight = m_closeNormal.IsNull() ? FrameSystemMetrics::kIcon : m_closeNormal.Height();
    // Negative left and right values count from the window's right edge, so the button follows a
    // resize. With a caption of 30, a 20 by 20 picture and a fixed frame, this gives top 5, bottom
    // 25, right -3 - 2 = -5 and left -25. A rectangle that is already filled is kept, also on a
    // repeated call.
    if (IsEmptyRect(m_closeRect)) {
        m_closeRect.top = (m_captionHeight - buttonHeight) / 2;
        m_closeRect.bottom = m_closeRect.top + buttonHeight;
        m_closeRect.right = -frameX - 2 * FrameSystemMetrics::kBorder;
        m_closeRect.left = m_closeRect.right - buttonWidth;
    }
    // Takes the close button's place moved left by one button width: -25..-5 becomes -45..-25, so
    // the two touch without overlapping.
    if (m_hasMinimize && IsEmptyRect(m_minimizeRect)) {
        m_minimizeRect = m_closeRect;
        m_minimizeRect.left -= buttonWidth;
        m_minimizeRect.right -= buttonWidth;
    }
    // Must come before ApplyClientMargins, which uses zero margins until this flag is set.
    m_frameReady = 1;
    ApplyClientMargins();
    return 1;
}

// The whole background picture is stretched over the band and blended, so its transparent parts
// show what is below. Without a background nothing is drawn.
void CWidgetContainer::DrawCaptionBand(cairo_t* cr, const RECT& band, int32_t) {
    DrawPicture(cr, m_background, band.left, band.top, band.right - band.left, band.bottom - band.top, 0, 0,
                m_background.Width(), m_background.Height(), false);
}

// Takes the left strip of the background, leaving out the bottom border's height at both its ends,
// and stretches it to the side's length. A picture 60 high with a bottom border of 10 gives rows
// 10 to 50. If nothing remains between the ends, DrawPicture draws nothing.
void CWidgetContainer::DrawLeftBorder(cairo_t* cr, const RECT& r, int32_t) {
    int ph = m_background.Height();
    DrawPicture(cr, m_background, r.left, r.top, m_leftWidth, r.bottom - r.top, 0, m_bottomHeight,
                m_leftWidth, ph - 2 * m_bottomHeight, true);
}

void CWidgetContainer::DrawRightBorder(cairo_t* cr, const RECT& r, int32_t) {
    int pw = m_background.Width();
    int ph = m_background.Height();
    DrawPicture(cr, m_background, r.left, r.top, m_rightWidth, r.bottom - r.top, pw - m_rightWidth,
                m_bottomHeight, m_rightWidth, ph - 2 * m_bottomHeight, true);
}

// Draws three pieces: the corners at their own size and the middle stretched between them. For a
// 300 wide window, a 100 wide picture and side widths of 10, 80 source pixels cover 280. The
// corners are blended, while the middle replaces what is below, alpha included.
void CWidgetContainer::DrawBottomBorder(cairo_t* cr, const RECT& r, int32_t) {
    int pw = m_background.Width();
    int ph = m_background.Height();
    int height = r.bottom - r.top;
    int width = r.right - r.left;
    DrawPicture(cr, m_background, r.left, r.top, m_leftWidth, height, 0, ph - height, m_leftWidth, height,
                false);
    DrawPicture(cr, m_background, r.left + m_leftWidth, r.top, width - m_leftWidth - m_rightWidth, height,
                m_leftWidth, ph - height, pw - m_leftWidth - m_rightWidth, height, true);
    DrawPicture(cr, m_background, r.right - m_rightWidth, r.top, m_rightWidth, height, pw - m_rightWidth,
                ph - height, m_rightWidth, height, false);
}

void CWidgetContainer::DrawFrameButton(cairo_t* cr, int32_t part, int32_t, int32_t state) {
    // With the minimise button on, both normal pictures must be present before either button is
    // drawn.
    if (m_closeNormal.IsNull() || (m_hasMinimize && m_minimizeNormal.IsNull())) return;
    if (part != kPartClose && part != kPartMinimize) return;
    RECT r = GetPartRect(part);
    if (IsEmptyRect(r)) return;
    const SkinPicture* picture;
    if (part == kPartClose)
        picture = (state == 2 && !m_closeHot.IsNull()) ? &m_closeHot : &m_closeNormal;
    else
        picture = (state == 2 && !m_minimizeHot.IsNull()) ? &m_minimizeHot : &m_minimizeNormal;
    // The source size is the normal close picture's for both buttons and each state, so the skin's
    // button pictures are expected to share that size. The pressed state, 1, shows the normal
    // picture.
    DrawPicture(cr, *picture, r.left, r.top, r.right - r.left, r.bottom - r.top, 0, 0, m_closeNormal.Width(),
                m_closeNormal.Height(), false);
}

RECT CWidgetContainer::GetPartRect(int32_t part) {
    RECT window = GetWindowRect();
    // Moving the window to the origin gives rectangles in the same coordinates as the mouse events
    // and the drawing context.
    RECT origin = MakeRect(0, 0, window.right - window.left, window.bottom - window.top);
    if (part == kPartClose) return ResolvePartRect(origin, m_closeRect);
    if (part == kPartMinimize) return ResolvePartRect(origin, m_minimizeRect);
    return RECT{};
}

void CWidgetContainer::PaintFrame(cairo_t* cr, bool buffered) {
    RECT window = GetWindowRect();
    int w = window.right - window.left;
    int h = window.bottom - window.top;
    // The caption and the bottom border span the full width and the sides fill the height between
    // them, so no two of the four areas overlap.
    RECT band = MakeRect(0, 0, w, m_captionHeight);
    RECT left = MakeRect(0, m_captionHeight, m_leftWidth, h - m_bottomHeight);
    RECT right = MakeRect(w - m_rightWidth, m_captionHeight, w, h - m_bottomHeight);
    RECT bottom = MakeRect(0, h - m_bottomHeight, w, h);

    // The band and its buttons are composed off screen and copied in one go, so hovering does not flicker.
    if (buffered) {
        cairo_save(cr);
        cairo_rectangle(cr, band.left, band.top, band.right - band.left, band.bottom - band.top);
        cairo_clip(cr);
        cairo_push_group(cr);
    }
    int32_t active = m_lastActivation;
    DrawCaptionBand(cr, band, active);
    // Pressed takes precedence over hot, because a press marks the same part as both.
    int closeState = m_pressedPart == HTCLOSE ? 1 : m_hotPart == HTCLOSE ? 2 : 0;
    if (m_hasClose) DrawFrameButton(cr, kPartClose, active, closeState);
    int minimizeState = m_pressedPart == HTMINBUTTON ? 1 : m_hotPart == HTMINBUTTON ? 2 : 0;
    if (m_hasMinimize) DrawFrameButton(cr, kPartMinimize, active, minimizeState);
    if (buffered) {
        cairo_pop_group_to_source(cr);
        // The finished band replaces the old pixels with its alpha instead of being blended over
        // them; otherwise repeated paints would build up in the half-transparent parts.
        cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
        cairo_paint(cr);
        cairo_restore(cr);
    }
    DrawLeftBorder(cr, left, active);
    DrawRightBorder(cr, right, active);
    DrawBottomBorder(cr, bottom, active);
}

// Resolves each edge on its own: positive values count from the left or top, negative ones from
// the right or bottom. In a 300 wide window -25..-5 becomes 275..295. Zero means the far edge,
// except for the top, where it means the window's top. An all-zero rectangle thus has no width,
// and drawing and hit testing pass over it.
RECT CWidgetContainer::ResolvePartRect(const RECT& w, const RECT& r) {
    RECT out;
    out.left = r.left > 0 ? w.left + r.left : w.right + r.left;
    out.right = r.right > 0 ? w.left + r.right : w.right + r.right;
    out.top = r.top >= 0 ? w.top + r.top : w.bottom + r.top;
    out.bottom = r.bottom > 0 ? w.top + r.bottom : w.bottom + r.bottom;
    return out;
}

// The base loads nothing; a derived window can override this and call LoadSkinFile with its own
// border variables.
void CWidgetContainer::LoadSkin(const std::string&) {}

bool CWidgetContainer::LoadSkinFile(const std::string& widgetFolder, int32_t& top, int32_t& left,
                                    int32_t& right, int32_t& bottom) {
    WidgetSkinFile skin;
    if (!ReadWidgetSkinFile(widgetFolder, skin)) return false;
    // Unknown names are ignored, and for a repeated name the last entry wins. A picture that fails
    // to load stays empty, so InitFrameMetrics uses its fixed sizes and drawing leaves the picture
    // out.
    for (const auto& [name, path] : skin.images) {
        if (name == "background")
            m_background.Load(path);
        else if (name == "closenormal")
            m_closeNormal.Load(path);
        else if (name == "closeover")
            m_closeHot.Load(path);
        else if (name == "minnormal")
            m_minimizeNormal.Load(path);
        else if (name == "minover")
            m_minimizeHot.Load(path);
    }
    for (const auto& [name, value] : skin.borders) {
        if (name == "top")
            top = value;
        else if (name == "left")
            left = value;
        else if (name == "right")
            right = value;
        else if (name == "bottom")
            bottom = value;
    }
    return true;
}

// --- Hit test and button tracking ---

int CWidgetContainer::NcHitTest(int x, int y) {
    if (PtInRect(GetPartRect(kPartClose), x, y)) return m_hasClose ? HTCLOSE : HTBORDER;
    if (PtInRect(GetPartRect(kPartMinimize), x, y)) return m_hasMinimize ? HTMINBUTTON : HTBORDER;
    RECT window = GetWindowRect();
    int w = window.right - window.left;
    // Below a 5-pixel top margin, so that the very top edge stays with the page.
    if (PtInRect(MakeRect(m_leftWidth, 5, w - m_rightWidth, m_captionHeight), x, y)) return HTCAPTION;
    return HTCLIENT;
}

// Starts a hover: from here until tracking ends, the thunks send moves and presses to OnMouseMove
// and OnLButtonDown. It returns false even then, so GTK goes on handling the move.
bool CWidgetContainer::OnNcMouseMove(int hit) {
    if (!m_skinned) return false;
    if (!m_tracking && (hit == HTCLOSE || hit == HTMINBUTTON)) {
        m_tracking = 1;
        m_hotPart = hit;
        RedrawFrameButtons();
    }
    return false;
}

// Reached while no hover is being tracked. A press on a button is consumed here without arming it;
// only OnLButtonDown does that.
bool CWidgetContainer::OnNcLButtonDown(int hit) {
    if (!m_skinned || (hit != HTCLOSE && hit != HTMINBUTTON)) return false;
    if (m_tracking) m_tracking = 0;
    return true;
}

// Arms the button under the pointer. OnLButtonUp later compares the part under the release with
// the one recorded here.
bool CWidgetContainer::OnLButtonDown(int x, int y) {
    if (!m_skinned || !m_tracking) return false;
    int hit = NcHitTest(x, y);
    if (hit != HTCLOSE && hit != HTMINBUTTON) return false;
    m_pressed = 1;
    m_pressedPart = m_hotPart = hit;
    RedrawFrameButtons();
    return true;
}

bool CWidgetContainer::OnMouseMove(int x, int y) {
    if (!m_skinned || !m_tracking) return false;
    // Both are zero after a pressed pointer has slid off its button. The moves are then swallowed
    // until the release, and returning to the button does not arm it again.
    if (!m_hotPart && !m_pressedPart) return true;
    int hit = NcHitTest(x, y);
    // While the button is held, leaving the part cancels the click. Without a press, moving from
    // close to minimise carries the highlight over, and moving anywhere else ends the tracking.
    if (m_pressed) {
        if (hit != m_hotPart) {
            m_hotPart = m_pressedPart = 0;
            RedrawFrameButtons();
        }
    } else if ((hit == HTCLOSE || hit == HTMINBUTTON) && hit != m_hotPart) {
        m_hotPart = hit;
        RedrawFrameButtons();
    } else if (hit != m_hotPart) {
        ReleaseTracking();
        RedrawFrameButtons();
    }
    return true;
}

bool CWidgetContainer::OnLButtonUp(int x, int y) {
    if (!m_skinned || !m_tracking) return false;
    m_tracking = 0;
    m_pressed = 0;
    int hit = NcHitTest(x, y);
    // Must be read before the next line clears the pressed part. After a cancelled press that part
    // is 0, which matches no hit code, so no command follows.
    bool same = hit == m_pressedPart;
    m_hotPart = m_pressedPart = 0;
    if (hit == HTCLOSE) {
        // Posted, not sent, so the close runs from the message loop once this GTK handler has
        // returned, and not while the window is still in the middle of its own event.
        if (same) PostSysCommand(SC_CLOSE);
        RedrawFrameButtons();
    } else if (hit == HTMAXBUTTON) {
        bool maximized = m_window && gtk_window_is_maximized(GTK_WINDOW(m_window));
        if (same) PostSysCommand(maximized ? SC_RESTORE : SC_MAXIMIZE);
        RedrawFrameButtons();
    } else if (hit == HTMINBUTTON) {
        if (same) PostSysCommand(SC_MINIMIZE);
        RedrawFrameButtons();
    }
    return true;
}

// The receiver gets this object in WPARAM and the screen position in LPARAM, x in the low word and
// y in the high word.
bool CWidgetContainer::OnNcRButtonUp(int hit, int screenX, int screenY) {
    if (!m_skinned || (hit != HTCAPTION && hit != HTSYSMENU)) return false;
    SendMessage(GetHwnd(), WM_WIDGET_CONTEXTMENU, reinterpret_cast<WPARAM>(this),
                MAKELPARAM(static_cast<UINT>(screenX), static_cast<UINT>(screenY)));
    return true;
}

void CWidgetContainer::OnNcActivate(int32_t active) {
    // A repeated state is dropped here, so only a real change of focus costs a repaint of the
    // whole window.
    if (!m_skinned || active == m_lastActivation) return;
    m_lastActivation = active;
    if (m_window) gtk_widget_queue_draw(m_window);
}

void CWidgetContainer::ReleaseTracking() {
    m_tracking = 0;
    m_hotPart = 0;
    m_pressedPart = 0;
}

void CWidgetContainer::PostSysCommand(WPARAM command) {
    RECT window = GetWindowRect();
    PostMessage(GetHwnd(), WM_SYSCOMMAND, command,
                MAKELPARAM(static_cast<UINT>(window.left), static_cast<UINT>(window.top)));
}

// Both buttons' areas: a change of the minimise button's state must show as well.
void CWidgetContainer::RedrawFrameButtons() {
    // Before the window is realized there is nothing on the screen to repaint; the first draw
    // shows the current state.
    if (!m_window || !gtk_widget_get_realized(m_window)) return;
    for (int part : {kPartClose, kPartMinimize}) {
        RECT r = GetPartRect(part);
        if (IsEmptyRect(r)) continue;
        // One extra pixel on each side: a button at 275..295 repaints from 274 with a width of 22.
        gtk_widget_queue_draw_area(m_window, r.left - 1, r.top - 1, r.right - r.left + 2,
                                   r.bottom - r.top + 2);
    }
}

LRESULT CWidgetContainer::OnSysCommand(WPARAM command) {
    // The low four bits of a system command are reserved for the system's own use and must be
    // masked off before comparing: 0xF063 still means SC_CLOSE, 0xF060.
    switch (command & 0xFFF0) {
        case SC_CLOSE:
            // The button takes the same WM_CLOSE route as the window manager's close request in
            // OnDeleteThunk, so one handler decides both.
            SendMessage(GetHwnd(), WM_CLOSE, 0, 0);
            break;
        case SC_MINIMIZE:
            if (m_window) gtk_window_iconify(GTK_WINDOW(m_window));
            break;
        case SC_MAXIMIZE:
            if (m_window) gtk_window_maximize(GTK_WINDOW(m_window));
            break;
        case SC_RESTORE:
            if (m_window) gtk_window_unmaximize(GTK_WINDOW(m_window));
            break;
        default:
            break;
    }
    return 0;
}

// --- The GTK window ---

bool CWidgetContainer::CreateFrameWindow(uint32_t style, uint32_t exStyle, const RECT& rect) {
    if (!EnsureGtk()) return false;
    m_style = style;
    m_exStyle = exStyle;
    m_rect = rect;

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    m_window = window;
    GtkWindow* gw = GTK_WINDOW(window);
    gtk_window_set_decorated(gw, FALSE);
    if (exStyle & WS_EX_TOOLWINDOW) {
        gtk_window_set_type_hint(gw, GDK_WINDOW_TYPE_HINT_UTILITY);
        gtk_window_set_skip_taskbar_hint(gw, TRUE);
        gtk_window_set_skip_pager_hint(gw, TRUE);
    }
    // A visual with alpha, so that the compositor shows what lies below the unpainted parts.
    GdkScreen* screen = gtk_widget_get_screen(window);
    // The visual has to be chosen before the window is realized. Without an alpha visual on the
    // screen the default one stays.
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window, visual);
    gtk_widget_set_app_paintable(window, TRUE);
    // A window cannot be zero pixels wide or high, so an empty rectangle still gives one pixel
    // each way.
    int width = std::max(1, rect.right - rect.left);
    int height = std::max(1, rect.bottom - rect.top);
    gtk_window_set_default_size(gw, width, height);
    gtk_window_move(gw, rect.left, rect.top);
    gtk_widget_add_events(window, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_POINTER_MOTION_MASK |
                                      GDK_LEAVE_NOTIFY_MASK | GDK_STRUCTURE_MASK | GDK_FOCUS_CHANGE_MASK);

    m_client = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_container_add(GTK_CONTAINER(window), m_client);
    gtk_widget_show(m_client);

    // Connected after the default handler, so the frame is painted once GTK has drawn the window's
    // content.
    g_signal_connect_after(window, "draw", G_CALLBACK(OnDrawThunk), this);
    g_signal_connect(window, "button-press-event", G_CALLBACK(OnButtonThunk), this);
    g_signal_connect(window, "button-release-event", G_CALLBACK(OnButtonThunk), this);
    g_signal_connect(window, "motion-notify-event", G_CALLBACK(OnMotionThunk), this);
    g_signal_connect(window, "leave-notify-event", G_CALLBACK(OnCrossingThunk), this);
    g_signal_connect(window, "configure-event", G_CALLBACK(OnConfigureThunk), this);
    g_signal_connect(window, "focus-in-event", G_CALLBACK(OnFocusThunk), this);
    g_signal_connect(window, "focus-out-event", G_CALLBACK(OnFocusThunk), this);
    g_signal_connect(window, "delete-event", G_CALLBACK(OnDeleteThunk), this);
    // Covers the case where InitFrameMetrics ran before the window existed and its margins had no
    // box to go to.
    ApplyClientMargins();
    return true;
}

void CWidgetContainer::DestroyFrameWindow() {
    DestroyGtkWindow();
    Destroy();
}

// The members are cleared and the handlers disconnected before the destroy call, so signals raised
// during it cannot reach this object and a nested call finds nothing left to do.
void CWidgetContainer::DestroyGtkWindow() {
    if (m_window) {
        GtkWidget* window = m_window;
        m_window = nullptr;
        m_client = nullptr;
        g_signal_handlers_disconnect_by_data(window, this);
        gtk_widget_destroy(window);
    }
}

void CWidgetContainer::ShowFrameWindow() {
    if (!m_window) return;
    gtk_widget_show(m_window);
    m_style |= WS_VISIBLE;
}

void CWidgetContainer::HideFrameWindow() {
    if (!m_window) return;
    gtk_widget_hide(m_window);
    m_style &= ~WS_VISIBLE;
}

// The margins keep the content box off the painted frame. Negative widths count as zero.
void CWidgetContainer::ApplyClientMargins() {
    if (!m_client) return;
    bool frame = m_frameReady != 0;
    gtk_widget_set_margin_top(m_client, frame ? std::max(0, m_captionHeight) : 0);
    gtk_widget_set_margin_start(m_client, frame ? std::max(0, m_leftWidth) : 0);
    gtk_widget_set_margin_end(m_client, frame ? std::max(0, m_rightWidth) : 0);
    gtk_widget_set_margin_bottom(m_client, frame ? std::max(0, m_bottomHeight) : 0);
}

// Once realized, the window's real place is asked of GDK, as the window manager may not have
// followed the request. Until then the last requested rectangle is the answer.
RECT CWidgetContainer::GetWindowRect() const {
    if (m_window && gtk_widget_get_realized(m_window)) {
        GdkWindow* gdk = gtk_widget_get_window(m_window);
        int x = 0, y = 0;
        gdk_window_get_origin(gdk, &x, &y);
        int w = gdk_window_get_width(gdk);
        int h = gdk_window_get_height(gdk);
        return MakeRect(x, y, x + w, y + h);
    }
    return m_rect;
}

void CWidgetContainer::OnSized() {
    if (m_window) gtk_widget_queue_draw(m_window);
    // A key of -1 means no clipping. The region depends on the window's size and needs a realized
    // window, so it is worked out again here.
    if (m_regionColorKey == -1 || !m_window || !gtk_widget_get_realized(m_window)) return;
    if (cairo_region_t* region = RegionFromWindow()) {
        gtk_widget_shape_combine_region(m_window, region);
        cairo_region_destroy(region);
    }
}

// Paints the frame into an image of the window's size and keeps the pixels that differ from the
// key. PaintFrame leaves the content area untouched, so it stays zero there: a black key cuts it
// out, another key keeps it. The caller destroys the region; null means the window has no area.
cairo_region_t* CWidgetContainer::RegionFromWindow() {
    RECT window = GetWindowRect();
    int w = window.right - window.left;
    int h = window.bottom - window.top;
    if (w <= 0 || h <= 0) return nullptr;
    cairo_surface_t* image = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    cairo_t* cr = cairo_create(image);
    PaintFrame(cr, false);
    cairo_destroy(cr);
    std::vector<RECT> rects = RegionRectsFromImage(image, static_cast<uint32_t>(m_regionColorKey));
    cairo_surface_destroy(image);
    cairo_region_t* region = cairo_region_create();
    for (const RECT& r : rects) {
        cairo_rectangle_int_t cr_rect{r.left, r.top, r.right - r.left, r.bottom - r.top};
        cairo_region_union_rectangle(region, &cr_rect);
    }
    return region;
}

// --- IAnimatedWindow ---

bool CWidgetContainer::HasLayeredStyle() {
    return (m_exStyle & WS_EX_LAYERED) != 0;
}

void CWidgetContainer::SetLayeredAlpha(uint8_t alpha) {
    // Maps 0..255 to GTK's 0.0..1.0, so 51 becomes 0.2.
    if (m_window) gtk_widget_set_opacity(m_window, alpha / 255.0);
}

void CWidgetContainer::PlaceWindow(const RECT& rect, bool show) {
    // Kept even without a window, so GetWindowRect can answer with it until one is realized.
    m_rect = rect;
    if (!m_window) return;
    GtkWindow* gw = GTK_WINDOW(m_window);
    gtk_window_move(gw, rect.left, rect.top);
    gtk_window_resize(gw, std::max(1, rect.right - rect.left), std::max(1, rect.bottom - rect.top));
    if (show) ShowFrameWindow();
    // The GDK window exists only once the widget is realized, so a window that has never been
    // shown is placed but not raised.
    if (GdkWindow* gdk = gtk_widget_get_window(m_window)) gdk_window_raise(gdk);
}

// The animator's timers run on this object's message window, so their ticks arrive through its
// handler table.
UINT_PTR CWidgetContainer::StartTimer(UINT_PTR id, UINT intervalMs) {
    return SetTimer(id, intervalMs);
}

void CWidgetContainer::StopTimer(UINT_PTR id) {
    KillTimer(id);
}

void CWidgetContainer::EnableInput(bool enable) {
    m_enabled = enable;
    if (m_window) gtk_widget_set_sensitive(m_window, enable);
}

// --- GTK event handlers ---

int CWidgetContainer::OnDrawThunk(GtkWidget*, cairo_t* cr, void* self) {
    auto* container = static_cast<CWidgetContainer*>(self);
    if (container->m_skinned && container->m_frameReady) container->PaintFrame(cr, true);
    return FALSE;
}

int CWidgetContainer::OnButtonThunk(GtkWidget*, void* raw, void* self) {
    auto* container = static_cast<CWidgetContainer*>(self);
    auto* event = static_cast<GdkEventButton*>(raw);
    int x = static_cast<int>(event->x);
    int y = static_cast<int>(event->y);
    // Only single presses match. The extra GDK_2BUTTON_PRESS event of a double click falls through
    // to the end and is left to GTK.
    if (event->type == GDK_BUTTON_PRESS && event->button == 1) {
        if (container->m_tracking) return container->OnLButtonDown(x, y);
        int hit = container->NcHitTest(x, y);
        if (container->OnNcLButtonDown(hit)) return TRUE;
        if (hit == HTCAPTION && container->m_window) {
            // Hands the drag to the window manager, which needs the screen position and the time
            // of the press.
            gtk_window_begin_move_drag(GTK_WINDOW(container->m_window), 1, static_cast<int>(event->x_root),
                                       static_cast<int>(event->y_root), event->time);
            return TRUE;
        }
        return FALSE;
    }
    if (event->type == GDK_BUTTON_RELEASE && event->button == 1) return container->OnLButtonUp(x, y);
    if (event->type == GDK_BUTTON_RELEASE && event->button == 3)
        return container->OnNcRButtonUp(container->NcHitTest(x, y), static_cast<int>(event->x_root),
                                        static_cast<int>(event->y_root));
    return FALSE;
}

int CWidgetContainer::OnMotionThunk(GtkWidget*, void* raw, void* self) {
    auto* container = static_cast<CWidgetContainer*>(self);
    auto* event = static_cast<GdkEventMotion*>(raw);
    int x = static_cast<int>(event->x);
    int y = static_cast<int>(event->y);
    if (container->m_tracking) return container->OnMouseMove(x, y);
    return container->OnNcMouseMove(container->NcHitTest(x, y));
}

// Leaving the frame for the page or the desktop ends a hover the way a move off the buttons does.
int CWidgetContainer::OnCrossingThunk(GtkWidget*, void* raw, void* self) {
    auto* container = static_cast<CWidgetContainer*>(self);
    auto* event = static_cast<GdkEventCrossing*>(raw);
    // A point outside the window hits no button, so OnMouseMove ends the hover. A held button is
    // left alone here; a later move or the release decides about it.
    if (container->m_tracking && !container->m_pressed) container->OnMouseMove(-1, -1);
    (void)event;
    return FALSE;
}

int CWidgetContainer::OnConfigureThunk(GtkWidget*, void* raw, void* self) {
    auto* container = static_cast<CWidgetContainer*>(self);
    auto* event = static_cast<GdkEventConfigure*>(raw);
    // The kept rectangle is the base for both comparisons and must be copied before it is updated.
    // An event that repeats it sends no WM_MOVE and works out no new region.
    RECT old = container->m_rect;
    container->m_rect = container->GetWindowRect();
    bool resized = old.right - old.left != event->width || old.bottom - old.top != event->height;
    if (old.left != container->m_rect.left || old.top != container->m_rect.top)
        SendMessage(
            container->GetHwnd(), WM_MOVE, 0,
            MAKELPARAM(static_cast<UINT>(container->m_rect.left), static_cast<UINT>(container->m_rect.top)));
    if (resized) container->OnSized();
    return FALSE;
}

int CWidgetContainer::OnFocusThunk(GtkWidget*, void* raw, void* self) {
    auto* event = static_cast<GdkEventFocus*>(raw);
    static_cast<CWidgetContainer*>(self)->OnNcActivate(event->in ? 1 : 0);
    return FALSE;
}

int CWidgetContainer::OnDeleteThunk(GtkWidget*, void*, void* self) {
    // The window's own close handling decides; GTK must not destroy it behind the object's back.
    SendMessage(static_cast<CWidgetContainer*>(self)->GetHwnd(), WM_CLOSE, 0, 0);
    return TRUE;
}

}  // namespace kelo
