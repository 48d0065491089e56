// Operations of the widget service whose work is not built yet: they do nothing (or answer 0), the way the
// service behaves while the widget operations, the sign-in pages and the SchemeCommands are absent.

#include "client/core/FenwoWidget.h"

namespace kelo {

void CFenwoWidget::RemoveWidget(const std::string&) {}

void CFenwoWidget::UpdateWidget(const std::string&) {}

void CFenwoWidget::UpdateRunningWidget(const std::string&) {}

int32_t CFenwoWidget::StopWidget(const std::string&) {
    return 0;
}

void CFenwoWidget::SwapWidgets(std::string, std::string) {}

void CFenwoWidget::OpenDownloadPage() {}

void CFenwoWidget::OpenHelpPage() {}

int CFenwoWidget::StartNextQueued() {
    return 0;
}

int CFenwoWidget::ExecuteSchemeCommand(const char*) {
    return 0;
}

int CFenwoWidget::OnEngineCommand(const std::string&) {
    return 0;
}

}  // namespace kelo
