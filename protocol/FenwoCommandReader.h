#pragma once
// Readers of FenwoCommand documents: the client's (which documents to answer or hand on) and the
// engine's (what the client asks it to do). A text that does not parse is ignored by both.

#include "protocol/FenwoCommand.h"

#include <optional>
#include <string>
#include <vector>

class TiXmlDocument;

namespace kelo {

// ---- client side ----

enum FenwoCommandKind { kCommandIgnored = 0, kCommandAuth = 1, kCommandWidget = 2, kCommandQuit = 3 };
enum FenwoRequestType {
    kRequestOther = 0,
    kRequestGet = 1,
    kRequestSet = 2,
    kRequestResult = 3,
    kRequestError = 4
};

struct FenwoCommandHeader {
    int kind = kCommandIgnored;
    int requestType = kRequestOther;
    std::string type;       // the root's type attribute as written
    SessionAnswer session;  // filled for an auth document of type set
};

// The root must be a fenwo element with a type attribute; anything else reads as ignored. When doc is
// given it keeps the parsed document, for callers that walk a widget command's elements.
FenwoCommandHeader ReadFenwoCommand(const std::string& text, TiXmlDocument* doc = nullptr);

// ---- engine side (the root element's name is not checked) ----

struct StartedWidgetUpdate {
    int type = 0;
    std::optional<std::string> context;
};

struct WidgetStartRequest {
    std::string id;
    std::string file;  // never empty: widget elements without a file are not started
    WidgetPosition position;
    std::optional<StartedWidgetUpdate> update;
    bool HasPosition() const { return position.x != -1 && position.y != -1; }
};

struct WidgetCloseRequest {
    std::string id;
    bool asHidden = false;
};

struct WidgetUpdateRequest {
    std::string id;
    int type = 0;
    std::optional<std::string> context;
};

struct WidgetMessageDelivery {
    std::string widgetId;
    std::string messageId;
    std::string from;
    std::string text;
};

struct EngineCommand {
    enum class Kind {
        Ignored,
        SessionAnswer,   // session
        SessionRequest,  // an auth document without a type: the engine asks for the session
        Quit,
        Start,  // starts
        Close,  // closes
        CloseAll,
        Update,      // updates
        AllTopmost,  // topmost
        Message,     // messages
    };
    Kind kind = Kind::Ignored;
    SessionAnswer session;
    std::vector<WidgetStartRequest> starts;
    std::vector<WidgetCloseRequest> closes;
    std::vector<WidgetUpdateRequest> updates;
    int topmost = 0;
    std::vector<WidgetMessageDelivery> messages;
};

EngineCommand ReadEngineCommand(const std::string& text);

}  // namespace kelo
