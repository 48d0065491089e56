/*
 * Keeps, for each message type, the list of widget ids that want it, and turns widget request
 * documents into changes of those lists or into outgoing messages. RunWidgetMessageRequests walks
 * the document in order and calls Subscribe or Unsubscribe, or hands a message to the send
 * callback without consulting the subscriptions. BuildDelivery reads the same lists to address one
 * delivery document to the subscribers of a type.
 */
#include "client/core/MessageService.h"

#include <tinyxml.h>

#include <algorithm>

#include "protocol/FenwoCommand.h"
#include "protocol/XmlText.h"

namespace kelo {

// Ids keep the order of their first subscription, and a repeated one changes nothing. Empty
// arguments are refused here because Unsubscribe reads them as wildcards.
void CMessageService::Subscribe(const std::string& widgetId, const std::string& messageType) {
    if (widgetId.empty() || messageType.empty()) return;
    std::vector<std::string>& widgets = m_subscriptions[messageType];
    if (std::find(widgets.begin(), widgets.end(), widgetId) == widgets.end()) widgets.push_back(widgetId);
}

// An empty argument widens the removal: no widget id drops the type for every widget, no message
// type drops the widget from every type. Both empty changes nothing, so such a call cannot clear
// the whole table.
void CMessageService::Unsubscribe(const std::string& widgetId, const std::string& messageType) {
    if (widgetId.empty() && messageType.empty()) return;
    if (widgetId.empty()) {
        m_subscriptions.erase(messageType);
        return;
    }
    // Erasing the first match is enough, as Subscribe adds an id only once per type. A list
    // emptied this way stays in the map.
    auto dropFrom = [&](std::vector<std::string>& widgets) {
        auto found = std::find(widgets.begin(), widgets.end(), widgetId);
        if (found != widgets.end()) widgets.erase(found);
    };
    if (messageType.empty()) {
        for (auto& entry : m_subscriptions) dropFrom(entry.second);
        return;
    }
    auto type = m_subscriptions.find(messageType);
    if (type != m_subscriptions.end()) dropFrom(type->second);
}

// An empty out tells the caller that nobody subscribes to the type, whether its list is absent or
// was emptied by Unsubscribe.
void CMessageService::BuildDelivery(std::string& out, const std::string& messageText,
                                    const std::string& messageType, const std::string& from) const {
    out.clear();
    auto type = m_subscriptions.find(messageType);
    if (type == m_subscriptions.end() || type->second.empty()) return;
    out = WriteMessageDelivery(type->second, messageType, from, messageText);
}

namespace {

// Null without a context element, so the callers' loops simply do not run.
const TiXmlElement* Messages(const TiXmlElement* widget) {
    const TiXmlElement* context = widget->FirstChildElement("context");
    return context ? context->FirstChildElement("message") : nullptr;
}

bool ChildText(const TiXmlElement* parent, const char* name, std::string& text) {
    return ElementText(parent->FirstChildElement(name), text);
}

}  // namespace

void RunWidgetMessageRequests(const TiXmlElement* root, CMessageService& service,
                              const WidgetMessageSender& send) {
    if (!root) return;
    for (const TiXmlElement* widget = root->FirstChildElement("widget"); widget;
         widget = widget->NextSiblingElement("widget")) {
        const std::string* widgetId = widget->Attribute(std::string("id"));
        const std::string* type = widget->Attribute(std::string("type"));
        if (!widgetId || !type) continue;
        if (*type == "subscibe") {
            for (const TiXmlElement* message = Messages(widget); message;
                 message = message->NextSiblingElement("message")) {
                if (const std::string* messageType = message->Attribute(std::string("id")))
                    service.Subscribe(*widgetId, *messageType);
            }
        } else if (*type == "send") {
            for (const TiXmlElement* message = Messages(widget); message;
                 message = message->NextSiblingElement("message")) {
                std::string to, text;
                if (message->Attribute("id") && ChildText(message, "to", to) &&
                    ChildText(message, "text", text) && send)
                    send(to, text);
            }
        } else if (*type == "unsubscibe") {
            for (const TiXmlElement* message = Messages(widget); message;
                 message = message->NextSiblingElement("message")) {
                // A message without an id becomes the empty type, which removes the widget from
                // all types; a widget without message elements removes nothing.
                const std::string* messageType = message->Attribute(std::string("id"));
                service.Unsubscribe(*widgetId, messageType ? *messageType : std::string());
            }
        }
    }
}

}  // namespace kelo
