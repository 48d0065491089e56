/*
 * Turns the text of a command document into plain structs. ReadFenwoCommand yields a short header,
 * with the session content for an auth "set", while ReadEngineCommand yields the whole command.
 * Both parse with ParseXmlExact and hand the root element to the helpers above them, which append
 * to the command's lists. A document that does not parse gives a default-constructed result, and
 * an incomplete list entry is skipped while its neighbours are kept.
 */
#include "protocol/FenwoCommandReader.h"

#include "protocol/XmlText.h"

#include <tinyxml.h>

#include <climits>
#include <cstdlib>
#include <cstring>

namespace kelo {

namespace {

// Reads a decimal number the way atoi does (leading digits, 0 without any), without its overflow.
int Decimal(const char* text) {
    // Null counts as 0. strtol saturates at the limits of long and the checks below narrow that to
    // int: "12px" gives 12, "px" gives 0 and "3000000000" gives INT_MAX.
    if (!text) return 0;
    long value = std::strtol(text, nullptr, 10);
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

// Folds a failed read and an empty text into nullopt. The element may be null, because callers
// pass the result of FirstChildElement unchecked.
std::optional<std::string> NonEmptyText(const TiXmlElement* element) {
    std::string text;
    if (ElementText(element, text) && !text.empty()) return text;
    return std::nullopt;
}

// A missing attribute equals nothing, not even an empty value.
bool AttributeEquals(const TiXmlElement* element, const char* name, const char* value) {
    const char* actual = element->Attribute(name);
    return actual && std::strcmp(actual, value) == 0;
}

SessionAnswer ReadSessionAnswer(const TiXmlElement* root) {
    SessionAnswer answer;
    // Looks at the presence of the elements, not their content: a tgc without children leaves user
    // and context unset, yet empty is false.
    answer.empty = !root->FirstChildElement("tgc") && !root->FirstChildElement("sts");
    if (const TiXmlElement* tgc = root->FirstChildElement("tgc")) {
        answer.user = NonEmptyText(tgc->FirstChildElement("usr"));
        answer.context = NonEmptyText(tgc->FirstChildElement("context"));
    }
    if (const TiXmlElement* sts = root->FirstChildElement("sts")) {
        for (const TiXmlElement* st = sts->FirstChildElement("st"); st; st = st->NextSiblingElement("st")) {
            const char* server = st->Attribute("server");
            std::optional<std::string> ticket = NonEmptyText(st);
            // The strings are copied, so the answer stays valid after the XML document is gone. An
            // st lacking its server attribute or text is left out.
            if (server && ticket) answer.tickets.push_back({server, *ticket});
        }
    }
    return answer;
}

// The comparison is exact and case-sensitive; null and unknown commands both become
// kCommandIgnored.
int CommandKind(const char* cmd) {
    if (!cmd) return kCommandIgnored;
    if (std::strcmp(cmd, "auth") == 0) return kCommandAuth;
    if (std::strcmp(cmd, "widget") == 0) return kCommandWidget;
    if (std::strcmp(cmd, "quit") == 0) return kCommandQuit;
    return kCommandIgnored;
}

int RequestType(const std::string& type) {
    if (type == "get") return kRequestGet;
    if (type == "set") return kRequestSet;
    if (type == "result") return kRequestResult;
    if (type == "error") return kRequestError;
    return kRequestOther;
}

void ReadStarts(const TiXmlElement* root, EngineCommand& command) {
    for (const TiXmlElement* widget = root->FirstChildElement("widget"); widget;
         widget = widget->NextSiblingElement("widget")) {
        WidgetStartRequest start;
        if (const char* id = widget->Attribute("id")) start.id = id;
        ElementText(widget->FirstChildElement("file"), start.file);
        // A start without a file is dropped, whereas one without an id is kept with the id at its
        // default.
        if (start.file.empty()) continue;
        if (const TiXmlElement* position = widget->FirstChildElement("position")) {
            // Each coordinate is read on its own: with only x="40", y keeps its default.
            if (const char* x = position->Attribute("x")) start.position.x = Decimal(x);
            if (const char* y = position->Attribute("y")) start.position.y = Decimal(y);
        }
        const TiXmlElement* update = widget->FirstChildElement("update");
        // The type attribute decides whether there is an update at all; its context may be absent.
        if (update && update->Attribute("type")) {
            start.update = StartedWidgetUpdate{Decimal(update->Attribute("type")),
                                               NonEmptyText(update->FirstChildElement("context"))};
        }
        command.starts.push_back(std::move(start));
    }
}

void ReadCloses(const TiXmlElement* root, EngineCommand& command) {
    const TiXmlElement* widget = root->FirstChildElement("widget");
    if (!widget) {
        // Close-all means no widget element at all. Widget elements that merely lack an id are
        // skipped below, leaving kind Close with an empty list, so the two cases must stay apart.
        command.kind = EngineCommand::Kind::CloseAll;
        return;
    }
    for (; widget; widget = widget->NextSiblingElement("widget")) {
        const char* id = widget->Attribute("id");
        const char* type = widget->Attribute("type");
        if (!id) continue;
        // Only type "0" closes; any other type, or none, hides.
        command.closes.push_back({id, !type || std::strcmp(type, "0") != 0});
    }
}

// The update type and context sit in an update child of the widget element, the same place as in a
// start command, so that one writer serves both.
void ReadUpdates(const TiXmlElement* root, EngineCommand& command) {
    for (const TiXmlElement* widget = root->FirstChildElement("widget"); widget;
         widget = widget->NextSiblingElement("widget")) {
        const char* id = widget->Attribute("id");
        const TiXmlElement* update = widget->FirstChildElement("update");
        // Both the id and the update type are required, while a missing context is passed on as
        // nullopt.
        if (!id || !update || !update->Attribute("type")) continue;
        command.updates.push_back(
            {id, Decimal(update->Attribute("type")), NonEmptyText(update->FirstChildElement("context"))});
    }
}

void ReadMessages(const TiXmlElement* root, EngineCommand& command) {
    for (const TiXmlElement* widget = root->FirstChildElement("widget"); widget;
         widget = widget->NextSiblingElement("widget")) {
        const char* id = widget->Attribute("id");
        // The value is matched letter for letter, so this spelling has to agree with what the
        // sender writes.
        if (!id || !AttributeEquals(widget, "type", "recieve")) continue;
        const TiXmlElement* context = widget->FirstChildElement("context");
        if (!context) continue;
        for (const TiXmlElement* message = context->FirstChildElement("message"); message;
             message = message->NextSiblingElement("message")) {
            const char* messageId = message->Attribute("id");
            std::optional<std::string> from = NonEmptyText(message->FirstChildElement("from"));
            std::optional<std::string> text = NonEmptyText(message->FirstChildElement("text"));
            // Flattens the nesting into one entry per message, repeating the widget id: two
            // widgets with two complete messages each give four entries, in document order.
            if (messageId && from && text) command.messages.push_back({id, messageId, *from, *text});
        }
    }
}

void ReadWidgetCommand(const TiXmlElement* root, EngineCommand& command) {
    const char* type = root->Attribute("type");
    if (!type) return;
    std::string_view kind = type;
    if (kind == "start") {
        command.kind = EngineCommand::Kind::Start;
        ReadStarts(root, command);
    } else if (kind == "close") {
        // Set before the call, because ReadCloses may replace it with CloseAll.
        command.kind = EngineCommand::Kind::Close;
        ReadCloses(root, command);
    } else if (kind == "update") {
        command.kind = EngineCommand::Kind::Update;
        ReadUpdates(root, command);
    } else if (kind == "alltopmost") {
        std::optional<std::string> value = NonEmptyText(root->FirstChildElement("topmost"));
        // Without a value the kind stays at its default, so a missing topmost text is not taken
        // for 0.
        if (!value) return;
        command.kind = EngineCommand::Kind::AllTopmost;
        command.topmost = Decimal(value->c_str());
    } else if (kind == "message") {
        command.kind = EngineCommand::Kind::Message;
        ReadMessages(root, command);
    }
}

}  // namespace

FenwoCommandHeader ReadFenwoCommand(const std::string& text, TiXmlDocument* doc) {
    TiXmlDocument local;
    // A caller that passes doc keeps the parsed tree for further reading; otherwise the tree goes
    // away on return.
    TiXmlDocument& parsed = doc ? *doc : local;
    FenwoCommandHeader header;
    if (!ParseXmlExact(parsed, text)) return header;
    const TiXmlElement* root = parsed.RootElement();
    const char* type = root->Attribute("type");
    // The type attribute is required here for every command, so an auth without one gives the
    // default header.
    if (root->ValueStr() != "fenwo" || !type) return header;
    header.kind = CommandKind(root->Attribute("cmd"));
    header.type = type;
    if (header.kind == kCommandAuth) {
        header.requestType = RequestType(header.type);
        // Only a "set" carries session content; for other auth types the session member is left
        // untouched.
        if (header.requestType == kRequestSet) header.session = ReadSessionAnswer(root);
    }
    return header;
}

EngineCommand ReadEngineCommand(const std::string& text) {
    EngineCommand command;
    TiXmlDocument doc;
    if (!ParseXmlExact(doc, text)) return command;
    const TiXmlElement* root = doc.RootElement();
    const char* cmd = root->Attribute("cmd");
    if (!cmd) return command;
    std::string_view kind = cmd;
    if (kind == "auth") {
        // For auth, the mere presence of type tells an answer from a request; its value is not
        // looked at.
        if (root->Attribute("type")) {
            command.kind = EngineCommand::Kind::SessionAnswer;
            command.session = ReadSessionAnswer(root);
        } else {
            command.kind = EngineCommand::Kind::SessionRequest;
        }
    } else if (kind == "quit") {
        command.kind = EngineCommand::Kind::Quit;
    } else if (kind == "widget") {
        // The kind is set inside, and stays at its default when the widget command's type is
        // missing or unknown.
        ReadWidgetCommand(root, command);
    }
    return command;
}

}  // namespace kelo
