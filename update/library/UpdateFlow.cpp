// The check and download flow: CheckUpdate decides whether the description must be fetched or a package
// download resumed; the 50 ms description timer takes a fetched description over; the 1000 ms package timer
// retries failed downloads, walks through the parts of a split package, joins them and verifies the result
// before the prompt.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/FileHelpers.h"
#include "platform/BoundedFile.h"
#include "platform/Settings.h"
#include "update/library/UpdateDownloader.h"
#include "update/library/UpdateFiles.h"
#include "update/library/UpdateJob.h"
#include "update/library/UpdateProducts.h"
#include "update/library/UpdateSignature.h"

namespace kelo::tamsun {
namespace {

constexpr int32_t kStatusReady = 1;
// Written into the local description's update_status when a fetched description is taken over;
// CheckUpdate then resumes the package, whereas the ready status makes it return 0.
constexpr int32_t kStatusPending = 2;
constexpr int32_t kMaxRetriesBefore = 3;
constexpr size_t kJoinBlock = 4096;

// The address of part k of a split package whose parts run up to last.
std::string PartUrl(const std::string& firstPartUrl, uint32_t k, uint32_t last) {
    // Pads the part number to the width of the last one: for a first address ending in
    // "setup.exe01-12", k = 3 and last = 12 give "setup.exe03-12". Because the number is cut off
    // first, the address of any part serves as the base.
    std::string digits = std::to_string(last);
    std::string number = std::to_string(k);
    if (number.size() < digits.size()) number.insert(0, digits.size() - number.size(), '0');
    return CutAfterExtension(firstPartUrl) + number + "-" + digits;
}

// Builds a task with a complete address, so isFullUrl is set. A text over 255 bytes raises
// length_error instead of being queued cut short; the callers catch it and trace it.
UpdateDownloadTask MakeTask(const std::string& url, const std::string& localPath) {
    UpdateDownloadTask task;
    task.isFullUrl = 1;
    if (!SetTaskText(task.url, url) || !SetTaskText(task.localPath, localPath))
        throw std::length_error("address or path too long for a download task");
    return task;
}

// Appends one whole part at the current position of out, which stays open and belongs to the
// caller. On false, some bytes may already have been written, so the caller has to discard the
// output.
bool AppendFile(int out, const std::string& partPath) {
    struct stat st {};
    int in = OpenBoundedFile(partPath, static_cast<size_t>(-1), st);
    if (in < 0) return false;
    char block[kJoinBlock];
    bool ok = true;
    for (;;) {
        ssize_t n = read(in, block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ok = false;
            break;
        }
        // write may take fewer bytes than asked for, so the rest of the block is offered again
        // until it is all out.
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(out, block + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                close(in);
                return false;
            }
            done += w;
        }
        // A block that is not full marks the end of the file: 10000 bytes arrive as 4096, 4096 and
        // 1808, and the last one ends the loop. A length that is a multiple of 4096 ends with a
        // read of 0.
        if (static_cast<size_t>(n) < sizeof block) break;
    }
    close(in);
    return ok;
}

}  // namespace

// Returns 1 when the flow was stepped, even if that step found nothing to fetch, and 0 when there
// is no build to compare, no work folder, a ready status or an exception. An exception also clears
// the work folder, so later checks do not build on a half-finished state.
int32_t CUpdateJob::CheckUpdate(const int32_t* serverBuild, const char* installedVersion,
                                int32_t productCode) {
    try {
        if (!serverBuild) return 0;
        m_serverBuild = *serverBuild;
        m_installedVersion = installedVersion ? installedVersion : "";
        m_productCode = productCode;
        if (HasProductRow(productCode)) m_descriptionUrl = DescriptionUrl(productCode);
        SplitVersion(m_installedVersion, m_installedMajor, m_installedMinor);
        // No work folder that only this user can change: no update at all.
        if (m_localDescriptionPath.empty() || WorkFolder().empty()) return 0;
        uint32_t status = LeadingNumber(m_localDescription.update_status);
        if (status == kStatusPending) {
            // With a pending status, a remote description at least as new as the server's build
            // still applies, so its package goes on. QueuePackage(0, 2) deletes nothing and keeps
            // the stored targetfile, which may be a later part of a split package. An older
            // description goes through CheckStep instead.
            if (int64_t{LeadingNumber(m_remoteDescription.update_code)} < m_serverBuild)
                CheckStep();
            else
                QueuePackage(0, 2);
        } else if (status == kStatusReady) {
            return 0;
        } else {
            CheckStep();
        }
        return 1;
    } catch (...) {
        ClearWorkFolder();
        return 0;
    }
}

