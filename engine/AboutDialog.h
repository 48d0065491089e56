#pragma once
// A widget's about box `CAboutDlg` on GTK: a borderless, rounded, skinned box drawn from the install
// folder's "skin/aboutskin.xml", with the widget's picture and texts, three links opened with the user's
// programs, a close button, and a title band by which it is dragged; Escape closes it. Both widget windows
// open it with a copy of their instance. The logic is in AboutBoxModel.h.

#include <memory>
#include <vector>

#include "engine/AboutBoxModel.h"
#include "platform/dialogs/ModalDialog.h"

typedef struct _cairo cairo_t;
typedef struct _cairo_surface cairo_surface_t;

namespace kelo {

class CAboutDlg : public ModalDialog {
public:
    // owner and ownerWindow: the widget window that opens the box.
    CAboutDlg(const WidgetInstance& instance, HWND owner, GtkWidget* ownerWindow);
    ~CAboutDlg() override;
    std::string Name() const override { return "about box"; }

    // While it runs (for tests): the model, and the box's area that takes the pointer.
    const AboutBoxModel* Model() const { return m_model.get(); }
    GtkWidget* Area() const { return m_area; }
    // The pointer's handlers in the box's coordinates (the GTK events come here).
    void OnMouseMove(int x, int y);
    void OnLButtonDown(int x, int y, int rootX, int rootY, unsigned time);
    void OnLButtonUp(int x, int y);
    void OnMouseLeave();
    void OnCommand(int command);

protected:
    GtkWidget* CreateDialogWindow() override;
    void OnDestroyWindow() override;

private:
    void Paint(cairo_t* cr);
    void PaintBackground(cairo_t* cr, int width, int height);
    void ReleasePictures();
    void Repaint();
    static int OnDrawThunk(GtkWidget*, cairo_t*, void*);
    static int OnMotionThunk(GtkWidget*, void*, void*);
    static int OnButtonThunk(GtkWidget*, void*, void*);
    static int OnLeaveThunk(GtkWidget*, void*, void*);

    WidgetInstance m_instance;
    std::unique_ptr<AboutBoxModel> m_model;
    GtkWidget* m_area = nullptr;
    // The pictures; null where there is none (a missing file draws nothing).
    cairo_surface_t* m_icon = nullptr;
    cairo_surface_t* m_background = nullptr;
    cairo_surface_t* m_logo = nullptr;
    std::vector<cairo_surface_t*> m_itemPictures;  // per item
    bool m_inCaption = false;
};

}  // namespace kelo
