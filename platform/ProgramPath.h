#pragma once
#include <string>

namespace kelo {

// Full path of the running program ("/opt/kelo/KeloFenwo").
std::string GetProgramPath();
// The running program's folder with a trailing '/'.
std::string GetProgramFolder();

}  // namespace kelo
