#include "client/core/FenwoApp.h"

#include "client/core/FenwoFrame.h"
#include "platform/MessageWindow.h"
#include "platform/RuntimeFolder.h"
#include "platform/Trace.h"
#include "platform/WindowFinder.h"

namespace kelo {
namespace {

constexpr UINT kProbeTimeoutMs = 10000;
constexpr UINT kForwardTimeoutMs = 0xFFFFFFFE;  // the running client takes what time it needs

CFenwoApp* g_app = nullptr;

}  // namespace

CFenwoApp::CFenwoApp(FrameServiceFactories factories) : m_factories(std::move(factories)) {
    g_app = this;
}

CFenwoApp::~CFenwoApp() {
    delete m_mainWindow;  // the window normally ends with the process; here that is now
    ReleaseMutex();
    if (g_app == this) g_app = nullptr;
}

CFenwoApp* CFenwoApp::Instance() {
    return g_app;
}

void CFenwoApp::MainWindowDeleted(CFenwoFrame* frame) {
    if (g_app && g_app->m_mainWindow == frame) g_app->m_mainWindow = nullptr;
}

CInstallPaths& ClientPaths() {
    if (g_app) return g_app->Paths();
    static CInstallPaths fallback;
    return fallback;
}

void CFenwoApp::ReleaseMutex() {
    m_mutex.reset();
}

bool CFenwoApp::InitInstance() {
    m_startResult = StartResult::kFailed;
    m_startError.clear();
    m_handedOver = false;
    if (!m_paths.InstallFolderExists()) {
        Trace("client: the install folder %s does not exist", m_paths.GetInstallFolder());
        return false;
    }
    // Its settings, packages and downloads lie there: none may be in a folder another user can change.
    for (auto folderOf :
         {&CInstallPaths::GetTempFolder, &CInstallPaths::GetWidgetsFolder, &CInstallPaths::GetConfigFolder}) {
        std::string folder;
        (m_paths.*folderOf)(folder);
        if (folder.empty()) {
            m_startError = "a folder of the install folder " + std::string(m_paths.GetInstallFolder()) +
                           " is one other users could change";
            return false;
        }
    }
    bool alreadyExists = false;
    m_mutex = NamedMutex::Create(kClientProbeName, &alreadyExists);
    // Without the lock nobody can tell whether another client runs: that is no hand-over but a failure.
    if (!m_mutex) {
        std::string problem = RuntimeFolderProblem();
        m_startError = "cannot take the single-instance lock: " +
                       (problem.empty() ? std::string("its lock file cannot be opened") : problem);
        Trace("client: %s", m_startError.c_str());
        return false;
    }
    m_mutexTaken = alreadyExists;
    if (CheckRunningInstance()) {
        ReleaseMutex();
        if (m_handedOver) {
            m_startResult = StartResult::kAnotherInstance;
        } else {
            m_startError =
                "another KeloFenwo holds the single-instance lock, but its window did not answer; "
                "nothing was handed over";
            Trace("client: %s", m_startError.c_str());
        }
        return false;
    }
    m_mainWindow = new CFenwoFrame(m_factories);
    if (m_mainWindow->CreateFrame()) {
        m_startResult = StartResult::kRunning;
        return true;
    }
    ReleaseMutex();
    delete m_mainWindow;
    m_mainWindow = nullptr;
    return false;
}

int CFenwoApp::ExitInstance(int exitCode) {
    ReleaseMutex();
    return exitCode;
}

bool FindClientWindowProc(HWND window, HWND* result) {
    LRESULT answer = 0;
    UINT probe = ClientProbeMessage();
    if (!SendMessageTimeout(window, probe, 0, 0, SMTO_ABORTIFHUNG | SMTO_BLOCK, kProbeTimeoutMs, &answer))
        return true;
    if (answer != static_cast<LRESULT>(probe)) return true;
    *result = window;
    return false;
}

bool CFenwoApp::CheckRunningInstance() {
    bool running = m_mutexTaken;
    HWND found = nullptr;
    // Only when another client holds the mutex is its window searched: a first instance never acts on its
    // argument.
    if (running) EnumWindows([&found](HWND window) { return FindClientWindowProc(window, &found); });
    if (m_argument) {
        size_t scheme = m_argument->find("://");
        if (scheme == std::string::npos || scheme == 0) {
            m_handedOver = found != nullptr;  // nothing to hand over, and the client is there
            return found != nullptr || running;
        }
        m_forwardText = *m_argument;
        m_forward.dwData = 0;
        m_forward.cbData = static_cast<DWORD>(m_forwardText.size() + 1);  // with the zero byte
        m_forward.lpData = m_forwardText.data();
    } else {
        m_forward.dwData = 1;
        m_forward.cbData = 0;
        m_forward.lpData = nullptr;
    }
    if (!found) return running;
    // Waits as long as the running client takes, but learns whether the message reached it at all.
    LRESULT answer = 0;
    m_handedOver = SendMessageTimeout(found, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&m_forward),
                                      SMTO_NORMAL, kForwardTimeoutMs, &answer) != 0;
    return true;
}

}  // namespace kelo
