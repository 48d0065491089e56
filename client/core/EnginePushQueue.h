#pragma once
// The message server's pushes on their way to the engine's widgets. The server may push faster than the
// engine reads; sending everything at once would fill the hub's link to the engine until the hub gives
// the engine up. The main window keeps the pushes here and sends them while the link has room; what
// waits is bounded per widget: a widget with kMaxPushesPerWidget pushes (or kMaxBytesPerWidget of their
// texts) waiting loses its oldest one, with a trace. A push for several widgets still goes as one
// delivery document, to the widgets that have not lost it, unless that document would be longer than a
// hub message may be (the engine's reader would give its link up): then each widget gets a document of
// its own, and a widget whose own document is still too long loses the push, with a trace.
// The queue hands out one document at a time, so the window can look at the link's room before each: the
// documents of a split push wait here, at the front, until their turn (a widget still loses its part of
// it to the bound above), and every widget's pushes keep their order.

#include <cstddef>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "vorra/Vorra"

namespace kelo {

struct EnginePush {
    std::string messageType;
    std::string messageText;
    std::string from;
    std::vector<std::string> widgets;  // the subscribers, in subscription order
};

class CEnginePushQueue {
public:
    static constexpr size_t kMaxPushesPerWidget = 256;
    static constexpr size_t kMaxBytesPerWidget = 4 << 20;
    // The longest document a hub message carries: the message type and the zero byte take the rest.
    static constexpr size_t kMaxDocument = kVorraMaxMessage - 4 - 1;

    explicit CEnginePushQueue(size_t maxDocument = kMaxDocument) : m_maxDocument(maxDocument) {}

    // Queues the push for its widgets (nothing without any).
    void Add(EnginePush push);
    bool Empty() const { return m_pushes.empty(); }
    // The next delivery document: the oldest push's one document, after which it leaves the queue, or, when
    // that does not fit, its next widget's own. Empty when the queue is empty or when that widget's document
    // does not fit either (the widget loses the push); each call takes at least one widget's part.
    std::string TakeNext();
    void Clear();

    size_t WaitingFor(const std::string& widgetId) const;
    // Pushes a widget lost so far.
    size_t Dropped() const { return m_dropped; }

private:
    struct Load {
        size_t pushes = 0;
        size_t bytes = 0;
    };
    struct Waiting {
        EnginePush push;
        // Its one document is too long: it goes widget by widget.
        bool split = false;
    };
    static size_t Size(const EnginePush& push) { return push.messageText.size() + push.messageType.size(); }
    // Takes the widget off the oldest push that names it; false when none does.
    bool DropOldest(const std::string& widgetId);
    void Release(const std::string& widgetId, size_t bytes);

    size_t m_maxDocument;
    std::deque<Waiting> m_pushes;
    std::map<std::string, Load> m_load;
    size_t m_dropped = 0;
};

}  // namespace kelo
