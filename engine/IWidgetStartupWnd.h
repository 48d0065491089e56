#pragma once
// The interface through which the main frame drives a running widget window. The Flash and HTML widget
// windows implement it; the frame owns the objects and frees one after Delete has destroyed its window.

#include <cstdint>
#include <string>

#include "engine/WidgetGeometry.h"
#include "platform/WinTypes.h"

namespace kelo {

// Window styles the frame creates widget windows with.
constexpr uint32_t WS_POPUP = 0x80000000u;
constexpr uint32_t WS_CHILD = 0x40000000u;
constexpr uint32_t WS_EX_TOPMOST = 0x00000008u;
constexpr uint32_t WS_EX_TOOLWINDOW = 0x00000080u;
constexpr uint32_t WS_EX_LAYERED = 0x00080000u;

class IWidgetStartupWnd {
public:
    virtual ~IWidgetStartupWnd() = default;

    virtual bool Create(uint32_t style, HWND parent, const RECT& rect, uint32_t exStyle) = 0;
    virtual int IsEmbedded() = 0;
    virtual bool LoadContent(const std::string& path, bool show) = 0;
    virtual void GetRect(RECT& out) = 0;
    virtual void SetRect(const RECT& rect) = 0;
    // mode 0 makes the window a top-level one, mode 1 a child window.
    virtual bool Reparent(uint32_t style, HWND parent, uint32_t exStyle, int mode) = 0;
    virtual bool Animate(int steps, int intervalMs, const RECT* start, const RECT* target,
                         uint32_t flags) = 0;
    virtual int BringToTop() = 0;
    virtual int SetTopmost(int value) = 0;
    virtual void SetAllTopmost(int value) = 0;
    virtual bool ReapplyTopmost() = 0;
    virtual std::string GetWidgetId() = 0;
    virtual int GetWidgetType() = 0;
    // Destroys the window without its close handling (no data written, no report).
    virtual void Delete() = 0;
    // The window's own close handling; it reports back with WM_WIDGET_NOTIFY 0.
    virtual void Close() = 0;
    // As Close, reported as hidden (WM_WIDGET_NOTIFY 1).
    virtual void CloseAsHide() = 0;
    // context is null when the command carried none.
    virtual void Update(int type, const char* context) = 0;
    virtual void DeliverMessage(const std::string& text) = 0;
};

}  // namespace kelo
