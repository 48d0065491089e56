/*
 * Makes the process either the one running engine or a messenger to it, depending on who holds the
 * named mutex. The first process parses its command line, creates the main frame and then writes
 * the window handle into shared memory; a later one polls that memory and forwards its command
 * line. Run may follow only when InitInstance returned true.
 */
#include "engine/KeloWidgetApp.h"

#include "engine/SettingsMoviePage.h"

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/MessageLoop.h"
#include "platform/Trace.h"

namespace kelo {

namespace {

// 100 attempts with 50 ms between them make a later process wait about 5 seconds.
constexpr int kHandOverAttempts = 100;
constexpr int kHandOverWaitMs = 50;

std::string MappingName(const EngineInstanceGuard& guard) {
    return guard.mutexName + ".MapFile";
}

}  // namespace

bool OpenWindowMapping(EngineInstanceGuard& guard) {
    // The waiting loop calls this on each attempt; a block once opened is kept.
    if (guard.mapping) return true;
    guard.mapping = guard.firstInstance ? SharedMemory::Create(MappingName(guard), kEngineMappingSize)
                                        : SharedMemory::Open(MappingName(guard), kEngineMappingSize);
    return guard.mapping != nullptr;
}

void ForwardCommandLine(size_t length, HWND target, const char* text) {
    // lpData is not const, hence the copy. SendMessage returns only after the receiver has handled
    // the message, so the local buffer lives long enough.
    std::vector<char> copy(text, text + length);
    COPYDATASTRUCT data;
    data.dwData = 0;
    data.cbData = static_cast<DWORD>(length);
    data.lpData = copy.data();
    SendMessage(target, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data));
}

CKeloWidgetApp::CKeloWidgetApp() = default;

CKeloWidgetApp::~CKeloWidgetApp() {
    // The mutex goes last, so it is held until the frame and the block are gone.
    m_frame.reset();
    m_guard.mapping.reset();
    m_guard.mutex.reset();
}

bool CKeloWidgetApp::InitInstance(const std::string& commandLine) {
    if (commandLine.empty()) return false;

    m_guard.mutexName = kEngineMutexName;
    bool exists = false;
    m_guard.mutex = NamedMutex::Create(m_guard.mutexName, &exists);
    // A mutex that could not be created also counts as a later instance.
    m_guard.firstInstance = m_guard.mutex && !exists;

    if (!m_guard.firstInstance) {
        // The first engine may still be starting (the client starts one engine per widget until the first
        // has joined the hub): its window is waited for a while, or this widget's start would be lost.
        for (int attempt = 0; attempt < kHandOverAttempts; ++attempt) {
            // 0 means that no window has been published yet.
            uint64_t handle = 0;
            if (OpenWindowMapping(m_guard)) std::memcpy(&handle, m_guard.mapping->Data(), sizeof(handle));
            if (handle) {
                ForwardCommandLine(commandLine.size() + 1, HwndFromInt(handle), commandLine.c_str());
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(kHandOverWaitMs));
        }
        Trace("engine: the running engine did not publish its window; this start is not handed over\n");
        return false;
    }

    RegisterSettingsMoviePage();
    m_frame = std::make_unique<CMainFrame>();
    // Must precede CreateFrame: the frame's OnCreate reads the hub port and the pending widget.
    ParseLaunchString(m_frame->Launch(), commandLine);
    if (!m_frame->CreateFrame(true)) {
        Trace("engine: main frame not created\n");
        return false;
    }
    if (OpenWindowMapping(m_guard)) {
        // Written only once the frame exists, so no process forwards to a window that is still
        // being made.
        uint64_t handle = HwndToInt(m_frame->GetHwnd());
        std::memcpy(m_guard.mapping->Data(), &handle, sizeof(handle));
    } else {
        Trace("engine: window mapping not created; later engines cannot hand over\n");
    }
    return true;
}

int CKeloWidgetApp::Run() {
    return RunMessageLoop();
}

int CKeloWidgetApp::ExitInstance() {
    return 0;
}

}  // namespace kelo
