#pragma once
// Processes of the same user by executable name, and ending them (Toolhelp, OpenProcess/TerminateProcess).

#include <sys/types.h>

#include <string>
#include <vector>

namespace kelo {

// Processes of this user whose executable's file name equals exeName without regard to ASCII case; a
// trailing ".exe" on exeName is ignored ("KELOFENWO.EXE" finds KeloFenwo). The calling process included.
std::vector<pid_t> FindProcessesByName(const std::string& exeName);
bool IsProcessRunning(const std::string& exeName);
// Processes of this user that run the program file at exePath (links resolved; a program file replaced
// while it runs still counts). The calling process included.
std::vector<pid_t> FindProcessesByPath(const std::string& exePath);

// Kills pid (SIGKILL) when it belongs to this user; false otherwise or when it is gone.
bool TerminateProcess(pid_t pid);

}  // namespace kelo
