#pragma once
// The update job: the one job the update library keeps per process (the library holds one CUpdateJob for
// its exports). It keeps the two descriptions in the product's work folder, one downloader, the two thread
// timers of the download flow, and the prompt and installation steps, which end by starting the updater.
//
// Everything runs on one thread: the exports' caller, whose message loop runs the timers. The downloader's
// worker only transfers and sets flags, which the timers poll.
//
// What the job reaches outside itself goes through three virtual steps (the program's folder, the prompt and
// the message box), so that a test can put the job in a folder of its own and answer for the user.

#include <cstdint>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/WinTypes.h"
#include "update/library/UpdateXmlDocument.h"

namespace kelo::tamsun {

class IUpdateDownloader;

// A failure whose text the package timer shows in a message box.
class UpdateFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Results of ShowUpdatePrompt.
constexpr int32_t kPromptLater = 0;
constexpr int32_t kPromptForced = 1;
constexpr int32_t kPromptNow = 3;

constexpr UINT kDescriptionPeriodMs = 50;
constexpr UINT kPackagePeriodMs = 1000;

// What the setup step recorded as installed, beside the two descriptions in the work folder: the published
// description of the last package set up. No download writes it and clearing the work folder keeps it.
constexpr const char* kInstalledDescriptionName = "Installed.xml";
// Whether a name from the published description may name the package in the work folder: a plain name that
// is none of the job's own files.
bool IsPackageFileName(const std::string& name);

class CUpdateJob {
public:
    CUpdateJob();
    // The library's unload: timers stopped, the downloader shut down.
    virtual ~CUpdateJob();
    CUpdateJob(const CUpdateJob&) = delete;
    CUpdateJob& operator=(const CUpdateJob&) = delete;

    // The library's load: prepares the job for the product code held now.
    void OnLoad();

    // The exports' work (Tamsun.h). None of these throws.
    int32_t SetPrjCode(int32_t productCode);
    int32_t CheckUpdate(const int32_t* serverBuild, const char* installedVersion, int32_t productCode);
    void SetVersion(const std::string& installedVersion);
    int32_t DownloadSetupFile(int32_t deleteFirst, int32_t which);
    int32_t CheckNewSetup();
    int32_t SetupNewVersion();
    int32_t InstallFile(int32_t run);
    int32_t CompleteSetup();

    // Steps, public for tests.
    void PrepareJob();
    void SeedDescription();
    bool JoinParts(const std::string& localfile);
    bool IsPackageReady();
    void ClearWorkFolder();
    // The work folder, made when missing; empty when it cannot be had where no other user can change it.
    std::string WorkFolder();
    std::string TempFolder();
    // The package file in the work folder; empty when the description's localfile is not a package name.
    std::string PackagePath();
    // Opens the package when it is newer than what is installed and its digest and signature verify, read
    // from the descriptor returned (-1 otherwise, and then the work folder is emptied). The caller closes it.
    int OpenReadyPackage();
    // Runs the package's installer from a descriptor OpenReadyPackage gave, so exactly the checked bytes
    // run; a silent installation is waited for and completed. False when it could not be started.
    bool RunPackage(int packageFd, const std::vector<std::string>& arguments, bool silent);
    // The patch level installed: the one the setup step recorded (or the product's seed description
    // names) for the installed main version, else 0.
    std::string InstalledPatch();

    // State, for tests.
    const UpdateDescription& LocalDescription() const { return m_localDescription; }
    const UpdateDescription& RemoteDescription() const { return m_remoteDescription; }
    const std::string& LocalDescriptionPath() const { return m_localDescriptionPath; }
    const std::string& RemoteDescriptionPath() const { return m_remoteDescriptionPath; }
    const std::string& InstalledDescriptionPath() const { return m_installedDescriptionPath; }
    int32_t PackageRetries() const { return m_packageRetries; }
    bool DescriptionTimerRunning() const { return m_descriptionTimer != 0; }
    bool PackageTimerRunning() const { return m_packageTimer != 0; }
    int32_t NewerKind() const { return m_newerKind; }
    const std::deque<std::string>& PartList() const { return m_partList; }
    void SetPartList(std::deque<std::string> parts) { m_partList = std::move(parts); }
    UpdateDescription& MutableLocalDescription() { return m_localDescription; }
    IUpdateDownloader& Downloader() { return *m_downloader; }

protected:
    // The folder of the running program, without its trailing '/'.
    virtual std::string ExeFolder();
    // The prompt: kPromptNow, kPromptLater or kPromptForced.
    virtual int32_t ShowUpdatePrompt(const std::string& notes, int32_t type, int32_t productCode);
    // A message box with the product's message-box caption and an OK button.
    virtual void ShowMessage(const std::string& text, bool errorIcon);

private:
    // The check and download flow.
    void CheckStep();
    void FetchDescription();
    void DescriptionTimer();
    // DownloadSetupFile's steps; a failure to record the target reaches the caller.
    void QueuePackage(int32_t deleteFirst, int32_t which);
    void PrepareTarget(std::string url);
    void PackageTimer();
    // Whether the open package's bytes have the expected MD5 and the publisher's signature.
    bool VerifyLocalFile(int packageFd, const std::string& expectedMd5, const char* which);
    void DeleteInstallers();
    int32_t CompareVersions();
    int32_t IsPatchNewer();
    // The package the published description has newer than the installed build: 0 the main package, 1 the
    // patch, -1 none (CompareVersions, then IsPatchNewer, as both record what they found).
    int32_t NewerPackage();
    void StartTimer(UINT_PTR& timer, UINT periodMs, void (CUpdateJob::*step)());
    void StopTimer(UINT_PTR& timer);

    // The prompt and installation.
    void ShowReadyPackage();
    bool StartUpdater(const std::string& commandWord);
    // Writes the local record into "Update.xml".
    int32_t SaveLocal(int mode);

    int32_t m_productCode = 0;
    std::string m_installedVersion;
    std::string m_installedMajor;
    std::string m_installedMinor;
    int32_t m_serverBuild = 0;
    std::string m_descriptionUrl;
    UpdateDescription m_localDescription;
    UpdateDescription m_remoteDescription;
    CUpdateXmlDocument m_document;
    IUpdateDownloader* m_downloader;  // owned; given back through Shutdown
    std::string m_remoteDescriptionPath;
    std::string m_localDescriptionPath;
    std::string m_installedDescriptionPath;
    UpdateDescription m_installedDescription;
    std::string m_exeFolder;
    int32_t m_newerKind = 0;
    UINT_PTR m_descriptionTimer = 0;
    UINT_PTR m_packageTimer = 0;
    int32_t m_packageRetries = 0;
    std::deque<std::string> m_partList;
    uint32_t m_currentPart = 0;
    uint32_t m_lastPart = 0;
    std::string m_targetName;
    std::string m_targetPath;
    std::string m_referencePartDay;
    std::recursive_mutex m_jobLock;
};

}  // namespace kelo::tamsun
