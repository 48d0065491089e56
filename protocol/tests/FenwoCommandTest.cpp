/*
 * Pins the exact XML that the command writers emit and checks that two readers take it apart
 * again. Writer tests compare against literal texts and against TinyXML's own printer. Round-trip
 * tests pass writer output straight into ReadEngineCommand, which gives an EngineCommand whose
 * kind says what was read, or into ReadFenwoCommand, which gives a header and can hand back the
 * parsed document. Reader tests add handwritten XML for shapes the writers do not produce, such as
 * a widget without a file. The tests share no state, so their order does not matter.
 */
#include "protocol/FenwoCommand.h"
#include "protocol/FenwoCommandReader.h"
#include "protocol/XmlText.h"

#include <gtest/gtest.h>
#include <tinyxml.h>

namespace kelo {
namespace {

// The writer's result is held by value because it is a temporary built while the table is filled;
// the expected text is a literal and can stay a pointer. With a std::string on one side, EXPECT_EQ
// compares contents, not addresses.
struct Golden {
    const char* name;
    std::string text;
    const char* expected;
};

// Every character counts here: the single quotes, the space before the end of the position element
// and the spelling of the type values. A change to a writer that an XML parser would not notice
// still fails this test.
TEST(FenwoCommandWriter, GoldenTexts) {
    // An optional argument given as std::nullopt or {} leaves its element out. A default
    // WidgetPosition{} is a value, though, and still writes a position element with x='-1' and
    // y='-1', as the two start cases and the close cases show.
    const Golden cases[] = {
        {"session answer", WriteSessionAnswer("u1", "grant", "st-1", "fenwo"),
         "<fenwo cmd='auth' type='set' id=''><tgc><usr>u1</usr><context>grant</context></tgc>"
         "<sts><st server='fenwo'>st-1</st></sts></fenwo>"},
        {"session answer without ticket", WriteSessionAnswer("u1", "grant", "", ""),
         "<fenwo cmd='auth' type='set' id=''><tgc><usr>u1</usr><context>grant</context></tgc>"
         "<sts><st server=''></st></sts></fenwo>"},
        {"empty session answer", WriteEmptySessionAnswer(), "<fenwo cmd='auth' type='set' id=''/>"},
        {"quit", WriteQuitCommand(), "<fenwo cmd='quit' type='set' id=''/>"},
        {"start",
         WriteWidgetCommand("start", WriteWidgetElement("w1", "1", std::string("/p/w1.fenwo"),
                                                        WidgetPosition{100, 200}, std::nullopt)),
         "<fenwo cmd='widget' type='start' id=''><widget id='w1' type='1'>"
         "<file><![CDATA[/p/w1.fenwo]]></file><position x='100' y='200' /></widget></fenwo>"},
        {"start without position",
         WriteWidgetCommand("start",
                            WriteWidgetElement("w1", "1", std::string("/p"), WidgetPosition{}, std::nullopt)),
         "<fenwo cmd='widget' type='start' id=''><widget id='w1' type='1'>"
         "<file><![CDATA[/p]]></file><position x='-1' y='-1' /></widget></fenwo>"},
        {"close as hidden",
         WriteWidgetCommand("close", WriteWidgetElement("w1", "1", std::nullopt, std::nullopt, std::nullopt)),
         "<fenwo cmd='widget' type='close' id=''><widget id='w1' type='1'></widget></fenwo>"},
        {"close", WriteWidgetCommand("close", WriteWidgetElement("w1", "0", {}, {}, {})),
         "<fenwo cmd='widget' type='close' id=''><widget id='w1' type='0'></widget></fenwo>"},
        {"close all", WriteWidgetCommand("close", ""), "<fenwo cmd='widget' type='close' id=''></fenwo>"},
        {"update",
         WriteWidgetCommand("update", WriteWidgetElement("w1", "1", {}, {}, WidgetUpdate{"4", "1"})),
         "<fenwo cmd='widget' type='update' id=''><widget id='w1' type='1'>"
         "<update type='4'><context><![CDATA[1]]></context></update></widget></fenwo>"},
        {"topmost on", WriteWidgetCommand("alltopmost", WriteTopmostBody(true)),
         "<fenwo cmd='widget' type='alltopmost' id=''><topmost>1</topmost></fenwo>"},
        {"topmost off", WriteWidgetCommand("alltopmost", WriteTopmostBody(false)),
         "<fenwo cmd='widget' type='alltopmost' id=''><topmost>0</topmost></fenwo>"},
        {"session request", WriteSessionRequest(), "<fenwo cmd='auth' type='get' id='1223'></fenwo>"},
        {"started", WriteStartResult("w1", true),
         "<fenwo cmd='widget' type='start' id=''><widget id='w1' type='0'>0</widget></fenwo>"},
        {"start failed", WriteStartResult("w1", false),
         "<fenwo cmd='widget' type='start' id=''><widget id='w1' type='0'>1</widget></fenwo>"},
        {"closed", WriteWidgetClosed("w1"),
         "<fenwo cmd='widget' type='close' id=''><widget id='w1' type='0'></widget></fenwo>"},
        {"hidden", WriteWidgetHidden("w1"),
         "<fenwo cmd='widget' type='close' id=''><widget id='w1' type='1'></widget></fenwo>"},
        {"subscribe", WriteMessageBusRequest("w1", MessageBusRequest::Subscribe, "<context/>"),
         "<fenwo cmd='widget' type='message' id=''><widget id='w1' "
         "type='subscibe'><context/></widget></fenwo>"},
        {"send", WriteMessageBusRequest("w1", MessageBusRequest::Send, "x"),
         "<fenwo cmd='widget' type='message' id=''><widget id='w1' type='send'>x</widget></fenwo>"},
        {"unsubscribe", WriteMessageBusRequest("w1", MessageBusRequest::Unsubscribe, ""),
         "<fenwo cmd='widget' type='message' id=''><widget id='w1' type='unsubscibe'></widget></fenwo>"},
        {"escaped id", WriteWidgetClosed("a'<&>\"b"),
         "<fenwo cmd='widget' type='close' id=''><widget id='a&apos;&lt;&amp;&gt;&quot;b' type='0'>"
         "</widget></fenwo>"},
    };
    // EXPECT rather than ASSERT lets the loop go on after a mismatch, so one run names each text
    // that changed.
    for (const Golden& c : cases) EXPECT_EQ(c.text, c.expected) << c.name;
}

// Deliveries have a layout of their own: double quotes and indented lines inside each widget, but
// no line break after the opening fenwo tag. Each recipient gets a full copy of the message.
TEST(FenwoCommandWriter, MessageDeliveryLayout) {
    // Without recipients the result is an empty string, not an envelope with nothing in it.
    EXPECT_EQ(WriteMessageDelivery({}, "t", "t", "hi"), "");
    // A CDATA section cannot contain its own end marker, so a]]>b is cut inside the marker: the
    // first section carries a]] and the second carries >b. Type and sender are both "news" here;
    // the comparison with the TinyXML printer uses different values and so pins which one goes
    // where.
    EXPECT_EQ(WriteMessageDelivery({"w1", "w2"}, "news", "news", "a]]>b"),
              "<fenwo cmd=\"widget\" type=\"message\" id=\"\">"
              "<widget id=\"w1\" type=\"recieve\">\n"
              "    <context>\n"
              "        <message id=\"news\">\n"
              "            <from>news</from>\n"
              "            <text>\n"
              "                <![CDATA[a]]]]><![CDATA[>b]]>\n"
              "            </text>\n"
              "        </message>\n"
              "    </context>\n"
              "</widget>\n"
              "<widget id=\"w2\" type=\"recieve\">\n"
              "    <context>\n"
              "        <message id=\"news\">\n"
              "            <from>news</from>\n"
              "            <text>\n"
              "                <![CDATA[a]]]]><![CDATA[>b]]>\n"
              "            </text>\n"
              "        </message>\n"
              "    </context>\n"
              "</widget>\n"
              "</fenwo>");
}

// The length a queue checks before it builds a delivery is the built one's, whatever needs escaping.
TEST(FenwoCommandWriter, MessageDeliverySizeIsTheWrittenLength) {
    // The rows cover what makes the written length differ from the input length: no recipients,
    // where the size must be 0, end markers in the text, markup characters in ids, type and
    // sender, and empty fields. Each ]]> grows by 12 bytes when it is split, ]]> plus <![CDATA[,
    // so the two in a]]>b]]> add 24.
    struct Case {
        std::vector<std::string> ids;
        std::string type, from, text;
    } cases[] = {
        {{}, "t", "t", "hi"},
        {{"w1"}, "news", "news", "a]]>b]]>"},
        {{"w1", "w&<2>'\"", "w3"}, "t<1>", "", "x"},
        {{"a", "bb"}, "&", "me & you", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MessageDeliverySize(c.ids, c.type, c.from, c.text),
                  WriteMessageDelivery(c.ids, c.type, c.from, c.text).size())
            << c.ids.size() << " " << c.type;
}

// The widget parts keep the layout of TinyXML's own printer.
TEST(FenwoCommandWriter, MessageDeliveryMatchesTinyXmlPrinter) {
    // The same delivery is built as a tree by hand, with characters that need escaping in the id
    // and the sender, so the printer's escaping is compared as well as its indentation.
    TiXmlElement widget("widget");
    widget.SetAttribute("id", "w<1>");
    widget.SetAttribute("type", "recieve");
    // LinkEndChild takes ownership of the node it is given, so nothing here is deleted by hand:
    // the widget on the stack frees the whole tree. It returns a plain node, hence the ToElement
    // before attributes can be set.
    TiXmlElement* message = widget.LinkEndChild(new TiXmlElement("context"))
                                ->LinkEndChild(new TiXmlElement("message"))
                                ->ToElement();
    message->SetAttribute("id", "t");
    message->LinkEndChild(new TiXmlElement("from"))->LinkEndChild(new TiXmlText("f & g"));
    TiXmlText* text = new TiXmlText("hello world");
    // The flag decides the layout as well as the escaping. TinyXML prints a single plain text
    // child on the line of its element, as with the sender, but puts a CDATA child on an indented
    // line of its own.
    text->SetCDATA(true);
    message->LinkEndChild(new TiXmlElement("text"))->LinkEndChild(text);
    TiXmlPrinter printer;
    widget.Accept(&printer);
    // The printer covers just the widget. The envelope is added as literal text, and the line
    // break before the closing fenwo tag is the one the printer leaves after its last element.
    EXPECT_EQ(WriteMessageDelivery({"w<1>"}, "t", "f & g", "hello world"),
              "<fenwo cmd=\"widget\" type=\"message\" id=\"\">" + printer.Str() + "</fenwo>");
}

// The texts aim at the places where a split can go wrong: ]]]>> holds the end marker one character
// in, x]] ends with brackets that touch the real end marker, and the spaced text shows that blanks
// and line breaks are kept.
TEST(XmlText, CDataSectionsReadBackExactly) {
    const char* texts[] = {"", "plain", "]]>", "a]]>b]]>c", "]]]>>", "x]]", "  spaced  \n line "};
    for (const char* text : texts) {
        TiXmlDocument doc;
        // ASSERT is needed because the lines below read the root element, which a failed parse may
        // not have.
        ASSERT_TRUE(ParseXmlExact(doc, "<a>" + CDataSections(text) + "</a>")) << text;
        std::string back;
        ElementText(doc.RootElement(), back);
        EXPECT_EQ(back, text);
    }
}

// Values with quotes, markup characters, CDATA end markers and spaces reach the other side as sent.
TEST(FenwoCommandRoundTrip, TextsArriveUnchanged) {
    // Each id appears as an attribute, inside a CDATA path and inside other texts, so one value
    // passes through both kinds of escaping. The last one is not ASCII, and the commands carry no
    // encoding declaration, so its bytes have to pass through as they are.
    const std::string ids[] = {"it's", "<b>", "a&b", "\"q\"", " lead and trail ", "中文组件"};
    for (const std::string& id : ids) {
        // The end marker sits in the path itself, so the file element is split into two sections
        // for each id and the reader has to join them again.
        std::string path = "/tmp/x]]>y/" + id + ".fenwo";
        EngineCommand start = ReadEngineCommand(WriteWidgetCommand(
            "start",
            WriteWidgetElement(id, "1", path, WidgetPosition{3, 4}, WidgetUpdate{"7", "c]]>" + id})));
        // These two checks stop the test at once, since indexing starts[0] in an empty vector
        // would be undefined.
        ASSERT_EQ(start.kind, EngineCommand::Kind::Start) << id;
        ASSERT_EQ(start.starts.size(), 1u);
        EXPECT_EQ(start.starts[0].id, id);
        EXPECT_EQ(start.starts[0].file, path);
        EXPECT_TRUE(start.starts[0].HasPosition());
        EXPECT_EQ(start.starts[0].position.x, 3);
        EXPECT_EQ(start.starts[0].position.y, 4);
        ASSERT_TRUE(start.starts[0].update);
        // The update type is written as text and read back as a number, "7" becoming 7, while the
        // context stays text.
        EXPECT_EQ(start.starts[0].update->type, 7);
        EXPECT_EQ(start.starts[0].update->context, "c]]>" + id);

        // Four different values are built from one id, so a reader that mixed up user, context and
        // ticket would be caught.
        EngineCommand session = ReadEngineCommand(WriteSessionAnswer(id, "ctx|" + id, "t" + id, "fenwo"));
        ASSERT_EQ(session.kind, EngineCommand::Kind::SessionAnswer);
        EXPECT_EQ(session.session.user, id);
        EXPECT_EQ(session.session.context, "ctx|" + id);
        ASSERT_EQ(session.session.tickets.size(), 1u);
        EXPECT_EQ(session.session.tickets[0].server, "fenwo");
        EXPECT_EQ(session.session.tickets[0].ticket, "t" + id);

        // The id is looked up in the parsed document, which ReadFenwoCommand fills through its
        // optional second argument. The document has to live as long as the attribute pointers
        // taken from it.
        FenwoCommandHeader header;
        TiXmlDocument doc;
        header = ReadFenwoCommand(WriteStartResult(id, true), &doc);
        EXPECT_EQ(header.kind, kCommandWidget);
        EXPECT_EQ(header.type, "start");
        EXPECT_STREQ(doc.RootElement()->FirstChildElement("widget")->Attribute("id"), id.c_str());
    }
}

// The client's reader is strict: the root must be named fenwo, and both cmd and type must be
// there, with matching case. The request type matters just for auth commands; the others report
// kRequestOther, even quit with type='set'.
TEST(FenwoCommandReader, ClientKindsAndRequestTypes) {
    // An unknown auth type keeps the command's kind, so GET in capitals is still kCommandAuth but
    // with kRequestOther. The row ending in \xF0 declares UTF-8 and stops after the first byte of
    // a four-byte sequence, so the reader must not step past the end of the text.
    struct Case {
        std::string text;
        int kind;
        int requestType;
    } cases[] = {
        {WriteSessionRequest(), kCommandAuth, kRequestGet},
        {WriteEmptySessionAnswer(), kCommandAuth, kRequestSet},
        {"<fenwo cmd='auth' type='result'/>", kCommandAuth, kRequestResult},
        {"<fenwo cmd='auth' type='error'/>", kCommandAuth, kRequestError},
        {"<fenwo cmd='auth' type='GET'/>", kCommandAuth, kRequestOther},
        {WriteQuitCommand(), kCommandQuit, kRequestOther},
        {WriteWidgetClosed("w"), kCommandWidget, kRequestOther},
        {"<fenwo cmd='Widget' type='close'/>", kCommandIgnored, kRequestOther},
        {"<fenwo type='close'/>", kCommandIgnored, kRequestOther},
        {"<fenwo cmd='widget'/>", kCommandIgnored, kRequestOther},
        {"<Fenwo cmd='widget' type='close'/>", kCommandIgnored, kRequestOther},
        {"<other cmd='quit' type='set'/>", kCommandIgnored, kRequestOther},
        {"<fenwo cmd='quit' type='set'", kCommandIgnored, kRequestOther},
        {"not xml at all", kCommandIgnored, kRequestOther},
        {"<?xml version='1.0' encoding='UTF-8'?><fenwo cmd='quit' type='\xF0", kCommandIgnored,
         kRequestOther},
        {"", kCommandIgnored, kRequestOther},
    };
    for (const Case& c : cases) {
        FenwoCommandHeader header = ReadFenwoCommand(c.text);
        EXPECT_EQ(header.kind, c.kind) << c.text;
        EXPECT_EQ(header.requestType, c.requestType) << c.text;
    }
}

// No document is passed here, so the session has to be complete in the header alone.
TEST(FenwoCommandReader, ClientReadsSessionAnswerIntoRecord) {
    FenwoCommandHeader header = ReadFenwoCommand(WriteSessionAnswer("u", "g", "t", "fenwo"));
    EXPECT_EQ(header.session.user, "u");
    EXPECT_EQ(header.session.context, "g");
    ASSERT_EQ(header.session.tickets.size(), 1u);
    EXPECT_EQ(header.session.tickets[0].ticket, "t");
}

TEST(FenwoCommandReader, EngineSessionDocuments) {
    // The engine accepts an auth command without a type and takes it as a request for the session,
    // where the client's reader ignores a widget command that lacks one.
    EngineCommand request = ReadEngineCommand("<fenwo cmd='auth' id=''/>");
    EXPECT_EQ(request.kind, EngineCommand::Kind::SessionRequest);

    // Nobody signed in.
    EngineCommand empty = ReadEngineCommand(WriteEmptySessionAnswer());
    EXPECT_EQ(empty.kind, EngineCommand::Kind::SessionAnswer);
    EXPECT_TRUE(empty.session.empty);
    // An absent user is an optional without a value, not an empty string, so callers have to test
    // it before use.
    EXPECT_FALSE(empty.session.user);
    EXPECT_FALSE(empty.session.context);
    EXPECT_TRUE(empty.session.tickets.empty());

    // No ticket for the service: the empty st element carries nothing.
    EngineCommand noTicket = ReadEngineCommand(WriteSessionAnswer("u1", "", "", ""));
    // The context element is written but blank, and a blank element reads as no value. The known
    // user is enough for the answer not to count as empty.
    EXPECT_FALSE(noTicket.session.empty);
    EXPECT_EQ(noTicket.session.user, "u1");
    EXPECT_FALSE(noTicket.session.context);
    EXPECT_TRUE(noTicket.session.tickets.empty());

    // The root's name is not checked by the engine; tickets keep their order.
    EngineCommand several = ReadEngineCommand(
        "<x cmd='auth' type='any'><tgc><usr></usr></tgc><sts><st server='a'>1</st><st>2</st>"
        "<st server='b'><![CDATA[3]]></st><st server='a'>4</st></sts></x>");
    EXPECT_EQ(several.kind, EngineCommand::Kind::SessionAnswer);
    // A blank user does not make the answer empty either: empty tells an answer without content
    // from one that has some, not whether somebody is signed in.
    EXPECT_FALSE(several.session.empty);
    EXPECT_FALSE(several.session.user);
    // Four st elements give three tickets: the one without a server is dropped, and the second one
    // for server a is kept beside the first. The result is 1, 3, 4.
    ASSERT_EQ(several.session.tickets.size(), 3u);
    EXPECT_EQ(several.session.tickets[1].server, "b");
    EXPECT_EQ(several.session.tickets[1].ticket, "3");
    EXPECT_EQ(several.session.tickets[2].ticket, "4");

    EXPECT_EQ(ReadEngineCommand(WriteQuitCommand()).kind, EngineCommand::Kind::Quit);
    EXPECT_EQ(ReadEngineCommand("<fenwo cmd='QUIT'/>").kind, EngineCommand::Kind::Ignored);
    EXPECT_EQ(ReadEngineCommand("<fenwo cmd='quit'").kind, EngineCommand::Kind::Ignored);
}

TEST(FenwoCommandReader, EngineWidgetCommands) {
    // Three widgets give two starts. A file is required, so nofile is dropped although it has a
    // position; an id is not, so the last widget is kept with an empty one.
    EngineCommand start = ReadEngineCommand(
        "<fenwo cmd='widget' type='start'><widget id='a'><file>/a</file></widget>"
        "<widget id='nofile'><position x='1' y='2'/></widget>"
        "<widget><file>/c</file><position x='-1' y='9'/><update><context>z</context></update></widget>"
        "</fenwo>");
    ASSERT_EQ(start.kind, EngineCommand::Kind::Start);
    ASSERT_EQ(start.starts.size(), 2u);
    EXPECT_EQ(start.starts[0].id, "a");
    EXPECT_FALSE(start.starts[0].HasPosition());
    EXPECT_EQ(start.starts[1].id, "");
    EXPECT_EQ(start.starts[1].file, "/c");
    // A position of -1,9 counts as none: the -1 in x is enough, whatever y holds.
    EXPECT_FALSE(start.starts[1].HasPosition());
    EXPECT_FALSE(start.starts[1].update);  // an update without a type is not handed on

    // A close command with no widget elements means every widget, which is why a writer must not
    // send an empty body when it means to close none.
    EngineCommand closeAll = ReadEngineCommand(WriteWidgetCommand("close", ""));
    EXPECT_EQ(closeAll.kind, EngineCommand::Kind::CloseAll);

    // Five widgets give four closes, because the one without an id is dropped. The rest keep their
    // order, so c, the fourth in the text, is at index 2.
    EngineCommand close = ReadEngineCommand(
        "<fenwo cmd='widget' type='close'><widget id='a' type='0'/><widget id='b' type='1'/>"
        "<widget type='0'/><widget id='c' type='x'/><widget id='d'/></fenwo>");
    ASSERT_EQ(close.kind, EngineCommand::Kind::Close);
    ASSERT_EQ(close.closes.size(), 4u);
    EXPECT_FALSE(close.closes[0].asHidden);
    EXPECT_TRUE(close.closes[1].asHidden);
    EXPECT_EQ(close.closes[2].id, "c");
    EXPECT_TRUE(close.closes[2].asHidden);
    // Without a type the widget is hidden: only "0" closes.
    EXPECT_EQ(close.closes[3].id, "d");
    EXPECT_TRUE(close.closes[3].asHidden);

    EngineCommand update = ReadEngineCommand(
        WriteWidgetCommand("update", WriteWidgetElement("w", "1", {}, {}, WidgetUpdate{"4", "1"})));
    ASSERT_EQ(update.kind, EngineCommand::Kind::Update);
    ASSERT_EQ(update.updates.size(), 1u);
    EXPECT_EQ(update.updates[0].id, "w");
    EXPECT_EQ(update.updates[0].type, 4);
    EXPECT_EQ(update.updates[0].context, "1");

    EngineCommand topmost = ReadEngineCommand(WriteWidgetCommand("alltopmost", WriteTopmostBody(true)));
    EXPECT_EQ(topmost.kind, EngineCommand::Kind::AllTopmost);
    EXPECT_EQ(topmost.topmost, 1);
    // A topmost command without its topmost element is ignored as a whole instead of falling back
    // to on or off.
    EXPECT_EQ(ReadEngineCommand("<fenwo cmd='widget' type='alltopmost'/>").kind,
              EngineCommand::Kind::Ignored);
    EXPECT_EQ(ReadEngineCommand("<fenwo cmd='widget' type='other'/>").kind, EngineCommand::Kind::Ignored);
    EXPECT_EQ(ReadEngineCommand("<fenwo cmd='widget'/>").kind, EngineCommand::Kind::Ignored);
}

// The written layout puts line breaks and indentation around the CDATA section. The reader has to
// drop that but keep the blanks inside it, so the text comes back with its leading space and
// trailing line break.
TEST(FenwoCommandReader, EngineReadsMessageDelivery) {
    EngineCommand delivery =
        ReadEngineCommand(WriteMessageDelivery({"w1", "w&2"}, "t<1>", "me & you", " a]]>b\n "));
    ASSERT_EQ(delivery.kind, EngineCommand::Kind::Message);
    ASSERT_EQ(delivery.messages.size(), 2u);
    // The second widget is checked because its id needs escaping, and because it shows that each
    // recipient yields a message of its own.
    EXPECT_EQ(delivery.messages[1].widgetId, "w&2");
    EXPECT_EQ(delivery.messages[1].messageId, "t<1>");
    EXPECT_EQ(delivery.messages[1].from, "me & you");
    EXPECT_EQ(delivery.messages[1].text, " a]]>b\n ");

    // A message without a from text, a widget of another type, and one without id are passed over.
    EngineCommand partial = ReadEngineCommand(
        "<fenwo cmd='widget' type='message'><widget id='a' type='recieve'><context>"
        "<message id='1'><text>x</text></message><message id='2'><from>f</from><text>y</text></message>"
        "</context></widget><widget id='b' type='send'><context><message id='3'><from>f</from><text>z</text>"
        "</message></context></widget><widget type='recieve'/></fenwo>");
    // Passing over the first message must not end the reading of its widget: the second message in
    // the same context still arrives.
    ASSERT_EQ(partial.messages.size(), 1u);
    EXPECT_EQ(partial.messages[0].messageId, "2");
}

}  // namespace
}  // namespace kelo
