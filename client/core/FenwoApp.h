#pragma once
// The client's application object: the start-up as a single instance per logon session. A second start
// hands its argument (a SchemeCommand) or a show request to the running client's window and ends.

#include <memory>
#include <optional>
#include <string>

#include "client/core/FrameServices.h"
#include "foundation/InstallPaths.h"
#include "platform/NamedMutex.h"
#include "platform/WinTypes.h"

namespace kelo {

class CFenwoFrame;

class CFenwoApp {
public:
    // How InitInstance ended, for the process's exit code: kAnotherInstance when the running client took
    // the argument or the show request (or its window answered and there was nothing to hand over).
    enum class StartResult { kRunning, kAnotherInstance, kFailed };

    explicit CFenwoApp(FrameServiceFactories factories);
    ~CFenwoApp();
    CFenwoApp(const CFenwoApp&) = delete;
    CFenwoApp& operator=(const CFenwoApp&) = delete;

    // The one running application object of the process, or null.
    static CFenwoApp* Instance();
    // Called by the main window's destructor.
    static void MainWindowDeleted(CFenwoFrame* frame);

    // The optional command-line argument (none: the client was started plainly).
    void SetArgument(std::optional<std::string> argument) { m_argument = std::move(argument); }

    // The start-up; false ends the program (after ExitInstance).
    bool InitInstance();
    // Closes the instance mutex when held; returns the exit code.
    int ExitInstance(int exitCode);
    // True when another client holds the mutex and this process is to end.
    bool CheckRunningInstance();

    StartResult GetStartResult() const { return m_startResult; }
    // Why the start-up failed, for the user; empty when there is nothing to say.
    const std::string& StartError() const { return m_startError; }
    CInstallPaths& Paths() { return m_paths; }
    CFenwoFrame* MainWindow() const { return m_mainWindow; }
    bool HoldsInstanceMutex() const { return m_mutex != nullptr; }

private:
    void ReleaseMutex();

    FrameServiceFactories m_factories;
    std::unique_ptr<NamedMutex> m_mutex;
    bool m_mutexTaken = false;  // another holder had it (or it could not be had at all)
    COPYDATASTRUCT m_forward;
    std::string m_forwardText;
    CInstallPaths m_paths;
    CFenwoFrame* m_mainWindow = nullptr;  // deletes itself with its window
    std::optional<std::string> m_argument;
    StartResult m_startResult = StartResult::kFailed;
    std::string m_startError;
    bool m_handedOver = false;  // the running client's window answered the probe (and took the forward)
};

// The EnumWindows step of the second-instance check: probes one window; stores it and answers false (stop)
// when it answers the ClientProbeMessage with the message's own number.
bool FindClientWindowProc(HWND window, HWND* result);

// The install-paths helper of the running application (a process-wide one when there is none).
CInstallPaths& ClientPaths();

}  // namespace kelo
