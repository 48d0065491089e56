/*
 * Builds the dialog from GTK widgets at fixed positions and passes what the user does to the model
 * in SettingsDialogModel.h. CreateDialogWindow sets the order: the private page is tried first,
 * its outcome goes into the model's OnInitDialog, and only then are the strip and the general page
 * made from what the model holds. A click on a tab runs from the strip's button handler through
 * SetTabModel to OnCommand, which hides both pages and shows one. OnOK copies the controls into
 * the model, so the result outlives the widgets.
 */
#include "engine/SettingsDialog.h"

#include <gtk/gtk.h>

#include <cmath>

#include "engine/DialogLook.h"
#include "platform/Trace.h"

namespace kelo {

namespace {

// The dialog's template: 247 x 184 dialog units; OK and Cancel 50 x 14 at (75, 166) and (154, 166).
const int kClientWidth = DialogUnits(247);
const int kClientHeight = DialogUnits(184);
constexpr int kStripHeight = 50;
constexpr int kPageTop = 50;
constexpr int kPageHeightLess = 90;

// The static is built on the first call, so a factory can be set from another file's static
// initialiser, whatever order those run in.
SettingsMoviePageFactory& MoviePageFactory() {
    static SettingsMoviePageFactory factory;
    return factory;
}

GtkWidget* PutStatic(GtkWidget* page, const char* text, int x, int y) {
    GtkWidget* label = gtk_label_new(text);
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    gtk_fixed_put(GTK_FIXED(page), label, DialogUnits(x), DialogUnits(y));
    return label;
}

// The child must already be in the fixed container, as this moves it and never puts it there.
// Sizes are held at 0 or more because GTK reads -1 as "natural size": a client height of 60 would
// give a page height of 60 - 90 = -30, which becomes 0.
void Place(GtkWidget* fixed, GtkWidget* child, int x, int y, int width, int height) {
    gtk_fixed_move(GTK_FIXED(fixed), child, x, y);
    gtk_widget_set_size_request(child, std::max(width, 0), std::max(height, 0));
}

}  // namespace

void SetSettingsMoviePageFactory(SettingsMoviePageFactory factory) {
    MoviePageFactory() = std::move(factory);
}

// --- CSetTabWnd ---

CSetTabWnd::~CSetTabWnd() {
    // Takes the handlers off a widget that may outlive this object, since each of them carries a
    // raw pointer to it.
    Forget();
}

// The model is borrowed and must outlive the strip; in CSetBaseDlg it does, being declared before
// it. The returned widget is not shown yet, and the caller puts it in a container.
GtkWidget* CSetTabWnd::Create(SetTabModel& model, std::function<void(int)> sendCommand) {
    m_model = &model;
    m_sendCommand = std::move(sendCommand);
    m_widget = gtk_drawing_area_new();
    // A drawing area gets no pointer events unless they are asked for; without this mask the three
    // pointer handlers below would not be called.
    gtk_widget_add_events(m_widget, GDK_POINTER_MOTION_MASK | GDK_LEAVE_NOTIFY_MASK | GDK_BUTTON_PRESS_MASK);
    g_signal_connect(m_widget, "draw", G_CALLBACK(OnDrawThunk), this);
    g_signal_connect(m_widget, "motion-notify-event", G_CALLBACK(OnMotionThunk), this);
    g_signal_connect(m_widget, "leave-notify-event", G_CALLBACK(OnLeaveThunk), this);
    g_signal_connect(m_widget, "button-press-event", G_CALLBACK(OnButtonThunk), this);
    m_model->OnSize();
    return m_widget;
}

// A second call does nothing. Afterwards the pointer handlers still change the model but ask for
// no redraw, which is why they test m_widget.
void CSetTabWnd::Forget() {
    if (m_widget) g_signal_handlers_disconnect_by_data(m_widget, this);
    m_widget = nullptr;
}

void CSetTabWnd::OnMouseMove(int x, int y) {
    if (m_model->OnMouseMove(x, y) && m_widget) gtk_widget_queue_draw(m_widget);
}

void CSetTabWnd::OnMouseLeave() {
    if (m_model->OnMouseLeave() && m_widget) gtk_widget_queue_draw(m_widget);
}

// The model answers 0 when the press changes nothing: beside the tabs, on the selected tab or on a
// disabled one. Otherwise the new selection is already in the model, so the redraw is queued
// before the parent swaps the pages.
void CSetTabWnd::OnLButtonDown(int x, int y) {
    int command = m_model->OnLButtonDown(x, y);
    if (!command) return;
    if (m_widget) gtk_widget_queue_draw(m_widget);
    if (m_sendCommand) m_sendCommand(command);
}

void CSetTabWnd::Paint(cairo_t* cr) {
    int width = gtk_widget_get_allocated_width(m_widget);
    int height = gtk_widget_get_allocated_height(m_widget);
    SetSourceColorref(cr, m_model->background);
    cairo_rectangle(cr, 0, 0, width, height);
    cairo_fill(cr);
    for (const SetTabItem& item : m_model->Items()) {
        // The state is an index into the tab's colours, and the clamp keeps an unexpected value
        // within entries 0 to 3.
        SetSourceColorref(cr, item.colours[std::clamp(item.state, 0, 3)]);
        cairo_rectangle(cr, item.rect.left, item.rect.top, item.rect.right - item.rect.left,
                        item.rect.bottom - item.rect.top);
        cairo_fill(cr);
        DrawTextLine(cr, item.rect, item.text, 0, 12, true, TextAlign::Centre);
    }
}

int CSetTabWnd::OnDrawThunk(GtkWidget*, cairo_t* cr, void* self) {
    static_cast<CSetTabWnd*>(self)->Paint(cr);
    // TRUE ends the draw signal here, while the pointer handlers return FALSE so that their events
    // go on to the parents.
    return TRUE;
}

int CSetTabWnd::OnMotionThunk(GtkWidget*, void* event, void* self) {
    auto* motion = static_cast<GdkEventMotion*>(event);
    static_cast<CSetTabWnd*>(self)->OnMouseMove(static_cast<int>(motion->x), static_cast<int>(motion->y));
    return FALSE;
}

int CSetTabWnd::OnLeaveThunk(GtkWidget*, void* event, void* self) {
    // Only the pointer leaving: grabs taken and let go are no leave.
    if (static_cast<GdkEventCrossing*>(event)->mode == GDK_CROSSING_NORMAL)
        static_cast<CSetTabWnd*>(self)->OnMouseLeave();
    return FALSE;
}

int CSetTabWnd::OnButtonThunk(GtkWidget*, void* event, void* self) {
    auto* button = static_cast<GdkEventButton*>(event);
    // GTK sends an extra GDK_2BUTTON_PRESS for a double click, after its second ordinary press.
    // Skipping it handles each physical press once.
    if (button->type == GDK_BUTTON_PRESS && button->button == 1)
        static_cast<CSetTabWnd*>(self)->OnLButtonDown(static_cast<int>(button->x),
                                                      static_cast<int>(button->y));
    return FALSE;
}

// --- CNormalSetDlg ---

GtkWidget* CNormalSetDlg::Create(const NormalSetValues& values) {
    m_page = gtk_fixed_new();
    PutStatic(m_page, "显示方式：", 18, 20);
    m_normal = gtk_radio_button_new_with_label(nullptr, "正常");
    // Made from the first radio button, so both share one group and checking one clears the other.
    m_topmost = gtk_radio_button_new_with_label_from_widget(GTK_RADIO_BUTTON(m_normal), "总在最上面");
    gtk_fixed_put(GTK_FIXED(m_page), m_normal, DialogUnits(21), DialogUnits(38));
    gtk_fixed_put(GTK_FIXED(m_page), m_topmost, DialogUnits(91), DialogUnits(38));
    m_statics[0] = PutStatic(m_page, "通明度：", 19, 70);
    // The trackbar's value is the alpha itself: fully transparent at the left end, labelled "100%".
    m_trackbar = gtk_scale_new_with_range(GTK_ORIENTATION_HORIZONTAL, 0, 255, 1);
    gtk_scale_set_draw_value(GTK_SCALE(m_trackbar), FALSE);
    gtk_widget_set_size_request(m_trackbar, DialogUnits(181), DialogUnits(12));
    gtk_fixed_put(GTK_FIXED(m_page), m_trackbar, DialogUnits(19), DialogUnits(84));
    m_statics[1] = PutStatic(m_page, "100%", 22, 101);
    m_statics[2] = PutStatic(m_page, "0%", 185, 100);

    // The slider is set even when it is hidden below, because OnOK reads it in either case: an
    // alpha of 200 that the user never saw goes back as 200.
    gtk_range_set_value(GTK_RANGE(m_trackbar), values.alpha);
    // Only the value 1 selects "always on top"; any other number checks the normal button.
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(values.topmost == 1 ? m_topmost : m_normal), TRUE);
    gtk_widget_show_all(m_page);
    // This has to follow gtk_widget_show_all, which would make the hidden controls visible again.
    if (!values.showTransparency) {
        gtk_widget_hide(m_trackbar);
        for (GtkWidget* label : m_statics) gtk_widget_hide(label);
    }
    return m_page;
}

