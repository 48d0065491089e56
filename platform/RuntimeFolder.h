#pragma once
// The per-user folders the layer keeps its own files in.

#include <string>

namespace kelo {

// $XDG_RUNTIME_DIR/kelofenwo/, created mode 0700 and checked to be a real folder owned by this user with
// no access for others (made so when it is ours). Without the variable: $XDG_CACHE_HOME/kelofenwo/run/
// (~/.cache/kelofenwo/run/), in a place no other user can make or replace: every folder on its way is
// this user's or root's and no other user may change it (except a sticky one, like /tmp, above a
// folder of ours), and the folder itself is ours with no access for others; anything else is refused,
// never repaired. Ends in '/'. Empty when it cannot be made safe.
std::string GetRuntimeFolder();
// Why GetRuntimeFolder() is empty, in words for the user; empty when it is not.
std::string RuntimeFolderProblem();

// Turns an object name ("KeloFenwo-{21435E39-...}") into a file name: letters, digits and "-_.{}" stay,
// every other byte becomes %XX. Never empty, never "." or "..".
std::string NameToFileName(const std::string& name);

// An XDG base folder without a trailing '/': $variable when it holds an absolute path, else $HOME (or /tmp,
// unless tmpWithoutHome is false: then empty) followed by homeFallback ("/.config").
std::string XdgBaseFolder(const char* variable, const char* homeFallback, bool tmpWithoutHome = true);

// A folder (absolute path, no trailing '/') in a place no other user can make, replace or change: every
// level on its way is this user's or root's (root's not below a folder others may write to) and others may
// not write to it unless it is sticky with a folder of ours below; a link on the way follows the same rule
// of ownership. MakeGuardedFolder makes the missing levels (mode 0700) and requires the folder itself to be
// ours with no access for others (with repairOwnMode, one of ours that others may read but not change is
// made so); IsGuardedFolder only checks the levels that exist, none of which may be writable by others.
// Nothing else is repaired: false, with the reason in words for the user.
bool MakeGuardedFolder(const std::string& path, std::string& problem, bool repairOwnMode = false);
bool IsGuardedFolder(const std::string& path, std::string& problem);

// Makes path and its missing parents with the mode; true when path is a folder afterwards.
bool MakeFolders(const std::string& path, unsigned mode);

}  // namespace kelo