// Fetches a description when the local one is behind the server: local code 118 against build 120
// does so. With local and remote both at 120 and the status pending, it queues the newer package
// instead, without deleting the target. Any other combination does nothing.
void CUpdateJob::CheckStep() {
    if (int64_t{LeadingNumber(m_localDescription.update_code)} < m_serverBuild) {
        FetchDescription();
        return;
    }
    if (int64_t{LeadingNumber(m_remoteDescription.update_code)} != m_serverBuild ||
        LeadingNumber(m_localDescription.update_status) != kStatusPending)
        return;
    if (int32_t which = NewerPackage(); which >= 0) QueuePackage(0, which);
}

void CUpdateJob::FetchDescription() {
    try {
        // A first check on this machine makes the work folder the description goes into.
        if (WorkFolder().empty()) throw std::runtime_error("no work folder");
        // The job kind is set before the task is queued and started, with 0 for a description here
        // and 1 for a package in QueuePackage. The timer then polls the downloader's flags; errors
        // are only traced, so CheckUpdate still returns 1.
        m_downloader->SetJobKind(0);
        m_downloader->AddTask(MakeTask(m_descriptionUrl, m_remoteDescriptionPath));
        m_downloader->Start();
        StartTimer(m_descriptionTimer, kDescriptionPeriodMs, &CUpdateJob::DescriptionTimer);
    } catch (const std::exception& error) {
        UpdateTrace("update: %s\n", error.what());
    }
}

// Runs until the description has arrived or failed, then merges it into the local one and queues a
// package. QueuePackage locks m_jobLock again on this thread, so the lock has to be recursive.
void CUpdateJob::DescriptionTimer() {
    std::lock_guard hold(m_jobLock);
    try {
        if (m_downloader->IsIncomplete()) {
            StopTimer(m_descriptionTimer);
            m_downloader->StopAndReset();
            return;
        }
        if (!m_downloader->IsDescriptionDone()) return;
        bool copied = false;
        // Without a local description the fetched one becomes its starting point; copied remembers
        // this, because the record then has to be taken from the file as well.
        if (!FileExists(m_localDescriptionPath))
            copied = CopyFileOver(m_remoteDescriptionPath, m_localDescriptionPath);
        if (!FileExists(m_remoteDescriptionPath)) {
            StopTimer(m_descriptionTimer);
            return;
        }
        // One document object serves both files in turn. The remote record must be taken out
        // before the path changes, and the local path comes last so that the later Write goes to
        // the local description.
        m_document.SetPath(m_remoteDescriptionPath);
        if (m_document.Load() == 0) m_remoteDescription = m_document.GetRecord();
        if (FileExists(m_localDescriptionPath)) {
            m_document.SetPath(m_localDescriptionPath);
            m_document.Load();
        }
        if (copied) {
            m_localDescription = m_document.GetRecord();
            m_localDescription.patch_ver = "0";
        }
        // Only these fields follow the server; the rest of an existing local record, such as its
        // version fields, keeps its local values for the comparison in NewerPackage.
        m_localDescription.module = m_remoteDescription.module;
        m_localDescription.type = m_remoteDescription.type;
        m_localDescription.mainfile = m_remoteDescription.mainfile;
        m_localDescription.patchfile = m_remoteDescription.patchfile;
        m_localDescription.update_status = std::to_string(kStatusPending);
        m_document.SetRecord(m_localDescription);
        m_document.Write(1);
        // A description for another product is dropped together with the local one that has just
        // been given its fields, so neither is used by a later check.
        if (int64_t{LeadingNumber(m_remoteDescription.module)} != m_productCode) {
            unlink(m_remoteDescriptionPath.c_str());
            unlink(m_localDescriptionPath.c_str());
            StopTimer(m_descriptionTimer);
            return;
        }
        // A new description may name a different package under the same file name, so the finished
        // target is deleted first (1). If nothing is newer, the work folder has no further use.
        if (int32_t which = NewerPackage(); which >= 0)
            QueuePackage(1, which);
        else
            ClearWorkFolder();
        StopTimer(m_descriptionTimer);
    } catch (const std::exception& error) {
        // Not again every 50 ms: the next start tries afresh.
        UpdateTrace("update: %s\n", error.what());
        StopTimer(m_descriptionTimer);
    }
}

