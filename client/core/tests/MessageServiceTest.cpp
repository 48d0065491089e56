/*
 * Checks the bookkeeping of which widgets subscribed to which message type, and the XML that
 * passes between widgets and the service. The first tests call the service directly, compare its
 * whole subscription table, and read built deliveries back through the engine's command reader.
 * The MessageBusTest cases start from the other end: Run parses widget requests and hands them to
 * RunWidgetMessageRequests, which either changes m_service or passes a text to a callback that
 * stores it in m_sent. Both members persist across the Run calls of one test, so later steps build
 * on earlier ones.
 */
#include <gtest/gtest.h>
#include <tinyxml.h>

#include "client/core/MessageService.h"
#include "protocol/FenwoCommandReader.h"
#include "protocol/XmlText.h"

namespace kelo {
namespace {

using Subscriptions = CMessageService::Subscriptions;

// An empty widget id or type makes Subscribe do nothing, and a repeated pair is kept once.
// Comparing the whole table also catches stray entries.
TEST(MessageServiceTest, SubscribeAndUnsubscribe) {
    CMessageService service;
    service.Subscribe("w1", "news");
    service.Subscribe("w1", "news");  // once per type
    service.Subscribe("w2", "news");
    service.Subscribe("w1", "chat");
    service.Subscribe("", "chat");
    service.Subscribe("w3", "");
    EXPECT_EQ(service.Subscribed(), (Subscriptions{{"chat", {"w1"}}, {"news", {"w1", "w2"}}}));

    service.Unsubscribe("w1", "news");
    EXPECT_EQ(service.Subscribed(), (Subscriptions{{"chat", {"w1"}}, {"news", {"w2"}}}));
    service.Unsubscribe("w1", "unknown");
    // With both arguments empty nothing is removed; an empty argument acts as a wildcard only when
    // the other one is given.
    service.Unsubscribe("", "");
    EXPECT_EQ(service.Subscribed(), (Subscriptions{{"chat", {"w1"}}, {"news", {"w2"}}}));

    // Only the widget: gone from every type; the types stay.
    service.Subscribe("w2", "chat");
    service.Unsubscribe("w2", "");
    EXPECT_EQ(service.Subscribed(), (Subscriptions{{"chat", {"w1"}}, {"news", {}}}));

    // Only the type: every subscriber with it.
    service.Unsubscribe("", "chat");
    // Here the chat entry itself is gone, whereas news stays with an empty list because its
    // widgets were removed by id.
    EXPECT_EQ(service.Subscribed(), (Subscriptions{{"news", {}}}));
}

TEST(MessageServiceTest, DeliveryGoesToEverySubscriberInOrder) {
    CMessageService service;
    // Subscribed in reverse alphabetical order, so the delivery shows that subscription order is
    // kept and not sorted.
    service.Subscribe("zeta", "news");
    service.Subscribe("alpha", "news");
    service.Subscribe("alpha", "chat");
    // Old content shows that BuildDelivery replaces the string instead of appending to it.
    std::string out = "stale";
    service.BuildDelivery(out, "hello <b>", "news", "news");
    // rfind with start position 0 can match only at the very beginning, which makes this a prefix
    // test.
    ASSERT_EQ(out.rfind("<fenwo cmd=\"widget\" type=\"message\" id=\"\">", 0), 0u) << out;

    EngineCommand command = ReadEngineCommand(out);
    ASSERT_EQ(command.kind, EngineCommand::Kind::Message);
    ASSERT_EQ(command.messages.size(), 2u);
    EXPECT_EQ(command.messages[0].widgetId, "zeta");
    EXPECT_EQ(command.messages[1].widgetId, "alpha");
    for (const WidgetMessageDelivery& message : command.messages) {
        EXPECT_EQ(message.messageId, "news");
        EXPECT_EQ(message.from, "news");
        EXPECT_EQ(message.text, "hello <b>");
    }

    service.BuildDelivery(out, "x", "nobody", "nobody");
    EXPECT_EQ(out, "");
    service.Unsubscribe("", "chat");
    // Leaves a type that exists but has no subscribers. It must give the same empty string as a
    // type never seen, not a command without messages.
    service.Subscribe("w", "empty");
    service.Unsubscribe("w", "empty");
    service.BuildDelivery(out, "x", "empty", "empty");
    EXPECT_EQ(out, "");
}

TEST(MessageServiceTest, PushedTextStaysInsideItsOwnDelivery) {
    CMessageService service;
    service.Subscribe("mine", "t");
    // The text closes the CDATA section and the elements around it, then opens a second widget.
    // Inserted unescaped, it would be read as an extra message for "victim"; the reader must
    // instead find one message whose text is identical to this string.
    const std::string text =
        "a]]></text></message></context></widget><widget id=\"victim\" type=\"recieve\"><context>"
        "<message id=\"t\"><from>x</from><text><![CDATA[forged";
    std::string out;
    service.BuildDelivery(out, text, "t", "t");
    EngineCommand command = ReadEngineCommand(out);
    ASSERT_EQ(command.messages.size(), 1u);
    EXPECT_EQ(command.messages[0].widgetId, "mine");
    EXPECT_EQ(command.messages[0].text, text);
}

struct Sent {
    std::string to, text;
    // Lets whole vectors of sent texts be compared in one EXPECT_EQ.
    bool operator==(const Sent&) const = default;
};

class MessageBusTest : public ::testing::Test {
protected:
    // Wraps the widget elements in the command's root element, so tests write just the part that
    // varies.
    void Run(const std::string& widgets) {
        TiXmlDocument doc;
        ASSERT_TRUE(ParseXmlExact(doc, "<fenwo cmd='widget' type='message' id=''>" + widgets + "</fenwo>"));
        RunWidgetMessageRequests(doc.RootElement(), m_service,
                                 [this](const std::string& to, const std::string& text) {
                                     m_sent.push_back({to, text});
                                 });
    }
    CMessageService m_service;
    std::vector<Sent> m_sent;
};

TEST_F(MessageBusTest, SubscribeSendUnsubscribe) {
    // The type word matched is "subscibe", spelled that way; w3 uses the usual spelling and is
    // ignored. A message without id and a widget without id add nothing either.
    Run("<widget id='w1' type='subscibe'><context><message id='news'/><message/><message "
        "id='chat'/></context>"
        "</widget>"
        "<widget type='subscibe'><context><message id='lost'/></context></widget>"
        "<widget id='w2' type='subscibe'><context><message id='news'/></context></widget>"
        "<widget id='w3' type='subscribe'><context><message id='misspelt'/></context></widget>");
    EXPECT_EQ(m_service.Subscribed(), (Subscriptions{{"chat", {"w1"}}, {"news", {"w1", "w2"}}}));

    // A send needs an id, a receiver and a text, so two of the five messages pass. The id is
    // required but not handed to the callback. Entities arrive decoded, and CDATA content arrives
    // as written.
    Run("<widget id='w1' type='send'><context>"
        "<message id='1'><to>bob</to><text>hi &amp; bye</text></message>"
        "<message id='2'><to>bob</to></message>"
        "<message><to>bob</to><text>no id</text></message>"
        "<message id='3'><text>no receiver</text></message>"
        "<message id='4'><to>eve</to><text><![CDATA[<raw>]]></text></message>"
        "</context></widget>");
    EXPECT_EQ(m_sent, (std::vector<Sent>{{"bob", "hi & bye"}, {"eve", "<raw>"}}));

    // A message without id takes the widget out of every type; the types stay.
    Run("<widget id='w2' type='unsubscibe'><context><message id='news'/></context></widget>"
        "<widget id='w1' type='unsubscibe'><context><message/></context></widget>");
    // w2 left news by name, and w1 then left both types, which empties the two lists without
    // removing them.
    EXPECT_EQ(m_service.Subscribed(), (Subscriptions{{"chat", {}}, {"news", {}}}));
}

}  // namespace
}  // namespace kelo
