#include "foundation/InstallPaths.h"

#include "foundation/FileHelpers.h"
#include "platform/ProgramPath.h"
#include "platform/Registry.h"

namespace kelo {
namespace {

constexpr const char* kClientKey = "SOFTWARE\\Kelo\\KeloFenwo";
constexpr size_t kValueBytes = 260;

void AppendLevel(std::string& path, const char* name) {
    path += name;
    EnsureFolder(path.c_str());
    path += '/';
}

}  // namespace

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

void CInstallPaths::GetSubFolder(std::string& out, const char* name) {
    out = GetInstallFolder();
    AppendLevel(out, name);
}

void CInstallPaths::GetTempFolder(std::string& out) {
    GetSubFolder(out, "tmp");
}

void CInstallPaths::GetWidgetsFolder(std::string& out) {
    GetSubFolder(out, "widgets");
}

void CInstallPaths::GetConfigFolder(std::string& out) {
    GetSubFolder(out, "config");
}

void CInstallPaths::GetUserWidgetsFolder(std::string& out, const char* userId) {
    out.clear();
    if (!userId || !IsSafeUserFolderName(userId)) return;
    std::string path = GetInstallFolder();
    AppendLevel(path, "usr");
    AppendLevel(path, userId);
    AppendLevel(path, "widgets");
    out = path;
}

}  // namespace kelo