int32_t CUpdateJob::DownloadSetupFile(int32_t deleteFirst, int32_t which) {
    try {
        QueuePackage(deleteFirst, which);
    } catch (const std::exception& error) {
        UpdateTrace("update: %s\n", error.what());
    }
    return 0;
}

// Queues one download and starts the timer that watches it. A which of 0 takes the main file and 1
// the patch; any other value keeps the stored targetfile. Errors up to the creation of the folder
// reach the caller, while later ones are only traced.
void CUpdateJob::QueuePackage(int32_t deleteFirst, int32_t which) {
    m_downloader->SetJobKind(1);
    if (which == 0)
        m_localDescription.targetfile = m_localDescription.mainfile;
    else if (which == 1)
        m_localDescription.targetfile = m_localDescription.patchfile;
    // Must come before the paths and the task are built: it sets m_targetName and may replace
    // targetfile with the next part in m_partList.
    PrepareTarget(m_localDescription.targetfile);
    std::string temp = TempFolder();
    if (temp.empty()) throw std::runtime_error("no work folder");
    m_targetPath = temp + m_targetName;
    EnsureFolder(m_targetPath);
    try {
        // The partial file stays, so the download resumes.
        if (deleteFirst) unlink(m_targetPath.c_str());
        std::lock_guard hold(m_jobLock);
        m_downloader->AddTask(MakeTask(m_localDescription.targetfile, m_targetPath));
        m_downloader->Start();
        StartTimer(m_packageTimer, kPackagePeriodMs, &CUpdateJob::PackageTimer);
    } catch (const std::exception& error) {
        UpdateTrace("update: %s\n", error.what());
    }
}

// Works out the part numbers, the part list and the target name, then saves the local description.
// A list that is not empty overrides url with its front entry, which is how retries and later
// parts stay on course; a caller that wants url itself has to clear the list first.
void CUpdateJob::PrepareTarget(std::string url) {
    if (!m_partList.empty()) {
        m_localDescription.targetfile = m_partList.front();
        url = m_partList.front();
    }
    std::string name = LastElement(url);
    m_currentPart = m_lastPart = 0;
    size_t dash = name.rfind('-'), dot = name.rfind('.');
    // In "setup.exe03-12" the dot is at 5 and the dash at 11, so the part is 3, read from position
    // 9, and the last is 12. In "my-setup.exe" the dash comes before the dot, so the package is in
    // one piece.
    if (dash != std::string::npos && dot != std::string::npos && dot < dash) {
        m_lastPart = LeadingNumber(name.substr(dash + 1));
        m_currentPart = dot + 4 < name.size() ? LeadingNumber(name.substr(dot + 4)) : 0;
        // Numbers that do not name a part of the package leave it in one piece.
        if (m_currentPart == 0 || m_currentPart > m_lastPart) m_currentPart = m_lastPart = 0;
    }
    const bool split = m_lastPart != 0;
    if (m_partList.empty()) {
        if (split)
            for (uint32_t k = m_currentPart; k <= m_lastPart; ++k)
                m_partList.push_back(PartUrl(m_localDescription.targetfile, k, m_lastPart));
        else
            m_partList.push_back(CutAfterExtension(m_localDescription.targetfile));
    }
    if (split) {
        std::string digits = std::to_string(m_lastPart);
        std::string number = std::to_string(m_currentPart);
        if (number.size() < digits.size()) number.insert(0, digits.size() - number.size(), '0');
        m_targetName = CutAfterExtension(LastElement(m_localDescription.targetfile)) + number + "-" + digits;
    } else {
        m_targetName = CutAfterExtension(m_localDescription.localfile);
    }
    // Names from the published description become paths only as plain names.
    if (!IsPlainFileName(m_targetName) || !IsPackageFileName(m_localDescription.localfile))
        throw std::invalid_argument("the description names a package that is not a plain file name");
    // Saving here records the part now being fetched, which a later process needs in order to
    // resume. A failure is raised as UpdateFailure, which PackageTimer shows to the user instead
    // of only tracing it.
    if (SaveLocal(3) != 0) {
        ClearWorkFolder();
        throw UpdateFailure("升级失败！请确保 " + m_document.Path() + " 文件有可写权限。");
    }
}

