// SchemeCommand texts as another program hands them to the client's window (the frame ends the text at
// the data's last byte): the parser and the dispatch to the widget service. Besides the sanitizers it
// checks that every field stops at a bar, and that a command written from the parsed fields reads back
// the same.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "client/core/SchemeCommand.h"

namespace {

void CheckValue(const std::string& value) {
    if (value.find('|') != std::string::npos || value.find('\0') != std::string::npos) std::abort();
}

class Recorder : public kelo::ISchemeCommandTarget {
public:
    int32_t InstallPackage(const std::string& widgetId, const std::string& user, const std::string& path,
                           const std::string& version) override {
        for (const std::string* value : {&widgetId, &user, &path, &version}) CheckValue(*value);
        return 7;
    }
    int32_t StartFromPage(const std::string& widgetId, const std::string& user) override {
        CheckValue(widgetId);
        CheckValue(user);
        return 7;
    }
    int32_t OfferPackage(const std::string& widgetId, const std::string& version) override {
        CheckValue(widgetId);
        CheckValue(version);
        return 7;
    }
    int32_t IsListFull(const std::string& user) override {
        CheckValue(user);
        return 7;
    }
    void SetListTime(const std::string& user, const std::string& updateTime) override {
        CheckValue(user);
        CheckValue(updateTime);
    }
    int32_t CancelFromPage(const std::string& widgetId) override {
        CheckValue(widgetId);
        return 7;
    }
};

bool Same(const kelo::SchemeCommand& a, const kelo::SchemeCommand& b) {
    return a.file == b.file && a.id == b.id && a.usr == b.usr && a.version == b.version &&
           a.updateTime == b.updateTime && a.method == b.method && a.x == b.x && a.y == b.y;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::vector<char> text(data, data + size);
    text.back() = '\0';

    kelo::SchemeCommand command;
    const bool parsed = kelo::ParseSchemeCommand(text.data(), command);
    Recorder target;
    const int32_t served = kelo::ExecuteSchemeCommand(text.data(), &target);
    const int32_t alone = kelo::ExecuteSchemeCommand(text.data(), nullptr);
    if (parsed != (served != -1) || parsed != (alone != -1)) std::abort();
    if (!parsed) return 0;
    for (const std::string* value :
         {&command.file, &command.id, &command.usr, &command.version, &command.updateTime})
        CheckValue(*value);

    // Written as the browser helpers write one; the closing bar keeps a value's own last quote.
    const std::string written =
        "KeloFenwo://|version=" + command.version + "|method=" + std::to_string(command.method) +
        "|id=" + command.id + "|usr=" + command.usr + "|file=" + command.file +
        "|updatetime=" + command.updateTime + "|position=" + std::to_string(command.x) + "," +
        std::to_string(command.y) + "|";
    kelo::SchemeCommand back;
    if (!kelo::ParseSchemeCommand(written.c_str(), back) || !Same(command, back)) std::abort();
    return 0;
}
