#pragma once
// The desktop window of a running HTML widget: a skinned widget container holding a page view. The main
// frame creates it for widgets of kind 2 and drives it through IWidgetStartupWnd; the window reports its
// close back to the frame with WM_WIDGET_NOTIFY.

#include <boost/signals2/connection.hpp>
#include <memory>
#include <string>
#include <vector>

#include "engine/BrowserOpenGate.h"
#include "engine/HtmlViewEx.h"
#include "engine/WidgetContainer.h"
#include "engine/WidgetInstance.h"
#include "engine/WidgetStartupWnd.h"

namespace kelo {

constexpr UINT_PTR kHtmlAnimationTimer = 10000;

// The widget menu: about (with the widget's name), preferences (greyed below manifest version 3), close.
WidgetMenu BuildHtmlWidgetMenu(const WidgetInstance& instance);

// The start path with "{uid}" and "{login}" replaced, when a user is signed in.
std::string ReplaceStartPlaceholders(const std::string& path);

class CHtmlWidgetWnd : public CWidgetContainer, public CWidgetStartupWnd {
public:
    CHtmlWidgetWnd(HWND mainFrame, const WidgetInstance& instance);
    ~CHtmlWidgetWnd() override;

    void LoadSkin(const std::string& widgetFolder) override;
    // The widget-data calls; reply is what a caller would get back.
    virtual int32_t OnScriptCall(const std::string& name, const std::vector<std::string>& arguments,
                                 std::string& reply, std::string& spare);

    // IWidgetStartupWnd
    bool Create(uint32_t style, HWND parent, const RECT& rect, uint32_t exStyle) override;
    bool LoadContent(const std::string& path, bool show) override;
    bool Reparent(uint32_t style, HWND parent, uint32_t exStyle, int mode) override;
    int BringToTop() override;
    int SetTopmost(int value) override;
    void SetAllTopmost(int value) override;
    void Delete() override;
    void DeliverMessage(const std::string& text) override;

    // The link rule run before every navigation of the page view.
    void HandleNavigation(const std::string& url, int* cancel);
    // What a page's request for a new window opens in the user's browser: a web address, or a login link
    // of the widget's own page as the link rule opens it; nothing else. method is the request's ("GET").
    void HandleNewWindow(const std::string& url, const std::string& method);

    CHtmlViewEx* GetView() const { return m_view.get(); }

protected:
    void CloseHandling() override;
    WidgetMenu MenuEntries() override;

private:
    LRESULT OnCreate();
    LRESULT OnTimer(WPARAM id);
    LRESULT OnCommand(WPARAM id);
    LRESULT OnJsCall(LPARAM record);
    // Modal; the window may be gone when it returns (it touches nothing of it then).
    void ShowSettingsDialog();
    // text: a "login://" address as the link rule leaves it (trimmed, lower case).
    void OpenLoginLink(std::string text);
    void DisconnectView();

    std::unique_ptr<CHtmlViewEx> m_view;

    boost::signals2::scoped_connection m_navigation;
    boost::signals2::scoped_connection m_newWindow;
    boost::signals2::scoped_connection m_press;
    // Everything the widget opens in the browser passes here: its pages' presses let one through each.
    BrowserOpenGate m_browserGate;
    // What Create was asked for, used by WM_CREATE.
    uint32_t m_createStyle = 0;
    uint32_t m_createExStyle = 0;
    RECT m_createRect;
    // Borders a skin file named; -1 where it named none.
    int32_t m_skinBorders[4] = {-1, -1, -1, -1};
};

}  // namespace kelo
