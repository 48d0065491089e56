/*
 * Carries out one updater run as a side effect of creating a hidden window. The window's creation
 * message starts the job, which loads the update library from the updater's own folder, selects
 * the product, and then completes a setup or closes the client and installs. The job ends by
 * posting a close message, whose handling drops the library and ends the message loop. Closing the
 * client and removing the work folders are free functions that need only the product code and the
 * installation folder, so they also work with no library loaded.
 */
#include "update/updater/Zentor.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/MessageLoop.h"
#include "platform/ProcessList.h"
#include "platform/Settings.h"
#include "platform/WindowFinder.h"
#include "update/library/UpdateFiles.h"
#include "update/library/UpdateProducts.h"

namespace kelo::zentor {
namespace {

constexpr const ClientWindowCloser kFenwoCloser = {"KeloFenwoClassWindow", "KeloFenwo", WM_UPDATER_CLOSE,
                                                   "KeloFenwo"};
constexpr const char* kLibraryFile = "/Tamsun.dll";
constexpr const char* kMenuVersion = "5.50.250";

// The test menu's commands.
constexpr WPARAM kCommandExit = 105;
constexpr WPARAM kCommandClose = 110;
constexpr WPARAM kCommandCheck = 111;
constexpr WPARAM kCommandInstall = 112;
constexpr WPARAM kCommandComplete = 113;

// The updater has no window to show a message in: the texts go to standard error.
void ShowMessage(const std::string& text) {
    fprintf(stderr, "Zentor: %s\n", text.c_str());
}

// A lookup that yields null leaves the pointer null. Every call through these pointers tests it
// first, so an export that is absent skips its step instead of crashing.
template <class Proc>
void Bind(const DynamicLibrary& module, const char* name, Proc& out) {
    out = reinterpret_cast<Proc>(module.GetProcAddress(name));
}

}  // namespace

// Missing arguments keep their defaults, and atoi turns a product code that is not a number into
// 0. The words are compared exactly: "Install" sets none of the flags, so such a run loads the
// library and ends without installing.
UpdaterCommandLine ParseCommandLine(int argc, char** argv) {
    UpdaterCommandLine command;
    if (argc > 1) command.word = argv[1];
    if (argc > 2) command.productCode = atoi(argv[2]);
    if (argc > 3) command.version = argv[3];
    command.finish = command.word == "finish";
    command.install = command.word == "install" || command.word == "installnoexit";
    command.noExit = command.word == "installnoexit";
    return command;
}

const ClientWindowCloser* CloserFor(int32_t productCode) {
    return productCode == tamsun::kProductCode ? &kFenwoCloser : nullptr;
}

void CloseClient(int32_t productCode, const std::string& ownFolder) {
    const ClientWindowCloser* closer = CloserFor(productCode);
    if (!closer) return;
    EnumWindows([closer](HWND window) {
        std::string className, title;
        if (GetClassName(window, className) && GetWindowText(window, title) &&
            className == closer->windowClass && title == closer->windowTitle) {
            LRESULT ignored = 0;
            // A send that fails or times out is only traced, because the process checks below deal
            // with a client that did not close.
            if (!SendMessageTimeout(window, closer->closeMessage, 1, 0, SMTO_ABORTIFHUNG, kCloseSendTimeoutMs,
                                    &ignored))
                tamsun::UpdateTrace("Zentor: the client did not answer the close message\n");
        }
        return true;
    });
    // Only the client of this installation, and only this user's.
    const std::string program = ownFolder + "/" + closer->programName;
    // With the defaults a hung client with one window costs 3000 ms for the send and 10 checks of
    // 500 ms, about 8 seconds in all. The loop stops early once no process runs the program.
    const int waits = static_cast<int>(Settings::GetIntInRange("UpdaterCloseWaits", kCloseWaits, 1, 7200));
    for (int i = 0; i < waits && !FindProcessesByPath(program).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(kCloseWaitMs));
    // The processes are listed afresh, so one that ended during the waits is not signalled.
    for (pid_t pid : FindProcessesByPath(program)) {
        if (pid == getpid()) continue;
        tamsun::UpdateTrace("Zentor: ending client process %d\n", static_cast<int>(pid));
        TerminateProcess(pid);
    }
}

void RemoveWorkFolders(int32_t productCode, const std::string& ownFolder) {
    // Nothing is deleted through a folder (or a link) another user could have put in the way.
    std::string folder = tamsun::GuardedWorkFolder(productCode, ownFolder, false);
    // With an empty folder the paths below would become relative, and "Temp" in the current
    // directory would be removed.
    if (folder.empty()) return;
    tamsun::DeleteMatchingFiles(folder, "*.*");
    // rmdir refuses a folder that still has entries, so the order runs from the innermost
    // outwards. A partial download left in Temp keeps Temp, the work folder and the Kelo folder in
    // place.
    rmdir((folder + "Temp").c_str());
    rmdir(folder.substr(0, folder.size() - 1).c_str());
    std::string kelo = tamsun::KeloDataFolder();
    if (!kelo.empty()) rmdir(kelo.substr(0, kelo.size() - 1).c_str());
}

ZentorMainWindow::ZentorMainWindow(UpdaterCommandLine command, std::string ownFolder)
    : m_command(std::move(command)), m_ownFolder(std::move(ownFolder)) {
    OnMessage(WM_CREATE, [this](WPARAM, LPARAM) -> LRESULT {
        RunJob();
        return 0;
    });
    OnMessage(WM_DESTROY, [this](WPARAM, LPARAM) -> LRESULT {
        // The module and the pointers into it are dropped together, so no pointer outlasts the
        // library.
        m_library = UpdateLibrary{};
        PostQuitMessage(0);
        return 0;
    });
    OnMessage(WM_COMMAND, [this](WPARAM wParam, LPARAM) -> LRESULT {
        OnCommand(wParam & 0xFFFF);
        return 0;
    });
}

ZentorMainWindow::~ZentorMainWindow() {
    m_library = UpdateLibrary{};
}

void ZentorMainWindow::EndProgram() {
    // Posted rather than sent: the job runs inside the window's creation, and the close must wait
    // until the message loop takes it.
    PostMessage(GetHwnd(), WM_CLOSE, 0, 0);
}

bool ZentorMainWindow::LoadUpdateLibrary() {
    std::string path = m_ownFolder + kLibraryFile;
    m_library.module = DynamicLibrary::Load(path);
    if (!m_library.module) {
        // errno is copied before the calls that build the message can change it.
        int error = errno;
        char text[1024];
        snprintf(text, sizeof text, "装入%s失败，错误代码=%d", NativeModuleName(path).c_str(), error);
        ShowMessage(text);
        tamsun::UpdateTrace("Zentor: %s\n", DynamicLibrary::LastError().c_str());
        return false;
    }
    const DynamicLibrary& module = *m_library.module;
    Bind(module, "SetPrjCode", m_library.setPrjCode);
    Bind(module, "DownloadSetupFile", m_library.downloadSetupFile);
    Bind(module, "CheckNewSetup", m_library.checkNewSetup);
    Bind(module, "SetupNewVersion", m_library.setupNewVersion);
    Bind(module, "CompleteSetup", m_library.completeSetup);
    Bind(module, "InstallFile", m_library.installFile);
    Bind(module, "CheckUpdate", m_library.checkUpdate);
    Bind(module, "SetVersion", m_library.setVersion);
    // The product comes first, since selecting it sets the description paths the later calls work
    // with.
    if (m_library.setPrjCode) m_lastResult = m_library.setPrjCode(m_command.productCode);
    if (!m_command.version.empty() && m_library.setVersion) m_library.setVersion(m_command.version);
    return true;
}

void ZentorMainWindow::RunJob() {
    bool loaded = LoadUpdateLibrary();
    if (m_command.finish && m_library.completeSetup) {
        m_lastResult = m_library.completeSetup();
        // A zero result falls through, but "finish" never sets the install flag, so the run still
        // ends below without installing.
        if (m_lastResult != 0) {
            EndProgram();
            return;
        }
    }
    if (!loaded) {
        ShowMessage("LoadDll Error!");
        EndProgram();
        return;
    }
    if (m_command.install) {
        if (!m_command.noExit) CloseClient(m_command.productCode, m_ownFolder);
        // The install starts only when the library reports a package waiting; otherwise the last
        // result stays as it was.
        if (m_library.setupNewVersion && m_library.setupNewVersion() != 0 && m_library.installFile)
            m_lastResult = m_library.installFile(1);
    }
    EndProgram();
}

void ZentorMainWindow::OnCommand(WPARAM id) {
    switch (id) {
        case kCommandExit:
            Destroy();
            break;
        case kCommandClose:
            if (m_library.completeSetup) CloseClient(m_command.productCode, m_ownFolder);
            break;
        case kCommandCheck:
            if (m_library.checkUpdate) {
                int32_t build = 0;
                m_lastResult = m_library.checkUpdate(&build, kMenuVersion, m_command.productCode);
            }
            break;
        case kCommandInstall:
            if (m_library.setupNewVersion && m_library.setupNewVersion() != 0 && m_library.installFile)
                m_lastResult = m_library.installFile(1);
            break;
        case kCommandComplete:
            if (m_library.completeSetup) m_lastResult = m_library.completeSetup();
            break;
        default:
            break;
    }
}

}  // namespace kelo::zentor
