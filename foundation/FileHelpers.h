#pragma once
// Small file-system helpers of the foundation library. Paths use '/'.

#include <cstdint>
#include <string>

namespace kelo {

// True when something exists at path (a file or a folder); '*' and '?' in it match as wildcards.
bool FileExists(const char* path);
// 1 for a file, 0 for a folder, -1 when nothing exists at path.
int IsPlainFile(const char* path);
// 0 for a null or empty path. An existing path: 1 for a folder, 0 for a file. Otherwise makes that one
// folder level: 1 when it was made, else 0.
int EnsureFolder(const char* path);
// True when name can only be one name inside a folder: not empty, no separator ('/' or '\\'), no "..",
// not ".", no control characters. Names that come from outside become paths only when this holds.
bool IsPlainFileName(const std::string& name);
// Bytes free for this user on the file system that holds path (or its nearest existing parent); 0 on failure.
std::uint64_t GetDiskFreeBytes(const char* path);

}  // namespace kelo
