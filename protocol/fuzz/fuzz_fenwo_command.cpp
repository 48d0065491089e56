// The FenwoCommand and LaunchString readers on arbitrary texts, and the writers' round trip: what a
// writer puts into an attribute or a CDATA section comes back unchanged.

#include "protocol/FenwoCommand.h"
#include "protocol/FenwoCommandReader.h"
#include "protocol/LaunchString.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    kelo::ReadFenwoCommand(text);
    kelo::ReadEngineCommand(text);
    kelo::LaunchValues launch = kelo::ReadLaunchString(text);
    if (launch.position) kelo::SplitPosition(*launch.position);

    // Round trip of an id (attribute) and a path (CDATA); C strings end at a zero byte.
    std::string value = text.substr(0, text.find('\0'));
    size_t cut = value.size() / 2;
    std::string id = value.substr(0, cut);
    std::string path = value.substr(cut);
    if (path.empty()) return 0;
    kelo::EngineCommand start = kelo::ReadEngineCommand(kelo::WriteWidgetCommand(
        "start", kelo::WriteWidgetElement(id, "1", path, kelo::WidgetPosition{}, std::nullopt)));
    if (start.kind != kelo::EngineCommand::Kind::Start || start.starts.size() != 1 ||
        start.starts[0].id != id || start.starts[0].file != path) {
        std::abort();
    }
    if (kelo::IsSafeLaunchValue(path)) {
        kelo::LaunchValues back = kelo::ReadLaunchString(*kelo::WriteLaunchString(1, path, std::nullopt));
        if (back.file != path) std::abort();
    }
    return 0;
}
