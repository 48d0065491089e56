#pragma once
#include <string>

#include "platform/WinTypes.h"

namespace kelo {

// A message number in 0xC000..0xFFFF derived from the name alone (exact bytes), so that every process
// gets the same number for the same name without talking to the others. 0 for an empty name.
UINT RegisterWindowMessage(const std::string& name);

}  // namespace kelo