int CNormalSetDlg::TrackbarPosition() const {
    // GTK keeps the position as a double; rounding gives 128 for 127.9999, where a plain cast
    // would give 127.
    return static_cast<int>(std::lround(gtk_range_get_value(GTK_RANGE(m_trackbar))));
}

bool CNormalSetDlg::IsChecked(int radio) const {
    // An id that is neither radio button gives a null button and so false, as does a call before
    // Create.
    GtkWidget* button = radio == kRadioTopmost ? m_topmost : radio == kRadioNormal ? m_normal : nullptr;
    return button && gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(button));
}

GtkWidget* CNormalSetDlg::TransparencyStatic(int id) const {
    // The ids map onto the array by offset: 1015 is entry 0, 1017 is entry 2, and anything outside
    // that range gives null.
    return id >= 1015 && id <= 1017 ? m_statics[id - 1015] : nullptr;
}

// --- CPrivateSetDlg ---

CPrivateSetDlg::~CPrivateSetDlg() {
    // The movie was handed a reference to m_data, which is declared after m_movie and would be
    // destroyed before it. Destroying the page here, ahead of the members, lets the movie go
    // first.
    Destroy();
}

// Refuses a second page while one exists, so at most one of m_view and m_movie is set. The box is
// left hidden; OnCommand shows it when its tab is chosen.
bool CPrivateSetDlg::Create(GtkWidget* client, PrivatePageKind kind, const WidgetInstance& instance) {
    if (kind == PrivatePageKind::None || m_page) return false;
    m_folder = instance.info.unpackFolder;
    m_page = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_fixed_put(GTK_FIXED(client), m_page, 0, kPageTop);
    bool made = false;
    if (kind == PrivatePageKind::Html) {
        m_view = std::make_unique<CHtmlViewEx>();
        made = m_view->Create(m_page, nullptr, m_folder);
        if (made) {
            m_view->SetInFrame(0);
            // The page and whatever it navigates to stay inside the widget's folder (its origin, where the
            // view shows the folder's files, or file addresses inside it).
            std::string folder = m_folder;
            CHtmlViewEx* view = m_view.get();
            // Connected before Navigate, so that the check is in place for the first load too. The
            // folder is captured by value, while the view is a raw pointer to the object that owns
            // this signal.
            m_view->navigationSignal.connect([folder, view](const std::string& url, int* cancel) {
                bool inside =
                    url == "about:blank" || view->IsTrustedUri(url) || IsUrlInsideFolder(url, folder);
                if (!inside) Trace("engine: settings page navigation outside the widget folder refused\n");
                *cancel = inside ? 0 : 1;
            });
            m_view->Navigate(instance.settingsPagePath);
        }
    } else if (MoviePageFactory()) {
        m_movie = MoviePageFactory()();
        // A factory may return null, which counts as a failure just like a Create that returns
        // false.
        made = m_movie && m_movie->Create(m_page, instance.settingsPagePath, m_data);
    }
    if (!made) {
        // Takes down the half-made box and view, so that Page() is null and the rest of the dialog
        // treats the page as absent.
        Destroy();
        return false;
    }
    return true;
}

