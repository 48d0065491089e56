/*
 * Turns one launch text into a SchemeCommand record and runs it on the target by its method
 * number. Parsing writes only the fields it finds, so a record handed in must still hold its
 * defaults. Install, check and list-full pass the target's own answer on; the other methods answer
 * 0 whatever the target returns.
 */
#include "client/core/SchemeCommand.h"

#include <cstring>

#include "protocol/LaunchString.h"

namespace kelo {

bool ParseSchemeCommand(const char* text, SchemeCommand& record) {
    if (!text || !*text) return false;
    std::string_view whole(text, std::strlen(text));
    // A shell hands a quoted argument over with its quotes; each end loses one on its own.
    if (!whole.empty() && whole.front() == '"') whole.remove_prefix(1);
    // Checked again because a text of one lone quote is empty by now.
    if (!whole.empty() && whole.back() == '"') whole.remove_suffix(1);
    if (whole.substr(0, kLaunchPrefix.size()) != kLaunchPrefix) return false;
    const std::string_view fields = whole.substr(kLaunchPrefix.size());
    auto take = [&](std::string_view key, std::string& out) {
        if (auto value = FindSchemeField(fields, key)) out = std::move(*value);
    };
    take("version=", record.version);
    if (auto method = FindSchemeField(fields, "method=")) record.method = SchemeNumber(*method);
    take("id=", record.id);
    take("usr=", record.usr);
    take("file=", record.file);
    take("updatetime=", record.updateTime);
    if (auto position = FindSchemeField(fields, "position=")) {
        // x and y change together or not at all; a position that does not split leaves both as
        // they were.
        if (auto at = SplitPosition(*position)) {
            record.x = at->x;
            record.y = at->y;
        }
    }
    return true;
}

int32_t ExecuteSchemeCommand(const char* text, ISchemeCommandTarget* target) {
    SchemeCommand command;
    if (!ParseSchemeCommand(text, command)) return -1;
    switch (command.method) {
        case kSchemeInstall:
            return target ? target->InstallPackage(command.id, command.usr, command.file, command.version)
                          : 0;
        case kSchemeStart:
            if (target) target->StartFromPage(command.id, command.usr);
            return 0;
        case kSchemeCheck:
            return target ? target->OfferPackage(command.id, command.version) : 1;
        case kSchemeListFull:
            return target ? target->IsListFull(command.usr) : 0;
        case kSchemeListTime:
            if (target) target->SetListTime(command.usr, command.updateTime);
            return 0;
        case kSchemeCancel:
            if (target) target->CancelFromPage(command.id);
            return 0;
        // An unlisted number, or the default 0 of a command without a method field, does nothing
        // and answers 0; -1 is returned here only for a text that does not parse.
        default:
            return 0;
    }
}

}  // namespace kelo
