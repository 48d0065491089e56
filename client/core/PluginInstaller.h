#pragma once
// The browser plug-in files that the client keeps current in Firefox's plug-in folder.

#include <string>

namespace kelo {

// Finds Firefox's install directory in the registry ("SOFTWARE\Mozilla\Mozilla Firefox", its
// CurrentVersion, "Main", "Install Directory") and, only when the plug-in in installFolder carries a newer
// file version than the one in "<that directory>/Plugins/", copies the plug-in and its type library there
// (overwriting). True when the files were copied.
bool InstallBrowserPluginFiles(const std::string& installFolder);

// The file version of a binary in dotted form, "0.0.0.0" when it has none (or is missing).
std::string FileVersionText(const std::string& path);
// 1 when a is the higher dotted version, -1 when lower, 0 when equal.
int CompareDottedVersions(const std::string& a, const std::string& b);

}  // namespace kelo
