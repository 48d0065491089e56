#pragma once
// The file version built into a binary, in place of a version resource: one marker per program or library,
// defined once in any of its sources with KELO_DEFINE_FILE_VERSION("6, 10, 360, 0") (the resource's
// FileVersion text form). The reader finds it by scanning the file.

#include <string>

#define KELO_FILE_VERSION_MARKER_BYTES \
    "\x7f"                             \
    "KELO-FILE-VERSION\x01"
#define KELO_DEFINE_FILE_VERSION(text)                                                             \
    extern "C" __attribute__((used, visibility("hidden"))) const char kelo_file_version_marker[] = \
        KELO_FILE_VERSION_MARKER_BYTES text

namespace kelo {

// The marker's text of the file at path (the first marker found), false when there is none or the file
// cannot be read. The text is at most 128 bytes.
bool ReadFileVersionMarker(const std::string& path, std::string& text);

}  // namespace kelo
