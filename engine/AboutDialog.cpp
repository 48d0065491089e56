/*
 * Shows the about box in a GTK window and feeds the pointer's events to AboutBoxModel.
 * CreateDialogWindow reads the skin, builds the model, loads the pictures and connects the
 * signals; it must run before the handlers, which use m_model without a test. Events come through
 * the static thunks to the member handlers, the model decides what changed, and Repaint queues a
 * draw that ends in Paint. The entries of m_itemPictures match the skin's items by index.
 */
#include "engine/AboutDialog.h"

#include <gtk/gtk.h>

#include "engine/DialogLook.h"
#include "engine/EnginePaths.h"

namespace kelo {

namespace {

// The program icon is drawn at this size; the skin's rectangle gives only its left and top.
constexpr int kIconSize = 16;

// The caller owns the returned surface and must destroy it. An empty path or a failed load gives
// null, which the drawing code skips.
cairo_surface_t* LoadPicture(const std::string& path) {
    if (path.empty()) return nullptr;
    GdkPixbuf* pixbuf = LoadPictureFile(path);
    if (!pixbuf) return nullptr;
    cairo_surface_t* surface = gdk_cairo_surface_create_from_pixbuf(pixbuf, 1, nullptr);
    g_object_unref(pixbuf);
    return surface;
}

// Takes the pointer by reference to null it, so a second release does nothing.
void Release(cairo_surface_t*& surface) {
    if (surface) cairo_surface_destroy(surface);
    surface = nullptr;
}

int PictureWidth(cairo_surface_t* picture) {
    return cairo_image_surface_get_width(picture);
}

int PictureHeight(cairo_surface_t* picture) {
    return cairo_image_surface_get_height(picture);
}

// Copies the source part of the picture stretched over the target, without pulling in pixels from
// beside the part.
void DrawPicturePart(cairo_t* cr, cairo_surface_t* picture, const RECT& source, const RECT& target) {
    int sw = source.right - source.left, sh = source.bottom - source.top;
    int tw = target.right - target.left, th = target.bottom - target.top;
    // Empty sizes leave before the divisions below. This also drops slices that a picture smaller
    // than two corners would give a negative width or height.
    if (!picture || sw <= 0 || sh <= 0 || tw <= 0 || th <= 0) return;
    // A surface cut to the part makes its border the edge that the pad mode repeats; with the
    // whole picture as source, smoothing would blend in the neighbouring slices.
    cairo_surface_t* part = cairo_surface_create_for_rectangle(picture, source.left, source.top, sw, sh);
    cairo_save(cr);
    // The padded source has no end, so without the clip the paint would run over the rest of the
    // box.
    cairo_rectangle(cr, target.left, target.top, tw, th);
    cairo_clip(cr);
    // Moving comes before scaling, so the target's position is not scaled. A source 40 wide on a
    // target 306 wide then gets the factor 7.65.
    cairo_translate(cr, target.left, target.top);
    cairo_scale(cr, static_cast<double>(tw) / sw, static_cast<double>(th) / sh);
    cairo_set_source_surface(cr, part, 0, 0);
    cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
    cairo_paint(cr);
    cairo_restore(cr);
    cairo_surface_destroy(part);
}

// The whole picture is stretched to the target, without keeping its proportions.
void DrawPicture(cairo_t* cr, cairo_surface_t* picture, const RECT& target) {
    if (picture)
        DrawPicturePart(cr, picture, RECT{0, 0, PictureWidth(picture), PictureHeight(picture)}, target);
}

// The box's window region: a rectangle one pixel beyond the client area on the right and at the bottom,
// its corners rounded by an ellipse of the given size.
cairo_region_t* RoundedRegion(int width, int height, int ellipse) {
    // One bit per pixel and no antialiasing: a pixel is either in the region or out of it.
    cairo_surface_t* mask = cairo_image_surface_create(CAIRO_FORMAT_A1, width, height);
    cairo_t* cr = cairo_create(mask);
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    // For 366 x 249 the path spans 367 x 250, and the mask cuts off the last column and row. An
    // ellipse of 6 gives corners of radius 3.
    double w = width + 1, h = height + 1, r = ellipse / 2.0;
    if (r > 0) {
        // The arcs run clockwise from the top right, and cairo joins each to the next with a
        // straight side.
        cairo_new_sub_path(cr);
        cairo_arc(cr, w - r, r, r, -G_PI / 2, 0);
        cairo_arc(cr, w - r, h - r, r, 0, G_PI / 2);
        cairo_arc(cr, r, h - r, r, G_PI / 2, G_PI);
        cairo_arc(cr, r, r, r, G_PI, 3 * G_PI / 2);
        cairo_close_path(cr);
    } else {
        cairo_rectangle(cr, 0, 0, w, h);
    }
    cairo_fill(cr);
    cairo_destroy(cr);
    cairo_region_t* region = gdk_cairo_region_create_from_surface(mask);
    cairo_surface_destroy(mask);
    return region;
}

}  // namespace

CAboutDlg::CAboutDlg(const WidgetInstance& instance, HWND owner, GtkWidget* ownerWindow)
    : ModalDialog(owner, ownerWindow), m_instance(instance) {}

CAboutDlg::~CAboutDlg() {
    ReleasePictures();
}

GtkWidget* CAboutDlg::CreateDialogWindow() {
    AboutSkin skin;
    // The result can be ignored: after a failed read the skin holds its defaults, and the box
    // opens without items.
    ReadAboutSkin(GetEngineInstallFolder(), m_instance, skin);
    m_model = std::make_unique<AboutBoxModel>(std::move(skin));
    const AboutSkin& read = m_model->Skin();
    // The list must be empty before the loop below appends to it, or its indexes would no longer
    // match the items.
    ReleasePictures();
    if (GdkPixbuf* icon = LoadProgramIcon()) {
        m_icon = gdk_cairo_surface_create_from_pixbuf(icon, 1, nullptr);
        g_object_unref(icon);
    }
    m_background = LoadPicture(read.background);
    if (read.hasLogo) m_logo = LoadPicture(read.logoPicture);
    // Items without a picture get a null entry, which keeps the two lists in step.
    for (const AboutItem& item : read.items) m_itemPictures.push_back(LoadPicture(item.picture));

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* box = GTK_WINDOW(window);
    gtk_window_set_decorated(box, FALSE);
    gtk_window_set_resizable(box, FALSE);
    gtk_window_set_type_hint(box, GDK_WINDOW_TYPE_HINT_DIALOG);
    gtk_window_set_skip_taskbar_hint(box, TRUE);
    gtk_window_set_title(box, ("关于" + m_instance.info.name).c_str());
    gtk_window_set_position(box, GTK_WIN_POS_CENTER);
    UseDialogFont(window);

    m_area = gtk_drawing_area_new();
    gtk_widget_set_size_request(m_area, kAboutWidth, kAboutHeight);
    // A drawing area does not receive these events unless it asks for them.
    gtk_widget_add_events(m_area, GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK |
                                      GDK_LEAVE_NOTIFY_MASK);
    g_signal_connect(m_area, "draw", G_CALLBACK(OnDrawThunk), this);
    g_signal_connect(m_area, "motion-notify-event", G_CALLBACK(OnMotionThunk), this);
    g_signal_connect(m_area, "button-press-event", G_CALLBACK(OnButtonThunk), this);
    g_signal_connect(m_area, "button-release-event", G_CALLBACK(OnButtonThunk), this);
    g_signal_connect(m_area, "leave-notify-event", G_CALLBACK(OnLeaveThunk), this);
    gtk_container_add(GTK_CONTAINER(window), m_area);
    gtk_widget_show(m_area);

    gtk_widget_realize(window);
    cairo_region_t* region = RoundedRegion(kAboutWidth, kAboutHeight, read.roundCorner);
    // The first call cuts what is seen, the second what takes the pointer, so a click on a cut
    // corner does not reach the box.
    gtk_widget_shape_combine_region(window, region);
    gtk_widget_input_shape_combine_region(window, region);
    cairo_region_destroy(region);
    return window;
}

void CAboutDlg::OnDestroyWindow() {
    // The handlers carry this object as their data and must not be called once the window is gone.
    // The null area then turns Repaint into a no-op.
    if (m_area) g_signal_handlers_disconnect_by_data(m_area, this);
    m_area = nullptr;
}

void CAboutDlg::ReleasePictures() {
    Release(m_icon);
    Release(m_background);
    Release(m_logo);
    for (cairo_surface_t*& picture : m_itemPictures) Release(picture);
    m_itemPictures.clear();
}

void CAboutDlg::Repaint() {
    if (m_area) gtk_widget_queue_draw(m_area);
}

void CAboutDlg::PaintBackground(cairo_t* cr, int width, int height) {
    const AboutSkin& skin = m_model->Skin();
    // The colour goes down first and shows wherever the picture is missing or transparent.
    SetSourceColorref(cr, skin.backgroundColour);
    cairo_rectangle(cr, 0, 0, width, height);
    cairo_fill(cr);
    if (!m_background) return;
    for (const SliceCopy& slice : NineSlicePlan(PictureWidth(m_background), PictureHeight(m_background),
                                                width, height, skin.corner, skin.side))
        DrawPicturePart(cr, m_background, slice.source, slice.target);
}

// Later parts cover earlier ones: background, icon, logo, then the items in list order.
void CAboutDlg::Paint(cairo_t* cr) {
    const AboutSkin& skin = m_model->Skin();
    PaintBackground(cr, gtk_widget_get_allocated_width(m_area), gtk_widget_get_allocated_height(m_area));
    if (skin.hasIcon && m_icon)
        DrawPicture(
            cr, m_icon,
            RECT{skin.icon.left, skin.icon.top, skin.icon.left + kIconSize, skin.icon.top + kIconSize});
    if (m_logo) DrawPicture(cr, m_logo, skin.logo);
    for (size_t i = 0; i < skin.items.size(); ++i) {
        const AboutItem& item = skin.items[i];
        if (item.kind == kAboutPictureButton) {
            cairo_surface_t* strip = m_itemPictures[i];
            if (!strip) continue;
            // A strip 100 wide has frames of 20, so a hot button (frame 1) shows x from 20 to 40
            // and a normal one (frame 3) from 60 to 80.
            int frame = PictureWidth(strip) / 5;
            int x = AboutBoxModel::ButtonFrame(item.state) * frame;
            DrawPicturePart(cr, strip, RECT{x, 0, x + frame, PictureHeight(strip)}, item.rect);
        } else {
            DrawTextLine(cr, item.rect, item.text, m_model->TextColour(item), item.fontHeight, item.bold != 0,
                         TextAlign::Left);
        }
    }
}

void CAboutDlg::OnMouseMove(int x, int y) {
    // The title band is the box's caption: the pointer there has left the items.
    bool caption = m_model->HitTest(x, y) == kAboutHitCaption;
    if (caption) {
        // Told to the model once per entry into the band. It also drops a press, so a click
        // dragged across the band gives no command.
        if (!m_inCaption && m_model->OnMouseLeave()) Repaint();
        m_inCaption = true;
        return;
    }
    m_inCaption = false;
    if (m_model->OnMouseMove(x, y)) Repaint();
}

void CAboutDlg::OnLButtonDown(int x, int y, int rootX, int rootY, unsigned time) {
    if (m_model->HitTest(x, y) == kAboutHitCaption) {
        // The window manager takes over the drag, from the press's screen position and time; the
        // model sees nothing of this press.
        if (GtkWidget* window = GetWindow())
            gtk_window_begin_move_drag(GTK_WINDOW(window), 1, rootX, rootY, time);
        return;
    }
    if (m_model->OnLButtonDown(x, y)) Repaint();
}

void CAboutDlg::OnLButtonUp(int x, int y) {
    int command = m_model->OnLButtonUp(x, y);
    // Queued before the command runs, because closing ends the dialog. The model returns a command
    // here and not whether something changed, so the repaint is unconditional.
    Repaint();
    if (command) OnCommand(command);
}

void CAboutDlg::OnMouseLeave() {
    m_inCaption = false;
    if (m_model->OnMouseLeave()) Repaint();
}

void CAboutDlg::OnCommand(int command) {
    // Closing needs the dialog itself; the other commands leave the box open.
    if (command == kAboutCommandClose)
        EndDialog(IDCANCEL);
    else
        RunAboutCommand(command);
}

int CAboutDlg::OnDrawThunk(GtkWidget*, cairo_t* cr, void* self) {
    static_cast<CAboutDlg*>(self)->Paint(cr);
    return TRUE;
}

int CAboutDlg::OnMotionThunk(GtkWidget*, void* event, void* self) {
    auto* motion = static_cast<GdkEventMotion*>(event);
    static_cast<CAboutDlg*>(self)->OnMouseMove(static_cast<int>(motion->x), static_cast<int>(motion->y));
    return TRUE;
}

int CAboutDlg::OnButtonThunk(GtkWidget*, void* event, void* self) {
    auto* button = static_cast<GdkEventButton*>(event);
    auto* box = static_cast<CAboutDlg*>(self);
    // Other buttons are passed on unhandled. GDK's extra double-click event matches neither type
    // below, so it adds no press of its own.
    if (button->button != 1) return FALSE;
    int x = static_cast<int>(button->x), y = static_cast<int>(button->y);
    if (button->type == GDK_BUTTON_PRESS)
        box->OnLButtonDown(x, y, static_cast<int>(button->x_root), static_cast<int>(button->y_root),
                           button->time);
    else if (button->type == GDK_BUTTON_RELEASE)
        box->OnLButtonUp(x, y);
    return TRUE;
}

int CAboutDlg::OnLeaveThunk(GtkWidget*, void* event, void* self) {
    // Only the pointer leaving: grabs taken and let go (a press, a drag) are no leave.
    if (static_cast<GdkEventCrossing*>(event)->mode == GDK_CROSSING_NORMAL)
        static_cast<CAboutDlg*>(self)->OnMouseLeave();
    return FALSE;
}

}  // namespace kelo