void CUpdateJob::PackageTimer() {
    std::lock_guard hold(m_jobLock);
    try {
        if (m_downloader->IsIncomplete()) {
            StopTimer(m_packageTimer);
            m_downloader->StopAndReset();
            // The count is tested before it is raised, so counting from 0 the values 0, 1, 2 and 3
            // each allow a retry and the fifth failure gives up.
            bool retry = m_packageRetries <= kMaxRetriesBefore;
            ++m_packageRetries;
            if (retry) {
                try {
                    // The 0 for the main file does not restart the package: m_partList still holds
                    // the address that failed, and PrepareTarget puts it in place of the main
                    // file. Nothing is deleted, so the partial file can be resumed.
                    QueuePackage(0, 0);
                } catch (const std::exception& error) {
                    UpdateTrace("update: %s\n", error.what());
                }
            }
            return;
        }
        if (!m_downloader->IsPackageDone()) return;
        StopTimer(m_packageTimer);
        m_downloader->StopAndReset();
        // Both numbers are 0 for a package in one piece, so this branch runs only between parts.
        // Dropping the finished part makes the next one the front entry, which QueuePackage then
        // fetches.
        if (m_currentPart != m_lastPart) {
            m_partList.pop_front();
            if (int32_t which = NewerPackage(); which >= 0)
                QueuePackage(1, which);
            else
                ClearWorkFolder();
            return;
        }
        if (m_lastPart != 0) {
            if (!JoinParts(m_localDescription.localfile)) {
                UpdateTrace("update: the parts could not be joined\n");
                unlink(m_remoteDescriptionPath.c_str());
                unlink(m_localDescriptionPath.c_str());
            }
        } else {
            // The list still holds the address just downloaded; unless it is cleared,
            // PrepareTarget would use that instead of the main or patch file named here.
            m_partList.clear();
            if (m_newerKind == 1)
                PrepareTarget(m_localDescription.mainfile);
            else if (m_newerKind == 2)
                PrepareTarget(m_localDescription.patchfile);
            std::string package = PackagePath();
            if (!package.empty()) MoveFileOver(TempFolder() + m_localDescription.localfile, package);
        }
        // Reached after a failed join too; the check decides from the file itself, and on failure
        // the work folder is cleared and no prompt appears.
        if (!IsPackageReady()) return;
        ShowReadyPackage();
    } catch (const UpdateFailure& failure) {
        ShowMessage(failure.what(), true);
    } catch (const std::exception& error) {
        UpdateTrace("update: %s\n", error.what());
        ClearWorkFolder();
    }
}

