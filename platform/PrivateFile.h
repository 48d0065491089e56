#pragma once
// Files that may hold secrets (settings, registry): only this user may read or write them.

#include <string>

namespace kelo {

// Checks an open file: it must be a regular file, belong to this user and give no access to group or
// others. A file of this user that others may read or write is made private (mode 0600, through the
// descriptor, never by path); anything else, a file of another user, or one whose mode cannot be fixed,
// is refused. Each refusal and repair is told on standard error with the path and what the file is
// (`what`, "settings file" for example). True when the file may be used.
bool EnsurePrivateFile(int fd, const std::string& path, const char* what);

}  // namespace kelo
