#pragma once
// What the page and the movie widget windows share beside their window: the instance they show and the
// frame they report to, the IWidgetStartupWnd operations that touch only these, the move animation, the
// widget menu, the about box and the close report. Each window derives from its own window class (a
// CWidgetContainer) and from this, and keeps what differs: creation, content, placement, its commands and
// its close handling.

#include <memory>
#include <string>

#include "engine/IWidgetStartupWnd.h"
#include "engine/WidgetInstance.h"
#include "engine/WindowAnimator.h"

typedef struct _GtkWidget GtkWidget;

namespace kelo {

class CWidgetContainer;

// Commands of the widget menu.
constexpr int kCommandAbout = 32781;
constexpr int kCommandPreferences = 32774;
constexpr int kCommandDelete = 32776;
constexpr int kCommandClose = 32780;

class CWidgetStartupWnd : public IWidgetStartupWnd {
public:
    ~CWidgetStartupWnd() override;

    // IWidgetStartupWnd
    int IsEmbedded() override;
    void GetRect(RECT& out) override;
    void SetRect(const RECT& rect) override;
    bool Animate(int steps, int intervalMs, const RECT* start, const RECT* target, uint32_t flags) override;
    bool ReapplyTopmost() override;
    std::string GetWidgetId() override;
    int GetWidgetType() override;
    void Close() override;
    void CloseAsHide() override;
    void Update(int type, const char* context) override;

    const WidgetInstance& Instance() const { return m_instance; }
    int32_t CloseKind() const { return m_closeKind; }
    // The menu last shown (for tests).
    GtkWidget* LastMenu() const { return m_menu; }

protected:
    // window is the object's own window (its other base, made before this one); its close, move and
    // context-menu messages are handled here. The animation runs under animationTimer.
    CWidgetStartupWnd(CWidgetContainer& window, HWND mainFrame, const WidgetInstance& instance,
                      UINT_PTR animationTimer);

    // The window's close handling: WM_CLOSE, Close and the menu's Close come here.
    virtual void CloseHandling() = 0;
    // The entries of the widget menu, built when it is shown.
    virtual WidgetMenu MenuEntries() = 0;
    // The window moved to (x, y); its rectangle is taken afterwards.
    virtual void OnMoved(int x, int y);

    // The animation timer's tick.
    LRESULT StepMoveAnimation();
    void StopMoveAnimation();
    void DestroyMenu();
    // Modal; the window may be gone when it returns.
    void ShowAboutBox();
    // Tells the frame that the window closed (WM_WIDGET_NOTIFY with the close kind).
    void ReportClose();

    WidgetInstance m_instance;
    HWND m_mainFrame = nullptr;
    int32_t m_embedded = 0;
    int32_t m_closeKind = 0;

private:
    LRESULT OnContextMenu(WPARAM source, LPARAM point);

    CWidgetContainer& m_window;
    UINT_PTR m_animationTimer;
    std::unique_ptr<WindowAnimator> m_animator;
    GtkWidget* m_menu = nullptr;
};

}  // namespace kelo
