/*
 * Holds the state of one update job: it finds and loads the description files in the product's
 * work folder and supplies the path, version, timer and save helpers that the other steps build
 * on. PrepareJob has to succeed first, since it sets the file paths; while they are empty,
 * SaveLocal refuses to write. Steps work on the records in memory, and a change reaches the disk
 * only when it is saved. The version comparisons need the parts that SetVersion splits, so
 * SetVersion must run before them.
 */
#include "update/library/UpdateJob.h"

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <cerrno>

#include "foundation/FileHelpers.h"
#include "platform/MessageLoop.h"
#include "update/library/UpdateDownloader.h"
#include "update/library/UpdateFiles.h"
#include "update/library/UpdateProducts.h"
#include "update/library/UpdatePrompt.h"

namespace kelo::tamsun {

CUpdateJob::CUpdateJob() : m_downloader(new CUpdateDownloader) {}

// The timers go first because their callbacks use this object and its downloader. The downloader
// is not deleted here: Shutdown takes it back.
CUpdateJob::~CUpdateJob() {
    StopTimer(m_descriptionTimer);
    StopTimer(m_packageTimer);
    m_downloader->Shutdown();
}

void CUpdateJob::OnLoad() {
    PrepareJob();
}

std::string CUpdateJob::ExeFolder() {
    return ProgramFolderPath();
}

int32_t CUpdateJob::ShowUpdatePrompt(const std::string& notes, int32_t type, int32_t productCode) {
    const ProductRow& row = ProductFor(productCode);
    return RunUpdatePrompt({row.promptCaption, row.promptHeadline, row.forcedText}, notes, type);
}

void CUpdateJob::ShowMessage(const std::string& text, bool errorIcon) {
    ShowMessageBox(text, ProductFor(m_productCode).messageCaption, errorIcon);
}

// The description files share the folder with the package, so a package under one of their names
// would overwrite the job's own records.
bool IsPackageFileName(const std::string& name) {
    return IsPlainFileName(name) && name != "Update.xml" && name != "Update.bk" &&
           name != kInstalledDescriptionName;
}

// Worked out anew on each call, so a changed product code takes effect at once. Unlike the check
// in PrepareJob, this may create the folder.
std::string CUpdateJob::WorkFolder() {
    return GuardedWorkFolder(m_productCode, ExeFolder(), true);
}

std::string CUpdateJob::TempFolder() {
    std::string folder = WorkFolder();
    return folder.empty() ? folder : folder + "Temp/";
}

// Callers must test for an empty result before using it. A path returned here does not mean that
// the file exists.
std::string CUpdateJob::PackagePath() {
    if (!IsPackageFileName(m_localDescription.localfile)) return {};
    std::string folder = WorkFolder();
    return folder.empty() ? folder : folder + m_localDescription.localfile;
}

// A record counts only if its main version equals the installed one. After a move to another main
// version, a recorded patch 7 belongs to the old one and is passed over; without a matching seed
// the answer is "0".
std::string CUpdateJob::InstalledPatch() {
    auto forInstalledVersion = [&](const UpdateDescription& record) {
        return !record.main_ver.empty() &&
               CompareVersionNumbers(m_installedMajor, m_installedMinor, record.main_ver) == 0;
    };
    if (forInstalledVersion(m_installedDescription)) return m_installedDescription.patch_ver;
    // Nothing set up here yet: the product's own seed says what its installer put down.
    std::string seed = ExeFolder() + "/Update/Update.xml";
    if (FileExists(seed)) {
        CUpdateXmlDocument document;
        document.SetPath(seed);
        if (document.Load() == 0 && forInstalledVersion(document.GetRecord()))
            return document.GetRecord().patch_ver;
    }
    return "0";
}

// The paths are cleared first and set only after the folder has been checked and scanned. Each
// early return therefore leaves them empty, which is how later steps know that the job cannot be
// used.
void CUpdateJob::PrepareJob() {
    m_exeFolder.clear();
    m_remoteDescriptionPath.clear();
    m_localDescriptionPath.clear();
    m_installedDescriptionPath.clear();
    m_serverBuild = 0;
    // Only checked here: the library's load prepares a job for product 0, whose folder is not made.
    std::string folder = GuardedWorkFolder(m_productCode, ExeFolder(), false);
    if (folder.empty()) return;
    // Descriptions that were left read-only must be writable again.
    if (DIR* dir = opendir(folder.c_str())) {
        int found = 0;
        // readdir returns null both at the end and on an error, and only errno tells them apart.
        // It is cleared again after each entry, since the calls in the loop may set it.
        errno = 0;
        while (dirent* item = readdir(dir)) {
            if (fnmatch("*.xml", item->d_name, 0) != 0) continue;
            struct stat st {};
            std::string path = folder + item->d_name;
            // lstat does not follow links, so a symbolic link fails the regular-file test and its
            // target's permissions stay as they are.
            if (lstat(path.c_str(), &st) != 0) {
                closedir(dir);
                return;
            }
            if (S_ISREG(st.st_mode)) MakeWritable(path);
            ++found;
            errno = 0;
        }
        // Kept before closedir, which may change errno.
        int error = errno;
        closedir(dir);
        if (error != 0) {
            UpdateTrace("Could not find next file.\n");
            return;
        }
        UpdateTrace(found ? "Copied all text files.\n" : "No text files found.\n");
    } else if (errno != ENOENT) {
        return;
    } else {
        UpdateTrace("No text files found.\n");
    }
    m_remoteDescriptionPath = folder + "Update.bk";
    m_localDescriptionPath = folder + "Update.xml";
    m_installedDescriptionPath = folder + kInstalledDescriptionName;
    if (!FileExists(m_remoteDescriptionPath)) UpdateTrace("No text files found.\n");
    m_exeFolder = ExeFolder();
    // This also fails when the folder already exists, so a failure is only traced.
    if (mkdir((m_exeFolder + "/Update").c_str(), 0755) != 0) UpdateTrace("Could not create new directory.\n");
    if (FileExists(m_remoteDescriptionPath)) {
        m_document.SetPath(m_remoteDescriptionPath);
        if (m_document.Load() == 0) m_remoteDescription = m_document.GetRecord();
    }
    if (FileExists(m_localDescriptionPath)) {
        m_document.SetPath(m_localDescriptionPath);
        if (m_document.Load() == 0) m_localDescription = m_document.GetRecord();
    }
    // Reset so that a missing or unreadable file cannot leave the record of a product prepared
    // earlier.
    m_installedDescription = UpdateDescription{};
    if (FileExists(m_installedDescriptionPath)) {
        CUpdateXmlDocument installed;
        installed.SetPath(m_installedDescriptionPath);
        if (installed.Load() == 0) m_installedDescription = installed.GetRecord();
    }
}

// An existing local description is left alone, because it may hold a pending installation. Only
// the file is made; the record in memory is not loaded from it.
void CUpdateJob::SeedDescription() {
    std::string folder = WorkFolder();
    if (folder.empty()) return;
    std::string target = folder + "Update.xml";
    if (!FileExists(target)) CopyFileOver(ExeFolder() + "/Update/Update.xml", target);
}

// The result is the same whether or not PrepareJob succeeded; a failure shows only in the empty
// paths.
int32_t CUpdateJob::SetPrjCode(int32_t productCode) {
    m_productCode = productCode;
    try {
        PrepareJob();
    } catch (...) {
    }
    return 47;
}

void CUpdateJob::SetVersion(const std::string& installedVersion) {
    m_installedVersion = installedVersion;
    SplitVersion(m_installedVersion, m_installedMajor, m_installedMinor);
}

// Answers from the record in memory, without reading the file.
int32_t CUpdateJob::CheckNewSetup() {
    return static_cast<int32_t>(LeadingNumber(m_localDescription.update_status));
}

int32_t CUpdateJob::CompareVersions() {
    int32_t result = CompareVersionNumbers(m_installedMajor, m_installedMinor, m_remoteDescription.main_ver);
    // A negative result leaves m_newerKind as it was. A result of 1 selects the main version
    // prompt in ShowReadyPackage.
    if (result >= 0) m_newerKind = result == 1 ? 1 : 0;
    return result;
}

// With 5 installed and 7 published it records 2; with equal levels, 0. Either way it overwrites
// what CompareVersions recorded, so calling it after a newer main version was found would lose
// that finding.
int32_t CUpdateJob::IsPatchNewer() {
    // Against what is installed, not against the local description, which a download may have made anew.
    if (LeadingNumber(InstalledPatch()) < LeadingNumber(m_remoteDescription.patch_ver)) {
        m_newerKind = 2;
        return 1;
    }
    m_newerKind = 0;
    return 0;
}

void CUpdateJob::ClearWorkFolder() {
    std::string folder = WorkFolder();
    // InstalledPatch still needs the installed record after the folder is emptied.
    if (!folder.empty()) DeleteMatchingFiles(folder, "*.*", kInstalledDescriptionName);
}

void CUpdateJob::DeleteInstallers() {
    std::string folder = WorkFolder();
    if (!folder.empty()) DeleteMatchingFiles(folder, "*.exe");
}

// A running timer is stopped first, so one variable never stands for two timers. The callback
// holds this object, which must outlive the timer.
void CUpdateJob::StartTimer(UINT_PTR& timer, UINT periodMs, void (CUpdateJob::*step)()) {
    StopTimer(timer);
    timer = SetThreadTimer(periodMs, [this, step](UINT_PTR) { (this->*step)(); });
}

// Zero means not running, so stopping twice does no harm.
void CUpdateJob::StopTimer(UINT_PTR& timer) {
    if (timer) KillThreadTimer(timer);
    timer = 0;
}

// The document object is shared with the loading steps, so path and record are both set before
// each write.
int32_t CUpdateJob::SaveLocal(int mode) {
    if (m_localDescriptionPath.empty()) return EINVAL;
    m_document.SetPath(m_localDescriptionPath);
    m_document.SetRecord(m_localDescription);
    return m_document.Write(mode);
}

}  // namespace kelo::tamsun
