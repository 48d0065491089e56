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

std::string CUpdateJob::WorkFolder() {
    return UpdateWorkFolder(m_productCode, ExeFolder());
}

std::string CUpdateJob::PackagePath() {
    if (!IsPlainFileName(m_localDescription.localfile)) return {};
    return WorkFolder() + m_localDescription.localfile;
}

void CUpdateJob::PrepareJob() {
    m_exeFolder.clear();
    m_remoteDescriptionPath.clear();
    m_localDescriptionPath.clear();
    m_serverBuild = 0;
    std::string folder = WorkFolder();
    if (folder.empty()) return;
    // Descriptions that were left read-only must be writable again.
    if (DIR* dir = opendir(folder.c_str())) {
        int found = 0;
        errno = 0;
        while (dirent* item = readdir(dir)) {
            if (fnmatch("*.xml", item->d_name, 0) != 0) continue;
            struct stat st {};
            std::string path = folder + item->d_name;
            if (lstat(path.c_str(), &st) != 0) {
                closedir(dir);
                return;
            }
            if (S_ISREG(st.st_mode)) chmod(path.c_str(), (st.st_mode & 07777) | S_IWUSR);
            ++found;
            errno = 0;
        }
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
    if (!FileExists(m_remoteDescriptionPath)) UpdateTrace("No text files found.\n");
    m_exeFolder = ExeFolder();
    if (mkdir((m_exeFolder + "/Update").c_str(), 0755) != 0) UpdateTrace("Could not create new directory.\n");
    if (FileExists(m_remoteDescriptionPath)) {
        m_document.SetPath(m_remoteDescriptionPath);
        if (m_document.Load() == 0) m_remoteDescription = m_document.GetRecord();
    }
    if (FileExists(m_localDescriptionPath)) {
        m_document.SetPath(m_localDescriptionPath);
        if (m_document.Load() == 0) m_localDescription = m_document.GetRecord();
    }
}

void CUpdateJob::SeedDescription() {
    std::string folder = WorkFolder();
    MakeWorkFolder(folder);
    std::string target = folder + "Update.xml";
    if (!FileExists(target)) CopyFileOver(ExeFolder() + "/Update/Update.xml", target);
}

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

int32_t CUpdateJob::CheckNewSetup() {
    return static_cast<int32_t>(LeadingNumber(m_localDescription.update_status));
}

int32_t CUpdateJob::CompareVersions() {
    int32_t result = CompareVersionNumbers(m_installedMajor, m_installedMinor, m_remoteDescription.main_ver);
    if (result >= 0) m_newerKind = result == 1 ? 1 : 0;
    return result;
}

int32_t CUpdateJob::IsPatchNewer() {
    if (LeadingNumber(m_localDescription.patch_ver) < LeadingNumber(m_remoteDescription.patch_ver)) {
        m_newerKind = 2;
        return 1;
    }
    m_newerKind = 0;
    return 0;
}

void CUpdateJob::ClearWorkFolder() {
    DeleteMatchingFiles(WorkFolder(), "*.*");
}

void CUpdateJob::DeleteInstallers() {
    DeleteMatchingFiles(WorkFolder(), "*.exe");
}

void CUpdateJob::StartTimer(UINT_PTR& timer, UINT periodMs, void (CUpdateJob::*step)()) {
    StopTimer(timer);
    timer = SetThreadTimer(periodMs, [this, step](UINT_PTR) { (this->*step)(); });
}

void CUpdateJob::StopTimer(UINT_PTR& timer) {
    if (timer) KillThreadTimer(timer);
    timer = 0;
}

int32_t CUpdateJob::SaveLocal(int mode) {
    m_document.SetPath(m_localDescriptionPath);
    m_document.SetRecord(m_localDescription);
    return m_document.Write(mode);
}

}  // namespace kelo::tamsun
