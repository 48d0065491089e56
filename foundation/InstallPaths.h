#pragma once
// The client's folders below its install folder: "tmp", "widgets", "config" and "usr/<user id>/widgets".
// The install folder is the registry value Install_Dir of HKEY_LOCAL_MACHINE\SOFTWARE\Kelo\KeloFenwo, else
// the running program's own folder. Every folder is returned with a trailing '/'.
//
// Each instance reads the registry once; instances are used by one thread at a time.

#include <string>

namespace kelo {

class CInstallPaths {
public:
    // The install folder, never empty, ending in '/' (or in the '\' the stored value ends with).
    const char* GetInstallFolder();
    bool InstallFolderExists();
    // Made when missing (a failure to make them is not reported: the path is returned all the same) and
    // passed through GuardedInstallFolder: empty when another user could change them.
    void GetTempFolder(std::string& out);
    void GetWidgetsFolder(std::string& out);
    void GetConfigFolder(std::string& out);
    // Empty, and nothing made, for a null or empty user id and for one that cannot be a single folder name
    // (separators, "..", control characters); each level guarded as above.
    void GetUserWidgetsFolder(std::string& out, const char* userId);

private:
    void GetSubFolder(std::string& out, const char* name, const char* what);
    std::string m_installFolder;
};

// A folder of the install tree (the install folder may be a root-owned, read-only one): made when missing
// (mode 0700), made 0700 when it is the user's and others may only read it, and passed through the guarded
// walk (platform/RuntimeFolder.h) as one no other user can change. With a trailing '/'; empty, with a line
// on standard error naming `what`, when it cannot be used.
std::string GuardedInstallFolder(const std::string& path, const char* what);

// True when userId can be used as one folder name below the install folder.
bool IsSafeUserFolderName(const std::string& userId);

}  // namespace kelo
