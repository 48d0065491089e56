#include "engine/EnginePaths.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>

#include "client/core/WidgetInfo.h"
#include "platform/ProgramPath.h"
#include "platform/Registry.h"

namespace kelo {

namespace {

bool IsDirectory(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Appends name and '/' to folder, making the level when it is not a folder yet.
std::string AddLevel(const std::string& folder, const std::string& name) {
    std::string path = folder + name;
    if (!IsDirectory(path)) mkdir(path.c_str(), 0700);
    return path + "/";
}

std::string RealPath(const std::string& path) {
    char buffer[PATH_MAX];
    if (!realpath(path.c_str(), buffer)) return {};
    return buffer;
}

}  // namespace

std::string GetEngineInstallFolder() {
    std::string folder;
    auto key = RegistryKey::Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Kelo\\KeloFenwo", KEY_READ);
    if (key && key->QueryString("Install_Dir", folder) && !folder.empty()) {
        if (folder.back() != '/') folder += '/';
        return folder;
    }
    return GetProgramFolder();
}

std::string GetPackageFolder() {
    return AddLevel(GetEngineInstallFolder(), "widgets");
}

bool PathExists(const std::string& path) {
    struct stat st {};
    return !path.empty() && stat(path.c_str(), &st) == 0;
}

std::string GetWidgetDataFolder(const std::string& name) {
    if (!IsSafeWidgetId(name)) return {};
    return AddLevel(AddLevel(GetEngineInstallFolder(), "widgets"), name);
}

std::string GetUserWidgetDataFolder(const std::string& user, const std::string& widgetId) {
    if (!IsSafeWidgetId(user) || !IsSafeWidgetId(widgetId)) return {};
    std::string folder = AddLevel(GetEngineInstallFolder(), "usr");
    folder = AddLevel(folder, user);
    folder = AddLevel(folder, "widgets");
    return AddLevel(folder, widgetId);
}

bool IsInsidePackageFolder(const std::string& path) {
    std::string file = RealPath(path);
    std::string folder = RealPath(GetPackageFolder());
    if (file.empty() || folder.empty()) return false;
    folder += '/';
    struct stat st {};
    return file.compare(0, folder.size(), folder) == 0 && stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace kelo
