/*
 * Picks the window class by the instance's kind and loads its skin before the caller takes
 * ownership; neither Create nor LoadContent is called here, so both remain to be done.
 */
#include "engine/WidgetWindows.h"

#include "engine/FlashWidgetWnd.h"
#include "engine/HtmlWidgetWnd.h"

namespace kelo {

std::unique_ptr<IWidgetStartupWnd> CreateWidgetWindow(HWND owner, const WidgetInstance& instance) {
    if (instance.info.kind == kWidgetKindHtml) {
        auto window = std::make_unique<CHtmlWidgetWnd>(owner, instance);
        window->LoadSkin(instance.info.unpackFolder);
        return window;
    }
    if (instance.info.kind == kWidgetKindSwf) {
        auto window = std::make_unique<CFlashWidgetWnd>(owner, instance);
        window->LoadSkin(instance.info.unpackFolder);
        return window;
    }
    return nullptr;
}

}  // namespace kelo
