/*
 * Merges a launch string into the launch state and the user session; since the main frame reuses
 * one state for later command lines, earlier values last until replaced or cleared.
 */
#include "engine/LaunchState.h"

#include "engine/UserSession.h"
#include "protocol/LaunchString.h"

namespace kelo {

void ParseLaunchString(LaunchState& state, std::string_view text) {
    LaunchValues values = ReadLaunchString(text);
    if (values.version) state.version = *values.version;
    if (values.port) state.hubPort = SchemeNumber(*values.port);
    if (values.method) state.method = SchemeNumber(*values.method);
    if (values.id) state.pendingId = *values.id;
    if (values.file) state.pendingPath = *values.file;
    if (values.position) {
        // Both coordinates are set together or not at all, so a malformed position leaves the old
        // pair.
        if (std::optional<WidgetPosition> position = SplitPosition(*values.position)) {
            state.pendingX = position->x;
            state.pendingY = position->y;
        }
    }
    if (values.usr) GetUserSession()->user = *values.usr;
    if (values.vertify) {
        std::string verify = *values.vertify;
        // Decodes in place, and the session receives only the finished text.
        DecodeVerifyText(verify);
        GetUserSession()->verifyToken = verify;
    }
}

}  // namespace kelo
