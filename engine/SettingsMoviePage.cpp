/*
 * Routes both of a movie's call channels into one PrivatePageData and offers such pages to the
 * settings dialog through a factory.
 */
#include "engine/SettingsMoviePage.h"

#include <gtk/gtk.h>

#include "engine/FlashHostWnd.h"

namespace kelo {

// Both handlers keep a reference to data, so it must outlive the control.
bool CSettingsMoviePage::Create(GtkWidget* container, const std::string& moviePath, PrivatePageData& data) {
    if (!m_control.Create(container, 1, 1, FlashPersistedProperties{}, kFlashControlId)) return false;
    // Mode 3 is noScale and alignment 5 is left (1) plus top (4), giving "TL"; the host page's
    // player settings carry both, so they are set before SetMovie.
    m_control.SetProperty(kDispidScaleMode, 3);
    m_control.SetProperty(kDispidAlignMode, 5);
    m_control.onFSCommand = [this, &data](const std::string& command, const std::string& argument) {
        std::string answer = data.OnFSCommand(command, argument);
        if (!answer.empty()) m_control.SetReturnValue(answer);
    };
    // An fscommand gives the movie no result, so a movie reads its values back with
    // ExternalInterface.call("GetWidgetData", ...): the same calls, answered the same way.
    m_control.onFlashCall = [this, &data](const std::string& request) {
        std::string name;
        std::vector<std::string> arguments;
        if (!ParseFlashCallRequest(request, name, arguments)) return;
        std::string answer = data.OnFSCommand(name, arguments.empty() ? std::string() : arguments[0]);
        // Set before the handler returns, while the call's frame still exists; without an answer
        // the movie gets undefined.
        if (!answer.empty()) m_control.SetReturnValue(answer);
    };
    if (!moviePath.empty()) m_control.SetMovie(moviePath);
    return true;
}

// Does nothing while the control has no view.
void CSettingsMoviePage::Focus() {
    if (GtkWidget* view = m_control.GetViewWidget()) gtk_widget_grab_focus(view);
}

void RegisterSettingsMoviePage() {
    SetSettingsMoviePageFactory([] { return std::make_unique<CSettingsMoviePage>(); });
}

}  // namespace kelo
