#include "client/core/PluginInstaller.h"

#include <unistd.h>

#include <filesystem>

#include "foundation/TextHelpers.h"
#include "platform/DynamicLibrary.h"
#include "platform/Registry.h"

namespace kelo {
namespace {

constexpr const char* kPluginFile = "NPPontek.dll";
constexpr const char* kPluginTypeLibrary = "nsIPontekPlugin.xpt";
// The libraries of ours that the plug-in loads. They go into a folder of their own beside it, on the
// plug-in's run path, where the browser does not take them for plug-ins.
constexpr const char* kPluginLibraryFolder = "NPPontek.libs/";
constexpr const char* kPluginLibraries[] = {"KeloPlatform.dll"};

// Copies through a temporary file renamed into place: a browser that has the old file loaded keeps it
// intact, and nobody sees half a file.
bool ReplaceFile(const std::string& from, const std::string& to) {
    namespace fs = std::filesystem;
    std::error_code error;
    const std::string temp = to + ".new" + std::to_string(getpid());
    fs::copy_file(from, temp, fs::copy_options::overwrite_existing, error);
    if (!error) fs::rename(temp, to, error);
    if (error) fs::remove(temp, error);
    return !error;
}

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
    // What the plug-in needs is in place before the plug-in is.
    std::error_code error;
    std::filesystem::create_directories(pluginFolder + kPluginLibraryFolder, error);
    for (const char* library : kPluginLibraries) {
        std::string name = NativeModuleName(library);
        ReplaceFile(installFolder + name, pluginFolder + kPluginLibraryFolder + name);
    }
    bool copied = ReplaceFile(ours, theirs);
    ReplaceFile(installFolder + kPluginTypeLibrary, pluginFolder + kPluginTypeLibrary);
    return copied;
}

}  // namespace kelo
