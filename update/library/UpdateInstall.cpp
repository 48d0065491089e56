// The prompt and the installation: a verified package is marked ready, the user is asked, the choice goes
// into the local description's install type, and the updater is started; the updater, in turn, has the
// library set the package up, run its installer and complete the setup.
//
// An installer is an executable file (a self-extracting shell script, for example) that is run with the
// arguments as an argv array, never through a shell: "fullpath=<install folder>", preceded by "/S" for a
// silent installation.

#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "platform/Shell.h"
#include "update/library/UpdateFiles.h"
#include "update/library/UpdateJob.h"
#include "update/library/UpdateProducts.h"

namespace kelo::tamsun {
namespace {

// Install types kept in the local description. ShowReadyPackage asks the user for types up to 9
// and writes 10 and 11 back without asking. SetupNewVersion goes on only for 1 to 11, so 0 and 12
// upward install nothing.
constexpr int32_t kTypeNoExit = 4;
constexpr int32_t kTypeNextStart = 10;
constexpr int32_t kTypeSilent = 11;
constexpr int32_t kTypeLastPrompted = 9;
constexpr int32_t kTypeNoInstall = 12;
// Counted in the local record's down_retry: the first InstallFile call stores 1, the second stores
// 2, and the third deletes the description and the package.
constexpr int32_t kMaxInstallAttempts = 2;
// Bytes allowed for the whole parameter text, prefix included: "fullpath=" takes 9, which leaves
// 250 for the folder, or 247 when "/S " comes first.
constexpr size_t kMaxParameterText = 259;
// The leading slash is needed because ExeFolder gives the folder without a trailing one.
constexpr const char* kUpdaterProgram = "/Zentor";

std::string ReplaceLineBreaks(std::string text) {
    // The search is for the two characters backslash and n. After a replacement the new line break
    // sits at the found position, so the search goes on one further.
    for (size_t at = text.find("\\n"); at != std::string::npos; at = text.find("\\n", at + 1))
        text.replace(at, 2, "\n");
    return text;
}

}  // namespace

// The install type decides whether the user is asked, and type and answer together decide whether
// the updater starts. The local record is saved before each start, because the updater is another
// process and knows the choice only from the file.
void CUpdateJob::ShowReadyPackage() {
    // SetupNewVersion accepts a package only with status 1. It is saved before the prompt, so the
    // mark is on disk while the user is still deciding.
    m_localDescription.update_status = "1";
    SaveLocal(1);
    // Read once, before the steps below change the record. After "later" on type 1 the record says
    // 10 but this copy still says 1, so the last block is skipped.
    const int32_t type = static_cast<int32_t>(LeadingNumber(m_localDescription.type));
    // Zero equals kPromptLater, so when no prompt is shown for a type up to 9, the package is also
    // put off to the next start.
    int32_t result = 0;
    if (type <= kTypeLastPrompted) {
        if (m_newerKind == 2) {
            bool matched = false;
            const UpdateDescription& published = m_remoteDescription;
            const uint32_t installedPatch = LeadingNumber(InstalledPatch());
            // The notes for a patch stand at the same index as the patch level it starts from.
            // With patchFrom 3, 5 and level 5 installed, content[1] is shown; a shorter content
            // list gives empty notes.
            for (size_t i = 0; i < published.patchFrom.size(); ++i) {
                if (LeadingNumber(published.patchFrom[i]) != installedPatch) continue;
                matched = true;
                std::string notes =
                    i < published.content.size() ? ReplaceLineBreaks(published.content[i]) : "";
                result = ShowUpdatePrompt(notes, type, m_productCode);
            }
            if (!matched) result = ShowUpdatePrompt("发现新的升级包", type, m_productCode);
        } else if (m_newerKind == 1) {
            result = ShowUpdatePrompt("主版本升级", type, m_productCode);
        }
        if (result == kPromptLater) {
            m_localDescription.type = std::to_string(kTypeNextStart);
            SaveLocal(2);
        }
    }
    const std::string shortName = ProductFor(m_productCode).folderShortName;
    // This type starts the updater whatever the answer was. The type is written back because
    // "later" has just stored 10 in the record.
    if (type == kTypeNoExit) {
        m_localDescription.type = std::to_string(kTypeNoExit);
        SaveLocal(2);
        if (!StartUpdater("installnoexit")) {
            ShowMessage("不退出安装，运行Zentor.exe失败！", false);
            // Takes the ready mark off the disk after a failed start; the record in memory stays.
            unlink(m_localDescriptionPath.c_str());
        }
    } else if (result == kPromptNow || result == kPromptForced) {
        // Stored before the start, so if the updater cannot finish, the record still asks for an
        // installation at the next start.
        m_localDescription.type = std::to_string(kTypeNextStart);
        SaveLocal(2);
        std::string package = PackagePath();
        // Only presence is tested here; digest and signature are checked when InstallFile opens
        // the package.
        if (!package.empty() && FileExists(package)) {
            if (!StartUpdater("install")) {
                ShowMessage("升级失败，升级文件损毁，请重新安装" + shortName + "安装包！", false);
                unlink(m_localDescriptionPath.c_str());
            }
        } else {
            ShowMessage("升级失败，请重启" + shortName + "进行升级！", true);
        }
    }
    if (type == kTypeSilent || type == kTypeNextStart) {
        m_localDescription.type = std::to_string(type);
        SaveLocal(2);
    }
}

// The version goes last and is left out when empty, so the command word and product code keep
// their places. True means the updater was started, not that anything was installed.
bool CUpdateJob::StartUpdater(const std::string& commandWord) {
    std::vector<std::string> argv = {ExeFolder() + kUpdaterProgram, commandWord,
                                     std::to_string(m_productCode)};
    if (!m_installedVersion.empty()) argv.push_back(m_installedVersion);
    return SpawnDetached(argv) > 0;
}

// Returns 1 only when the local record asks for an installation and the package passes
// IsPackageReady. Everything else, exceptions included, gives 0.
int32_t CUpdateJob::SetupNewVersion() {
    try {
        if (m_localDescriptionPath.empty() || WorkFolder().empty()) return 0;
        if (!FileExists(m_remoteDescriptionPath) && !FileExists(m_localDescriptionPath)) SeedDescription();
        const uint32_t type = LeadingNumber(m_localDescription.type);
        const uint32_t status = LeadingNumber(m_localDescription.update_status);
        // CompleteSetup leaves status 0, so installers still lying in the work folder are
        // leftovers and can go.
        if (status == 0) {
            DeleteInstallers();
            return 0;
        }
        if (status != 1 || type == 0 || type >= kTypeNoInstall) return 0;
        std::string package = PackagePath();
        struct stat st {};
        // A ready mark without a usable package can never be installed, so the folder is emptied;
        // the record of what is installed is kept.
        if (package.empty() || stat(package.c_str(), &st) != 0 || st.st_size == 0) {
            ClearWorkFolder();
            return 0;
        }
        return IsPackageReady() ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

// With run 1 the package is opened and started, and 1 is returned even if the start failed. With
// another value the attempt is counted and the arguments are checked, but nothing runs.
int32_t CUpdateJob::InstallFile(int32_t run) {
    try {
        if (m_localDescriptionPath.empty() || WorkFolder().empty()) return run == 1 ? 0 : 1;
        uint32_t attempts = LeadingNumber(m_localDescription.down_retry);
        if (attempts < kMaxInstallAttempts) {
            m_localDescription.down_retry = std::to_string(attempts + 1);
            SaveLocal(2);
        } else {
            unlink(m_localDescriptionPath.c_str());
            std::string package = PackagePath();
            if (!package.empty()) unlink(package.c_str());
        }
        const bool silent = LeadingNumber(m_localDescription.type) == kTypeSilent;
        std::vector<std::string> arguments;
        if (silent) arguments.push_back("/S");
        std::string folder = ExeFolder();
        // Built only to measure the length; the installer gets its arguments as separate strings.
        std::string parameters = std::string(silent ? "/S " : "") + "fullpath=" + folder;
        if (parameters.size() <= kMaxParameterText) {
            arguments.push_back("fullpath=" + folder);
        } else {
            ShowMessage("路径过长！", false);
            arguments.push_back("fullpath=");
        }
        if (run != 1) return 1;
        // The package runs from the descriptor its digest and signature were checked on.
        int fd = OpenReadyPackage();
        if (fd < 0) return 0;
        bool started = false;
        // An exception must not skip the close below; it leaves started false and is treated as a
        // failed start.
        try {
            started = RunPackage(fd, arguments, silent);
        } catch (...) {
        }
        close(fd);
        // A silent installer that ran but failed counts as started, so its descriptions stay.
        if (!started) {
            unlink(m_localDescriptionPath.c_str());
            unlink(m_remoteDescriptionPath.c_str());
        }
        return 1;
    } catch (...) {
        return run == 1 ? 0 : 1;
    }
}

bool CUpdateJob::RunPackage(int packageFd, const std::vector<std::string>& arguments, bool silent) {
    // The file needs execute permission for its owner. It is set through the descriptor, so it
    // applies to the file that was checked, whatever the path names now.
    if (fchmod(packageFd, 0700) != 0) return false;
    // The path serves only as argv[0]; the program that runs comes from the descriptor.
    std::vector<std::string> argv = {PackagePath()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    if (!silent) return SpawnFileDetached(packageFd, argv) > 0;
    // A silent installation is marked complete only once its installer has succeeded.
    int status = SpawnFileAndWait(packageFd, argv);
    if (status < 0) return false;
    if (status == 0)
        CompleteSetup();
    else
        UpdateTrace("update: the installer failed with %d\n", status);
    return true;
}

int32_t CUpdateJob::CompleteSetup() {
    try {
        if (m_localDescriptionPath.empty() || WorkFolder().empty()) return 0;
        std::string file;
        // A published description is taken first. With only a local one there is nothing to
        // complete; with neither, the product's seed is used.
        if (FileExists(m_remoteDescriptionPath)) {
            file = m_remoteDescriptionPath;
        } else if (FileExists(m_localDescriptionPath)) {
            return 0;
        } else {
            SeedDescription();
            file = m_localDescriptionPath;
        }
        m_document.SetPath(file);
        if (m_document.Load() == 0) m_remoteDescription = m_document.GetRecord();
        m_remoteDescription.update_status = "0";
        m_document.SetRecord(m_remoteDescription);
        // Must come before the copies below, which take the file's content and with it the status
        // 0.
        m_document.Write(1);
        CopyFileOver(m_remoteDescriptionPath, m_localDescriptionPath);
        // What is installed from now on: only this step writes it.
        if (CopyFileOver(file, m_installedDescriptionPath)) m_installedDescription = m_remoteDescription;
        return 1;
    } catch (...) {
        return 1;
    }
}

}  // namespace kelo::tamsun
