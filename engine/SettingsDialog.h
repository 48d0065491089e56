#pragma once
// A widget's settings dialog `CSetBaseDlg` on GTK: the tab strip `CSetTabWnd`, the general page
// `CNormalSetDlg` (always on top, transparency) and the widget's own settings page `CPrivateSetDlg` (an HTML
// page of the widget's folder in a `CHtmlViewEx`, or a movie once the movie control offers a page), with OK
// and Cancel. The dialog works on its own copy of the instance; after IDOK the caller reads the copy's
// topmost and alpha and applies them. The logic is in SettingsDialogModel.h.

#include <functional>
#include <memory>
#include <string>

#include "engine/HtmlViewEx.h"
#include "engine/SettingsDialogModel.h"
#include "platform/dialogs/ModalDialog.h"

typedef struct _cairo cairo_t;

namespace kelo {

// A movie that shows a widget's own settings (settings page type 1). The movie control's code plugs a
// factory in; until then movie settings pages are not offered. The page sets the control's properties it
// needs, loads the movie and answers the movie's "GetWidgetData" and "SetWidgetData" commands with
// data.OnFSCommand, returning a non-empty answer to the movie.
class ISettingsMoviePage {
public:
    virtual ~ISettingsMoviePage() = default;
    // Creates the control as a visible child filling container and loads the movie; false when it cannot.
    virtual bool Create(GtkWidget* container, const std::string& moviePath, PrivatePageData& data) = 0;
    // Gives the movie the keyboard.
    virtual void Focus() = 0;
};
using SettingsMoviePageFactory = std::function<std::unique_ptr<ISettingsMoviePage>()>;
// An empty factory takes movie pages away again.
void SetSettingsMoviePageFactory(SettingsMoviePageFactory factory);

// The tab strip, a drawing area along the top of the dialog.
class CSetTabWnd {
public:
    CSetTabWnd() = default;
    ~CSetTabWnd();
    CSetTabWnd(const CSetTabWnd&) = delete;
    CSetTabWnd& operator=(const CSetTabWnd&) = delete;

    // The strip's window over its model (whose tabs are made). sendCommand is the WM_COMMAND to the parent.
    GtkWidget* Create(SetTabModel& model, std::function<void(int)> sendCommand);
    // The window went with the dialog's.
    void Forget();
    SetTabModel& Model() { return *m_model; }
    GtkWidget* Widget() const { return m_widget; }
    // The pointer's handlers, in the strip's own coordinates (the GTK events come here).
    void OnMouseMove(int x, int y);
    void OnMouseLeave();
    void OnLButtonDown(int x, int y);

private:
    void Paint(cairo_t* cr);
    static int OnDrawThunk(GtkWidget*, cairo_t*, void*);
    static int OnMotionThunk(GtkWidget*, void*, void*);
    static int OnLeaveThunk(GtkWidget*, void*, void*);
    static int OnButtonThunk(GtkWidget*, void*, void*);

    SetTabModel* m_model = nullptr;
    std::function<void(int)> m_sendCommand;
    GtkWidget* m_widget = nullptr;
};

// The general page.
class CNormalSetDlg {
public:
    GtkWidget* Create(const NormalSetValues& values);
    // The controls as they stand.
    int TrackbarPosition() const;
    bool IsChecked(int radio) const;
    GtkWidget* Page() const { return m_page; }
    GtkWidget* RadioNormal() const { return m_normal; }
    GtkWidget* RadioTopmost() const { return m_topmost; }
    GtkWidget* Trackbar() const { return m_trackbar; }
    // The statics 1015, 1016 and 1017 (the trackbar's label and its two ends).
    GtkWidget* TransparencyStatic(int id) const;

private:
    GtkWidget* m_page = nullptr;
    GtkWidget* m_normal = nullptr;
    GtkWidget* m_topmost = nullptr;
    GtkWidget* m_trackbar = nullptr;
    GtkWidget* m_statics[3] = {nullptr, nullptr, nullptr};
};

// The widget's own settings page: its HTML view or its movie, filling a box.
class CPrivateSetDlg {
public:
    CPrivateSetDlg() = default;
    ~CPrivateSetDlg();
    CPrivateSetDlg(const CPrivateSetDlg&) = delete;
    CPrivateSetDlg& operator=(const CPrivateSetDlg&) = delete;

    // Makes the page in the dialog's client area for the instance's settings page; false when it cannot
    // be made.
    bool Create(GtkWidget* client, PrivatePageKind kind, const WidgetInstance& instance);
    void Destroy();
    void Focus();
    GtkWidget* Page() const { return m_page; }
    CHtmlViewEx* View() const { return m_view.get(); }
    PrivatePageData& Data() { return m_data; }

private:
    GtkWidget* m_page = nullptr;
    std::unique_ptr<CHtmlViewEx> m_view;
    std::unique_ptr<ISettingsMoviePage> m_movie;
    PrivatePageData m_data;
    std::string m_folder;
};

class CSetBaseDlg : public ModalDialog {
public:
    // owner and ownerWindow: the widget window that opens the dialog.
    CSetBaseDlg(const WidgetInstance& instance, HWND owner, GtkWidget* ownerWindow);
    ~CSetBaseDlg() override;
    std::string Name() const override { return "settings dialog"; }

    // The dialog's copy of the instance; after IDOK it holds the chosen topmost and alpha.
    const WidgetInstance& Instance() const { return m_model.Instance(); }

    // While it runs (for tests).
    CSetTabWnd& Strip() { return m_strip; }
    CNormalSetDlg& General() { return m_general; }
    CPrivateSetDlg& Private() { return m_private; }
    GtkWidget* OkButton() const { return m_ok; }
    GtkWidget* CancelButton() const { return m_cancel; }

protected:
    GtkWidget* CreateDialogWindow() override;
    void OnDestroyWindow() override;

private:
    void OnOK();
    void OnCommand(int command);
    void LayoutChildren(int width, int height);
    static void OnSizeThunk(GtkWidget*, void* allocation, void* self);

    SetBaseModel m_model;
    CSetTabWnd m_strip;
    CNormalSetDlg m_general;
    CPrivateSetDlg m_private;
    GtkWidget* m_client = nullptr;
    GtkWidget* m_ok = nullptr;
    GtkWidget* m_cancel = nullptr;
    int m_width = 0;
    int m_height = 0;
};

}  // namespace kelo
