#pragma once
// What system tests read about running widgets: the running flag the stand-in management interface was
// last told of, and the engine processes started from an install folder.

#include <stdlib.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace systemtest {

// Whether the widget counts as running by the last change the management interface was told of about it
// (the start and close reports set and clear the flag 0x2); nothing when there was none.
inline std::optional<bool> LastRunning(const std::string& log, const std::string& id) {
    std::optional<bool> running;
    const std::string mark = " id=" + id + " flags=";
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        size_t at = line.find(mark);
        if (line.rfind("OnWidgetChanged 1 ", 0) != 0 || at == std::string::npos) continue;
        running = (std::stoul(line.substr(at + mark.size()), nullptr, 16) & 0x2) != 0;
    }
    return running;
}

// The engine processes started from this install folder.
inline std::vector<pid_t> EnginePids(const std::filesystem::path& install) {
    std::vector<pid_t> pids;
    const std::filesystem::path engine = install / "KeloWidget";
    for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator("/proc")) {
        pid_t pid = static_cast<pid_t>(atoi(entry.path().filename().c_str()));
        if (pid <= 0) continue;
        std::error_code error;
        std::filesystem::path exe = std::filesystem::read_symlink(entry.path() / "exe", error);
        if (!error && exe == engine) pids.push_back(pid);
    }
    return pids;
}

}  // namespace systemtest
