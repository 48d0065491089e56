#pragma once
// The window object the main frame starts a widget of kind 1 (Flash) or 2 (HTML) in, with its skin
// loaded from the widget's unpacked folder. Null for other kinds.

#include <memory>

#include "engine/IWidgetStartupWnd.h"
#include "engine/WidgetInstance.h"

namespace kelo {

std::unique_ptr<IWidgetStartupWnd> CreateWidgetWindow(HWND owner, const WidgetInstance& instance);

}  // namespace kelo
