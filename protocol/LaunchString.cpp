/*
 * Writes and reads the engine's start text. Fields have no escaping, so the writers refuse a value
 * that could break the layout instead of altering it. Reading strips the quotes and prefix once,
 * then searches for each key from the start, so fields may come in any order and unknown ones are
 * passed over.
 */
#include "protocol/LaunchString.h"

#include <climits>
#include <cstdlib>

namespace kelo {

bool IsSafeLaunchValue(std::string_view value) {
    // Unsigned, because bytes above 0x7F in a UTF-8 path could otherwise be negative and fail the
    // control character test.
    for (unsigned char c : value) {
        if (c == '|' || c < 0x20 || c == 0x7F) return false;
    }
    return true;
}

std::optional<std::string> WriteLaunchString(int hubPort, std::string_view packagePath,
                                             const std::optional<WidgetPosition>& position) {
    if (!IsSafeLaunchValue(packagePath)) return std::nullopt;
    WidgetPosition at = position.value_or(WidgetPosition{});
    std::string out(kLaunchPrefix);
    out += "|port=" + std::to_string(hubPort);
    out += "|file=";
    out += packagePath;
    out += "|position=" + std::to_string(at.x) + "," + std::to_string(at.y);
    return out;
}

std::optional<std::string> LaunchUserPart(std::string_view userId) {
    if (!IsSafeLaunchValue(userId)) return std::nullopt;
    std::string out = "|usr=";
    out += userId;
    out += "|";
    return out;
}

std::optional<std::string_view> SchemeFields(std::string_view text) {
    if (!text.empty() && text.front() == '"') {
        text.remove_prefix(1);
        // A closing quote is dropped only after an opening one; a lone quote leaves an empty text,
        // which then fails the prefix test.
        if (!text.empty() && text.back() == '"') text.remove_suffix(1);
    }
    if (text.substr(0, kLaunchPrefix.size()) != kLaunchPrefix) return std::nullopt;
    return text.substr(kLaunchPrefix.size());
}

std::optional<std::string> FindSchemeField(std::string_view fields, std::string_view key) {
    // An empty key would match at the very start.
    if (key.empty()) return std::nullopt;
    size_t start = 0;
    // A trailing bar puts start exactly at size, where substr still gives an empty view; beyond it
    // substr would throw.
    while (start <= fields.size()) {
        // Tested only at field starts, so "id=" does not match inside "|pid=5". In
        // "|port=80|file=a", "port=" matches at 1 and the value runs from 6 to the bar at 8,
        // giving "80".
        if (fields.substr(start, key.size()) == key) {
            size_t valueStart = start + key.size();
            size_t end = fields.find('|', valueStart);
            return std::string(
                fields.substr(valueStart, end == std::string_view::npos ? end : end - valueStart));
        }
        size_t bar = fields.find('|', start);
        if (bar == std::string_view::npos) break;
        start = bar + 1;
    }
    return std::nullopt;
}

int SchemeNumber(std::string_view value) {
    std::string text(value);
    long long number = std::strtoll(text.c_str(), nullptr, 10);
    // strtoll itself stops at the long long limits, so even longer digit runs end up clamped here.
    if (number > INT_MAX) return INT_MAX;
    if (number < INT_MIN) return INT_MIN;
    return static_cast<int>(number);
}

std::optional<WidgetPosition> SplitPosition(std::string_view value) {
    size_t comma = value.find(',');
    if (comma == std::string_view::npos) return std::nullopt;
    // "1,2,3" gives 1 and 2, since reading the second part stops at the next comma; an empty part
    // gives 0.
    return WidgetPosition{SchemeNumber(value.substr(0, comma)), SchemeNumber(value.substr(comma + 1))};
}

LaunchValues ReadLaunchString(std::string_view text) {
    LaunchValues values;
    std::optional<std::string_view> fields = SchemeFields(text);
    if (!fields) return values;
    values.version = FindSchemeField(*fields, "version=");
    values.port = FindSchemeField(*fields, "port=");
    values.method = FindSchemeField(*fields, "method=");
    values.id = FindSchemeField(*fields, "id=");
    values.file = FindSchemeField(*fields, "file=");
    values.position = FindSchemeField(*fields, "position=");
    values.usr = FindSchemeField(*fields, "usr=");
    values.vertify = FindSchemeField(*fields, "vertify=");
    return values;
}

}  // namespace kelo
