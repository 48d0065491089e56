#pragma once
// The client's install folder and the folders below it that the start-up and the settings need.
// (The foundation's install-paths helper takes this over once it is in the tree.)

#include <string>

namespace kelo {

class CClientPaths {
public:
    // Install_Dir of the client's registry key (opened for reading and writing), else the program's own
    // folder; always ending in '/'. Read once.
    const std::string& GetInstallFolder();
    bool InstallFolderExists();
    // Install folder + "config/", created when missing.
    std::string GetConfigFolder();

private:
    std::string m_installFolder;
};

// The registry key the client keeps its values under (below HKEY_LOCAL_MACHINE).
constexpr const char* kClientRegistryKey = "SOFTWARE\\Kelo\\KeloFenwo";

}  // namespace kelo
