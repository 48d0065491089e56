#pragma once
// The per-user folders the layer keeps its own files in.

#include <string>

namespace kelo {

// $XDG_RUNTIME_DIR/kelofenwo/ (or, when the variable is unset, a private folder /tmp/kelofenwo-<uid>/),
// created mode 0700 and checked to be a real folder owned by this user with no access for others.
// Ends in '/'. Empty when it cannot be made safe.
std::string GetRuntimeFolder();

// Turns an object name ("KeloFenwo-{21435E39-...}") into a file name: letters, digits and "-_.{}" stay,
// every other byte becomes %XX. Never empty, never "." or "..".
std::string NameToFileName(const std::string& name);

// Makes path and its missing parents with the mode; true when path is a folder afterwards.
bool MakeFolders(const std::string& path, unsigned mode);

}  // namespace kelo
