#pragma once
// The engine's folders: the install folder (registry value Install_Dir, else the program's own folder),
// the per-widget data folders below it, and the check that a package path from a command lies in the
// package folder.

#include <string>

namespace kelo {

// Ends in '/'.
std::string GetEngineInstallFolder();
// The install folder's "widgets" folder, where the client keeps the packages; ends in '/'.
std::string GetPackageFolder();

// The path is not empty and names something that exists.
bool PathExists(const std::string& path);
// install/widgets/<name>/, each level made when missing; empty for an empty or unsafe name and when a level
// is one another user could change (GuardedInstallFolder).
std::string GetWidgetDataFolder(const std::string& name);
// install/usr/<user>/widgets/<widget id>/, made the same way; empty when either is empty or unsafe.
std::string GetUserWidgetDataFolder(const std::string& user, const std::string& widgetId);

// True when path names a regular file inside the package folder, after links and ".." are resolved.
bool IsInsidePackageFolder(const std::string& path);

}  // namespace kelo
