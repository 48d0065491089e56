#pragma once
// The desktop window of a running movie widget (kind 1): a movie host window that the main frame drives
// through IWidgetStartupWnd. It shows the movie, drags by its mask, tells the movie about hover and
// dropped files, closes with its data written and reports the close to the frame.
//
// The movie's own interface (the names it calls: alpha, topmost, extra windows, the message bus, ...), the
// widget menu and the extra windows are not here yet: every call goes to the widget-data calls, and a right
// click only leaves a trace.

#include <memory>
#include <string>
#include <vector>

#include "engine/FlashHostWnd.h"
#include "engine/IWidgetStartupWnd.h"
#include "engine/WidgetInstance.h"

namespace kelo {

class CFlashWidgetWnd : public CFlashHostWnd, public IWidgetStartupWnd {
public:
    CFlashWidgetWnd(HWND mainFrame, const WidgetInstance& instance);
    ~CFlashWidgetWnd() override;

    int32_t OnFlashCall(const std::string& name, const std::vector<std::string>& arguments,
                        std::string& reply, std::string& spare) override;
    void OnFlashCallEvent(const std::string& request) override;

    // IWidgetStartupWnd
    bool Create(uint32_t style, HWND parent, const RECT& rect, uint32_t exStyle) override;
    int IsEmbedded() override;
    // Loads the movie and shows the window; false when the file is no movie (a failed start).
    bool LoadContent(const std::string& path, bool show) override;
    void GetRect(RECT& out) override;
    void SetRect(const RECT& rect) override;
    bool Reparent(uint32_t style, HWND parent, uint32_t exStyle, int mode) override;
    bool Animate(int steps, int intervalMs, const RECT* start, const RECT* target, uint32_t flags) override;
    int BringToTop() override;
    int SetTopmost(int value) override;
    void SetAllTopmost(int value) override;
    bool ReapplyTopmost() override;
    std::string GetWidgetId() override;
    int GetWidgetType() override;
    void Delete() override;
    void Close() override;
    void CloseAsHide() override;
    void Update(int type, const char* context) override;
    void DeliverMessage(const std::string& text) override;

    const WidgetInstance& Instance() const { return m_instance; }
    int32_t CloseKind() const { return m_closeKind; }

protected:
    LRESULT OnCreateWindow() override;

private:
    LRESULT OnTimer(WPARAM id);
    void CloseHandling();

    std::unique_ptr<WindowAnimator> m_animator;
    WidgetInstance m_instance;
    HWND m_mainFrame = nullptr;
    int32_t m_embedded = 0;
    int32_t m_closeKind = 0;
};

}  // namespace kelo