// The view and the movie go before the box that contains them. It may be called repeatedly: after
// a failed Create, with the window and from the destructor. The values in m_data stay.
void CPrivateSetDlg::Destroy() {
    m_view.reset();
    m_movie.reset();
    if (m_page) gtk_widget_destroy(m_page);
    m_page = nullptr;
}

void CPrivateSetDlg::Focus() {
    if (m_view && m_view->GetWebView()) gtk_widget_grab_focus(GTK_WIDGET(m_view->GetWebView()));
    if (m_movie) m_movie->Focus();
}

// --- CSetBaseDlg ---

CSetBaseDlg::CSetBaseDlg(const WidgetInstance& instance, HWND owner, GtkWidget* ownerWindow)
    : ModalDialog(owner, ownerWindow), m_model(instance) {}

CSetBaseDlg::~CSetBaseDlg() = default;

GtkWidget* CSetBaseDlg::CreateDialogWindow() {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* dialog = GTK_WINDOW(window);
    UseDialogFont(window);
    gtk_window_set_title(dialog, SetBaseModel::TemplateTitle());
    gtk_window_set_type_hint(dialog, GDK_WINDOW_TYPE_HINT_DIALOG);
    gtk_window_set_resizable(dialog, FALSE);
    if (GdkPixbuf* icon = LoadProgramIcon()) {
        gtk_window_set_icon(dialog, icon);
        // The window holds its own reference to the icon, so the one from loading is given back.
        g_object_unref(icon);
    }
    m_client = gtk_fixed_new();
    gtk_widget_set_size_request(m_client, kClientWidth, kClientHeight);
    gtk_container_add(GTK_CONTAINER(window), m_client);

    // The widget's own page is made first: the strip offers its tab only when the page could be made.
    PrivatePageKind kind = GetPrivatePageKind(m_model.Instance(), static_cast<bool>(MoviePageFactory()));
    if (kind != PrivatePageKind::None && !m_private.Create(m_client, kind, m_model.Instance()))
        kind = PrivatePageKind::None;
    // Must come before the strip and the general page are made, since it creates the tabs and
    // fills the values they are built from.
    m_model.OnInitDialog(kind);
    gtk_window_set_title(dialog, m_model.WindowText().c_str());
    gtk_window_set_position(dialog, GTK_WIN_POS_CENTER);

    gtk_fixed_put(GTK_FIXED(m_client),
                  m_strip.Create(m_model.Strip(), [this](int command) { OnCommand(command); }), 0, 0);
    gtk_fixed_put(GTK_FIXED(m_client), m_general.Create(m_model.General()), 0, kPageTop);

    m_ok = gtk_button_new_with_label("确定");
    m_cancel = gtk_button_new_with_label("取消");
    gtk_fixed_put(GTK_FIXED(m_client), m_ok, DialogUnits(75), DialogUnits(166));
    gtk_fixed_put(GTK_FIXED(m_client), m_cancel, DialogUnits(154), DialogUnits(166));
    for (GtkWidget* button : {m_ok, m_cancel})
        gtk_widget_set_size_request(button, DialogUnits(50), DialogUnits(14));
    // GTK requires a widget to be able to be the default before the window accepts it as such;
    // Enter then presses OK.
    gtk_widget_set_can_default(m_ok, TRUE);
    gtk_window_set_default(dialog, m_ok);
    // The swapped connection passes the dialog as the first argument, and the plus sign turns the
    // lambda into the plain function pointer that G_CALLBACK can cast.
    g_signal_connect_swapped(m_ok, "clicked", G_CALLBACK(+[](CSetBaseDlg* self) { self->OnOK(); }), this);
    g_signal_connect_swapped(m_cancel, "clicked", G_CALLBACK(+[](CSetBaseDlg* self) { self->OnCancel(); }),
                             this);

    LayoutChildren(kClientWidth, kClientHeight);
    g_signal_connect(m_client, "size-allocate", G_CALLBACK(OnSizeThunk), this);
    // Shown one by one, because gtk_widget_show_all would also reveal the private page and any
    // hidden transparency controls. The general page was already shown by its own Create.
    gtk_widget_show(m_client);
    gtk_widget_show(m_strip.Widget());
    gtk_widget_show(m_ok);
    gtk_widget_show(m_cancel);
    return window;
}

