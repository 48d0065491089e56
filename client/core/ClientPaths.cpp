/*
 * Finds the install folder once, from the registry or else from the program's place, and derives
 * the other paths from it. GetInstallFolder keeps its result in m_installFolder, so a registry
 * value changed later is not seen by the same object.
 */
#include "client/core/ClientPaths.h"

#include <sys/stat.h>

#include "platform/ProgramPath.h"
#include "platform/Registry.h"

namespace kelo {

const std::string& CClientPaths::GetInstallFolder() {
    if (!m_installFolder.empty()) return m_installFolder;
    std::string value;
    auto key = RegistryKey::Open(HKEY_LOCAL_MACHINE, kClientRegistryKey,
                                 KEY_READ | KEY_SET_VALUE | KEY_CREATE_SUB_KEY);
    // An empty value would make every path relative to the working folder: use the program's folder then.
    if (key && key->QueryString("Install_Dir", value, 260) && !value.empty()) {
        if (value.back() != '/' && value.back() != '\\') value += '/';
        m_installFolder = value;
    } else {
        m_installFolder = GetProgramFolder();
    }
    return m_installFolder;
}

bool CClientPaths::InstallFolderExists() {
    const std::string& folder = GetInstallFolder();
    struct stat st {};
    // stat follows symbolic links: a link to a folder passes, a plain file of that name does not.
    return !folder.empty() && stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string CClientPaths::GetConfigFolder() {
    std::string folder = GetInstallFolder() + "config";
    // For an existing folder mkdir just fails and leaves its mode as it is; 0700 applies only to a
    // new one.
    mkdir(folder.c_str(), 0700);
    return folder + "/";
}

}  // namespace kelo
