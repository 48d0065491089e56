#pragma once
// The message server's pushes on their way to the engine's widgets. The server may push faster than the
// engine reads; sending everything at once would fill the hub's link to the engine until the hub gives
// the engine up. The main window keeps the pushes here and sends them while the link has room; what
// waits is bounded per widget: a widget with kMaxPushesPerWidget pushes (or kMaxBytesPerWidget of their
// texts) waiting loses its oldest one, with a trace. A push for several widgets still goes as one
// delivery document, to the widgets that have not lost it.

#include <cstddef>
#include <deque>
#include <map>
#include <string>
#include <vector>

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

    // Queues the push for its widgets (nothing without any).
    void Add(EnginePush push);
    bool Empty() const { return m_pushes.empty(); }
    // The delivery document of the oldest push, which leaves the queue.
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
    static size_t Size(const EnginePush& push) { return push.messageText.size() + push.messageType.size(); }
    // Takes the widget off the oldest push that names it; false when none does.
    bool DropOldest(const std::string& widgetId);
    void Release(const std::string& widgetId, size_t bytes);

    std::deque<EnginePush> m_pushes;
    std::map<std::string, Load> m_load;
    size_t m_dropped = 0;
};

}  // namespace kelo
