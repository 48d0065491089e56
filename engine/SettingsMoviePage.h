#pragma once
// The movie a widget shows as its own settings page: an ordinary (windowed) movie player control filling the
// page, whose "GetWidgetData" and "SetWidgetData" calls the page's data answers, whether the movie makes
// them with fscommand or with ExternalInterface.call (only the latter hands the movie an answer).

#include <string>

#include "engine/SettingsDialog.h"
#include "engine/ShockwaveFlash.h"

namespace kelo {

class CSettingsMoviePage : public ISettingsMoviePage {
public:
    bool Create(GtkWidget* container, const std::string& moviePath, PrivatePageData& data) override;
    void Focus() override;
    CFlashCtrlEx& Control() { return m_control; }

private:
    CFlashCtrlEx m_control;
};

// Offers movie settings pages in the settings dialog.
void RegisterSettingsMoviePage();

}  // namespace kelo
