#pragma once
// The widgets' message subscriptions: which widgets take the messages of a type, in the order they
// subscribed; and the walk over an engine's message-bus request. Used on the user-interface thread
// (the engine's requests reach the widget service there).

#include <functional>
#include <map>
#include <string>
#include <vector>

class TiXmlElement;

namespace kelo {

class CMessageService {
public:
    using Subscriptions = std::map<std::string, std::vector<std::string>>;

    virtual ~CMessageService() = default;

    // Both texts must be given; a widget is listed once per type.
    void Subscribe(const std::string& widgetId, const std::string& messageType);
    // Both: that widget from that type. Only the widget: from every type (the types stay, perhaps with
    // empty lists). Only the type: the type and all its subscribers. Neither: nothing.
    void Unsubscribe(const std::string& widgetId, const std::string& messageType);
    // The delivery document for the type's subscribers, in subscription order; empty when the type has
    // none.
    void BuildDelivery(std::string& out, const std::string& messageText, const std::string& messageType,
                       const std::string& from) const;

    const Subscriptions& Subscribed() const { return m_subscriptions; }

private:
    Subscriptions m_subscriptions;
};

// Hands a widget's message to the message server (to, text).
using WidgetMessageSender = std::function<void(const std::string& to, const std::string& text)>;

// The widget elements of an engine's "message" document, in order: subscriptions, sends and
// unsubscriptions. Elements that lack what they need are skipped one by one.
void RunWidgetMessageRequests(const TiXmlElement* root, CMessageService& service,
                              const WidgetMessageSender& send);

}  // namespace kelo
