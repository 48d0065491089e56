// Operations of the widget service whose work is not built yet: they do nothing (or answer 0), the way the
// service behaves while the widget operations, the sign-in pages and the SchemeCommands are absent.

#include "client/core/FenwoWidget.h"

namespace kelo {

void CFenwoWidget::OpenDownloadPage() {}

void CFenwoWidget::OpenHelpPage() {}

}  // namespace kelo
