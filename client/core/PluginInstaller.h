#pragma once
// The browser plug-in files that the client keeps current in Firefox's plug-in folder.

#include <string>

namespace kelo {

// Finds Firefox's install directory in the registry ("SOFTWARE\Mozilla\Mozilla Firefox", its
// CurrentVersion, "Main", "Install Directory") and, only when the plug-in in installFolder carries a newer
// file version than the one in "<that directory>/Plugins/", copies the plug-in and its type library there
// (replacing them), with the libraries of ours that the plug-in loads in "Plugins/NPPontek.libs/". True
// when the plug-in was copied.
bool InstallBrowserPluginFiles(const std::string& installFolder);

}  // namespace kelo
