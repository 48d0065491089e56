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

// An XDG base folder without a trailing '/': $variable when it holds an absolute path, else $HOME (or /tmp)
// followed by homeFallback ("/.config").
std::string XdgBaseFolder(const char* variable, const char* homeFallback);

// Makes path and its missing parents with the mode; true when path is a folder afterwards.
bool MakeFolders(const std::string& path, unsigned mode);

}  // namespace kelo
