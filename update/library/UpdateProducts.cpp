#include "update/library/UpdateProducts.h"

#include <cstdio>
#include <iterator>
#include <mutex>
#include <set>

#include "foundation/Digest.h"
#include "platform/ProgramPath.h"
#include "platform/RuntimeFolder.h"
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

std::string GuardedWorkFolder(int32_t productCode, const std::string& exeFolder, bool make) {
    std::string folder = UpdateWorkFolder(productCode, exeFolder);
    std::string problem;
    if (folder.empty()) {
        problem = "there is no data folder that only the user can change";
    } else {
        std::string path = folder.substr(0, folder.size() - 1);
        // Earlier versions made it private themselves; one others can only read is made so again.
        if (make ? MakeGuardedFolder(path, problem, true) : IsGuardedFolder(path, problem)) return folder;
    }
    // Told once per process: the check runs at every step of the flow.
    static std::mutex lock;
    static std::set<std::string> told;
    std::lock_guard hold(lock);
    if (told.insert(problem).second)
        fprintf(stderr, "update: the work folder cannot be used, so there are no updates: %s\n",
                problem.c_str());
    return {};
}

}  // namespace kelo::tamsun
