/*
 * Builds fenwo command documents as strings by joining fixed markup with values, without going
 * through an XML tree. Ids, types and tickets pass through XmlEscape, while package paths, update
 * contexts and message texts become CDATA. The body of WriteWidgetCommand and the argument of
 * WriteMessageBusRequest are inserted as they are, so callers must hand over finished markup, such
 * as the output of WriteWidgetElement or WriteTopmostBody. A message delivery runs the same
 * templates twice, first into a byte counter and then into a string reserved to that size. No
 * state is kept between calls.
 */
#include "protocol/FenwoCommand.h"

#include "protocol/XmlText.h"

namespace kelo {

namespace {

// The views need to live only until the call returns: temporaries such as XmlEscape results inside
// the braces last to the end of the full expression, by which time their bytes are copied.
std::string Cat(std::initializer_list<std::string_view> pieces) {
    std::string out;
    for (std::string_view piece : pieces) out.append(piece);
    return out;
}

// Counts the bytes a writer appends, so a delivery's length is known before it is built.
struct Measure {
    size_t size = 0;
    // Takes the same += as std::string, so one template serves both and the count cannot drift
    // from the text.
    Measure& operator+=(std::string_view piece) {
        size += piece.size();
        return *this;
    }
};

// The pieces every widget part of one delivery shares, escaped once.
struct DeliveryPieces {
    std::string type;
    std::string from;
    std::string text;
};

DeliveryPieces MakeDeliveryPieces(std::string_view messageType, std::string_view from,
                                  std::string_view messageText) {
    return {XmlEscape(messageType), XmlEscape(from), CDataSections(messageText)};
}

// The widget parts of a delivery, laid out the way TinyXML's printer lays out elements (four-space
// indentation, one element per line, a lone plain text inline, a CDATA text on its own line).
template <typename Out>
void AppendDeliveredWidget(Out& out, std::string_view widgetId, const DeliveryPieces& pieces) {
    out += "<widget id=\"";
    // Escaped here because the id differs for each widget, unlike the shared pieces.
    out += XmlEscape(widgetId);
    out += "\" type=\"recieve\">\n";
    out += "    <context>\n";
    out += "        <message id=\"";
    out += pieces.type;
    out += "\">\n";
    // An empty sender becomes a self-closed element, as the printer writes an element without
    // children.
    if (pieces.from.empty()) {
        out += "            <from />\n";
    } else {
        out += "            <from>";
        out += pieces.from;
        out += "</from>\n";
    }
    out += "            <text>\n";
    // This indentation and the line break after the text stay outside the CDATA, so they are not
    // part of the message's own characters.
    out += "                ";
    out += pieces.text;
    out += "\n";
    out += "            </text>\n";
    out += "        </message>\n";
    out += "    </context>\n";
    out += "</widget>\n";
}

template <typename Out>
void AppendMessageDelivery(Out& out, const std::vector<std::string>& subscriberIds,
                           const DeliveryPieces& pieces) {
    out += "<fenwo cmd=\"widget\" type=\"message\" id=\"\">";
    // One widget element per list entry, in list order; a repeated id gets a repeated element.
    for (const std::string& id : subscriberIds) AppendDeliveredWidget(out, id, pieces);
    out += "</fenwo>";
}

// typeAndContent starts inside the id attribute: it brings the closing quote, the type attribute,
// the end of the start tag and the content. With widget w and "' type='0'>0" the element has id w,
// type 0 and the text 0. commandType is not escaped, so pass only plain words, as the callers here
// do.
std::string EngineWidgetDocument(std::string_view commandType, std::string_view widgetId,
                                 std::string_view typeAndContent) {
    return Cat({"<fenwo cmd='widget' type='", commandType, "' id=''><widget id='", XmlEscape(widgetId),
                typeAndContent, "</widget></fenwo>"});
}

}  // namespace

// The last two parameters change places in the document: serviceName becomes the server attribute
// and ticket the text of that element.
std::string WriteSessionAnswer(std::string_view userId, std::string_view grantTicket, std::string_view ticket,
                               std::string_view serviceName) {
    return Cat({"<fenwo cmd='auth' type='set' id=''><tgc><usr>", XmlEscape(userId), "</usr><context>",
                XmlEscape(grantTicket), "</context></tgc><sts><st server='", XmlEscape(serviceName), "'>",
                XmlEscape(ticket), "</st></sts></fenwo>"});
}

std::string WriteEmptySessionAnswer() {
    return "<fenwo cmd='auth' type='set' id=''/>";
}

std::string WriteQuitCommand() {
    return "<fenwo cmd='quit' type='set' id=''/>";
}

std::string WriteWidgetCommand(std::string_view commandType, std::string_view body) {
    return Cat({"<fenwo cmd='widget' type='", XmlEscape(commandType), "' id=''>", body, "</fenwo>"});
}

std::string WriteWidgetElement(std::string_view widgetId, std::string_view widgetType,
                               const std::optional<std::string>& packagePath,
                               const std::optional<WidgetPosition>& position,
                               const std::optional<WidgetUpdate>& update) {
    // An unset optional leaves its element out altogether, while a set but empty path still writes
    // a file element.
    std::string out = Cat({"<widget id='", XmlEscape(widgetId), "' type='", XmlEscape(widgetType), "'>"});
    if (packagePath) out += Cat({"<file>", CDataSections(*packagePath), "</file>"});
    // A position that is set is written even with a coordinate of -1, which HasPosition on the
    // engine side takes as no position.
    if (position) {
        out +=
            Cat({"<position x='", std::to_string(position->x), "' y='", std::to_string(position->y), "' />"});
    }
    if (update) {
        out += Cat({"<update type='", XmlEscape(update->type), "'><context>", CDataSections(update->context),
                    "</context></update>"});
    }
    out += "</widget>";
    return out;
}

std::string WriteTopmostBody(bool topmost) {
    return topmost ? "<topmost>1</topmost>" : "<topmost>0</topmost>";
}

std::string WriteMessageDelivery(const std::vector<std::string>& subscriberIds, std::string_view messageType,
                                 std::string_view from, std::string_view messageText) {
    // Without subscribers there is no document at all, not an empty root; MessageDeliverySize
    // answers 0 to match.
    if (subscriberIds.empty()) return {};
    const DeliveryPieces pieces = MakeDeliveryPieces(messageType, from, messageText);
    // The first pass only counts, so the second fills the string without regrowing it. Both must
    // get the same arguments for the size to fit. Widget ids are escaped in both passes, the
    // shared pieces once.
    Measure measure;
    AppendMessageDelivery(measure, subscriberIds, pieces);
    std::string out;
    out.reserve(measure.size);
    AppendMessageDelivery(out, subscriberIds, pieces);
    return out;
}

// Gives the length WriteMessageDelivery would return for the same arguments, without building the
// whole document.
size_t MessageDeliverySize(const std::vector<std::string>& subscriberIds, std::string_view messageType,
                           std::string_view from, std::string_view messageText) {
    if (subscriberIds.empty()) return 0;
    Measure measure;
    AppendMessageDelivery(measure, subscriberIds, MakeDeliveryPieces(messageType, from, messageText));
    return measure.size;
}

std::string WriteSessionRequest() {
    return "<fenwo cmd='auth' type='get' id='1223'></fenwo>";
}

std::string WriteStartResult(std::string_view widgetId, bool started) {
    // The outcome is the element's text, 0 for started and 1 for not started; the type attribute
    // is 0 either way.
    return EngineWidgetDocument("start", widgetId, started ? "' type='0'>0" : "' type='0'>1");
}

std::string WriteWidgetClosed(std::string_view widgetId) {
    return EngineWidgetDocument("close", widgetId, "' type='0'>");
}

// Shares the close command with WriteWidgetClosed; only the type attribute, 1 here and 0 there,
// tells hiding from closing.
std::string WriteWidgetHidden(std::string_view widgetId) {
    return EngineWidgetDocument("close", widgetId, "' type='1'>");
}

std::string WriteMessageBusRequest(std::string_view widgetId, MessageBusRequest request,
                                   std::string_view argument) {
    // Each choice begins with the quote that ends the id attribute, as EngineWidgetDocument
    // expects. A value other than Subscribe or Send falls through to the last one.
    std::string_view type = request == MessageBusRequest::Subscribe ? "' type='subscibe'>"
                            : request == MessageBusRequest::Send    ? "' type='send'>"
                                                                    : "' type='unsubscibe'>";
    return EngineWidgetDocument("message", widgetId, Cat({type, argument}));
}

}  // namespace kelo
