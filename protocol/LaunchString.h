#pragma once
// The LaunchString, the engine's start argument: "KeloFenwo://" followed by "|key=value" fields.
// The same field rules serve the client's SchemeCommand texts.

#include "protocol/FenwoCommand.h"

#include <optional>
#include <string>
#include <string_view>

namespace kelo {

constexpr std::string_view kLaunchPrefix = "KeloFenwo://";

// True when a value may stand in a field: a bar or a control character would end the field early
// or smuggle in another one.
bool IsSafeLaunchValue(std::string_view value);

// "KeloFenwo://|port=P|file=F|position=X,Y" (-1,-1 without a position); nothing when the path is not
// a safe value. The caller appends LaunchUserPart when a user is signed in.
std::optional<std::string> WriteLaunchString(int hubPort, std::string_view packagePath,
                                             const std::optional<WidgetPosition>& position);
// "|usr=U|"; nothing when the user id is not a safe value.
std::optional<std::string> LaunchUserPart(std::string_view userId);

// The text after the prefix, once one leading and then one trailing double quote are dropped;
// nothing when the prefix (case counts) is missing.
std::optional<std::string_view> SchemeFields(std::string_view text);
// The value of the first field that starts with key, a field starting right after the prefix or
// right after a bar; the value runs to the next bar or the end.
std::optional<std::string> FindSchemeField(std::string_view fields, std::string_view key);
// A "x,y" value cut at its first comma, each part read like atoi; nothing without a comma.
std::optional<WidgetPosition> SplitPosition(std::string_view value);
// Leading digits (with an optional sign after white space), 0 without any, like atoi.
int SchemeNumber(std::string_view value);

// What the engine reads from a LaunchString; a missing key stays unset.
struct LaunchValues {
    std::optional<std::string> version;
    std::optional<std::string> port;
    std::optional<std::string> method;
    std::optional<std::string> id;
    std::optional<std::string> file;
    std::optional<std::string> position;
    std::optional<std::string> usr;
    std::optional<std::string> vertify;
};

// A text without the prefix gives all values unset.
LaunchValues ReadLaunchString(std::string_view text);

}  // namespace kelo