// Rebuilds the full part list from the published address, then appends the parts in order to one
// file in the work folder. Each part is deleted once appended, so a join that fails midway cannot
// be repeated from the parts left. On failure the output is removed as well.
bool CUpdateJob::JoinParts(const std::string& localfile) {
    m_partList.clear();
    // A download resumed by a later process has not compared the versions yet.
    if (m_newerKind == 0 && CompareVersions() == 0) IsPatchNewer();
    if (m_newerKind == 1)
        PrepareTarget(m_localDescription.mainfile);
    else if (m_newerKind == 2)
        PrepareTarget(m_localDescription.patchfile);
    std::string folder = WorkFolder();
    if (!IsPackageFileName(localfile) || folder.empty()) return false;
    std::string output = folder + localfile;
    int out = open(output.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) {
        unlink(output.c_str());
        return false;
    }
    auto fail = [&] {
        close(out);
        unlink(output.c_str());
        return false;
    };
    for (size_t count = m_partList.size(); count > 0; --count) {
        std::string name = LastElement(m_partList.front());
        if (!IsPlainFileName(name)) return fail();
        std::string part = folder + "Temp/" + name;
        std::string day = FileCreationDay(part);
        // The first part with a known day sets the reference, and a later part from another day
        // fails the join, since it may come from a different release. The reference is a member
        // and outlasts this call.
        if (!m_referencePartDay.empty() && !day.empty() && day != m_referencePartDay) {
            UpdateTrace("update: part %s is from another day\n", name.c_str());
            return fail();
        }
        if (m_referencePartDay.empty()) m_referencePartDay = day;
        if (!FileExists(part) || !AppendFile(out, part)) return fail();
        unlink(part.c_str());
        m_partList.pop_front();
    }
    // A write error can surface only at close, so the joined file counts as complete only after
    // that succeeds.
    if (close(out) != 0) {
        unlink(output.c_str());
        return false;
    }
    return true;
}

// Takes an open descriptor rather than a path, so both digests come from the very file the caller
// holds. The MD5 must match the description, and the signature must cover a statement containing
// the SHA-256; which chooses the main or the patch signature.
bool CUpdateJob::VerifyLocalFile(int packageFd, const std::string& expectedMd5, const char* which) {
    std::string md5, sha256;
    if (!DigestOpenFile(packageFd, md5, sha256)) return false;
    if (md5 != expectedMd5) {
        UpdateTrace("update: the package's digest does not match\n");
        return false;
    }
    const std::string& signature =
        std::string(which) == "main" ? m_remoteDescription.mainfile_sig : m_remoteDescription.patchfile_sig;
    std::string statement = PackageStatement(m_remoteDescription, which, sha256);
    if (!VerifyStatement(Settings::GetString(kPublicKeySetting, ""), statement, signature)) {
        UpdateTrace("update: the package's signature does not verify\n");
        return false;
    }
    return true;
}

// Returns a descriptor of the verified package, which the caller must close, or -1 after clearing
// the work folder. Reading through that descriptor keeps a caller on the verified file even if the
// path is given to another one.
int CUpdateJob::OpenReadyPackage() {
    const int32_t which = NewerPackage();
    int fd = -1;
    std::string package = PackagePath();
    if (which >= 0 && !package.empty()) {
        // Not through a link, and never blocking on a pipe put in its place.
        struct stat st {};
        fd = OpenBoundedFile(package, static_cast<size_t>(-1), st, O_RDONLY | O_NOFOLLOW);
        // A file owned by another user is refused before its contents are looked at.
        if (fd >= 0 && st.st_uid != getuid()) {
            close(fd);
            fd = -1;
        }
    }
    if (fd >= 0 && !VerifyLocalFile(
                       fd, which == 0 ? m_remoteDescription.mainfile_md5 : m_remoteDescription.patchfile_md5,
                       which == 0 ? "main" : "patch")) {
        close(fd);
        fd = -1;
    }
    if (fd < 0) ClearWorkFolder();
    return fd;
}

// Not a plain query: when the package is absent or fails verification, OpenReadyPackage clears the
// work folder on the way.
bool CUpdateJob::IsPackageReady() {
    int fd = OpenReadyPackage();
    if (fd < 0) return false;
    close(fd);
    return true;
}

// Returns 0 for the main file, 1 for the patch and -1 for neither, the values QueuePackage takes
// as which; m_newerKind uses 1 and 2 for the same choice. A patch is considered only when the main
// versions compare equal.
int32_t CUpdateJob::NewerPackage() {
    int32_t newer = CompareVersions();
    if (newer == 1) return 0;
    if (newer == 0 && IsPatchNewer()) return 1;
    return -1;
}

}  // namespace kelo::tamsun
