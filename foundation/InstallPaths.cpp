#include "foundation/InstallPaths.h"

#include "foundation/FileHelpers.h"
#include "platform/ProgramPath.h"
#include "platform/Registry.h"
#include "platform/RuntimeFolder.h"

namespace kelo {
namespace {

constexpr const char* kClientKey = "SOFTWARE\\Kelo\\KeloFenwo";
constexpr size_t kValueBytes = 260;

// Adds one level to path (which ends in '/'), guarded; path becomes empty when it cannot be used.
void AppendLevel(std::string& path, const std::string& name, const char* what) {
    if (!path.empty()) path = GuardedInstallFolder(path + name, what);
}

}  // namespace

std::string GuardedInstallFolder(const std::string& path, const char* what) {
    GuardedWalk walk;
    // A system install may be root's and read-only: what it holds is read, what cannot be made there fails
    // when it is written. Ours are private, as earlier versions may have left them open to reading.
    walk.rule = FolderRule::Unchangeable;
    walk.repairOwnMode = true;
    walk.unmadeIsFine = true;
    return GuardedFolder(path, what, walk);
}

bool IsSafeUserFolderName(const std::string& userId) {
    return IsPlainFileName(userId);
}

const char* CInstallPaths::GetInstallFolder() {
    if (m_installFolder.empty()) {
        std::string value;
        auto key =
            RegistryKey::Open(HKEY_LOCAL_MACHINE, kClientKey, KEY_READ | KEY_SET_VALUE | KEY_CREATE_SUB_KEY);
        if (key && key->QueryString("Install_Dir", value, kValueBytes) && !value.empty()) {
            m_installFolder = value;
            if (m_installFolder.back() != '\\' && m_installFolder.back() != '/') m_installFolder += '/';
        } else {
            // Also for an empty value: an empty install folder would make every path relative.
            m_installFolder = GetProgramFolder();
        }
    }
    return m_installFolder.c_str();
}

bool CInstallPaths::InstallFolderExists() {
    const char* folder = GetInstallFolder();
    return *folder && IsPlainFile(folder) == 0;
}

void CInstallPaths::GetSubFolder(std::string& out, const char* name, const char* what) {
    out = GetInstallFolder();
    AppendLevel(out, name, what);
}

void CInstallPaths::GetTempFolder(std::string& out) {
    GetSubFolder(out, "tmp", "temporary folder");
}

void CInstallPaths::GetWidgetsFolder(std::string& out) {
    GetSubFolder(out, "widgets", "package folder");
}

void CInstallPaths::GetConfigFolder(std::string& out) {
    GetSubFolder(out, "config", "configuration folder");
}

void CInstallPaths::GetUserWidgetsFolder(std::string& out, const char* userId) {
    out.clear();
    if (!userId || !IsSafeUserFolderName(userId)) return;
    std::string path = GetInstallFolder();
    AppendLevel(path, "usr", "user folder");
    AppendLevel(path, userId, "user folder");
    AppendLevel(path, "widgets", "user's widget folder");
    out = path;
}

}  // namespace kelo
