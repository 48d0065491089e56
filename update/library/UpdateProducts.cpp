#include "update/library/UpdateProducts.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>

#include "foundation/Digest.h"
#include "platform/ProgramPath.h"
#include "platform/Settings.h"
#include "platform/Shell.h"

namespace kelo::tamsun {
namespace {

constexpr size_t kFolderTextLimit = 512;

// The other rows belong to other products of the same maker; this system uses row 4.
const ProductRow kRows[] = {
    {"/download/Kelo0/Update.xml", "Kelo0", "在线升级", "有最新升级", "提示", "强制升级包！"},
    {"/download/Kelo1/Update.xml", "Kelo1", "在线升级", "有最新升级", "提示", "强制升级！"},
    {"/download/Kelo2/Update.xml", "Kelo2", "在线升级", "有最新升级", "提示", "强制升级包！"},
    {"/download/Kelo3/Update.xml", "Kelo3", "在线升级", "有最新升级", "提示", "强制升级包！"},
    {"/download/Fenwo2/Update.xml", "Fenwo", "KeloFenwo在线升级", "KeloFenwo有最新升级", "KeloFenwo提示",
     "强制升级包！"},
    {"/download/Kelo5/Update.xml", "Kelo5", "在线升级", "有最新升级", "提示", "强制升级包！"},
    {"/download/Kelo6/Update.xml", "Kelo6", "在线升级", "有最新升级", "提示", "强制升级包！"},
};
// Codes without a row keep the dialog template's caption for both prompt texts.
const ProductRow kFallbackRow = {nullptr, "__", "在线升级", "在线升级", "提示", "强制升级包！"};

bool MakeOwnFolder(const std::string& folder) {
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st {};
    if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid()) return false;
    if ((st.st_mode & 0777) != 0700) chmod(folder.c_str(), 0700);
    return true;
}

}  // namespace

bool HasProductRow(int32_t productCode) {
    return productCode >= 0 && productCode < static_cast<int32_t>(std::size(kRows));
}

const ProductRow& ProductFor(int32_t productCode) {
    return HasProductRow(productCode) ? kRows[productCode] : kFallbackRow;
}

std::string DescriptionUrl(int32_t productCode) {
    const ProductRow& row = ProductFor(productCode);
    if (!row.descriptionPath) return {};
    std::string host = Settings::GetString("UpdateHost", kDefaultUpdateHost);
    while (!host.empty() && host.back() == '/') host.pop_back();
    return "http://" + host + row.descriptionPath;
}

std::string ProgramFolderPath() {
    std::string folder = GetProgramFolder();
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return folder;
}

std::string FolderDigest(const std::string& exeFolder) {
    // The file system tells letter cases apart, so the folder text is digested as it is.
    if (exeFolder.size() >= kFolderTextLimit) return {};
    std::string hex;
    Md5Hex(hex, exeFolder.data(), static_cast<int>(exeFolder.size()));
    for (char& c : hex)
        if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    return hex;
}

std::string KeloDataFolder() {
    std::string data = GetSpecialFolder(SpecialFolder::CommonDocuments);
    return data.empty() ? std::string() : data + "Kelo/";
}

std::string UpdateWorkFolder(int32_t productCode, const std::string& exeFolder) {
    std::string kelo = KeloDataFolder();
    if (kelo.empty()) return {};
    return kelo + ProductFor(productCode).folderShortName + "_" + FolderDigest(exeFolder) + "/";
}

bool MakeWorkFolder(const std::string& workFolder) {
    if (workFolder.empty()) return false;
    std::string kelo = KeloDataFolder();
    if (kelo.empty() || !MakeOwnFolder(kelo.substr(0, kelo.size() - 1))) return false;
    return MakeOwnFolder(workFolder.substr(0, workFolder.size() - 1));
}

}  // namespace kelo::tamsun
