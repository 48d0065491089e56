/*
 * Keeps a small stock of the user's clicks and the time of the last opening without one, and lets
 * OpenForWidget pass an address on only while these allow it.
 */
#include "engine/BrowserOpenGate.h"

#include <algorithm>

#include "engine/LoginLink.h"
#include "platform/Shell.h"
#include "platform/Trace.h"

namespace kelo {

namespace {

constexpr int kMaxClicks = 4;

}  // namespace

BrowserOpenGate::BrowserOpenGate(Clock::duration period, Clock::duration clickLife)
    : m_period(period), m_clickLife(clickLife) {}

void BrowserOpenGate::NoteClick(Clock::time_point now) {
    if (m_clicks > 0 && now - m_lastClick > m_clickLife) m_clicks = 0;
    m_clicks = std::min(m_clicks + 1, kMaxClicks);
    m_lastClick = now;
}

bool BrowserOpenGate::Take(Clock::time_point now) {
    if (m_clicks > 0 && now - m_lastClick <= m_clickLife) {
        --m_clicks;
        return true;
    }
    m_clicks = 0;
    // With a period of 10 seconds, an opening at 0 s blocks one at 5 s and allows one at 10 s. A
    // refused try does not restart the period.
    if (m_openedUncaused && now - m_lastUncaused < m_period) return false;
    m_openedUncaused = true;
    m_lastUncaused = now;
    return true;
}

bool OpenForWidget(BrowserOpenGate& gate, const std::string& widgetId, const std::string& url) {
    // Tested before the gate, so a refused address uses up no click.
    if (!IsWebAddress(url)) {
        Trace("engine: widget %s asked the browser for an address that is not http or https; nothing opened\n",
              TraceEscaped(widgetId).c_str());
        return false;
    }
    if (!gate.Take()) {
        Trace("engine: widget %s opens pages faster than one per click or period; one dropped\n",
              TraceEscaped(widgetId).c_str());
        return false;
    }
    return OpenInBrowser(url);
}

}  // namespace kelo
