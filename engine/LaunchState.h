#pragma once
// What a LaunchString tells the engine: the hub port and the widget to launch; its user goes to the
// UserSession.

#include <string>
#include <string_view>

namespace kelo {

struct LaunchState {
    int hubPort = -1;
    int method = -1;
    std::string version;
    std::string pendingId;
    std::string pendingPath;
    int pendingX = -1;
    int pendingY = -1;

    bool HasPendingPosition() const { return pendingX != -1 && pendingY != -1; }
    void ClearPending() {
        pendingId.clear();
        pendingPath.clear();
        pendingX = pendingY = -1;
    }
};

// Reads the keys the engine knows into the state and the UserSession; an absent key leaves its target
// as it was, a text without the prefix changes nothing.
void ParseLaunchString(LaunchState& state, std::string_view text);

}  // namespace kelo
