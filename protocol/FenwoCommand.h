#pragma once
// FenwoCommand documents: the XML commands that the client and the engine exchange through the hub
// (type-100 hub messages whose body is the text plus one zero byte). The texts are fixed byte for
// byte; attribute values and plain texts are XML-escaped, paths, update contexts and message texts
// go into CDATA sections.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelo {

// Hub message type that carries a FenwoCommand document.
constexpr int kFenwoCommandMessageType = 100;

struct WidgetPosition {
    int x = -1;
    int y = -1;
};

struct WidgetUpdate {
    std::string type;
    std::string context;
};

// ---- written by the client ----

// The session answer for a signed-in user; serviceName and ticket are both empty when the session
// holds no ticket for the service "fenwo".
std::string WriteSessionAnswer(std::string_view userId, std::string_view grantTicket, std::string_view ticket,
                               std::string_view serviceName);
// The answer while nobody is signed in.
std::string WriteEmptySessionAnswer();
std::string WriteQuitCommand();

// commandType: "start", "close", "update", "alltopmost"; body: a widget element, a topmost element
// or nothing.
std::string WriteWidgetCommand(std::string_view commandType, std::string_view body);
// widgetType "1" or "0". A start command always carries a position (-1,-1 for none).
std::string WriteWidgetElement(std::string_view widgetId, std::string_view widgetType,
                               const std::optional<std::string>& packagePath,
                               const std::optional<WidgetPosition>& position,
                               const std::optional<WidgetUpdate>& update);
std::string WriteTopmostBody(bool topmost);

// The delivery of one message to every subscribed widget, in the given order. Empty without
// subscribers (nothing is sent then).
std::string WriteMessageDelivery(const std::vector<std::string>& subscriberIds, std::string_view messageType,
                                 std::string_view from, std::string_view messageText);
// Its length, without building it.
size_t MessageDeliverySize(const std::vector<std::string>& subscriberIds, std::string_view messageType,
                           std::string_view from, std::string_view messageText);

// ---- written by the engine ----

enum class MessageBusRequest { Subscribe, Send, Unsubscribe };

std::string WriteSessionRequest();
std::string WriteStartResult(std::string_view widgetId, bool started);
std::string WriteWidgetClosed(std::string_view widgetId);
std::string WriteWidgetHidden(std::string_view widgetId);
// The argument is the widget's own XML text and goes in as it is.
std::string WriteMessageBusRequest(std::string_view widgetId, MessageBusRequest request,
                                   std::string_view argument);

// ---- shared by both readers ----

struct ServerTicket {
    std::string server;
    std::string ticket;
};

// The content of a session answer. user and context are set only when their element holds text.
struct SessionAnswer {
    std::optional<std::string> user;
    std::optional<std::string> context;
    std::vector<ServerTicket> tickets;  // every st with a server attribute and text, in order
    // Neither a tgc nor an sts element: the answer while nobody is signed in.
    bool empty = false;
};

}  // namespace kelo
