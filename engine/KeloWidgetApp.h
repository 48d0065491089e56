#pragma once
// The engine program's start-up as one instance per session: the first process takes the engine mutex,
// creates the main frame and publishes its window in a small shared block; a later process hands its
// command line to that window and ends.

#include <memory>
#include <string>

#include "engine/MainFrame.h"
#include "platform/NamedMutex.h"
#include "platform/SharedMemory.h"

namespace kelo {

constexpr char kEngineMutexName[] = "KeloWidget-{32EC3857-5B84-42f3-BE40-62D773E6C1E9}";
constexpr size_t kEngineMappingSize = 1024;

struct EngineInstanceGuard {
    std::string mutexName;
    std::unique_ptr<NamedMutex> mutex;
    bool firstInstance = false;
    // Holds the frame's window handle in its first 8 bytes (handles name a process and a window here).
    std::unique_ptr<SharedMemory> mapping;
};

// Opens (later instance) or creates (first instance) the block that names the engine window.
bool OpenWindowMapping(EngineInstanceGuard& guard);
// Sends the text with its zero byte to the window by WM_COPYDATA (dwData 0).
void ForwardCommandLine(size_t length, HWND target, const char* text);

class CKeloWidgetApp {
public:
    CKeloWidgetApp();
    ~CKeloWidgetApp();
    // true keeps the program running with the main frame; false ends it.
    bool InitInstance(const std::string& commandLine);
    int Run();
    int ExitInstance();

private:
    EngineInstanceGuard m_guard;
    std::unique_ptr<CMainFrame> m_frame;
};

}  // namespace kelo
