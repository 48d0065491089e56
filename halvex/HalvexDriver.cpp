/*
 * Plays a text script against the client from inside its own message loop. Start creates a window
 * with a timer, and a tick takes at most one line from the queue, so the client can handle its
 * messages between steps. Run splits the line into words and passes the command to the owner's
 * server or config, logging it first. The wait commands do not block: they set a time or a file
 * name that later ticks test before taking the next line.
 */
#include "halvex/HalvexDriver.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <limits>
#include <sstream>

#include "halvex/HalvexStandIn.h"
#include "platform/BoundedFile.h"
#include "platform/WindowFinder.h"

namespace kelo::halvex {
namespace {

// A script is a list of steps a person wrote.
constexpr size_t kMaxScriptBytes = 1 << 20;

constexpr UINT_PTR kScriptTimer = 1;
constexpr UINT kTickMs = 50;
constexpr UINT kWmHotKey = WM_HOTKEY;

// A steady clock, so that a change of the system time neither shortens nor stretches a wait.
long long NowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

ScriptDriver::ScriptDriver(StandIn& owner, std::deque<std::string> lines)
    : m_owner(owner), m_lines(std::move(lines)) {
    // The handlers are in place before Start creates the window, so its first timer message
    // already finds one.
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
    std::string text;
    ReadBoundedFile(path, kMaxScriptBytes, text);
    return ParseScript(text);
}

// Strips carriage returns and spaces at the end of a line, but not tabs. A '#' marks a comment
// only in the first column; after a blank it is part of a step.
std::deque<std::string> ScriptDriver::ParseScript(const std::string& text) {
    std::deque<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        lines.push_back(line);
    }
    return lines;
}

// Splits at blanks, with double quotes to keep them: start "a b" 3 gives the words start, a b and
// 3. Returns false if a quote is left open; words then still holds what was read.
bool ScriptDriver::SplitWords(const std::string& line, std::vector<std::string>& words) {
    words.clear();
    std::string word;
    bool inWord = false, quoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (quoted) {
            // Within quotes a backslash escapes only a quote or another backslash. Before other
            // characters it is kept, so "C:\dir" needs no doubling.
            if (c == '\\' && i + 1 < line.size() && (line[i + 1] == '"' || line[i + 1] == '\\')) {
                word += line[++i];
            } else if (c == '"') {
                quoted = false;
            } else {
                word += c;
            }
        } else if (c == ' ' || c == '\t') {
            if (inWord) words.push_back(word);
            word.clear();
            inWord = false;
        } else {
            // Set on the opening quote as well, so that "" yields an empty word instead of none.
            inWord = true;
            if (c == '"')
                quoted = true;
            else
                word += c;
        }
    }
    if (inWord) words.push_back(word);
    return !quoted;
}

bool ScriptDriver::Start() {
    if (!Create("HalvexDriverWindow", "Halvex")) return false;
    return SetTimer(kScriptTimer, kTickMs) != 0;
}

// Emptying the queue first means that a tick still on its way finds no step to run.
void ScriptDriver::Stop() {
    m_lines.clear();
    Destroy();
}

void ScriptDriver::Tick() {
    // Both waits are tested before the queue, so ScriptEnd is logged only after a wait on the last
    // line is over.
    if (NowMs() < m_waitUntilMs) return;
    if (!m_waitFile.empty()) {
        if (access(m_waitFile.c_str(), F_OK) != 0) return;
        m_waitFile.clear();
    }
    if (m_lines.empty()) {
        // Without this, each later tick would log ScriptEnd again.
        KillTimer(kScriptTimer);
        m_owner.Log().Write("ScriptEnd");
        return;
    }
    // Copied because pop_front destroys the element, and removed before running so that a tick
    // arriving during Run can't repeat it.
    std::string line = m_lines.front();
    m_lines.pop_front();
    Run(line);
}

void ScriptDriver::Run(const std::string& line) {
    std::vector<std::string> words;
    // A line of tabs alone gets through ParseScript and gives no words. The log entry leaves out
    // the line, since a sign-in with an open quote would show its password.
    if (!SplitWords(line, words) || words.empty()) {
        m_owner.Log().Write("ScriptError unclosed quote");
        return;
    }
    // The words after the command; empty when missing.
    auto word = [&words](size_t i) { return i < words.size() ? words[i] : std::string(); };
    // A missing or non-numeric word gives 0.
    auto number = [&word](size_t i) { return std::atoi(word(i).c_str()); };
    const std::string& command = words[0];
    IFenwoServer* server = m_owner.Server();
    IConfig* config = m_owner.Config();
    // A sign-in's password never reaches the log.
    std::string shown = command == "signin" ? "signin " + word(1) + " ***" : line;
    // The exit command is not listed, because it has its own way to close without a server.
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
        server->Login(word(1), word(2));
    } else if (command == "signout") {
        server->Logout();
    } else if (command == "start") {
        server->StartWidget(word(1), number(2), nullptr);
    } else if (command == "stop") {
        server->StopWidget(word(1));
    } else if (command == "remove") {
        server->RemoveWidget(word(1));
    } else if (command == "wait") {
        // A wait longer than the clock can count (a number too large reads as the largest) lasts for ever.
        const long long ms = std::strtoll(word(1).c_str(), nullptr, 10);
        const long long now = NowMs();
        // Compares by subtraction, because now + ms could overflow. A negative or missing number
        // gives a time that has already come, so the next tick goes on.
        m_waitUntilMs = ms > std::numeric_limits<long long>::max() - now
                            ? std::numeric_limits<long long>::max()
                            : now + ms;
    } else if (command == "waitfile") {
        // The rest of the line, so that a path may hold spaces; or one quoted word.
        std::string rest = line.substr(line.find("waitfile") + 8);
        // With nothing after the command this erases the whole string, and an empty m_waitFile
        // means no wait.
        rest.erase(0, rest.find_first_not_of(" \t"));
        m_waitFile = !rest.empty() && rest[0] == '"' ? word(1) : rest;
    } else if (command == "exit") {
        if (server)
            server->Exit(0);
        else
            CloseClient();
    } else if (command == "hotkey") {
        // Registered for this driver's window, so a key press arrives at the WM_HOTKEY handler set
        // in the constructor.
        m_owner.Log().Write("HotKeyRegistered " +
                            std::to_string(config->RegisterHotKey(GetHwnd(), number(1))));
    } else if (command == "property") {
        config->SetProperty(word(1), word(2));
    } else if (command == "autorun") {
        config->SetAutoRun(number(1));
    } else if (command == "savepassword") {
        config->SetAutoSavePassword(number(1));
    } else {
        m_owner.Log().Write("ScriptError unknown command");
    }
}

// Without a widget service the client's own window is asked to close, as its Exit would.
void ScriptDriver::CloseClient() {
    const std::uint32_t self = static_cast<std::uint32_t>(getpid());
    EnumWindows([self](HWND window) {
        std::string className;
        // Returning true continues the enumeration. The process id is compared as well as the
        // class, so another running client is left alone.
        if (HwndProcessId(window) != self || !kelo::GetClassName(window, className) ||
            className != "KeloFenwoClassWindow")
            return true;
        // Posted, so this call doesn't wait for the window to close; returning false then ends the
        // search at the first match.
        PostMessage(window, WM_CLOSE, 0, 0);
        return false;
    });
}

}  // namespace kelo::halvex
