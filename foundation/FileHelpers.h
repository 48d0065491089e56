#pragma once
// Small file-system helpers of the foundation library. Paths use '/'.

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace kelo {

// True when something exists at path (a file or a folder); '*' and '?' in it match as wildcards.
bool FileExists(const char* path);
// 1 for a file, 0 for a folder, -1 when nothing exists at path.
int IsPlainFile(const char* path);
// 0 for a null or empty path. An existing path: 1 for a folder, 0 for a file. Otherwise makes that one
// folder level, private to the user (0700): 1 when it was made, else 0. An existing folder of ours that
// others could enter is made private too.
int EnsureFolder(const char* path);
// True when name can only be one name inside a folder: not empty, no separator ('/' or '\\'), no "..",
// not ".", no control characters. Names that come from outside become paths only when this holds.
bool IsPlainFileName(const std::string& name);
// Bytes free for this user on the file system that holds path (or its nearest existing parent); 0 on failure.
std::uint64_t GetDiskFreeBytes(const char* path);

// Temporary files and folders beside a target carry the writing process's id in their names
// ("<target>.kelotmp-<pid>-<n>"), so that a later start can tell the leftovers of a writer that was
// interrupted from the work of one that still runs (RemoveStaleTemporaries).
//
// Such a name beside path, unique within this process (for a writer that makes the file itself).
std::string TemporaryPathFor(const std::string& path);
// Creates such a file beside path (exclusively, with mode); its descriptor and name, or -1 with errno set.
int CreateTemporaryFile(const std::string& path, mode_t mode, std::string& temporary);
// Creates such a folder beside path (mode 0700); false with errno set.
bool CreateTemporaryFolder(const std::string& path, std::string& temporary);
// Renames temporary over path and flushes the folder's entry to the disk; 0 or the errno.
int CommitTemporary(const std::string& temporary, const std::string& path);
// Writes bytes to a temporary file beside path, flushes it to the disk and renames it over path, so that
// path always holds either the old or the new bytes, also after a crash. 0, or the errno of the step that
// failed; the temporary file never stays behind.
int WriteFileAtomically(const std::string& path, const std::string& bytes, mode_t mode = 0600);
// Removes from folder (not below it) the temporary files and folders of writers that no longer run;
// returns how many went.
int RemoveStaleTemporaries(const std::string& folder);

}  // namespace kelo
