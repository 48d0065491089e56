/*
 * Keeps pushes in arrival order in m_pushes and, beside them, a count and byte total per widget in
 * m_load. Add makes room through DropOldest before it queues, and TakeNext removes parts from the
 * front. Both give a part's share back through Release, so the two structures must change
 * together.
 */
#include "client/core/EnginePushQueue.h"

#include <algorithm>

#include "platform/Trace.h"
#include "protocol/FenwoCommand.h"

namespace kelo {

void CEnginePushQueue::Add(EnginePush push) {
    if (push.widgets.empty()) return;
    const size_t bytes = Size(push);
    for (const std::string& widget : push.widgets) {
        // The newest push always gets its place, however large.
        for (;;) {
            // Looked up anew each round, since DropOldest may erase this entry. With two pushes of
            // 1.5 MiB waiting, a third would make 4.5 MiB, over the 4 MiB bound; one drop leaves
            // 1.5, and the new push fits.
            const Load& load = m_load[widget];
            if (load.pushes == 0 ||
                (load.pushes < kMaxPushesPerWidget && load.bytes + bytes <= kMaxBytesPerWidget))
                break;
            // No queued push names the widget, as when its id stands twice in this push: nothing
            // can be freed, so the loop must end.
            if (!DropOldest(widget)) break;
        }
        Load& load = m_load[widget];
        ++load.pushes;
        load.bytes += bytes;
    }
    m_pushes.push_back(Waiting{std::move(push)});
}

bool CEnginePushQueue::DropOldest(const std::string& widgetId) {
    for (auto waiting = m_pushes.begin(); waiting != m_pushes.end(); ++waiting) {
        EnginePush& push = waiting->push;
        auto found = std::find(push.widgets.begin(), push.widgets.end(), widgetId);
        if (found == push.widgets.end()) continue;
        push.widgets.erase(found);
        Release(widgetId, Size(push));
        ++m_dropped;
        Trace(
            "client: the engine reads too slowly; the oldest waiting push of type %s for widget %s dropped\n",
            push.messageType.c_str(), widgetId.c_str());
        // Erasing invalidates the loop's iterator and the push reference, so this comes after
        // their last use and the function returns at once.
        if (push.widgets.empty()) m_pushes.erase(waiting);
        return true;
    }
    return false;
}

void CEnginePushQueue::Release(const std::string& widgetId, size_t bytes) {
    auto load = m_load.find(widgetId);
    if (load == m_load.end()) return;
    // Capped at what is held, because an unsigned total would wrap round below zero.
    load->second.bytes -= std::min(bytes, load->second.bytes);
    if (--load->second.pushes == 0) m_load.erase(load);
}

std::string CEnginePushQueue::TakeNext() {
    if (m_pushes.empty()) return {};
    Waiting& front = m_pushes.front();
    EnginePush& push = front.push;
    if (!front.split) {
        // Measured first: a document for many widgets that does not fit can be tens of megabytes.
        if (MessageDeliverySize(push.widgets, push.messageType, push.from, push.messageText) <=
            m_maxDocument) {
            std::string joint =
                WriteMessageDelivery(push.widgets, push.messageType, push.from, push.messageText);
            for (const std::string& widget : push.widgets) Release(widget, Size(push));
            m_pushes.pop_front();
            return joint;
        }
        // Stays set, so later calls go on widget by widget without measuring again, even if the
        // widgets left would now fit one document.
        front.split = true;
    }
    const std::string widget = std::move(push.widgets.front());
    push.widgets.erase(push.widgets.begin());
    Release(widget, Size(push));
    std::string single = WriteMessageDelivery({widget}, push.messageType, push.from, push.messageText);
    if (single.size() > m_maxDocument) {
        ++m_dropped;
        Trace(
            "client: a push of type %s for widget %s makes a document of %zu bytes, more than the hub "
            "carries; dropped\n",
            push.messageType.c_str(), widget.c_str(), single.size());
        // The caller gets an empty string though other parts may still wait; only Empty() tells
        // whether the queue is done.
        single.clear();
    }
    if (push.widgets.empty()) m_pushes.pop_front();
    return single;
}

void CEnginePushQueue::Clear() {
    m_pushes.clear();
    // Counts left behind would weigh on later pushes; m_dropped stays as a running total.
    m_load.clear();
}

size_t CEnginePushQueue::WaitingFor(const std::string& widgetId) const {
    auto load = m_load.find(widgetId);
    return load == m_load.end() ? 0 : load->second.pushes;
}

}  // namespace kelo
