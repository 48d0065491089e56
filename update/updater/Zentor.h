#pragma once
// Zentor, the updater program: started by the update library with "install" or "installnoexit", by an
// installer with "finish", or by an uninstaller with "uninst". It loads the update library from its own
// folder, selects the product, and completes an installation, or closes the running client (through the
// client's window, ending what is left of it) and has the library install the package, or removes the
// product's update work folders.

#include <sys/types.h>

#include <memory>
#include <string>

#include "platform/DynamicLibrary.h"
#include "platform/MessageWindow.h"
#include "update/library/Tamsun.h"

namespace kelo::zentor {

// The command line: the command word, the product code and the optional version.
struct UpdaterCommandLine {
    std::string word;
    int32_t productCode = 0;
    std::string version;
    bool finish = false;
    bool install = false;
    bool noExit = false;
};
UpdaterCommandLine ParseCommandLine(int argc, char** argv);

// What closes the client of a product: its window's class and title, the private close message, and the
// program file (in the updater's own folder).
struct ClientWindowCloser {
    const char* windowClass;
    const char* windowTitle;
    UINT closeMessage;
    const char* programName;
};
constexpr UINT WM_UPDATER_CLOSE = 0x7F0;
const ClientWindowCloser* CloserFor(int32_t productCode);

// Waits of the close: the send's time-out, then up to this many checks this far apart. The number of
// checks is the setting "UpdaterCloseWaits" (a client that saves a lot on a slow machine needs more).
constexpr UINT kCloseSendTimeoutMs = 3000;
constexpr int kCloseWaits = 10;
constexpr int kCloseWaitMs = 500;

// Sends the close message to every client window, waits for the client's processes to end, and ends those
// of this user that still run the client program of this installation.
void CloseClient(int32_t productCode, const std::string& ownFolder);

// "uninst": deletes the files in the work folder and removes its Temp folder, the work folder and the
// Kelo folder, each only when empty.
void RemoveWorkFolders(int32_t productCode, const std::string& ownFolder);

// The library's exports the updater binds (all but Release).
struct UpdateLibrary {
    std::unique_ptr<DynamicLibrary> module;
    tamsun::SetPrjCodeProc setPrjCode = nullptr;
    tamsun::DownloadSetupFileProc downloadSetupFile = nullptr;
    tamsun::CheckNewSetupProc checkNewSetup = nullptr;
    tamsun::SetupNewVersionProc setupNewVersion = nullptr;
    tamsun::CompleteSetupProc completeSetup = nullptr;
    tamsun::InstallFileProc installFile = nullptr;
    tamsun::CheckUpdateProc checkUpdate = nullptr;
    tamsun::SetVersionProc setVersion = nullptr;
};

// The hidden main window, whose creation runs the job.
class ZentorMainWindow : public MessageWindow {
public:
    ZentorMainWindow(UpdaterCommandLine command, std::string ownFolder);
    ~ZentorMainWindow() override;

private:
    void RunJob();
    bool LoadUpdateLibrary();
    void OnCommand(WPARAM id);
    void EndProgram();

    UpdaterCommandLine m_command;
    std::string m_ownFolder;
    UpdateLibrary m_library;
    int32_t m_lastResult = 0;
};

}  // namespace kelo::zentor
