/*
 * Builds the engine's folder paths from CInstallPaths and checks paths against them. A widget's
 * data folder is its parent folder plus one level named by the widget id, which is checked before
 * it is joined. Failure travels as an empty string through each step.
 */
#include "engine/EnginePaths.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>

#include "foundation/InstallPaths.h"
#include "protocol/WidgetInfo.h"

namespace kelo {

namespace {

// Appends name and '/' to folder, making the level when it is not a folder yet; empty when either cannot be
// used.
std::string AddLevel(const std::string& folder, const std::string& name) {
    // An empty parent is passed on, else the name alone would become a relative path.
    return folder.empty() ? folder : GuardedInstallFolder(folder + name, "widget data folder");
}

// Empty when the path does not exist, since realpath resolves only what is there.
std::string RealPath(const std::string& path) {
    char buffer[PATH_MAX];
    if (!realpath(path.c_str(), buffer)) return {};
    return buffer;
}

}  // namespace

std::string GetEngineInstallFolder() {
    CInstallPaths paths;
    return paths.GetInstallFolder();
}

std::string GetPackageFolder() {
    CInstallPaths paths;
    std::string folder;
    paths.GetWidgetsFolder(folder);
    return folder;
}

bool PathExists(const std::string& path) {
    struct stat st {};
    return !path.empty() && stat(path.c_str(), &st) == 0;
}

std::string GetWidgetDataFolder(const std::string& name) {
    if (!IsSafeWidgetId(name)) return {};
    return AddLevel(GetPackageFolder(), name);
}

std::string GetUserWidgetDataFolder(const std::string& user, const std::string& widgetId) {
    if (!IsSafeWidgetId(widgetId)) return {};
    CInstallPaths paths;
    std::string folder;
    paths.GetUserWidgetsFolder(folder, user.c_str());
    return folder.empty() ? folder : AddLevel(folder, widgetId);
}

bool IsInsidePackageFolder(const std::string& path) {
    std::string file = RealPath(path);
    std::string folder = RealPath(GetPackageFolder());
    if (file.empty() || folder.empty()) return false;
    // realpath drops the trailing '/', so it is put back: without it "/k/widgets2/a" would pass as
    // inside "/k/widgets".
    folder += '/';
    struct stat st {};
    return file.compare(0, folder.size(), folder) == 0 && stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace kelo
