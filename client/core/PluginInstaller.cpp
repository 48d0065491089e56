#include "client/core/PluginInstaller.h"

#include <filesystem>

#include "foundation/TextHelpers.h"
#include "platform/DynamicLibrary.h"
#include "platform/Registry.h"

namespace kelo {
namespace {

constexpr const char* kPluginFile = "NPPontek.dll";
constexpr const char* kPluginTypeLibrary = "nsIPontekPlugin.xpt";

}  // namespace

bool InstallBrowserPluginFiles(const std::string& installFolder) {
    auto mozilla = RegistryKey::Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Mozilla", KEY_READ);
    if (!mozilla) return false;
    auto firefox = mozilla->OpenSubKey("Mozilla Firefox", KEY_READ);
    std::string version;
    if (!firefox || !firefox->QueryString("CurrentVersion", version, 260)) return false;
    auto release = firefox->OpenSubKey(version, KEY_READ);
    auto main = release ? release->OpenSubKey("Main", KEY_READ) : nullptr;
    std::string directory;
    if (!main || !main->QueryString("Install Directory", directory, 260) || directory.empty()) return false;
    if (directory.back() != '/' && directory.back() != '\\') directory += '/';
    std::string pluginFolder = directory + "Plugins/";

    std::string pluginName = NativeModuleName(kPluginFile);
    std::string ours = installFolder + pluginName;
    std::string theirs = pluginFolder + pluginName;
    if (CompareVersions(GetModuleFileVersion(ours), GetModuleFileVersion(theirs)) <= 0) return false;
    namespace fs = std::filesystem;
    std::error_code error;
    fs::copy_file(ours, theirs, fs::copy_options::overwrite_existing, error);
    fs::copy_file(installFolder + kPluginTypeLibrary, pluginFolder + kPluginTypeLibrary,
                  fs::copy_options::overwrite_existing, error);
    return true;
}

}  // namespace kelo
