#pragma once
// File steps of the update library and the updater, on '/' paths, and the library's trace lines (standard
// output, when KELO_TRACE is set; one line per call, written as Trace writes its lines).

#include <string>

namespace kelo::tamsun {

void UpdateTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Deletes the regular files directly in folder that match pattern ("*.*" matches every file, as it does
// on the original platform; others are shell patterns), except one named keep. One trace line.
void DeleteMatchingFiles(std::string folder, const char* pattern, const std::string& keep = {});
// Makes the folder part of filePath (up to its last '/') and its missing parents, mode 0700.
void EnsureFolder(const std::string& filePath);
// Whether a file (not a folder) exists at path.
bool FileExists(const std::string& path);
// yyyymmdd of the file's last write in local time (the day it was downloaded); empty when it is missing.
std::string FileCreationDay(const std::string& path);
// Lets this user write the regular file of this user's at path (a description left read-only); anything
// else, and a link, is left as it is.
void MakeWritable(const std::string& path);
// Copies the regular file source over target through a temporary file beside the target; false when it
// could not (also when source is no regular file).
bool CopyFileOver(const std::string& source, const std::string& target);
// Moves source to target, replacing it in one step (copying across file systems).
bool MoveFileOver(const std::string& source, const std::string& target);

// The text up to and including the three characters after the last '.' of its last path element (the whole
// text when there are fewer); dots in folders and host names do not count.
std::string CutAfterExtension(const std::string& text);
// The text after the last '/'.
std::string LastElement(const std::string& text);

}  // namespace kelo::tamsun
