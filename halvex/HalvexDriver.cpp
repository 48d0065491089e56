#include "halvex/HalvexDriver.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "halvex/HalvexStandIn.h"
#include "platform/WindowFinder.h"

namespace kelo::halvex {
namespace {

constexpr UINT_PTR kScriptTimer = 1;
constexpr UINT kTickMs = 50;
constexpr UINT kWmHotKey = WM_HOTKEY;

long long NowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

ScriptDriver::ScriptDriver(StandIn& owner, std::deque<std::string> lines)
    : m_owner(owner), m_lines(std::move(lines)) {
    OnMessage(WM_TIMER, [this](WPARAM, LPARAM) -> LRESULT {
        Tick();
        return 0;
    });
    OnMessage(kWmHotKey, [this](WPARAM wParam, LPARAM) -> LRESULT {
        m_owner.Log().Write("HotKey " + std::to_string(wParam));
        return 0;
    });
}

std::deque<std::string> ScriptDriver::ReadScript(const std::string& path) {
    std::deque<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        lines.push_back(line);
    }
    return lines;
}

bool ScriptDriver::Start() {
    if (!Create("HalvexDriverWindow", "Halvex")) return false;
    return SetTimer(kScriptTimer, kTickMs) != 0;
}

void ScriptDriver::Stop() {
    m_lines.clear();
    Destroy();
}

void ScriptDriver::Tick() {
    if (NowMs() < m_waitUntilMs) return;
    if (!m_waitFile.empty()) {
        if (access(m_waitFile.c_str(), F_OK) != 0) return;
        m_waitFile.clear();
    }
    if (m_lines.empty()) {
        KillTimer(kScriptTimer);
        m_owner.Log().Write("ScriptEnd");
        return;
    }
    std::string line = m_lines.front();
    m_lines.pop_front();
    Run(line);
}

void ScriptDriver::Run(const std::string& line) {
    std::istringstream words(line);
    std::string command;
    words >> command;
    IFenwoServer* server = m_owner.Server();
    IConfig* config = m_owner.Config();
    // A sign-in's password never reaches the log.
    std::string user, password, shown = line;
    if (command == "signin") {
        words >> user >> password;
        shown = "signin " + user + " ***";
    }
    bool needsServer = command == "signin" || command == "signout" || command == "start" ||
                       command == "stop" || command == "remove";
    bool needsConfig =
        command == "hotkey" || command == "property" || command == "autorun" || command == "savepassword";
    if ((needsServer && !server) || (needsConfig && !config)) {
        m_owner.Log().Write("Script " + shown + " : no " + (needsServer ? "server" : "config"));
        return;
    }
    m_owner.Log().Write("Script " + shown);
    if (command == "signin") {
        server->Login(user, password);
    } else if (command == "signout") {
        server->Logout();
    } else if (command == "start") {
        std::string id;
        int code = 0;
        words >> id >> code;
        server->StartWidget(id, code, nullptr);
    } else if (command == "stop") {
        std::string id;
        words >> id;
        server->StopWidget(id);
    } else if (command == "remove") {
        std::string id;
        words >> id;
        server->RemoveWidget(id);
    } else if (command == "wait") {
        long long ms = 0;
        words >> ms;
        m_waitUntilMs = NowMs() + ms;
    } else if (command == "waitfile") {
        // The rest of the line: a path may hold spaces.
        std::getline(words >> std::ws, m_waitFile);
    } else if (command == "exit") {
        if (server)
            server->Exit(0);
        else
            CloseClient();
    } else if (command == "hotkey") {
        int value = 0;
        words >> value;
        m_owner.Log().Write("HotKeyRegistered " + std::to_string(config->RegisterHotKey(GetHwnd(), value)));
    } else if (command == "property") {
        std::string name, value;
        words >> name >> value;
        config->SetProperty(name, value);
    } else if (command == "autorun") {
        int value = 0;
        words >> value;
        config->SetAutoRun(value);
    } else if (command == "savepassword") {
        int value = 0;
        words >> value;
        config->SetAutoSavePassword(value);
    } else {
        m_owner.Log().Write("ScriptError unknown command");
    }
}

// Without a widget service the client's own window is asked to close, as its Exit would.
void ScriptDriver::CloseClient() {
    const std::uint32_t self = static_cast<std::uint32_t>(getpid());
    EnumWindows([self](HWND window) {
        std::string className;
        if (HwndProcessId(window) != self || !kelo::GetClassName(window, className) ||
            className != "KeloFenwoClassWindow")
            return true;
        PostMessage(window, WM_CLOSE, 0, 0);
        return false;
    });
}

}  // namespace kelo::halvex