// Only widgets and pointers are dropped. The model stays, so the caller can still read Instance()
// once the window is gone.
void CSetBaseDlg::OnDestroyWindow() {
    m_private.Destroy();
    m_strip.Forget();
    m_client = m_ok = m_cancel = nullptr;
}

void CSetBaseDlg::LayoutChildren(int width, int height) {
    // Placing the children sets size requests, which can make GTK allocate again and call this
    // once more; stopping at an unchanged size ends that circle.
    if (width == m_width && height == m_height) return;
    m_width = width;
    m_height = height;
    if (m_strip.Widget()) Place(m_client, m_strip.Widget(), 0, 0, width, kStripHeight);
    // With a client height of 300 the page is 210 high and runs from 50 to 260, leaving 40 at the
    // bottom for the buttons.
    if (m_general.Page()) Place(m_client, m_general.Page(), 0, kPageTop, width, height - kPageHeightLess);
    if (m_private.Page()) Place(m_client, m_private.Page(), 0, kPageTop, width, height - kPageHeightLess);
}

void CSetBaseDlg::OnSizeThunk(GtkWidget*, void* allocation, void* self) {
    auto* size = static_cast<GtkAllocation*>(allocation);
    static_cast<CSetBaseDlg*>(self)->LayoutChildren(size->width, size->height);
}

// The controls are read before EndDialog, while they still exist.
void CSetBaseDlg::OnOK() {
    m_model.OnOK(m_general.TrackbarPosition(), m_general.IsChecked(kRadioTopmost),
                 m_general.IsChecked(kRadioNormal));
    EndDialog(IDOK);
}

void CSetBaseDlg::OnCommand(int command) {
    SetBaseModel::Page shown;
    // On false the variable shown has not been set, so nothing may read it, and the visible page
    // stays.
    if (!m_model.OnTabCommand(command, shown)) return;
    gtk_widget_hide(m_general.Page());
    if (m_private.Page()) gtk_widget_hide(m_private.Page());
    if (shown == SetBaseModel::Page::General) {
        gtk_widget_show(m_general.Page());
        GtkWidget* radio =
            m_general.IsChecked(kRadioTopmost) ? m_general.RadioTopmost() : m_general.RadioNormal();
        gtk_widget_grab_focus(radio);
    } else if (m_private.Page()) {
        // A hidden page cannot take the keyboard, so it is shown before it gets the focus.
        gtk_widget_show(m_private.Page());
        m_private.Focus();
    }
}

}  // namespace kelo
