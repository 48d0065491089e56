#pragma once
// Starting programs, opening web addresses, the auto-run entry and the special folders.

#include <sys/types.h>

#include <string>
#include <vector>

namespace kelo {

// Starts argv[0] (a path, or a name looked up in PATH) with the arguments, never through a shell; the child
// is reaped by the layer. Returns the child's pid, or -1 when it could not be started.
pid_t SpawnDetached(const std::vector<std::string>& argv);
// Starts and waits; returns the exit status (0..255), 128+signal when killed, -1 when it could not start.
int SpawnAndWait(const std::vector<std::string>& argv);
// The same for the program held open (for reading) at programFd, which runs whatever its name now names:
// the child gets it as descriptor 3 beside the standard ones (an interpreted script sees its own path as
// /proc/self/fd/3); argv[0] is only the name it is given.
pid_t SpawnFileDetached(int programFd, const std::vector<std::string>& argv);
int SpawnFileAndWait(int programFd, const std::vector<std::string>& argv);

// An http:// or https:// address (scheme in any case) without control characters.
bool IsWebAddress(const std::string& url);
// Opens a web address (IsWebAddress) or a mailto: address with xdg-open (the user's browser or mail
// program); anything else is refused.
bool OpenUrl(const std::string& url);

// $XDG_CONFIG_HOME/autostart/ (~/.config/autostart/), made when missing; the user's (or root's) and
// unchangeable by others (GuardedFolder). Empty on failure.
std::string GetAutostartFolder();
// Writes a desktop entry at shortcutPath that starts targetPath in its own folder (the auto-run shortcut).
bool CreateShortcut(const std::string& targetPath, const std::string& shortcutPath);

enum class SpecialFolder {
    CommonDocuments,  // the XDG data folder ($XDG_DATA_HOME, ~/.local/share), unchangeable by others
    Temp,             // the private per-user unpack folder: $XDG_CACHE_HOME/kelofenwo/tmp, mode 0700
};
// The folder with a trailing '/', made when missing and passed through the guarded walk (GuardedFolder);
// empty, with a line on standard error, when it cannot be made safe or there is no home folder.
std::string GetSpecialFolder(SpecialFolder which);

}  // namespace kelo
