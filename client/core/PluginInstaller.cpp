#include "client/core/PluginInstaller.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "platform/DynamicLibrary.h"
#include "platform/Registry.h"
#include "platform/VersionMarker.h"

namespace kelo {
namespace {

constexpr const char* kPluginFile = "NPPontek.dll";
constexpr const char* kPluginTypeLibrary = "nsIPontekPlugin.xpt";

// Two words as the version resource compares them: a.b counts as a.0.b.0, a.b.c as a.b.c.0; a text of one
// piece, or none, as 0.0.
void ParseVersionWords(const std::string& text, uint32_t& high, uint32_t& low) {
    high = low = 0;
    std::vector<uint32_t> pieces;
    size_t start = 0;
    while (start <= text.size()) {
        size_t dot = text.find('.', start);
        std::string piece = text.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        pieces.push_back(static_cast<uint32_t>(strtoul(piece.c_str(), nullptr, 10)));
        if (dot == std::string::npos) break;
        start = dot + 1;
        if (start == text.size()) break;
    }
    switch (pieces.size()) {
        case 2:
            high = pieces[0] << 16;
            low = pieces[1] << 16;
            break;
        case 3:
            high = (pieces[0] << 16) + pieces[1];
            low = pieces[2] << 16;
            break;
        case 4:
            high = (pieces[0] << 16) + pieces[1];
            low = (pieces[2] << 16) + pieces[3];
            break;
        default:
            break;
    }
}

}  // namespace

std::string FileVersionText(const std::string& path) {
    std::string marker;
    if (!ReadFileVersionMarker(path, marker)) return "0.0.0.0";
    // "6, 10, 360, 0" -> "6.10.360.0"
    std::vector<std::string> pieces;
    size_t start = 0;
    while (pieces.size() < 4) {
        size_t comma = marker.find(", ", start);
        std::string piece =
            marker.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        size_t first = piece.find_first_not_of(" \t\r\n");
        size_t last = piece.find_last_not_of(" \t\r\n");
        pieces.push_back(first == std::string::npos ? "" : piece.substr(first, last - first + 1));
        if (comma == std::string::npos) break;
        start = comma + 2;
    }
    std::string dotted;
    for (size_t i = 0; i < pieces.size(); ++i) dotted += (i ? "." : "") + pieces[i];
    return dotted;
}

int CompareDottedVersions(const std::string& a, const std::string& b) {
    uint32_t aHigh, aLow, bHigh, bLow;
    ParseVersionWords(a, aHigh, aLow);
    ParseVersionWords(b, bHigh, bLow);
    if (aHigh != bHigh) return aHigh > bHigh ? 1 : -1;
    if (aLow != bLow) return aLow > bLow ? 1 : -1;
    return 0;
}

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
    if (CompareDottedVersions(FileVersionText(ours), FileVersionText(theirs)) <= 0) return false;
    namespace fs = std::filesystem;
    std::error_code error;
    fs::copy_file(ours, theirs, fs::copy_options::overwrite_existing, error);
    fs::copy_file(installFolder + kPluginTypeLibrary, pluginFolder + kPluginTypeLibrary,
                  fs::copy_options::overwrite_existing, error);
    return true;
}

}  // namespace kelo
