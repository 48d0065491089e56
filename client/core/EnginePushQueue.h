#pragma once
// The message server's pushes on their way to the engine's widgets. The server may push faster than the
// engine reads; sending everything at once would fill the hub's link to the engine until the hub gives
// the engine up. The main window keeps the pushes here and sends them while the link has room; what
// waits is bounded per widget: a widget with kMaxPushesPerWidget pushes (or kMaxBytesPerWidget of their
// texts) waiting loses its oldest one, with a trace. A push for several widgets still goes as one
// delivery document, to the widgets that have not lost it, unless that document would be longer than a
// hub message may be (the engine's reader would give its link up): then each widget gets a document of
// its own, and a widget whose own document is still too long loses the push, with a trace.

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
    // The delivery documents of the oldest push, which leaves the queue: one, or one per widget. Empty when
    // no document of it fits.
    std::vector<std::string> TakeNext();
    void Clear();

    size_t WaitingFor(const std::string& widgetId) const;
    // Pushes a widget lost so far.
    size_t Dropped() const { return m_dropped; }

private:
    struct Load {
        size_t pushes = 0;
        size_t bytes = 0;
    };
    static size_t Size(const EnginePush& push) { return push.messageText.size() + push.messageType.size(); }
    // Takes the widget off the oldest push that names it; false when none does.
    bool DropOldest(const std::string& widgetId);
    void Release(const std::string& widgetId, size_t bytes);

    size_t m_maxDocument;
    std::deque<EnginePush> m_pushes;
    std::map<std::string, Load> m_load;
    size_t m_dropped = 0;
};

}  // namespace kelo
